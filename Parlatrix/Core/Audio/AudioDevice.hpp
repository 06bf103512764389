#pragma once
// An audio input device the engine can record from: the sound server's source index and its name.

#include <cstdint>
#include <functional>
#include <string>

namespace Parlatrix {

struct AudioDevice {
  std::uint32_t id = 0;
  std::string name;
  friend bool operator==(const AudioDevice&, const AudioDevice&) = default;
};

}  // namespace Parlatrix

template <>
struct std::hash<Parlatrix::AudioDevice> {
  std::size_t operator()(const Parlatrix::AudioDevice& d) const noexcept {
    return std::hash<std::uint32_t>()(d.id) * 31u ^ std::hash<std::string>()(d.name);
  }
};
