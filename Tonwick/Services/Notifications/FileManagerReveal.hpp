#pragma once
// Shows a file selected in the user's file manager (org.freedesktop.FileManager1.ShowItems); when no
// file manager answers, opens the file's folder with xdg-open instead.

#include <QDBusConnection>
#include <QString>

namespace Tonwick {

class FileManagerReveal {
 public:
  static void showItem(const QString& filePath, QDBusConnection bus = QDBusConnection::sessionBus());
};

}  // namespace Tonwick
