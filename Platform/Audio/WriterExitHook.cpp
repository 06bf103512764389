#include "Platform/Audio/WriterExitHook.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "Platform/Audio/AudioFileSink.hpp"
#include "Platform/Foundation/Logging.hpp"

namespace audio {
namespace {

// The registry and the exit work are made on first use and never destroyed: a signal's thread may still
// use them while exit() destroys the program's statics.
std::mutex& registryMutex() {
  static auto* m = new std::mutex;
  return *m;
}

std::vector<AudioFileSink*>& registry() {
  static auto* sinks = new std::vector<AudioFileSink*>;
  return *sinks;
}

int signalPipe[2] = {-1, -1};

std::mutex& exitWorkMutex() {
  static auto* m = new std::mutex;
  return *m;
}

std::map<int, std::function<void()>>& exitWork() {
  static auto* work = new std::map<int, std::function<void()>>;
  return *work;
}

// The work stays locked while it runs: it cannot be removed (and what it uses destroyed) meanwhile.
void runExitWork() {
  std::lock_guard lock(exitWorkMutex());
  for (auto& [key, work] : exitWork()) work();
}

// The open files are finished and the work run once, by a signal's thread or by exit(), whichever comes
// first; the other waits until that run is over. (A once_flag has nothing to destroy at exit.)
std::once_flag endingOnce;

void finishOnce() {
  std::call_once(endingOnce, [] {
    finishOpenWritersForExit();
    runExitWork();
  });
}

extern "C" void onExitSignal(int signal) {
  const int saved = errno;
  const unsigned char byte = static_cast<unsigned char>(signal);
  [[maybe_unused]] const ssize_t n = ::write(signalPipe[1], &byte, 1);
  errno = saved;
}

void signalThread() {
  while (true) {
    unsigned char byte = 0;
    const ssize_t n = ::read(signalPipe[0], &byte, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    const int signal = byte;
    finishOnce();
    // End the process the way the signal would have without us, also when exit() had begun to end it.
    ::signal(signal, SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, signal);
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    ::kill(::getpid(), signal);
  }
}

}  // namespace

int addExitWork(std::function<void()> work) {
  static int lastKey = 0;
  std::lock_guard lock(exitWorkMutex());
  exitWork()[++lastKey] = std::move(work);
  return lastKey;
}

void removeExitWork(int key) {
  std::lock_guard lock(exitWorkMutex());
  exitWork().erase(key);
}

namespace detail {
void registerOpenWriter(AudioFileSink* sink) {
  std::lock_guard lock(registryMutex());
  registry().push_back(sink);
}

void unregisterOpenWriter(AudioFileSink* sink) {
  std::lock_guard lock(registryMutex());
  auto& sinks = registry();
  sinks.erase(std::remove(sinks.begin(), sinks.end(), sink), sinks.end());
}
}  // namespace detail

int finishOpenWritersForExit() {
  // The registry stays locked while finishing: a sink cannot be destroyed meanwhile.
  std::lock_guard lock(registryMutex());
  int finished = 0;
  for (AudioFileSink* sink : registry()) {
    if (!sink->isOpen()) continue;
    const auto status = sink->close();
    foundation::Logger("Audio", "WriterExitHook")
        .notice("finished " + sink->path().string() + " at exit" +
                (status ? " (status " + std::to_string(status) + ")" : std::string()));
    ++finished;
  }
  return finished;
}

void installExitSignalHandlers(std::initializer_list<int> signalNumbers) {
  static std::once_flag once;
  std::call_once(once, [] {
    // Built before the exit handler is registered, so it outlives the handler at exit: the process log the
    // finished files are told to.
    foundation::currentLogSink();
    std::atexit(finishOnce);
    if (::pipe2(signalPipe, O_CLOEXEC) != 0) return;
    // A handler must never block, even if the pipe were full.
    ::fcntl(signalPipe[1], F_SETFL, ::fcntl(signalPipe[1], F_GETFL) | O_NONBLOCK);
    std::thread(signalThread).detach();
  });
  if (signalPipe[1] < 0) return;
  const std::initializer_list<int> defaults = {SIGINT, SIGTERM, SIGHUP};
  for (int signal : (signalNumbers.size() ? signalNumbers : defaults)) {
    struct sigaction action {};
    action.sa_handler = onExitSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(signal, &action, nullptr);
  }
}

}  // namespace audio
