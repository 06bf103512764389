#pragma once
// The progress of long transcriptions as a stream of values in 0...1. There is always a stream to hand
// out: a session's stream starts with 0.0; finishing it sends 1.0 and ends it, failing it ends it with the
// error, and either way the next session's stream is prepared at once.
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
  // Callers hold mutex_. Ending a stream and preparing the next happen here, never from a callback.
  Stream startSessionLocked();
  void prepareNextSessionLocked();

  std::mutex mutex_;
  Stream stream_;
  bool isActive_ = false;
};

}  // namespace Sonarch
