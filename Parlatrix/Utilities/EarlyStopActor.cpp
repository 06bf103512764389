/*
 * Keeps a stop flag per identifier, with every read and change made under one mutex, so calls from
 * different threads run one at a time.
 */
#include "Parlatrix/Utilities/EarlyStopActor.hpp"

namespace Parlatrix {

void EarlyStopActor::set(bool value, const std::string& identifier) {
  std::lock_guard lock(mutex_);
  shouldStop_[identifier] = value;
}

bool EarlyStopActor::get(const std::string& identifier) const {
  std::lock_guard lock(mutex_);
  auto it = shouldStop_.find(identifier);
  // An identifier without an entry reads as false.
  return it != shouldStop_.end() && it->second;
}

std::optional<bool> EarlyStopActor::remove(const std::string& identifier) {
  std::lock_guard lock(mutex_);
  auto it = shouldStop_.find(identifier);
  if (it == shouldStop_.end()) return std::nullopt;
  bool value = it->second;
  shouldStop_.erase(it);
  return value;
}

}  // namespace Parlatrix
