/*
 * Builds the one-line host description and reads the process's resident memory from Linux /proc
 * files. summary() takes the kernel release and machine from uname, the OS name, core counts and
 * memory size from the platform layer, and the chip name from /proc/cpuinfo or the device-tree
 * model. A piece that cannot be read falls back to "unknown" text instead of failing. logOnce goes
 * through the shared SystemInfoReporter, whose mutex-guarded flag lets only the first caller log.
 */
#include "Sonarch/Shared/SystemInfo.hpp"

#include <sys/utsname.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "Platform/Foundation/FileSystem.hpp"
#include "Platform/Foundation/SystemInfo.hpp"

namespace Sonarch {
namespace {

// Finds the first line that starts with "<key>:" and scales its number by 1024, so "VmRSS:   2048
// kB" gives 2097152 bytes. A matching line without a readable number gives nullopt rather than a
// search for a later match.
std::optional<std::uint64_t> statusKilobytes(const std::string& key) {
  std::ifstream in("/proc/self/status");
  if (!in) return std::nullopt;
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key + ":", 0) != 0) continue;
    std::istringstream fields(line.substr(key.size() + 1));
    std::uint64_t kilobytes = 0;
    if (fields >> kilobytes) return kilobytes * 1024;
    return std::nullopt;
  }
  return std::nullopt;
}

std::optional<std::string> readTrimmed(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  // Trailing NUL, newline and space bytes are stripped, so a NUL-terminated or newline-terminated
  // value reads as plain text; text that is empty after stripping gives nullopt.
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  while (!text.empty() && (text.back() == '\0' || text.back() == '\n' || text.back() == ' ')) text.pop_back();
  if (text.empty()) return std::nullopt;
  return text;
}

}  // namespace

std::string SystemInfo::chipName(const std::string& cpuinfo, const std::optional<std::string>& deviceModel) {
  std::istringstream lines(cpuinfo);
  std::string line;
  while (std::getline(lines, line)) {
    // Only lines that begin with "model name" count, and the first one with text after its colon
    // wins, so repeated entries for each core are never compared.
    if (line.rfind("model name", 0) != 0) continue;
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    const auto start = line.find_first_not_of(" \t", colon + 1);
    if (start != std::string::npos) return line.substr(start);
  }
  if (deviceModel && !deviceModel->empty()) return *deviceModel;
  return "UnknownChip";
}

std::string SystemInfo::memoryText(std::uint64_t bytes) {
  static const char* units[] = {"bytes", "KB", "MB", "GB", "TB"};
  double value = static_cast<double>(bytes);
  int unit = 0;
  // Divides by 1024 until the value is under 1024 or the unit is TB: 25232932864 bytes takes three
  // divisions to 23.5, giving GB.
  while (value >= 1024.0 && unit < 4) {
    value /= 1024.0;
    ++unit;
  }
  // Under 1024 bytes the exact integer is printed with no decimal.
  if (unit == 0) return std::to_string(bytes) + " bytes";
  // Rounded to one decimal, and a whole result drops the ".0", so 17179869184 bytes prints "16 GB"
  // rather than "16.0 GB".
  const double tenths = std::round(value * 10.0) / 10.0;
  char text[64];
  if (tenths == std::floor(tenths))
    std::snprintf(text, sizeof text, "%.0f %s", tenths, units[unit]);
  else
    std::snprintf(text, sizeof text, "%.1f %s", tenths, units[unit]);
  return text;
}

std::string SystemInfo::summary() {
  utsname u{};
  // A failed uname makes both the release and the machine read "unknown".
  const bool haveUname = ::uname(&u) == 0;
  const auto os = foundation::SystemInfo::operatingSystem();
  std::string line = "Linux " + std::string(haveUname ? u.release : "unknown");
  if (!os.name.empty()) line += " (" + os.name + ")";
  line += ", arch=" + std::string(haveUname ? u.machine : "unknown");
  std::string cpuinfo;
  try {
    // A failed read leaves cpuinfo empty, so chipName falls through to the device-tree model or
    // "UnknownChip".
    cpuinfo = foundation::readFile("/proc/cpuinfo");
  } catch (const std::exception&) {
  }
  line += ", chip=" + chipName(cpuinfo, readTrimmed("/proc/device-tree/model"));
  line += ", cores=" + std::to_string(foundation::SystemInfo::activeProcessorCount()) + "/" +
          std::to_string(foundation::SystemInfo::physicalProcessorCount());
  line += ", mem=" + memoryText(foundation::SystemInfo::physicalMemoryBytes());
  return line;
}

std::optional<std::uint64_t> SystemInfo::currentResidentMemoryBytes() {
  return statusKilobytes("VmRSS");
}

std::optional<std::uint64_t> SystemInfo::peakResidentMemoryBytes() {
  return statusKilobytes("VmHWM");
}

void SystemInfo::logOnce(const AppLogger& logger) {
  SystemInfoReporter::shared().logIfNeeded(logger);
}

SystemInfoReporter& SystemInfoReporter::shared() {
  static SystemInfoReporter instance;
  return instance;
}

void SystemInfoReporter::logIfNeeded(const AppLogger& logger) {
  {
    // Only the test and set of the flag happen under the lock; the uname and /proc reads and the
    // log call run after it is released.
    std::lock_guard lock(mutex_);
    if (didLog_) return;
    didLog_ = true;
  }
  logger.info("Host environment: " + SystemInfo::summary());
}

}  // namespace Sonarch
