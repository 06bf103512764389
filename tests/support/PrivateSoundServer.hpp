#pragma once
// A private sound server for tests, started in a short temporary folder and stopped by the destructor.
// Nothing of the user's own sound setup is touched. It is either PulseAudio or PipeWire with its pulse
// server (pipewire + wireplumber + pipewire-pulse on a private session bus); both speak the same protocol
// to our capture code. TONWICK_TEST_SOUND_SERVER ("pulseaudio", the default, or "pipewire") chooses which;
// CTest runs every sound-server test once per server.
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
//   TONWICK_REQUIRE_SOUND_SERVER();            // fails, naming the Debian packages, when a program is
//   missing PrivateSoundServer server;                 // throws std::runtime_error when it cannot start
//   server.address();                          // "unix:/tmp/tws.XXXXXX/run/pulse/native"
//   // While the object lives, PULSE_SERVER in this process names it (restored by the destructor),
//   // so every libpulse client of the test connects to it.
//   auto alpha = server.playTone({.applicationName = "Alpha", .applicationId = "org.test.alpha",
//                                 .frequency = 440});
//   alpha->processId();                         // the player's process (the "application")
//   alpha->kill();                              // the application quits abruptly
//   server.pactl({"list", "short", "sources"}); // run pactl against this server, returns stdout
//   int module = server.addInputDevice("usbmic");  // a new device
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
#include "tests/support/Prerequisites.hpp"
#include "tests/support/TonePlayer.hpp"

namespace testsupport {

class PrivateSoundServer {
 public:
  enum class Kind { pulseaudio, pipewire };

  static constexpr const char* speakerSink = "speaker";
  static constexpr const char* feedSink = "micfeed";
  static constexpr const char* microphoneSource = "microphone";

  // The server TONWICK_TEST_SOUND_SERVER names; PulseAudio when it is unset.
  static Kind configuredKind();
  static const char* name(Kind kind);
  // The Debian packages whose programs this kind of server needs and that are missing (empty: all there).
  static std::vector<std::string> missingPackages(Kind kind = configuredKind());
  // True when every program the configured server needs exists.
  static bool isAvailable() { return missingPackages().empty(); }

  explicit PrivateSoundServer(Kind kind = configuredKind());
  ~PrivateSoundServer();
  PrivateSoundServer(const PrivateSoundServer&) = delete;
  PrivateSoundServer& operator=(const PrivateSoundServer&) = delete;

  Kind kind() const { return kind_; }
  const std::string& address() const { return address_; }
  const std::filesystem::path& directory() const { return directory_; }
  // NAME=value entries a child process needs to reach this server.
  const std::vector<std::string>& clientEnvironment() const { return clientEnvironment_; }

  // Runs pactl against this server; returns its standard output; throws on a non-zero exit.
  std::string pactl(const std::vector<std::string>& arguments) const;
  int loadModule(const std::string& name, const std::string& arguments) const;
  void unloadModule(int module) const;
  // Adds an input device (a remap of the microphone feed: module-null-source is PulseAudio's only) and
  // returns its module, for unloadModule() to remove the device again.
  int addInputDevice(const std::string& name, int sampleRate = 48000, int channels = 1) const;

  // A player on the given sink (default: speaker), already known to the server when this returns.
  std::unique_ptr<TonePlayer> playTone(ToneOptions options) const;
  // Waits until pactl lists (at least `count`) sink inputs whose owner has this process id.
  bool waitForSinkInput(pid_t pid, std::chrono::milliseconds timeout = std::chrono::seconds(20),
                        std::size_t count = 1) const;

  // Freezes the server (SIGSTOP) or lets it go on (SIGCONT): a hung server, whose clients wait for their
  // time-outs. Call setAnswering(true) before the object goes.
  void setAnswering(bool answering) const;

  // Stops the server now (SIGTERM); the destructor does it otherwise.
  void stop();
  // Starts a stopped server again at the same address, with the same devices.
  void start();
  bool isRunning() const { return !server_.empty(); }

 private:
  void startPulseAudio(const std::filesystem::path& socket);
  void startPipeWire();
  void waitUntilAnswering();
  void createDevices();

  Kind kind_;
  std::filesystem::path directory_;
  std::string address_;
  std::vector<std::string> clientEnvironment_;
  std::optional<std::string> previousPulseServer_;
  std::optional<std::string> previousClientConfig_;
  std::vector<std::string> serverEnvironment_;
  // The server's processes in start order (PipeWire: session bus, pipewire, wireplumber, pipewire-pulse);
  // stopped in reverse order.
  std::vector<std::unique_ptr<ChildProcess>> server_;
  std::vector<std::unique_ptr<ChildProcess>> keepAlive_;
};

}  // namespace testsupport

// Fails the test, naming the Debian packages, when a program the configured private server needs is missing.
#define TONWICK_REQUIRE_SOUND_SERVER()                                                               \
  TONWICK_REQUIRE(                                                                                   \
      testsupport::PrivateSoundServer::missingPackages().empty(),                                    \
      std::string("a program of the private ") +                                                     \
          testsupport::PrivateSoundServer::name(testsupport::PrivateSoundServer::configuredKind()) + \
          " sound server",                                                                           \
      testsupport::joined(testsupport::PrivateSoundServer::missingPackages()))
