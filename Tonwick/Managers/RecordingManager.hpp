#pragma once
// The one controller of recordings. Lives on the GUI thread for the whole process; its properties
// (with change signals) drive the main window, the floating bar, the tray item and the settings.
//
// It keeps the recording settings, works out the effective format, names the output file, starts
// and stops recordings, and receives the capture back-ends' and the mixer's callbacks. Every failure
// goes to lastError(); nothing here throws to the caller.

#include <QDBusConnection>
#include <QObject>
#include <QSettings>
#include <QString>
#include <QTimer>
#include <atomic>
#include <chrono>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "Platform/Foundation/SerialQueue.hpp"
#include "Tonwick/Managers/HeldRecording.hpp"
#include "Tonwick/Managers/RecordingError.hpp"
#include "Tonwick/Models/AudioDeviceInfo.hpp"
#include "Tonwick/Models/AudioFormatConfig.hpp"
#include "Tonwick/Models/AudioSource.hpp"
#include "Tonwick/Models/QualityPreset.hpp"
#include "Tonwick/Models/RecordingSession.hpp"
#include "Tonwick/Services/Audio/AudioLevels.hpp"
#include "Tonwick/Services/Notifications/SleepMonitor.hpp"

namespace Tonwick {

class TranscriptionServicing;
class NotificationCenter;
class AppAudioCapture;
class DeviceAudioCapture;
class AudioMixer;
class AudioFileWriter;
class RecordingPipeline;
class MixerInputDelegate;
struct TranscriptionResult;
class LiveTranscriptWords;

class RecordingManager : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString customLabel READ customLabelText WRITE setCustomLabelText NOTIFY customLabelChanged)
  Q_PROPERTY(bool isRecording READ isRecording NOTIFY isRecordingChanged)
  Q_PROPERTY(bool isPaused READ isPaused NOTIFY isPausedChanged)
  Q_PROPERTY(double recordingDuration READ recordingDuration NOTIFY recordingDurationChanged)
  Q_PROPERTY(QString formattedDuration READ formattedDurationText NOTIFY recordingDurationChanged)
  Q_PROPERTY(bool microphoneEnabled READ microphoneEnabled WRITE setMicrophoneEnabled NOTIFY
                 microphoneEnabledChanged)
  Q_PROPERTY(
      float microphoneVolume READ microphoneVolume WRITE setMicrophoneVolume NOTIFY microphoneVolumeChanged)
  Q_PROPERTY(QString lastErrorDescription READ lastErrorText NOTIFY lastErrorChanged)
  Q_PROPERTY(QString transcriptNote READ transcriptNoteText NOTIFY transcriptNoteChanged)

 public:
  // Recording settings in the given INI file; empty: the application's standard settings
  // ($XDG_CONFIG_HOME/Tonwick/Tonwick.conf). Notifications are observed on `center` (the default hub
  // when null) and the file naming uses the local time zone.
  explicit RecordingManager(const QString& settingsFile = {}, NotificationCenter* center = nullptr,
                            QObject* parent = nullptr);
  ~RecordingManager() override;

  // Keeps open recordings whole whatever ends the process or suspends the machine: SIGINT, SIGTERM and
  // SIGHUP finish every open file before the process ends, and logind's PrepareForSleep reaches `center`
  // as "systemWillSleep". Idempotent. The manager calls it itself when built on the default hub.
  static void installProcessGuards(NotificationCenter& center);

  // Stored setting keys and defaults.
  static constexpr const char* kSelectedPreset = "selectedPreset";
  static constexpr const char* kOutputDirectory = "outputDirectory";
  static constexpr const char* kAutoNameFiles = "autoNameFiles";
  static constexpr const char* kFilenameTemplate = "filenameTemplate";
  static constexpr const char* kMicrophoneGain = "microphoneGain";
  static constexpr const char* kMicrophoneEnabled = "microphoneEnabled";
  static constexpr const char* kSelectedMicrophoneUID = "selectedMicrophoneUID";
  static constexpr const char* kMicrophoneVolume = "microphoneVolume";
  static constexpr const char* kCustomFormatConfig = "customFormatConfig";

  // Published state.
  const std::optional<AudioSource>& selectedSource() const { return selectedSource_; }
  void setSelectedSource(std::optional<AudioSource> source);
  const std::string& customLabel() const { return customLabel_; }
  void setCustomLabel(std::string label);
  bool isRecording() const { return isRecording_; }
  bool isPaused() const { return isPaused_; }
  double recordingDuration() const { return recordingDuration_; }
  AudioLevels audioLevels() const { return audioLevels_; }
  AudioLevels microphoneLevels() const { return microphoneLevels_; }
  const std::optional<RecordingSession>& currentSession() const { return currentSession_; }
  std::exception_ptr lastError() const { return lastError_; }
  std::string lastErrorDescriptionText() const;
  // Where the last recording's transcript is when that is not the file of the audio's name beside it
  // ("Transcript in \"<name> (transcript).md\""); empty otherwise.
  const std::string& transcriptNote() const { return transcriptNote_; }
  // The error alert's "OK": the error has been seen.
  Q_INVOKABLE void clearLastError() { setLastError(nullptr); }
  bool microphoneEnabled() const { return microphoneEnabled_; }
  void setMicrophoneEnabled(bool enabled);
  const std::optional<AudioDeviceInfo>& selectedMicrophone() const { return selectedMicrophone_; }
  void setSelectedMicrophone(std::optional<AudioDeviceInfo> microphone);
  float microphoneVolume() const { return microphoneVolume_; }
  void setMicrophoneVolume(float volume);

  // The transcription service (shared with the application); may be absent.
  void setTranscriptionService(std::shared_ptr<TranscriptionServicing> service);
  std::shared_ptr<TranscriptionServicing> transcriptionService() const;

  // Stored settings.
  std::string selectedPresetRaw() const;
  void setSelectedPresetRaw(const std::string& raw);
  std::string outputDirectoryPath() const;
  void setOutputDirectoryPath(const std::string& path);
  bool autoNameFiles() const;
  void setAutoNameFiles(bool on);
  // How recordings are named (the Output tab's template); default "{source} - {date} {time}".
  std::string filenameTemplate() const;
  void setFilenameTemplate(const std::string& filenameTemplate);
  double microphoneGain() const;
  void setMicrophoneGain(double gain);
  std::string selectedMicrophoneUID() const;

  // The effective format of the next recording.
  AudioFormatConfig formatConfig() const;
  // Stores a custom format and selects the custom preset.
  void setCustomFormat(const AudioFormatConfig& config);
  std::optional<AudioFormatConfig> loadCustomFormatConfig() const;

  // The folder recordings go to; never creates anything.
  std::optional<std::filesystem::path> outputFolder() const;
  // Makes sure the folder exists and names the next recording's file. A file already there is never
  // reused: " (2)", " (3)", ... is added before the extension, and the chosen name is reserved by
  // creating it empty. Throws OutputFolderError when the folder cannot be made or takes no new file.
  std::filesystem::path createOutputPath(const AudioSource& source);
  // Finishes, off the GUI thread, the recordings of the output folder that an earlier run left
  // unfinished (killed, crashed, lost power), and says so in the session log. Called once at start-up.
  void finishUnfinishedRecordings();

  // "mm:ss.t", from one hour on "h:mm:ss.t".
  std::string formattedDuration() const;
  static std::string formatDuration(double seconds);
  // Shows the last recording's file selected in the file manager; nothing during or before one.
  void revealInFileManager();

  // The bus the "Recording Complete" notification goes to (the session bus by default).
  void setNotificationBus(QDBusConnection bus) { notificationBus_ = std::move(bus); }
  // The bus logind's sleep delay lock is asked for on (the system bus by default).
  void setSleepLockBus(QDBusConnection bus) { sleepLockBus_ = std::move(bus); }

  // Qt property adapters.
  QString customLabelText() const { return QString::fromStdString(customLabel_); }
  void setCustomLabelText(const QString& text) { setCustomLabel(text.toStdString()); }
  QString formattedDurationText() const { return QString::fromStdString(formattedDuration()); }
  QString lastErrorText() const { return QString::fromStdString(lastErrorDescriptionText()); }
  QString transcriptNoteText() const { return QString::fromStdString(transcriptNote_); }

 signals:
  void selectedSourceChanged();
  void customLabelChanged();
  void isRecordingChanged();
  void isPausedChanged();
  void recordingDurationChanged();
  void audioLevelsChanged();
  void currentSessionChanged();
  void lastErrorChanged();
  void transcriptNoteChanged();
  void microphoneEnabledChanged();
  void selectedMicrophoneChanged();
  void microphoneVolumeChanged();
  void microphoneLevelsChanged();
  // A start or a stop began or ended (isBusy()).
  void isBusyChanged();

 protected:
  void setLastError(std::exception_ptr error);
  void setRecordingDuration(double seconds);
  void setIsRecording(bool on);
  void setIsPaused(bool on);
  void setAudioLevels(AudioLevels levels);
  void setMicrophoneLevels(AudioLevels levels);
  void setCurrentSession(std::optional<RecordingSession> session);
  void setTranscriptNote(std::string note);

 public:
  // True while a start or a stop is under way (the stop may wait for transcription and speakers).
  bool isBusy() const { return phase_ == Phase::starting || phase_ == Phase::stopping; }
  bool isDualCaptureActive() const { return isDualCaptureActive_; }

 private:
  QVariant setting(const char* key, const QVariant& fallback) const;
  void storeSetting(const char* key, const QVariant& value);
  void setupNotificationObservers(NotificationCenter& center);
  void applyMicrophoneVolumeToMixer();

  class CaptureRelay;
  enum class Phase { idle, starting, recording, stopping };
  void setPhase(Phase phase);

  // Start. The output file is named on this thread; everything that talks to the sound server (setting up
  // and starting the captures) runs on a set-up thread, which hands the result back here.
  struct StartPlan;
  void setUp(StartPlan& plan);
  void completeStart(const std::shared_ptr<StartPlan>& plan);
  // Waits for a set-up under way and takes its objects (quit, destruction).
  std::shared_ptr<StartPlan> awaitSetUp();
  void adoptStarted(StartPlan& plan);
  void failStart(std::exception_ptr error);
  void openWriter(StartPlan& plan, const AudioFormatConfig& format);
  void setupAppCapture(StartPlan& plan);
  void setupDeviceCapture(StartPlan& plan);
  void setupDualCapture(StartPlan& plan);
  void startDurationTimer();
  void acquireSleepDelay();
  // Stop. The captures are stopped and the file finished on a stop thread, which hands the frame count
  // back here.
  void stopCaptures();
  // Waits for a stop thread under way (quit, clean-up, destruction).
  void awaitStopThread();
  // `savedAgain`: the recording's copy, when its file had no name left (made on the stop thread).
  void stopAfterFileClosed(std::int64_t framesWritten,
                           std::shared_ptr<const HeldRecording::SavedAgain> savedAgain = nullptr);
  void finishStop(std::optional<TranscriptionResult> transcript);
  void applyDiarizationIfReady(TranscriptionResult transcript, const std::string& audioPath,
                               std::function<void(TranscriptionResult)> done);
  // The stop's last word on the transcript beside the recording, on the transcript queue: the whole
  // transcript is written beside the audio on the disk (saved, or kept in part). The transcript kept so far
  // always stays, also when none of the recording's audio is left. `then` follows on this thread.
  void concludeTranscript(std::optional<TranscriptionResult> transcript, std::function<void()> then);
  void showRecordingCompleteNotification(std::int64_t framesWritten);
  // False, with lastError set, when the closed file (`file`: the writer's, under the name it has now) is
  // gone or holds no audio (then it is removed, when the writer's own count says not one frame reached it
  // and it is still the bare file the writer made), or could not be finished. A recording whose audio ended
  // early on a full disk is kept, and lastError says when and why.
  bool checkSavedFile(AudioFileWriter& writer, const std::filesystem::path& file, std::int64_t framesWritten);
  // A writer's failure in plain words with the folder (RecordingWriteError), when the system refused.
  static std::exception_ptr describeWriteFailure(std::exception_ptr error,
                                                 const std::filesystem::path& folder);
  void cleanup();
  // Finishes the open file at once (quit, sleep); the rest of the stop follows as usual.
  void finishFileNow();
  // Has the live transcript made so far written beside the recording (off this thread) when it has grown.
  void keepTranscriptSoFar();
  // Waits until what was handed to the transcript queue is on the disk (quit, destruction).
  void awaitTranscriptWrites();
  // From the exit work, on whatever thread ends the process, and from a quit: writes the live transcript
  // with every word made until now (read from the transcription's own keeping, not from this thread) beside
  // the audio where it is now, unless the stop has had its last word; `processEnds`: no write of the
  // transcript starts afterwards.
  void keepWholeTranscript(bool processEnds);
  // From the exit work and a quit, once the open files are finished: the recording's file, when it has no
  // name left, is saved again beside its first name (as the stop does).
  void saveAgainAtExit();
  void releaseExitFile();
  // From the capture threads, through the relay (queued to this thread).
  void captureDidFail(std::exception_ptr error, std::uint64_t generation, bool logToSession);
  void writeDidFail(std::exception_ptr error, bool fatal, std::uint64_t generation);

 public slots:
  // Start and stop a recording; both return at once and finish on the GUI thread's event loop.
  void startRecording();
  void stopRecording();

 private:
  mutable QSettings settings_;

  std::optional<AudioSource> selectedSource_;
  std::string customLabel_;
  bool isRecording_ = false;
  bool isPaused_ = false;
  double recordingDuration_ = 0;
  AudioLevels audioLevels_;
  std::optional<RecordingSession> currentSession_;
  std::exception_ptr lastError_;
  std::string transcriptNote_;
  bool microphoneEnabled_ = false;
  std::optional<AudioDeviceInfo> selectedMicrophone_;
  float microphoneVolume_ = 0.7f;
  AudioLevels microphoneLevels_;

  mutable std::mutex serviceMutex_;  // the service is read from the capture threads
  std::shared_ptr<TranscriptionServicing> transcriptionService_;

  // One recording's objects; created by the start, released by cleanup().
  Phase phase_ = Phase::idle;
  std::uint64_t generation_ = 0;  // tells late callbacks of an earlier recording apart
  std::unique_ptr<AppAudioCapture> appCapture_;
  std::unique_ptr<DeviceAudioCapture> deviceCapture_;
  std::unique_ptr<DeviceAudioCapture> microphoneCapture_;
  std::shared_ptr<AudioMixer> audioMixer_;
  bool isDualCaptureActive_ = false;
  std::shared_ptr<AudioFileWriter> fileWriter_;
  std::shared_ptr<RecordingPipeline> pipeline_;
  std::shared_ptr<CaptureRelay> relay_;
  std::shared_ptr<MixerInputDelegate> dualCaptureSourceDelegate_;
  std::shared_ptr<MixerInputDelegate> dualCaptureMicDelegate_;
  QTimer durationTimer_;
  std::optional<std::chrono::steady_clock::time_point> recordingStartTime_;
  // The live transcription begun for this recording: the stop asks for its transcript only.
  std::optional<std::uint64_t> liveSession_;
  std::optional<std::int64_t> framesAtClose_;
  // The live transcript as far as it goes, kept beside the recording while it runs (so that nothing said
  // is lost when the process ends before the stop): its file, written on the transcript queue, and the
  // segment count last handed to it.
  struct TranscriptWrites;
  std::shared_ptr<TranscriptWrites> transcriptWrites_;
  std::size_t keptSegments_ = 0;
  // The recording's audio file itself, held from the start to the clean-up: where it is now (renamed,
  // moved, or saved again when it has no name left), for every end alike.
  std::shared_ptr<HeldRecording> held_;
  // After the close: the recording's audio file while some of it is on the disk (under the name it has
  // now), and how much of it an unfinished file keeps.
  std::optional<std::filesystem::path> audioOnDisk_;
  std::optional<double> audioKeptSeconds_;
  int ticksSinceKept_ = 0;
  std::optional<std::filesystem::path> reservedOutput_;  // created empty by the start under way
  std::shared_ptr<StartPlan> starting_;                  // the set-up under way
  std::thread setupThread_;
  std::thread stopThread_;                   // stops the captures and finishes the file
  std::exception_ptr failureWhileStarting_;  // a capture failure reported before the start completed
  std::exception_ptr fatalWriteFailure_;     // the disk's refusal that stopped this recording
  std::thread recoveryThread_;               // finishes what an earlier run left unfinished
  std::optional<SleepMonitor::DelayLock> sleepDelay_;
  NotificationCenter* center_ = nullptr;
  QDBusConnection notificationBus_ = QDBusConnection::sessionBus();
  std::optional<QDBusConnection> sleepLockBus_;  // the system bus when not set
  // Keeps the transcript so far when a signal or exit() ends the process.
  int exitWork_ = -1;
  // The running recording's live transcript for the exit work (any thread): its file's writes, the words
  // as the transcription makes them, the title and the writer (for the length of the audio); from the start
  // of a recording with live transcription until its clean-up.
  struct ExitTranscript {
    std::mutex mutex;
    std::shared_ptr<TranscriptWrites> writes;
    std::shared_ptr<const LiveTranscriptWords> words;
    std::string title;
    std::shared_ptr<AudioFileWriter> writer;
  } exitTranscript_;
  // The running recording's file for the exit work (any thread): its writer and the file held; from the
  // start until the stop has closed the file (and saved it again when it had no name left).
  struct ExitFile {
    std::mutex mutex;
    std::shared_ptr<AudioFileWriter> writer;
    std::shared_ptr<HeldRecording> held;
  } exitFile_;
  // Set by the exit work (on the transcript queue), read on the transcript queue.
  std::shared_ptr<std::atomic<bool>> processEnding_ = std::make_shared<std::atomic<bool>>(false);
  // Writes the transcripts beside the recordings, in order, off this thread (a drive may take its time).
  foundation::SerialQueue transcriptQueue_{"com.tonwick.transcript"};
};

}  // namespace Tonwick
