#pragma once
#include <cstdint>
#include <string>

namespace capture {

// One sink (output device) of the server.
struct SinkInfo {
  std::uint32_t index = 0;
  std::string name;
  std::string description;
  std::string monitorSourceName;
  double sampleRate = 0;
  std::uint32_t channelCount = 0;
};

}  // namespace capture
