#pragma once
#include <cstdint>
#include <string>

namespace capture {

// One source of the server: an input device, or the monitor of a sink.
struct SourceInfo {
  std::uint32_t index = 0;
  std::string name;         // the server's stable name of the device
  std::string description;  // the human-readable name
  std::string vendor;       // device.vendor.name (may be empty)
  double sampleRate = 0;
  std::uint32_t channelCount = 0;
  bool isMonitor = false;  // monitor_of_sink is set
  std::uint32_t monitorOfSink = 0xffffffffu;
};

}  // namespace capture
