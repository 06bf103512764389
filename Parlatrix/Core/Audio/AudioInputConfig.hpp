#pragma once
// How the engine makes one channel out of a multichannel file.

#include <optional>
#include <variant>
#include <vector>

#include "Platform/Foundation/Json.hpp"

namespace Parlatrix {

class ChannelMode {
 public:
  // Take one channel (0-based); an index outside the file's channels takes channel 0.
  struct SpecificChannel {
    int channel = 0;
    friend bool operator==(const SpecificChannel&, const SpecificChannel&) = default;
  };
  // Add the listed channels (absent or empty: all of them) and rescale the sum to the loudest channel's
  // peak. Invalid indexes are dropped, duplicates count twice; no valid index takes channel 0.
  struct SumChannels {
    std::optional<std::vector<int>> channels;
    friend bool operator==(const SumChannels&, const SumChannels&) = default;
  };

  ChannelMode() : value_(SumChannels{}) {}
  static ChannelMode specificChannel(int channel) { return ChannelMode(SpecificChannel{channel}); }
  static ChannelMode sumChannels(std::optional<std::vector<int>> channels = std::nullopt) {
    return ChannelMode(SumChannels{std::move(channels)});
  }

  const SpecificChannel* asSpecificChannel() const { return std::get_if<SpecificChannel>(&value_); }
  const SumChannels* asSumChannels() const { return std::get_if<SumChannels>(&value_); }

  // {"specificChannel": {"_0": 1}}, {"sumChannels": {"_0": [0, 2]}}, {"sumChannels": {}}.
  foundation::Json toJson() const;
  // Throws foundation::JsonError; an object without exactly one of the two case keys fails with
  // "Invalid number of keys found, expected one."
  static ChannelMode fromJson(const foundation::Json& json);

  friend bool operator==(const ChannelMode&, const ChannelMode&) = default;

 private:
  explicit ChannelMode(std::variant<SpecificChannel, SumChannels> value) : value_(std::move(value)) {}
  std::variant<SpecificChannel, SumChannels> value_;
};

struct AudioInputConfig {
  ChannelMode channelMode = ChannelMode::sumChannels();
  friend bool operator==(const AudioInputConfig&, const AudioInputConfig&) = default;
};

}  // namespace Parlatrix
