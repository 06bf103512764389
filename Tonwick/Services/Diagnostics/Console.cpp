#include "Tonwick/Services/Diagnostics/Console.hpp"

#include <cstdio>
#include <mutex>
#include <string>

namespace Tonwick {

// Each line and its newline go out in one fwrite under a static mutex and are flushed at once.
void Console::print(std::string_view line) {
  static std::mutex mutex;
  std::string text(line);
  text += '\n';
  std::lock_guard lock(mutex);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

}  // namespace Tonwick
