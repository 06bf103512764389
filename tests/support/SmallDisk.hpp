#pragma once
// A small drive of its own (a tmpfs mounted by the test; root only), so that the disk really fills:
// writes fail with ENOSPC. readOnly() remounts it read-only, as a drive that went read-only is.

#include <gtest/gtest.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

namespace testsupport {

class SmallDisk {
 public:
  SmallDisk(const std::filesystem::path& at, std::size_t bytes) : path_(at) {
    std::filesystem::create_directories(at);
    const std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
    if (::mount("tonwick-small-disk", at.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0)
      ADD_FAILURE() << "cannot mount a small tmpfs at " << at
                    << " (run the tests as root): " << std::strerror(errno);
  }
  ~SmallDisk() { ::umount2(path_.c_str(), MNT_DETACH); }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  void readOnly() {
    if (::mount(nullptr, path_.c_str(), nullptr, MS_REMOUNT | MS_RDONLY | MS_NOSUID | MS_NODEV, nullptr) != 0)
      ADD_FAILURE() << "cannot make " << path_ << " read-only: " << std::strerror(errno);
  }

 private:
  std::filesystem::path path_;
};

}  // namespace testsupport
