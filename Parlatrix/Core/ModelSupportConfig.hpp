#pragma once
// A model repository's device-to-model table, merged with the built-in one when it belongs to it.

#include <string>
#include <string_view>
#include <vector>

#include "Parlatrix/Core/DeviceSupport.hpp"

namespace Parlatrix {

struct ModelSupportConfig {
  std::string repoName;
  std::string repoVersion;
  std::vector<DeviceSupport> deviceSupports;
  std::vector<std::string> knownModels;  // derived
  DeviceSupport defaultSupport;          // derived

  ModelSupportConfig() = default;
  // Builds the table: merges with the built-in groups when includeFallback is set and the built-in
  // table's name contains repoName, then derives knownModels, every group's disabled list and the
  // default entry.
  ModelSupportConfig(std::string repoName, std::string repoVersion, std::vector<DeviceSupport> deviceSupports,
                     bool includeFallback = true);

  // The models of the group whose identifier is the longest prefix of the device identifier (the
  // first group wins a tie), else the default entry's models.
  ModelSupport modelSupport(std::string_view deviceIdentifier) const;

  // Only "name", "version" and "device_support" are written.
  foundation::Json toJson() const;
  // Reads the three keys, then builds the table with includeFallback.
  static ModelSupportConfig fromJson(const foundation::Json& json);

  friend bool operator==(const ModelSupportConfig&, const ModelSupportConfig&) = default;
};

}  // namespace Parlatrix
