#pragma once
// What the machine is, read from /proc, /sys and /etc/os-release.

#include <cstdint>
#include <string>

namespace foundation {

struct OperatingSystemVersion {
  std::string name;       // PRETTY_NAME, e.g. "Debian GNU/Linux 12 (bookworm)"
  std::string id;         // ID, e.g. "debian"
  std::string versionId;  // VERSION_ID, e.g. "12"
  std::string kernel;     // uname release
};

struct SystemInfo {
  static int activeProcessorCount();                // CPUs this process may run on
  static int physicalProcessorCount();              // online CPUs of the machine
  static std::uint64_t physicalMemoryBytes();       // MemTotal
  static std::uint64_t availableMemoryBytes();      // MemAvailable
  static std::uint64_t processResidentBytes();      // VmRSS of this process
  static std::uint64_t processPeakResidentBytes();  // VmHWM of this process
  static std::string cpuModelName();                // "model name" of /proc/cpuinfo, or the machine
  static std::string machineArchitecture();         // uname machine: "x86_64"
  static std::string hostName();
  static OperatingSystemVersion operatingSystem();
  // Parses os-release text (for tests and for operatingSystem()).
  static OperatingSystemVersion parseOsRelease(const std::string& text);
  static bool cpuHasAvx2Fma();
  static bool cpuHasAvx512();
};

}  // namespace foundation
