#pragma once
// What to draw for a source: a named symbol (e.g. "mic.fill") or an icon of the desktop's icon theme
// (e.g. "firefox"). The views map symbol names to their own artwork.

#include <string>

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
