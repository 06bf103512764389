#pragma once
// Shows a file selected in the user's file manager (org.freedesktop.FileManager1.ShowItems); when no
// file manager answers, opens the file's folder with xdg-open instead.

#include <QDBusConnection>
#include <QString>
#include <functional>

namespace Tonwick {

class FileManagerReveal {
 public:
  // `done` (on this thread) tells whether something took the file: false when neither the file manager
  // nor xdg-open did (no xdg-open, or it found no program for the folder).
  static void showItem(const QString& filePath, QDBusConnection bus = QDBusConnection::sessionBus(),
                       std::function<void(bool shown)> done = {});
};

}  // namespace Tonwick
