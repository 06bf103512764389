/*
 * Implements helpers for ml::MultiArray, PCM buffers and result lists: arrays created with a typed
 * initial value, checked or clamped writes at indexes, stride-based offsets, conversions to
 * vectors, bounded appends of audio frames and small list and number utilities. Typed writes rely
 * on dataTypeOf to match a C++ type with an array's data type.
 */
#include "Parlatrix/Utilities/ArrayHelpers.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "Parlatrix/Core/WhisperError.hpp"
#include "Parlatrix/Utilities/Logging.hpp"

namespace Parlatrix {

namespace {
// Any type not listed maps to Int32; the explicit fill instantiations below use only the four
// listed types.
template <typename T>
constexpr ml::DataType dataTypeOf() {
  if constexpr (std::is_same_v<T, ml::Float16>)
    return ml::DataType::Float16;
  else if constexpr (std::is_same_v<T, float>)
    return ml::DataType::Float32;
  else if constexpr (std::is_same_v<T, double>)
    return ml::DataType::Float64;
  else
    return ml::DataType::Int32;
}

template <typename T>
void fillAll(const ml::MultiArray& array, T value) {
  // Fresh arrays are dense, so every element is one of `count` consecutive values.
  T* data = array.dataAs<T>();
  std::fill(data, data + array.count(), value);
}
}  // namespace

ml::MultiArray makeMultiArray(const std::vector<std::int64_t>& shape, ml::DataType dataType,
                              ArrayInitialValue initialValue) {
  // Checked before the array is built, so this case surfaces as an engine error rather than from
  // the array constructor.
  if (dataType == ml::DataType::Float16 && shape.empty())
    throw WhisperError::initializationError(
        "Multi-array: a half-precision array needs at least one dimension");
  ml::MultiArray array(shape, dataType);
  std::visit(
      [&](auto value) {
        using V = decltype(value);
        // monostate means no initial value; a value whose type differs from dataType, such as a
        // float for a Float16 array, is skipped without error.
        if constexpr (!std::is_same_v<V, std::monostate>) {
          if (dataTypeOf<V>() == dataType) fillAll(array, value);
        }
      },
      initialValue);
  return array;
}

ml::MultiArray multiArrayFrom(std::span<const int> values, int dims) {
  if (dims < 1)
    throw ml::MultiArrayError(ml::MultiArrayError::Case::invalidShape,
                              "An array needs at least one dimension");
  // Example: three values with dims 2 give shape [1, 3]; every leading dimension is 1 and the last
  // holds the count.
  std::vector<std::int64_t> shape(static_cast<std::size_t>(dims), 1);
  shape.back() = static_cast<std::int64_t>(values.size());
  ml::MultiArray array(shape, ml::DataType::Int32);
  std::copy(values.begin(), values.end(), array.dataAs<std::int32_t>());
  return array;
}

template <typename T>
void fill(const ml::MultiArray& array, const std::vector<std::vector<std::int64_t>>& indexes, T value) {
  // Types must match exactly, so a float written into a Float16 array throws typeMismatch rather
  // than converting.
  if (array.dataType() != dataTypeOf<T>())
    throw ml::MultiArrayError(ml::MultiArrayError::Case::typeMismatch,
                              "Cannot write a " + std::string(ml::dataTypeName(dataTypeOf<T>())) +
                                  " value into a " + array.description() + " array");
  const auto& shape = array.shape();
  std::vector<std::int64_t> offsets;
  offsets.reserve(indexes.size());
  // Every index is validated and turned into an offset before any write, so one bad index leaves
  // the array untouched.
  for (const auto& index : indexes) {
    // Only the first min(index size, rank) numbers are used; a shorter index contributes nothing
    // for the remaining dimensions.
    const std::size_t used = std::min(index.size(), shape.size());
    for (std::size_t d = 0; d < used; ++d)
      if (index[d] < 0 || index[d] >= shape[d])
        throw ml::MultiArrayError(ml::MultiArrayError::Case::outOfBounds,
                                  "Index " + std::to_string(index[d]) + " is outside dimension " +
                                      std::to_string(d) + " of a " + array.description() + " array");
    // Example: index [0, 2] with strides [6, 1] gives offset 2.
    offsets.push_back(linearOffset(array, std::span(index.data(), used)));
  }
  T* data = array.dataAs<T>();
  for (auto offset : offsets) data[offset] = value;
}

template void fill<ml::Float16>(const ml::MultiArray&, const std::vector<std::vector<std::int64_t>>&,
                                ml::Float16);
template void fill<float>(const ml::MultiArray&, const std::vector<std::vector<std::int64_t>>&, float);
template void fill<double>(const ml::MultiArray&, const std::vector<std::vector<std::int64_t>>&, double);
template void fill<std::int32_t>(const ml::MultiArray&, const std::vector<std::vector<std::int64_t>>&,
                                 std::int32_t);

void fillLastDimension(const ml::MultiArray& array, std::int64_t begin, std::int64_t end, ml::Float16 value) {
  const auto& shape = array.shape();
  // Both checks throw before any element is touched.
  if (shape.size() != 3 || shape[0] != 1 || shape[1] != 1)
    throw ml::MultiArrayError(ml::MultiArrayError::Case::invalidShape,
                              "Expected a [1, 1, N] array, got " + array.description());
  if (array.dataType() != ml::DataType::Float16)
    throw ml::MultiArrayError(ml::MultiArrayError::Case::typeMismatch,
                              "Expected a Float16 array, got " + array.description());
  // Clamped to [0, N): begin -5 with end N+3 writes every position, and begin >= end writes none.
  const std::int64_t lo = std::max<std::int64_t>(begin, 0), hi = std::min(end, shape[2]);
  // Steps by the last dimension's stride, so strided storage is written at the right elements.
  const std::int64_t stride = array.strides()[2];
  ml::Float16* data = array.dataAs<ml::Float16>();
  for (std::int64_t i = lo; i < hi; ++i) data[i * stride] = value;
}

std::int64_t linearOffset(const ml::MultiArray& array, std::span<const std::int64_t> index,
                          std::optional<std::vector<std::int64_t>> strides) {
  const std::vector<std::int64_t>& s = strides ? *strides : array.strides();
  std::int64_t offset = 0;
  // Numbers beyond the shorter of index and strides are ignored; an empty index gives offset 0.
  for (std::size_t i = 0; i < std::min(index.size(), s.size()); ++i) offset += index[i] * s[i];
  return offset;
}

std::vector<std::int64_t> asIntArray(const ml::MultiArray& array) {
  std::vector<std::int64_t> out(static_cast<std::size_t>(array.count()));
  for (std::int64_t i = 0; i < array.count(); ++i)
    out[static_cast<std::size_t>(i)] =
        static_cast<std::int64_t>(static_cast<std::int32_t>(array.getLinear(i)));
  return out;
}

std::vector<float> asFloatArray(const ml::MultiArray& array) {
  return array.toFloatVector();
}

ml::MultiArray copyMultiArray(const ml::MultiArray& array) {
  return array.clone();
}

bool appendContents(audio::PCMBuffer& target, const audio::PCMBuffer& source, std::int64_t startFrame,
                    std::uint32_t frameCount) {
  // Only this refusal logs at debug level; the other two log at error level.
  if (!(target.format() == source.format())) {
    Logging::debug("Format mismatch");
    return false;
  }
  // Example: a 100-frame source accepts startFrame 90 with frameCount 10 but refuses 11; widening
  // to int64 keeps the sum from wrapping.
  if (startFrame < 0 ||
      static_cast<std::int64_t>(source.frameLength()) < startFrame + static_cast<std::int64_t>(frameCount)) {
    Logging::error("Insufficient audio in buffer");
    return false;
  }
  if (!source.floatChannelData(0) || !target.floatChannelData(0)) {
    Logging::error("Failed to access float channel data");
    return false;
  }
  std::uint32_t count = frameCount;
  // Example: capacity 1000 and length 900 cut a 300-frame request to 100, and the append still
  // succeeds.
  if (target.frameCapacity() < target.frameLength() + count) {
    Logging::debug("Insufficient space in buffer, reducing frame count to fit");
    count = target.frameCapacity() - target.frameLength();
  }
  const std::uint32_t start = static_cast<std::uint32_t>(startFrame);
  // Interleaved samples all sit in channel 0, channelCount per frame, so one copy moves count ×
  // channels floats at offsets scaled by the channel count.
  if (target.format().isInterleaved()) {
    const std::uint32_t n = target.channelCount();
    std::memcpy(target.floatChannelData(0) + std::size_t(target.frameLength()) * n,
                source.floatChannelData(0) + std::size_t(start) * n, std::size_t(count) * n * sizeof(float));
  } else {
    // Non-interleaved data has one plane per channel, each copied separately at the target's
    // current length.
    for (std::uint32_t c = 0; c < target.channelCount(); ++c)
      std::memcpy(target.floatChannelData(c) + target.frameLength(), source.floatChannelData(c) + start,
                  std::size_t(count) * sizeof(float));
  }
  // The length grows only after the copy, so new frames land right after the target's old end.
  target.setFrameLength(target.frameLength() + count);
  return true;
}

std::vector<std::optional<TranscriptionResultList>> toOptionalArrays(
    const std::vector<Outcome<std::vector<std::shared_ptr<TranscriptionResult>>>>& outcomes) {
  std::vector<std::optional<TranscriptionResultList>> out;
  out.reserve(outcomes.size());
  // Keeps one entry per outcome, so positions match the inputs.
  for (const auto& o : outcomes) out.push_back(o.isSuccess() ? std::optional(o.value()) : std::nullopt);
  return out;
}

bool contains(const std::vector<TranscriptionSegment>& segments, const TranscriptionSegment& segment) {
  // Matches on start time alone with exact float equality; text and the other fields are not
  // compared.
  return std::any_of(segments.begin(), segments.end(),
                     [&](const auto& s) { return s.start == segment.start; });
}

float rounded(float value, int places) {
  // Example: 1.2345 with places 2 scales to about 123.45, rounds to 123 and divides back to 1.23;
  // negative places round to tens and higher.
  const float d = std::pow(10.0f, static_cast<float>(places));
  return std::round(value * d) / d;
}

std::string_view description(ml::ComputeUnits units) {
  return ml::computeUnitsName(units);
}

}  // namespace Parlatrix
