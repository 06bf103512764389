/*
 * Converts ChannelMode to and from JSON. The case name is the object's only key, and its payload
 * object holds the value under "_0". A sumChannels list is written only when present, so an absent
 * list becomes {}. Decoding throws JsonError on any wrong shape or type.
 */
#include "Parlatrix/Core/Audio/AudioInputConfig.hpp"

namespace Parlatrix {

namespace {

int decodeChannel(const foundation::Json& value) {
  // Non-integers such as 1.5 or "1" are rejected before decoding, for the single channel and for
  // each list element alike.
  if (!value.is_number_integer()) throw foundation::JsonError("ChannelMode: \"_0\" must be an integer");
  return foundation::decodeValue<int>(value, "_0");
}

}  // namespace

foundation::Json ChannelMode::toJson() const {
  foundation::Json payload = foundation::Json::object();
  if (const auto* specific = asSpecificChannel()) {
    payload["_0"] = specific->channel;
    return foundation::Json{{"specificChannel", payload}};
  }
  const auto& sum = std::get<SumChannels>(value_);
  if (sum.channels) payload["_0"] = *sum.channels;
  return foundation::Json{{"sumChannels", payload}};
}

ChannelMode ChannelMode::fromJson(const foundation::Json& json) {
  if (!json.is_object()) throw foundation::JsonError("ChannelMode: expected an object");
  const bool hasSpecific = json.contains("specificChannel");
  const bool hasSum = json.contains("sumChannels");
  // Both case keys, or neither (for example {}), fail here; any other keys are not checked.
  if (hasSpecific == hasSum) throw foundation::JsonError("Invalid number of keys found, expected one.");
  if (hasSpecific) {
    const auto& payload = json.at("specificChannel");
    if (!payload.is_object())
      throw foundation::JsonError("ChannelMode: \"specificChannel\" must be an object");
    return specificChannel(decodeChannel(foundation::requireKey(payload, "_0")));
  }
  const auto& payload = json.at("sumChannels");
  if (!payload.is_object()) throw foundation::JsonError("ChannelMode: \"sumChannels\" must be an object");
  const auto it = payload.find("_0");
  // A missing or null "_0" both decode to an absent list, while [] stays a present empty list.
  if (it == payload.end() || it->is_null()) return sumChannels(std::nullopt);
  if (!it->is_array()) throw foundation::JsonError("ChannelMode: \"_0\" must be an array of integers");
  std::vector<int> channels;
  for (const auto& v : *it) channels.push_back(decodeChannel(v));
  return sumChannels(std::move(channels));
}

}  // namespace Parlatrix
