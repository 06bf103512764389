#pragma once
// The prediction network's state a recognizer keeps per stream, the result of one decoding call, and a
// checked, strided view of one chunk's encoder output.
#include <cstdint>
#include <optional>
#include <vector>

#include "Platform/ML/FeatureProvider.hpp"
#include "Platform/ML/MultiArray.hpp"

namespace Sonarch {

struct TdtDecoderState {
  // Both arrays [2, 1, 640] Float32, aligned with padded rows, zero-filled; allocation errors pass on.
  static TdtDecoderState make();
  // A fresh state that cannot fail: the process stops with "Failed to allocate decoder state: ..." when
  // the memory cannot be had.
  TdtDecoderState();

  // Zeroes both arrays (the same objects stay) and clears the optional fields.
  void reset();
  // Takes "h_out" and "c_out" of a decoder result; a missing one keeps its old array.
  void update(const ml::FeatureProvider& decoderResult);

  // Copies of a state share these arrays (and the cached projection); decoding updates them in place.
  ml::MultiArray hiddenState;
  ml::MultiArray cellState;
  std::optional<int> lastToken;
  std::optional<ml::MultiArray> predictorOutput;
  // Frames decoding ran past the last non-final chunk's effective end (negative when it stopped early).
  std::optional<int> timeJump;

 private:
  struct Uninitialized {};
  explicit TdtDecoderState(Uninitialized) {}
};

struct TdtHypothesis {
  float score = 0;
  std::vector<int> ySequence;
  std::optional<TdtDecoderState> decState;
  std::vector<int> timestamps;  // global encoder frames (80 ms each)
  std::vector<int> tokenDurations;
  std::vector<float> tokenConfidences;
  std::optional<int> lastToken;
};

// Element i of `destination` (row-major logical order) set from element i of `source`; the source must
// hold at least as many elements (ASRError otherwise).
void copyData(const ml::MultiArray& destination, const ml::MultiArray& source);

// Frames of an encoder output [1, 1024, T] or [1, T, 1024], Float32.
class EncoderFrameView {
 public:
  // Throws ASRError::processingFailed with the failing check's text.
  EncoderFrameView(const ml::MultiArray& encoderOutput, std::int64_t validLength);

  // Copies frame `index` to destination[k * destinationStride], k < hiddenSize.
  void copyFrame(std::int64_t index, float* destination, std::int64_t destinationStride) const;

  std::int64_t hiddenSize() const { return hiddenSize_; }
  std::int64_t count() const { return count_; }
  int timeAxis() const { return timeAxis_; }
  int hiddenAxis() const { return hiddenAxis_; }
  std::int64_t timeStride() const { return timeStride_; }
  std::int64_t hiddenStride() const { return hiddenStride_; }

 private:
  std::int64_t hiddenSize_;
  std::int64_t count_ = 0;
  ml::MultiArray array_;
  int timeAxis_ = 2;
  int hiddenAxis_ = 1;
  std::int64_t timeStride_ = 0;
  std::int64_t hiddenStride_ = 0;
  const float* base_ = nullptr;
};

// Copies n values with strides (a plain move when both are 1).
void stridedCopy(const float* source, std::int64_t sourceStride, float* destination,
                 std::int64_t destinationStride, std::int64_t n);

}  // namespace Sonarch
