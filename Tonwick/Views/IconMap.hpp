#pragma once
// The icons the views draw are our own SVG files, named by neutral keys ("microphone", "speaker",
// "app", "waveform", "record", "stop", ...). Symbol names that models hand over are mapped to them here.

#include <QColor>
#include <QString>

namespace Tonwick::IconMap {

// The key of the bundled icon for a symbol name or key; "app" when nothing matches.
QString key(const QString& symbolOrKey);
// The icon drawn in a colour: "image://icon/<key>/<aarrggbb>".
QString url(const QString& symbolOrKey, const QColor& colour = QColor(0x6e, 0x6e, 0x73));
bool hasIcon(const QString& key);

}  // namespace Tonwick::IconMap
