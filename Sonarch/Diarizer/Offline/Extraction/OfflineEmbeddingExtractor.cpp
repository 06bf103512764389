/*
 * Turns segmentation windows into speaker embeddings with PLDA features. The streaming
 * extractEmbeddings pulls windows from a callback, cuts each window's samples from the source and
 * queues them with a ChunkInfo until a batch fills. flushFbank then runs the filter-bank model on
 * the batch, builds one weight mask per local speaker, and runs the embedding model per mask. It
 * queues the results for flushPlda, which attaches the PLDA output and appends records in window
 * and speaker order. The vector overload adapts a SegmentationOutput and in-memory audio to the
 * same path.
 */
#include "Sonarch/Diarizer/Offline/Extraction/OfflineEmbeddingExtractor.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <numeric>
#include <string>

#include "Platform/ML/ThreadPool.hpp"
#include "Sonarch/Diarizer/Offline/Extraction/WeightInterpolation.hpp"
#include "Sonarch/Shared/ZeroCopyDiarizerFeatureProvider.hpp"

namespace Sonarch {

namespace {

// Formats one number for the log lines; output longer than the 64-byte buffer is truncated by
// snprintf.
std::string format(const char* pattern, double value) {
  char text[64];
  std::snprintf(text, sizeof text, pattern, value);
  return text;
}

// Every dimension below 1 takes the fallback's value at its place (or its last value), at least 1.
std::vector<std::int64_t> sanitizedShape(std::vector<std::int64_t> shape,
                                         const std::vector<std::int64_t>& fallback) {
  if (shape.empty()) shape = fallback;
  for (std::size_t i = 0; i < shape.size(); ++i) {
    if (shape[i] < 1) shape[i] = i < fallback.size() ? fallback[i] : (fallback.empty() ? 1 : fallback.back());
    shape[i] = std::max<std::int64_t>(1, shape[i]);
  }
  return shape;
}

// Entry i describes the window whose audio is fbankBatch[i]; both vectors grow and clear together.
struct ChunkInfo {
  std::int64_t chunkIndex;
  double offset;
  double frameDuration;
  FrameRows speakerWeights;
};

// One speaker of one window: the weights given to the embedding model and the record its embedding fills.
struct Job {
  std::vector<float> weights;
  TimedEmbedding record;
};

}  // namespace

// Checks every model input and output the extraction needs, throwing processingFailed (also
// logged) at the first one missing or not a multiarray, and derives the input shapes and batch
// limit from the model descriptions.
OfflineEmbeddingExtractor::OfflineEmbeddingExtractor(std::shared_ptr<ml::Model> fbankModel,
                                                     std::shared_ptr<ml::Model> embeddingModel,
                                                     PLDATransform pldaTransform,
                                                     OfflineDiarizerConfig config)
    : fbankModel_(std::move(fbankModel)),
      embeddingModel_(std::move(embeddingModel)),
      pldaTransform_(std::move(pldaTransform)),
      config_(std::move(config)),
      logger_("OfflineEmbedding"),
      memoryOptimizer_(std::make_shared<ANEMemoryOptimizer>()) {
  auto refuse = [&](const std::string& message) {
    logger_.error(message);
    return OfflineDiarizationError::processingFailed(message);
  };
  const auto* audio = fbankModel_ ? fbankModel_->description().input("audio") : nullptr;
  if (audio == nullptr || audio->kind != ml::FeatureKind::multiArray) {
    throw refuse("FBANK model is missing `audio` multiarray input; required for offline pipeline");
  }
  // With the 10 s, 16000 Hz defaults this is 160000; a declared last dimension that is larger is
  // capped here, and a missing or non-positive one falls back to it.
  const auto windowSamples = config_.samplesPerWindow();
  const std::int64_t declared =
      audio->shape.empty() || audio->shape.back() < 1 ? windowSamples : audio->shape.back();
  audioSampleCount_ = std::max<std::int64_t>(1, std::min(declared, windowSamples));
  // The fallback has rank at least 3, all ones except the sample count last.
  std::vector<std::int64_t> fallback(std::max<std::size_t>(3, audio->shape.size()), 1);
  fallback.back() = audioSampleCount_;
  fbankInputShape_ = sanitizedShape(audio->shape, fallback);
  // Each window is its own prediction; batching happens by passing several inputs to predictions,
  // so the batch dimension is forced to 1.
  fbankInputShape_[0] = 1;
  const auto* fbankOut = fbankModel_->description().output("fbank_features");
  if (fbankOut == nullptr || fbankOut->kind != ml::FeatureKind::multiArray) {
    throw refuse("FBANK model missing `fbank_features` multiarray output");
  }
  const auto* features = embeddingModel_ ? embeddingModel_->description().input("fbank_features") : nullptr;
  if (features == nullptr || features->kind != ml::FeatureKind::multiArray) {
    throw refuse("Embedding model missing `fbank_features` multiarray input");
  }
  const auto* weights = embeddingModel_->description().input("weights");
  if (weights == nullptr || weights->kind != ml::FeatureKind::multiArray) {
    throw refuse("Embedding model missing `weights` multiarray input");
  }
  // When the weights input declares no usable last dimension, 589 is taken as the model's frame
  // count.
  weightFrameCount_ = weights->shape.empty() || weights->shape.back() < 1 ? 589 : weights->shape.back();
  std::vector<std::int64_t> weightFallback(std::max<std::size_t>(2, weights->shape.size()), 1);
  weightFallback.back() = weightFrameCount_;
  weightInputShape_ = sanitizedShape(weights->shape, weightFallback);
  // Example: batchSize 64 gives 32, 0 gives 1. This one limit sizes both the filter-bank batches
  // and the PLDA batches.
  modelBatchLimit_ = std::max<std::int64_t>(1, std::min<std::int64_t>(config_.embedding.batchSize, 32));
  // Only the presence of the embedding output is checked here, not its kind.
  if (embeddingModel_->description().output("embedding") == nullptr) {
    throw refuse("Embedding model missing `embedding` multiarray output");
  }
  std::string fbankShape, weightShape;
  for (auto d : fbankInputShape_) fbankShape += (fbankShape.empty() ? "" : "\u00d7") + std::to_string(d);
  for (auto d : weightInputShape_) weightShape += (weightShape.empty() ? "" : "\u00d7") + std::to_string(d);
  logger_.debug("Offline embedding configured with FBANK input audio[" + fbankShape +
                "] \u2192 fbank_features; embedding consumes fbank_features + weights[" + weightShape +
                "] (frames=" + std::to_string(weightFrameCount_) +
                "), maxBatch=" + std::to_string(modelBatchLimit_) + ", output=embedding");
}

// Copies at most min(weights, model frames, array size) values into a new aligned array; longer
// weight vectors are cut. The filter-bank features are shared by every speaker of a window, and a
// missing embedding output throws processingFailed.
std::vector<float> OfflineEmbeddingExtractor::runEmbeddingModel(const ml::MultiArray& fbankFeatures,
                                                                const std::vector<float>& weights) const {
  auto input = memoryOptimizer_->createAlignedArray(weightInputShape_, ml::DataType::Float32);
  const auto n =
      std::min<std::int64_t>({static_cast<std::int64_t>(weights.size()), weightFrameCount_, input.count()});
  for (std::int64_t i = 0; i < n; ++i) input.setLinear(i, weights[i]);
  const auto output = embeddingModel_->prediction(ZeroCopyDiarizerFeatureProvider(
      {{"fbank_features", ml::FeatureValue(fbankFeatures)}, {"weights", ml::FeatureValue(input)}}));
  const auto embedding = output.multiArray("embedding");
  if (embedding.status != ml::FeatureProvider::Lookup::found) {
    throw OfflineDiarizationError::processingFailed("Embedding model missing embedding output");
  }
  return embedding.array.toFloatVector();
}

// Returns one record per speaker mask that survives the checks below, in window then speaker
// order. Cancellation is checked between windows and before each embedding.
std::vector<TimedEmbedding> OfflineEmbeddingExtractor::extractEmbeddings(
    const StreamingAudioSampleSource& source, const ChunkSource& nextChunk,
    const foundation::CancellationToken* token) const {
  using Clock = std::chrono::steady_clock;
  const std::int64_t batchSize = modelBatchLimit_;
  const std::int64_t windowSamples = config_.samplesPerWindow();
  const double rate = static_cast<double>(config_.segmentation.sampleRate);
  const std::int64_t total = source.sampleCount();
  // One window buffer is reused for every chunk and zeroed before each copy.
  std::vector<float> window(static_cast<std::size_t>(windowSamples));
  std::vector<TimedEmbedding> results;
  std::vector<std::vector<float>> pendingEmbeddings;
  std::vector<TimedEmbedding> pendingRecords;
  std::vector<ml::MultiArray> fbankBatch;
  std::vector<ChunkInfo> infos;
  std::int64_t windows = 0, evaluations = 0, valid = 0, fallbackMasks = 0, emptyMasks = 0, fbankBatches = 0,
               pldaBatches = 0;
  double activeSum = 0;
  Clock::duration fbankTime{}, embeddingTime{}, pldaTime{};

  // One run of both models on a zero input before real work; the outputs are discarded and any
  // std::exception, including a missing output, is only logged.
  try {
    auto zero = memoryOptimizer_->createAlignedArray(fbankInputShape_, ml::DataType::Float32);
    const auto warm =
        fbankModel_->prediction(ZeroCopyDiarizerFeatureProvider({{"audio", ml::FeatureValue(zero)}}));
    const auto features = warm.multiArray("fbank_features");
    if (features.status == ml::FeatureProvider::Lookup::found) {
      runEmbeddingModel(features.array,
                        std::vector<float>(static_cast<std::size_t>(weightFrameCount_), 0.0f));
    }
  } catch (const std::exception& error) {
    logger_.debug(std::string("Embedding warmup skipped due to error: ") + error.what());
  }

  // Sends the queued embeddings through the PLDA transform and moves each record, with its rho128,
  // to the results; pendingEmbeddings and pendingRecords must stay index-paired, and a result
  // count that differs throws processingFailed.
  auto flushPlda = [&] {
    if (pendingEmbeddings.empty()) return;
    const auto began = Clock::now();
    auto rho = pldaTransform_.transform(pendingEmbeddings, token);
    pldaTime += Clock::now() - began;
    ++pldaBatches;
    if (rho.size() != pendingRecords.size()) {
      throw OfflineDiarizationError::processingFailed("PldaRho batch size mismatch (expected " +
                                                      std::to_string(pendingRecords.size()) + ", got " +
                                                      std::to_string(rho.size()) + ")");
    }
    for (std::size_t i = 0; i < rho.size(); ++i) {
      pendingRecords[i].rho128 = std::move(rho[i]);
      results.push_back(std::move(pendingRecords[i]));
    }
    pendingEmbeddings.clear();
    pendingRecords.clear();
  };

  // Drains fbankBatch and infos together; flushPlda runs from here whenever the PLDA queue reaches
  // batchSize, so a PLDA batch can span filter-bank batches.
  auto flushFbank = [&] {
    if (fbankBatch.empty()) return;
    const auto began = Clock::now();
    std::vector<ZeroCopyDiarizerFeatureProvider> providers;
    providers.reserve(fbankBatch.size());
    for (const auto& array : fbankBatch)
      providers.emplace_back(std::map<std::string, ml::FeatureValue>{{"audio", array}});
    // The pointers refer into providers, which is fully built first and lives until predictions
    // returns.
    std::vector<const ml::FeatureProvider*> inputs;
    for (const auto& p : providers) inputs.push_back(&p);
    const auto answers = fbankModel_->predictions(inputs, {}, token);
    fbankTime += Clock::now() - began;
    ++fbankBatches;
    if (answers.size() != inputs.size()) {
      throw OfflineDiarizationError::processingFailed("FBANK batch produced " +
                                                      std::to_string(answers.size()) + " outputs for " +
                                                      std::to_string(inputs.size()) + " inputs");
    }
    // Every speaker mask of the batch first; then the embeddings, the windows side by side on the runtime's
    // threads and each window's speakers one after the other on one thread (the network's part that depends
    // on the filter bank alone is computed once per window and kept by the runtime for its next speakers);
    // the records then go on in window and speaker order, as if made one by one.
    std::vector<ml::MultiArray> windowFeatures(infos.size());
    std::vector<std::vector<Job>> jobs(infos.size());
    for (std::size_t i = 0; i < infos.size(); ++i) {
      const auto features = answers[i].multiArray("fbank_features");
      if (features.status != ml::FeatureProvider::Lookup::found) {
        throw OfflineDiarizationError::processingFailed(
            "FBANK model missing fbank_features output at batch index " + std::to_string(i));
      }
      windowFeatures[i] = features.array;
      const auto& info = infos[i];
      const auto L = static_cast<std::int64_t>(info.speakerWeights.size());
      const auto P = static_cast<std::int64_t>(info.speakerWeights.columns());
      // A window with no frames or no speakers still keeps its features but gets no jobs.
      if (L == 0 || P == 0) continue;
      // Minimum mask weight in frames: ceil(minSegmentDurationSeconds / frameDuration), at least
      // 1. Example: 1.0 s over 0.02 s frames gives 50; a non-positive frame duration gives 1.
      const float minFrames =
          info.frameDuration > 0
              ? std::max(1.0f, static_cast<float>(std::ceil(config_.embedding.minSegmentDurationSeconds /
                                                            info.frameDuration)))
              : 1.0f;
      // A frame counts as overlapped when two or more speakers weigh above 0.001; with
      // excludeOverlap off no frame is marked.
      std::vector<bool> overlapped(static_cast<std::size_t>(L), false);
      if (config_.embedding.excludeOverlap) {
        for (std::int64_t f = 0; f < L; ++f) {
          int active = 0;
          for (float w : info.speakerWeights[f]) active += w > 0.001f ? 1 : 0;
          overlapped[f] = active >= 2;
        }
      }
      for (std::int64_t s = 0; s < P; ++s) {
        ++evaluations;
        std::vector<float> column(static_cast<std::size_t>(L), 0.0f);
        for (std::int64_t f = 0; f < L; ++f) column[f] = info.speakerWeights[f][s];
        const float columnSum = std::accumulate(column.begin(), column.end(), 0.0f);
        // A speaker whose weights sum to zero, a negative or NaN is skipped as an empty mask.
        if (!(columnSum > 0)) {
          ++emptyMasks;
          continue;
        }
        std::vector<float> masked = column;
        for (std::int64_t f = 0; f < L; ++f) {
          if (overlapped[f]) masked[f] = 0.0f;
        }
        const float maskedSum = std::accumulate(masked.begin(), masked.end(), 0.0f);
        std::vector<float> chosen;
        float active;
        // The weight sum stands for active frames. Example: minFrames 50 and 30 after removing
        // overlap falls back to the full column. With excludeOverlap off, masked equals column, so
        // any column under minFrames is still counted in fallbackMasks.
        if (maskedSum >= minFrames) {
          chosen = std::move(masked);
          active = maskedSum;
        } else {
          ++fallbackMasks;
          chosen = column;
          active = columnSum;
        }
        if (!(active > 0)) {
          ++emptyMasks;
          continue;
        }
        // Masks are resampled by WeightInterpolation only when the window's frame count differs
        // from the model's.
        std::vector<float> resampled = chosen;
        if (L != weightFrameCount_) {
          resampled =
              WeightInterpolation::InterpolationCoefficients(L, weightFrameCount_).interpolate(chosen);
        }
        if (resampled.empty() || !(std::accumulate(resampled.begin(), resampled.end(), 0.0f) > 0)) {
          ++emptyMasks;
          continue;
        }
        // The span covers the first to the last frame above 0.001, inclusive; when none passes,
        // both stay 0.
        std::int64_t startFrame = 0, endFrame = 0;
        bool found = false;
        for (std::int64_t f = 0; f < L; ++f) {
          if (chosen[f] > 0.001f) {
            if (!found) startFrame = f;
            endFrame = f;
            found = true;
          }
        }
        if (!found) endFrame = startFrame;
        ++valid;
        activeSum += active;
        Job job;
        job.weights = std::move(resampled);
        job.record.chunkIndex = info.chunkIndex;
        job.record.speakerIndex = s;
        job.record.startFrame = startFrame;
        job.record.endFrame = endFrame;
        // frameWeights keep the mask at the window's own frame count, before resampling.
        job.record.frameWeights = std::move(chosen);
        // endFrame is inclusive, hence the +1. Example: offset 20 s, 0.02 s frames, frames 10 to
        // 99 give 20.2 s to 22.0 s.
        job.record.startTime = info.offset + info.frameDuration * static_cast<double>(startFrame);
        job.record.endTime = info.offset + info.frameDuration * static_cast<double>(endFrame + 1);
        jobs[i].push_back(std::move(job));
      }
    }
    const auto embeddingsBegan = Clock::now();
    // Windows run in parallel, one at a time per task; each job writes only its own record, and
    // windowFeatures is only read.
    ml::parallelFor(static_cast<std::int64_t>(jobs.size()), 1, [&](std::int64_t first, std::int64_t last) {
      for (auto i = static_cast<std::size_t>(first); i < static_cast<std::size_t>(last); ++i) {
        for (auto& job : jobs[i]) {
          if (token != nullptr) token->checkCancellation();
          job.record.embedding256 = runEmbeddingModel(windowFeatures[i], job.weights);
        }
      }
    });
    embeddingTime += Clock::now() - embeddingsBegan;
    for (auto& window : jobs) {
      for (auto& job : window) {
        // The embedding is copied into the PLDA queue, so the record keeps its own.
        pendingEmbeddings.push_back(job.record.embedding256);
        pendingRecords.push_back(std::move(job.record));
        if (static_cast<std::int64_t>(pendingEmbeddings.size()) == batchSize) flushPlda();
      }
    }
    fbankBatch.clear();
    infos.clear();
  };

  // Cancellation is checked both before and after asking for the next chunk.
  while (true) {
    if (token != nullptr) token->checkCancellation();
    auto chunk = nextChunk();
    if (!chunk) break;
    if (token != nullptr) token->checkCancellation();
    const auto frames = static_cast<std::int64_t>(chunk->speakerWeights.size());
    if (frames == 0) continue;
    // A non-finite offset falls back to windowDuration times chunkIndex. Example: chunk 3 of 10 s
    // windows starts at 30 s.
    const double offset =
        std::isfinite(chunk->chunkOffsetSeconds)
            ? chunk->chunkOffsetSeconds
            : config_.segmentation.windowDurationSeconds * static_cast<double>(chunk->chunkIndex);
    // Example: 30 s at 16000 Hz is sample 480000, clamped into the audio; a window starting at or
    // past the end is skipped without a record.
    const auto start =
        std::clamp<std::int64_t>(static_cast<std::int64_t>(std::round(offset * rate)), 0, total);
    const auto end = std::min(total, start + windowSamples);
    if (end <= start) continue;
    std::fill(window.begin(), window.end(), 0.0f);
    source.copySamples(window.data(), start, windowSamples);
    auto input = memoryOptimizer_->createAlignedArray(fbankInputShape_, ml::DataType::Float32);
    // Only samples inside the audio are copied. Example: 100000 samples in total and a start of
    // 96000 copy 4000.
    const auto copy = std::min<std::int64_t>({audioSampleCount_, end - start, input.count()});
    if (input.isContiguous()) {
      std::copy_n(window.begin(), copy, input.dataAs<float>());
    } else {
      for (std::int64_t i = 0; i < copy; ++i) input.setLinear(i, window[i]);
    }
    ++windows;
    fbankBatch.push_back(std::move(input));
    // A non-positive frame duration is derived from the window length. Example: 10 s over 500
    // frames gives 0.02 s.
    infos.push_back({chunk->chunkIndex, offset,
                     chunk->frameDuration > 0
                         ? chunk->frameDuration
                         : config_.segmentation.windowDurationSeconds / static_cast<double>(frames),
                     std::move(chunk->speakerWeights)});
    if (static_cast<std::int64_t>(fbankBatch.size()) == batchSize) flushFbank();
  }
  // The filter-bank batch goes first because it fills the PLDA queue that the second flush
  // empties.
  flushFbank();
  flushPlda();

  if (valid < 1) {
    logger_.debug("Embedding extractor produced no valid speaker masks");
  } else {
    logger_.debug("Embedding masks generated: " + std::to_string(results.size()) +
                  " (meanActiveFrames=" + format("%.2f", activeSum / static_cast<double>(valid)) +
                  ", fallbackMasks=" + std::to_string(fallbackMasks) +
                  ", emptyMasks=" + std::to_string(emptyMasks) + ")");
  }
  // The timings go to the debug log and to stderr whenever any window, mask or result was seen;
  // per returns 0 for a zero count.
  if (windows >= 1 || evaluations >= 1 || !results.empty()) {
    auto ms = [](Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); };
    auto per = [](double total_, std::int64_t count) {
      return count >= 1 ? total_ / static_cast<double>(count) : 0.0;
    };
    const std::string line = "Embedding timings: fbankTotal=" + format("%.2f", ms(fbankTime)) +
                             "ms (perWindow=" + format("%.3f", per(ms(fbankTime), windows)) +
                             "ms), embeddingTotal=" + format("%.2f", ms(embeddingTime)) +
                             "ms (perValid=" + format("%.3f", per(ms(embeddingTime), valid)) +
                             "ms), pldaTotal=" + format("%.2f", ms(pldaTime)) +
                             "ms (perValid=" + format("%.3f", per(ms(pldaTime), valid)) +
                             "ms), batches(fbank=" + std::to_string(fbankBatches) +
                             ", plda=" + std::to_string(pldaBatches) + ")";
    logger_.debug(line);
    std::cerr << "[Profiling] " << line << "\n";
  }
  return results;
}

// Serves the windows of an in-memory SegmentationOutput, in index order, to the streaming
// overload.
std::vector<TimedEmbedding> OfflineEmbeddingExtractor::extractEmbeddings(
    const std::vector<float>& audio, const SegmentationOutput& segmentation,
    const foundation::CancellationToken* token) const {
  ArrayAudioSampleSource source(audio);
  std::int64_t next = 0;
  auto nextChunk = [&]() -> std::optional<SegmentationChunk> {
    // Indices with no speaker weights, or with empty ones, are skipped, so chunkIndex values can
    // have gaps; a missing offset falls back to windowDuration times the index, and logProbs is
    // copied only when present.
    while (next < segmentation.numChunks) {
      const auto i = next++;
      if (i >= static_cast<std::int64_t>(segmentation.speakerWeights.size()) ||
          segmentation.speakerWeights[i].empty()) {
        continue;
      }
      SegmentationChunk chunk;
      chunk.chunkIndex = i;
      chunk.chunkOffsetSeconds = i < static_cast<std::int64_t>(segmentation.chunkOffsets.size())
                                     ? segmentation.chunkOffsets[i]
                                     : config_.segmentation.windowDurationSeconds * static_cast<double>(i);
      chunk.frameDuration = segmentation.frameDuration;
      if (i < static_cast<std::int64_t>(segmentation.logProbs.size()))
        chunk.logProbs = segmentation.logProbs[i];
      chunk.speakerWeights = segmentation.speakerWeights[i];
      return chunk;
    }
    return std::nullopt;
  };
  return extractEmbeddings(source, nextChunk, token);
}

}  // namespace Sonarch
