/*
 * Reads host facts on Linux under sysctl-style names. The DMI product name comes from a sysfs
 * file, and CPU text fields come from the first matching /proc/cpuinfo line. The core count comes
 * from distinct physical id and core id pairs, falling back to the online processor count. Every
 * read text passes through repairUtf8. The public accessors cache their value in function-local
 * statics, so only the first call reads the system.
 */
#include "Parlatrix/Utilities/ProcessInfo.hpp"

#include <unistd.h>

#include <fstream>
#include <set>
#include <sstream>

#include "Platform/Tokenizers/ByteLevel.hpp"

namespace Parlatrix {

namespace {
std::string firstLine(const char* path) {
  std::ifstream in(path);
  std::string line;
  // A missing or empty file gives an empty string. Only the first line is kept, with trailing
  // spaces and CR removed.
  if (!in || !std::getline(in, line)) return {};
  while (!line.empty() && (line.back() == ' ' || line.back() == '\n' || line.back() == '\r')) line.pop_back();
  return tokenizers::repairUtf8(line);
}

// The value of the first "key : value" line of /proc/cpuinfo.
std::string cpuinfo(std::string_view key) {
  std::ifstream in("/proc/cpuinfo");
  std::string line;
  while (std::getline(in, line)) {
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.pop_back();
    if (name != key) continue;
    std::string value = line.substr(colon + 1);
    if (!value.empty() && value.front() == ' ') value.erase(0, 1);
    return tokenizers::repairUtf8(value);
  }
  return {};
}

std::string physicalCores() {
  std::ifstream in("/proc/cpuinfo");
  std::string line, physical;
  std::set<std::string> cores;
  while (std::getline(in, line)) {
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.pop_back();
    // The value starts two characters after the colon, skipping ": "; a line that ends at the
    // colon gives an empty value.
    std::string value = colon + 2 <= line.size() ? line.substr(colon + 2) : "";
    if (name == "physical id") physical = value;
    // Pairing each core id with the physical id last seen counts equal core ids on different
    // sockets separately and sibling threads once. For example, 2 sockets with 4 cores of 2
    // threads each gives 8.
    if (name == "core id") cores.insert(physical + "/" + value);
  }
  // With no core id lines, the online logical processor count is used, and a failed sysconf gives
  // an empty string.
  if (!cores.empty()) return std::to_string(cores.size());
  long online = sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? std::to_string(online) : std::string();
}
}  // namespace

std::string ProcessInfo::stringFromSysctl(std::string_view name) {
  if (name == "hw.model") return firstLine("/sys/class/dmi/id/product_name");
  if (name == "machdep.cpu.brand_string") return cpuinfo("model name");
  if (name == "machdep.cpu.vendor") return cpuinfo("vendor_id");
  if (name == "machdep.cpu.family") return cpuinfo("cpu family");
  if (name == "machdep.cpu.core_count") return physicalCores();
  if (name == "machdep.cpu.thread_count") {
    long online = sysconf(_SC_NPROCESSORS_ONLN);
    return online > 0 ? std::to_string(online) : std::string();
  }
  return {};
}

const std::string& ProcessInfo::hwModel() {
  // Read on the first call only; later calls return the same string.
  static const std::string value = stringFromSysctl("hw.model");
  return value;
}
const std::string& ProcessInfo::processor() {
  static const std::string value = stringFromSysctl("machdep.cpu.brand_string");
  return value;
}
const std::string& ProcessInfo::cores() {
  static const std::string value = stringFromSysctl("machdep.cpu.core_count");
  return value;
}
const std::string& ProcessInfo::threads() {
  static const std::string value = stringFromSysctl("machdep.cpu.thread_count");
  return value;
}
const std::string& ProcessInfo::vendor() {
  static const std::string value = stringFromSysctl("machdep.cpu.vendor");
  return value;
}
const std::string& ProcessInfo::family() {
  static const std::string value = stringFromSysctl("machdep.cpu.family");
  return value;
}

}  // namespace Parlatrix
