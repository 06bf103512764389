/*
 * Reads and writes the token scores of one (1, 1, N) logits array in place. It handles 16-bit and
 * 32-bit float storage and any element stride along the last axis. Every operation calls
 * vocabularySize first, so the shape and type check runs before any pointer arithmetic. Writes go
 * straight into the array's storage.
 */
#include "Parlatrix/Core/Text/LogitsArray.hpp"

#include <algorithm>
#include <limits>

#include "Parlatrix/Core/WhisperError.hpp"
#include "Platform/ML/Half.hpp"

namespace Parlatrix {
namespace {

// Written through a uint16_t view, because 16-bit floats are handled here as raw bits rather than
// as a native arithmetic type.
constexpr std::uint16_t halfMinusInfinity = 0xFC00;

}  // namespace

std::int64_t LogitsArray::vocabularySize(const ml::MultiArray& logits) {
  const auto& shape = logits.shape();
  // Only the last axis may vary. Because N <= 0 is rejected, a returned size always covers at
  // least one element.
  if (logits.isEmpty() || shape.size() != 3 || shape[0] != 1 || shape[1] != 1 || shape[2] <= 0) {
    throw WhisperError::decodingLogitsFailed("Unexpected logits shape " +
                                             (logits.isEmpty() ? std::string("(none)") : logits.shapeText()) +
                                             ", expected 1x1xN");
  }
  if (logits.dataType() != ml::DataType::Float16 && logits.dataType() != ml::DataType::Float32) {
    throw WhisperError::decodingLogitsFailed("Unexpected logits type " + logits.description());
  }
  return shape[2];
}

void LogitsArray::suppressRange(const ml::MultiArray& logits, std::int64_t begin, std::int64_t end) {
  const std::int64_t n = vocabularySize(logits);
  // Clamping lets callers pass ranges such as [timeBegin, n) or [0, endToken) without their own
  // bounds checks. For example, begin = -5 and end = 60000 with N = 51865 become [0, 51865).
  begin = std::clamp<std::int64_t>(begin, 0, n);
  end = std::clamp<std::int64_t>(end, 0, n);
  const std::int64_t stride = logits.strides()[2];
  if (logits.dataType() == ml::DataType::Float16) {
    auto* data = logits.dataAs<std::uint16_t>();
    if (stride == 1) {
      // max(begin, end) turns a reversed range into an empty fill. With a unit stride, one
      // contiguous fill replaces the strided loop.
      std::fill(data + begin, data + std::max(begin, end), halfMinusInfinity);
    } else {
      for (std::int64_t i = begin; i < end; ++i) data[i * stride] = halfMinusInfinity;
    }
  } else {
    auto* data = logits.dataAs<float>();
    for (std::int64_t i = begin; i < end; ++i) data[i * stride] = -std::numeric_limits<float>::infinity();
  }
}

void LogitsArray::suppress(const ml::MultiArray& logits, std::span<const int> tokenIds) {
  const std::int64_t n = vocabularySize(logits);
  const std::int64_t stride = logits.strides()[2];
  const bool half = logits.dataType() == ml::DataType::Float16;
  for (int id : tokenIds) {
    // Ids are plain ints and may be negative. Skipping out-of-range ids keeps id * stride inside
    // the array.
    if (id < 0 || id >= n) continue;
    if (half) {
      logits.dataAs<std::uint16_t>()[id * stride] = halfMinusInfinity;
    } else {
      logits.dataAs<float>()[id * stride] = -std::numeric_limits<float>::infinity();
    }
  }
}

void LogitsArray::read(const ml::MultiArray& logits, std::vector<float>& out) {
  const std::int64_t n = vocabularySize(logits);
  out.resize(static_cast<std::size_t>(n));
  const std::int64_t stride = logits.strides()[2];
  if (logits.dataType() == ml::DataType::Float16) {
    const auto* data = logits.dataAs<const std::uint16_t>();
    if (stride == 1) {
      // Contiguous 16-bit data is converted in one bulk call. Any other stride is converted
      // element by element.
      ml::halfToFloat(data, out.data(), out.size());
    } else {
      for (std::int64_t i = 0; i < n; ++i) out[i] = ml::halfToFloat(data[i * stride]);
    }
  } else {
    const auto* data = logits.dataAs<const float>();
    for (std::int64_t i = 0; i < n; ++i) out[i] = data[i * stride];
  }
}

}  // namespace Parlatrix
