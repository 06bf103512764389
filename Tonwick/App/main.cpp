// Tonwick's entry: one instance per user session; a second start brings the running window back.
#include <QApplication>
#include <QCommandLineParser>
#include <QElapsedTimer>
#include <QQuickWindow>
#include <cstdio>

#include "Tonwick/App/Application.hpp"
#include "Tonwick/App/SingleInstance.hpp"
#include "Tonwick/App/UpdateController.hpp"
#include "Tonwick/Services/Diagnostics/EngineLogSink.hpp"
#include "Tonwick/Services/Transcription/TranscriptionService.hpp"

int main(int argc, char** argv) {
  QElapsedTimer sinceStart;
  sinceStart.start();
  QApplication::setOrganizationName("Tonwick");
  QApplication::setApplicationName("Tonwick");
  QApplication::setApplicationVersion(TONWICK_VERSION);
  QApplication::setDesktopFileName("tonwick");
  QApplication application(argc, argv);
  // Closing the main window leaves a recording running; the application ends from the window's menu.
  QApplication::setQuitOnLastWindowClosed(false);

  QCommandLineParser parser;
  parser.setApplicationDescription("Tonwick records applications, the whole system or a microphone.");
  parser.addHelpOption();
  parser.addVersionOption();
  QCommandLineOption checkUpdates("check-for-updates", "Checks for a newer version and prints the outcome.");
  QCommandLineOption reportFrame("report-first-frame",
                                 "Prints the milliseconds from start to the first frame of the window.");
  parser.addOptions({checkUpdates, reportFrame});
  parser.process(application);
  Tonwick::EngineLogSink::install();  // the audio-ML engine logs into the session log

  if (parser.isSet(checkUpdates)) {
    std::printf("%s\n", Tonwick::UpdateController().checkNow().toUtf8().constData());
    return 0;
  }

  Tonwick::SingleInstance instance;
  if (instance.notifyRunningInstance()) return 0;
  instance.listen();

  // The live transcription service: shared by the recording manager and the views; it outlives both.
  auto transcription = std::make_shared<Tonwick::TranscriptionService>();
  Tonwick::ApplicationOptions options;
  options.transcription = transcription.get();
  options.transcriptionServicing = transcription;
  Tonwick::Application app(options);
  if (!app.load()) return 1;
  QObject::connect(&instance, &Tonwick::SingleInstance::activationRequested, &app,
                   &Tonwick::Application::reopen);
  if (parser.isSet(reportFrame)) {
    if (auto* window = app.mainWindow())
      QObject::connect(
          window, &QQuickWindow::frameSwapped, &app,
          [&sinceStart] {
            static bool reported = false;
            if (reported) return;
            reported = true;
            std::printf("first-frame-ms %lld\n", static_cast<long long>(sinceStart.elapsed()));
            std::fflush(stdout);
          },
          Qt::DirectConnection);
  }
  return application.exec();
}
