/*
 * Converts the recording format to and from JSON. Writing emits every field as its raw value,
 * adding bitRate only when set. Reading throws JsonError for a non-object, a missing key, a wrong
 * type, or a value that matches no enum case. Integer fields accept whole-valued floats.
 */
#include "Tonwick/Models/AudioFormatConfig.hpp"

#include <cmath>
#include <string>

namespace Tonwick {
namespace {

using foundation::Json;
using foundation::JsonError;

// A JSON number holding a whole value (16 or 16.0), never a bool or a fraction.
long long requireWholeNumber(const Json& object, std::string_view key) {
  // A missing key throws here.
  const Json& value = foundation::requireKey(object, key);
  if (value.is_number_integer()) return value.get<long long>();
  if (value.is_number_float()) {
    const double d = value.get<double>();
    // NaN, infinities and fractions are refused; the 9.0e18 bound keeps the cast inside long long.
    // So 16.0 gives 16, while 16.5 and 1e19 throw.
    if (std::isfinite(d) && std::trunc(d) == d && std::fabs(d) < 9.0e18) return static_cast<long long>(d);
  }
  throw JsonError("invalid value for \"" + std::string(key) + "\": expected an integer");
}

}  // namespace

foundation::Json AudioFormatConfig::toJson() const {
  Json json = Json::object();
  json["fileFormat"] = std::string(rawValue(fileFormat));
  json["sampleRate"] = static_cast<std::int64_t>(rawValue(sampleRate));  // all rates are whole hertz
  json["bitDepth"] = rawValue(bitDepth);
  json["channels"] = rawValue(channels);
  if (bitRate) json["bitRate"] = *bitRate;
  return json;
}

AudioFormatConfig AudioFormatConfig::fromJson(const foundation::Json& json) {
  if (!json.is_object()) throw JsonError("expected an object for the audio format");
  AudioFormatConfig config;

  const Json& format = foundation::requireKey(json, "fileFormat");
  if (!format.is_string()) throw JsonError("invalid value for \"fileFormat\": expected a string");
  const auto fileFormat = audioFileFormatFromRawValue(format.get<std::string>());
  if (!fileFormat) throw JsonError("unknown file format \"" + format.get<std::string>() + "\"");
  config.fileFormat = *fileFormat;

  const Json& rate = foundation::requireKey(json, "sampleRate");
  if (!rate.is_number()) throw JsonError("invalid value for \"sampleRate\": expected a number");
  // Read as a double, so 48000 and 48000.0 both reach the lookup.
  const auto sampleRate = sampleRateFromRawValue(rate.get<double>());
  if (!sampleRate) throw JsonError("unknown sample rate " + rate.dump());
  config.sampleRate = *sampleRate;

  const long long bits = requireWholeNumber(json, "bitDepth");
  // Any value outside the enum, including a negative or huge one, gives nullopt and throws below.
  const auto bitDepth = bitDepthFromRawValue(bits);
  if (!bitDepth) throw JsonError("unknown bit depth " + std::to_string(bits));
  config.bitDepth = *bitDepth;

  const long long channels = requireWholeNumber(json, "channels");
  const auto channelConfig = channelConfigFromRawValue(channels);
  if (!channelConfig) throw JsonError("unknown channel count " + std::to_string(channels));
  config.channels = *channelConfig;

  auto it = json.find("bitRate");
  // A null bitRate counts as absent; a present one must be whole, but its size and the file format
  // are not checked.
  if (it != json.end() && !it->is_null()) config.bitRate = requireWholeNumber(json, "bitRate");
  return config;
}

}  // namespace Tonwick
