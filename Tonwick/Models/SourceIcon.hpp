#pragma once
// What to draw for a source: one of our own icon keys (Tonwick/Models/IconKeys.hpp, e.g. "microphone") or
// an icon of the desktop's icon theme (e.g. "firefox"). The views map the keys to their own artwork.

#include <string>

#include "Tonwick/Models/IconKeys.hpp"

namespace Tonwick {

struct SourceIcon {
  enum class Kind { symbol, themeIcon };

  Kind kind = Kind::symbol;
  std::string name;
  std::string accessibilityDescription;

  static SourceIcon symbol(std::string name, std::string description = {}) {
    return {Kind::symbol, std::move(name), std::move(description)};
  }
  static SourceIcon themeIcon(std::string name, std::string description = {}) {
    return {Kind::themeIcon, std::move(name), std::move(description)};
  }

  friend bool operator==(const SourceIcon&, const SourceIcon&) = default;
};

}  // namespace Tonwick
