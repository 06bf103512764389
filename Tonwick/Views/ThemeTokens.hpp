/*
 * Exposes Theme's constants to QML as read-only properties and invokable helpers, converting each
 * colour again on every read. CONSTANT tells QML the values never change, so its bindings read
 * them once. Segment colours, segment lighting and icon lookups pass through to Theme and IconMap
 * unchanged.
 */
#pragma once
// The theme's colour tokens for QML, from Tonwick/Theme.

#include <QColor>
#include <QObject>

#include "Tonwick/Theme/Theme.hpp"

namespace Tonwick {

// QColor::fromRgbF takes each channel as a fraction from 0 to 1.
inline QColor toQColor(const Theme::Rgba& c) {
  return QColor::fromRgbF(c.red, c.green, c.blue, c.alpha);
}

class ThemeTokens : public QObject {
  Q_OBJECT
  Q_PROPERTY(QColor recordRed READ recordRed CONSTANT)
  Q_PROPERTY(QColor levelGreen READ levelGreen CONSTANT)
  Q_PROPERTY(QColor levelOrange READ levelOrange CONSTANT)
  Q_PROPERTY(QColor levelRed READ levelRed CONSTANT)
  Q_PROPERTY(QColor accent READ accent CONSTANT)
  Q_PROPERTY(double glassTintOpacity READ glassTintOpacity CONSTANT)

 public:
  using QObject::QObject;
  QColor recordRed() const { return toQColor(Theme::recordRed); }
  QColor levelGreen() const { return toQColor(Theme::levelGreen); }
  QColor levelOrange() const { return toQColor(Theme::levelOrange); }
  QColor levelRed() const { return toQColor(Theme::levelRed); }
  QColor accent() const { return toQColor(Theme::accent); }
  double glassTintOpacity() const { return Theme::glassTintOpacity; }
  // Both segment helpers forward their arguments unchanged to the Theme functions of the same
  // name.
  Q_INVOKABLE QColor segmentColor(int index, int total) const {
    return toQColor(Theme::segmentColor(index, total));
  }
  Q_INVOKABLE bool segmentLit(int index, int total, double level) const {
    return Theme::segmentLit(index, total, level);
  }
  // The bundled icon's key for a symbol name or key.
  Q_INVOKABLE QString icon(const QString& symbolOrKey) const;
  Q_INVOKABLE QString iconUrl(const QString& symbolOrKey, const QColor& colour) const;
};

}  // namespace Tonwick
