/*
 * Each method holds the mutex for its whole body, so a lookup and the change that follows it
 * cannot interleave with another thread's call.
 */
#include "Parlatrix/Utilities/EarlyStopFlags.hpp"

namespace Parlatrix {

void EarlyStopFlags::set(bool value, const std::string& identifier) {
  std::lock_guard lock(mutex_);
  shouldStop_[identifier] = value;
}

// Unlike set, never creates an entry, so a stop request for a window whose entry was removed
// changes nothing and leaves no flag behind.
bool EarlyStopFlags::setIfPresent(bool value, const std::string& identifier) {
  std::lock_guard lock(mutex_);
  auto it = shouldStop_.find(identifier);
  if (it == shouldStop_.end()) return false;
  it->second = value;
  return true;
}

std::size_t EarlyStopFlags::count() const {
  std::lock_guard lock(mutex_);
  return shouldStop_.size();
}

bool EarlyStopFlags::get(const std::string& identifier) const {
  std::lock_guard lock(mutex_);
  auto it = shouldStop_.find(identifier);
  return it != shouldStop_.end() && it->second;
}

std::optional<bool> EarlyStopFlags::remove(const std::string& identifier) {
  std::lock_guard lock(mutex_);
  auto it = shouldStop_.find(identifier);
  if (it == shouldStop_.end()) return std::nullopt;
  bool value = it->second;
  shouldStop_.erase(it);
  return value;
}

}  // namespace Parlatrix
