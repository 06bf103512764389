#pragma once
// Shows a file selected in the user's file manager (org.freedesktop.FileManager1.ShowItems); when no
// file manager answers, opens the file's folder with xdg-open instead.

#include <QByteArray>
#include <QDBusConnection>
#include <QString>
#include <QStringList>
#include <functional>

namespace Tonwick {

class FileManagerReveal {
 public:
  // `done` (on this thread) tells whether something took the file: false when neither the file manager
  // nor xdg-open did (no xdg-open, or it found no program for the folder).
  static void showItem(const QString& filePath, QDBusConnection bus = QDBusConnection::sessionBus(),
                       std::function<void(bool shown)> done = {});
};

// Starts a helper program with posix_spawnp, its arguments handed over as such (never through a shell), and
// calls `ended` (on this thread) with its exit code (-1 when it did not exit normally) and, with `capture`,
// what it printed, once it has ended; false when it could not start. Not QProcess: that clones the child into
// this process's memory until it execs, and ThreadSanitizer then loses track of the thread that started it.
bool runHelper(const QStringList& command, bool capture, std::function<void(int, const QByteArray&)> ended);

}  // namespace Tonwick
