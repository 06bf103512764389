#pragma once
// Facts about the host, each read once per process. On Linux the hardware model is the DMI product
// name and the processor facts come from /proc/cpuinfo; a fact that cannot be read is empty.

#include <string>
#include <string_view>

namespace Parlatrix {

class ProcessInfo {
 public:
  static const std::string& hwModel();
  static const std::string& processor();
  static const std::string& cores();
  static const std::string& threads();
  static const std::string& vendor();
  static const std::string& family();

  // A host fact by its sysctl-style name ("hw.model", "machdep.cpu.brand_string",
  // "machdep.cpu.core_count", "machdep.cpu.thread_count", "machdep.cpu.vendor", "machdep.cpu.family");
  // empty for a name without a Linux counterpart or a failed read.
  static std::string stringFromSysctl(std::string_view name);
};

}  // namespace Parlatrix
