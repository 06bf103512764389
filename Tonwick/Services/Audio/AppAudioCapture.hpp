#pragma once
// Records the sound of one running application, or of everything the system plays, from the sound
// server: an application through its playback stream on its sink's monitor (only that stream is
// recorded), the whole system through the default output's monitor. The server converts to the asked
// rate and channel count; buffers are 32-bit float, non-interleaved.
//
// An application may close its playback stream while it keeps running (many players do when paused):
// the recording then goes on with silence and follows the application's next stream. Only when the
// application itself has quit does the capture fail.
//
// Threads: every operation runs on the object's (GUI) thread. Buffers arrive on the sound client's
// thread, are measured there and reach the delegate on the GUI thread in the order recorded, buffer
// then levels. Set-up and start block for at most the client's timeout (a local server answers in
// milliseconds).

#include "Platform/Audio/PCMBuffer.hpp"
#include "Tonwick/Models/AppInfo.hpp"
#include "Tonwick/Services/Audio/AudioCaptureDelegate.hpp"
#include "Tonwick/Services/Audio/AudioLevels.hpp"

#include <QObject>
#include <QString>

#include <exception>
#include <memory>
#include <optional>
#include <string>

#include "Platform/Capture/SinkInputInfo.hpp"

namespace capture {
class PulseClient;
class RecordStream;
}  // namespace capture

namespace Tonwick {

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

  // Prepares recording of the application's playback stream. Throws CaptureError: soundServerLost when
  // no server answers, applicationNotPlaying when the application has no playback stream.
  void setupCapture(const AppInfo& app, int sampleRate, int channelCount);
  // Prepares recording of the default output. Throws CaptureError (soundServerLost, noOutputAvailable).
  void setupSystemAudioCapture(int sampleRate, int channelCount);
  // Throws CaptureError::streamNotConfigured before set-up; does nothing while capturing; a stream the
  // server refuses throws (captureEnded when the application's stream or the output is gone).
  void startCapture();
  // Stops and hands on every buffer recorded up to now before it returns. Never throws.
  void stopCapture();

  // The source the stream records from and, for an application, its playback stream (for tests and logs).
  const std::string& sourceName() const { return sourceName_; }
  std::optional<std::uint32_t> sinkInputIndex() const { return sinkInput_; }
  // True while the application runs without a playback stream (silence is recorded meanwhile).
  bool isWaitingForApplication() const { return waitingForApplication_; }

signals:
  void isCapturingChanged();
  void audioLevelsChanged();
  void errorChanged();

private:
  void connectClient();
  // Opens the record stream on sourceName_ (restricted to sinkInput_ when set); `silent` records silence
  // on the monitor's clock. Throws capture::PulseError.
  void openStream(bool silent);
  // The application's playing stream now, preferring one that is not paused; nullopt when none.
  std::optional<capture::SinkInputInfo> findApplicationStream();
  void handleStreamEnded(std::exception_ptr error, bool streamKilled);
  void followApplication();
  void watchApplicationStreams();
  void handleProcessedAudio(const audio::PCMBuffer& buffer, AudioLevels levels);
  void handleStreamFailure(std::exception_ptr error);
  void setLevels(AudioLevels levels);

  bool isCapturing_ = false;
  AudioLevels audioLevels_;
  std::exception_ptr error_;
  int sampleRate_ = 48000;
  int channelCount_ = 2;
  std::unique_ptr<capture::PulseClient> client_;
  std::unique_ptr<capture::RecordStream> stream_;
  std::string sourceName_;
  std::optional<std::uint32_t> sinkInput_;
  std::optional<AppInfo> app_;  // the recorded application; absent for the whole system
  bool configured_ = false;
  bool waitingForApplication_ = false;
  bool watchingStreams_ = false;
};

}  // namespace Tonwick
