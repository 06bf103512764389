#include "tests/Tonwick/App/AppHarness.hpp"

#include <sys/wait.h>

#include <QApplication>
#include <QCoreApplication>
#include <QFile>
#include <QQmlProperty>
#include <QSettings>
#include <QTest>
#include <algorithm>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#include <dlfcn.h>
#include <link.h>
#endif

#include "tests/support/ChildProcess.hpp"
#include "tests/support/EventLoopWait.hpp"
#include "tests/support/VirtualDisplay.hpp"

namespace apptest {

AppHarness::AppHarness(Options options) {
  if (!testsupport::PrivateSoundServer::isAvailable())
    throw std::runtime_error("the sound server is missing: install pulseaudio and pulseaudio-utils");
  server_ = std::make_unique<testsupport::PrivateSoundServer>();
  if (!options.soundServer) server_->stop();  // PULSE_SERVER keeps naming the silent socket
  {
    QSettings settings(settingsFile(), QSettings::IniFormat);
    settings.setValue("outputDirectory", outputFolder());
    settings.setValue("selectedPreset", options.preset);
  }
  Tonwick::ApplicationOptions appOptions;
  appOptions.settingsFile = settingsFile();
  appOptions.transcription = options.transcription;
  appOptions.transcriptionServicing = options.servicing;
  appOptions.permissionCheckInterval = options.permissionCheckInterval;
  appOptions.soundSettingsInstalled = false;
  app_ = std::make_unique<Tonwick::Application>(appOptions);
  if (!app_->load()) throw std::runtime_error("the QML views did not load");
}

AppHarness::~AppHarness() {
  app_.reset();
  server_.reset();
}

bool AppHarness::runHelper(const std::vector<std::string>& argv, QString* output,
                           std::chrono::milliseconds timeout) const {
  const QString printed = dir_.filePath(QString("helper-%1.out").arg(++helperRuns_));
  std::optional<int> status;
  try {
    testsupport::ChildProcess helper(argv, {}, false, printed.toStdString());
    waitUntil([&] { return !helper.isRunning(); }, timeout);
    status = helper.waitFor(std::chrono::milliseconds(0));  // still running: its end kills it
  } catch (const std::exception& e) {
    qWarning("%s", e.what());
    return false;
  }
  if (output) {
    QFile file(printed);
    *output = file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
  }
  return status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
}

namespace {
QQuickItem* findIn(QQuickItem* root, const QString& name) {
  if (!root) return nullptr;
  if (root->objectName() == name && root->isVisible()) return root;
  for (QQuickItem* child : root->childItems())
    if (QQuickItem* found = findIn(child, name)) return found;
  return nullptr;
}
}  // namespace

QQuickItem* AppHarness::item(const QString& objectName) const {
  for (QQuickWindow* w : {window(), bar(), app_->settingsWindow()})
    if (w)
      if (QQuickItem* found = findIn(w->contentItem(), objectName)) return found;
  return nullptr;
}

QQuickItem* AppHarness::waitForItem(const QString& objectName, std::chrono::milliseconds timeout) {
  QQuickItem* found = nullptr;
  waitUntil([&] { return (found = item(objectName)) != nullptr; }, timeout);
  return found;
}

namespace {
// Scrolls the pages that hold the item until it is in view, as a person scrolls before clicking.
void scrollIntoView(QQuickItem* target) {
  for (QQuickItem* p = target->parentItem(); p; p = p->parentItem()) {
    if (!p->inherits("QQuickFlickable")) continue;
    auto* content = QQmlProperty::read(p, "contentItem").value<QQuickItem*>();
    if (!content) continue;
    const QPointF at = target->mapToItem(content, QPointF(0, 0));
    const double top = QQmlProperty::read(p, "contentY").toDouble();
    if (at.y() >= top && at.y() + target->height() <= top + p->height()) continue;
    const double most = std::max(0.0, content->height() - p->height());
    QQmlProperty::write(p, "contentY", std::clamp(at.y() - p->height() / 3, 0.0, most));
  }
}
}  // namespace

void AppHarness::click(QQuickItem* target) {
  if (!target) throw std::runtime_error("nothing to click");
  scrollIntoView(target);
  settle(std::chrono::milliseconds(50));
  const QPointF centre = target->mapToScene(QPointF(target->width() / 2, target->height() / 2));
  QTest::mouseClick(target->window(), Qt::LeftButton, Qt::NoModifier, centre.toPoint());
  settle(std::chrono::milliseconds(50));
}

void AppHarness::typeText(const QString& text) {
  for (const QChar c : text) QTest::keyClick(window(), c.toLatin1());
  settle(std::chrono::milliseconds(50));
}

bool AppHarness::waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout) const {
  return testsupport::waitUntil(condition, timeout);
}

void AppHarness::settle(std::chrono::milliseconds time) const {
  testsupport::spinFor(time);
}

bool AppHarness::grab(QQuickWindow* w, const QString& path) const {
  if (!w) return false;
  settle(std::chrono::milliseconds(300));
  const QImage image = w->grabWindow();
  return !image.isNull() && image.save(path);
}

namespace {
#if defined(__SANITIZE_ADDRESS__)
// Mesa's GL driver (the `*_dri.so` it loads for the window's OpenGL) keeps a few blocks for the life of the
// process, reachable only from its own data, and Mesa unloads the driver when the display connection
// closes. LeakSanitizer, which looks after that, would report those blocks with their owner unmapped (and
// no name to suppress them by). Keeping the driver loaded until the process ends leaves them reachable,
// as they are while it runs.
void keepGlDriversLoaded() {
  std::vector<std::string> drivers;
  dl_iterate_phdr(
      [](dl_phdr_info* info, std::size_t, void* found) {
        const std::string_view path = info->dlpi_name ? info->dlpi_name : "";
        if (path.find("/dri/") != std::string_view::npos && path.ends_with("_dri.so"))
          static_cast<std::vector<std::string>*>(found)->emplace_back(path);
        return 0;
      },
      &drivers);
  for (const auto& path : drivers) dlopen(path.c_str(), RTLD_LAZY | RTLD_NOLOAD | RTLD_NODELETE);
}
#else
void keepGlDriversLoaded() {}
#endif
}  // namespace

int runApplication(int argc, char** argv, bool offscreen, const std::function<int()>& body) {
  std::unique_ptr<testsupport::VirtualDisplay> display;
  try {
    if (!offscreen) display = std::make_unique<testsupport::VirtualDisplay>();
  } catch (const std::exception& error) {
    std::fprintf(stderr, "%s\n", error.what());
    return 1;
  }
  qputenv("QT_QPA_PLATFORM", offscreen ? "offscreen" : "xcb");
  // Offscreen draws in software even where a display is at hand (Qt's offscreen platform would otherwise
  // take OpenGL from it): the same scene graph on every machine.
  if (offscreen) qputenv("QT_QPA_OFFSCREEN_NO_GLX", "1");
  QApplication application(argc, argv);
  QApplication::setApplicationVersion("0.1.0");
  QApplication::setQuitOnLastWindowClosed(false);
  const int result = body();
  keepGlDriversLoaded();  // before the application closes the display
  return result;
}

}  // namespace apptest
