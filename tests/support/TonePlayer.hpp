#pragma once
// A player process (pacat) fed with a continuous sine tone: a stand-in "application" for tests.

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/ChildProcess.hpp"

namespace testsupport {

struct ToneOptions {
  std::string applicationName = "Tone Player";
  std::string applicationId;  // application.id; empty: not set
  std::string iconName;       // application.icon_name; empty: not set
  std::string mediaRole;      // media.role, e.g. "event"; empty: not set
  std::string sink;           // empty: the default sink
  double frequency = 440.0;   // Hz
  double amplitude = 0.5;     // peak, 0..1
  int sampleRate = 48000;
  int channels = 2;
  int announcedProcessId = 0;  // application.process.id to announce; 0: the player's own
};

// A running player (pacat) fed with a continuous sine tone.
class TonePlayer {
 public:
  TonePlayer(const ToneOptions& options, const std::vector<std::string>& environment);
  ~TonePlayer();
  TonePlayer(const TonePlayer&) = delete;
  TonePlayer& operator=(const TonePlayer&) = delete;

  pid_t processId() const { return process_.pid(); }
  const ToneOptions& options() const { return options_; }
  // Ends the player at once (SIGKILL): its playback stream disappears.
  void kill();

 private:
  void feed();

  ToneOptions options_;
  ChildProcess process_;
  std::atomic<bool> stopping_{false};
  std::thread feeder_;
};

}  // namespace testsupport
