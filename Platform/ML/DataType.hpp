#pragma once
// Element types of model arrays and the texts used for them in messages and descriptions.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace ml {

enum class DataType { Float16, Float32, Float64, Int32 };

// Bytes per element.
constexpr std::size_t elementSize(DataType type) {
  switch (type) {
    case DataType::Float16:
      return 2;
    case DataType::Float32:
      return 4;
    case DataType::Float64:
      return 8;
    case DataType::Int32:
      return 4;
  }
  return 0;
}

// "Float16", "Float32", "Float64", "Int32".
std::string_view dataTypeName(DataType type);
// Inverse of dataTypeName (also accepts "float16", "FLOAT16", "Double", "Float", "Int32"); nullopt when
// unknown.
std::optional<DataType> dataTypeFromName(std::string_view name);

// A shape as text, the dimensions joined with "x": [1, 640, 1] -> "1x640x1"; an empty shape is "".
std::string shapeText(std::span<const std::int64_t> shape);
// A shape as a bracketed list for messages: "[1, 640, 1]".
std::string shapeListText(std::span<const std::int64_t> shape);

}  // namespace ml
