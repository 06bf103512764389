#pragma once
// Greedy token-and-duration transducer decoding of one chunk's encoder output over the prediction network
// ("Decoder" bundle) and the joint network ("JointDecision" bundle, which decides token, probability and
// duration class itself). Consecutive chunks of one stream decode as one sequence through the stream's
// TdtDecoderState.
#include <optional>
#include <vector>

#include "Platform/ML/Model.hpp"
#include "Sonarch/ASR/AsrTypes.hpp"
#include "Sonarch/ASR/TDT/TdtDecoderState.hpp"
#include "Sonarch/Shared/AppLogger.hpp"

namespace Sonarch {

// What a sliding-window recognizer needs at its seams. Its states hold the projection of the last token fed
// (or of the blank that primed a fresh state), unlike the state written back, which keeps only the projection
// it arrived with: decoding from them feeds no token to the prediction network a second time.
struct TdtSeamCheckpoints {
  struct Entry {
    int frame = 0;  // where the token was decided
    int token = 0;
    TdtDecoderState state;
  };
  // A token the decoding has to decide again, at a frame in [firstFrame, lastFrame], for its result to count.
  struct Expected {
    int token = 0;
    int firstFrame = 0;
    int lastFrame = 0;
  };
  int fromFrame = 0;
  // Set by the caller: decoding stops as soon as it is past the expected frames without having decided the
  // token there (`missed` is then set, and neither the state nor the result is complete).
  std::optional<Expected> expected;
  // Filled by the decoding: the state before each token decided at or after `fromFrame` (frames of the
  // decoded block) was emitted; the projection of the last token fed when it ended (none when it decoded
  // nothing); whether it stopped early.
  std::vector<Entry> entries;
  std::optional<ml::MultiArray> projection;
  bool missed = false;
};

class TdtDecoderV3 {
 public:
  explicit TdtDecoderV3(ASRConfig config);

  // Decodes frames [start, min(actualAudioFrames, encoderSequenceLength)) of `encoderOutput` ([1, 1024, T]
  // or [1, T, 1024], Float32). Timestamps are encoder frames plus globalFrameOffset. The state's LSTM arrays
  // are updated in place; its last token and time jump are written at the end. Throws ASRError
  // (processingFailed) and passes on model errors.
  // With `checkpoints`, the states before the tokens decided at or after checkpoints->fromFrame are kept
  // (copies of the arrays, so later decoding leaves them alone), and so is the last projection.
  TdtHypothesis decodeWithTimings(const ml::MultiArray& encoderOutput, int encoderSequenceLength,
                                  int actualAudioFrames, const ml::Model& decoderModel,
                                  const ml::Model& jointModel, TdtDecoderState& decoderState,
                                  int contextFrameAdjustment, bool isLastChunk, int globalFrameOffset,
                                  TdtSeamCheckpoints* checkpoints = nullptr) const;

  const ASRConfig& config() const { return config_; }
  // Adds the time of every prediction-network and joint call to `times` (none: nothing measured) and tells
  // `activity` about them.
  void measureInto(PredictionTimes* times, PredictionActivity* activity = nullptr) {
    times_ = times;
    activity_ = activity;
  }

  // Ids of the seam punctuation after which the state keeps no cached projection.
  static bool isSeamPunctuation(int tokenId) { return tokenId == 7883 || tokenId == 7952 || tokenId == 7948; }

 private:
  AppLogger logger_;
  ASRConfig config_;
  PredictionTimes* times_ = nullptr;
  PredictionActivity* activity_ = nullptr;
};

// Copies a prediction-network projection ([1, 640, 1] or [1, 1, 640], Float32, any strides) into the joint's
// decoder step ([1, 640, 1] Float32). Throws ASRError::processingFailed with the failing check's text.
void populatePreparedDecoderProjection(const ml::MultiArray& projection, const ml::MultiArray& decoderStep);

// durationBins[index], or ASRError "Duration bin index out of range: <index>".
int mapDurationBin(int index, const std::vector<int>& durationBins);

}  // namespace Sonarch
