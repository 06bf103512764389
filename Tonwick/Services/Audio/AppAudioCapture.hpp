#pragma once
// Records the sound of one running application, or of everything the system plays, from the sound
// server: an application through each of its playback streams on its sink's monitor (only those streams
// are recorded, summed into one signal), the whole system through the default output's monitor. The
// server converts to the asked rate and channel count; buffers are 32-bit float, non-interleaved.
//
// An application may open further streams while it is recorded (they are added) and close them (they
// are dropped); when it closes its last one and keeps running (many players do when paused), the
// recording goes on with silence until it plays again. Only when the application has quit does the
// capture fail.
//
// Threads: every operation runs on the object's (GUI) thread. Buffers arrive on the sound client's
// thread, are measured there and reach the delegate on the GUI thread in the order recorded, buffer
// then levels. Set-up and start block for at most the client's timeout (a local server answers in
// milliseconds).

#include <QObject>
#include <QString>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Audio/PCMBuffer.hpp"
#include "Platform/Capture/SinkInputInfo.hpp"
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
  explicit AppAudioCapture(QObject* parent = nullptr);
  ~AppAudioCapture() override;

  bool isCapturing() const { return isCapturing_; }
  AudioLevels audioLevels() const { return audioLevels_; }
  float leftLevel() const { return audioLevels_.left; }
  float rightLevel() const { return audioLevels_.right; }
  std::exception_ptr error() const { return error_; }
  QString errorDescription() const;
  int sampleRate() const { return sampleRate_; }
  int channelCount() const { return channelCount_; }

  std::weak_ptr<AudioCaptureDelegate> delegate;

  // Prepares recording of the application's playback streams. Throws CaptureError: soundServerLost when
  // no server answers, applicationNotPlaying when the application has no playback stream.
  void setupCapture(const AppInfo& app, int sampleRate, int channelCount);
  // Prepares recording of the default output. Throws CaptureError (soundServerLost, noOutputAvailable).
  void setupSystemAudioCapture(int sampleRate, int channelCount);
  // Throws CaptureError::streamNotConfigured before set-up; does nothing while capturing; a stream the
  // server refuses throws (captureEnded when the application's streams or the output are gone).
  void startCapture();
  // Stops and hands on every buffer recorded up to now before it returns. Never throws.
  void stopCapture();

  // The monitor source recorded from (the first stream's, for an application).
  const std::string& sourceName() const { return sourceName_; }
  // The application's playback streams being recorded now.
  std::vector<std::uint32_t> recordedStreams() const;
  // True while the application runs without a playback stream (silence is recorded meanwhile).
  bool isWaitingForApplication() const { return waitingForApplication_; }

 signals:
  void isCapturingChanged();
  void audioLevelsChanged();
  void errorChanged();

 private:
  struct Target {
    std::uint32_t sinkInput;
    std::string sourceName;
  };

  void connectClient();
  void resetStreams();
  // The application's streams with the monitor source of their sink. Throws capture::PulseError.
  std::vector<Target> findApplicationStreams();
  void openApplicationStream(const Target& target);
  // A stream on sourceName_ as a whole: the system's output, or, `silent`, the clock for silence.
  void openWholeOutputStream(bool silent);
  // Measures a finished buffer and hands it to the GUI thread. Any thread.
  void deliver(audio::PCMBuffer&& buffer);
  void handleProcessedAudio(const audio::PCMBuffer& buffer, AudioLevels levels);
  void handleApplicationStreamEnded(std::uint32_t sinkInput, std::exception_ptr error, bool streamKilled);
  void handleStreamFailure(std::exception_ptr error);
  void followApplication();
  void watchApplicationStreams();
  void setLevels(AudioLevels levels);

  bool isCapturing_ = false;
  AudioLevels audioLevels_;
  std::exception_ptr error_;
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
  bool waitingForApplication_ = false;
  bool watchingStreams_ = false;
};

}  // namespace Tonwick
