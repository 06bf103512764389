#pragma once
#include <string>
#include <vector>

#include "Platform/Foundation/Json.hpp"

namespace Parlatrix {

// The model folders of one device group: the default, the supported ones, and the known but
// unsupported ones (filled by the table; never read from or written to JSON).
struct ModelSupport {
  std::string defaultModel;  // JSON key "default"
  std::vector<std::string> supported;
  std::vector<std::string> disabled;

  foundation::Json toJson() const;
  static ModelSupport fromJson(const foundation::Json& json);
  friend bool operator==(const ModelSupport&, const ModelSupport&) = default;
};

}  // namespace Parlatrix
