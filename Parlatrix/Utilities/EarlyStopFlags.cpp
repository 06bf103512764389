#include "Parlatrix/Utilities/EarlyStopFlags.hpp"

namespace Parlatrix {

void EarlyStopFlags::set(bool value, const std::string& identifier) {
  std::lock_guard lock(mutex_);
  shouldStop_[identifier] = value;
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
