/*
 * Resolves symbol names and icon keys to the bundled SVG resources and builds image-provider
 * addresses from them. key() first maps a known alias, then checks that a resource exists for the
 * result, falling back to "app". url() adds the colour so that the icon provider can tint the
 * icon.
 */
#include "Tonwick/Views/IconMap.hpp"

#include <QFile>
#include <QHash>

namespace Tonwick::IconMap {

bool hasIcon(const QString& key) {
  return QFile::exists(":/Tonwick/Views/Icons/" + key + ".svg");
}

QString key(const QString& symbolOrKey) {
  // Names the models have used for their symbols, and the key each stands for.
  static const QHash<QString, QString> aliases{{"speaker.wave.3.fill", "speaker"},
                                               {"speaker.wave.2.fill", "speaker"},
                                               {"mic.fill", "microphone"},
                                               {"app.fill", "app"},
                                               {"music.note", "music"},
                                               {"waveform.circle.fill", "waveform"},
                                               {"arrow.down.circle.fill", "compressed"},
                                               {"slider.horizontal.3", "sliders"},
                                               {"display", "display"},
                                               {"desktopcomputer", "display"}};
  const QString mapped = aliases.value(symbolOrKey, symbolOrKey);
  // A name with no alias is tried as a key itself. "mic.fill" becomes "microphone"; an unknown
  // "foo" with no foo.svg becomes "app".
  return hasIcon(mapped) ? mapped : QStringLiteral("app");
}

QString url(const QString& symbolOrKey, const QColor& colour) {
  // HexArgb gives "#aarrggbb", and mid(1) drops the '#' because the provider puts it back when it
  // parses the colour.
  return "image://icon/" + key(symbolOrKey) + "/" + colour.name(QColor::HexArgb).mid(1);
}

}  // namespace Tonwick::IconMap
