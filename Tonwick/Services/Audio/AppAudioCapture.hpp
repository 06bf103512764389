#pragma once
// Records the sound of one running application, or of everything the system plays, from the sound
// server: an application through each of its playback streams on its sink's monitor (only those streams
// are recorded, summed into one signal), the whole system through the default output's monitor. The
// server converts to the asked rate and channel count; buffers are 32-bit float, non-interleaved.
//
// The application is followed for the whole recording. Its chosen process's streams are recorded; new
// ones join, ended ones are dropped. When that process has no stream, the streams of the same application
// (same name and identifier, whatever the process: many players start one process per track) are
// recorded instead, until the chosen process plays again. While the application plays nothing the
// recording goes on with silence, clocked by the output: for as long as the chosen process runs (a paused
// player; a process id the system has given to another program since does not count), else for
// goneAfterSeconds() in which a next track may begin. After that the capture fails (the application has
// quit). A stream that cannot be opened at once is tried again at the next look (every lookInterval, and
// on each change the server reports).
//
// The whole system is whatever the default output plays: when another output becomes the default, or the
// recorded one is removed, the recording goes on from the new default's monitor.
//
// Threads: every exchange with the sound server runs on the capture's own thread, never on the GUI
// thread. The public operations may be called from any thread except that one; they block their caller
// until done (at most the client's timeout). Buffers reach the delegate on the sound client's threads,
// in the order recorded, buffer then levels, without passing through the GUI thread (a busy GUI thread
// delays no sound). A failure reaches the delegate on the capture's thread. The Qt change signals are
// emitted on the object's (GUI) thread.

#include <QObject>
#include <QString>
#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Platform/Audio/PCMBuffer.hpp"
#include "Platform/Capture/SinkInputInfo.hpp"
#include "Platform/Foundation/SerialQueue.hpp"
#include "Tonwick/Models/AppInfo.hpp"
#include "Tonwick/Services/Audio/AudioCaptureDelegate.hpp"
#include "Tonwick/Services/Audio/AudioLevels.hpp"

namespace capture {
class PulseClient;
class PulseError;
class RecordStream;
}  // namespace capture

namespace Tonwick {

class ApplicationStreamMixer;

class AppAudioCapture : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool isCapturing READ isCapturing NOTIFY isCapturingChanged)
  Q_PROPERTY(float leftLevel READ leftLevel NOTIFY audioLevelsChanged)
  Q_PROPERTY(float rightLevel READ rightLevel NOTIFY audioLevelsChanged)
  Q_PROPERTY(QString errorDescription READ errorDescription NOTIFY errorChanged)

 public:
  // Silence recorded, once the application plays nothing and its chosen process has gone, before the
  // capture counts the application as quit: long enough for a paused player, a gap between tracks or a
  // stream that buffers.
  static constexpr double applicationGoneSeconds = 30.0;
  // How often the capture looks at what the server plays, besides the changes it reports: new streams of
  // the application, the default output.
  static constexpr std::chrono::milliseconds lookInterval{500};
  // The bound in force, read when a capture starts: applicationGoneSeconds, unless shortened (tests).
  static double goneAfterSeconds();
  static void setGoneAfterSeconds(double seconds);

  explicit AppAudioCapture(QObject* parent = nullptr);
  ~AppAudioCapture() override;

  bool isCapturing() const { return isCapturing_.load(); }
  AudioLevels audioLevels() const;
  float leftLevel() const { return audioLevels().left; }
  float rightLevel() const { return audioLevels().right; }
  std::exception_ptr error() const;
  QString errorDescription() const;
  int sampleRate() const { return sampleRate_; }
  int channelCount() const { return channelCount_; }

  std::weak_ptr<AudioCaptureDelegate> delegate;

  // Prepares recording of the application's playback streams. Throws CaptureError: soundServerLost when
  // no server answers, applicationNotPlaying when neither the process nor the application plays.
  void setupCapture(const AppInfo& app, int sampleRate, int channelCount);
  // Prepares recording of the default output. Throws CaptureError (soundServerLost, noOutputAvailable).
  void setupSystemAudioCapture(int sampleRate, int channelCount);
  // Throws CaptureError::streamNotConfigured before set-up; does nothing while capturing; a stream the
  // server refuses throws (captureEnded when the application's streams or the output are gone).
  void startCapture();
  // Stops and hands on every buffer recorded up to now before it returns; what the server reported
  // meanwhile (a stream that ended or appeared) is no longer acted on. Never throws.
  void stopCapture();

  // The monitor source recorded from (the first stream's, for an application).
  std::string sourceName() const;
  // The application's playback streams being recorded now.
  std::vector<std::uint32_t> recordedStreams() const;
  // True while the application runs without a playback stream (silence is recorded meanwhile).
  bool isWaitingForApplication() const { return waitingForApplication_.load(); }

  // Runs `work` on the capture thread after what is already queued there, without waiting (tests hold
  // the thread with it to line up what the server reports against a stop).
  void queueOnCaptureThread(std::function<void()> work) { captureThread_.async(std::move(work)); }

 signals:
  void isCapturingChanged();
  void audioLevelsChanged();
  void errorChanged();

 private:
  struct Target {
    std::uint32_t sinkInput;
    std::string sourceName;
    bool ofChosenProcess;
  };

  // Capture thread only, below.
  void connectClient();
  void resetStreams();
  // The streams of the chosen process, else of the same application, with the monitor source of their
  // sink. `patient`: a stream not yet linked to a sink, or a moment without any stream (between two
  // tracks), is given a short while. Throws capture::PulseError.
  std::vector<Target> findApplicationStreams(bool patient);
  void openApplicationStream(const Target& target);
  void closeApplicationStream(std::uint32_t sinkInput);
  // A stream on a monitor source as a whole, made the output stream (what it replaces delivers nothing
  // more): the system's output, or, `silent`, the clock for silence. Throws capture::PulseError.
  void openWholeOutputStream(const std::string& source, bool silent);
  void handleApplicationStreamEnded(std::uint32_t sinkInput, std::exception_ptr error, bool streamKilled);
  void handleOutputEnded(std::uint64_t output, const capture::PulseError& error);
  void handleStreamFailure(std::exception_ptr error);
  // Records silence until the application plays again.
  void waitForApplication();
  void followApplication();
  void followDefaultOutput();
  void checkApplicationGone();
  void look();
  void queueLook();
  void watchChanges();
  void stopLooking();
  bool chosenProcessRuns() const;
  bool acting() const { return isCapturing_.load() && !stopping_.load(); }
  void publishStreams();
  void setSourceName(const std::string& name);
  void publishState();
  // Runs on the capture thread and waits; exceptions reach the caller.
  template <typename F>
  auto onCaptureThread(F&& work) -> decltype(work());

  // Any thread: measures a finished buffer and hands it on.
  void deliver(audio::PCMBuffer&& buffer);
  void setLevels(AudioLevels levels);

  std::atomic<bool> isCapturing_{false};
  std::atomic<bool> stopping_{false};
  // Raised by a stop (and the end): whatever the capture thread still waits for from the sound server (a
  // look, a stream that opens) is given up at once, so a stop never waits on the server. Lowered when a
  // capture is set up or started again.
  std::shared_ptr<std::atomic<bool>> giveUpWaits_ = std::make_shared<std::atomic<bool>>(false);
  std::atomic<bool> waitingForApplication_{false};
  std::atomic<bool> followQueued_{false};
  std::atomic<std::uint64_t> silentFrames_{0};
  std::uint64_t goneFrames_ = 0;  // silence after which an application without its process has quit
  // The output stream whose buffers count (the one before a switch delivers nothing more).
  std::atomic<std::uint64_t> currentOutput_{0};
  std::uint64_t outputsOpened_ = 0;
  int looksWithoutOutput_ = 0;     // the whole system's output lost, and no other found yet
  mutable std::mutex stateMutex_;  // levels, error, the published stream list and the source name
  AudioLevels audioLevels_;
  std::atomic<bool> levelsSignalQueued_{false};
  std::exception_ptr error_;
  std::vector<std::uint32_t> recorded_;
  int sampleRate_ = 48000;
  int channelCount_ = 2;

  std::unique_ptr<capture::PulseClient> client_;
  std::map<std::uint32_t, std::unique_ptr<capture::RecordStream>> applicationStreams_;
  std::set<std::uint32_t> chosenProcessStreams_;  // those of applicationStreams_ the chosen process plays
  std::unique_ptr<capture::RecordStream> outputStream_;  // the system's output, or the silence clock
  std::unique_ptr<ApplicationStreamMixer> streamMixer_;
  // The application's streams deliver on threads of their own: the mixer's blocks are handed on in the
  // order it made them.
  std::mutex mixedDeliveryMutex_;
  std::string sourceName_;  // written on the capture thread under stateMutex_
  std::vector<Target> targets_;
  std::optional<AppInfo> app_;  // the recorded application; absent for the whole system
  // When the chosen process started (as /proc says), seen at set-up: a later process with its id is
  // another program.
  std::optional<std::uint64_t> chosenProcessStart_;
  bool configured_ = false;
  bool watchingChanges_ = false;

  foundation::SerialQueue captureThread_{"com.tonwick.audio.capture"};  // last: stops first
};

}  // namespace Tonwick
