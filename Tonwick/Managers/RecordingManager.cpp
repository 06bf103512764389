#include "Tonwick/Managers/RecordingManager.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QPointer>
#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "Platform/Audio/AudioFileReader.hpp"
#include "Platform/Audio/UnfinishedFile.hpp"
#include "Platform/Audio/WriterExitHook.hpp"
#include "Platform/Foundation/DateFormatting.hpp"
#include "Platform/Foundation/ErrorDescription.hpp"
#include "Platform/Foundation/FileSystem.hpp"
#include "Platform/Foundation/Json.hpp"
#include "Platform/Foundation/NumberFormatting.hpp"
#include "Tonwick/Managers/MixerInputDelegate.hpp"
#include "Tonwick/Managers/RecordingPipeline.hpp"
#include "Tonwick/Managers/RecordingTranscript.hpp"
#include "Tonwick/Models/SettingsRules.hpp"
#include "Tonwick/Models/TimeTexts.hpp"
#include "Tonwick/Services/Audio/AppAudioCapture.hpp"
#include "Tonwick/Services/Audio/AudioFileWriter.hpp"
#include "Tonwick/Services/Audio/AudioMixer.hpp"
#include "Tonwick/Services/Audio/DeviceAudioCapture.hpp"
#include "Tonwick/Services/Audio/FileWriterError.hpp"
#include "Tonwick/Services/Diagnostics/Console.hpp"
#include "Tonwick/Services/Diagnostics/SessionLogger.hpp"
#include "Tonwick/Services/Notifications/DesktopNotifier.hpp"
#include "Tonwick/Services/Notifications/FileManagerReveal.hpp"
#include "Tonwick/Services/Notifications/NotificationCenter.hpp"
#include "Tonwick/Services/Threading/QueuedCall.hpp"
#include "Tonwick/Services/Transcription/LiveTranscriptWords.hpp"
#include "Tonwick/Services/Transcription/TranscriptionServicing.hpp"

namespace Tonwick {

namespace fs = std::filesystem;

namespace {

QString standardSettingsFile() {
  return QString::fromStdString((foundation::configDirectory() / "Tonwick" / "Tonwick.conf").string());
}

// Creates the file only when no file of that name exists. True: the name is ours; false: it is taken.
// Any other failure means the folder takes no new file: OutputFolderError says why.
bool reserve(const fs::path& file) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd >= 0) {
    ::close(fd);
    return true;
  }
  if (errno == EEXIST) return false;
  throw OutputFolderError(file.parent_path(), std::error_code(errno, std::generic_category()));
}

// The drive a path is on (of the nearest folder of it that exists).
std::optional<dev_t> driveOf(fs::path path) {
  for (; !path.empty(); path = path.parent_path()) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) return st.st_dev;
    if (path == path.root_path()) break;
  }
  return std::nullopt;
}

// Writes the transcript of `audio`, whose drive is full, into the first of `folders` on another drive that
// takes it, under a name free there; its path, or nothing when none did.
std::optional<fs::path> writeOnAnotherDrive(const fs::path& audio, const std::string& markdown,
                                            const std::vector<fs::path>& folders) {
  const auto full = driveOf(audio.parent_path());
  for (const auto& folder : folders) {
    if (const auto drive = driveOf(folder); !drive || drive == full) continue;
    try {
      std::error_code ec;
      fs::create_directories(folder, ec);
      RecordingTranscript there(folder / audio.filename());
      return there.write(markdown).file;
    } catch (const std::exception&) {
    }
  }
  return std::nullopt;
}

}  // namespace

// The transcript kept beside the running recording. Its file is used on the transcript queue only; the
// newest text waits in `latest` until the queue writes it (a drive that takes its time gets the newest
// text, not every one in between).
// Each write goes beside the recording where it is now (renamed, moved, or saved again), as the held
// recording tells.
struct RecordingManager::TranscriptWrites {
  TranscriptWrites(std::shared_ptr<HeldRecording> audio, std::shared_ptr<const std::atomic<bool>> ending)
      : held(std::move(audio)), file(held->made()), processEnding(std::move(ending)) {}

  struct Text {
    std::string markdown;
    double until = 0;  // the end of the last words in it
  };
  const std::shared_ptr<HeldRecording> held;
  // On the queue.
  RecordingTranscript file;
  std::optional<double> keptUntil;  // of the text on the disk
  bool concluded = false;           // the stop has had its last word: nothing is written after it

  bool failing = false;  // the last write failed (said once, not at every try)

  std::mutex mutex;
  std::optional<Text> latest;
  // Set on the queue when a write failed, taken on the window's thread: the text is handed over again
  // at the next look (once a second) though no new words came.
  std::atomic<bool> retry{false};
  // Set on the queue by the exit work once the process is ending, after what was handed over before is
  // written: no write starts after that.
  const std::shared_ptr<const std::atomic<bool>> processEnding;

  // On the queue: writes the newest text handed over, when the stop has not yet concluded.
  void writeLatest() {
    std::optional<Text> text;
    {
      std::lock_guard lock(mutex);
      text = std::exchange(latest, std::nullopt);
    }
    if (!text || concluded || processEnding->load()) return;
    try {
      followAudio();
      logPassedOver(file.write(text->markdown));
      keptUntil = text->until;
      failing = false;
    } catch (const std::exception& e) {
      // Tried again each second while the recording runs; the stop says so when it fails too.
      if (!std::exchange(failing, true))
        Console::print(std::string("[Tonwick] Could not keep the transcript so far: ") + e.what());
      retry = true;
    }
  }

  // On the queue, as the process ends (the stop has not concluded): the text written at once, in place of
  // any waiting. The session log may be gone by then: only the console hears of it.
  void writeAtExit(const Text& text) {
    {
      std::lock_guard lock(mutex);
      latest.reset();
    }
    try {
      followAudio();
      logPassedOver(file.write(text.markdown), false);
      keptUntil = text.until;
    } catch (const std::exception& e) {
      Console::print(std::string("[Tonwick] Ending: could not keep the transcript so far: ") + e.what());
    }
  }

  // On the queue: the transcript's file goes beside the audio where it is now. While the audio has no
  // name (not yet saved again) it stays where it was.
  void followAudio() {
    if (const auto where = held->where(); where.path) file.follow(*where.path);
  }

  static void logPassedOver(const RecordingTranscript::Written& written, bool toSessionLog = true) {
    for (const auto& name : written.passedOver) {
      const std::string text = "\"" + name.filename().string() +
                               "\" beside the recording is not its transcript and is left as it is: the "
                               "transcript is kept in \"" +
                               written.file.filename().string() + "\"";
      Console::print("[Tonwick] " + text);
      if (toSessionLog) SessionLogger::shared().log(LogLevel::warn, "Transcript", text);
    }
  }
};

RecordingManager::RecordingManager(const QString& settingsFile, NotificationCenter* center, QObject* parent)
    : QObject(parent),
      settings_(settingsFile.isEmpty() ? standardSettingsFile() : settingsFile, QSettings::IniFormat) {
  microphoneEnabled_ = setting(kMicrophoneEnabled, false).toBool();
  storeSetting(kMicrophoneEnabled, microphoneEnabled_);
  setMicrophoneVolume(static_cast<float>(setting(kMicrophoneVolume, 0.7).toDouble()));
  durationTimer_.setInterval(100);
  connect(&durationTimer_, &QTimer::timeout, this, [this] {
    if (recordingStartTime_)
      setRecordingDuration(
          std::chrono::duration<double>(std::chrono::steady_clock::now() - *recordingStartTime_).count());
    if (++ticksSinceKept_ >= 10) {  // once a second
      ticksSinceKept_ = 0;
      keepTranscriptSoFar();
    }
  });
  center_ = center ? center : &NotificationCenter::defaultCenter();
  setupNotificationObservers(*center_);
  if (!center) installProcessGuards(*center_);
  // The file must be whole before the process ends, whoever ends it.
  if (auto* app = QCoreApplication::instance())
    connect(app, &QCoreApplication::aboutToQuit, this, [this] {
      // The event loop has ended: the words the transcription's workers handed to this thread just before
      // (queued calls on the application object) would never arrive. They join the transcript first.
      if (transcriptWrites_)
        QCoreApplication::sendPostedEvents(QCoreApplication::instance(), QEvent::MetaCall);
      keepTranscriptSoFar();  // also when a stop under way has finished the file and waits for the last words
      finishFileNow();
      // The stop may not get as far before the process ends: the recording with no name left is saved
      // again now, and the transcript with every word made until now goes beside the audio where it is.
      saveAgainAtExit();
      keepWholeTranscript(false);
    });
  // A signal, or exit() on any thread (this one included, as when the display goes away), ends the process
  // without waiting for this thread: the exit work writes every word made until then itself, and no write
  // starts afterwards.
  // A recording whose file has no name left is saved again first: its transcript then goes beside it in
  // its folder made again, when that folder was gone.
  exitWork_ = audio::addExitWork([this] {
    saveAgainAtExit();
    keepWholeTranscript(true);
  });
}

void RecordingManager::saveAgainAtExit() {
  std::shared_ptr<HeldRecording> held;
  std::int64_t frames = 0;
  {
    std::lock_guard lock(exitFile_.mutex);
    if (!exitFile_.held || !exitFile_.writer) return;
    held = exitFile_.held;
    frames = exitFile_.writer->samplesWritten();
  }
  // The open files are finished by now: the file held is the whole recording. A copy under way (the stop's,
  // a quit's) is waited for, and is the only one.
  const auto saved = held->saveAgainIfUnnamed(frames);
  if (!saved) return;
  Console::print("[Tonwick] Ending: the recording's file \"" + held->made().string() +
                 "\" had no name left (moved to another drive, or removed): " +
                 (saved->file ? "the whole recording is saved again as \"" + saved->file->string() + "\""
                              : "it could not be saved again: " + saved->problem));
}

void RecordingManager::releaseExitFile() {
  std::lock_guard lock(exitFile_.mutex);
  exitFile_.held.reset();
  exitFile_.writer.reset();
}

void RecordingManager::keepWholeTranscript(bool processEnds) {
  // The words as the transcription made them, not as far as this thread has taken them: it may be busy,
  // blocked, or the very thread that ends the process (its queued calls never run again).
  std::shared_ptr<TranscriptWrites> writes;
  std::optional<TranscriptWrites::Text> text;
  {
    std::lock_guard lock(exitTranscript_.mutex);
    writes = exitTranscript_.writes;
    if (writes && exitTranscript_.words) {
      if (auto transcript = exitTranscript_.words->result()) {
        // The audio so far: the open files are finished by now.
        if (const auto& writer = exitTranscript_.writer) {
          const double rate = rawValue(writer->formatConfig().sampleRate);
          if (rate > 0 && writer->samplesWritten() > 0)
            transcript->audioDuration = double(writer->samplesWritten()) / rate;
        }
        // Titled after the audio's name now (renamed, or saved again under another).
        const auto where = writes->held->where();
        text = TranscriptWrites::Text{
            transcript->toMarkdown(where.path ? where.path->stem().string() : exitTranscript_.title),
            transcript->segments.back().endTime};
      }
    }
  }
  // After what was handed to the queue before (the newest text wins); nothing kept so far is written
  // after this, and the stop's last word, when it has had it, stays.
  transcriptQueue_.sync([ending = processEnding_, writes, &text, processEnds] {
    if (writes && text && !writes->concluded && !ending->load()) writes->writeAtExit(*text);
    if (processEnds) ending->store(true);
  });
}

void RecordingManager::installProcessGuards(NotificationCenter& center) {
  audio::installExitSignalHandlers();
  // One observer of the system bus for the whole process, owned by the application object so that it
  // goes with the event loop it needs; without a system bus it observes nothing.
  static std::atomic<bool> observing{false};
  auto* app = QCoreApplication::instance();
  if (app && !observing.exchange(true)) new SleepMonitor(center, QDBusConnection::systemBus(), app);
}

RecordingManager::~RecordingManager() {
  if (recoveryThread_.joinable()) recoveryThread_.join();
  if (auto plan = awaitSetUp()) adoptStarted(*plan);
  finishFileNow();
  cleanup();
  audio::removeExitWork(exitWork_);
  awaitTranscriptWrites();
}

void RecordingManager::finishUnfinishedRecordings() {
  const auto folder = outputFolder();
  if (!folder || recoveryThread_.joinable()) return;
  // A FLAC file is decoded to learn its length: never on the GUI thread. The default recordings folder too:
  // a recording saved again there (its own folder was gone) may have been cut short.
  std::vector<fs::path> folders{*folder};
  if (const auto fallback = defaultRecordingsFolder(); fallback && *fallback != *folder)
    folders.push_back(*fallback);
  recoveryThread_ = std::thread([folders] {
    for (const auto& f : folders) AudioFileWriter::finishUnfinishedRecordings(f);
  });
}

// Settings

QVariant RecordingManager::setting(const char* key, const QVariant& fallback) const {
  return settings_.value(QLatin1String(key), fallback);
}

void RecordingManager::storeSetting(const char* key, const QVariant& value) {
  settings_.setValue(QLatin1String(key), value);
  settings_.sync();
}

std::string RecordingManager::selectedPresetRaw() const {
  return setting(kSelectedPreset, QStringLiteral("music")).toString().toStdString();
}
void RecordingManager::setSelectedPresetRaw(const std::string& raw) {
  storeSetting(kSelectedPreset, QString::fromStdString(raw));
}
std::string RecordingManager::outputDirectoryPath() const {
  return setting(kOutputDirectory, QString()).toString().toStdString();
}
void RecordingManager::setOutputDirectoryPath(const std::string& path) {
  storeSetting(kOutputDirectory, QString::fromStdString(path));
}
bool RecordingManager::autoNameFiles() const {
  return setting(kAutoNameFiles, true).toBool();
}
void RecordingManager::setAutoNameFiles(bool on) {
  storeSetting(kAutoNameFiles, on);
}
std::string RecordingManager::filenameTemplate() const {
  return setting(kFilenameTemplate, QString::fromUtf8(SettingsRules::defaultFilenameTemplate))
      .toString()
      .toStdString();
}
void RecordingManager::setFilenameTemplate(const std::string& filenameTemplate) {
  storeSetting(kFilenameTemplate, QString::fromStdString(filenameTemplate));
}
double RecordingManager::microphoneGain() const {
  return setting(kMicrophoneGain, 2.0).toDouble();
}
void RecordingManager::setMicrophoneGain(double gain) {
  storeSetting(kMicrophoneGain, gain);
}
std::string RecordingManager::selectedMicrophoneUID() const {
  return setting(kSelectedMicrophoneUID, QString()).toString().toStdString();
}

AudioFormatConfig RecordingManager::formatConfig() const {
  const auto preset = qualityPresetFromRawValue(selectedPresetRaw());
  if (preset == QualityPreset::custom) {
    if (auto custom = loadCustomFormatConfig()) return *custom;
  }
  return Tonwick::formatConfig(preset.value_or(QualityPreset::music));
}

std::optional<AudioFormatConfig> RecordingManager::loadCustomFormatConfig() const {
  const QByteArray bytes = setting(kCustomFormatConfig, QByteArray()).toByteArray();
  if (bytes.isEmpty()) return std::nullopt;
  try {
    return AudioFormatConfig::fromJson(
        foundation::parseJson(std::string_view(bytes.constData(), bytes.size())));
  } catch (const std::exception&) {
    return std::nullopt;  // an unreadable custom format counts as none
  }
}

void RecordingManager::setCustomFormat(const AudioFormatConfig& config) {
  try {
    const std::string json = foundation::dumpJson(config.toJson());
    storeSetting(kCustomFormatConfig, QByteArray(json.data(), static_cast<qsizetype>(json.size())));
  } catch (const std::exception&) {
    // The earlier stored format stays.
  }
  setSelectedPresetRaw(std::string(rawValue(QualityPreset::custom)));
}

// Published state

void RecordingManager::setSelectedSource(std::optional<AudioSource> source) {
  selectedSource_ = std::move(source);
  emit selectedSourceChanged();
}

void RecordingManager::setCustomLabel(std::string label) {
  customLabel_ = std::move(label);
  emit customLabelChanged();
}

void RecordingManager::setMicrophoneEnabled(bool enabled) {
  microphoneEnabled_ = enabled;
  emit microphoneEnabledChanged();
  storeSetting(kMicrophoneEnabled, enabled);
}

void RecordingManager::setSelectedMicrophone(std::optional<AudioDeviceInfo> microphone) {
  selectedMicrophone_ = std::move(microphone);
  emit selectedMicrophoneChanged();
  storeSetting(kSelectedMicrophoneUID,
               QString::fromStdString(selectedMicrophone_ ? selectedMicrophone_->uid : ""));
}

void RecordingManager::setMicrophoneVolume(float volume) {
  microphoneVolume_ = volume;
  emit microphoneVolumeChanged();
  storeSetting(kMicrophoneVolume, static_cast<double>(volume));
  applyMicrophoneVolumeToMixer();
}

void RecordingManager::setPhase(Phase phase) {
  const bool wasBusy = isBusy();
  phase_ = phase;
  if (isBusy() != wasBusy) emit isBusyChanged();
}

void RecordingManager::setLastError(std::exception_ptr error) {
  lastError_ = std::move(error);
  emit lastErrorChanged();
}

std::string RecordingManager::lastErrorDescriptionText() const {
  return foundation::describeError(lastError_);
}

void RecordingManager::setRecordingDuration(double seconds) {
  recordingDuration_ = seconds;
  emit recordingDurationChanged();
}
void RecordingManager::setIsRecording(bool on) {
  isRecording_ = on;
  emit isRecordingChanged();
}
void RecordingManager::setIsPaused(bool on) {
  isPaused_ = on;
  emit isPausedChanged();
}
void RecordingManager::setAudioLevels(AudioLevels levels) {
  audioLevels_ = levels;
  emit audioLevelsChanged();
}
void RecordingManager::setMicrophoneLevels(AudioLevels levels) {
  microphoneLevels_ = levels;
  emit microphoneLevelsChanged();
}
void RecordingManager::setTranscriptNote(std::string note) {
  transcriptNote_ = std::move(note);
  emit transcriptNoteChanged();
}

void RecordingManager::setCurrentSession(std::optional<RecordingSession> session) {
  currentSession_ = std::move(session);
  emit currentSessionChanged();
}

void RecordingManager::setTranscriptionService(std::shared_ptr<TranscriptionServicing> service) {
  std::lock_guard lock(serviceMutex_);
  transcriptionService_ = std::move(service);
}

std::shared_ptr<TranscriptionServicing> RecordingManager::transcriptionService() const {
  std::lock_guard lock(serviceMutex_);
  return transcriptionService_;
}

// Output files

std::optional<fs::path> RecordingManager::outputFolder() const {
  const std::string configured = outputDirectoryPath();
  if (!configured.empty()) return fs::path(configured);
  return defaultRecordingsFolder();
}

fs::path RecordingManager::createOutputPath(const AudioSource& source) {
  const auto folder = outputFolder();
  if (!folder)
    throw fs::filesystem_error("No Downloads folder for the recordings",
                               std::make_error_code(std::errc::no_such_file_or_directory));
  std::error_code ec;
  fs::create_directories(*folder, ec);
  if (!ec && !fs::is_directory(*folder, ec) && !ec) ec = std::make_error_code(std::errc::not_a_directory);
  if (ec) throw OutputFolderError(*folder, ec);

  const std::string extension(fileExtension(formatConfig().fileFormat));
  const auto now = std::chrono::system_clock::now();
  std::string stem;
  if (autoNameFiles()) {
    std::string label = QString::fromStdString(customLabel_).trimmed().toStdString();
    if (label.empty()) label = source.displayName();
    stem = SettingsRules::recordingStem(
        filenameTemplate(), label, foundation::formatLocalDate(now, "yyyy-MM-dd"),
        foundation::formatLocalDate(now, "HH-mm-ss"),
        std::string(displayName(SettingsRules::storedPreset(selectedPresetRaw()))));
  } else {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    stem = "Recording-" + std::to_string(seconds);
  }

  // Never overwrite an earlier recording or a file of the user's: take the first name that is free for
  // every file the recording writes (the audio and the transcript beside it) and claim it at once.
  for (int n = 1;; ++n) {
    const std::string name = n == 1 ? stem : stem + " (" + std::to_string(n) + ")";
    const fs::path file = *folder / (name + "." + extension);
    if (nameTaken(*folder / (name + ".md")) || !reserve(file)) continue;
    reservedOutput_ = file;
    return file;
  }
}

// Duration

std::string RecordingManager::formatDuration(double s) {
  if (!std::isfinite(s) || s < 0) s = 0;
  const long long w = static_cast<long long>(s);
  const int t = static_cast<int>((s - std::trunc(s)) * 10);
  char out[48];
  if (w < 3600)
    std::snprintf(out, sizeof out, "%02lld:%02lld.%d", (w % 3600) / 60, w % 60, t);
  else
    std::snprintf(out, sizeof out, "%lld:%02lld:%02lld.%d", w / 3600, (w % 3600) / 60, w % 60, t);
  return out;
}

std::string RecordingManager::formattedDuration() const {
  return formatDuration(recordingDuration_);
}

void RecordingManager::revealInFileManager() {
  if (currentSession_ && currentSession_->filePath)
    FileManagerReveal::showItem(QString::fromStdString(*currentSession_->filePath));
}

// Capture callbacks

// Receives the captures' and the mixer's callbacks on their threads. Buffers go straight into the
// recording's pipeline; everything else is queued to the manager's thread.
class RecordingManager::CaptureRelay : public AudioCaptureDelegate, public AudioMixerDelegate {
 public:
  CaptureRelay(RecordingManager* manager, std::shared_ptr<RecordingPipeline> pipeline,
               std::uint64_t generation)
      : manager_(manager), pipeline_(std::move(pipeline)), generation_(generation) {}

  void audioCaptureDidReceive(const audio::PCMBuffer& buffer, const AudioTime&) override {
    pipeline_->submit(buffer, RecordingPipeline::Origin::capture);
  }
  void audioCaptureDidUpdateLevels(float left, float right) override {
    onManager([left, right](RecordingManager& m) { m.setAudioLevels({left, right}); });
  }
  void audioCaptureDidFail(std::exception_ptr error) override {
    const auto generation = generation_;
    onManager([error, generation](RecordingManager& m) { m.captureDidFail(error, generation, true); }, false);
  }
  void audioMixerDidProduceMixedBuffer(const audio::PCMBuffer& buffer, const AudioTime&) override {
    pipeline_->submit(buffer, RecordingPipeline::Origin::mixer);
  }
  void audioMixerDidUpdateLevels(AudioLevels source, AudioLevels microphone) override {
    onManager([source, microphone](RecordingManager& m) {
      m.setAudioLevels(source);
      m.setMicrophoneLevels(microphone);
    });
  }
  void audioMixerDidFail(std::exception_ptr error) override {
    const auto generation = generation_;
    onManager([error, generation](RecordingManager& m) { m.captureDidFail(error, generation, false); },
              false);
  }

 private:
  // Runs `work` on the manager's thread, later; meter updates only while this recording still runs.
  template <typename F>
  void onManager(F work, bool onlyWhileRecording = true) {
    QPointer<RecordingManager> manager(manager_);
    const auto generation = generation_;
    invokeQueued(manager_, [manager, generation, onlyWhileRecording, work = std::move(work)] {
      if (!manager) return;
      if (onlyWhileRecording && (manager->generation_ != generation || manager->phase_ != Phase::recording))
        return;
      work(*manager);
    });
  }

  RecordingManager* manager_;
  std::shared_ptr<RecordingPipeline> pipeline_;
  std::uint64_t generation_;
};

void RecordingManager::captureDidFail(std::exception_ptr error, std::uint64_t generation, bool logToSession) {
  if (generation != generation_) return;  // a late report of an earlier recording
  if (phase_ == Phase::starting) {
    failureWhileStarting_ = error;  // the start, once complete, stops the recording
    return;
  }
  if (phase_ != Phase::recording) {
    // The stop began first (the user's, or another capture's end): the recording is kept as it is, and a
    // capture that fails on its way out is no error of it. Logged only.
    SessionLogger::shared().log(LogLevel::warn, "Recording",
                                "Capture failed while stopping: " + foundation::describeError(error));
    return;
  }
  if (logToSession) {
    SessionLogger::shared().log(LogLevel::error, "Recording",
                                "Capture failed: " + foundation::describeError(error));
  }
  setLastError(error);
  stopRecording();
}

void RecordingManager::writeDidFail(std::exception_ptr error, bool fatal, std::uint64_t generation) {
  if (generation != generation_) return;
  if (fatal) fatalWriteFailure_ = error;
  if (fatal && phase_ == Phase::starting) {
    failureWhileStarting_ = error;
    return;
  }
  setLastError(error);
  if (fatal) {
    // The disk keeps refusing (full, gone): end the recording and keep what was written.
    Console::print("[Tonwick] Stopping: the recording can no longer be written");
    SessionLogger::shared().log(LogLevel::error, "Recording", "Write failed: " + lastErrorDescriptionText());
    stopRecording();
  }
}

std::exception_ptr RecordingManager::describeWriteFailure(std::exception_ptr error, const fs::path& folder) {
  try {
    std::rethrow_exception(error);
  } catch (const FileWriterError& e) {
    // The errno of the system's refusal; an encoder's own codes (negative) keep the writer's words.
    const bool systemError = e.status() > 0 && e.status() < 4096;
    switch (e.errorCase()) {
      case FileWriterError::Case::writeFailed:
      case FileWriterError::Case::fileCreationFailed:
        if (systemError) return std::make_exception_ptr(RecordingWriteError(folder, e.status()));
        break;
      case FileWriterError::Case::formatConfigurationFailed:
        // Only these: smaller values may be an encoder's own status.
        if (e.status() == ENOSPC || e.status() == EDQUOT || e.status() == EFBIG)
          return std::make_exception_ptr(RecordingWriteError(folder, e.status()));
        break;
      default:
        break;
    }
  } catch (...) {
  }
  return error;
}

// Notifications

void RecordingManager::setupNotificationObservers(NotificationCenter& center) {
  auto finishAndStop = [this](const QVariant&) {
    finishFileNow();
    stopRecording();
  };
  center.observe(NotificationCenter::appWillTerminate, this, finishAndStop);
  center.observe(NotificationCenter::systemWillSleep, this, finishAndStop);
}

void RecordingManager::applyMicrophoneVolumeToMixer() {
  if (audioMixer_) audioMixer_->setMicrophoneVolume(microphoneVolume_);
}

// Start

// What one start needs and makes. Filled on the set-up thread, taken over on the manager's thread.
struct RecordingManager::StartPlan {
  // Decided on the manager's thread.
  AudioSource source;
  AudioFormatConfig format;
  std::filesystem::path url;
  bool mixed = false;
  std::optional<AudioDeviceInfo> microphone;
  double gain = 2.0;
  float microphoneVolume = 0.7f;
  std::uint64_t generation = 0;
  QPointer<RecordingManager> manager;
  // Made on the manager's thread (they belong to it), set up and started on the set-up thread.
  std::unique_ptr<AppAudioCapture> appCapture;
  std::unique_ptr<DeviceAudioCapture> deviceCapture;
  std::unique_ptr<DeviceAudioCapture> microphoneCapture;
  // Made on the set-up thread.
  std::shared_ptr<AudioMixer> mixer;
  std::shared_ptr<AudioFileWriter> writer;
  std::shared_ptr<RecordingPipeline> pipeline;
  std::shared_ptr<CaptureRelay> relay;
  std::shared_ptr<MixerInputDelegate> sourceDelegate;
  std::shared_ptr<MixerInputDelegate> micDelegate;
  bool dual = false;
  std::exception_ptr error;
};

void RecordingManager::startRecording() {
  if (!selectedSource_) {
    setLastError(std::make_exception_ptr(RecordingError(RecordingError::Case::noSourceSelected)));
    return;
  }
  // Also while a start is setting up or a stop is finishing: a second request does nothing.
  if (isRecording_ || phase_ != Phase::idle) return;
  setPhase(Phase::starting);
  ++generation_;
  setLastError(nullptr);
  setTranscriptNote({});
  failureWhileStarting_ = nullptr;
  fatalWriteFailure_ = nullptr;

  auto plan = std::make_shared<StartPlan>();
  plan->source = *selectedSource_;
  plan->format = formatConfig();
  plan->generation = generation_;
  plan->manager = this;
  plan->mixed =
      microphoneEnabled_ && selectedMicrophone_ && plan->source.kind() != AudioSource::Kind::audioDevice;
  plan->microphone = selectedMicrophone_;
  plan->gain = microphoneGain();
  plan->microphoneVolume = microphoneVolume_;
  reservedOutput_.reset();
  try {
    plan->url = createOutputPath(plan->source);
  } catch (...) {
    failStart(std::current_exception());
    return;
  }
  Console::print("[Tonwick] Output URL: " + plan->url.string());
  if (plan->source.kind() == AudioSource::Kind::audioDevice) {
    plan->deviceCapture = std::make_unique<DeviceAudioCapture>();
  } else {
    plan->appCapture = std::make_unique<AppAudioCapture>();
    if (plan->mixed) plan->microphoneCapture = std::make_unique<DeviceAudioCapture>();
  }

  // The sound server may take its time (or not answer at all): never on this thread.
  starting_ = plan;
  if (setupThread_.joinable()) setupThread_.join();  // an earlier set-up, long finished
  setupThread_ = std::thread([this, plan] {
    try {
      setUp(*plan);
    } catch (...) {
      plan->error = std::current_exception();
    }
    invokeQueued(this, [this, plan] { completeStart(plan); });
  });
}

void RecordingManager::setUp(StartPlan& plan) {
  switch (plan.source.kind()) {
    case AudioSource::Kind::application:
    case AudioSource::Kind::systemAudio:
      if (plan.mixed) {
        setupDualCapture(plan);
      } else {
        openWriter(plan, plan.format);
        setupAppCapture(plan);
      }
      break;
    case AudioSource::Kind::audioDevice:
      setupDeviceCapture(plan);
      break;
  }
}

std::shared_ptr<RecordingManager::StartPlan> RecordingManager::awaitSetUp() {
  if (setupThread_.joinable()) setupThread_.join();
  return std::exchange(starting_, nullptr);
}

void RecordingManager::adoptStarted(StartPlan& plan) {
  appCapture_ = std::move(plan.appCapture);
  deviceCapture_ = std::move(plan.deviceCapture);
  microphoneCapture_ = std::move(plan.microphoneCapture);
  audioMixer_ = std::move(plan.mixer);
  fileWriter_ = std::move(plan.writer);
  pipeline_ = std::move(plan.pipeline);
  relay_ = std::move(plan.relay);
  dualCaptureSourceDelegate_ = std::move(plan.sourceDelegate);
  dualCaptureMicDelegate_ = std::move(plan.micDelegate);
  isDualCaptureActive_ = plan.dual;
  applyMicrophoneVolumeToMixer();  // it may have changed during the set-up
}

void RecordingManager::failStart(std::exception_ptr error) {
  setLastError(error);
  cleanup();
  // Nothing was recorded: the file this attempt claimed (empty, or a bare header) goes again.
  if (reservedOutput_) {
    std::error_code ec;
    fs::remove(*reservedOutput_, ec);
    reservedOutput_.reset();
  }
  setPhase(Phase::idle);
}

void RecordingManager::completeStart(const std::shared_ptr<StartPlan>& plan) {
  // Already taken over (the application quits, the system sleeps), or not this start's.
  if (starting_ != plan) return;
  awaitSetUp();
  adoptStarted(*plan);
  if (plan->error) {
    failStart(plan->error);
    return;
  }
  reservedOutput_.reset();
  // The file itself, whatever name it is given while it records.
  if (fileWriter_) {
    held_ = std::make_shared<HeldRecording>(fileWriter_->outputPath(), defaultRecordingsFolder());
    std::lock_guard lock(exitFile_.mutex);
    exitFile_.writer = fileWriter_;
    exitFile_.held = held_;
  }
  const AudioSource& source = plan->source;
  const AudioFormatConfig& format = plan->format;

  Console::print(std::string("[Tonwick] File writer opened: ") +
                 (fileWriter_ && fileWriter_->isOpen() ? "true" : "false"));
  Console::print(std::string("[Tonwick] Dual capture active: ") + (isDualCaptureActive_ ? "true" : "false"));

  const auto preset = qualityPresetFromRawValue(selectedPresetRaw()).value_or(QualityPreset::music);
  setCurrentSession(RecordingSession::begin(source, preset, format));
  recordingStartTime_ = std::chrono::steady_clock::now();
  startDurationTimer();
  setPhase(Phase::recording);
  setIsRecording(true);
  setIsPaused(false);
  acquireSleepDelay();

  auto service = transcriptionService();
  const bool live = service && service->isLiveTranscriptionEnabled();
  SessionLogger::shared().startSession();
  SessionLogger::shared().log(LogLevel::info, "Recording",
                              "Source: " + source.displayName() +
                                  ", Format: " + std::string(fileExtension(format.fileFormat)) +
                                  ", Transcription: " + (live ? "true" : "false"));

  const auto generation = generation_;
  auto announce = [this, generation] {
    // Not after the recording it belongs to has already ended.
    if (generation == generation_ && phase_ == Phase::recording)
      center_->post(NotificationCenter::recordingDidStart);
  };
  if (live) {
    // Only a recording with live transcription has a transcript beside it.
    if (fileWriter_) transcriptWrites_ = std::make_shared<TranscriptWrites>(held_, processEnding_);
    QPointer<RecordingManager> self(this);
    liveSession_ = service->startLiveTranscription([self, announce] {
      if (self) announce();
    });
    // The exit work keeps these words itself, on whatever thread the process ends.
    if (liveSession_ && transcriptWrites_) {
      std::lock_guard lock(exitTranscript_.mutex);
      exitTranscript_.writes = transcriptWrites_;
      exitTranscript_.words = service->liveWords(*liveSession_);
      exitTranscript_.title = fileWriter_->outputPath().stem().string();
      exitTranscript_.writer = fileWriter_;
    }
  } else {
    announce();
  }
  // A capture that failed while the start was completing ends the recording now; so does a file that
  // was already finished (the application quitting, the system going to sleep).
  if (auto failure = std::exchange(failureWhileStarting_, nullptr)) {
    captureDidFail(failure, generation_, true);
  } else if (framesAtClose_) {
    stopRecording();
  }
}

void RecordingManager::openWriter(StartPlan& plan, const AudioFormatConfig& format) {
  auto writer = std::make_shared<AudioFileWriter>(plan.url, format);
  try {
    writer->open();
  } catch (const FileWriterError&) {
    // A full disk (or a drive error) at the start is told as such, with the folder.
    std::rethrow_exception(describeWriteFailure(std::current_exception(), plan.url.parent_path()));
  }
  plan.writer = writer;
  const auto generation = plan.generation;
  QPointer<RecordingManager> self = plan.manager;
  plan.pipeline = std::make_shared<RecordingPipeline>(
      writer,
      [self]() -> std::shared_ptr<TranscriptionServicing> {
        return self ? self->transcriptionService() : nullptr;
      },
      [self, generation, folder = plan.url.parent_path()](std::exception_ptr error, bool fatal) {
        // What the disk said, in plain words and with the folder (never a bare error number).
        error = describeWriteFailure(error, folder);
        // From the pipeline's worker: the manager learns of it in its own thread.
        invokeQueued(self.data(), [self, error, fatal, generation] {
          if (self) self->writeDidFail(error, fatal, generation);
        });
      });
  plan.relay = std::make_shared<CaptureRelay>(this, plan.pipeline, generation);
}

namespace {

// Screen capture on the sound server runs at the file's own rate and channel count: the server
// converts, so the buffers already match the file.
int captureRate(const AudioFormatConfig& format) {
  return static_cast<int>(rawValue(format.sampleRate));
}

void checkApplication(const AppInfo& app) {
  if (app.processID == 0 && app.bundleIdentifier.empty())
    throw RecordingError(RecordingError::Case::invalidSource);
}

}  // namespace

void RecordingManager::setupAppCapture(StartPlan& plan) {
  const int rate = captureRate(plan.format);
  const int channels = static_cast<int>(channelCount(plan.format.channels));
  plan.appCapture->delegate = plan.relay;
  if (const AppInfo* app = plan.source.appInfo()) {
    checkApplication(*app);
    plan.appCapture->setupCapture(*app, rate, channels);
  } else {
    plan.appCapture->setupSystemAudioCapture(rate, channels);
  }
  plan.appCapture->startCapture();
}

void RecordingManager::setupDeviceCapture(StartPlan& plan) {
  auto& capture = *plan.deviceCapture;
  capture.setInputGain(static_cast<float>(plan.gain));
  capture.setupCapture(*plan.source.deviceInfo(), std::nullopt,
                       static_cast<int>(channelCount(plan.format.channels)));
  const auto& output = capture.outputFormat();
  if (!output) throw RecordingError(RecordingError::Case::captureSetupFailed);

  AudioFormatConfig writerFormat = plan.format;
  writerFormat.sampleRate = sampleRateFromRawValue(output->sampleRate()).value_or(SampleRate::rate48000);
  writerFormat.channels = output->channelCount() == 1 ? ChannelConfig::mono : ChannelConfig::stereo;
  Console::print("[Tonwick] Device capture format: " + foundation::formatDouble(output->sampleRate()) +
                 "Hz " + std::to_string(output->channelCount()) + "ch");
  // A device rate the file format cannot store (AAC above 96 kHz) is brought down to the highest one
  // it can; the pipeline resamples.
  for (SampleRate lower : {SampleRate::rate96000, SampleRate::rate48000, SampleRate::rate44100}) {
    if (AudioFileWriter::canWrite(writerFormat) || rawValue(lower) >= rawValue(writerFormat.sampleRate))
      continue;
    writerFormat.sampleRate = lower;
    Console::print("[Tonwick] Writing at " + foundation::formatDouble(rawValue(lower)) +
                   "Hz: the file format takes no higher rate");
  }
  openWriter(plan, writerFormat);
  capture.delegate = plan.relay;
  capture.startCapture();
}

void RecordingManager::setupDualCapture(StartPlan& plan) {
  const AppInfo* app = plan.source.appInfo();
  if (app) checkApplication(*app);
  if (!plan.microphone) throw RecordingError(RecordingError::Case::noMicrophoneSelected);
  const AudioDeviceInfo& microphone = *plan.microphone;

  plan.mixer = std::make_shared<AudioMixer>(48000.0, 2u);
  plan.mixer->setSourceVolume(1.0f);
  plan.mixer->setMicrophoneVolume(plan.microphoneVolume);

  AudioFormatConfig writerFormat = plan.format;
  writerFormat.sampleRate = SampleRate::rate48000;
  writerFormat.channels = ChannelConfig::stereo;
  openWriter(plan, writerFormat);
  plan.mixer->delegate = plan.relay;

  plan.sourceDelegate = std::make_shared<MixerInputDelegate>(plan.mixer, MixerInputDelegate::Input::source);
  plan.appCapture->delegate = plan.sourceDelegate;
  if (app)
    plan.appCapture->setupCapture(*app, 48000, 2);
  else
    plan.appCapture->setupSystemAudioCapture(48000, 2);

  auto& mic = *plan.microphoneCapture;
  mic.setInputGain(static_cast<float>(plan.gain));
  plan.micDelegate = std::make_shared<MixerInputDelegate>(plan.mixer, MixerInputDelegate::Input::microphone);
  mic.delegate = plan.micDelegate;
  mic.setupCapture(microphone, std::nullopt, 2);
  if (const auto& micFormat = mic.outputFormat()) plan.mixer->configureMicrophoneFormat(*micFormat);

  plan.appCapture->startCapture();
  mic.startCapture();
  plan.dual = true;
  Console::print("[Tonwick] Dual capture started: " + (app ? app->name : std::string("System Audio")) +
                 " + " + microphone.name);
}

void RecordingManager::startDurationTimer() {
  durationTimer_.start();
}

void RecordingManager::acquireSleepDelay() {
  const auto generation = generation_;
  SleepMonitor::acquireDelayLock(
      QStringLiteral("Finishing the recording file"), this,
      [this, generation](std::optional<SleepMonitor::DelayLock> lock) {
        // Kept only while this recording still has its file open.
        if (generation == generation_ && phase_ == Phase::recording && !framesAtClose_)
          sleepDelay_ = std::move(lock);
      },
      sleepLockBus_.value_or(QDBusConnection::systemBus()));
}

// Stop

void RecordingManager::stopCaptures() {
  if (appCapture_) appCapture_->stopCapture();
  if (deviceCapture_) deviceCapture_->stopCapture();
  if (microphoneCapture_) microphoneCapture_->stopCapture();
}

void RecordingManager::awaitStopThread() {
  if (stopThread_.joinable()) stopThread_.join();
}

void RecordingManager::finishFileNow() {
  // A start under way completes first: its file is the one to finish. A stop under way has finished it,
  // or is about to (its frame count, still on its way here, is asked for again below).
  if (auto plan = starting_) completeStart(plan);
  awaitStopThread();
  if (!pipeline_ || framesAtClose_) {
    awaitTranscriptWrites();  // the process may end at once
    return;
  }
  keepTranscriptSoFar();  // the process may end before the stop writes the transcript
  stopCaptures();
  framesAtClose_ = pipeline_->finish();
  awaitTranscriptWrites();
  sleepDelay_.reset();  // the file is whole and the transcript so far on the disk: the system may sleep
}

void RecordingManager::awaitTranscriptWrites() {
  transcriptQueue_.sync([] {});
}

void RecordingManager::keepTranscriptSoFar() {
  // Also after the file was finished, until the stop has had its last word on the transcript (the queue
  // writes nothing after that): the process may end while the stop waits for the last words or the speakers.
  auto service = transcriptionService();
  if (!service || !liveSession_ || !transcriptWrites_) return;
  auto transcript = service->getResult(*liveSession_);
  if (!transcript || transcript->segments.empty()) return;
  // New words, or words not yet on the disk (the last write failed).
  if (transcript->segments.size() == keptSegments_ && !transcriptWrites_->retry.exchange(false)) return;
  transcript->audioDuration = recordingDuration_;  // the audio so far
  keptSegments_ = transcript->segments.size();
  TranscriptWrites::Text text{transcript->toMarkdown(fileWriter_->outputPath().stem().string()),
                              transcript->segments.back().endTime};
  // The drive may take its time: written on the transcript queue, the newest text only.
  auto writes = transcriptWrites_;
  {
    std::lock_guard lock(writes->mutex);
    const bool queued = writes->latest.has_value();
    writes->latest = std::move(text);
    if (queued) return;
  }
  transcriptQueue_.async([writes] { writes->writeLatest(); });
}

void RecordingManager::stopRecording() {
  // Also while a stop is already under way: a second request does nothing.
  if (!isRecording_ || phase_ != Phase::recording) return;
  setPhase(Phase::stopping);
  durationTimer_.stop();
  if (!pipeline_ || framesAtClose_) {
    // The file is already finished (the application quits, the system goes to sleep).
    stopCaptures();
    stopAfterFileClosed(framesAtClose_.value_or(0));
    return;
  }

  // The captures are stopped, then the file is finished, off this thread: the sound server may take its
  // time (or not answer at all). Their last buffers reach the file before it closes, and the file is whole
  // whatever happens afterwards.
  QPointer<RecordingManager> self(this);
  const auto generation = generation_;
  awaitStopThread();  // an earlier stop's, long finished
  // The file held stays open until the clean-up, which waits for this thread.
  stopThread_ =
      std::thread([this, self, generation, pipeline = pipeline_, app = appCapture_.get(),
                   device = deviceCapture_.get(), microphone = microphoneCapture_.get(), held = held_] {
        if (app) app->stopCapture();
        if (device) device->stopStream();
        if (microphone) microphone->stopStream();
        const std::int64_t frames = pipeline->finish();
        // A copy may take a while: here, not on the window's thread.
        auto savedAgain = held ? held->saveAgainIfUnnamed(frames) : nullptr;
        invokeQueued(this, [self, generation, frames, savedAgain] {
          if (self && self->generation_ == generation) self->stopAfterFileClosed(frames, savedAgain);
        });
      });
}

void RecordingManager::stopAfterFileClosed(std::int64_t framesWritten,
                                           std::shared_ptr<const HeldRecording::SavedAgain> savedAgain) {
  framesAtClose_ = framesWritten;
  sleepDelay_.reset();
  Console::print("[Tonwick] Closing file. Samples written: " + std::to_string(framesWritten));
  // The file is found by what it is, not by the name it was given: renamed or moved while it recorded,
  // it is saved under its new name; with no name left, it is saved again beside its first name.
  std::optional<fs::path> audioPath;
  bool unsaved = false;  // no name left, and not saved again
  // Finished on this thread (a quit, the system going to sleep): saved again here, while the exit work
  // still waits for this copy rather than making its own.
  if (fileWriter_ && !savedAgain && held_) savedAgain = held_->saveAgainIfUnnamed(framesWritten);
  releaseExitFile();  // from here on the stop looks after the file
  if (fileWriter_) {
    const fs::path& given = fileWriter_->outputPath();
    if (savedAgain && savedAgain->file) {
      const std::string text =
          "The recording's file \"" + given.string() +
          "\" had no name left at the stop (moved to another drive, or removed): the whole "
          "recording is saved again as \"" +
          savedAgain->file->string() + "\"";
      Console::print("[Tonwick] " + text);
      SessionLogger::shared().log(LogLevel::warn, "Recording", text);
    } else if (savedAgain) {
      unsaved = true;
      const std::string text =
          "The recording's file \"" + given.string() +
          "\" had no name left at the stop (moved to another drive, or removed), and it "
          "could not be saved again: " +
          savedAgain->problem +
          (savedAgain->part
               ? "; what could be copied is in \"" + savedAgain->part->string() + "\"" +
                     (savedAgain->partSeconds ? " (" + TimeTexts::lengthText(*savedAgain->partSeconds) + ")"
                                              : std::string(", to be finished at the next start"))
               : std::string());
      Console::print("[Tonwick] WARNING: " + text);
      SessionLogger::shared().log(LogLevel::error, "Recording", text);
    }
    // Its copy, from now on the recording's, or its own file under the name it has now.
    audioPath = held_ ? held_->where().path.value_or(given) : given;
    if (!savedAgain && *audioPath != given) {
      const std::string text = "The recording was renamed or moved while it ran: it is \"" +
                               audioPath->string() + "\" (it was made as \"" + given.string() + "\")";
      Console::print("[Tonwick] " + text);
      SessionLogger::shared().log(LogLevel::info, "Recording", text);
    }
  }
  Console::print("[Tonwick] File saved to: " + (audioPath ? audioPath->string() : std::string("none")));
  if (currentSession_) {
    RecordingSession session = *currentSession_;
    session.endDate = std::chrono::system_clock::now();
    if (audioPath)
      session.filePath = audioPath->string();
    else
      session.filePath.reset();
    // A file without sound, or one that is gone, is no saved recording: the user is told, and the
    // session names no file.
    if (unsaved) {
      fatalWriteFailure_ = nullptr;
      // Its folder gone too (deleted, the drive removed): nowhere to save it again.
      std::error_code ec;
      const bool folderGone = !fs::is_directory(fileWriter_->outputPath().parent_path(), ec);
      using Reason = RecordingNotSavedError::Reason;
      setLastError(std::make_exception_ptr(RecordingNotSavedError(
          folderGone ? Reason::fileMissing : Reason::notSavedAgain, fileWriter_->outputPath(),
          savedAgain->problem, savedAgain->part, savedAgain->partSeconds)));
      session.filePath.reset();
    } else if (fileWriter_ && !checkSavedFile(*fileWriter_, *audioPath, framesWritten)) {
      session.filePath.reset();
    } else if (savedAgain && savedAgain->file && !lastError_) {
      // Said in the window: the user moved or removed it, and finds it again here.
      setLastError(std::make_exception_ptr(RecordingSavedAgainNotice(fileWriter_->outputPath(), *audioPath)));
    }
    setCurrentSession(session);
  }
  // What is left of the audio on the disk, shown as saved or not: its transcript stays beside it. Only a
  // file that no longer has any name is gone.
  audioOnDisk_.reset();
  audioKeptSeconds_.reset();
  if (fileWriter_) {
    const HeldRecording::Where where = held_ ? held_->where() : HeldRecording::Where{true, *audioPath};
    if (where.onDisk) {
      audioOnDisk_ = where.path.value_or(*audioPath);
      if (fileWriter_->closeFailure() != 0) audioKeptSeconds_ = fileWriter_->keptSeconds();
    }
  }

  auto service = transcriptionService();
  if (!service) {
    finishStop(std::nullopt);
    return;
  }
  QPointer<RecordingManager> self(this);
  const auto generation = generation_;
  service->stopLiveTranscription([self, generation, service] {
    if (!self || self->generation_ != generation) return;
    // Only the transcript of this recording's own live transcription: the service may hold the
    // segments of an earlier recording or of a file (also one transcribed while this recording ran).
    std::optional<TranscriptionResult> transcript;
    if (self->liveSession_) transcript = service->getResult(*self->liveSession_);
    self->finishStop(std::move(transcript));
  });
}

void RecordingManager::finishStop(std::optional<TranscriptionResult> transcript) {
  auto service = transcriptionService();
  const std::optional<std::string> filePath = currentSession_ ? currentSession_->filePath : std::nullopt;
  // The transcript's length is the recording's: the live transcription hears a little less (it starts
  // once the capture runs, and the last buffers in flight at the stop are not its).
  if (transcript && filePath) {
    try {
      transcript->audioDuration = audio::AudioFileReader(*filePath).duration();
    } catch (const std::exception&) {
      // A file that cannot be read back keeps the length the live transcription heard.
    }
  }
  const bool hasSegments = transcript && !transcript->segments.empty();

  auto complete = [this](std::optional<TranscriptionResult> transcript) {
    concludeTranscript(std::move(transcript), [this] {
      SessionLogger::shared().log(LogLevel::info, "Session", "Session ended");

      setIsRecording(false);
      setIsPaused(false);
      isDualCaptureActive_ = false;
      setAudioLevels({});
      setMicrophoneLevels({});
      const std::int64_t frames = framesAtClose_.value_or(0);
      cleanup();
      setPhase(Phase::idle);
      center_->post(NotificationCenter::recordingDidStop,
                    currentSession_ ? QVariant::fromValue(*currentSession_) : QVariant());
      showRecordingCompleteNotification(frames);
    });
  };

  if (service && service->isDiarizationEnabled() && hasSegments && filePath) {
    QPointer<RecordingManager> self(this);
    const auto generation = generation_;
    applyDiarizationIfReady(std::move(*transcript), *filePath,
                            [self, generation, complete](TranscriptionResult labelled) {
                              if (self && self->generation_ == generation) complete(std::move(labelled));
                            });
  } else {
    complete(std::move(transcript));
  }
}

void RecordingManager::applyDiarizationIfReady(TranscriptionResult transcript, const std::string& audioPath,
                                               std::function<void(TranscriptionResult)> done) {
  auto service = transcriptionService();
  if (!service->isDiarizationReady()) Console::print("[Tonwick] Preparing diarization models...");
  // Never a download here: models that are not on disk leave the transcript without speakers at once.
  // The labelling may take long: the manager may be gone by the time it ends.
  QPointer<RecordingManager> self(this);
  service->labelRecordingSpeakers(
      std::move(transcript), audioPath,
      [self, done](TranscriptionResult result, TranscriptionServicing::SpeakerLabelling labelling) {
        if (!self) return;
        using Outcome = TranscriptionServicing::SpeakerLabelling::Outcome;
        switch (labelling.outcome) {
          case Outcome::modelsNotReady:
            Console::print("[Tonwick] Diarization models not ready, skipping speaker identification");
            break;
          case Outcome::failed:
            Console::print("[Tonwick] Diarization failed: " + labelling.reason);
            break;
          case Outcome::labelled:
            Console::print("[Tonwick] Diarization complete: " + std::to_string(result.speakers.size()) +
                           " speakers identified");
            break;
        }
        done(std::move(result));
      });
}

void RecordingManager::concludeTranscript(std::optional<TranscriptionResult> transcript,
                                          std::function<void()> then) {
  auto writes = transcriptWrites_;
  if (!writes) return then();
  // What the stop writes, and what it knows of the audio, as the queue needs them.
  struct Conclusion {
    std::optional<std::string> markdown;  // the whole transcript, for the audio on the disk
    double until = 0;
    bool audioOnDisk = false;
    std::optional<double> audioKept;  // an unfinished file's audio
    std::string audioName;
    std::optional<fs::path> audioFile;  // the audio's name on the disk
    std::vector<fs::path> elsewhere;    // folders for the transcript when the audio's drive is full
    // Filled on the queue.
    std::optional<fs::path> saved, kept;
    bool savedElsewhere = false;       // `saved` is on another drive, the audio's being full
    std::optional<fs::path> keptGone;  // the transcript kept so far, no longer where it was written
    std::optional<double> keptUntil;
    std::string failure;
  };
  auto c = std::make_shared<Conclusion>();
  c->audioOnDisk = audioOnDisk_.has_value();
  c->audioKept = audioKeptSeconds_;
  c->audioName = writes->held->made().stem().string();
  if (audioOnDisk_) c->audioName = audioOnDisk_->filename().string();
  c->audioFile = audioOnDisk_;
  if (const auto fallback = defaultRecordingsFolder()) c->elsewhere.push_back(*fallback);
  c->elsewhere.push_back(foundation::applicationSupportDirectory() / "Tonwick" / "Transcripts");
  // The audio ended before the stop or its end is missing (a full disk): the transcript written now holds
  // only the words within the audio the file keeps, the segments that end by then.
  std::optional<double> audioEnd = audioKeptSeconds_;
  try {
    if (lastError_) std::rethrow_exception(lastError_);
  } catch (const RecordingStoppedEarlyError& stoppedEarly) {
    audioEnd = stoppedEarly.kept();
  } catch (...) {
  }
  if (transcript && audioEnd && std::erase_if(transcript->segments, [&](const TranscriptionSegment& s) {
                                  return s.endTime > *audioEnd;
                                }) > 0) {
    std::string text;
    for (std::size_t i = 0; i < transcript->segments.size(); ++i)
      text += (i ? " " : "") + transcript->segments[i].text;
    const auto blank = [](char ch) { return ch == ' ' || ch == '\t'; };
    const auto first = std::find_if_not(text.begin(), text.end(), blank);
    const auto last = std::find_if_not(text.rbegin(), text.rend(), blank).base();
    transcript->text = first < last ? std::string(first, last) : std::string();
  }
  if (transcript && !transcript->segments.empty() && audioOnDisk_) {
    c->markdown = transcript->toMarkdown(audioOnDisk_->stem().string());
    c->until = transcript->segments.back().endTime;
  }

  QPointer<RecordingManager> self(this);
  const auto generation = generation_;
  transcriptQueue_.async([writes, c, self, generation, then = std::move(then)]() mutable {
    // Nothing kept so far is written after this.
    {
      std::lock_guard lock(writes->mutex);
      writes->latest.reset();
    }
    writes->concluded = true;
    // The process is ending (a signal): what is on the disk stays as it is.
    if (writes->processEnding->load()) return;
    try {
      if (c->markdown) {
        // Beside the audio where it is now; a transcript kept beside another name of it stays as it is.
        writes->followAudio();
        const auto written = writes->file.write(*c->markdown);
        TranscriptWrites::logPassedOver(written);
        c->saved = written.file;
        c->keptUntil = c->until;
      }
    } catch (const foundation::FileError& e) {
      c->failure = e.what();
      // The audio's drive is full: the words go where there is room, on another drive, unless the transcript
      // kept beside the audio already holds every one of them.
      const auto& kept = writes->file.file();
      const bool keptHoldsThem =
          kept && nameTaken(*kept) && writes->keptUntil && *writes->keptUntil >= c->until;
      if (keptHoldsThem) c->failure.clear();  // nothing is lost: the window names the kept one
      if ((e.code() == ENOSPC || e.code() == EDQUOT) && c->audioFile && !keptHoldsThem) {
        if (const auto there = writeOnAnotherDrive(*c->audioFile, *c->markdown, c->elsewhere)) {
          c->saved = there;
          c->savedElsewhere = true;
          c->keptUntil = c->until;
        }
      }
    } catch (const std::exception& e) {
      c->failure = e.what();
    }
    // Whatever became of the audio, the transcript kept so far stays: it may hold the only copy of the words.
    // It is named only where it still is (its folder may have been moved away or removed).
    if (!c->saved) {
      if (const auto& kept = writes->file.file(); kept && nameTaken(*kept)) {
        c->kept = kept;
        c->keptUntil = writes->keptUntil;
      } else if (kept) {
        c->keptGone = kept;
      }
    }
    invokeQueued(self.data(), [self, generation, c, then = std::move(then)] {
      if (!self || self->generation_ != generation) return;
      if (c->saved) Console::print("[Tonwick] Transcription saved to: " + c->saved->string());
      if (!c->audioOnDisk && c->kept) {
        const std::string text =
            "The recording was not saved; the transcript kept so far stays in \"" + c->kept->string() + "\"";
        Console::print("[Tonwick] " + text);
        SessionLogger::shared().log(LogLevel::warn, "Transcript", text);
      }
      if (c->keptGone) {
        const std::string text = "The transcript kept so far is no longer at \"" + c->keptGone->string() +
                                 "\" (moved or removed with its folder)";
        Console::print("[Tonwick] " + text);
        SessionLogger::shared().log(LogLevel::warn, "Transcript", text);
      }
      // A recording saved again under a new name: the window says where its transcript is too.
      if (c->saved && self->lastError_) {
        try {
          std::rethrow_exception(self->lastError_);
        } catch (const RecordingSavedAgainNotice& notice) {
          self->setLastError(
              std::make_exception_ptr(RecordingSavedAgainNotice(notice.first(), notice.file(), *c->saved)));
        } catch (...) {
        }
      }
      if (c->savedElsewhere) {
        const std::string text = "The disk of \"" + c->audioName + "\" is full (" + c->failure +
                                 "): its transcript is saved in \"" + c->saved->string() + "\"";
        Console::print("[Tonwick] " + text);
        SessionLogger::shared().log(LogLevel::warn, "Transcript", text);
      }
      // Audio kept in part, or a transcript kept in part: the log says what the transcript holds.
      if ((c->audioKept || !c->failure.empty()) && (c->saved || c->kept) && !c->savedElsewhere) {
        const fs::path file = c->saved ? *c->saved : *c->kept;
        std::string text = "The transcript \"" + file.filename().string() + "\" beside \"" + c->audioName +
                           "\" holds what was said until " + TimeTexts::lengthText(c->keptUntil.value_or(0));
        if (!c->failure.empty()) text += ", the rest could not be written (" + c->failure + ")";
        if (c->audioKept)
          text += "; the file keeps " + TimeTexts::lengthText(*c->audioKept) + " of the audio";
        Console::print("[Tonwick] " + text);
        SessionLogger::shared().log(LogLevel::warn, "Transcript", text);
      }
      // The window names the file that holds the words when it is not the one beside the audio's name (with
      // its folder, when that is another).
      if (c->savedElsewhere)
        self->setTranscriptNote("Transcript in \"" + c->saved->string() + "\"");
      else if (c->saved &&
               c->saved->filename() != RecordingTranscript(c->audioName).preferredPath().filename())
        self->setTranscriptNote("Transcript in \"" + c->saved->filename().string() + "\"");
      if (!c->failure.empty() && !c->savedElsewhere) {
        Console::print("[Tonwick] Failed to save transcription: " + c->failure);
        // A transcript lost without a word would pass for saved: the user is told (the error alert), after
        // what already went wrong with the audio (it stopped early on a full disk), which stays said.
        std::string audioProblem;
        try {
          if (self->lastError_) std::rethrow_exception(self->lastError_);
        } catch (const RecordingStoppedEarlyError& stoppedEarly) {
          audioProblem = stoppedEarly.what();
        } catch (...) {
        }
        // A transcript kept so far is named, and until when it holds the words.
        std::optional<TranscriptSaveError::Kept> kept;
        if (c->kept && c->keptUntil) kept = TranscriptSaveError::Kept{*c->kept, *c->keptUntil};
        self->setLastError(std::make_exception_ptr(TranscriptSaveError(c->failure, audioProblem, kept)));
      } else if ((c->saved || c->kept) && c->keptUntil) {
        // The audio ended early or its end is missing: what the user is told names the file that holds
        // the transcript too, and until when.
        try {
          if (self->lastError_) std::rethrow_exception(self->lastError_);
        } catch (const RecordingStoppedEarlyError& stoppedEarly) {
          const fs::path file = c->saved ? *c->saved : *c->kept;
          self->setLastError(std::make_exception_ptr(RecordingStoppedEarlyError(
              stoppedEarly, TranscriptSaveError::Kept{file, *c->keptUntil, c->savedElsewhere})));
        } catch (...) {
        }
      }
      then();
    });
  });
}

bool RecordingManager::checkSavedFile(AudioFileWriter& writer, const fs::path& file,
                                      std::int64_t framesWritten) {
  std::error_code ec;
  const bool exists = fs::exists(file, ec);
  const auto fatal = std::exchange(fatalWriteFailure_, nullptr);
  std::string diskReason;
  if (fatal) {
    try {
      std::rethrow_exception(fatal);
    } catch (const RecordingWriteError& e) {
      diskReason = e.reason();
    } catch (...) {
      diskReason = foundation::describeError(fatal);
      if (!diskReason.empty())
        diskReason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(diskReason[0])));
    }
  }
  const std::int32_t closeFailure = writer.closeFailure();
  const double rate = rawValue(writer.formatConfig().sampleRate);
  // The file's end could not be written, and finishing what reached the disk found not one frame of audio
  // in it (the disk filled before the first was stored): nothing was recorded, as below.
  const bool holdsNoAudio = closeFailure != 0 && writer.keptSeconds() == 0;
  // The audio ended before the stop (the disk refused it), or the file's end could not be written: the
  // user is told when and why, and a file that could not be finished is never shown as saved.
  // What was written stays on the disk: a length read back from the file (which may not be readable now)
  // only tells the user how much.
  if (exists && framesWritten > 0 && !holdsNoAudio && (fatal || closeFailure != 0)) {
    const bool finished = closeFailure == 0;
    const double kept = finished ? double(framesWritten) / rate : writer.keptSeconds();
    if (!finished && diskReason.empty()) {
      diskReason = closeFailure > 0 ? RecordingWriteError(file.parent_path(), closeFailure).reason()
                                    : std::string("the encoder failed");
    }
    const std::optional<double> stoppedAt =
        fatal ? std::optional<double>(double(framesWritten) / rate) : std::nullopt;
    Console::print("[Tonwick] WARNING: The recording ended early or its end is missing: " + diskReason);
    setLastError(
        std::make_exception_ptr(RecordingStoppedEarlyError(file, diskReason, stoppedAt, kept, finished)));
    return finished;
  }
  if (exists && framesWritten > 0 && !holdsNoAudio) return true;
  using Reason = RecordingNotSavedError::Reason;
  if (!exists) {
    Console::print("[Tonwick] WARNING: Recording complete but file not found at " + file.string());
    setLastError(std::make_exception_ptr(RecordingNotSavedError(Reason::fileMissing, file)));
    return false;
  }
  // Not one frame reached the writer, or none of them reached the disk: the bare file it made goes, only
  // while it is that file as the writer left it (not renamed, replaced or written to since). An earlier
  // error of this recording says why nothing was recorded.
  Console::print("[Tonwick] WARNING: Recording complete but no audio was written to " + file.string());
  if (holdsNoAudio && diskReason.empty()) {
    diskReason = closeFailure > 0 ? RecordingWriteError(file.parent_path(), closeFailure).reason()
                                  : std::string("the encoder failed");
  }
  if ((writer.samplesWritten() == 0 || holdsNoAudio) && writer.isOwnUnchangedFile()) {
    fs::remove(file, ec);
  } else {
    SessionLogger::shared().log(LogLevel::warn, "Recording",
                                "The file \"" + file.filename().string() +
                                    "\" is left as it is: it is not known to be the bare file this "
                                    "recording made (it was moved, replaced or changed since)");
  }
  setLastError(std::make_exception_ptr(RecordingNotSavedError(Reason::nothingRecorded, file,
                                                              !diskReason.empty() ? diskReason
                                                              : lastError_        ? lastErrorDescriptionText()
                                                                                  : "")));
  return false;
}

void RecordingManager::showRecordingCompleteNotification(std::int64_t framesWritten) {
  if (!currentSession_ || !currentSession_->filePath) {
    Console::print("[Tonwick] No file path available for notification");
    return;
  }
  const std::string& path = *currentSession_->filePath;
  std::error_code ec;
  if (!fs::exists(path, ec)) {
    Console::print("[Tonwick] WARNING: Recording complete but file not found at " + path);
    return;  // nothing to announce as saved
  }
  const auto size = fs::file_size(path, ec);
  const std::uint64_t bytes = ec ? 0 : size;
  Console::print("[Tonwick] Recording notification: File exists at " + path +
                 ", size: " + std::to_string(bytes) + " bytes");
  if (bytes == 0 || framesWritten == 0) {
    Console::print("[Tonwick] WARNING: Recording complete but no audio was written to " + path);
    return;
  }
  DesktopNotifier::showRecordingComplete(QString::fromStdString(path), notificationBus_);
}

void RecordingManager::cleanup() {
  awaitStopThread();  // done with the captures, or about to be
  releaseExitFile();
  if (appCapture_) appCapture_->stopCapture();
  appCapture_.reset();
  if (deviceCapture_) deviceCapture_->cleanup();
  deviceCapture_.reset();
  if (microphoneCapture_) microphoneCapture_->cleanup();
  microphoneCapture_.reset();
  if (audioMixer_) audioMixer_->reset();
  audioMixer_.reset();
  dualCaptureSourceDelegate_.reset();
  dualCaptureMicDelegate_.reset();
  isDualCaptureActive_ = false;
  // The pipeline's destructor lets pending work run out; the writer's closes the file of a failed start.
  relay_.reset();
  pipeline_.reset();
  fileWriter_.reset();
  recordingStartTime_.reset();
  durationTimer_.stop();
  liveSession_.reset();
  transcriptWrites_.reset();
  {
    std::lock_guard lock(exitTranscript_.mutex);
    exitTranscript_.writes.reset();
    exitTranscript_.words.reset();
    exitTranscript_.writer.reset();
  }
  held_.reset();
  keptSegments_ = 0;
  audioOnDisk_.reset();
  audioKeptSeconds_.reset();
  ticksSinceKept_ = 0;
  framesAtClose_.reset();
  sleepDelay_.reset();
}

}  // namespace Tonwick
