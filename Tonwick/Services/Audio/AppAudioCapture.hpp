#pragma once
// Records the sound of one running application, or of everything the system plays, from the sound
// server: an application through its playback stream on its sink's monitor (only that stream is
// recorded), the whole system through the default output's monitor. The server converts to the asked
// rate and channel count; buffers are 32-bit float, non-interleaved.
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

signals:
  void isCapturingChanged();
  void audioLevelsChanged();
  void errorChanged();

private:
  void connectClient();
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
  bool configured_ = false;
};

}  // namespace Tonwick
