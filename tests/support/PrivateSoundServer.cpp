#include "tests/support/PrivateSoundServer.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace testsupport {

namespace {

bool onPath(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "/usr/bin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    if (!dir.empty() && access((dir + "/" + program).c_str(), X_OK) == 0) return true;
  }
  return false;
}

std::string readAll(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::atomic<int> commandCounter{0};

}  // namespace

PrivateSoundServer::Kind PrivateSoundServer::configuredKind() {
  const char* chosen = std::getenv("TONWICK_TEST_SOUND_SERVER");
  if (chosen && std::string(chosen) == "pipewire") return Kind::pipewire;
  if (chosen && *chosen && std::string(chosen) != "pulseaudio") {
    throw std::runtime_error(std::string("TONWICK_TEST_SOUND_SERVER names no known server: ") + chosen);
  }
  return Kind::pulseaudio;
}

const char* PrivateSoundServer::name(Kind kind) {
  return kind == Kind::pipewire ? "PipeWire" : "PulseAudio";
}

std::vector<std::string> PrivateSoundServer::missingPackages(Kind kind) {
  std::vector<std::pair<const char*, const char*>> programs = {
      {"pactl", "pulseaudio-utils"}, {"pacat", "pulseaudio-utils"}, {"parec", "pulseaudio-utils"}};
  if (kind == Kind::pulseaudio) {
    programs.push_back({"pulseaudio", "pulseaudio"});
  } else {
    programs.push_back({"pipewire", "pipewire-bin"});
    programs.push_back({"wireplumber", "wireplumber"});
    programs.push_back({"pipewire-pulse", "pipewire-pulse"});
    programs.push_back({"dbus-daemon", "dbus"});
  }
  std::vector<std::string> missing;
  for (const auto& [program, package] : programs) {
    if (!onPath(program) && std::find(missing.begin(), missing.end(), package) == missing.end()) {
      missing.push_back(package);
    }
  }
  return missing;
}

PrivateSoundServer::PrivateSoundServer(Kind kind) : kind_(kind) {
  // A short folder: the socket path must stay below 108 bytes.
  char pattern[] = "/tmp/tws.XXXXXX";
  if (!mkdtemp(pattern)) throw std::runtime_error("PrivateSoundServer: mkdtemp failed");
  directory_ = pattern;
  for (const char* sub : {"home", "config", "state", "data", "run", "run/pulse"}) {
    std::filesystem::create_directories(directory_ / sub);
  }
  chmod((directory_ / "run").c_str(), 0700);
  chmod((directory_ / "run/pulse").c_str(), 0700);
  auto socket = directory_ / "run/pulse/native";
  address_ = "unix:" + socket.string();

  // Clients must never start a server of their own (the user's) when ours is gone.
  auto clientConf = directory_ / "client.conf";
  std::ofstream(clientConf) << "autospawn = no\n";

  const std::string d = directory_.string();
  serverEnvironment_ = {"HOME=" + d + "/home",
                        "XDG_CONFIG_HOME=" + d + "/config",
                        "XDG_STATE_HOME=" + d + "/state",
                        "XDG_DATA_HOME=" + d + "/data",
                        "XDG_RUNTIME_DIR=" + d + "/run",
                        "PULSE_RUNTIME_PATH=" + d + "/run/pulse",
                        "PULSE_STATE_PATH=" + d + "/state",
                        "PULSE_CLIENTCONFIG=" + clientConf.string()};
  clientEnvironment_ = {"PULSE_SERVER=" + address_, "PULSE_CLIENTCONFIG=" + clientConf.string(),
                        "HOME=" + d + "/home", "XDG_CONFIG_HOME=" + d + "/config",
                        "XDG_RUNTIME_DIR=" + d + "/run"};

  try {
    if (kind_ == Kind::pulseaudio) {
      startPulseAudio(socket);
    } else {
      startPipeWire();
    }
    waitUntilAnswering();
    createDevices();
  } catch (...) {
    stop();
    std::error_code ignored;
    std::filesystem::remove_all(directory_, ignored);
    throw;
  }

  if (const char* previous = std::getenv("PULSE_SERVER")) previousPulseServer_ = previous;
  if (const char* previous = std::getenv("PULSE_CLIENTCONFIG")) previousClientConfig_ = previous;
  setenv("PULSE_SERVER", address_.c_str(), 1);
  setenv("PULSE_CLIENTCONFIG", clientConf.c_str(), 1);
}

void PrivateSoundServer::startPulseAudio(const std::filesystem::path& socket) {
  // PulseAudio makes the devices from its command line.
  server_.push_back(std::make_unique<ChildProcess>(
      std::vector<std::string>{
          "pulseaudio", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no", "--realtime=no",
          "--high-priority=no", "--disallow-exit=no", "--log-target=stderr", "-n", "-L",
          "module-native-protocol-unix auth-anonymous=1 socket=" + socket.string(), "-L",
          std::string("module-null-sink sink_name=") + speakerSink +
              " rate=48000 channels=2 format=float32le sink_properties=device.description=Speaker",
          "-L",
          std::string("module-null-sink sink_name=") + feedSink +
              " rate=48000 channels=1 format=float32le"
              " sink_properties=device.description=Microphone-Feed",
          "-L",
          std::string("module-remap-source master=") + feedSink + ".monitor source_name=" + microphoneSource +
              " channels=1 source_properties=device.description=Test-Microphone"},
      serverEnvironment_, false, directory_ / "server.log"));
}

void PrivateSoundServer::startPipeWire() {
  // PipeWire wants a session bus (WirePlumber's modules look for one); a private one keeps the user's
  // desktop out of it.
  const auto bus = directory_ / "run/bus";
  // A second start (start() after stop()) must not take the sockets the stopped processes left for live ones.
  for (const auto& stale : {bus, directory_ / "run/pipewire-0", directory_ / "run/pipewire-0-manager"}) {
    std::error_code ignored;
    std::filesystem::remove(stale, ignored);
  }
  server_.push_back(std::make_unique<ChildProcess>(
      std::vector<std::string>{"dbus-daemon", "--session", "--nofork", "--nopidfile",
                               "--address=unix:path=" + bus.string()},
      serverEnvironment_, false, directory_ / "bus.log"));
  for (int attempt = 0; attempt < 200 && !std::filesystem::exists(bus); ++attempt) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (!std::filesystem::exists(bus)) {
    throw std::runtime_error("PrivateSoundServer: the session bus did not start:\n" +
                             readAll(directory_ / "bus.log"));
  }
  const std::string busVariable = "DBUS_SESSION_BUS_ADDRESS=unix:path=" + bus.string();
  if (std::find(serverEnvironment_.begin(), serverEnvironment_.end(), busVariable) ==
      serverEnvironment_.end()) {
    serverEnvironment_.push_back(busVariable);
    serverEnvironment_.push_back("PIPEWIRE_RUNTIME_DIR=" + (directory_ / "run").string());
  }
  // The graph runs one cycle per quantum, and every node (the pulse server's playback streams included)
  // must finish its part within it. Left alone, the keep-alive readers' 10 ms latency brings the quantum
  // down to 256 frames (5 ms): on a busy shared machine, with no realtime scheduling, cycles are then often
  // missed and each miss puts a 256-frame gap into every stream and sink (a broadband click). PipeWire uses
  // a 1024-frame floor itself when it runs in a virtual machine, for the same reason; the tests do too.
  const auto config = directory_ / "config/pipewire";
  std::filesystem::create_directories(config / "pipewire.conf.d");
  std::filesystem::create_directories(config / "pipewire-pulse.conf.d");
  std::ofstream(config / "pipewire.conf.d/quantum.conf")
      << "context.properties = {\n    default.clock.min-quantum = 1024\n}\n";
  std::ofstream(config / "pipewire-pulse.conf.d/quantum.conf")
      << "pulse.properties = {\n    pulse.min.quantum = 1024/48000\n}\n";
  server_.push_back(std::make_unique<ChildProcess>(std::vector<std::string>{"pipewire"}, serverEnvironment_,
                                                   false, directory_ / "server.log"));
  for (int attempt = 0; attempt < 200 && !std::filesystem::exists(directory_ / "run/pipewire-0"); ++attempt) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  server_.push_back(std::make_unique<ChildProcess>(std::vector<std::string>{"wireplumber"},
                                                   serverEnvironment_, false,
                                                   directory_ / "session-manager.log"));
  server_.push_back(std::make_unique<ChildProcess>(std::vector<std::string>{"pipewire-pulse"},
                                                   serverEnvironment_, false, directory_ / "pulse.log"));
}

void PrivateSoundServer::waitUntilAnswering() {
  // Ready when pactl answers (about 0.1 s; much longer on a cold, loaded machine, hence the generous bound).
  const auto readyBy = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  bool running = true;
  while (running && std::chrono::steady_clock::now() < readyBy) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
    for (auto& process : server_) running = running && process->isRunning();
    try {
      pactl({"info"});
      return;
    } catch (const std::exception&) {
    }
  }
  std::string logs;
  for (const char* log : {"server.log", "session-manager.log", "pulse.log"}) {
    if (std::filesystem::exists(directory_ / log)) logs += readAll(directory_ / log);
  }
  throw std::runtime_error(std::string("PrivateSoundServer: ") + name(kind_) + " did not start:\n" + logs);
}

void PrivateSoundServer::createDevices() {
  if (kind_ == Kind::pipewire) {
    // The pulse server of PipeWire takes the same modules at run time.
    loadModule("module-null-sink", std::string("sink_name=") + speakerSink +
                                       " rate=48000 channels=2 format=float32le"
                                       " sink_properties=device.description=Speaker");
    loadModule("module-null-sink", std::string("sink_name=") + feedSink +
                                       " rate=48000 channels=1 format=float32le"
                                       " sink_properties=device.description=Microphone-Feed");
    // PipeWire's remap source is stereo unless told otherwise; PulseAudio's follows its master (mono).
    loadModule("module-remap-source", std::string("master=") + feedSink +
                                          ".monitor source_name=" + microphoneSource +
                                          " channels=1 source_properties=device.description=Test-Microphone");
    // The devices appear a moment after their modules.
    for (int attempt = 0; attempt < 200; ++attempt) {
      const auto sources = pactl({"list", "short", "sources"});
      if (sources.find(std::string(microphoneSource) + "\t") != std::string::npos &&
          sources.find(std::string(speakerSink) + ".monitor") != std::string::npos) {
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  // PipeWire's pulse server refuses defaults ("Not supported") until the session manager has published its
  // settings: try again for a while.
  for (int attempt = 0;; ++attempt) {
    try {
      pactl({"set-default-sink", speakerSink});
      pactl({"set-default-source", microphoneSource});
      break;
    } catch (const std::exception&) {
      if (attempt >= 200) throw;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  for (const char* sink : {speakerSink, feedSink}) {
    keepAlive_.push_back(
        std::make_unique<ChildProcess>(std::vector<std::string>{"parec", "--raw", "--latency-msec=10",
                                                                std::string("--device=") + sink + ".monitor"},
                                       clientEnvironment_, false));
  }
  // The readers only keep the monitors flowing once they are attached. A reader that is still starting (a
  // cold machine takes a while to load a program the first time) leaves the first recording of a test
  // held back and then delivered in one burst; so the server is ready only when both read.
  bool reading = false;
  const auto readingBy = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!reading && std::chrono::steady_clock::now() < readingBy) {
    const std::string outputs = pactl({"list", "short", "source-outputs"});
    reading = std::count(outputs.begin(), outputs.end(), '\n') >= static_cast<long>(keepAlive_.size());
    if (!reading) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  if (!reading) throw std::runtime_error("PrivateSoundServer: the monitor readers (parec) did not attach");
  for (const char* sink : {speakerSink, feedSink}) {
    pactl({"suspend-sink", sink, "1"});
    pactl({"suspend-sink", sink, "0"});
  }
}

PrivateSoundServer::~PrivateSoundServer() {
  stop();
  if (previousPulseServer_) {
    setenv("PULSE_SERVER", previousPulseServer_->c_str(), 1);
  } else {
    unsetenv("PULSE_SERVER");
  }
  if (previousClientConfig_) {
    setenv("PULSE_CLIENTCONFIG", previousClientConfig_->c_str(), 1);
  } else {
    unsetenv("PULSE_CLIENTCONFIG");
  }
  std::error_code ignored;
  std::filesystem::remove_all(directory_, ignored);
}

void PrivateSoundServer::start() {
  if (isRunning()) return;
  try {
    if (kind_ == Kind::pulseaudio) {
      startPulseAudio(directory_ / "run/pulse/native");
    } else {
      startPipeWire();
    }
    waitUntilAnswering();
    createDevices();
  } catch (...) {
    stop();
    throw;
  }
}

void PrivateSoundServer::setAnswering(bool answering) const {
  // The last process started is the one that speaks the protocol (pulseaudio, or pipewire-pulse).
  if (!server_.empty()) ::kill(server_.back()->pid(), answering ? SIGCONT : SIGSTOP);
}

void PrivateSoundServer::stop() {
  keepAlive_.clear();
  while (!server_.empty()) {
    server_.back()->terminate(SIGTERM, std::chrono::seconds(5));
    server_.pop_back();
  }
}

std::string PrivateSoundServer::pactl(const std::vector<std::string>& arguments) const {
  auto output = directory_ / ("pactl-" + std::to_string(commandCounter++) + ".out");
  std::vector<std::string> argv = {"pactl", "--server=" + address_};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  int status;
  {
    ChildProcess process(argv, clientEnvironment_, false, output);
    auto s = process.waitFor(std::chrono::seconds(10));
    status = s ? *s : (process.terminate(SIGKILL), -1);
  }
  auto text = readAll(output);
  std::filesystem::remove(output);
  if (status != 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::string command;
    for (const auto& a : arguments) command += " " + a;
    throw std::runtime_error("pactl" + command + " failed: " + text);
  }
  return text;
}

int PrivateSoundServer::loadModule(const std::string& name, const std::string& arguments) const {
  std::vector<std::string> argv = {"load-module", name};
  std::stringstream split(arguments);
  std::string word;
  while (split >> word) argv.push_back(word);
  return std::stoi(pactl(argv));
}

void PrivateSoundServer::unloadModule(int module) const {
  pactl({"unload-module", std::to_string(module)});
}

int PrivateSoundServer::addInputDevice(const std::string& name, int sampleRate, int channels) const {
  const int module =
      loadModule("module-remap-source", std::string("master=") + feedSink + ".monitor source_name=" + name +
                                            " rate=" + std::to_string(sampleRate) +
                                            " channels=" + std::to_string(channels));
  // PipeWire's pulse server lists the device a moment after the module.
  for (int attempt = 0; attempt < 200; ++attempt) {
    if (pactl({"list", "short", "sources"}).find(name + "\t") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return module;
}

namespace {

// The playback streams in `pactl list sink-inputs` that hold `needle` and already play to a sink
// (PipeWire's pulse server lists a stream a moment before its session manager links it).
std::size_t occurrences(const std::string& text, const std::string& needle) {
  std::size_t count = 0;
  const std::string header = "Sink Input #";
  for (auto at = text.find(header); at != std::string::npos;) {
    const auto next = text.find(header, at + header.size());
    const std::string block = text.substr(at, next == std::string::npos ? std::string::npos : next - at);
    const auto sink = block.find("\tSink: ");
    const bool linked = sink != std::string::npos &&
                        std::isdigit(static_cast<unsigned char>(block[sink + 7])) &&
                        block.compare(sink + 7, 10, "4294967295") != 0;
    if (linked && block.find(needle) != std::string::npos) ++count;
    at = next;
  }
  return count;
}

std::string processIdProperty(pid_t pid) {
  return "application.process.id = \"" + std::to_string(pid) + "\"";
}

}  // namespace

std::unique_ptr<TonePlayer> PrivateSoundServer::playTone(ToneOptions options) const {
  // Several players may pose as one application (one process id): wait for one stream more than before.
  const pid_t announcedBefore = options.announcedProcessId;
  const std::size_t before =
      announcedBefore > 0 ? occurrences(pactl({"list", "sink-inputs"}), processIdProperty(announcedBefore))
                          : 0;
  auto player = std::make_unique<TonePlayer>(options, clientEnvironment_);
  const pid_t announced = options.announcedProcessId > 0 ? options.announcedProcessId : player->processId();
  if (!waitForSinkInput(announced, std::chrono::seconds(5), before + 1)) {
    throw std::runtime_error("PrivateSoundServer: the player's stream did not appear");
  }
  return player;
}

bool PrivateSoundServer::waitForSinkInput(pid_t pid, std::chrono::milliseconds timeout,
                                          std::size_t count) const {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  const std::string needle = processIdProperty(pid);
  while (std::chrono::steady_clock::now() < deadline) {
    if (occurrences(pactl({"list", "sink-inputs"}), needle) >= count) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

}  // namespace testsupport
