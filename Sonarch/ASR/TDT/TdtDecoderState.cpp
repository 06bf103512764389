/*
 * Creates, resets and refreshes the per-stream LSTM state of the prediction network, and gives
 * checked, strided access to frames of an encoder output. The default constructor goes through
 * make, which builds its result with a private constructor that does nothing, so make never calls
 * the default constructor again. EncoderFrameView validates rank, batch, hidden axis, frame count
 * and type once. After that, copyFrame turns a frame index into an offset and hands the copy to
 * stridedCopy.
 */
#include "Sonarch/ASR/TDT/TdtDecoderState.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

#include "Sonarch/ASR/ANEOptimizer.hpp"
#include "Sonarch/ASR/ASRConstants.hpp"
#include "Sonarch/ASR/AsrTypes.hpp"

namespace Sonarch {

namespace {
constexpr std::int64_t lstmLayers = 2;

bool fits32(std::int64_t value) {
  return value >= std::numeric_limits<std::int32_t>::min() &&
         value <= std::numeric_limits<std::int32_t>::max();
}
}  // namespace

void stridedCopy(const float* source, std::int64_t sourceStride, float* destination,
                 std::int64_t destinationStride, std::int64_t n) {
  if (sourceStride == 1 && destinationStride == 1) {
    // memmove allows overlapping ranges, and identical pointers need no copy at all.
    if (source != destination) std::memmove(destination, source, static_cast<std::size_t>(n) * sizeof(float));
    return;
  }
  // Non-unit strides copy one element at a time. For a contiguous [1, 1024, T] output the hidden
  // stride is T, so element k of a frame is read k * T floats past its start.
  for (std::int64_t k = 0; k < n; ++k) destination[k * destinationStride] = source[k * sourceStride];
}

TdtDecoderState TdtDecoderState::make() {
  TdtDecoderState state{Uninitialized{}};
  const std::vector<std::int64_t> shape{lstmLayers, 1, ASRConstants::decoderHiddenSize};
  state.hiddenState = ANEOptimizer::createANEAlignedArray(shape, ml::DataType::Float32);
  state.cellState = ANEOptimizer::createANEAlignedArray(shape, ml::DataType::Float32);
  // Zeroing the fresh arrays gives the first prediction-network call an all-zero LSTM state.
  state.hiddenState.fill(0);
  state.cellState.fill(0);
  return state;
}

TdtDecoderState::TdtDecoderState() {
  try {
    *this = make();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Failed to allocate decoder state: %s\n", e.what());
    std::abort();
  }
}

// The arrays are zeroed in place rather than replaced, so every copy that shares them sees the
// reset too.
void TdtDecoderState::reset() {
  hiddenState.fill(0);
  cellState.fill(0);
  lastToken.reset();
  predictorOutput.reset();
  timeJump.reset();
}

void TdtDecoderState::update(const ml::FeatureProvider& decoderResult) {
  if (auto h = decoderResult.multiArray("h_out"); h.status == ml::FeatureProvider::Lookup::found) {
    hiddenState = h.array;
  }
  if (auto c = decoderResult.multiArray("c_out"); c.status == ml::FeatureProvider::Lookup::found) {
    cellState = c.array;
  }
}

void copyData(const ml::MultiArray& destination, const ml::MultiArray& source) {
  // Only the first destination.count() elements are read, so a larger source is accepted and its
  // remainder ignored. For a 6-element destination and an 8-element source, elements 0 to 5 are
  // copied.
  if (source.count() < destination.count()) {
    throw ASRError::processingFailed("Source array has fewer elements than the destination");
  }
  for (std::int64_t i = 0; i < destination.count(); ++i) destination.setLinear(i, source.getLinear(i));
}

EncoderFrameView::EncoderFrameView(const ml::MultiArray& encoderOutput, std::int64_t validLength)
    : hiddenSize_(ASRConstants::encoderHiddenSize), array_(encoderOutput) {
  const auto& shape = encoderOutput.shape();
  if (shape.size() != 3)
    throw ASRError::processingFailed("Invalid encoder output shape: " + ml::shapeListText(shape));
  if (shape[0] != 1)
    throw ASRError::processingFailed("Unsupported batch dimension: " + std::to_string(shape[0]));
  // The hidden axis is the one whose length equals the encoder hidden size. Axis 1 is tested
  // first, so a square [1, 1024, 1024] output is read as [1, hidden, time].
  if (shape[1] == hiddenSize_) {
    hiddenAxis_ = 1;
    timeAxis_ = 2;
  } else if (shape[2] == hiddenSize_) {
    hiddenAxis_ = 2;
    timeAxis_ = 1;
  } else {
    throw ASRError::processingFailed("Encoder hidden size mismatch: " + ml::shapeListText(shape));
  }
  timeStride_ = encoderOutput.strides()[static_cast<std::size_t>(timeAxis_)];
  hiddenStride_ = encoderOutput.strides()[static_cast<std::size_t>(hiddenAxis_)];
  // Frames past validLength are not addressable through the view. Shape [1, 1024, 188] with
  // validLength 150 gives 150 frames, and validLength 200 gives 188.
  count_ = std::min(shape[static_cast<std::size_t>(timeAxis_)], validLength);
  if (count_ < 1) throw ASRError::processingFailed("Encoder output has no frames");
  if (encoderOutput.dataType() != ml::DataType::Float32) {
    throw ASRError::processingFailed("Unsupported encoder output type: " +
                                     std::string(ml::dataTypeName(encoderOutput.dataType())));
  }
  base_ = encoderOutput.dataAs<const float>();
}

void EncoderFrameView::copyFrame(std::int64_t index, float* destination,
                                 std::int64_t destinationStride) const {
  if (index < 0 || index >= count_) {
    throw ASRError::processingFailed("Encoder frame index out of range: " + std::to_string(index));
  }
  // Frame `index` starts index * timeStride_ floats from base_. Element k of that frame is k *
  // hiddenStride_ floats further on.
  const std::int64_t start = index * timeStride_;
  // A zero hidden stride would read one element hiddenSize_ times. The size and both strides must
  // also fit in 32 bits before the copy runs.
  if (hiddenStride_ == 0) throw ASRError::processingFailed("Invalid hidden stride: 0");
  if (!fits32(hiddenSize_)) throw ASRError::processingFailed("Hidden size exceeds supported range");
  if (!fits32(hiddenStride_)) throw ASRError::processingFailed("Hidden stride exceeds supported range");
  if (!fits32(destinationStride))
    throw ASRError::processingFailed("Destination stride exceeds supported range");
  stridedCopy(base_ + start, hiddenStride_, destination, destinationStride, hiddenSize_);
}

}  // namespace Sonarch
