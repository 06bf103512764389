/*
 * Converts the mono and stereo layouts to channel counts and display names and back, with 1
 * meaning mono and 2 stereo throughout.
 */
#pragma once
// Channel layout of a recording.

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace Tonwick {

enum class ChannelConfig { mono, stereo };

inline constexpr std::array<ChannelConfig, 2> allChannelConfigs{ChannelConfig::mono, ChannelConfig::stereo};

constexpr int rawValue(ChannelConfig channels) {
  // Every value other than mono counts as 2 channels.
  return channels == ChannelConfig::mono ? 1 : 2;
}

constexpr std::uint32_t channelCount(ChannelConfig channels) {
  return std::uint32_t(rawValue(channels));
}

constexpr std::string_view displayName(ChannelConfig channels) {
  return channels == ChannelConfig::mono ? "Mono" : "Stereo";
}

// Only 1 and 2 are accepted; 0, negative numbers and counts above 2 give nullopt.
constexpr std::optional<ChannelConfig> channelConfigFromRawValue(long long raw) {
  if (raw == 1) return ChannelConfig::mono;
  if (raw == 2) return ChannelConfig::stereo;
  return std::nullopt;
}

}  // namespace Tonwick
