/*
 * Encodes and decodes JSON values with strict type checks. Non-finite numbers are written as the
 * strings Infinity, -Infinity and NaN, and decoders accept them wherever a number is expected.
 * Each decoder either returns the requested type or throws JsonError naming the field and what it
 * expected.
 */
#include "Parlatrix/Utilities/JsonCoding.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <optional>

#include "Platform/Foundation/NumberFormatting.hpp"

namespace Parlatrix::json {

namespace {
[[noreturn]] void mismatch(std::string_view what, std::string_view expected) {
  // Example: decodeBool on 1 for field x throws invalid value for "x": expected a boolean.
  throw JsonError("invalid value for \"" + std::string(what) + "\": expected " + std::string(expected));
}

std::optional<double> nonFinite(const Json& value) {
  if (!value.is_string()) return std::nullopt;
  const auto& s = value.get_ref<const std::string&>();
  // Only these exact spellings count; any other string is not a number.
  if (s == "Infinity") return std::numeric_limits<double>::infinity();
  if (s == "-Infinity") return -std::numeric_limits<double>::infinity();
  if (s == "NaN") return std::numeric_limits<double>::quiet_NaN();
  return std::nullopt;
}

Json nonFiniteText(double value) {
  if (std::isnan(value)) return "NaN";
  // Called only for non-finite values, so anything that is neither NaN nor positive is negative
  // infinity.
  return value > 0 ? "Infinity" : "-Infinity";
}
}  // namespace

Json encodeFloat(float value) {
  if (!std::isfinite(value)) return nonFiniteText(value);
  // The double nearest to the float's shortest text prints as that text.
  char buffer[32];
  // to_chars without a format gives the shortest text that reads back as the same float; parsing
  // that as a double gives a value that prints as that text, so 0.1f is written as 0.1 and not as
  // its longer widened digits.
  auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  double shortest = 0;
  std::from_chars(buffer, result.ptr, shortest);
  return shortest;
}

Json encodeDouble(double value) {
  if (!std::isfinite(value)) return nonFiniteText(value);
  return value;
}

const Json& member(const Json& object, std::string_view key) {
  return foundation::requireKey(object, key);
}

const Json* optionalMember(const Json& object, std::string_view key) {
  if (!object.is_object()) throw JsonError("expected an object");
  auto it = object.find(key);
  // A key present with a null value counts as absent and yields nullptr.
  if (it == object.end() || it->is_null()) return nullptr;
  return &*it;
}

double decodeDouble(const Json& value, std::string_view what) {
  if (value.is_number()) return value.get<double>();
  if (auto special = nonFinite(value)) return *special;
  mismatch(what, "a number");
}

float decodeFloat(const Json& value, std::string_view what) {
  return static_cast<float>(decodeDouble(value, what));
}

std::int64_t decodeInteger(const Json& value, std::string_view what) {
  if (value.is_number_integer()) return value.get<std::int64_t>();
  // Whole numbers written with a fraction (3.0) are still integers.
  if (value.is_number_float()) {
    double d = value.get<double>();
    // Accepts 3.0 as 3 but rejects 3.5, infinities and magnitudes from 9.2e18 up, which keeps the
    // cast inside int64's range.
    if (std::isfinite(d) && std::floor(d) == d && std::fabs(d) < 9.2e18) return static_cast<std::int64_t>(d);
  }
  mismatch(what, "an integer");
}

int decodeInt(const Json& value, std::string_view what) {
  auto v = decodeInteger(value, what);
  // Example: 3000000000 decodes as an int64 but fails here as a 32-bit integer.
  if (v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max())
    mismatch(what, "a 32-bit integer");
  return static_cast<int>(v);
}

bool decodeBool(const Json& value, std::string_view what) {
  if (!value.is_boolean()) mismatch(what, "a boolean");
  return value.get<bool>();
}

std::string decodeString(const Json& value, std::string_view what) {
  if (!value.is_string()) mismatch(what, "a text");
  return value.get<std::string>();
}

const Json& requireArray(const Json& value, std::string_view what) {
  if (!value.is_array()) mismatch(what, "an array");
  return value;
}

const Json& requireObject(const Json& value, std::string_view what) {
  if (!value.is_object()) mismatch(what, "an object");
  return value;
}

std::vector<int> decodeIntArray(const Json& value, std::string_view what) {
  std::vector<int> out;
  // Elements are checked under the array's field name, so an error names the array, not the
  // element's position.
  for (const auto& v : requireArray(value, what)) out.push_back(decodeInt(v, what));
  return out;
}

std::vector<float> decodeFloatArray(const Json& value, std::string_view what) {
  std::vector<float> out;
  for (const auto& v : requireArray(value, what)) out.push_back(decodeFloat(v, what));
  return out;
}

std::vector<std::string> decodeStringArray(const Json& value, std::string_view what) {
  std::vector<std::string> out;
  for (const auto& v : requireArray(value, what)) out.push_back(decodeString(v, what));
  return out;
}

}  // namespace Parlatrix::json
