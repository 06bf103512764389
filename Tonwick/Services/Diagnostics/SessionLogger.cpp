/*
 * Holds the session's entries in one vector behind a single mutex, together with the session start
 * and machine facts that startSession() captures. startSession() and log() append through
 * appendLocked() while holding the lock. They emit hasEntriesChanged only after releasing it, and
 * only when the log was empty before. exportLog() renders a header plus one line per entry under
 * the lock, and saveLogFile() names the file after the session start and writes that text
 * atomically.
 */
#include "Tonwick/Services/Diagnostics/SessionLogger.hpp"

#include <QCoreApplication>
#include <QString>
#include <fstream>
#include <iterator>

#include "Platform/Foundation/DateFormatting.hpp"
#include "Platform/Foundation/FileSystem.hpp"
#include "Platform/Foundation/SystemInfo.hpp"
#include "Tonwick/Services/Diagnostics/Console.hpp"

namespace Tonwick {

namespace fs = std::filesystem;

namespace {

const std::string kRule(44, '=');

// Both an absent and an empty value become "Unknown", so no header field is blank.
std::string orUnknown(std::optional<std::string> value) {
  return value && !value->empty() ? *value : std::string("Unknown");
}

}  // namespace

std::optional<std::string> SessionLogger::SystemInfo::readKernelText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Device-tree values end in a zero byte, sysfs values in a line feed; either may be missing.
  if (auto zero = bytes.find('\0'); zero != std::string::npos) bytes.resize(zero);
  // The text is cut at the zero byte first, then trailing blanks go: "Model X\n\0" ends as "Model
  // X".
  while (!bytes.empty() &&
         (bytes.back() == '\n' || bytes.back() == '\r' || bytes.back() == ' ' || bytes.back() == '\t'))
    bytes.pop_back();
  // A file of only blanks, or one whose first byte is zero, counts as absent, so the model lookup
  // moves on to the device tree.
  if (bytes.empty()) return std::nullopt;
  return QString::fromUtf8(bytes.data(), static_cast<qsizetype>(bytes.size())).toStdString();
}

SessionLogger::SystemInfo SessionLogger::SystemInfo::current() {
  SystemInfo info;
  auto model = readKernelText("/sys/class/dmi/id/product_name");
  if (!model) model = readKernelText("/sys/firmware/devicetree/base/model");
  info.machineModel = orUnknown(model);
  info.chip = orUnknown(foundation::SystemInfo::cpuModelName());
  auto os = foundation::SystemInfo::operatingSystem();
  std::string version = os.name;
  // Name "N" with kernel "6.8" gives "N, kernel 6.8"; an empty name gives "Linux 6.8".
  if (!os.kernel.empty()) version += (version.empty() ? "Linux " : ", kernel ") + os.kernel;
  info.systemVersion = orUnknown(version);
  // Integer division rounds down: 17,000,000,000 bytes gives 15.
  info.ramGB = static_cast<std::int64_t>(foundation::SystemInfo::physicalMemoryBytes() / 1073741824ULL);
  std::string appVersion;
  // Without an application object the version stays empty and reads "Unknown".
  if (QCoreApplication::instance()) appVersion = QCoreApplication::applicationVersion().toStdString();
  info.appVersion = orUnknown(appVersion);
  return info;
}

SessionLogger::SessionLogger(QObject* parent) : QObject(parent) {}

SessionLogger& SessionLogger::shared() {
  static SessionLogger logger;
  return logger;
}

bool SessionLogger::hasEntries() const {
  std::lock_guard lock(mutex_);
  return !entries_.empty();
}

void SessionLogger::startSession() {
  bool had;
  {
    std::lock_guard lock(mutex_);
    had = !entries_.empty();
    entries_.clear();
    sessionStart_ = Clock::now();
    systemInfo_ = SystemInfo::current();
    appendLocked(LogLevel::info, "Session", "Session started");
  }
  // Signalled only when the log was empty before; a non-empty log that is cleared and refilled
  // under one lock never looked empty to observers.
  if (!had) emit hasEntriesChanged();
}

void SessionLogger::endSession() {}

void SessionLogger::log(LogLevel level, std::string_view category, std::string_view message) {
  bool first;
  {
    std::lock_guard lock(mutex_);
    first = entries_.empty();
    appendLocked(level, category, message);
  }
  // Emitted after the lock is released, so a slot calling back into hasEntries() or entries() does
  // not deadlock on the non-recursive mutex.
  if (first) emit hasEntriesChanged();
}

void SessionLogger::appendLocked(LogLevel level, std::string_view category, std::string_view message) {
  // The caller holds mutex_. Console form: category "Capture", level warn and message "x" give
  // "[Tonwick/Capture] [WARN] x".
  entries_.push_back(LogEntry{Clock::now(), std::string(category), level, std::string(message)});
  // Printed under the lock so the console shows the entries in the log's order.
  std::string line = "[Tonwick/";
  line.append(category).append("] [").append(rawValue(level)).append("] ").append(message);
  Console::print(line);
}

std::string SessionLogger::exportLog() const {
  return exportLog(Clock::now());
}

std::string SessionLogger::exportLog(Clock::time_point now) const {
  std::lock_guard lock(mutex_);
  // Before any session, the machine facts are read afresh on every export.
  const SystemInfo info = systemInfo_ ? *systemInfo_ : SystemInfo::current();
  // saveLogFile() passes its own now here and names the file with the same fallback.
  const auto start = sessionStart_.value_or(now);

  std::string text;
  auto line = [&text](std::string_view s) { text.append(s).append("\n"); };
  line(kRule);
  line("Tonwick Diagnostic Log");
  line(kRule);
  line("Machine: " + info.machineModel);
  line("Chip: " + info.chip);
  line("System: " + info.systemVersion);
  line("RAM: " + std::to_string(info.ramGB) + " GB");
  line("App Version: " + info.appVersion);
  line("Session Start: " + foundation::formatIso8601(start));
  line("Total Entries: " + std::to_string(entries_.size()));
  line(kRule);
  line("");
  for (const auto& entry : entries_) {
    // Entry form: "[14:03:07.512] [INFO] [Session] Session started".
    std::string s = "[" + foundation::formatLocalDate(entry.timestamp, "HH:mm:ss.SSS") + "] [";
    s.append(rawValue(entry.level)).append("] [").append(entry.category).append("] ").append(entry.message);
    line(s);
  }
  return text;
}

fs::path SessionLogger::defaultFolder() {
  return foundation::downloadsDirectory() / "Tonwick Recordings";
}

fs::path SessionLogger::saveLogFile(const std::optional<fs::path>& folder) const {
  // An empty path counts as none.
  const fs::path directory = folder && !folder->empty() ? *folder : defaultFolder();
  fs::create_directories(directory);
  const auto now = Clock::now();
  Clock::time_point start;
  {
    std::lock_guard lock(mutex_);
    // Released before exportLog(now), which locks again; holding it here would deadlock.
    start = sessionStart_.value_or(now);
  }
  // Named after the session, not the save: a second export of one session replaces the first.
  const fs::path file = directory / ("Tonwick Diagnostic - " +
                                     foundation::formatLocalDate(start, "yyyy-MM-dd HH-mm-ss") + ".log");
  foundation::writeFileAtomically(file, std::string_view(exportLog(now)));
  return file;
}

std::vector<LogEntry> SessionLogger::entries() const {
  std::lock_guard lock(mutex_);
  // A copy, so callers iterate without holding the lock.
  return entries_;
}

std::optional<SessionLogger::Clock::time_point> SessionLogger::sessionStart() const {
  std::lock_guard lock(mutex_);
  return sessionStart_;
}

std::optional<SessionLogger::SystemInfo> SessionLogger::systemInfo() const {
  std::lock_guard lock(mutex_);
  return systemInfo_;
}

}  // namespace Tonwick
