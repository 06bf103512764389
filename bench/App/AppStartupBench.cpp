// How quickly Tonwick shows its window and how quiet it is once open, on a private X server with the
// private sound server (so the main window, not the first-run guide, opens):
//   - time from process start to the first frame, as a ratio to a bare Qt Quick window started the same way;
//   - CPU used by the open, idle main window over 5 seconds, as a share of one core (target: under 1 %).
// Run: build/bench/App/app_startup_bench [runs]
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QElapsedTimer>
#include <QGuiApplication>
#include <QQuickItem>
#include <QQuickWindow>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/PrivateSoundServer.hpp"
#include "tests/support/VirtualDisplay.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// The bare window: the same toolkit, one rectangle, the same report.
int minimalWindow(int argc, char** argv) {
  QGuiApplication app(argc, argv);
  QQuickWindow window;
  window.resize(420, 456);
  window.setColor(Qt::white);
  QObject::connect(
      &window, &QQuickWindow::frameSwapped, &app,
      [] {
        static bool reported = false;
        if (reported) return;
        reported = true;
        std::printf("first-frame-ms 0\n");
        std::fflush(stdout);
      },
      Qt::DirectConnection);
  window.show();
  return app.exec();
}

struct Child {
  pid_t pid = -1;
  FILE* out = nullptr;
};

Child spawn(const std::vector<std::string>& argv) {
  int pipeFds[2];
  if (::pipe(pipeFds) != 0) std::exit(1);
  Child child;
  child.pid = ::fork();
  if (child.pid == 0) {
    ::dup2(pipeFds[1], 1);
    ::close(pipeFds[0]);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  ::close(pipeFds[1]);
  child.out = ::fdopen(pipeFds[0], "r");
  return child;
}

// Seconds from the start to the child's "first-frame-ms" line; negative when it never came.
double timeToFirstFrame(Child& child, Clock::time_point start) {
  char line[256];
  while (std::fgets(line, sizeof line, child.out))
    if (std::string(line).rfind("first-frame-ms", 0) == 0)
      return std::chrono::duration<double>(Clock::now() - start).count();
  return -1;
}

double cpuSeconds(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), {});
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

void stop(Child& child) {
  ::kill(child.pid, SIGTERM);
  ::waitpid(child.pid, nullptr, 0);
  std::fclose(child.out);
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "--minimal-window") return minimalWindow(argc, argv);
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  testsupport::VirtualDisplay display;
  testsupport::PrivateSoundServer server;
  char folder[] = "/tmp/twbench.XXXXXX";
  if (!::mkdtemp(folder)) return 1;
  // Own settings and an own single-instance socket: a Tonwick the user runs is left alone.
  ::setenv("XDG_CONFIG_HOME", folder, 1);
  ::setenv("TMPDIR", folder, 1);
  ::setenv("QT_QPA_PLATFORM", "xcb", 1);
  const std::string app = std::string(TONWICK_BINARY_DIR) + "/Tonwick/tonwick";
  char self[4096] = {};
  if (::readlink("/proc/self/exe", self, sizeof self - 1) <= 0) return 1;

  std::vector<double> appTimes, bareTimes;
  double idleCpu = 0;
  for (int run = 0; run < runs; ++run) {
    auto start = Clock::now();
    Child bare = spawn({self, "--minimal-window"});
    bareTimes.push_back(timeToFirstFrame(bare, start));
    stop(bare);

    start = Clock::now();
    Child tonwick = spawn({app, "--report-first-frame"});
    appTimes.push_back(timeToFirstFrame(tonwick, start));
    if (run == 0) {
      std::this_thread::sleep_for(std::chrono::seconds(2));  // the first-run check and source refresh settle
      const double before = cpuSeconds(tonwick.pid);
      const auto from = Clock::now();
      std::this_thread::sleep_for(std::chrono::seconds(5));
      idleCpu =
          (cpuSeconds(tonwick.pid) - before) / std::chrono::duration<double>(Clock::now() - from).count();
    }
    stop(tonwick);
  }
  const double app_ = median(appTimes), bare_ = median(bareTimes);
  std::printf(
      "start to first frame: Tonwick %.0f ms, bare Qt Quick window %.0f ms: ratio %.2f (median of %d)\n",
      app_ * 1000, bare_ * 1000, app_ / bare_, runs);
  std::printf("idle main window: %.2f %% of one core over 5 s: ratio to the 1 %% target %.2f\n",
              idleCpu * 100, idleCpu * 100 / 1.0);
  return 0;
}
