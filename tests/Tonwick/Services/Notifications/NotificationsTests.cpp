/*
 * Tests the notification services against a private D-Bus daemon. BusTest connects a client and a
 * server to the same bus, and the server hosts a FakeService that records each call and replies
 * through its `respond` hook. Each test sets `respond`, triggers the code under test on the client
 * connection, then pumps the Qt event loop with waitFor until the recorded call or callback result
 * appears, and only then inspects arguments. The NotificationCenter test needs no bus and checks
 * same-thread and cross-thread delivery. The last pair reruns a disabled racing test in a child
 * process of this binary and checks its output, so ThreadSanitizer is shown to still track the
 * main thread after the daemon starts.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusUnixFileDescriptor>
#include <QFile>
#include <QTemporaryDir>
#include <QThread>
#include <atomic>
#include <filesystem>
#include <optional>
#include <thread>

#include "Platform/Foundation/FileSystem.hpp"
#include "Tonwick/Services/Notifications/DesktopNotifier.hpp"
#include "Tonwick/Services/Notifications/FileManagerReveal.hpp"
#include "Tonwick/Services/Notifications/NotificationCenter.hpp"
#include "Tonwick/Services/Notifications/SleepMonitor.hpp"
#include "tests/Tonwick/Services/Notifications/PrivateBus.hpp"
#include "tests/support/ChildProcess.hpp"
#include "tests/support/Prerequisites.hpp"
#include "tests/support/SanitizerTime.hpp"
#include "tests/support/ScopedEnvironment.hpp"

using testbus::waitFor;
using Tonwick::NotificationCenter;

namespace {

class BusTest : public testing::Test {
 protected:
  void SetUp() override {
    // isRunning() is false when dbus-daemon could not be spawned or printed no address in time,
    // and every test of this fixture needs the bus.
    TONWICK_REQUIRE(bus.isRunning(), "a private D-Bus daemon (dbus-daemon)", "dbus-daemon");
    // Distinct connection names give two separate connections, so the client's calls travel
    // through the daemon to the object registered on the server.
    client = bus.connect(QStringLiteral("client"));
    server = bus.connect(QStringLiteral("server"));
    ASSERT_TRUE(client.isConnected());
    ASSERT_TRUE(server.isConnected());
  }
  // Puts the fake on the server connection under the well-known name and object path.
  void serve(const QString& name, const QString& path) {
    ASSERT_TRUE(server.registerVirtualObject(path, &fake));
    ASSERT_TRUE(server.registerService(name));
  }
  testbus::PrivateBus bus;
  // Built from an empty name, the connection is not connected until SetUp assigns the real one.
  QDBusConnection client{QString()};
  QDBusConnection server{QString()};
  // With `respond` unset, every call gets an empty reply, so tests that only inspect the recorded
  // calls need not set it.
  testbus::FakeService fake;
};

}  // namespace

TEST(NotificationCenter, DeliversByNameInTheObserversThread) {
  NotificationCenter center;
  QObject context;
  std::vector<QString> seen;
  Qt::HANDLE observerThread = nullptr;
  center.observe(NotificationCenter::recordingDidStop, &context, [&](const QVariant& object) {
    seen.push_back(object.toString());
    observerThread = QThread::currentThreadId();
  });
  // This post uses another name, so the observer must not see it; `seen` holds only "here"
  // afterwards.
  center.post(NotificationCenter::recordingDidStart);
  center.post(NotificationCenter::recordingDidStop, QStringLiteral("here"));
  // Checked with no event processing in between: a post made in the observer's own thread is
  // delivered before post() returns.
  EXPECT_EQ(seen, std::vector<QString>{QStringLiteral("here")});

  std::thread([&] {
    center.post(NotificationCenter::recordingDidStop, QStringLiteral("from a worker"));
  }).join();
  EXPECT_EQ(seen.size(), 1u);  // queued to the observer's thread, not run on the worker
  // The queued delivery runs only when waitFor pumps this thread's events.
  ASSERT_TRUE(waitFor([&] { return seen.size() == 2; }));
  EXPECT_EQ(seen[1], "from a worker");
  // observerThread holds the thread of the last delivery, the worker's post, so equality shows it
  // ran here.
  EXPECT_EQ(observerThread, QThread::currentThreadId());
}

TEST_F(BusTest, RecordingCompleteReachesTheNotificationServer) {
  const QString path = QStringLiteral("/tmp/rec dir/Notes - 2025-03-03 14-05-09.flac");
  // With nobody serving notifications the call is simply lost.
  Tonwick::DesktopNotifier::showRecordingComplete(path, client);
  Tonwick::DesktopNotifier::showRecordingComplete(path, QDBusConnection(QStringLiteral("not connected")));

  serve(QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("/org/freedesktop/Notifications"));
  // Notify answers with a notification id; 7 is any non-zero id.
  fake.respond = [](const QDBusMessage& m) { return m.createReply(QVariantList{quint32(7)}); };
  Tonwick::DesktopNotifier::showRecordingComplete(path, client);
  // The notifier may call other members before Notify (the next test answers GetCapabilities), so
  // the wait is for a Notify call specifically.
  ASSERT_TRUE(waitFor([&] { return !fake.calls.empty() && fake.calls.back().member() == "Notify"; }));

  const QDBusMessage& call = fake.calls.back();
  EXPECT_EQ(call.interface(), "org.freedesktop.Notifications");
  EXPECT_EQ(call.member(), "Notify");
  const QVariantList args = call.arguments();
  // Notify takes eight arguments: app name, replaced id, icon, summary, body, actions, hints and
  // timeout.
  ASSERT_EQ(args.size(), 8);
  EXPECT_EQ(args[0].toString(), "Tonwick");
  // A replaced id of 0 asks for a new notification rather than replacing one.
  EXPECT_EQ(args[1].toUInt(), 0u);
  EXPECT_EQ(args[3].toString(), "Recording Complete");
  // The body names only the file, without its folder.
  EXPECT_EQ(args[4].toString(), "Saved: Notes - 2025-03-03 14-05-09.flac");
  QVariantMap hints;
  // Hints arrive as a marshalled a{sv} dictionary and must be streamed into a map before lookup.
  args[6].value<QDBusArgument>() >> hints;
  EXPECT_EQ(hints.value("filePath").toString(), path);
  EXPECT_TRUE(hints.contains("sound-name"));
}

TEST_F(BusTest, AFileNameIsEscapedOnlyForServersThatReadMarkup) {
  serve(QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("/org/freedesktop/Notifications"));
  const QString path = QStringLiteral("/tmp/Tom & Jerry <live> - 2025-03-03 14-05-09.flac");
  struct Case {
    QStringList capabilities;
    QString body;
  };
  // With "body-markup" the server parses the body, so &, < and > become entities. Without it, the
  // name goes out unchanged.
  const Case cases[] = {
      {{"body", "body-markup", "actions"}, "Saved: Tom &amp; Jerry &lt;live&gt; - 2025-03-03 14-05-09.flac"},
      {{"body", "actions"}, "Saved: Tom & Jerry <live> - 2025-03-03 14-05-09.flac"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.capabilities.join(' ').toStdString());
    // Cleared per case, so calls.back() can only be this case's Notify.
    fake.calls.clear();
    // Captures `c` by reference; this is only valid while the loop is on that case, which the wait
    // below ensures.
    fake.respond = [&](const QDBusMessage& m) {
      if (m.member() == "GetCapabilities") return m.createReply(QVariantList{c.capabilities});
      return m.createReply(QVariantList{quint32(7)});
    };
    Tonwick::DesktopNotifier::showRecordingComplete(path, client);
    ASSERT_TRUE(waitFor([&] { return !fake.calls.empty() && fake.calls.back().member() == "Notify"; }));
    EXPECT_EQ(fake.calls.back().arguments()[4].toString(), c.body);
  }
}

TEST_F(BusTest, RevealAsksTheFileManagerForTheFileUri) {
  serve(QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("/org/freedesktop/FileManager1"));
  Tonwick::FileManagerReveal::showItem(QStringLiteral("/tmp/rec dir/A#1 - x.wav"), client);
  ASSERT_TRUE(waitFor([&] { return !fake.calls.empty(); }));
  const QDBusMessage& call = fake.calls.back();
  EXPECT_EQ(call.member(), "ShowItems");
  // ShowItems takes a list of URIs and a startup id.
  ASSERT_EQ(call.arguments().size(), 2);
  // The space becomes %20, and # becomes %23 so it is not read as the start of a fragment.
  EXPECT_EQ(call.arguments()[0].toStringList(), QStringList{"file:///tmp/rec%20dir/A%231%20-%20x.wav"});
}

// No file manager on the bus: xdg-open shows the folder (handed over as its one argument). It says whether
// it could by its exit; one that stays (the program it started runs, or it tries its fallbacks) has found
// one when xdg-mime names a program for folders. Without xdg-open nothing can show it.
TEST_F(BusTest, WithoutAFileManagerOnTheBusXdgOpenShowsTheFolder) {
  const struct {
    const char* name;
    const char* opener;   // the script's body; none: no xdg-open on the path
    const char* handler;  // what xdg-mime prints
    bool shown;
  } cases[] = {
      {"xdg-open succeeds", "exit 0", "", true},
      {"xdg-open fails", "exit 4", "org.example.Files.desktop", false},
      {"xdg-open stays, a program for folders", "exec sleep 30", "org.example.Files.desktop", true},
      {"xdg-open stays, no program for folders", "exec sleep 30", "", false},
      {"no xdg-open", nullptr, "org.example.Files.desktop", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh folder per case keeps one case's scripts and argument file out of the next.
    QTemporaryDir programs;
    ASSERT_TRUE(programs.isValid());
    const QString argumentFile = programs.filePath("argument");
    const auto script = [&](const QString& name, const QString& body) {
      QFile file(programs.filePath(name));
      ASSERT_TRUE(file.open(QIODevice::WriteOnly));
      file.write(("#!/bin/sh\n" + body + "\n").toUtf8());
      file.close();
      file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    };
    // xdg-mime prints the handler. An empty string stands for no program registered for folders.
    script("xdg-mime", QString("printf '%1'").arg(c.handler));
    // The fake xdg-open first writes its first argument to argumentFile, then runs the case's
    // body.
    if (c.opener) script("xdg-open", QString("printf '%s' \"$1\" > '%1'\n%2").arg(argumentFile, c.opener));
    // The scripts' folder comes first on PATH so they shadow any installed tools. /usr/bin and
    // /bin stay for sh, printf and sleep.
    testsupport::ScopedEnvironment path("PATH", programs.path().toStdString() + ":/usr/bin:/bin");
    std::optional<bool> shown;
    Tonwick::FileManagerReveal::showItem(QStringLiteral("/tmp/rec dir/A#1 - x.wav"), client,
                                         [&](bool answer) { shown = answer; });
    // A longer, sanitizer-scaled bound than waitFor's default, since the "stays" cases answer
    // while xdg-open is still running.
    ASSERT_TRUE(waitFor([&] { return shown.has_value(); },
                        int(testsupport::sanitizerScaled(std::chrono::seconds(15)).count())))
        << "no answer";
    EXPECT_EQ(*shown, c.shown);
    if (c.opener) {
      QFile argument(argumentFile);
      ASSERT_TRUE(argument.open(QIODevice::ReadOnly));
      // The opener receives the folder, not the file: the file name is stripped from the path.
      EXPECT_EQ(QString::fromUtf8(argument.readAll()), "/tmp/rec dir");
    }
  }
}

TEST_F(BusTest, SleepSignalsBecomeHubNotifications) {
  serve(QStringLiteral("org.freedesktop.login1"), QStringLiteral("/org/freedesktop/login1"));
  NotificationCenter center;
  std::vector<QString> seen;
  QObject::connect(&center, &NotificationCenter::notificationPosted,
                   [&](const QString& name, const QVariant&) { seen.push_back(name); });
  Tonwick::SleepMonitor monitor(center, client);
  ASSERT_TRUE(monitor.isObserving());

  auto emitPrepare = [&](bool start) {
    QDBusMessage signal = QDBusMessage::createSignal(QStringLiteral("/org/freedesktop/login1"),
                                                     QStringLiteral("org.freedesktop.login1.Manager"),
                                                     QStringLiteral("PrepareForSleep"));
    // PrepareForSleep carries true before sleeping and false after waking.
    signal << start;
    server.send(signal);
  };
  emitPrepare(true);
  // Each wait comes before the next signal is sent, so the expected order cannot depend on
  // delivery timing.
  ASSERT_TRUE(waitFor([&] { return seen.size() == 1; }));
  emitPrepare(false);
  ASSERT_TRUE(waitFor([&] { return seen.size() == 2; }));
  EXPECT_EQ(seen,
            (std::vector<QString>{NotificationCenter::systemWillSleep, NotificationCenter::systemDidWake}));
}

TEST_F(BusTest, DelayLockHoldsTheInhibitorUntilReleased) {
  serve(QStringLiteral("org.freedesktop.login1"), QStringLiteral("/org/freedesktop/login1"));
  // The write end goes to the lock. The read end shows when every copy of the write end is closed.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  fake.respond = [&](const QDBusMessage& m) {
    QDBusUnixFileDescriptor fd(fds[1]);  // sent as a duplicate
    return m.createReply(QVariantList{QVariant::fromValue(fd)});
  };
  // The outer optional tells whether the callback ran, the inner one whether a lock was obtained.
  std::optional<std::optional<Tonwick::SleepMonitor::DelayLock>> result;
  QObject context;
  Tonwick::SleepMonitor::acquireDelayLock(
      QStringLiteral("Finishing the recording file"), &context, [&](auto lock) { result = std::move(lock); },
      client);
  ASSERT_TRUE(waitFor([&] { return result.has_value(); }));
  ASSERT_TRUE(*result);
  ASSERT_TRUE((*result)->isHeld());
  const QVariantList args = fake.calls.back().arguments();
  // Inhibit takes what, who, why and mode; "delay" lets sleep wait only until the lock is
  // released.
  EXPECT_EQ(args[0].toString(), "sleep");
  EXPECT_EQ(args[1].toString(), "Tonwick");
  EXPECT_EQ(args[3].toString(), "delay");

  // logind sees the lock end when the last copy of the descriptor closes.
  ::close(fds[1]);
  fake.calls.clear();
  char byte;
  (*result)->release();
  // With the test's own copy already closed, read returns 0 only if release() closed the lock's
  // duplicate; otherwise it would block.
  EXPECT_EQ(::read(fds[0], &byte, 1), 0);  // end of file: no writer left
  ::close(fds[0]);
}

// Nothing is served on the login1 name, so the Inhibit call fails and the callback must still run,
// with an empty optional.
TEST_F(BusTest, DelayLockIsAbsentWithoutLogind) {
  std::optional<std::optional<Tonwick::SleepMonitor::DelayLock>> result;
  QObject context;
  Tonwick::SleepMonitor::acquireDelayLock(
      QStringLiteral("x"), &context, [&](auto lock) { result = std::move(lock); }, client);
  ASSERT_TRUE(waitFor([&] { return result.has_value(); }));
  EXPECT_FALSE(*result);
}

namespace {
// Written by two threads with nothing ordering the writes: a data race, on purpose.
int* raced = nullptr;
}  // namespace

// Run in a child process by the test after it: the test's thread starts a private bus, then races another
// thread on purpose.
TEST(PrivateBusUnderSanitizer, DISABLED_ARaceOfTheTestsThreadOnceTheBusRuns) {
  testbus::PrivateBus bus;
  ASSERT_TRUE(bus.isRunning());
  // Allocated after the bus started, so both racing writes happen in a thread that has already
  // spawned the daemon.
  raced = new int(0);
  std::atomic<bool> written{false};
  std::thread other([&] {
    *raced = 1;
    written.store(true, std::memory_order_relaxed);  // relaxed: it orders nothing
  });
  while (!written.load(std::memory_order_relaxed)) std::this_thread::yield();
  *raced = 2;
  // Joined before delete so neither write touches freed memory.
  other.join();
  delete raced;
}

// ThreadSanitizer keeps seeing the test's thread after it started the bus's daemon: the race of the test
// above is reported (under ThreadSanitizer; other builds see the child end well).
TEST(PrivateBusUnderSanitizer, TheTestsThreadStaysSeenOnceTheBusRuns) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const std::filesystem::path folder = dir.path().toStdString();
  std::filesystem::create_directories(folder / "reports");
  // The child's report goes to this test, not to the sanitizer script's folder (it is wanted here).
  testsupport::ScopedEnvironment reports("TONWICK_SANITIZER_REPORTS", (folder / "reports").string());
  // Reruns this executable, found through /proc/self/exe, with only the disabled test selected and
  // its output sent to a file.
  testsupport::ChildProcess child(
      {std::filesystem::read_symlink("/proc/self/exe").string(), "--gtest_also_run_disabled_tests",
       "--gtest_filter=PrivateBusUnderSanitizer.DISABLED_ARaceOfTheTestsThreadOnceTheBusRuns"},
      {}, false, folder / "output");
  const auto status = child.waitFor(testsupport::sanitizerScaled(std::chrono::seconds(120)));
  ASSERT_TRUE(status.has_value()) << "the child did not end";
  // The child's console output and any sanitizer report files are searched together.
  std::string text = foundation::readFile(folder / "output");
  for (const auto& report : std::filesystem::directory_iterator(folder / "reports"))
    text += foundation::readFile(report.path());
#if defined(__SANITIZE_THREAD__)
  EXPECT_NE(text.find("WARNING: ThreadSanitizer: data race"), std::string::npos) << text;
#else
  // Without ThreadSanitizer the race goes unreported, so the child must exit with status 0 and
  // pass its one test.
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << text;
  EXPECT_NE(text.find("[  PASSED  ] 1 test"), std::string::npos) << text;
#endif
}

// The application object gives waitFor's processEvents and queued deliveries an event loop.
int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
