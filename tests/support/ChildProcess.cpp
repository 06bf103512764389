/*
 * Starts child processes for tests with posix_spawnp and follows them until they end. Both
 * constructors go through start(), which connects standard input to a pipe or /dev/null and
 * standard output to a file or a pipe, with standard error a copy of output. The child runs in its
 * own process group with an empty signal mask, and its environment is the parent's merged with the
 * extras. waitFor polls waitpid and stores the result in status_; isRunning, terminate and the
 * destructor consult it, so a child is reaped once, and the destructor kills one not yet reaped.
 * forkChild is the fork counterpart that sends sanitizer reports to the same folder.
 */
#include "tests/support/ChildProcess.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#include <sanitizer/common_interface_defs.h>
#endif

extern char** environ;

namespace testsupport {

namespace {

// Keeps each inherited entry unless an extra one sets the same name, then appends the extras, so
// an extra always replaces an inherited value.
std::vector<std::string> mergedEnvironment(const std::vector<std::string>& extra) {
  std::vector<std::string> result;
  for (char** e = environ; e && *e; ++e) {
    std::string entry(*e);
    // The prefix keeps its '=', so an extra "PATHX=..." does not override "PATH".
    auto name = entry.substr(0, entry.find('=') + 1);
    bool overridden = false;
    for (const auto& x : extra) {
      if (x.compare(0, name.size(), name) == 0) overridden = true;
    }
    if (!overridden) result.push_back(std::move(entry));
  }
  result.insert(result.end(), extra.begin(), extra.end());
  return result;
}

// Under scripts/sanitize.sh the child's sanitizer reports go into the script's folder of reports (as
// <folder>/<program>.<pid>), where the script finds them and fails the run: the child's own output often
// goes nowhere, or is read by the test for other lines.
void sendReportsToFolder(std::vector<std::string>& environment, const std::string& program) {
  const char* folder = std::getenv("TONWICK_SANITIZER_REPORTS");
  // Unset or empty means no report folder: the environment is left as merged.
  if (!folder || !*folder) return;
  // Only the program's file name is used; the sanitizer appends ".<pid>" itself.
  const std::string path =
      (std::filesystem::path(folder) / std::filesystem::path(program).filename()).string();
  // Each of the three option variables is edited in place, or added as a bare "NAME=" if absent.
  for (const std::string name : {"TSAN_OPTIONS=", "ASAN_OPTIONS=", "UBSAN_OPTIONS="}) {
    auto it = std::find_if(environment.begin(), environment.end(),
                           [&](const std::string& e) { return e.starts_with(name); });
    if (it == environment.end()) it = environment.insert(environment.end(), name);
    // The last setting of an option wins: this one, after the caller's.
    *it += (it->size() > name.size() ? " " : "") + std::string("log_path=") + path;
  }
}

}  // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
                           bool pipeStdin, const std::filesystem::path& outputFile) {
  start(argv, environment, pipeStdin, outputFile, false);
}

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
                           PipedOutput) {
  start(argv, environment, false, "/dev/null", true);
}

void ChildProcess::start(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
                         bool pipeStdin, const std::filesystem::path& outputFile, bool pipeOutput) {
  if (argv.empty()) throw std::invalid_argument("ChildProcess: no program");
  int pipeFds[2] = {-1, -1};
  // O_CLOEXEC keeps the parent's pipe ends out of this and later children; the dup2 onto 0 or 1
  // gives the child copies without the flag.
  if (pipeStdin && pipe2(pipeFds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  int outputFds[2] = {-1, -1};
  // If the output pipe fails, the stdin pipe already made is closed before throwing.
  if (pipeOutput && pipe2(outputFds, O_CLOEXEC) != 0) {
    if (pipeStdin) {
      close(pipeFds[0]);
      close(pipeFds[1]);
    }
    throw std::runtime_error("pipe failed");
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (pipeStdin) {
    posix_spawn_file_actions_adddup2(&actions, pipeFds[0], 0);
  } else {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  }
  if (pipeOutput) {
    posix_spawn_file_actions_adddup2(&actions, outputFds[1], 1);
  } else {
    // Output is appended and created with mode 0600, so several children can share one log file.
    posix_spawn_file_actions_addopen(&actions, 1, outputFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  }
  // File actions run in order, so this must follow the setup of descriptor 1: it copies whatever 1
  // has become.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);

  // Children get their own process group so a signal to the test runner's group does not stop them
  // half-way and so they can be told apart from the test process.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK);
  // Group 0 means a new group whose id is the child's pid.
  posix_spawnattr_setpgroup(&attributes, 0);
  sigset_t none;
  sigemptyset(&none);
  // The child would otherwise inherit the signals blocked in the spawning thread.
  posix_spawnattr_setsigmask(&attributes, &none);

  std::vector<char*> args;
  // posix_spawnp takes char* arrays; the strings in argv and env live until the call returns.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  auto env = mergedEnvironment(environment);
  sendReportsToFolder(env, argv[0]);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  // posix_spawnp returns an error number instead of setting errno, hence strerror(rc).
  int rc = posix_spawnp(&pid_, argv[0].c_str(), &actions, &attributes, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  // The parent closes the child's pipe ends: the child then sees end of input once closeStdin
  // runs, and outputFd reads end of file once the child exits.
  if (pipeStdin) close(pipeFds[0]);
  if (pipeOutput) close(outputFds[1]);
  if (rc != 0) {
    if (pipeStdin) close(pipeFds[1]);
    if (pipeOutput) close(outputFds[0]);
    // The pid's value is unspecified after a failed spawn.
    pid_ = -1;
    throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(rc));
  }
  stdinFd_ = pipeStdin ? pipeFds[1] : -1;
  outputFd_ = pipeOutput ? outputFds[0] : -1;
}

ChildProcess::~ChildProcess() {
  closeStdin();
  // A stored status means the child was already reaped, so only a live, unreaped child is killed.
  if (pid_ > 0 && !status_) terminate(SIGKILL);
}

void ChildProcess::closeStdin() {
  if (stdinFd_ >= 0) {
    close(stdinFd_);
    stdinFd_ = -1;
  }
}

std::optional<int> ChildProcess::waitFor(std::chrono::milliseconds timeout) {
  // A reaped child cannot be waited for again, so the stored status is returned.
  if (status_) return status_;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    // WNOHANG polling every 5 ms until the deadline; a zero timeout checks once.
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      status_ = status;
      return status_;
    }
    // A waitpid error other than an interrupted call is stored as -1, so later calls stop polling
    // too.
    if (r < 0 && errno != EINTR) {
      status_ = -1;
      return status_;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

bool ChildProcess::isRunning() {
  return pid_ > 0 && !waitFor(std::chrono::milliseconds(0));
}

// Returns -1 for a child never started, or the stored status if already reaped. Otherwise it sends
// the signal (default 15, SIGTERM), waits, then sends SIGKILL and waits up to a scaled 5 s, giving
// -1 if the child still has not ended.
int ChildProcess::terminate(int signal, std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return -1;
  if (status_) return *status_;
  ::kill(pid_, signal);
  if (auto s = waitFor(timeout)) return *s;
  ::kill(pid_, SIGKILL);
  return waitFor(sanitizerScaled(std::chrono::seconds(5))).value_or(-1);
}

pid_t forkChild() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // Made before the fork: the child only hands it to the runtime (which copies it). The options were read
  // as this process started; the report path is the one that can still change.
  const char* folder = std::getenv("TONWICK_SANITIZER_REPORTS");
  // The program name comes from /proc/self/exe; an empty path means no report folder is set.
  const std::string path =
      folder && *folder
          ? (std::filesystem::path(folder) / std::filesystem::read_symlink("/proc/self/exe").filename())
                .string()
          : std::string();
  const pid_t pid = ::fork();
  // Only the child (pid 0) redirects its reports; the parent's stay where they were.
  if (pid == 0 && !path.empty()) __sanitizer_set_report_path(path.c_str());
  return pid;
#else
  return ::fork();
#endif
}

}  // namespace testsupport
