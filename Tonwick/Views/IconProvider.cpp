/*
 * Serves icon requests of the form "<key>/<aarrggbb>". It loads the bundled SVG, swaps its black
 * for the opaque colour, and wraps the drawing in a group that carries the colour's alpha. It then
 * renders the result into a transparent premultiplied image of the requested size, or 48×48 when
 * none is given.
 */
#include "Tonwick/Views/IconProvider.hpp"

#include <QColor>
#include <QFile>
#include <QPainter>
#include <QSvgRenderer>

#include "Tonwick/Views/IconMap.hpp"

namespace Tonwick {

QImage IconProvider::requestImage(const QString& id, QSize* size, const QSize& requestedSize) {
  const QString key = IconMap::key(id.section('/', 0, 0));
  QColor colour = QColor::fromString("#" + id.section('/', 1, 1));
  if (!colour.isValid()) colour = Qt::black;
  QFile file(":/Tonwick/Views/Icons/" + key + ".svg");
  file.open(QIODevice::ReadOnly);
  QString svg = QString::fromUtf8(file.readAll());
  // Only the literal text "#000" is replaced. The alpha is left out of it here and goes to the
  // group below.
  svg.replace("#000", colour.name(QColor::HexRgb));
  // The colour's own transparency applies to the whole drawing.
  const int body = svg.indexOf('>') + 1;
  // The group opens just after the first '>' in the text and closes before "</svg>". An alpha of
  // 0x80 gives an opacity of about 0.502.
  svg.insert(body, QStringLiteral("<g opacity=\"%1\">").arg(colour.alphaF()));
  svg.replace("</svg>", "</g></svg>");
  QSvgRenderer renderer(svg.toUtf8());
  const QSize wanted = requestedSize.isValid() && !requestedSize.isEmpty() ? requestedSize : QSize(48, 48);
  QImage image(wanted, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  QPainter painter(&image);
  renderer.render(&painter);
  if (size) *size = wanted;
  return image;
}

}  // namespace Tonwick
