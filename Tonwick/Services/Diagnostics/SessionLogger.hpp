#pragma once
// The in-memory log of the current recording session, exportable as a diagnostic text file.
//
// One logger serves the whole process (shared()). Every operation runs under one lock, so entries
// logged from the GUI thread, the capture threads and the transcription workers never interleave
// and keep the order in which they arrive. Each entry is also printed on standard output.

#include <QObject>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Tonwick/Services/Diagnostics/LogEntry.hpp"
#include "Tonwick/Services/Diagnostics/LogLevel.hpp"

namespace Tonwick {

class SessionLogger : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool hasEntries READ hasEntries NOTIFY hasEntriesChanged)

 public:
  // What the diagnostic header says about the machine; taken when a session starts.
  struct SystemInfo {
    std::string machineModel;   // machine model (firmware product name), or "Unknown"
    std::string chip;           // processor model name, or "Unknown"
    std::string systemVersion;  // operating system and kernel, as the system words them
    std::int64_t ramGB = 0;     // physical memory / 2^30, rounded down
    std::string appVersion;     // the application's version, or "Unknown"

    static SystemInfo current();
    // A firmware or kernel text value: the bytes up to the first zero byte (or the end), without
    // trailing line breaks and blanks, invalid UTF-8 repaired. Absent when the file is missing or
    // holds no text.
    static std::optional<std::string> readKernelText(const std::filesystem::path& path);
  };

  using Clock = std::chrono::system_clock;

  explicit SessionLogger(QObject* parent = nullptr);

  // The process's logger, created on first use.
  static SessionLogger& shared();

  bool hasEntries() const;
  // Empties the log and starts a new session (a recording starting).
  void startSession();
  // Kept for symmetry with startSession(); the end of a recording is an ordinary entry.
  void endSession();
  void log(LogLevel level, std::string_view category, std::string_view message);

  // The diagnostic text: header with machine facts and session start, then one line per entry.
  std::string exportLog() const;
  // Writes exportLog() atomically as "Tonwick Diagnostic - <session start>.log" into the folder
  // (created when missing), or into Downloads/"Tonwick Recordings" when none is given. Returns the
  // file's path. Throws std::filesystem::filesystem_error or foundation::FileError.
  std::filesystem::path saveLogFile(const std::optional<std::filesystem::path>& folder = std::nullopt) const;

  std::vector<LogEntry> entries() const;
  std::optional<Clock::time_point> sessionStart() const;
  std::optional<SystemInfo> systemInfo() const;

  // The folder used when saveLogFile() is given none.
  static std::filesystem::path defaultFolder();

 signals:
  void hasEntriesChanged();

 private:
  std::string exportLog(Clock::time_point now) const;
  void appendLocked(LogLevel level, std::string_view category, std::string_view message);

  mutable std::mutex mutex_;
  std::vector<LogEntry> entries_;
  std::optional<Clock::time_point> sessionStart_;
  std::optional<SystemInfo> systemInfo_;
};

}  // namespace Tonwick
