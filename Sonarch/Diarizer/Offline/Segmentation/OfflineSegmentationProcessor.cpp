/*
 * Slides a window of samplesPerWindow samples in steps of samplesPerStep over the source, groups
 * up to 32 window starts per model call, and decodes each window's scores into normalized
 * log-probabilities and three local-speaker weights through the powerset membership matrix.
 * Overlapping consecutive windows are built by shifting the previous window, so only the new step
 * of samples is copied. Each decoded window goes to the optional handler until it answers stop,
 * and is always appended to the returned output. Class histograms, mask counts and timings are
 * only logged.
 */
#include "Sonarch/Diarizer/Offline/Segmentation/OfflineSegmentationProcessor.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <limits>
#include <sstream>
#include <string>

#include "Sonarch/Diarizer/Offline/Utils/VDSPOperations.hpp"
#include "Sonarch/Shared/ZeroCopyDiarizerFeatureProvider.hpp"

namespace Sonarch {

namespace {

// Number of window starts sent to the model in one prediction.
constexpr std::int64_t maxBatch = 32;

// snprintf truncates to 63 characters, which is enough for the short numeric patterns used here.
std::string format(const char* pattern, double value) {
  char text[64];
  std::snprintf(text, sizeof text, pattern, value);
  return text;
}

double milliseconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

}  // namespace

const std::array<std::vector<int>, 8>& OfflineSegmentationProcessor::powerset() {
  static const std::array<std::vector<int>, 8> table = {
      std::vector<int>{}, {0}, {1}, {2}, {0, 1}, {0, 2}, {1, 2}, {0, 1, 2}};
  return table;
}

OfflineSegmentationProcessor::OfflineSegmentationProcessor()
    : logger_("OfflineSegmentation"), memoryOptimizer_(std::make_shared<ANEMemoryOptimizer>()) {}

SegmentationOutput OfflineSegmentationProcessor::process(const StreamingAudioSampleSource& source,
                                                         const ml::Model& model,
                                                         const OfflineDiarizerConfig& config,
                                                         const ChunkHandler& handler,
                                                         const foundation::CancellationToken* token) {
  const std::int64_t T = source.sampleCount();
  if (T < 1) throw OfflineDiarizationError::noSpeechDetected();
  const std::int64_t W = config.samplesPerWindow();
  const std::int64_t S = config.samplesPerStep();
  if (W < 1) throw OfflineDiarizationError::invalidConfiguration("samplesPerWindow must be positive");
  const double sampleRate = static_cast<double>(config.segmentation.sampleRate);

  // Row s has a 1 in column k when speaker s belongs to class k; row 0, for example, has ones at
  // classes 1, 4, 5 and 7.
  std::vector<std::vector<float>> membership(3, std::vector<float>(8, 0.0f));
  for (int k = 0; k < 8; ++k) {
    for (int s : powerset()[k]) membership[s][k] = 1.0f;
  }
  logger_.debug("Offline segmentation: chunkSize=" + std::to_string(W) + ", stepSize=" + std::to_string(S) +
                ", totalSamples=" + std::to_string(T));

  // One zeroed window is predicted first; a failure is only logged and the real batches still run.
  try {
    auto warmup = memoryOptimizer_->getPooledBuffer("offline_segmentation_warmup_" + std::to_string(W),
                                                    {1, 1, W}, ml::DataType::Float32);
    warmup.fill(0.0);
    model.prediction(ZeroCopyDiarizerFeatureProvider({{"audio", ml::FeatureValue(warmup)}}));
  } catch (const std::exception& error) {
    logger_.debug(std::string("Segmentation warmup skipped due to error: ") + error.what());
  }

  SegmentationOutput output;
  output.numSpeakers = 3;
  std::vector<float> window(static_cast<std::size_t>(W), 0.0f);
  std::int64_t previousStart = -1;
  std::int64_t nextStart = 0;
  std::int64_t chunkIndex = 0;
  // After the handler returns stop, chunks are no longer handed out, but decoding continues so the
  // returned output stays complete.
  bool streaming = static_cast<bool>(handler);
  std::array<std::int64_t, 8> histogram{};
  std::int64_t speechFrames = 0, maskFrames = 0, decodedWindows = 0, lastF = 0;
  double lastFrameDuration = 0;
  std::chrono::steady_clock::duration prepare{}, predict{};

  // A full refill happens for the first window, when windows do not overlap, or when starts are
  // not consecutive; otherwise the window is shifted. Example with W = 10, S = 2, previous start 2
  // and start 4: values 2..9 move to the front, the last two are zeroed, and samples 12 and 13 are
  // copied there if they lie before T.
  auto populate = [&](std::int64_t start) {
    if (previousStart < 0 || S >= W || start != previousStart + S) {
      std::fill(window.begin(), window.end(), 0.0f);
      // A window running past the end copies only T - start samples; the rest stays zero.
      const std::int64_t k = std::min(T - start, W);
      if (k >= 1) source.copySamples(window.data(), start, k);
    } else {
      std::copy(window.begin() + S, window.end(), window.begin());
      std::fill(window.end() - S, window.end(), 0.0f);
      const std::int64_t e = start + W - S;
      if (e < T) source.copySamples(window.data() + (W - S), e, std::min(S, T - e));
    }
    previousStart = start;
  };

  if (token != nullptr) token->checkCancellation();
  bool firstBatch = true;
  for (;;) {
    std::vector<std::int64_t> starts;
    // Windows start at every multiple of S below T, so the last ones may be mostly padding: T = 25
    // and S = 10 give starts 0, 10 and 20.
    while (static_cast<std::int64_t>(starts.size()) < maxBatch && nextStart < T) {
      starts.push_back(nextStart);
      nextStart += S;
    }
    if (starts.empty()) {
      if (firstBatch)
        throw OfflineDiarizationError::processingFailed("Segmentation produced no analysis windows");
      break;
    }
    firstBatch = false;
    const auto n = static_cast<std::int64_t>(starts.size());
    // The buffer is keyed by batch size and window length, so a shorter final batch uses its own
    // pooled buffer.
    auto input = memoryOptimizer_->getPooledBuffer(
        "offline_segmentation_audio_" + std::to_string(n) + "_" + std::to_string(W), {n, 1, W},
        ml::DataType::Float32);
    auto began = std::chrono::steady_clock::now();
    for (std::int64_t i = 0; i < n; ++i) {
      populate(starts[i]);
      std::copy(window.begin(), window.end(), input.dataAs<float>() + i * input.strides()[0]);
    }
    prepare += std::chrono::steady_clock::now() - began;
    if (token != nullptr) token->checkCancellation();
    began = std::chrono::steady_clock::now();
    const auto result =
        model.prediction(ZeroCopyDiarizerFeatureProvider({{"audio", ml::FeatureValue(input)}}), {}, token);
    predict += std::chrono::steady_clock::now() - began;

    std::optional<ml::MultiArray> scores;
    // Output choice: "segments", then "log_probs", then the first multiarray in featureNames
    // order.
    for (const char* name : {"segments", "log_probs"}) {
      auto lookup = result.multiArray(name);
      if (lookup.status == ml::FeatureProvider::Lookup::found) {
        scores = lookup.array;
        break;
      }
    }
    if (!scores) {
      for (const auto& name : result.featureNames()) {
        auto lookup = result.multiArray(name);
        if (lookup.status == ml::FeatureProvider::Lookup::found) {
          scores = lookup.array;
          break;
        }
      }
    }
    if (!scores) {
      std::string names;
      for (const auto& name : result.featureNames()) names += (names.empty() ? "\"" : ", \"") + name + "\"";
      throw OfflineDiarizationError::processingFailed(
          "Segmentation model missing expected multiarray output. Available: [" + names + "]");
    }
    const auto& shape = scores->shape();
    if (shape.size() != 2 && shape.size() != 3) {
      std::string dims;
      for (auto d : shape) dims += (dims.empty() ? "" : ", ") + std::to_string(d);
      throw OfflineDiarizationError::processingFailed("Unexpected segmentation output shape [" + dims + "]");
    }
    // A two-dimensional output is read as a single window.
    const std::int64_t B = shape.size() == 3 ? shape[0] : 1;
    const std::int64_t F = shape[shape.size() - 2];
    const std::int64_t C = shape.back();
    if (F < 1 || C < 1) {
      // Nothing to read per frame: the output cannot describe any speech.
      std::string dims;
      for (auto d : shape) dims += (dims.empty() ? "" : ", ") + std::to_string(d);
      throw OfflineDiarizationError::processingFailed("Unexpected segmentation output shape [" + dims + "]");
    }
    // More than 8 classes is only logged: the extra classes still take part in the log-sum-exp,
    // but get no probability and no histogram entry.
    if (C > 8) {
      logger_.error("Segmentation model returned " + std::to_string(C) +
                    " classes but only 8 powerset entries available");
    }
    // Read through the array's own element type and strides.
    const std::vector<float> values = scores->toFloatVector();
    // Frame length is the window duration split over F frames, for example 10 s over 589 frames
    // gives about 0.017 s.
    const double frameDuration = config.segmentation.windowDurationSeconds / static_cast<double>(F);
    // If the model returns fewer windows than were sent, the surplus starts get no output; extra
    // model windows are ignored.
    const std::int64_t m = std::min(B, n);
    for (std::int64_t i = 0; i < m; ++i) {
      output.chunkOffsets.push_back(static_cast<double>(starts[i]) / sampleRate);
      FrameRows logProbs(static_cast<std::size_t>(F), static_cast<std::size_t>(C));
      FrameRows weights(static_cast<std::size_t>(F), membership.size());
      for (std::int64_t f = 0; f < F; ++f) {
        // Values are indexed as a contiguous [B][F][C] block as returned by toFloatVector.
        const float* x = values.data() + (i * F + f) * C;
        std::vector<float> row(x, x + C);
        std::int64_t winner = 0;
        float best = -3.4028235e38f;
        for (std::int64_t c = 0; c < C; ++c) {
          if (row[c] > best) {
            best = row[c];
            winner = c;
          }
        }
        // Subtracting the log-sum-exp turns the row into log-probabilities, so the exponentials of
        // the first 8 classes sum to at most 1.
        const float lse = VDSPOperations::logSumExp(row);
        std::vector<float> probabilities(8, 0.0f);
        for (std::int64_t c = 0; c < C; ++c) {
          row[c] -= lse;
          if (c < 8) probabilities[c] = std::exp(row[c]);
        }
        if (winner < 8) ++histogram[winner];
        // A frame counts as speech when its winning class is not the empty class; winners past 7
        // count as speech too.
        if (std::min<std::int64_t>(winner, 7) != 0) ++speechFrames;
        // Mask frames are those whose probability of any speech, 1 - P(none), reaches the onset
        // threshold.
        if (std::clamp(1.0f - probabilities[0], 0.0f, 1.0f) >= config.segmentation.speechOnsetThreshold)
          ++maskFrames;
        // Each speaker's weight is the summed probability of every class that contains it: P({0})
        // = 0.6 and P({0,1}) = 0.3 give weights 0.9, 0.3 and 0; the clamp removes float rounding
        // outside [0, 1].
        auto w = VDSPOperations::matrixVectorMultiply(membership, probabilities);
        for (auto& v : w) {
          if (v <= 0) {
            v = 0.0f;
          } else if (v > 1) {
            v = 1.0f;
          }
        }
        std::copy(row.begin(), row.end(), logProbs[static_cast<std::size_t>(f)].begin());
        std::copy(w.begin(), w.end(), weights[static_cast<std::size_t>(f)].begin());
      }
      if (streaming) {
        SegmentationChunk chunk{chunkIndex, static_cast<double>(starts[i]) / sampleRate, frameDuration,
                                logProbs, weights};
        // The handler sees the window before it is moved into the output.
        if (handler(chunk) == SegmentationChunkContinuation::stop) streaming = false;
      }
      output.logProbs.push_back(std::move(logProbs));
      output.speakerWeights.push_back(std::move(weights));
      ++chunkIndex;
      ++decodedWindows;
    }
    // Frame count and frame length come from the last batch, so the output reports only the last
    // batch's F if batches differ.
    lastF = F;
    lastFrameDuration = frameDuration;
    if (token != nullptr) token->checkCancellation();
  }

  output.numChunks = static_cast<std::int64_t>(output.logProbs.size());
  output.numFrames = lastF;
  output.frameDuration = lastFrameDuration;

  std::int64_t total = 0;
  for (auto h : histogram) total += h;
  if (total >= 1) {
    logger_.debug("Segmentation histogram: speechFrames=" + std::to_string(total - histogram[0]) +
                  " totalFrames=" + std::to_string(total) + " speechRatio=" +
                  format("%.3f", static_cast<double>(total - histogram[0]) / static_cast<double>(total)));
  }
  if (decodedWindows * lastF >= 1) {
    logger_.debug("Segmentation mask speech frames = " + std::to_string(maskFrames) + " / " +
                  std::to_string(decodedWindows * lastF) + " (speechFrames=" + std::to_string(speechFrames) +
                  ")");
  }
  if (decodedWindows >= 1) {
    const double prepareMs = milliseconds(prepare), predictMs = milliseconds(predict);
    const std::string line =
        "Segmentation timings: windows=" + std::to_string(decodedWindows) +
        " prepareTotal=" + format("%.2f", prepareMs) +
        "ms (perWindow=" + format("%.4f", prepareMs / static_cast<double>(decodedWindows)) +
        "ms) predictionTotal=" + format("%.2f", predictMs) +
        "ms (perWindow=" + format("%.4f", predictMs / static_cast<double>(decodedWindows)) + "ms)";
    logger_.debug(line);
    // Timings also go to standard error, besides the debug log.
    std::cerr << "[Profiling] " << line << "\n";
  }
  return output;
}

}  // namespace Sonarch
