/*
 * Hashes the application id and process id together, the same two fields operator== compares.
 */
#include "Tonwick/Models/AppInfo.hpp"

namespace Tonwick {

std::size_t AppInfo::hashValue() const {
  std::size_t seed = std::hash<std::string>{}(bundleIdentifier);
  seed ^= std::hash<std::int32_t>{}(processID) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
  return seed;
}

}  // namespace Tonwick
