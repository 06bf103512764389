#pragma once
// The whole application for window tests: its own settings file and output folder, optionally the
// private sound server, and helpers to find, click and type into the QML views as a person would (real
// mouse and key events on the real windows) and to save screenshots.

#include <QDir>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTemporaryDir>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Tonwick/App/Application.hpp"
#include "tests/support/PrivateSoundServer.hpp"
#include "tests/support/SanitizerTime.hpp"

namespace apptest {

class AppHarness {
 public:
  struct Options {
    bool soundServer = true;          // false: no server answers (the first-run guide shows)
    QString preset = "professional";  // WAV files, read back exactly
    QObject* transcription = nullptr;
    // What the recording manager uses of the transcription service (live windows, speaker labels).
    std::shared_ptr<Tonwick::TranscriptionServicing> servicing;
    // The first-run guide's time between two checks.
    std::chrono::milliseconds permissionCheckInterval = std::chrono::seconds(1);
  };
  explicit AppHarness(Options options);
  AppHarness() : AppHarness(Options{}) {}
  ~AppHarness();

  Tonwick::Application& app() { return *app_; }
  testsupport::PrivateSoundServer* server() { return server_.get(); }
  QString outputFolder() const { return dir_.filePath("recordings"); }
  QString settingsFile() const { return dir_.filePath("Tonwick.conf"); }
  QQuickWindow* window() const { return app_->mainWindow(); }
  QQuickWindow* bar() const { return app_->barWindow(); }
  QQuickWindow* settings() const { return app_->settingsWindow(); }

  // The visible item with this objectName in the main window (popups included), the bar or the
  // settings window.
  QQuickItem* item(const QString& objectName) const;
  // Waits until the item exists and is visible.
  QQuickItem* waitForItem(
      const QString& objectName,
      std::chrono::milliseconds timeout = testsupport::sanitizerScaled(std::chrono::seconds(10)));
  // A left click in the middle of the item, through the window's event queue.
  void click(QQuickItem* item);
  void typeText(const QString& text);
  bool waitUntil(
      const std::function<bool()>& condition,
      std::chrono::milliseconds timeout = testsupport::sanitizerScaled(std::chrono::seconds(10))) const;
  void settle(std::chrono::milliseconds time = std::chrono::milliseconds(150)) const;
  // Saves the window's content as a PNG.
  bool grab(QQuickWindow* window, const QString& path) const;
  // Runs a helper program (xdotool, xprop) to its end, the event loop running meanwhile; true when it
  // exited with 0. What it prints goes to `output` when given. It is started with posix_spawn, never with
  // QProcess: QProcess clones with CLONE_VM | CLONE_VFORK, after which ThreadSanitizer no longer records the
  // GUI thread's accesses and locks, so a race of the views would go unreported.
  bool runHelper(
      const std::vector<std::string>& argv, QString* output = nullptr,
      std::chrono::milliseconds timeout = testsupport::sanitizerScaled(std::chrono::seconds(30))) const;

 private:
  QTemporaryDir dir_;
  mutable int helperRuns_ = 0;
  std::unique_ptr<testsupport::PrivateSoundServer> server_;
  std::unique_ptr<Tonwick::Application> app_;
};

// Runs `body` inside a QApplication on a private X server (offscreen: on no display at all). Returns
// body's result, or 1 with the reason on standard error when the display cannot start.
int runApplication(int argc, char** argv, bool offscreen, const std::function<int()>& body);

}  // namespace apptest
