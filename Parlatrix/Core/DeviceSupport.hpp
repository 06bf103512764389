#pragma once
#include <optional>
#include <string>
#include <vector>

#include "Parlatrix/Core/ModelSupport.hpp"

namespace Parlatrix {

// A device group: its chips, its hardware-model identifier prefixes and its models.
struct DeviceSupport {
  std::optional<std::string> chips;
  std::vector<std::string> identifiers;
  ModelSupport models;

  foundation::Json toJson() const;
  static DeviceSupport fromJson(const foundation::Json& json);
  friend bool operator==(const DeviceSupport&, const DeviceSupport&) = default;
};

}  // namespace Parlatrix
