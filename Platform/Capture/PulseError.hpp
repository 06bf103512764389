#pragma once
// Failures of the sound-server client.

#include <stdexcept>
#include <string>

namespace capture {

class PulseError : public std::runtime_error {
 public:
  enum class Code {
    connectionFailed,  // no sound server answered
    connectionLost,    // the server went away while connected
    timedOut,          // the server did not answer in time
    noSuchEntity,      // the named source, sink or stream does not exist
    streamFailed,      // a record stream could not be created or was stopped by the server
    streamKilled,      // the server ended a record stream: its device or monitored stream went away
    wrongThread,       // a blocking call from the client's own event thread
    operationFailed,   // any other refusal of the server
  };

  PulseError(Code code, const std::string& message) : std::runtime_error(message), code_(code) {}
  Code code() const { return code_; }

  // The error for a libpulse error number (PA_ERR_*), with the context of what was being done.
  static PulseError fromPulseErrno(int error, const std::string& what);

 private:
  Code code_;
};

}  // namespace capture
