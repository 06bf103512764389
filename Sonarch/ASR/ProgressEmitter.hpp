#pragma once
// The progress of long transcriptions as a stream of values in 0...1. There is always a stream to hand
// out: a session's stream starts with 0.0; finishing it sends 1.0 and ends it, failing it ends it with the
// error, and either way the next session's stream is prepared at once. A consumer that cancels its stream
// (Channel::cancel) ends the session too: the next stream is prepared without any call to the emitter.
#include <exception>
#include <memory>
#include <mutex>

#include "Platform/Foundation/Channel.hpp"

namespace Sonarch {

class ProgressEmitter {
 public:
  using Stream = std::shared_ptr<foundation::Channel<double>>;

  ProgressEmitter() = default;

  // The current session's stream (a session is started when there is none).
  Stream ensureSession();
  Stream currentStream() { return ensureSession(); }
  // While a session runs: the value clamped to 0...1 (NaN passes unchanged).
  void report(double progress);
  // An active session: 1.0, then the end; the next session is prepared. Idle: a session is started.
  void finishSession();
  // Ends the current stream with the error; the next session is prepared.
  void failSession(std::exception_ptr error);

 private:
  // Shared with the streams' termination handlers, which hold it weakly: a stream that outlives its
  // emitter ends without touching it.
  struct State {
    std::mutex mutex;
    Stream stream;
    bool isActive = false;
  };
  // Callers hold the state's mutex. Streams are ended after it is released (their termination handlers
  // take it).
  static Stream startSessionLocked(const std::shared_ptr<State>& state);
  static Stream takeAndPrepareNextSessionLocked(const std::shared_ptr<State>& state);

  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace Sonarch
