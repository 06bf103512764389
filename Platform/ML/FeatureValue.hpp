#pragma once
// A value handed to or returned from a model: a multi-array, an integer, a double or a string.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "Platform/ML/MultiArray.hpp"

namespace ml {

enum class FeatureKind { invalid, int64, double_, string, multiArray };

// "invalid", "int64", "double", "string", "multiArray".
std::string_view featureKindName(FeatureKind kind);

class FeatureValue {
 public:
  FeatureValue() = default;
  FeatureValue(MultiArray array) : value_(std::move(array)) {}  // NOLINT: implicit by design
  static FeatureValue int64(std::int64_t v) {
    FeatureValue f;
    f.value_ = v;
    return f;
  }
  static FeatureValue double_(double v) {
    FeatureValue f;
    f.value_ = v;
    return f;
  }
  static FeatureValue string(std::string v) {
    FeatureValue f;
    f.value_ = std::move(v);
    return f;
  }

  FeatureKind kind() const;
  // The array, or nullopt when this value is not a multi-array. The array shares its storage.
  std::optional<MultiArray> multiArrayValue() const;
  const MultiArray* multiArrayPointer() const { return std::get_if<MultiArray>(&value_); }
  std::optional<std::int64_t> int64Value() const;
  std::optional<double> doubleValue() const;
  std::optional<std::string> stringValue() const;

 private:
  std::variant<std::monostate, std::int64_t, double, std::string, MultiArray> value_;
};

}  // namespace ml
