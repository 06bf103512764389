#pragma once
// Stop flags of decoding windows, keyed by the window's identifier. Operations run one at a time.

#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace Parlatrix {

class EarlyStopFlags {
 public:
  void set(bool value, const std::string& identifier);
  // Changes an existing entry only; false when the window has none (it has finished).
  bool setIfPresent(bool value, const std::string& identifier);
  std::size_t count() const;
  // False for a window without an entry.
  bool get(const std::string& identifier) const;
  // Removes the entry and returns its flag; nothing when there was none.
  std::optional<bool> remove(const std::string& identifier);

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::string, bool> shouldStop_;
};

}  // namespace Parlatrix
