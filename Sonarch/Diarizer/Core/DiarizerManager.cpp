/*
 * Runs diarization over a whole recording. The samples are cut into chunks, and each chunk's
 * segmentation gives frame activities for three local speakers. Embeddings are taken from frames
 * without heavy overlap, and the speaker manager maps each embedding to a global speaker id.
 * timedSegments turns the activities into timed segments per chunk, and the segments of all chunks
 * are joined per speaker at the end. initialize() must come first or performCompleteDiarization
 * throws notInitialized; the speaker manager persists across calls, so speakers found in one call
 * are matched in later ones.
 */
#include "Sonarch/Diarizer/Core/DiarizerManager.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>
#include <string>

#include "Sonarch/Diarizer/Core/DiarizerError.hpp"

namespace Sonarch {

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// A run needs this many frames' speech from the speaker, and less while another speaker talks clearly.
constexpr float activeThreshold = 0.3f;
constexpr float activeThresholdInOverlap = 0.15f;

// One speaker never overlaps itself: a turn seen by two overlapping chunks, or by two local speakers of one
// chunk that the registry found to be the same person, becomes one segment. The result is ordered by start
// (for chunks without overlap that is the order in which they were found).
std::vector<TimedSpeakerSegment> withoutSelfOverlap(std::vector<TimedSpeakerSegment> segments) {
  std::stable_sort(segments.begin(), segments.end(),
                   [](const TimedSpeakerSegment& a, const TimedSpeakerSegment& b) {
                     return a.startTimeSeconds < b.startTimeSeconds;
                   });
  std::vector<TimedSpeakerSegment> kept;
  // Maps each speaker id to the index of its latest kept segment. Kept segments are in start
  // order, so only that one can still reach past a later start.
  std::map<std::string, std::size_t> lastOfSpeaker;
  for (auto& s : segments) {
    const auto last = lastOfSpeaker.find(s.speakerId);
    // Merges only on strict overlap: A 0–5 s then A 4–8 s becomes A 0–8 s, while A 0–5 s then A
    // 5–8 s stays two segments. The merged segment keeps its first embedding and takes the higher
    // quality.
    if (last != lastOfSpeaker.end() && kept[last->second].endTimeSeconds > s.startTimeSeconds) {
      auto& existing = kept[last->second];
      existing.endTimeSeconds = std::max(existing.endTimeSeconds, s.endTimeSeconds);
      existing.qualityScore = std::max(existing.qualityScore, s.qualityScore);
      continue;
    }
    lastOfSpeaker[s.speakerId] = kept.size();
    kept.push_back(std::move(s));
  }
  return kept;
}

}  // namespace

// --------------------------------------------------------------------------------------------- schedule

std::vector<std::int64_t> ChunkSchedule::starts(std::int64_t sampleCount) const {
  std::vector<std::int64_t> result;
  // A non-positive step cannot move forward through the samples, so it produces no starts. For
  // example, 400000 samples with a 160000-sample step give starts 0, 160000 and 320000, and the
  // last chunk holds 80000 samples.
  if (step <= 0) return result;
  for (std::int64_t start = 0; start < sampleCount; start += step) result.push_back(start);
  return result;
}

ChunkSchedule ChunkSchedule::make(const DiarizerConfig& config, std::int64_t sampleRate) {
  if (sampleRate < 1) throw DiarizerError::processingFailed("Sample rate must be positive");
  if (!std::isfinite(config.chunkDuration) || !std::isfinite(config.chunkOverlap)) {
    throw DiarizerError::processingFailed("Chunk duration and overlap must be finite");
  }
  // Durations are rounded to whole seconds before scaling. At 16000 Hz, 9.6 s gives 10 × 16000 =
  // 160000 samples, the model window, while 0.4 s rounds to 0 and is rejected below.
  const double chunk =
      std::round(static_cast<double>(config.chunkDuration)) * static_cast<double>(sampleRate);
  const double overlap =
      std::round(static_cast<double>(config.chunkOverlap)) * static_cast<double>(sampleRate);
  if (chunk < 1) throw DiarizerError::processingFailed("Chunk duration must be at least one second");
  if (chunk > static_cast<double>(DiarizerManager::modelWindowSamples)) {
    throw DiarizerError::processingFailed(
        "Chunks longer than the models' 160000-sample window are not supported");
  }
  // Bounds the overlap before its cast to int64, which would be undefined for a value outside that
  // type's range. The chunk is already capped by the model window.
  if (std::fabs(overlap) > 1e12) throw DiarizerError::processingFailed("Chunk overlap out of range");
  ChunkSchedule schedule;
  schedule.chunkSize = static_cast<std::int64_t>(chunk);
  schedule.overlapSize = static_cast<std::int64_t>(overlap);
  schedule.step = schedule.chunkSize - schedule.overlapSize;
  // starts() gives no chunks for a zero step, so that case is reported as an error instead.
  if (schedule.step == 0) throw DiarizerError::processingFailed("Chunk overlap equals the chunk duration");
  return schedule;
}

// ---------------------------------------------------------------------------------------------- manager

DiarizerManager::DiarizerManager(const DiarizerConfig& config)
    : logger_("Diarizer"),
      config_(config),
      speakerManager_(std::make_unique<SpeakerManager>(
          config.clusteringThreshold * 1.2f, config.clusteringThreshold * 0.8f, config.minSpeechDuration,
          config.minEmbeddingUpdateDuration)) {}

std::shared_ptr<ml::Model> DiarizerManager::segmentationModel() const {
  return models_ ? models_->segmentationModel : nullptr;
}

void DiarizerManager::initialize(const DiarizerModels& models) {
  logger_.info("Initializing diarization system");
  // The extractor is built from the embedding model. cleanup() later clears only models_ and
  // leaves the extractor in place.
  embeddingExtractor_ = std::make_shared<EmbeddingExtractor>(models.embeddingModel);
  logger_.info("EmbeddingExtractor initialized with embedding model");
  models_ = models;
}

void DiarizerManager::cleanup() {
  // After this, performCompleteDiarization throws notInitialized until initialize() runs again;
  // the speakers held by the speaker manager are kept.
  models_.reset();
  logger_.info("Diarization resources cleaned up");
}

AudioValidationResult DiarizerManager::validateAudio(std::span<const float> samples) const {
  return audioValidation_.validateAudio(samples);
}

bool DiarizerManager::validateEmbedding(const std::vector<float>& embedding) const {
  return audioValidation_.validateEmbedding(embedding);
}

void DiarizerManager::initializeKnownSpeakers(const std::vector<std::shared_ptr<Speaker>>& speakers) {
  speakerManager_->initializeKnownSpeakers(speakers, SpeakerInitializationMode::skip, true);
}

DiarizationResult DiarizerManager::performCompleteDiarization(std::span<const float> samples,
                                                              std::int64_t sampleRate, double atTime) {
  if (!models_) throw DiarizerError::notInitialized();
  const auto schedule = ChunkSchedule::make(config_, sampleRate);
  chunkSize_ = schedule.chunkSize;
  // The buffer is reallocated only when the chunk size changes, so repeated calls with the same
  // config reuse it. Its size is at least 1.
  if (static_cast<std::int64_t>(chunkBuffer_.size()) != std::max<std::int64_t>(1, chunkSize_)) {
    chunkBuffer_.assign(static_cast<std::size_t>(std::max<std::int64_t>(1, chunkSize_)), 0.0f);
  }
  std::vector<TimedSpeakerSegment> segments;
  ChunkTimings sums;
  const auto total = static_cast<std::int64_t>(samples.size());
  for (const auto start : schedule.starts(total)) {
    const auto length = std::min(total - start, schedule.chunkSize);
    // Offsets are seconds counted from atTime: a start of 320000 samples at 16000 Hz with atTime
    // 60 gives 80 s.
    const double chunkOffset = static_cast<double>(start) / static_cast<double>(sampleRate) + atTime;
    auto chunkSegments =
        processChunk(samples.subspan(static_cast<std::size_t>(start), static_cast<std::size_t>(length)),
                     chunkOffset, sums);
    for (auto& s : chunkSegments) segments.push_back(std::move(s));
  }
  segments = withoutSelfOverlap(std::move(segments));
  const auto postStart = Clock::now();
  const double postProcessing = secondsSince(postStart);

  DiarizationResult result;
  result.segments = std::move(segments);
  // Only in debug mode does the result carry each speaker's current embedding and the summed stage
  // timings; otherwise those fields keep their defaults.
  if (config_.debugMode) {
    std::map<std::string, std::vector<float>> database;
    for (const auto& [id, speaker] : speakerManager_->getAllSpeakers())
      database[id] = speaker->currentEmbedding();
    result.speakerDatabase = std::move(database);
    result.timings = PipelineTimings(models_->compilationDuration, 0.0, sums.segmentation, sums.embedding,
                                     sums.clustering, postProcessing);
  }
  return result;
}

std::vector<TimedSpeakerSegment> DiarizerManager::processChunk(std::span<const float> chunk,
                                                               double chunkOffset, ChunkTimings& timings) {
  const auto chunkStart = Clock::now();
  // Zero-fill before copying, so a short final chunk is padded with silence instead of keeping
  // samples of the previous chunk.
  std::fill(chunkBuffer_.begin(), chunkBuffer_.end(), 0.0f);
  std::copy_n(chunk.begin(), std::min(chunk.size(), chunkBuffer_.size()), chunkBuffer_.begin());
  const auto [segmentation, output] =
      segmentationProcessor_.getSegments(chunkBuffer_, *models_->segmentationModel, modelWindowSamples);
  timings.segmentation += secondsSince(chunkStart);

  const auto embeddingStart = Clock::now();
  if (!embeddingExtractor_) throw DiarizerError::notInitialized();
  // Uses the first entry of the segmentation output; each frame holds one activity value for each
  // of the three local speakers.
  const auto& frames = segmentation.front();
  std::vector<std::vector<float>> masks(3, std::vector<float>(frames.size(), 0.0f));
  std::vector<float> activities(3, 0.0f);
  for (std::size_t j = 0; j < frames.size(); ++j) {
    // Frames whose three activities sum to 2 or more stay zero in the masks but still add to each
    // speaker's activity. For example, [0.9, 0.8, 0.1] sums to 1.8 and is kept, while [0.9, 0.9,
    // 0.5] sums to 2.3 and is masked out.
    const float total = frames[j][0] + frames[j][1] + frames[j][2];
    for (std::size_t i = 0; i < 3; ++i) {
      if (total < 2) masks[i][j] = frames[j][i];
      activities[i] += frames[j][i];
    }
  }
  const auto embeddings =
      embeddingExtractor_->getEmbeddings(chunkBuffer_, masks, config_.minActiveFramesCount);
  if (embeddings.size() != masks.size()) {
    throw DiarizerError::processingFailed("The embedding model gave " + std::to_string(embeddings.size()) +
                                          " embeddings for 3 speakers");
  }
  timings.embedding += secondsSince(embeddingStart);

  const auto clusteringStart = Clock::now();
  const SlidingWindow window{chunkOffset};
  std::vector<std::string> ids(3);
  for (std::size_t i = 0; i < 3; ++i) {
    // A local speaker is assigned only when it has more than minActiveFramesCount frames of summed
    // activity and a valid embedding. Its duration in seconds is that activity times the frame
    // step. Unassigned speakers keep an empty id, which timedSegments skips.
    if (activities[i] > config_.minActiveFramesCount && validateEmbedding(embeddings[i])) {
      const auto speaker =
          speakerManager_->assignSpeaker(embeddings[i], activities[i] * static_cast<float>(window.step));
      if (speaker) ids[i] = speaker->id();
    }
  }
  timings.clustering += secondsSince(clusteringStart);
  return timedSegments(frames, window, embeddings, ids, activities);
}

std::vector<TimedSpeakerSegment> DiarizerManager::timedSegments(
    const std::vector<std::vector<float>>& activity, const SlidingWindow& window,
    const std::vector<std::vector<float>>& embeddings, const std::vector<std::string>& speakerIds,
    const std::vector<float>& activities) const {
  std::vector<TimedSpeakerSegment> segments;
  const auto frameCount = activity.size();
  for (std::size_t i = 0; i < activities.size(); ++i) {
    if (activities[i] < config_.minActiveFramesCount) continue;
    if (i >= speakerIds.size() || speakerIds[i].empty() || i >= embeddings.size()) continue;
    float norm = 0;
    for (float v : embeddings[i]) norm += v * v;
    norm = std::sqrt(norm);
    const auto emit = [&](std::size_t first, std::size_t end) {
      const double start = static_cast<double>(first) * window.step + window.start;
      const double stop = static_cast<double>(end) * window.step + window.start;
      // For example, an activity of 120 over a 100-frame run with norm 5 gives 120 / 100 × 0.5 =
      // 0.6. With norm 20 it would be 1.2, which is clamped to 1.
      float quality = activities[i] / static_cast<float>(end - first) * std::min(norm / 10.0f, 1.0f);
      // Activity counted over the whole chunk can exceed one run's length: the score stays a fraction.
      quality = std::isfinite(quality) ? std::clamp(quality, 0.0f, 1.0f) : 0.0f;
      segments.emplace_back(speakerIds[i], embeddings[i], static_cast<float>(start), static_cast<float>(stop),
                            quality);
    };
    // Runs are half-open frame ranges [first, end) where this speaker is active; a run still open
    // at the last frame is closed at frameCount.
    std::vector<std::pair<std::size_t, std::size_t>> runs;
    bool inRun = false;
    std::size_t runStart = 0;
    for (std::size_t j = 0; j < frameCount; ++j) {
      const auto& frame = activity[j];
      // Frames too short to hold this speaker, and NaN values, are skipped without opening or
      // closing a run.
      if (i >= frame.size()) continue;
      const float value = frame[i];
      if (std::isnan(value)) continue;
      bool otherActive = false;
      for (std::size_t k = 0; k < frame.size(); ++k) {
        // Any other speaker above the normal threshold lowers this speaker's threshold for the
        // frame from 0.3 to 0.15.
        if (k != i && frame[k] > activeThreshold) otherActive = true;
      }
      const bool active = value > (otherActive ? activeThresholdInOverlap : activeThreshold);
      if (active && !inRun) {
        inRun = true;
        runStart = j;
      } else if (!active && inRun) {
        inRun = false;
        runs.emplace_back(runStart, j);
      }
    }
    if (inRun) runs.emplace_back(runStart, frameCount);
    // A pause of at most minSilenceGap (a breath between words) does not end the speaker's speech: runs
    // that close become one segment, kept when it spans at least minSpeechDuration, so speech broken up by
    // pauses is not lost as runs too short to count. Speech cut by the chunk's first or last frame may go on
    // beyond the chunk and its length is unknown: it is kept from minActiveFramesCount frames on.
    const double maxPauseFrames = static_cast<double>(config_.minSilenceGap) / window.step;
    for (std::size_t r = 0; r < runs.size();) {
      std::size_t e = r + 1;
      while (e < runs.size() && static_cast<double>(runs[e].first - runs[e - 1].second) <= maxPauseFrames)
        ++e;
      std::size_t speechFrames = 0;
      for (std::size_t k = r; k < e; ++k) speechFrames += runs[k].second - runs[k].first;
      // span includes the pauses inside the group, while speechFrames counts only active frames.
      // For example, runs [10, 40) and [50, 90) give a span of 80 frames but 70 speech frames.
      const double span = static_cast<double>(runs[e - 1].second - runs[r].first) * window.step;
      const bool cutByEdge = runs[r].first == 0 || runs[e - 1].second == frameCount;
      if (static_cast<float>(span) >= config_.minSpeechDuration ||
          (cutByEdge && static_cast<float>(speechFrames) >= config_.minActiveFramesCount)) {
        emit(runs[r].first, runs[e - 1].second);
      }
      r = e;
    }
  }
  std::stable_sort(segments.begin(), segments.end(),
                   [](const TimedSpeakerSegment& a, const TimedSpeakerSegment& b) {
                     return a.startTimeSeconds < b.startTimeSeconds;
                   });
  return segments;
}

}  // namespace Sonarch
