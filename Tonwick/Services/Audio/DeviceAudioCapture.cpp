/*
 * Wraps one record stream of a named input device. setupCapture() finds the device and fixes the
 * input and output formats; startCapture() opens the stream, whose callback runs
 * processAudioBuffer() on the client's thread; stop, clean-up and the destructor tear it down
 * again. Each buffer is gained, metered, stamped with a running frame count and handed to the
 * delegate, while level and failure updates are queued onto the object's thread so the properties
 * and signals change only there.
 */
#include "Tonwick/Services/Audio/DeviceAudioCapture.hpp"

#include <QCoreApplication>
#include <QMetaObject>
#include <QThread>
#include <cmath>

#include "Platform/Capture/PulseClient.hpp"
#include "Platform/Foundation/ErrorDescription.hpp"
#include "Platform/Foundation/NumberFormatting.hpp"
#include "Tonwick/Services/Audio/DeviceCaptureError.hpp"
#include "Tonwick/Services/Audio/LevelMeter.hpp"
#include "Tonwick/Services/Diagnostics/Console.hpp"
#include "Tonwick/Services/Threading/QueuedCall.hpp"

namespace Tonwick {

DeviceAudioCapture::DeviceAudioCapture(QObject* parent) : QObject(parent) {}

DeviceAudioCapture::~DeviceAudioCapture() {
  // The stream is stopped and released before the client it was recorded through.
  if (stream_) stream_->stop();
  stream_.reset();
  client_.reset();
}

QString DeviceAudioCapture::errorDescription() const {
  return QString::fromStdString(foundation::describeError(error_));
}

void DeviceAudioCapture::setInputGain(float gain) {
  // exchange() returns the previous gain, so inputGainChanged fires only when the value really
  // changes; setting the same gain twice emits once.
  if (inputGain_.exchange(gain, std::memory_order_relaxed) != gain) emit inputGainChanged();
}

void DeviceAudioCapture::setupCapture(const AudioDeviceInfo& device, std::optional<double>,
                                      std::optional<int> channelCount) {
  // Set-up always starts from nothing: a running stream, the client and the formats of an earlier
  // set-up are dropped first, so calling it again is allowed.
  cleanup();
  try {
    client_ = std::make_unique<capture::PulseClient>("Tonwick");
  } catch (const capture::PulseError&) {
    throw DeviceCaptureError(DeviceCaptureError::Case::engineCreationFailed);
  }
  std::vector<capture::SourceInfo> devices;
  try {
    devices = client_->inputDevices();
  } catch (const capture::PulseError&) {
    throw DeviceCaptureError(DeviceCaptureError::Case::deviceEnumerationFailed);
  }
  const capture::SourceInfo* chosen = nullptr;
  // The device's uid is compared with each source name exactly; the first match wins.
  for (const auto& d : devices) {
    if (d.name == device.uid) {
      chosen = &d;
      break;
    }
  }
  // Opened directly by name: the system's default input stays as the user set it.
  if (!chosen) throw DeviceCaptureError(DeviceCaptureError::Case::deviceNotFound);
  // The negated comparison also rejects a NaN sample rate, which a plain `<= 0` test would let
  // through.
  if (!(chosen->sampleRate > 0) || chosen->channelCount == 0) {
    throw DeviceCaptureError(DeviceCaptureError::Case::invalidInputFormat);
  }
  sourceName_ = chosen->name;
  currentDeviceUID_ = chosen->name;
  inputFormat_ = audio::Format::standard(chosen->sampleRate, chosen->channelCount);
  const int requested = channelCount.value_or(static_cast<int>(chosen->channelCount));
  // Only mono to stereo is widened: a mono device asked for 2 channels gets a stereo output
  // format, while a stereo device asked for 1 keeps its 2 channels.
  needsMonoToStereo_ = requested == 2 && chosen->channelCount == 1;
  outputFormat_ = audio::Format::standard(chosen->sampleRate, needsMonoToStereo_ ? 2u : chosen->channelCount);
  if (needsMonoToStereo_) {
    Console::print("[Tonwick] Device capture: " + foundation::formatDouble(chosen->sampleRate) +
                   "Hz mono → stereo");
  } else {
    Console::print("[Tonwick] Device capture: native format " + foundation::formatDouble(chosen->sampleRate) +
                   "Hz " + std::to_string(chosen->channelCount) + "ch");
  }
}

void DeviceAudioCapture::startCapture() {
  // Both checks matter: a set-up that threw after creating the client leaves client_ set but
  // inputFormat_ empty.
  if (!client_ || !inputFormat_) throw DeviceCaptureError(DeviceCaptureError::Case::engineNotConfigured);
  // A second start while recording returns without touching the stream or the frame count.
  if (isCapturing_) return;
  capture::RecordStream::Options options;
  options.sourceName = sourceName_;
  options.sampleRate = inputFormat_->sampleRate();
  options.channelCount = inputFormat_->channelCount();
  options.framesPerBuffer = 4096;
  options.streamName = "Input recording";
  // Time stamps restart at frame 0 for each stream; after this write only the capture thread
  // touches framePosition_.
  framePosition_ = 0;
  try {
    stream_ = client_->record(
        options, [this](audio::PCMBuffer&& buffer) { processAudioBuffer(buffer); },
        [this](const capture::PulseError& error) {
          // Runs on the client's thread: the error is translated there (connectionLost to
          // soundServerLost, anything else to deviceDisconnected) and handling is queued to the
          // object's thread.
          auto c = error.code() == capture::PulseError::Code::connectionLost
                       ? DeviceCaptureError::Case::soundServerLost
                       : DeviceCaptureError::Case::deviceDisconnected;
          auto translated = std::make_exception_ptr(DeviceCaptureError(c));
          invokeQueued(this, [this, translated] { handleStreamFailure(translated); });
        });
  } catch (const capture::PulseError& e) {
    // A source that is gone by the time it is opened reads as deviceNotFound; every other failure
    // to open reads as engineCreationFailed.
    if (e.code() == capture::PulseError::Code::noSuchEntity ||
        e.code() == capture::PulseError::Code::streamKilled) {
      throw DeviceCaptureError(DeviceCaptureError::Case::deviceNotFound);
    }
    throw DeviceCaptureError(DeviceCaptureError::Case::engineCreationFailed);
  }
  // State changes only after record() returned, so a throw leaves isCapturing_ false and the
  // previous error in place.
  isCapturing_ = true;
  error_ = nullptr;
  emit isCapturingChanged();
  emit errorChanged();
}

void DeviceAudioCapture::stopStream() {
  if (stream_) {
    // stop() comes first so the stream's last, shorter buffer is handed on, on this thread, before
    // the stream is released.
    stream_->stop();
    stream_.reset();
  }
}

void DeviceAudioCapture::stopCapture() {
  stopStream();
  // Level updates still queued from the capture thread must not land after the reset below. (Set-up may
  // run on another thread, before anything was queued.)
  if (QThread::currentThread() == thread()) QCoreApplication::sendPostedEvents(this, QEvent::MetaCall);
  if (isCapturing_) {
    isCapturing_ = false;
    emit isCapturingChanged();
  }
  // Runs after the flush above, so the meters end at zero.
  setLevels({});
}

void DeviceAudioCapture::cleanup() {
  // Stopping first ends the stream before the client it came from is released.
  stopCapture();
  client_.reset();
  inputFormat_.reset();
  outputFormat_.reset();
  needsMonoToStereo_ = false;
}

void DeviceAudioCapture::applyGainWithLimiter(std::span<float> samples, float gain) {
  // The negated test also returns for a NaN gain.
  if (!(gain > 1.0f)) return;
  for (float& s : samples) {
    float y = s * gain;
    float magnitude = std::fabs(y);
    // Example: x = 0.5 at gain 2 gives y = 1.0, above 0.7, so it becomes 0.7 + 0.3 tanh(1) ≈ 0.928
    // with the sign of y kept; magnitudes up to 0.7 scale linearly, and results stay below 1.
    if (magnitude > 0.7f) y = std::copysign(0.7f + 0.3f * std::tanh((magnitude - 0.7f) / 0.3f), y);
    s = y;
  }
}

audio::PCMBuffer DeviceAudioCapture::expandMonoToStereo(const audio::PCMBuffer& buffer) {
  // Only a one-channel standard-format buffer is widened.
  if (buffer.channelCount() != 1 || !buffer.format().isStandard()) return buffer;
  // Same capacity and frame length; both channels receive the mono samples.
  audio::PCMBuffer stereo(audio::Format::standard(buffer.sampleRate(), 2), buffer.frameCapacity());
  stereo.setFrameLength(buffer.frameLength());
  auto mono = buffer.floatChannel(0);
  std::copy(mono.begin(), mono.end(), stereo.floatChannelData(0));
  std::copy(mono.begin(), mono.end(), stereo.floatChannelData(1));
  return stereo;
}

void DeviceAudioCapture::processAudioBuffer(audio::PCMBuffer& buffer) {
  // Read once per buffer, so every channel of a buffer gets the same gain even if setInputGain()
  // runs meanwhile.
  const float gain = inputGain();
  if (gain > 1.0f) {
    for (std::uint32_t c = 0; c < buffer.channelCount(); ++c)
      applyGainWithLimiter(buffer.floatChannel(c), gain);
  }
  // Metered after the gain and before widening, so the levels show what is recorded.
  const AudioLevels levels = LevelMeter::calculateLevels(buffer);
  invokeQueued(this, [this, levels] { setLevels(levels); });
  // Each buffer is stamped with its first frame: after two 4096-frame buffers the third is stamped
  // 8192 at the device's rate.
  const AudioTime time{framePosition_, buffer.sampleRate()};
  framePosition_ += buffer.frameLength();
  // The buffer's own channel count is checked too, so a buffer that already has two channels
  // passes through as it is.
  const bool widen = needsMonoToStereo_ && buffer.channelCount() == 1;
  if (auto d = delegate.lock()) {
    if (widen) {
      d->audioCaptureDidReceive(expandMonoToStereo(buffer), time);
    } else {
      d->audioCaptureDidReceive(buffer, time);
    }
  }
  if (auto d = delegate.lock()) d->audioCaptureDidUpdateLevels(levels.left, levels.right);
}

void DeviceAudioCapture::handleStreamFailure(std::exception_ptr error) {
  if (isCapturing_) {
    isCapturing_ = false;
    emit isCapturingChanged();
  }
  // The error stays until the next successful startCapture() clears it.
  error_ = error;
  emit errorChanged();
  setLevels({});
  if (auto d = delegate.lock()) d->audioCaptureDidFail(error);
}

void DeviceAudioCapture::setLevels(AudioLevels levels) {
  // Equal levels emit nothing, so repeated zeroing from the stop and failure paths signals at most
  // once.
  if (levels == audioLevels_) return;
  audioLevels_ = levels;
  emit audioLevelsChanged();
}

}  // namespace Tonwick
