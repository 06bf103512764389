#pragma once
// JSON over nlohmann-json with ordered keys (records encode their fields in declaration order)
// and strict decoding: a missing key, a wrong type or an unknown raw value is a JsonError.

#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace foundation {

using Json = nlohmann::ordered_json;

class JsonError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Parses text; malformed JSON is a JsonError naming the position.
Json parseJson(std::string_view text);
// Compact ("{"a":1}") or pretty (two-space indent) text.
std::string dumpJson(const Json& value, bool pretty = false);

// The required key of an object, or JsonError("missing key \"key\"").
const Json& requireKey(const Json& object, std::string_view key);

template <typename T>
T decodeValue(const Json& value, std::string_view what) {
  try {
    return value.get<T>();
  } catch (const nlohmann::json::exception& e) {
    throw JsonError("invalid value for \"" + std::string(what) + "\": " + e.what());
  }
}

template <typename T>
T requireValue(const Json& object, std::string_view key) {
  return decodeValue<T>(requireKey(object, key), key);
}

// A key that may be absent: missing or null decodes to nullopt.
template <typename T>
std::optional<T> optionalValue(const Json& object, std::string_view key) {
  if (!object.is_object()) throw JsonError("expected an object");
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::nullopt;
  return decodeValue<T>(*it, key);
}

}  // namespace foundation
