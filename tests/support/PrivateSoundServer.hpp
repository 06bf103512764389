#pragma once
// A private PulseAudio server for tests, started in a short temporary folder and stopped by the
// destructor. Nothing of the user's own sound setup is touched.
//
// What it holds:
//   sink "speaker"       null sink, 48 kHz stereo, float: the default sink (what applications play to)
//   sink "micfeed"       null sink, 48 kHz mono, float: play into it to feed the microphone
//   source "microphone"  remap source over "micfeed.monitor": the default source, an ordinary input
//                        device (not a monitor)
// A keep-alive reader runs on each sink's monitor (an idle null sink otherwise holds back the first
// captured data by a second or two).
//
// Use:
//   if (!PrivateSoundServer::isAvailable()) GTEST_SKIP();
//   PrivateSoundServer server;                 // throws std::runtime_error when it cannot start
//   server.address();                          // "unix:/tmp/tws.XXXXXX/run/pulse/native"
//   // While the object lives, PULSE_SERVER in this process names it (restored by the destructor),
//   // so every libpulse client of the test connects to it.
//   auto alpha = server.playTone({.applicationName = "Alpha", .applicationId = "org.test.alpha",
//                                 .frequency = 440});
//   alpha->processId();                         // the player's process (the "application")
//   alpha->kill();                              // the application quits abruptly
//   server.pactl({"list", "short", "sources"}); // run pactl against this server, returns stdout
//   int module = server.loadModule("module-null-source", "source_name=usbmic");  // a new device
//   server.unloadModule(module);                // the device is removed
//   server.stop();                              // the server disappears (idempotent)
//
// Every wait inside has a timeout: a broken server fails the test, it never hangs it.
//
// Beside it in tests/support: SignalAnalysis (the amplitude of one frequency, RMS, decibels) to check
// what was recorded, and EventLoopWait.hpp (waitUntil: run the Qt event loop until a condition holds,
// with a timeout) for the Qt services; private-sound-server.sh starts the same server by hand.

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/ChildProcess.hpp"
#include "tests/support/TonePlayer.hpp"

namespace testsupport {

class PrivateSoundServer {
 public:
  static constexpr const char* speakerSink = "speaker";
  static constexpr const char* feedSink = "micfeed";
  static constexpr const char* microphoneSource = "microphone";

  // True when the pulseaudio, pactl and pacat programs exist.
  static bool isAvailable();

  PrivateSoundServer();
  ~PrivateSoundServer();
  PrivateSoundServer(const PrivateSoundServer&) = delete;
  PrivateSoundServer& operator=(const PrivateSoundServer&) = delete;

  const std::string& address() const { return address_; }
  const std::filesystem::path& directory() const { return directory_; }
  // NAME=value entries a child process needs to reach this server.
  const std::vector<std::string>& clientEnvironment() const { return clientEnvironment_; }

  // Runs pactl against this server; returns its standard output; throws on a non-zero exit.
  std::string pactl(const std::vector<std::string>& arguments) const;
  int loadModule(const std::string& name, const std::string& arguments) const;
  void unloadModule(int module) const;

  // A player on the given sink (default: speaker), already known to the server when this returns.
  std::unique_ptr<TonePlayer> playTone(ToneOptions options) const;
  // Waits until pactl lists a sink input whose owner has this process id.
  bool waitForSinkInput(pid_t pid, std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;

  // Stops the server now (SIGTERM); the destructor does it otherwise.
  void stop();
  bool isRunning() const { return server_ != nullptr; }

 private:
  std::filesystem::path directory_;
  std::string address_;
  std::vector<std::string> clientEnvironment_;
  std::optional<std::string> previousPulseServer_;
  std::optional<std::string> previousClientConfig_;
  std::unique_ptr<ChildProcess> server_;
  std::vector<std::unique_ptr<ChildProcess>> keepAlive_;
};

}  // namespace testsupport
