/*
 * Converts element types to and from their names and formats shapes as text for messages. The name
 * lookup lower-cases its input first, so matching ignores ASCII case.
 */
#include "Platform/ML/DataType.hpp"

#include <algorithm>
#include <cctype>

namespace ml {

std::string_view dataTypeName(DataType type) {
  switch (type) {
    case DataType::Float16:
      return "Float16";
    case DataType::Float32:
      return "Float32";
    case DataType::Float64:
      return "Float64";
    case DataType::Int32:
      return "Int32";
  }
  // Reached only by a raw value outside the four enumerators.
  return "unknown";
}

std::optional<DataType> dataTypeFromName(std::string_view name) {
  std::string lower(name);
  // Each byte goes through unsigned char before tolower, because tolower needs a non-negative
  // value; "HALF" thus matches "half".
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  if (lower == "float16" || lower == "half") return DataType::Float16;
  if (lower == "float32" || lower == "float") return DataType::Float32;
  if (lower == "float64" || lower == "double") return DataType::Float64;
  if (lower == "int32") return DataType::Int32;
  return std::nullopt;
}

std::string shapeText(std::span<const std::int64_t> shape) {
  std::string text;
  for (std::size_t i = 0; i < shape.size(); ++i) {
    if (i) text += 'x';
    text += std::to_string(shape[i]);
  }
  return text;
}

std::string shapeListText(std::span<const std::int64_t> shape) {
  std::string text = "[";
  for (std::size_t i = 0; i < shape.size(); ++i) {
    if (i) text += ", ";
    text += std::to_string(shape[i]);
  }
  // An empty shape gives "[]"; a negative dimension prints with its sign, so [-1, 3] gives "[-1,
  // 3]".
  return text + "]";
}

}  // namespace ml
