/*
 * Holds the stage timings and run counters of one transcription and derives throughput ratios from
 * them. JSON coding in TranscriptionTimings.cpp expands the field list, not the struct, so a new
 * field must be added both here and to PARLATRIX_TIMING_FIELDS, or it is silently left out of
 * encoding, decoding and nothing else warns.
 */
#pragma once
// Time spent in every stage of a transcription and the number of runs of each (34 doubles).

#include <limits>

#include "Platform/Foundation/Json.hpp"

// X(field) for every field, in order.
// clang-format off
#define PARLATRIX_TIMING_FIELDS(X) \
  X(pipelineStart) \
  X(firstTokenTime) \
  X(inputAudioSeconds) \
  X(modelLoading) \
  X(prewarmLoadTime) \
  X(encoderLoadTime) \
  X(decoderLoadTime) \
  X(encoderSpecializationTime) \
  X(decoderSpecializationTime) \
  X(tokenizerLoadTime) \
  X(audioLoading) \
  X(audioProcessing) \
  X(logmels) \
  X(encoding) \
  X(prefill) \
  X(decodingInit) \
  X(decodingLoop) \
  X(decodingPredictions) \
  X(decodingFiltering) \
  X(decodingSampling) \
  X(decodingFallback) \
  X(decodingWindowing) \
  X(decodingKvCaching) \
  X(decodingWordTimestamps) \
  X(decodingNonPrediction) \
  X(totalAudioProcessingRuns) \
  X(totalLogmelRuns) \
  X(totalEncodingRuns) \
  X(totalDecodingLoops) \
  X(totalKVUpdateRuns) \
  X(totalTimestampAlignmentRuns) \
  X(totalDecodingFallbacks) \
  X(totalDecodingWindows) \
  X(fullPipeline)
// clang-format on

namespace Parlatrix {

struct TranscriptionTimings {
  // Clock readings (seconds on the steady clock) start at the largest double until set.
  double pipelineStart = std::numeric_limits<double>::max();
  double firstTokenTime = std::numeric_limits<double>::max();
  // Starts at 0.001 rather than 0, so realTimeFactor divides by a nonzero length before the input
  // audio length is recorded.
  double inputAudioSeconds = 0.001;
  double modelLoading = 0;
  double prewarmLoadTime = 0;
  double encoderLoadTime = 0;
  double decoderLoadTime = 0;
  double encoderSpecializationTime = 0;
  double decoderSpecializationTime = 0;
  double tokenizerLoadTime = 0;
  double audioLoading = 0;
  double audioProcessing = 0;
  double logmels = 0;
  double encoding = 0;
  double prefill = 0;
  double decodingInit = 0;
  double decodingLoop = 0;
  double decodingPredictions = 0;
  double decodingFiltering = 0;
  double decodingSampling = 0;
  double decodingFallback = 0;
  double decodingWindowing = 0;
  double decodingKvCaching = 0;
  double decodingWordTimestamps = 0;
  double decodingNonPrediction = 0;
  // The total* counters are doubles like every other member, because the field list codes each one
  // with encodeDouble and decodeDouble.
  double totalAudioProcessingRuns = 0;
  double totalLogmelRuns = 0;
  double totalEncodingRuns = 0;
  double totalDecodingLoops = 0;
  double totalKVUpdateRuns = 0;
  double totalTimestampAlignmentRuns = 0;
  double totalDecodingFallbacks = 0;
  double totalDecodingWindows = 0;
  double fullPipeline = 0;

  // Decoding loops per second of full pipeline: 200 loops over a fullPipeline of 4 gives 50.
  double tokensPerSecond() const { return totalDecodingLoops / fullPipeline; }
  // Pipeline seconds per audio second: 4 s for 20 s of audio gives 0.2, and speedFactor is its
  // reciprocal, 5.
  double realTimeFactor() const { return fullPipeline / inputAudioSeconds; }
  double speedFactor() const { return inputAudioSeconds / fullPipeline; }

  foundation::Json toJson() const;
  static TranscriptionTimings fromJson(const foundation::Json& json);
  // Compares all 34 doubles, so a NaN field makes a value unequal even to itself.
  friend bool operator==(const TranscriptionTimings&, const TranscriptionTimings&) = default;
};

}  // namespace Parlatrix
