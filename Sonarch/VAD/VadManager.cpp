/*
 * Runs a stateful voice-activity model chunk by chunk over audio at VadManager::sampleRate and
 * turns the chunk probabilities into speech segments. processChunkLocked is the core: it pads a
 * chunk to chunkSize, prepends the previous chunk's tail as context, feeds the hidden and cell
 * state in, and returns a probability plus the next state. processAudioSamplesLocked threads that
 * state through consecutive chunks, detectSpeechSampleRanges turns the probabilities into padded
 * sample ranges, and segmentLocked converts these to seconds. processStreamingChunk keeps a
 * start/end state machine across calls in VadStreamState. Public entry points take lock_; the
 * Locked variants expect it to be held already.
 */
#include "Sonarch/VAD/VadManager.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>

#include "Platform/Foundation/FileSystem.hpp"
#include "Sonarch/ModelNames.hpp"
#include "Sonarch/Shared/DownloadUtils.hpp"

namespace Sonarch {

namespace {

// Signed copies of the state sizes, so they mix with the int64 sample arithmetic below without
// sign conversions.
constexpr std::int64_t contextSamples = static_cast<std::int64_t>(VadState::contextLength);
constexpr std::int64_t stateValues = static_cast<std::int64_t>(VadState::stateLength);

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

std::string lowered(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// The output named exactly `candidate` holding a multi-array; failing that, the first output (in the
// result's order) whose lower-cased name contains the lower-cased candidate, when it holds a multi-array.
std::optional<ml::MultiArray> findOutput(const ml::DictionaryFeatureProvider& outputs,
                                         const std::string& candidate) {
  for (const auto& [name, value] : outputs.entries())
    if (name == candidate)
      if (const auto* array = value.multiArrayPointer()) return *array;
  const auto wanted = lowered(candidate);
  for (const auto& [name, value] : outputs.entries())
    if (lowered(name).find(wanted) != std::string::npos) {
      if (const auto* array = value.multiArrayPointer()) return *array;
      return std::nullopt;
    }
  return std::nullopt;
}

// Truncates toward zero, so a duration shorter than one sample gives 0.
std::int64_t samplesOf(double seconds) {
  return static_cast<std::int64_t>(seconds * VadManager::sampleRate);
}

struct Thresholds {
  float speech;   // at or above: speech
  float silence;  // below: silence
};

// With an explicit negative threshold, speech starts at that threshold plus the offset, capped at
// 1 (0.35 + 0.15 gives 0.5), and silence is below the negative threshold itself; otherwise the
// manager's default threshold is the speech threshold and the config derives the silence one.
Thresholds thresholdsFor(const VadSegmentationConfig& config, float defaultThreshold) {
  if (config.negativeThreshold)
    return {std::min(*config.negativeThreshold + config.negativeThresholdOffset, 1.0f),
            *config.negativeThreshold};
  return {defaultThreshold, config.effectiveNegativeThreshold(defaultThreshold)};
}

// A sample is NaN or infinite when its exponent bits are all set. The check runs over every sample without a
// branch, sixteen at a time (a fixed count the compiler turns into vector code), so it stays a small part of
// a window's work.
bool notFinite(float sample) {
  std::uint32_t bits;
  std::memcpy(&bits, &sample, sizeof bits);
  return (bits & 0x7f800000u) == 0x7f800000u;
}

void requireFinite(std::span<const float> samples) {
  const float* p = samples.data();
  const std::size_t n = samples.size();
  std::uint32_t bad = 0;
  std::size_t i = 0;
  // Whole blocks of 16, then a scalar tail, cover all n samples: n = 37 gives two blocks (samples
  // 0...31) and a tail of 5.
  for (; i + 16 <= n; i += 16) {
    std::uint32_t block = 0;
    for (std::size_t k = 0; k < 16; ++k) block |= static_cast<std::uint32_t>(notFinite(p[i + k]));
    bad |= block;
  }
  for (; i < n; ++i) bad |= static_cast<std::uint32_t>(notFinite(p[i]));
  // Any non-finite sample rejects the whole input before the model runs, so a NaN never enters the
  // state carried to later chunks.
  if (bad) throw VadError::invalidAudioData();
}

}  // namespace

VadManager::VadManager(VadConfig config, const std::optional<std::filesystem::path>& modelDirectory)
    : config_(config) {
  const auto start = std::chrono::steady_clock::now();
  // Models are stored under the given directory's Models folder, or under the application-support
  // folder's Sonarch/Models when no directory is given.
  const auto base = modelDirectory ? *modelDirectory : foundation::applicationSupportDirectory() / "Sonarch";
  // DownloadUtils logs the host summary once, and on a failed first load empties the cache folder and
  // tries once more.
  auto models = DownloadUtils::loadModels(Repo::vad, {ModelNames::VAD::sileroVadFile}, base / "Models",
                                          config_.computeUnits);
  const auto found = models.find(ModelNames::VAD::sileroVadFile);
  // A missing entry and a null model both throw, so a manager built through this constructor
  // always holds a model.
  if (found == models.end() || !found->second) {
    logger_.error("Failed to load VAD model from downloaded models");
    throw VadError::modelLoadingFailed();
  }
  vadModel_ = found->second;
  logger_.info("VAD model loaded successfully");
  char text[64];
  std::snprintf(text, sizeof text, "%.2f", secondsSince(start));
  logger_.info(std::string("VAD system initialized in ") + text + "s");
}

// The injected model may be null; isAvailable then reports false, and any call that reaches
// processChunkLocked throws notInitialized.
VadManager::VadManager(VadConfig config, std::shared_ptr<ml::Model> vadModel)
    : config_(config), vadModel_(std::move(vadModel)) {
  logger_.info("VAD initialized with provided model");
}

bool VadManager::isAvailable() const {
  std::lock_guard guard(lock_);
  return vadModel_ != nullptr;
}

VadResult VadManager::processChunk(std::span<const float> chunk, const std::optional<VadState>& inputState) {
  std::lock_guard guard(lock_);
  // Without a state the chunk starts from VadState::initial(), so one-off calls need no prior
  // state.
  return processChunkLocked(chunk, inputState ? *inputState : VadState::initial());
}

VadResult VadManager::processChunkLocked(std::span<const float> chunk, const VadState& state) {
  if (!vadModel_) throw VadError::notInitialized();
  requireFinite(chunk);
  const auto start = std::chrono::steady_clock::now();

  // A short chunk is padded to chunkSize by repeating its last sample ([a,b,c] becomes
  // a,b,c,c,c...), a longer one is truncated, and an empty one stays all zeros.
  std::vector<float> fitted(static_cast<std::size_t>(chunkSize), 0.0f);
  const auto kept = std::min<std::size_t>(chunk.size(), fitted.size());
  std::copy_n(chunk.begin(), kept, fitted.begin());
  if (kept > 0) std::fill(fitted.begin() + static_cast<std::ptrdiff_t>(kept), fitted.end(), chunk[kept - 1]);
  // The last contextSamples values of the padded chunk become the next call's context, so after a
  // short chunk the context can hold repeated padding. This requires contextSamples ≤ chunkSize.
  std::vector<float> nextContext(fitted.end() - contextSamples, fitted.end());

  float probability = 0;
  std::vector<float> hidden, cell;
  try {
    auto audio = memoryOptimizer_.getPooledBuffer("vad_audio_input", {1, contextSamples + chunkSize},
                                                  ml::DataType::Float32);
    auto hiddenIn =
        memoryOptimizer_.getPooledBuffer("vad_hidden_state", {1, stateValues}, ml::DataType::Float32);
    auto cellIn = memoryOptimizer_.getPooledBuffer("vad_cell_state", {1, stateValues}, ml::DataType::Float32);
    // Zeroing first means a context or state shorter than expected is fed zero-padded instead of
    // with whatever the buffer held; take clips one that is too long to the buffer's size.
    for (const auto* array : {&audio, &hiddenIn, &cellIn}) array->fill(0);
    const auto take = [](const std::vector<float>& values, std::size_t most) {
      return std::span<const float>(values.data(), std::min(values.size(), most));
    };
    // The audio_input layout is the context in [0, contextSamples), then the fitted chunk in
    // [contextSamples, contextSamples + chunkSize).
    writeFloatsLogical(audio, 0, take(state.context, static_cast<std::size_t>(contextSamples)));
    writeFloatsLogical(audio, contextSamples, fitted);
    writeFloatsLogical(hiddenIn, 0, take(state.hiddenState, VadState::stateLength));
    writeFloatsLogical(cellIn, 0, take(state.cellState, VadState::stateLength));

    const ml::DictionaryFeatureProvider inputs{
        {"audio_input", audio}, {"hidden_state", hiddenIn}, {"cell_state", cellIn}};
    const auto outputs = vadModel_->prediction(inputs);

    // Each output is looked up by its exact name first, then by a case-insensitive substring.
    const auto vadOutput = findOutput(outputs, "vad_output");
    if (!vadOutput || vadOutput->count() < 1) {
      logger_.error("No vad output found");
      throw VadError::modelProcessingFailed("No VAD output");
    }
    const auto newHidden = findOutput(outputs, "new_hidden_state");
    if (!newHidden) {
      logger_.error("No new hidden state output found");
      throw VadError::modelProcessingFailed("No new hidden state output");
    }
    const auto newCell = findOutput(outputs, "new_cell_state");
    if (!newCell) {
      logger_.error("No new cell state output found");
      throw VadError::modelProcessingFailed("No new cell state output");
    }
    // A state shorter than the network's would be read past its end (or carried on short).
    if (newHidden->count() < stateValues || newCell->count() < stateValues)
      throw VadError::modelProcessingFailed("The model's state outputs hold fewer than 128 values");
    // Only the first value of the VAD output is used as the chunk's probability.
    probability = static_cast<float>(vadOutput->getLinear(0));
    hidden = newHidden->toFloatVector();
    cell = newCell->toFloatVector();
    // Surplus state values are cut, so the carried state is exactly stateLength long.
    hidden.resize(VadState::stateLength);
    cell.resize(VadState::stateLength);
  } catch (const std::exception& error) {
    logger_.error(std::string("Model processing failed: ") + error.what());
    throw VadError::modelProcessingFailed(error.what());
  }

  VadResult result;
  result.probability = probability;
  // isVoiceActive always compares against the manager's default threshold, never against
  // segmentation thresholds.
  result.isVoiceActive = probability >= config_.defaultThreshold;
  result.processingTime = secondsSince(start);
  result.outputState = VadState{std::move(hidden), std::move(cell), std::move(nextContext)};
  return result;
}

std::vector<VadResult> VadManager::process(std::span<const float> samples16k) {
  return processAudioSamples(samples16k);
}

std::vector<VadResult> VadManager::process(const audio::PCMBuffer& buffer) {
  // Buffers and files are converted by audioConverter_ into the sample form processAudioSamples
  // expects.
  const auto samples = audioConverter_.resampleBuffer(buffer);
  return processAudioSamples(samples);
}

std::vector<VadResult> VadManager::process(const std::filesystem::path& audioFile) {
  const auto samples = audioConverter_.resampleAudioFile(audioFile);
  return processAudioSamples(samples);
}

std::vector<VadResult> VadManager::processAudioSamples(std::span<const float> samples16k) {
  std::lock_guard guard(lock_);
  return processAudioSamplesLocked(samples16k);
}

std::vector<VadResult> VadManager::processAudioSamplesLocked(std::span<const float> samples) {
  std::vector<VadResult> results;
  if (samples.empty()) return results;
  requireFinite(samples);
  // Every call starts from a fresh initial state and feeds each chunk's output state into the
  // next, so results depend on chunk order. With chunkSize 512, 1300 samples give chunks of 512,
  // 512 and 276, and the reserve computes ceil(1300 / 512) = 3.
  results.reserve(
      static_cast<std::size_t>((static_cast<std::int64_t>(samples.size()) + chunkSize - 1) / chunkSize));
  auto state = VadState::initial();
  for (std::size_t offset = 0; offset < samples.size(); offset += static_cast<std::size_t>(chunkSize)) {
    const auto count = std::min<std::size_t>(static_cast<std::size_t>(chunkSize), samples.size() - offset);
    results.push_back(processChunkLocked(samples.subspan(offset, count), state));
    state = results.back().outputState;
  }
  return results;
}

std::vector<std::pair<std::int64_t, std::int64_t>> VadManager::detectSpeechSampleRanges(
    std::span<const float> probabilities, std::int64_t length, float threshold,
    const VadSegmentationConfig& config) {
  using Range = std::pair<std::int64_t, std::int64_t>;
  std::vector<Range> ranges;
  if (probabilities.empty()) return ranges;
  config.validate();  // every count below then fits, and so do the sums formed of them
  const float thr = threshold;
  const float neg = config.effectiveNegativeThreshold(threshold);
  const auto minSpeech = samplesOf(config.minSpeechDuration);
  const auto minSilence = samplesOf(config.minSilenceDuration);
  const auto pad = samplesOf(config.speechPadding);
  const auto minSilenceAtMax = samplesOf(config.minSilenceAtMaxSpeech);
  const bool limited =
      config.maxSpeechDuration * sampleRate < VadSegmentationConfig::maxDurationSamples;  // else no limit
  // The length budget leaves room for one chunk and for the padding added on both sides: samples
  // of maxSpeechDuration minus chunkSize minus 2·pad, floored at 0.
  const std::int64_t maxSpeech =
      limited ? std::max<std::int64_t>(samplesOf(config.maxSpeechDuration) - chunkSize - 2 * pad, 0) : 0;

  // A silence inside the open span that the span may be split at: where it began, its length in
  // samples, and the lowest probability seen in it.
  struct Candidate {
    std::int64_t start, duration;
    float minProbability;
  };
  std::vector<Candidate> candidates;
  bool triggered = false;
  std::int64_t start = 0;
  std::int64_t tempEnd = -1;  // where the current silence began; -1: none (samples count from 0)
  float lowest = 0;

  // Closes the span at `end` when it lasts at least minSpeech samples (its end capped at length),
  // then resets all span state, candidates included.
  const auto endSpan = [&](std::int64_t end) {
    if (start < end && end - start >= minSpeech) ranges.emplace_back(start, std::min(end, length));
    triggered = false;
    tempEnd = -1;
    lowest = 0;
    candidates.clear();
  };

  for (std::size_t i = 0; i < probabilities.size(); ++i) {
    // Each probability stands for the chunk beginning at i·chunkSize, so span starts and ends fall
    // on chunk boundaries.
    const std::int64_t cur = static_cast<std::int64_t>(i) * chunkSize;
    const float p = probabilities[i];
    if (p >= thr) {
      if (tempEnd >= 0) {
        const auto silence = cur - tempEnd;
        // A silence that speech interrupts is kept as a split candidate only when it is longer
        // than minSilenceAtMax.
        if (silence > minSilenceAtMax) candidates.push_back({tempEnd, silence, lowest});
        tempEnd = -1;
      }
      if (!triggered) {
        triggered = true;
        start = cur;
        // The chunk that opens a span skips the length and silence checks below.
        continue;
      }
    } else if (!triggered) {
      continue;
    }

    // The span has outrun its budget: with no candidate it closes at cur, otherwise it is split at
    // a chosen silence.
    if (limited && cur - start > maxSpeech) {
      if (candidates.empty()) {
        if (start < cur && cur - start >= minSpeech) ranges.emplace_back(start, std::min(cur, length));
        triggered = false;
        tempEnd = -1;
        candidates.clear();
        continue;
      }
      const Candidate* chosen = nullptr;
      // The longest candidate whose lowest probability is at or below silenceThresholdForSplit is
      // preferred; failing that, the longest candidate of all or the latest one is taken, as the
      // config chooses.
      for (const auto& c : candidates)
        if (c.minProbability <= config.silenceThresholdForSplit && (!chosen || c.duration > chosen->duration))
          chosen = &c;
      if (!chosen) {
        if (config.useMaxPossibleSilenceAtMaxSpeech) {
          for (const auto& c : candidates)
            if (!chosen || c.duration > chosen->duration) chosen = &c;
        } else {
          chosen = &candidates.back();
        }
      }
      const auto silenceStart = chosen->start;
      const auto resumed = chosen->start + chosen->duration;
      // The part before the chosen silence is kept when it is long enough. The span resumes where
      // that silence ended, unless that point is not before cur, in which case no span stays open.
      if (start < silenceStart && silenceStart - start >= minSpeech)
        ranges.emplace_back(start, std::min(silenceStart, length));
      candidates.clear();
      if (resumed >= cur) {
        triggered = false;
        tempEnd = -1;
        continue;
      }
      start = resumed;
      // When the current chunk is itself silent, a new silence opens at cur, and with minSilence 0
      // it closes the resumed span at once.
      if (!(p < neg)) {
        tempEnd = -1;
      } else {
        tempEnd = cur;
        lowest = p;
        if (minSilence == 0) endSpan(tempEnd);
      }
      continue;
    }

    if (!(p < neg)) continue;  // speech, or between the thresholds (or not a number)
    if (tempEnd < 0) {
      tempEnd = cur;
      lowest = p;
    } else {
      lowest = std::min(lowest, p);
    }
    // A silence closes the span, at the silence's start, once it has lasted minSilence samples.
    // With chunkSize 512 and minSilence 1600 this needs cur − tempEnd ≥ 1600, which is first
    // reached on the fifth silent chunk (2048).
    if (cur - tempEnd >= minSilence) endSpan(tempEnd);
  }
  // A span still open at the end runs to length, the true sample count, not to the last chunk's
  // start.
  if (triggered && start < length && length - start >= minSpeech) ranges.emplace_back(start, length);

  if (ranges.empty()) return ranges;
  // The first start moves back by pad and the last end forward by pad, and each inner gap is
  // shared: a gap under 2·pad is split in half. With pad 480, a 600-sample gap moves each side by
  // 300 so the ranges touch, and a 2000-sample gap moves each side by 480.
  ranges.front().first = std::max<std::int64_t>(ranges.front().first - pad, 0);
  for (std::size_t i = 0; i + 1 < ranges.size(); ++i) {
    const auto gap = ranges[i + 1].first - ranges[i].second;
    const auto shift = gap < 2 * pad ? gap / 2 : pad;
    ranges[i].second = std::min(ranges[i].second + shift, length);
    ranges[i + 1].first = std::max<std::int64_t>(ranges[i + 1].first - shift, 0);
  }
  ranges.back().second = std::min(ranges.back().second + pad, length);
  // A final clamp into [0, length] drops any range left empty.
  std::vector<Range> clamped;
  for (auto [s, e] : ranges) {
    s = std::clamp<std::int64_t>(s, 0, length);
    e = std::clamp<std::int64_t>(e, s, length);
    if (e > s) clamped.emplace_back(s, e);
  }
  return clamped;
}

std::vector<VadSegment> VadManager::segmentLocked(const std::vector<VadResult>& results,
                                                  std::int64_t totalSamples,
                                                  const VadSegmentationConfig& config) const {
  config.validate();
  std::vector<VadSegment> segments;
  // No results, or totalSamples below 1, gives no segments; each range is converted to seconds by
  // dividing by sampleRate.
  if (results.empty() || totalSamples < 1) return segments;
  std::vector<float> probabilities;
  probabilities.reserve(results.size());
  for (const auto& r : results) probabilities.push_back(r.probability);
  const auto thresholds = thresholdsFor(config, config_.defaultThreshold);
  // Only the speech threshold is passed on; detectSpeechSampleRanges derives its own silence
  // threshold from the config.
  for (auto [s, e] : detectSpeechSampleRanges(probabilities, totalSamples, thresholds.speech, config)) {
    s = std::clamp<std::int64_t>(s, 0, totalSamples);
    e = std::clamp<std::int64_t>(e, s, totalSamples);
    segments.push_back({static_cast<double>(s) / sampleRate, static_cast<double>(e) / sampleRate});
  }
  return segments;
}

std::vector<VadSegment> VadManager::segmentSpeech(const std::vector<VadResult>& results,
                                                  std::int64_t totalSamples,
                                                  const VadSegmentationConfig& config) {
  return segmentLocked(results, totalSamples, config);
}

std::vector<VadSegment> VadManager::segmentSpeech(std::span<const float> samples16k,
                                                  const VadSegmentationConfig& config) {
  // Validation runs before the lock is taken, so a bad config is rejected without running the
  // model.
  config.validate();
  std::lock_guard guard(lock_);
  const auto results = processAudioSamplesLocked(samples16k);
  return segmentLocked(results, static_cast<std::int64_t>(samples16k.size()), config);
}

std::vector<std::vector<float>> VadManager::segmentSpeechAudio(std::span<const float> samples16k,
                                                               const VadSegmentationConfig& config) {
  std::vector<std::vector<float>> pieces;
  const auto count = static_cast<std::int64_t>(samples16k.size());
  for (const auto& segment : segmentSpeech(samples16k, config)) {
    // Segments are mapped back to sample indices and clamped, so rounding through seconds cannot
    // index past the input.
    const auto start = std::clamp<std::int64_t>(segment.startSample(sampleRate), 0, count);
    const auto end = std::clamp<std::int64_t>(segment.endSample(sampleRate), start, count);
    pieces.emplace_back(samples16k.begin() + start, samples16k.begin() + end);
  }
  return pieces;
}

VadStreamResult VadManager::processStreamingChunk(std::span<const float> chunk, const VadStreamState& state,
                                                  const VadSegmentationConfig& config, bool returnSeconds,
                                                  int timeResolution) {
  config.validate();
  std::lock_guard guard(lock_);
  const auto result = processChunkLocked(chunk, state.modelState);
  const float p = result.probability;
  const auto count = static_cast<std::int64_t>(chunk.size());
  const auto processed = state.processedSamples + count;
  const auto thresholds = thresholdsFor(config, config_.defaultThreshold);
  const auto pad = samplesOf(config.speechPadding);
  const auto minSilence = samplesOf(config.minSilenceDuration);

  VadStreamResult out;
  out.probability = p;
  out.state = state;
  out.state.modelState = result.outputState;
  out.state.processedSamples = processed;
  // A speech start is dated pad samples before this chunk's first sample (processed − count),
  // floored at 0: processed 8192, count 512 and pad 480 give 7200.
  if (p >= thresholds.speech) {
    if (!state.triggered) {
      out.event = VadStreamEvent{VadStreamEvent::Kind::speechStart,
                                 std::max<std::int64_t>(processed - pad - count, 0), std::nullopt};
      out.state.triggered = true;
    }
    // Any speech chunk cancels a pending silence.
    out.state.tempEndSample.reset();
  } else if (p < thresholds.silence && state.triggered) {
    // A silence is dated from the sample count at its first silent chunk. It ends speech once
    // processed minus that date reaches minSilence, and the end event is dated silenceStart + pad
    // − count, floored at 0.
    const auto silenceStart = state.tempEndSample ? *state.tempEndSample : processed;
    if (processed - silenceStart < minSilence) {
      out.state.tempEndSample = silenceStart;
    } else {
      out.event = VadStreamEvent{VadStreamEvent::Kind::speechEnd,
                                 std::max<std::int64_t>(silenceStart + pad - count, 0), std::nullopt};
      out.state.tempEndSample.reset();
      out.state.triggered = false;
    }
  }
  if (out.event && returnSeconds) {
    // Times are rounded to timeResolution decimals: 0.4567 s with timeResolution 2 gives 0.46.
    const double scale = std::pow(10.0, timeResolution);
    out.event->time = std::round(static_cast<double>(out.event->sampleIndex) / sampleRate * scale) / scale;
  }
  return out;
}

}  // namespace Sonarch
