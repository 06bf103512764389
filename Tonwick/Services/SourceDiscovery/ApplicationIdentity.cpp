/*
 * Builds the source list's identity of a playback stream from its properties, and compares two
 * identities by name and identifier only, so the process id, icon and binary play no part in the
 * match.
 */
#include "Tonwick/Services/SourceDiscovery/ApplicationIdentity.hpp"

namespace Tonwick {

std::optional<AppInfo> applicationOfStream(const capture::SinkInputInfo& s) {
  std::string name = !s.applicationName.empty() ? s.applicationName : s.processBinary;
  if (name.empty()) return std::nullopt;
  // With application name "Player" and no id or binary, the name and the identifier are both
  // "Player".
  std::string identifier = !s.applicationId.empty()   ? s.applicationId
                           : !s.processBinary.empty() ? s.processBinary
                                                      : name;
  return AppInfo(std::move(name), std::move(identifier), s.processId,
                 s.iconName.empty() ? std::nullopt : std::optional<std::string>(s.iconName), s.processBinary);
}

bool isSameApplication(const AppInfo& app, const capture::SinkInputInfo& stream) {
  const auto other = applicationOfStream(stream);
  return other && other->name == app.name && other->bundleIdentifier == app.bundleIdentifier;
}

}  // namespace Tonwick
