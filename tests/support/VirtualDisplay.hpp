#pragma once
// A private X server (Xvfb) for window tests: started on a free display number, named in DISPLAY for
// this process while the object lives, stopped by the destructor. Without Xvfb the constructor throws
// an error naming the Debian packages to install.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "tests/support/ChildProcess.hpp"

namespace testsupport {

class VirtualDisplay {
 public:
  explicit VirtualDisplay(int width = 1920, int height = 1080);
  ~VirtualDisplay();
  VirtualDisplay(const VirtualDisplay&) = delete;
  VirtualDisplay& operator=(const VirtualDisplay&) = delete;

  const std::string& name() const { return name_; }  // ":N"
  // Ends the X server now with the signal (a crash, a logout that takes the display away), and waits until
  // it has gone: every client loses its connection.
  void end(int signal);

 private:
  std::filesystem::path directory_;
  std::unique_ptr<ChildProcess> server_;
  std::string name_;
  std::optional<std::string> previousDisplay_;
};

}  // namespace testsupport
