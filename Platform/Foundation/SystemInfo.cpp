/*
 * Reads machine and process facts from Linux sources: /proc files for memory and the CPU model,
 * sched_getaffinity and sysconf for processor counts, uname for architecture, host name and
 * kernel, and os-release text for the distribution. Every function is stateless and falls back to
 * a default (0, 1, "unknown", "localhost", "Linux" or the architecture) when its source cannot be
 * read.
 */
#include "Platform/Foundation/SystemInfo.hpp"

#include <sched.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace foundation {

namespace {

// The value in kB of a "Key:   123 kB" line of a /proc file, in bytes.
std::uint64_t procKilobytes(const char* file, const std::string& key) {
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    // rfind at position 0 is a prefix test, and the colon is included so a key cannot match a
    // longer key that starts the same way.
    if (line.rfind(key + ":", 0) == 0) {
      std::istringstream fields(line.substr(key.size() + 1));
      std::uint64_t kb = 0;
      // Extraction skips the blanks and stops at " kB", so "MemTotal:  16384 kB" yields 16384 *
      // 1024 = 16777216 bytes; an unparsable value stays 0.
      fields >> kb;
      return kb * 1024;
    }
  }
  // A missing file or key gives 0.
  return 0;
}

std::string unquote(std::string value) {
  // Quotes are stripped only when the same quote character opens and closes the value, so 'a b'
  // becomes a b.
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
    value = value.substr(1, value.size() - 2);
  std::string out;
  for (std::size_t i = 0; i < value.size(); ++i) {
    // A backslash is dropped and the next character is kept literally, so a\"b becomes a"b; a lone
    // backslash at the end is kept.
    if (value[i] == '\\' && i + 1 < value.size()) ++i;
    out += value[i];
  }
  return out;
}

}  // namespace

int SystemInfo::activeProcessorCount() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // Affinity counts only the CPUs this process may run on, which can be fewer than the online
  // CPUs.
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return n;
  }
  return physicalProcessorCount();
}

int SystemInfo::physicalProcessorCount() {
  long n = sysconf(_SC_NPROCESSORS_ONLN);
  // sysconf returns -1 on failure, and at least 1 is reported in that case.
  return n > 0 ? static_cast<int>(n) : 1;
}

std::uint64_t SystemInfo::physicalMemoryBytes() {
  return procKilobytes("/proc/meminfo", "MemTotal");
}
std::uint64_t SystemInfo::availableMemoryBytes() {
  return procKilobytes("/proc/meminfo", "MemAvailable");
}
std::uint64_t SystemInfo::processResidentBytes() {
  return procKilobytes("/proc/self/status", "VmRSS");
}
std::uint64_t SystemInfo::processPeakResidentBytes() {
  return procKilobytes("/proc/self/status", "VmHWM");
}

std::string SystemInfo::cpuModelName() {
  std::ifstream in("/proc/cpuinfo");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("model name", 0) == 0) {
      auto colon = line.find(':');
      if (colon != std::string::npos) {
        auto start = line.find_first_not_of(" \t", colon + 1);
        if (start != std::string::npos) return line.substr(start);
      }
    }
  }
  return machineArchitecture();
}

std::string SystemInfo::machineArchitecture() {
  utsname u{};
  return uname(&u) == 0 ? u.machine : "unknown";
}

std::string SystemInfo::hostName() {
  utsname u{};
  return uname(&u) == 0 ? u.nodename : "localhost";
}

OperatingSystemVersion SystemInfo::parseOsRelease(const std::string& text) {
  OperatingSystemVersion v;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    auto eq = line.find('=');
    // Lines without '=' and comment lines are skipped; reading line[0] is in range because a found
    // '=' means the line is not empty.
    if (eq == std::string::npos || line[0] == '#') continue;
    std::string key = line.substr(0, eq), value = unquote(line.substr(eq + 1));
    // NAME fills the name only while no PRETTY_NAME has been seen, and a later PRETTY_NAME still
    // replaces it.
    if (key == "PRETTY_NAME")
      v.name = value;
    else if (key == "ID")
      v.id = value;
    else if (key == "VERSION_ID")
      v.versionId = value;
    else if (key == "NAME" && v.name.empty())
      v.name = value;
  }
  if (v.name.empty()) v.name = "Linux";
  return v;
}

OperatingSystemVersion SystemInfo::operatingSystem() {
  std::ifstream in("/etc/os-release");
  // If neither location opens, the parsed text is empty and the name becomes "Linux".
  if (!in) in.open("/usr/lib/os-release");
  std::stringstream text;
  text << in.rdbuf();
  OperatingSystemVersion v = parseOsRelease(text.str());
  utsname u{};
  if (uname(&u) == 0) v.kernel = u.release;
  return v;
}

bool SystemInfo::cpuHasAvx2Fma() {
#if defined(__x86_64__) || defined(__i386__)
  // Initialises the CPU feature data that __builtin_cpu_supports reads, which matters when this
  // runs before normal startup, as in static initialisers.
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
#else
  return false;
#endif
}

bool SystemInfo::cpuHasAvx512() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_cpu_init();
  // All three AVX-512 subsets must be present for true.
  return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
         __builtin_cpu_supports("avx512vl");
#else
  return false;
#endif
}

}  // namespace foundation
