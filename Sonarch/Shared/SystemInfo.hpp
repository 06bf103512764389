#pragma once
// The machine the engine runs on, in one line, and the process's resident memory.
//   Linux 6.1.0-18-amd64 (Debian GNU/Linux 12 (bookworm)), arch=x86_64, chip=AMD EPYC 7B13,
//   cores=8/8, mem=23.5 GB

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "Sonarch/Shared/AppLogger.hpp"

namespace Sonarch {

class SystemInfo {
 public:
  SystemInfo() = delete;

  // Never fails; pieces that cannot be read fall back as described in the helpers below.
  static std::string summary();
  // VmRSS / VmHWM of /proc/self/status; nullopt when it cannot be read.
  static std::optional<std::uint64_t> currentResidentMemoryBytes();
  static std::optional<std::uint64_t> peakResidentMemoryBytes();
  // Logs "Host environment: " + summary() at info level through `logger`, once per process.
  static void logOnce(const AppLogger& logger);

  // The processor's name: the "model name" of /proc/cpuinfo text, else the device-tree model (boards
  // whose cpuinfo names no model), else "UnknownChip".
  static std::string chipName(const std::string& cpuinfo, const std::optional<std::string>& deviceModel);
  // A memory size in binary units, as people read it: "16 GB", "23.5 GB", "512 MB".
  static std::string memoryText(std::uint64_t bytes);
};

// Logs the host line once. The flag is set before the summary is computed, so a second caller that
// arrives meanwhile does nothing.
class SystemInfoReporter {
 public:
  static SystemInfoReporter& shared();
  void logIfNeeded(const AppLogger& logger);

 private:
  std::mutex mutex_;
  bool didLog_ = false;
};

}  // namespace Sonarch
