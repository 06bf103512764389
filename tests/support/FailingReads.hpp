#pragma once
// Refuses the reads of one file once failAfter() is called, as a failing drive does partway through
// (here the kernel refuses them, through its permission events for file access; root only). Every
// read(2)/pread(2) of the file by any process is one event; made with FAN_OPEN_PERM, the opens of the
// file are refused instead (every open(2) is one event), as a drive that no longer lets it be opened.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/fanotify.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <limits>
#include <thread>

namespace testsupport {

class FailingReads {
 public:
  explicit FailingReads(const std::filesystem::path& file, std::uint64_t refused = FAN_ACCESS_PERM) {
    fan_ = fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY | O_CLOEXEC);
    stop_ = eventfd(0, EFD_CLOEXEC);
    if (fan_ < 0 || stop_ < 0 || fanotify_mark(fan_, FAN_MARK_ADD, refused, AT_FDCWD, file.c_str()) != 0) {
      ADD_FAILURE() << "cannot watch reads of " << file
                    << " (the tests run as root): " << std::strerror(errno);
      return;
    }
    thread_ = std::thread([this] { answer(); });
  }
  ~FailingReads() {
    if (thread_.joinable()) {
      const std::uint64_t one = 1;
      [[maybe_unused]] const auto n = ::write(stop_, &one, sizeof one);
      thread_.join();
    }
    if (fan_ >= 0) ::close(fan_);
    if (stop_ >= 0) ::close(stop_);
  }
  FailingReads(const FailingReads&) = delete;
  FailingReads& operator=(const FailingReads&) = delete;

  // Every read (or open) after the next `reads` fails.
  void failAfter(int reads) { allowed_ = reads_.load() + reads; }
  // Reads (or opens) of the file so far (allowed or refused).
  int reads() const { return reads_.load(); }

 private:
  void answer() {
    alignas(fanotify_event_metadata) char buffer[4096];
    pollfd fds[2] = {{fan_, POLLIN, 0}, {stop_, POLLIN, 0}};
    while (::poll(fds, 2, -1) >= 0 && !(fds[1].revents & POLLIN)) {
      const ssize_t length = ::read(fan_, buffer, sizeof buffer);
      if (length <= 0) continue;
      auto* event = reinterpret_cast<fanotify_event_metadata*>(buffer);
      for (ssize_t left = length; FAN_EVENT_OK(event, left); event = FAN_EVENT_NEXT(event, left)) {
        fanotify_response response{event->fd, ++reads_ > allowed_ ? std::uint32_t(FAN_DENY) : FAN_ALLOW};
        [[maybe_unused]] const auto n = ::write(fan_, &response, sizeof response);
        ::close(event->fd);
      }
    }
  }

  std::atomic<int> allowed_{std::numeric_limits<int>::max()};
  std::atomic<int> reads_{0};
  int fan_ = -1, stop_ = -1;
  std::thread thread_;
};

}  // namespace testsupport
