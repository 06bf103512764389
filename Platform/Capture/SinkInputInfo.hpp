#pragma once
#include <cstdint>
#include <string>

namespace capture {

// One playback stream of an application.
struct SinkInputInfo {
  std::uint32_t index = 0;
  std::string name;             // media.name
  std::string applicationName;  // application.name
  std::string applicationId;    // application.id (may be empty)
  std::string processBinary;    // application.process.binary
  std::string iconName;         // application.icon_name (may be empty)
  std::string mediaRole;        // media.role ("event" for notification sounds)
  std::int32_t processId = 0;   // application.process.id; 0 when unknown
  std::uint32_t sinkIndex = 0;
  bool corked = false;  // paused by its application
  double sampleRate = 0;
  std::uint32_t channelCount = 0;
};

}  // namespace capture
