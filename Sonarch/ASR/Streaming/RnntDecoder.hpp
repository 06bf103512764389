#pragma once
// Greedy transducer search of the end-of-utterance recognizer: walks an encoder block frame by frame, runs
// the prediction network ("decoder") and the joint network ("joint_decision", which returns the winning id),
// and collects the emitted ids. The joint's end-of-utterance id stops the block at once. The prediction
// state and the last token carry over from block to block until resetState(). Not thread-safe: one owner.
#include <memory>
#include <optional>
#include <vector>

#include "Platform/ML/Model.hpp"
#include "Platform/ML/MultiArray.hpp"

namespace Sonarch {

class RnntDecoder {
 public:
  struct DecodeResult {
    std::vector<int> tokenIds;  // never the blank or the end-of-utterance id
    bool eouDetected = false;
    bool operator==(const DecodeResult&) const = default;
  };

  static constexpr int blankId = 1026;
  static constexpr int eouId = 1024;
  static constexpr int maxSymbolsPerStep = 2;
  static constexpr int hiddenSize = 640;
  static constexpr int layers = 1;

  RnntDecoder(std::shared_ptr<ml::Model> decoderModel, std::shared_ptr<ml::Model> jointModel);

  // Zero states and the blank as the last token.
  void resetState();

  // `encoderOutput` is Float32 [1, D, T] read through its strides (batch 0 only). Frames skipFrames ...
  // min(T, validOutLen) - 1 are decoded. Throws ASRError::processingFailed for a bad block or a model
  // output without its named feature, and passes model errors on; a failed call leaves the state as it was.
  DecodeResult decodeWithEOU(const ml::MultiArray& encoderOutput, int timeOffset, int skipFrames,
                             std::optional<int> validOutLen);
  std::vector<int> decode(const ml::MultiArray& encoderOutput, int timeOffset, int skipFrames,
                          std::optional<int> validOutLen);

  const ml::MultiArray& hState() const { return hState_; }
  const ml::MultiArray& cState() const { return cState_; }
  int lastToken() const { return lastToken_; }

 private:
  std::shared_ptr<ml::Model> decoderModel_;
  std::shared_ptr<ml::Model> jointModel_;
  ml::MultiArray hState_;
  ml::MultiArray cState_;
  int lastToken_ = blankId;
};

}  // namespace Sonarch
