#pragma once
// Records one input device (a microphone, an audio interface) at its own rate and channel layout. The
// chosen device is opened directly: the system's default input is never changed. Each buffer gets the
// input gain with a soft limiter, is measured, widened from mono to stereo when stereo was asked for,
// and handed to the delegate.
//
// Threads: set-up, start and stopStream() may run on another thread than the object's (the recording
// manager talks to the sound server off the GUI thread), stop and clean-up run on the object's (GUI)
// thread; all block for at most the client's timeout. Buffers reach the delegate on the sound client's
// thread (4096 frames each), except the last, shorter one, which stopStream() (or stopCapture()) hands on
// on its own thread. A failure while recording (device removed, server gone) reaches the delegate on the
// GUI thread.

#include <QObject>
#include <QString>
#include <atomic>
#include <exception>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "Platform/Audio/Format.hpp"
#include "Platform/Audio/PCMBuffer.hpp"
#include "Tonwick/Models/AudioDeviceInfo.hpp"
#include "Tonwick/Services/Audio/AudioCaptureDelegate.hpp"
#include "Tonwick/Services/Audio/AudioLevels.hpp"

namespace capture {
class PulseClient;
class RecordStream;
}  // namespace capture

namespace Tonwick {

class DeviceAudioCapture : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool isCapturing READ isCapturing NOTIFY isCapturingChanged)
  Q_PROPERTY(float leftLevel READ leftLevel NOTIFY audioLevelsChanged)
  Q_PROPERTY(float rightLevel READ rightLevel NOTIFY audioLevelsChanged)
  Q_PROPERTY(QString errorDescription READ errorDescription NOTIFY errorChanged)
  Q_PROPERTY(float inputGain READ inputGain WRITE setInputGain NOTIFY inputGainChanged)

 public:
  explicit DeviceAudioCapture(QObject* parent = nullptr);
  ~DeviceAudioCapture() override;

  bool isCapturing() const { return isCapturing_; }
  AudioLevels audioLevels() const { return audioLevels_; }
  float leftLevel() const { return audioLevels_.left; }
  float rightLevel() const { return audioLevels_.right; }
  std::exception_ptr error() const { return error_; }
  QString errorDescription() const;
  // Read on the capture thread for every buffer; may be changed while recording.
  float inputGain() const { return inputGain_.load(std::memory_order_relaxed); }
  void setInputGain(float gain);

  std::weak_ptr<AudioCaptureDelegate> delegate;

  // Opens the device by its uid. The sample rate is not used (the device's own rate applies); the channel
  // count decides only whether a mono device is widened to stereo. Throws DeviceCaptureError:
  // engineCreationFailed (no sound server), deviceEnumerationFailed, deviceNotFound, invalidInputFormat.
  void setupCapture(const AudioDeviceInfo& device, std::optional<double> sampleRate = std::nullopt,
                    std::optional<int> channelCount = std::nullopt);
  // Throws engineNotConfigured before set-up; does nothing while capturing.
  void startCapture();
  void stopCapture();
  // Only ends the stream (its last buffer reaches the delegate on the calling thread); stopCapture() then
  // settles the state on the object's thread. For a caller that must not wait on the sound server there.
  void stopStream();
  // Stops and forgets the device and the formats.
  void cleanup();

  const std::optional<audio::Format>& inputFormat() const { return inputFormat_; }
  const std::optional<audio::Format>& outputFormat() const { return outputFormat_; }
  bool needsMonoToStereo() const { return needsMonoToStereo_; }
  const std::optional<std::string>& currentDeviceUID() const { return currentDeviceUID_; }

  // y = x * gain; above 0.7 the magnitude bends softly towards 1 (0.7 + 0.3 tanh((|y| - 0.7) / 0.3)).
  // Gains of 1 and below leave the samples unchanged.
  static void applyGainWithLimiter(std::span<float> samples, float gain);
  // A two-channel copy of a one-channel float buffer; other buffers are returned unchanged.
  static audio::PCMBuffer expandMonoToStereo(const audio::PCMBuffer& buffer);

 signals:
  void isCapturingChanged();
  void audioLevelsChanged();
  void errorChanged();
  void inputGainChanged();

 private:
  void processAudioBuffer(audio::PCMBuffer& buffer);
  void handleStreamFailure(std::exception_ptr error);
  void setLevels(AudioLevels levels);

  bool isCapturing_ = false;
  AudioLevels audioLevels_;
  std::exception_ptr error_;
  std::atomic<float> inputGain_{1.0f};
  std::unique_ptr<capture::PulseClient> client_;
  std::unique_ptr<capture::RecordStream> stream_;
  std::string sourceName_;
  std::optional<std::string> currentDeviceUID_;
  bool needsMonoToStereo_ = false;
  std::optional<audio::Format> inputFormat_;
  std::optional<audio::Format> outputFormat_;
  std::int64_t framePosition_ = 0;  // capture thread only
};

}  // namespace Tonwick
