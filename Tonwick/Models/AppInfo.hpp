#pragma once
// A running application that plays sound. On Linux an application's playback streams are found by what
// the sound server knows of their client: process id, binary and application id.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace Tonwick {

struct AppInfo {
  std::string name;                     // display name (application.name, else the binary)
  std::string bundleIdentifier;         // application id (e.g. "org.mozilla.firefox"), else the binary name
  std::int32_t processID = 0;           // the running instance
  std::optional<std::string> iconName;  // icon-theme name, when the application announces one
  std::string binaryName;               // executable name (application.process.binary); may be empty

  AppInfo() = default;
  AppInfo(std::string name, std::string bundleIdentifier, std::int32_t processID,
          std::optional<std::string> iconName = std::nullopt, std::string binaryName = {})
      : name(std::move(name)),
        bundleIdentifier(std::move(bundleIdentifier)),
        processID(processID),
        iconName(std::move(iconName)),
        binaryName(std::move(binaryName)) {}

  // One running instance: same application id and same process.
  friend bool operator==(const AppInfo& a, const AppInfo& b) {
    return a.bundleIdentifier == b.bundleIdentifier && a.processID == b.processID;
  }

  std::size_t hashValue() const;
};

}  // namespace Tonwick

template <>
struct std::hash<Tonwick::AppInfo> {
  std::size_t operator()(const Tonwick::AppInfo& info) const { return info.hashValue(); }
};
