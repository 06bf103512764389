#include "tests/support/PrivateSoundServer.hpp"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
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

bool PrivateSoundServer::isAvailable() {
  return onPath("pulseaudio") && onPath("pactl") && onPath("pacat") && onPath("parec");
}

PrivateSoundServer::PrivateSoundServer() {
  // A short folder: the socket path must stay below 108 bytes.
  char pattern[] = "/tmp/tws.XXXXXX";
  if (!mkdtemp(pattern)) throw std::runtime_error("PrivateSoundServer: mkdtemp failed");
  directory_ = pattern;
  for (const char* sub : {"home", "config", "state", "run", "run/pulse"}) {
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
  std::vector<std::string> serverEnvironment = {"HOME=" + d + "/home",
                                                "XDG_CONFIG_HOME=" + d + "/config",
                                                "XDG_RUNTIME_DIR=" + d + "/run",
                                                "PULSE_RUNTIME_PATH=" + d + "/run/pulse",
                                                "PULSE_STATE_PATH=" + d + "/state",
                                                "PULSE_CLIENTCONFIG=" + clientConf.string()};
  clientEnvironment_ = {"PULSE_SERVER=" + address_, "PULSE_CLIENTCONFIG=" + clientConf.string(),
                        "HOME=" + d + "/home", "XDG_CONFIG_HOME=" + d + "/config",
                        "XDG_RUNTIME_DIR=" + d + "/run"};

  server_ = std::make_unique<ChildProcess>(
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
              " source_properties=device.description=Test-Microphone"},
      serverEnvironment, false, directory_ / "server.log");

  // Ready when pactl answers (about 0.1 s; much longer on a cold, loaded machine, hence the generous bound).
  bool ready = false;
  const auto readyBy = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!ready && std::chrono::steady_clock::now() < readyBy) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
    if (!server_->isRunning()) break;
    try {
      pactl({"info"});
      ready = true;
    } catch (const std::exception&) {
    }
  }
  if (!ready) {
    auto log = readAll(directory_ / "server.log");
    server_.reset();
    std::filesystem::remove_all(directory_);
    throw std::runtime_error("PrivateSoundServer: the server did not start:\n" + log);
  }
  pactl({"set-default-sink", speakerSink});
  pactl({"set-default-source", microphoneSource});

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
  if (!reading) {
    stop();
    std::filesystem::remove_all(directory_);
    throw std::runtime_error("PrivateSoundServer: the monitor readers (parec) did not attach");
  }
  for (const char* sink : {speakerSink, feedSink}) {
    pactl({"suspend-sink", sink, "1"});
    pactl({"suspend-sink", sink, "0"});
  }

  if (const char* previous = std::getenv("PULSE_SERVER")) previousPulseServer_ = previous;
  if (const char* previous = std::getenv("PULSE_CLIENTCONFIG")) previousClientConfig_ = previous;
  setenv("PULSE_SERVER", address_.c_str(), 1);
  setenv("PULSE_CLIENTCONFIG", clientConf.c_str(), 1);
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

void PrivateSoundServer::stop() {
  keepAlive_.clear();
  if (server_) {
    server_->terminate(SIGTERM, std::chrono::seconds(5));
    server_.reset();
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

std::unique_ptr<TonePlayer> PrivateSoundServer::playTone(ToneOptions options) const {
  auto player = std::make_unique<TonePlayer>(options, clientEnvironment_);
  const pid_t announced = options.announcedProcessId > 0 ? options.announcedProcessId : player->processId();
  if (!waitForSinkInput(announced)) {
    throw std::runtime_error("PrivateSoundServer: the player's stream did not appear");
  }
  return player;
}

bool PrivateSoundServer::waitForSinkInput(pid_t pid, std::chrono::milliseconds timeout) const {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  const std::string needle = "application.process.id = \"" + std::to_string(pid) + "\"";
  while (std::chrono::steady_clock::now() < deadline) {
    if (pactl({"list", "sink-inputs"}).find(needle) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

}  // namespace testsupport
