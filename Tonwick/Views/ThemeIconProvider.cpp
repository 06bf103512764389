/*
 * Serves QML image requests with icons from the desktop theme, falling back to the bundled app
 * icon.
 */
#include "Tonwick/Views/ThemeIconProvider.hpp"

#include <QIcon>
#include <QPixmap>

namespace Tonwick {

QPixmap ThemeIconProvider::requestPixmap(const QString& id, QSize* size, const QSize& requestedSize) {
  // An invalid requested size means 64 by 64.
  const QSize wanted = requestedSize.isValid() ? requestedSize : QSize(64, 64);
  QIcon icon = QIcon::fromTheme(id);
  if (icon.isNull()) icon = QIcon(":/Tonwick/Views/Icons/app.svg");
  QPixmap pixmap = icon.pixmap(wanted);
  if (size) *size = pixmap.size();
  return pixmap;
}

}  // namespace Tonwick
