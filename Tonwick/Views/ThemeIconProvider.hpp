#pragma once
// "image://themeicon/<name>": an application's icon from the desktop's icon theme, or our "app" icon.

#include <QQuickImageProvider>

namespace Tonwick {

class ThemeIconProvider : public QQuickImageProvider {
 public:
  ThemeIconProvider() : QQuickImageProvider(QQuickImageProvider::Pixmap) {}
  QPixmap requestPixmap(const QString& id, QSize* size, const QSize& requestedSize) override;
};

}  // namespace Tonwick
