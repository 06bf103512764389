#include "tests/support/VirtualDisplay.hpp"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <thread>

namespace testsupport {

namespace {
bool onPath(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::string paths = path ? path : "/usr/bin:/bin";
  std::size_t start = 0;
  while (start <= paths.size()) {
    const auto end = paths.find(':', start);
    const std::string dir = paths.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (!dir.empty() && ::access((dir + "/" + program).c_str(), X_OK) == 0) return true;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return false;
}
}  // namespace

VirtualDisplay::VirtualDisplay(int width, int height) {
  if (!onPath("Xvfb"))
    throw std::runtime_error(
        "Xvfb is not installed: the window tests need the Debian packages xvfb and xauth");
  char pattern[] = "/tmp/twx.XXXXXX";
  if (!::mkdtemp(pattern)) throw std::runtime_error("cannot make a folder for Xvfb");
  directory_ = pattern;
  const auto out = directory_ / "display";
  // -displayfd 1: Xvfb picks a free display number and writes it to standard output when ready. Its
  // messages land in the same file, and two servers starting at once may both pick one number (the
  // loser exits): only a whole line of digits counts, and a server that ended is started again.
  for (int attempt = 0; attempt < 5 && name_.empty(); ++attempt) {
    std::filesystem::remove(out);
    server_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{"Xvfb", "-displayfd", "1", "-screen", "0",
                                 std::to_string(width) + "x" + std::to_string(height) + "x24", "-nolisten",
                                 "tcp", "-noreset", "+extension", "GLX"},
        std::vector<std::string>{}, false, out);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      std::ifstream in(out);
      std::string line;
      bool found = false;
      while (std::getline(in, line) && !in.eof()) {
        if (!line.empty() && line.find_first_not_of("0123456789") == std::string::npos) {
          name_ = ":" + line;
          found = true;
          break;
        }
      }
      if (found || !server_->isRunning()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (name_.empty()) server_.reset();
  }
  if (name_.empty()) throw std::runtime_error("Xvfb did not start");
  if (const char* previous = std::getenv("DISPLAY")) previousDisplay_ = previous;
  ::setenv("DISPLAY", name_.c_str(), 1);
}

void VirtualDisplay::end(int signal) {
  if (server_) server_->terminate(signal);
}

VirtualDisplay::~VirtualDisplay() {
  if (server_) server_->terminate(15);  // a clean end removes its lock file and socket
  server_.reset();
  if (previousDisplay_)
    ::setenv("DISPLAY", previousDisplay_->c_str(), 1);
  else
    ::unsetenv("DISPLAY");
  std::error_code ignored;
  std::filesystem::remove_all(directory_, ignored);
}

}  // namespace testsupport
