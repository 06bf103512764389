#pragma once
// Records the sound of one running application, or of everything the system plays, from the sound
// server: an application through each of its playback streams on its sink's monitor (only those streams
// are recorded, summed into one signal), the whole system through the default output's monitor. The
// server converts to the asked rate and channel count; buffers are 32-bit float, non-interleaved.
//
// The application is followed for the whole recording. Its chosen process's streams are recorded; new
// ones join, ended ones are dropped. When that process has no stream, the streams of the same application
// (same name and identifier, whatever the process: many players start one process per track) are
// recorded instead. While the application plays nothing the recording goes on with silence, clocked by
// the output: for as long as the chosen process runs (a paused player), else for a short grace in which
// a next track may begin. After that the capture fails (the application has quit).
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
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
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
  // capture counts the application as quit.
  static constexpr double applicationGoneSeconds = 2.0;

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
  const std::string& sourceName() const { return sourceName_; }
  // The application's playback streams being recorded now.
  std::vector<std::uint32_t> recordedStreams() const;
  // True while the application runs without a playback stream (silence is recorded meanwhile).
  bool isWaitingForApplication() const { return waitingForApplication_.load(); }

 signals:
  void isCapturingChanged();
  void audioLevelsChanged();
  void errorChanged();

 private:
  struct Target {
    std::uint32_t sinkInput;
    std::string sourceName;
  };

  // Capture thread only, below.
  void connectClient();
  void resetStreams();
  // The streams of the chosen process, else of the same application, with the monitor source of their
  // sink. `patient`: a stream not yet linked to a sink, or a moment without any stream (between two
  // tracks), is given a short while. Throws capture::PulseError.
  std::vector<Target> findApplicationStreams(bool patient);
  void openApplicationStream(const Target& target);
  // A stream on sourceName_ as a whole: the system's output, or, `silent`, the clock for silence.
  void openWholeOutputStream(bool silent);
  void handleApplicationStreamEnded(std::uint32_t sinkInput, std::exception_ptr error, bool streamKilled);
  void handleStreamFailure(std::exception_ptr error);
  void followApplication();
  void checkApplicationGone();
  void watchApplicationStreams();
  bool chosenProcessRuns() const;
  bool acting() const { return isCapturing_.load() && !stopping_.load(); }
  void publishStreams();
  void publishState();
  // Runs on the capture thread and waits; exceptions reach the caller.
  template <typename F>
  auto onCaptureThread(F&& work) -> decltype(work());

  // Any thread: measures a finished buffer and hands it on.
  void deliver(audio::PCMBuffer&& buffer);
  void setLevels(AudioLevels levels);

  std::atomic<bool> isCapturing_{false};
  std::atomic<bool> stopping_{false};
  std::atomic<bool> waitingForApplication_{false};
  std::atomic<bool> followQueued_{false};
  std::atomic<bool> goneCheckQueued_{false};
  std::atomic<std::uint64_t> silentFrames_{0};
  mutable std::mutex stateMutex_;  // levels, error and the published stream list
  AudioLevels audioLevels_;
  std::atomic<bool> levelsSignalQueued_{false};
  std::exception_ptr error_;
  std::vector<std::uint32_t> recorded_;
  int sampleRate_ = 48000;
  int channelCount_ = 2;

  std::unique_ptr<capture::PulseClient> client_;
  std::map<std::uint32_t, std::unique_ptr<capture::RecordStream>> applicationStreams_;
  std::unique_ptr<capture::RecordStream> outputStream_;  // the system's output, or the silence clock
  std::unique_ptr<ApplicationStreamMixer> streamMixer_;
  // The application's streams deliver on threads of their own: the mixer's blocks are handed on in the
  // order it made them.
  std::mutex mixedDeliveryMutex_;
  std::string sourceName_;
  std::vector<Target> targets_;
  std::optional<AppInfo> app_;  // the recorded application; absent for the whole system
  bool configured_ = false;
  bool watchingStreams_ = false;

  foundation::SerialQueue captureThread_{"com.tonwick.audio.capture"};  // last: stops first
};

}  // namespace Tonwick
