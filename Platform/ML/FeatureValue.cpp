/*
 * Reads the kind and typed contents of a feature value held as a variant whose alternative 0 is
 * empty. Each typed accessor returns a copy of its alternative, or nullopt when another
 * alternative is held, so asking for the wrong kind never throws.
 */
#include "Platform/ML/FeatureValue.hpp"

namespace ml {

std::string_view featureKindName(FeatureKind kind) {
  switch (kind) {
    case FeatureKind::invalid:
      return "invalid";
    case FeatureKind::int64:
      return "int64";
    case FeatureKind::double_:
      return "double";
    case FeatureKind::string:
      return "string";
    case FeatureKind::multiArray:
      return "multiArray";
  }
  return "invalid";
}

FeatureKind FeatureValue::kind() const {
  // The indices follow the variant's alternative order (monostate, int64, double, string,
  // MultiArray); a default-constructed value is index 0 and reads as invalid.
  switch (value_.index()) {
    case 1:
      return FeatureKind::int64;
    case 2:
      return FeatureKind::double_;
    case 3:
      return FeatureKind::string;
    case 4:
      return FeatureKind::multiArray;
    default:
      return FeatureKind::invalid;
  }
}

std::optional<MultiArray> FeatureValue::multiArrayValue() const {
  if (auto* a = std::get_if<MultiArray>(&value_)) return *a;
  return std::nullopt;
}
std::optional<std::int64_t> FeatureValue::int64Value() const {
  if (auto* v = std::get_if<std::int64_t>(&value_)) return *v;
  return std::nullopt;
}
std::optional<double> FeatureValue::doubleValue() const {
  if (auto* v = std::get_if<double>(&value_)) return *v;
  return std::nullopt;
}
std::optional<std::string> FeatureValue::stringValue() const {
  if (auto* v = std::get_if<std::string>(&value_)) return *v;
  return std::nullopt;
}

}  // namespace ml
