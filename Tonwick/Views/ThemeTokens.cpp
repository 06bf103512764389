/*
 * Forwards QML icon lookups by symbol name or key to IconMap, unchanged.
 */
#include "Tonwick/Views/ThemeTokens.hpp"

#include "Tonwick/Views/IconMap.hpp"

namespace Tonwick {

QString ThemeTokens::icon(const QString& symbolOrKey) const {
  return IconMap::key(symbolOrKey);
}
QString ThemeTokens::iconUrl(const QString& symbolOrKey, const QColor& colour) const {
  return IconMap::url(symbolOrKey, colour);
}

}  // namespace Tonwick
