#pragma once
#include <string>

namespace capture {

// What the sound server says about itself.
struct ServerInfo {
  std::string serverName;  // "pulseaudio", or "PulseAudio (on PipeWire x.y)"
  std::string serverVersion;
  std::string defaultSinkName;
  std::string defaultSourceName;
  // The monitor source of the default sink: what "the whole system's output" is recorded from.
  // Read from the sink itself (PipeWire may resolve @DEFAULT_MONITOR@ to the default input instead).
  std::string defaultSinkMonitorSourceName;
};

}  // namespace capture
