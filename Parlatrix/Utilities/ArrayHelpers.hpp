#pragma once
// Small operations on model arrays, audio buffers and result lists.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

#include "Parlatrix/Core/Outcome.hpp"
#include "Parlatrix/Core/TranscriptionResult.hpp"
#include "Platform/Audio/PCMBuffer.hpp"
#include "Platform/ML/ComputeUnits.hpp"
#include "Platform/ML/Half.hpp"
#include "Platform/ML/MultiArray.hpp"

namespace Parlatrix {

// An initial value whose type must match the array's element type exactly to be written.
using ArrayInitialValue = std::variant<std::monostate, ml::Float16, float, double, std::int32_t>;

// A new array of the shape filled with the initial value when its type is the element type's
// (Float16 <- ml::Float16, Float32 <- float, Float64 <- double, Int32 <- int32); any other value leaves
// it zero. A half-precision array needs at least one dimension: an empty shape is
// WhisperError::initializationError("Multi-array: a half-precision array needs at least one dimension").
ml::MultiArray makeMultiArray(const std::vector<std::int64_t>& shape, ml::DataType dataType,
                              ArrayInitialValue initialValue = std::monostate{});

// A 32-bit integer array of shape [1, ..., 1, values.size()] with `dims` dimensions (dims >= 1).
ml::MultiArray multiArrayFrom(std::span<const int> values, int dims);

// Writes the value at every listed index (one number per dimension; extra numbers beyond the rank are
// ignored). Checked: the value's type must be the element type and every index inside the array, else
// ml::MultiArrayError and nothing is written.
template <typename T>
void fill(const ml::MultiArray& array, const std::vector<std::vector<std::int64_t>>& indexes, T value);

// Writes a half-precision value at positions [begin, end) of the last dimension of a [1, 1, N]
// Float16 array. Positions outside 0...N are skipped, so stray token ids never write outside it.
void fillLastDimension(const ml::MultiArray& array, std::int64_t begin, std::int64_t end, ml::Float16 value);

// Sum of index[i] x stride[i] over the shorter list; strides default to the array's own.
std::int64_t linearOffset(const ml::MultiArray& array, std::span<const std::int64_t> index,
                          std::optional<std::vector<std::int64_t>> strides = std::nullopt);

// Conversions of a model output to plain lists or a fresh array.
std::vector<std::int64_t> asIntArray(const ml::MultiArray& array);
std::vector<float> asFloatArray(const ml::MultiArray& array);
ml::MultiArray copyMultiArray(const ml::MultiArray& array);

// Appends frames [startFrame, startFrame + frameCount) of `source` to `target`, for every channel.
// Refuses (false, logged, target unchanged) on a format mismatch, a too-short source or non-float
// data; appends only what fits when the target lacks room.
bool appendContents(audio::PCMBuffer& target, const audio::PCMBuffer& source, std::int64_t startFrame,
                    std::uint32_t frameCount);

// Each success's results, and nothing for each failure, in order.
std::vector<std::optional<TranscriptionResultList>> toOptionalArrays(
    const std::vector<Outcome<std::vector<std::shared_ptr<TranscriptionResult>>>>& outcomes);

// True when a segment of the list starts exactly where `segment` starts.
bool contains(const std::vector<TranscriptionSegment>& segments, const TranscriptionSegment& segment);

// Rounded to `places` decimals, halves away from zero: 1.25 -> 1.3.
float rounded(float value, int places);

// "cpuOnly", "cpuAndGPU", "all", "cpuAndAccelerator" or "unknown".
std::string_view description(ml::ComputeUnits units);

}  // namespace Parlatrix
