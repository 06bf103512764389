#pragma once
// "image://icon/<key>/<aarrggbb>": one of our SVG icons drawn in a colour (its black parts take the
// colour; white details stay white).

#include <QQuickImageProvider>

namespace Tonwick {

class IconProvider : public QQuickImageProvider {
 public:
  IconProvider() : QQuickImageProvider(QQuickImageProvider::Image) {}
  QImage requestImage(const QString& id, QSize* size, const QSize& requestedSize) override;
};

}  // namespace Tonwick
