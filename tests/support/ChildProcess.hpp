#pragma once
// A child process for tests, started with posix_spawn, with its standard input optionally a pipe; and the
// fork of this process for tests whose child runs their own code.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/SanitizerTime.hpp"

namespace testsupport {

// A child process with its standard input optionally connected to a pipe.
class ChildProcess {
 public:
  // Starts argv[0] (looked up on PATH) with the given extra environment ("NAME=value"). Under
  // scripts/sanitize.sh (TONWICK_SANITIZER_REPORTS set) its sanitizer reports go into the script's folder.
  ChildProcess(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
               bool pipeStdin, const std::filesystem::path& outputFile = "/dev/null");
  // The same with no standard input, and its standard output and error into a pipe read from outputFd().
  struct PipedOutput {};
  ChildProcess(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
               PipedOutput);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  int stdinFd() const { return stdinFd_; }
  // The read end of the output pipe (PipedOutput), -1 otherwise; it stays the caller's to close.
  int outputFd() const { return outputFd_; }
  void closeStdin();
  // Sends the signal and waits up to the timeout, then SIGKILL. Returns the exit status.
  int terminate(int signal = 15,
                std::chrono::milliseconds timeout = sanitizerScaled(std::chrono::seconds(5)));
  // Waits for the process to end on its own; nullopt when it is still running after the timeout.
  std::optional<int> waitFor(std::chrono::milliseconds timeout);
  bool isRunning();

 private:
  pid_t pid_ = -1;
  int stdinFd_ = -1;
  int outputFd_ = -1;
  std::optional<int> status_;

  void start(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
             bool pipeStdin, const std::filesystem::path& outputFile, bool pipeOutput);
};

// fork() for a test whose child runs its own code and ends with _exit: under scripts/sanitize.sh the
// child's sanitizer reports go into the script's folder (as <folder>/<program>.<pid>), as a spawned
// child's do. Returns what fork returns.
pid_t forkChild();

}  // namespace testsupport
