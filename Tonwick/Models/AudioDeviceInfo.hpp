#pragma once
// A sound device. On Linux `id` is the sound server's index in decimal and `uid` the device's
// persistent name (e.g. "alsa_input.usb-0d8c_C-Media-00.analog-mono").

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "Tonwick/Models/SourceIcon.hpp"

namespace Tonwick {

struct AudioDeviceInfo {
  std::string id;
  std::string uid;
  std::string name;
  std::string manufacturer;
  bool isInput = false;
  bool isOutput = false;
  double sampleRate = 0;          // nominal rate in Hz
  std::int64_t channelCount = 0;  // input channels

  // IconKey::microphone for an input device, else IconKey::speaker, described by the device name.
  SourceIcon icon() const;

  // The uid alone is the device's identity.
  friend bool operator==(const AudioDeviceInfo& a, const AudioDeviceInfo& b) { return a.uid == b.uid; }
};

}  // namespace Tonwick

template <>
struct std::hash<Tonwick::AudioDeviceInfo> {
  std::size_t operator()(const Tonwick::AudioDeviceInfo& info) const {
    return std::hash<std::string>{}(info.uid);
  }
};
