/*
 * Runs offline speaker diarization end to end and prepares the models it needs. process streams
 * audio through segmentation and embedding extraction on two threads joined by a channel. It then
 * clusters the embeddings (agglomerative, then VBx with optional speaker-count bounds) and assigns
 * every embedding to its nearest centroid by cosine. Those assignments fill a chunk-by-speaker
 * table that the reconstruction turns into segments and a speaker database. process calls
 * prepareModels itself when no models are set. The caller's cancellation token is forwarded into a
 * per-run token and checked between clustering steps.
 */
#include "Sonarch/Diarizer/Offline/Core/OfflineDiarizerManager.hpp"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>
#include <map>
#include <set>
#include <sstream>
#include <system_error>
#include <thread>

#include "Platform/Foundation/Channel.hpp"
#include "Platform/Foundation/FileSystem.hpp"
#include "Platform/Foundation/Json.hpp"
#include "Platform/Foundation/NumberFormatting.hpp"
#include "Platform/ML/ThreadPool.hpp"
#include "Sonarch/Diarizer/Offline/Clustering/AHCClustering.hpp"
#include "Sonarch/Diarizer/Offline/Clustering/SpeakerCountConstraints.hpp"
#include "Sonarch/Diarizer/Offline/Clustering/VBxClustering.hpp"
#include "Sonarch/Diarizer/Offline/Extraction/OfflineEmbeddingExtractor.hpp"
#include "Sonarch/Diarizer/Offline/Extraction/PLDATransform.hpp"
#include "Sonarch/Diarizer/Offline/Segmentation/OfflineSegmentationProcessor.hpp"
#include "Sonarch/Diarizer/Offline/Utils/OfflineReconstruction.hpp"
#include "Sonarch/Shared/DownloadUtils.hpp"
#include "Sonarch/Shared/ZeroCopyDiarizerFeatureProvider.hpp"

namespace Sonarch {

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// printf fixed-point text, e.g. fixed(1.2345, 2) gives "1.23"; values too long for 64 characters
// are cut by snprintf.
std::string fixed(double value, int decimals) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

// Scales to unit length; a zero vector (sum 0) comes back unchanged. A NaN anywhere makes the sum
// NaN, and then every output value is NaN.
std::vector<double> normalised(const std::vector<double>& v) {
  double sum = 0;
  for (double x : v) sum += x * x;
  if (sum > 0 || std::isnan(sum)) {
    const double scale = 1.0 / std::sqrt(sum);
    std::vector<double> out(v.size());
    for (std::size_t i = 0; i < v.size(); ++i) out[i] = v[i] * scale;
    return out;
  }
  return v;
}

}  // namespace

OfflineDiarizerManager::OfflineDiarizerManager(OfflineDiarizerConfig config)
    : logger_("OfflineDiarizer"), config_(std::move(config)) {}

// Replaces any models already held. While models_ is set, prepareModels skips loading unless
// forced.
void OfflineDiarizerManager::initialize(OfflineDiarizerModels models) {
  models_ = std::move(models);
  logger_.info("Offline diarizer models initialized");
}

// Loads from the given directory, or the default one. The steps run in order: an optional forced
// refetch, then a load that may itself download, then one refetch and reload. The last step runs
// only for a set that was complete and may be downloaded. Cancellation is always rethrown
// untouched.
void OfflineDiarizerManager::prepareModels(const std::optional<std::filesystem::path>& directory,
                                           const std::optional<ml::ModelConfiguration>& configuration,
                                           bool forceRedownload,
                                           const foundation::CancellationToken* cancellation,
                                           bool mayDownload) {
  if (!forceRedownload && models_) {
    logger_.debug("Offline diarizer models already prepared; skipping load");
    return;
  }
  const auto base =
      (directory ? *directory : OfflineDiarizerModels::defaultModelsDirectory()).lexically_normal();
  // The set is fetched again beside itself and swapped in only once every file has arrived whole: a
  // fetch that fails leaves the set on disk as it was.
  const auto fetchAgain = [&]() {
    DownloadUtils::refetchRepo(Repo::diarizer, base, std::string("offline"), cancellation);
  };
  // Only a set that was whole before this preparation is fetched again when it fails to load.
  const bool wasComplete = OfflineDiarizerModels::isComplete(base);
  // A failed forced refetch is only a warning. The load below still tries the files already on
  // disk.
  if (forceRedownload) {
    try {
      fetchAgain();
    } catch (const foundation::CancellationError&) {
      throw;
    } catch (const std::exception& error) {
      logger_.warning(std::string("Failed to fetch the diarizer models again during forced reload; the set "
                                  "on disk stays as it was: ") +
                      error.what());
    }
  }
  // Without download permission, an incomplete set cannot be completed, so the call stops before
  // any load is attempted.
  if (!mayDownload && !wasComplete)
    throw OfflineDiarizationError::modelNotLoaded("the speaker models in " + base.string() +
                                                  " are incomplete");
  try {
    // MayDownload is passed on, so load itself may fetch the missing files of an incomplete set.
    auto models = OfflineDiarizerModels::load(base, configuration, cancellation, mayDownload);
    initialize(models);
    prewarmModelsIfNeeded(models);
    logger_.info("Offline diarizer models loaded from " + base.string());
    return;
  } catch (const foundation::CancellationError&) {
    throw;
  } catch (const std::exception& error) {
    logger_.error(std::string("Initial offline diarizer model load failed: ") + error.what());
    // A set that was not complete failed in its download: what it fetched stays for the next one.
    if (!wasComplete || !mayDownload) throw;
    logger_.info("Attempting fallback download and compilation");
  }
  try {
    fetchAgain();
    // This second load leaves mayDownload at load's default; its failure is logged and rethrown.
    auto models = OfflineDiarizerModels::load(base, configuration, cancellation);
    initialize(models);
    prewarmModelsIfNeeded(models);
    logger_.info("Fallback download + compile completed in " + fixed(models.compilationDuration, 2) +
                 "s at " + base.string());
  } catch (const foundation::CancellationError&) {
    throw;
  } catch (const std::exception& error) {
    logger_.error(std::string("Fallback offline diarizer model load failed: ") + error.what());
    throw;
  }
}

// Runs one dummy prediction through the segmentation model and one dummy extraction through the
// embedding stack, each timed. A std::exception from either, or from samplesPerWindow, is only
// logged at debug level, so preparation goes on without it.
void OfflineDiarizerManager::prewarmModelsIfNeeded(const OfflineDiarizerModels& models) const {
  std::int64_t samples = 0;
  try {
    samples = config_.samplesPerWindow();
  } catch (const std::exception& error) {
    logger_.debug(std::string("Segmentation prewarm skipped: ") + error.what());
    return;
  }
  auto start = Clock::now();
  try {
    ANEMemoryOptimizer pool;
    // One window of silence, shaped 1 x 1 x samples, as the segmentation input.
    auto audio = pool.createAlignedArray({1, 1, samples}, ml::DataType::Float32);
    models.segmentationModel->prediction(
        ZeroCopyDiarizerFeatureProvider({{"audio", ml::FeatureValue(audio)}}));
    logger_.debug("Segmentation model prewarmed in " + fixed(secondsSince(start), 3) + "s");
  } catch (const std::exception& error) {
    logger_.debug(std::string("Segmentation prewarm skipped: ") + error.what());
  }
  start = Clock::now();
  try {
    OfflineEmbeddingExtractor extractor(models.fbankModel, models.embeddingModel,
                                        PLDATransform(models.pldaRhoModel, models.pldaPsi), config_);
    // A minimal segmentation: one chunk, one frame and one speaker with weight 1. This gives the
    // extractor exactly one region to embed from the zero-filled window.
    SegmentationOutput one;
    one.logProbs = {FrameRows{{0.0f}}};
    one.speakerWeights = {FrameRows{{1.0f}}};
    one.numChunks = one.numFrames = one.numSpeakers = 1;
    one.chunkOffsets = {0.0};
    one.frameDuration = std::max(config_.segmentation.windowDurationSeconds, 0.001);
    extractor.extractEmbeddings(std::vector<float>(static_cast<std::size_t>(samples), 0.0f), one);
    logger_.debug("Embedding stack prewarmed in " + fixed(secondsSince(start), 3) + "s");
  } catch (const std::exception& error) {
    logger_.debug(std::string("Embedding prewarm skipped: ") + error.what());
  }
}

DiarizationResult OfflineDiarizerManager::process(const std::vector<float>& audio,
                                                  const foundation::CancellationToken* token) {
  // The samples are read in place (a run is synchronous): a reference that owns nothing, not a copy.
  ArrayAudioSampleSource source(std::shared_ptr<const std::vector<float>>(std::shared_ptr<void>(), &audio));
  return process(source, 0, token);
}

// The disk-backed source is cleaned up both after a result and when process throws.
DiarizationResult OfflineDiarizerManager::process(const std::filesystem::path& audioFile,
                                                  const foundation::CancellationToken* token) {
  StreamingAudioSourceFactory factory;
  auto loaded = factory.makeDiskBackedSource(audioFile, static_cast<int>(config_.segmentation.sampleRate));
  try {
    auto result = process(loaded.source, loaded.loadDuration, token);
    loaded.source.cleanup();
    return result;
  } catch (...) {
    loaded.source.cleanup();
    throw;
  }
}

DiarizationResult OfflineDiarizerManager::process(const StreamingAudioSampleSource& source,
                                                  double audioLoadingSeconds,
                                                  const foundation::CancellationToken* token) {
  // Validation runs on every call, before the models are checked.
  config_.validate();
  if (!models_) {
    // Lazy load from the default directory, with the remaining arguments at their defaults. A load
    // that returns without setting models_ still ends the run with modelNotLoaded.
    prepareModels(std::nullopt, std::nullopt, false);
    if (!models_) throw OfflineDiarizationError::modelNotLoaded("offline-diarizer");
  }
  // The run works on its own copy of the model set, taken once here, for both threads and the
  // clustering.
  const OfflineDiarizerModels models = *models_;
  const auto runStart = Clock::now();

  // Built before the threads start: a bundle without the required features ends the run here.
  OfflineEmbeddingExtractor extractor(models.fbankModel, models.embeddingModel,
                                      PLDATransform(models.pldaRhoModel, models.pldaPsi), config_);

  // RunToken is what the stages check. Either stage's failure cancels it, as does the caller's
  // token through the forwarding handler, but cancelling it never touches the caller's token.
  foundation::CancellationToken runToken;
  // The caller's token reaches the run's while it lasts; the handler goes with the run, so that a token
  // kept for many runs does not gather one per run.
  struct Forwarding {
    const foundation::CancellationToken* token;
    std::uint64_t registration;
    ~Forwarding() {
      if (token != nullptr) token->removeHandler(registration);
    }
  } forwarding{token, token != nullptr ? token->onCancel([runToken] { runToken.cancel(); }) : 0};
  // Unbounded: the segmentation never waits for the extraction. Windows queued when it runs ahead hold only
  // their frame rows (about 26 kB each); a bound of two embedding batches cost about 4% of the speed.
  foundation::Channel<SegmentationChunk> chunks;
  SegmentationOutput segmentation;
  std::vector<TimedEmbedding> embeddings;
  double segmentationSeconds = 0, extractionSeconds = 0;
  std::exception_ptr segmentationError, extractionError;

  // The stages run on threads of their own; a caller that limits the runtime's threads limits them too.
  const std::size_t threadLimit = ml::ScopedThreadLimit::current();
  const auto cannotStart = [](const char* stage, const std::system_error& error) {
    return OfflineDiarizationError::processingFailed(std::string("cannot start the ") + stage +
                                                     " thread: " + error.what());
  };
  // When threadStarter_ is set, it starts the stage threads in place of std::thread.
  const auto startThread = [this](std::function<void()> body) {
    return threadStarter_ ? threadStarter_(std::move(body)) : std::thread(std::move(body));
  };
  std::thread segmentationThread;
  std::thread extractionThread;
  try {
    // Each chunk is sent into the channel; a failed send (the channel finished by a failing
    // extraction) returns stop and ends the segmentation early. On success the channel is finished
    // so the extraction sees the end of input. On failure the channel is finished with the error
    // and the run cancelled.
    segmentationThread = startThread([&] {
      const ml::ScopedThreadLimit limit(threadLimit);
      const auto start = Clock::now();
      try {
        OfflineSegmentationProcessor processor;
        segmentation = processor.process(
            source, *models.segmentationModel, config_,
            [&](const SegmentationChunk& chunk) {
              return chunks.send(chunk) ? SegmentationChunkContinuation::proceed
                                        : SegmentationChunkContinuation::stop;
            },
            &runToken);
        chunks.finish();
        segmentationSeconds = secondsSince(start);
      } catch (...) {
        segmentationError = std::current_exception();
        chunks.finish(segmentationError);
        runToken.cancel();
      }
    });
  } catch (const std::system_error& error) {
    throw cannotStart("segmentation", error);
  }
  try {
    // The extraction pulls chunks from the channel until it is finished, and reads samples from
    // the same source.
    extractionThread = startThread([&] {
      const ml::ScopedThreadLimit limit(threadLimit);
      const auto start = Clock::now();
      try {
        embeddings = extractor.extractEmbeddings(
            source, [&] { return chunks.receive(); }, &runToken);
        extractionSeconds = secondsSince(start);
      } catch (...) {
        extractionError = std::current_exception();
        // Stop the segmentation at once: its next window finds the queue closed and the run cancelled.
        chunks.finish(extractionError);
        runToken.cancel();
      }
    });
  } catch (...) {
    // The segmentation already runs: stopped and waited for, as it uses this frame's locals.
    runToken.cancel();
    chunks.finish();
    segmentationThread.join();
    // Rethrows the start failure so a system_error becomes processingFailed. Any other exception
    // passes out unchanged.
    try {
      throw;
    } catch (const std::system_error& error) {
      throw cannotStart("embedding extraction", error);
    }
  }
  // Both threads are joined before any result is read, since they write segmentation, embeddings,
  // the timings and the error pointers by reference.
  segmentationThread.join();
  extractionThread.join();
  // When the caller cancelled, the segmentation's cancellation is reported as is, rather than
  // swapped for the extraction's error.
  const bool callerCancelled = token != nullptr && token->isCancelled();
  if (segmentationError) {
    // A segmentation stopped because the extraction failed reports the extraction's error.
    if (extractionError && foundation::isCancellation(segmentationError) && !callerCancelled) {
      std::rethrow_exception(extractionError);
    }
    std::rethrow_exception(segmentationError);
  }
  if (extractionError) std::rethrow_exception(extractionError);

  logger_.debug("Segmentation completed in " + foundation::formatDouble(segmentationSeconds) + "s (async)");
  logger_.debug("Embedding extraction produced " + std::to_string(embeddings.size()) + " vectors in " +
                foundation::formatDouble(extractionSeconds) + "s (async)");
  if (embeddings.empty()) {
    // Audio with no speech in it (a silent recording): nobody to label, a result without speakers.
    logger_.info("No speech found: the result has no speakers");
    DiarizationResult result;
    result.timings = PipelineTimings(models.compilationDuration, audioLoadingSeconds, segmentationSeconds,
                                     extractionSeconds, 0, 0);
    return result;
  }

  // Features are the embedding256 vectors widened to double for AHC and the centroids. RhoFeatures
  // are the rho128 vectors that VBx refines.
  std::vector<std::vector<double>> features;
  std::vector<std::vector<double>> rhoFeatures;
  features.reserve(embeddings.size());
  for (const auto& e : embeddings) {
    features.emplace_back(e.embedding256.begin(), e.embedding256.end());
    rhoFeatures.push_back(e.rho128);
  }
  // From here on the work is the clustering's: the token stops it between its steps, and within the
  // agglomerative step (whose cost grows as the square of the embeddings) between its merges.
  const auto checkCancellation = [token] {
    if (token != nullptr) token->checkCancellation();
  };
  checkCancellation();
  const auto clusteringStart = Clock::now();
  // Indices of the embeddings whose 256 values are all finite; when none is, every index is kept.
  const auto training = selectTrainingEmbeddings(embeddings);
  // Usually every embedding is kept: then the clustering reads the arrays above, not copies of them.
  std::vector<std::vector<double>> keptFeatures, keptRho;
  const bool allKept = training.size() == embeddings.size();
  if (!allKept) {
    for (auto i : training) {
      keptFeatures.push_back(features[i]);
      keptRho.push_back(rhoFeatures[i]);
    }
  }
  const auto& trainingFeatures = allKept ? features : keptFeatures;
  const auto& trainingRho = allKept ? rhoFeatures : keptRho;
  logger_.debug("Clustering will use " + std::to_string(training.size()) + "/" +
                std::to_string(embeddings.size()) + " embeddings (NaN filtered)");
  // A single training embedding gets label 0 directly. Otherwise AHC runs with the configured
  // threshold and checks the token between merges.
  std::vector<std::int64_t> initial =
      training.size() == 1 ? std::vector<std::int64_t>{0}
                           : AHCClustering(AppLogger("OfflineAHC"))
                                 .cluster(trainingFeatures, config_.clustering.threshold, token);
  checkCancellation();
  VBxOutput vbx;
  // Without rho features or labels, VBx is skipped. The cluster count is then the largest label
  // plus one, e.g. labels {0, 2} give 3.
  if (!trainingRho.empty() && !initial.empty()) {
    std::optional<SpeakerCountConstraints> constraints;
    const auto& c = config_.clustering;
    // Bounds are resolved only when some count was requested, against the number of training
    // embeddings. Without them, VBx keeps whatever count it finds.
    if (c.numSpeakers || c.minSpeakers || c.maxSpeakers) {
      constraints = SpeakerCountConstraints::resolve(static_cast<std::int64_t>(training.size()),
                                                     c.numSpeakers, c.minSpeakers, c.maxSpeakers);
    }
    VBxClustering clustering(config_, models.pldaPsi, AppLogger("OfflineVBx"));
    vbx = clustering.refineWithConstraints(trainingRho, trainingFeatures, initial, constraints);
  } else {
    vbx.hardClusters = {initial};
    vbx.numClusters = initial.empty() ? 0 : *std::max_element(initial.begin(), initial.end()) + 1;
  }
  checkCancellation();
  // Centroids come from the training subset; if none result, the mean of all features is the
  // single centroid. Every embedding, including those filtered out of training, is then assigned
  // to its nearest centroid.
  auto centroids = computeCentroids(trainingFeatures, vbx, initial);
  if (centroids.empty()) centroids = computeFallbackCentroids(features);
  const auto assignments = assignEmbeddings(features, centroids);
  // Table[chunk][speaker] holds the assigned centroid index, or -2 where no embedding landed.
  const auto table = buildChunkAssignments(segmentation, embeddings, assignments,
                                           static_cast<std::int64_t>(centroids.size()));
  const double clusteringSeconds = secondsSince(clusteringStart);
  if (!assignments.empty()) {
    std::map<std::int64_t, std::int64_t> histogram;
    for (auto a : assignments) ++histogram[a];
    std::ostringstream text;
    text << "[";
    bool first = true;
    for (const auto& [k, v] : histogram) {
      text << (first ? "" : ", ") << k << ": " << v;
      first = false;
    }
    text << "]";
    logger_.debug("Clustering completed in " + foundation::formatDouble(clusteringSeconds) + "s with " +
                  std::to_string(centroids.size()) + " centroids (assignment histogram: " + text.str() + ")");
  } else {
    logger_.debug("Clustering completed in " + foundation::formatDouble(clusteringSeconds) +
                  "s with no assignments");
  }

  checkCancellation();
  OfflineReconstruction reconstruction(config_, AppLogger("OfflineReconstruction"));
  auto built = reconstruction.buildSegments(segmentation, table, centroids);
  // The last windows reach past the end of the audio (zero-padded); no turn may lie beyond it, and a turn
  // cut there still has the shortest length a turn may have.
  const auto audioSeconds = static_cast<float>(static_cast<double>(source.sampleCount()) /
                                               static_cast<double>(config_.segmentation.sampleRate));
  const float minimum = std::max(static_cast<float>(config_.embedding.minSegmentDurationSeconds),
                                 static_cast<float>(config_.segmentation.minDurationOn));
  std::vector<TimedSpeakerSegment> segments;
  for (auto& s : built) {
    // Example: with 10.0 s of audio and a minimum of 0.5 s, a turn from 9.8 to 10.4 s is dropped
    // (0.2 s left). A turn from 9.0 to 10.4 s is cut to end at 10.0.
    if (s.startTimeSeconds >= audioSeconds) continue;
    if (s.endTimeSeconds > audioSeconds) {
      // The negated comparison also drops the turn when the difference is NaN.
      if (!(audioSeconds - s.startTimeSeconds >= minimum)) continue;
      s = TimedSpeakerSegment(s.speakerId, s.embedding, s.startTimeSeconds, audioSeconds, s.qualityScore);
    }
    segments.push_back(std::move(s));
  }
  // Silence, or speech only in turns shorter than the shortest kept, gives a result without speakers.
  auto database = reconstruction.buildSpeakerDatabase(segments);

  if (config_.exportSettings.embeddingsPath) {
    // A diagnostic export must not cost the user the diarization: its failure is only a warning.
    try {
      exportEmbeddings(embeddings, assignments, *config_.exportSettings.embeddingsPath);
    } catch (const std::exception& error) {
      logger_.warning(std::string("Embedding export failed: ") + error.what());
    }
  }
  // Post-processing time is what remains of the total after the three timed stages. A negative or
  // NaN remainder is reported as 0.
  const double totalSeconds = secondsSince(runStart);
  double post = ((totalSeconds - segmentationSeconds) - extractionSeconds) - clusteringSeconds;
  if (!(post >= 0)) post = 0;
  DiarizationResult result;
  result.segments = std::move(segments);
  result.speakerDatabase = std::move(database);
  result.timings = PipelineTimings(models.compilationDuration, audioLoadingSeconds, segmentationSeconds,
                                   extractionSeconds, clusteringSeconds, post);
  return result;
}

// Indices come in ascending order, so the kept subsets built in process line up with the training
// labels by position.
std::vector<std::size_t> OfflineDiarizerManager::selectTrainingEmbeddings(
    const std::vector<TimedEmbedding>& all) {
  std::vector<std::size_t> kept;
  for (std::size_t i = 0; i < all.size(); ++i) {
    bool finite = true;
    for (float v : all[i].embedding256) finite = finite && std::isfinite(v);
    if (finite) kept.push_back(i);
  }
  if (!kept.empty()) return kept;
  std::vector<std::size_t> every(all.size());
  for (std::size_t i = 0; i < all.size(); ++i) every[i] = i;
  return every;
}

// Centroids are chosen by priority. The k-means centroids come first when VBx re-clustered. Next
// is one gamma-weighted mean per VBx speaker whose pi exceeds 1e-7, and last the plain means of
// the AHC labels. Example: gamma weights 0.8 and 0.2 for frames [1,0] and [0,1] give the centroid
// [0.8, 0.2].
std::vector<std::vector<double>> OfflineDiarizerManager::computeCentroids(
    const std::vector<std::vector<double>>& training, const VBxOutput& vbx,
    const std::vector<std::int64_t>& initial) {
  if (training.empty()) return {};
  const std::size_t D = training[0].size();
  if (vbx.wasAdjusted && !vbx.centroids.empty()) return vbx.centroids;
  if (!vbx.gamma.empty() && !vbx.pi.empty()) {
    std::vector<std::vector<double>> centroids;
    for (std::size_t k = 0; k < vbx.pi.size(); ++k) {
      // Speakers whose pi is not above 1e-7 (NaN included) get no centroid. Centroid indices
      // therefore need not match VBx speaker numbers.
      if (!(vbx.pi[k] > 1e-7)) continue;
      std::vector<double> sum(D, 0.0);
      double weight = 0;
      for (std::size_t i = 0; i < std::min(training.size(), vbx.gamma.size()); ++i) {
        const double g = k < vbx.gamma[i].size() ? vbx.gamma[i][k] : 0.0;
        if (!(g > 0)) continue;
        for (std::size_t d = 0; d < D && d < training[i].size(); ++d) sum[d] += g * training[i][d];
        weight += g;
      }
      // A speaker with no positive gamma on the training rows gets a zero centroid.
      // assignEmbeddings scores that centroid 0 against every feature.
      if (weight > 0) {
        for (auto& v : sum) v /= weight;
      } else {
        std::fill(sum.begin(), sum.end(), 0.0);
      }
      centroids.push_back(std::move(sum));
    }
    if (!centroids.empty()) return centroids;
  }
  return computeCentroidsFromClusters(training, initial);
}

// Averages the embeddings per label, in ascending label order since a map is used; labels need not
// be contiguous. A clusters list of a different length gives no centroids.
std::vector<std::vector<double>> OfflineDiarizerManager::computeCentroidsFromClusters(
    const std::vector<std::vector<double>>& embeddings, const std::vector<std::int64_t>& clusters) {
  if (embeddings.empty() || clusters.size() != embeddings.size()) return {};
  std::map<std::int64_t, std::pair<std::vector<double>, std::size_t>> sums;
  for (std::size_t i = 0; i < embeddings.size(); ++i) {
    auto& [sum, count] = sums[clusters[i]];
    if (sum.empty()) sum.assign(embeddings[i].size(), 0.0);
    for (std::size_t d = 0; d < sum.size() && d < embeddings[i].size(); ++d) sum[d] += embeddings[i][d];
    ++count;
  }
  std::vector<std::vector<double>> result;
  for (auto& [label, entry] : sums) {
    for (auto& v : entry.first) v /= static_cast<double>(entry.second);
    result.push_back(std::move(entry.first));
  }
  return result;
}

// One label for every feature, so the result is a single centroid: the mean of all features.
std::vector<std::vector<double>> OfflineDiarizerManager::computeFallbackCentroids(
    const std::vector<std::vector<double>>& features) {
  if (features.empty()) return {};
  std::vector<std::int64_t> one(features.size(), 0);
  return computeCentroidsFromClusters(features, one);
}

// Cosine similarity: both sides are unit-normalised and the largest dot product wins, with ties to
// the lower index. A dimension mismatch scores 0. When every score is NaN, nothing beats -inf and
// index 0 is kept.
std::vector<std::int64_t> OfflineDiarizerManager::assignEmbeddings(
    const std::vector<std::vector<double>>& features, const std::vector<std::vector<double>>& centroids) {
  if (features.empty()) return {};
  if (centroids.empty()) return std::vector<std::int64_t>(features.size(), 0);
  std::vector<std::vector<double>> units;
  for (const auto& c : centroids) units.push_back(normalised(c));
  std::vector<std::int64_t> result;
  result.reserve(features.size());
  for (const auto& f : features) {
    const auto x = normalised(f);
    double best = -std::numeric_limits<double>::infinity();
    std::int64_t bestIndex = 0;
    for (std::size_t c = 0; c < units.size(); ++c) {
      double score = 0;
      if (!x.empty() && units[c].size() == x.size()) {
        for (std::size_t d = 0; d < x.size(); ++d) score += x[d] * units[c][d];
      }
      if (score > best) {
        best = score;
        bestIndex = static_cast<std::int64_t>(c);
      }
    }
    result.push_back(bestIndex);
  }
  return result;
}

// Rows are chunks and columns local speakers. Embeddings with an out-of-range chunk, speaker or
// cluster index are skipped, leaving -2. A later embedding for the same chunk and speaker
// overwrites an earlier one.
std::vector<std::vector<std::int64_t>> OfflineDiarizerManager::buildChunkAssignments(
    const SegmentationOutput& segmentation, const std::vector<TimedEmbedding>& embeddings,
    const std::vector<std::int64_t>& assignments, std::int64_t clusterCount) {
  std::vector<std::vector<std::int64_t>> table(
      static_cast<std::size_t>(std::max<std::int64_t>(0, segmentation.numChunks)),
      std::vector<std::int64_t>(static_cast<std::size_t>(std::max<std::int64_t>(0, segmentation.numSpeakers)),
                                -2));
  for (std::size_t i = 0; i < std::min(embeddings.size(), assignments.size()); ++i) {
    const auto chunk = embeddings[i].chunkIndex, speaker = embeddings[i].speakerIndex;
    const auto a = assignments[i];
    if (chunk < 0 || chunk >= static_cast<std::int64_t>(table.size())) continue;
    if (speaker < 0 || speaker >= static_cast<std::int64_t>(table[chunk].size())) continue;
    if (a < 0 || a >= clusterCount) continue;
    table[chunk][speaker] = a;
  }
  return table;
}

// Each embedding becomes one object with its indices, times, both vectors and its cluster, or -1
// when assignments is shorter. Any non-finite number aborts with exportFailed, since JSON has no
// NaN or infinity.
std::string OfflineDiarizerManager::exportJson(const std::vector<TimedEmbedding>& embeddings,
                                               const std::vector<std::int64_t>& assignments) {
  auto finite = [](double v) {
    if (!std::isfinite(v)) throw OfflineDiarizationError::exportFailed("a value is not finite");
    return v;
  };
  foundation::Json array = foundation::Json::array();
  for (std::size_t i = 0; i < embeddings.size(); ++i) {
    const auto& e = embeddings[i];
    foundation::Json record = foundation::Json::object();
    record["chunkIndex"] = e.chunkIndex;
    record["speakerIndex"] = e.speakerIndex;
    record["startFrame"] = e.startFrame;
    record["endFrame"] = e.endFrame;
    record["startTime"] = finite(e.startTime);
    record["endTime"] = finite(e.endTime);
    foundation::Json vector256 = foundation::Json::array();
    for (float v : e.embedding256) vector256.push_back(finite(v));
    record["embedding256"] = std::move(vector256);
    foundation::Json vector128 = foundation::Json::array();
    for (double v : e.rho128) vector128.push_back(finite(v));
    record["rho128"] = std::move(vector128);
    record["cluster"] = i < assignments.size() ? assignments[i] : -1;
    array.push_back(std::move(record));
  }
  return foundation::dumpJson(array);
}

// The path is made absolute first, then the whole JSON is built before the atomic write. In
// process, any failure here becomes only a warning.
void OfflineDiarizerManager::exportEmbeddings(const std::vector<TimedEmbedding>& embeddings,
                                              const std::vector<std::int64_t>& assignments,
                                              const std::string& path) const {
  // A relative path counts from the working directory, as anywhere else.
  std::filesystem::path target;
  try {
    target = std::filesystem::absolute(path);
  } catch (const std::filesystem::filesystem_error& error) {
    throw OfflineDiarizationError::exportFailed(std::string("the export path cannot be resolved: ") +
                                                error.what());
  }
  const std::string json = exportJson(embeddings, assignments);
  foundation::writeFileAtomically(target, std::string_view(json));
  logger_.info("Exported " + std::to_string(embeddings.size()) + " embeddings to " + path);
}

}  // namespace Sonarch
