#pragma once
// Strict JSON coding of the engine's records: missing keys and wrong types are JsonErrors naming the
// key. 32-bit floats are written in their shortest round-trip form (0.1, not 0.10000000149011612);
// non-finite values, which JSON numbers cannot hold, are written as "Infinity", "-Infinity" and "NaN".

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Foundation/Json.hpp"

namespace Parlatrix::json {

using foundation::Json;
using foundation::JsonError;

Json encodeFloat(float value);
Json encodeDouble(double value);
template <typename T>
Json encodeFloats(const std::vector<T>& values) {
  Json out = Json::array();
  for (T v : values) out.push_back(encodeFloat(static_cast<float>(v)));
  return out;
}

const Json& member(const Json& object, std::string_view key);
// Null when the key is missing or null.
const Json* optionalMember(const Json& object, std::string_view key);

float decodeFloat(const Json& value, std::string_view what);
double decodeDouble(const Json& value, std::string_view what);
std::int64_t decodeInteger(const Json& value, std::string_view what);
int decodeInt(const Json& value, std::string_view what);
bool decodeBool(const Json& value, std::string_view what);
std::string decodeString(const Json& value, std::string_view what);
std::vector<int> decodeIntArray(const Json& value, std::string_view what);
std::vector<float> decodeFloatArray(const Json& value, std::string_view what);
std::vector<std::string> decodeStringArray(const Json& value, std::string_view what);
const Json& requireArray(const Json& value, std::string_view what);
const Json& requireObject(const Json& value, std::string_view what);

}  // namespace Parlatrix::json
