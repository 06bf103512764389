// Live capture of the audio processor over the sound server: the server delivers 16 kHz mono float
// buffers of minBufferLength frames from one input source; each becomes samples and an energy record.

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <utility>

#include "Parlatrix/Core/Audio/AudioProcessor.hpp"
#include "Parlatrix/Core/WhisperError.hpp"
#include "Parlatrix/Utilities/Logging.hpp"
#include "Platform/Capture/PulseClient.hpp"
#include "Platform/Foundation/NumberFormatting.hpp"

namespace Parlatrix {

// Shared between the processor, which owns it, and each capture's buffer handler, which holds it
// weakly. `mutex` guards everything down to `callback`; `ownerMutex` guards only `owner`.
struct AudioProcessor::LiveState {
  mutable std::mutex mutex;
  std::vector<float> samples;
  std::vector<AudioEnergyRecord> energy;
  // Used here only to set the debug log period in process(). With the defaults that period is 1600
  // × 20 = 32,000 samples, so a line is logged every 2 s of 16 kHz input.
  int relativeEnergyWindow = 20;
  // setupEngine reads this when a capture is built, so a change only reaches the next start or
  // device switch. It never reaches a paused capture that is simply resumed.
  int minBufferLength = 1600;
  // Copied out under `mutex` and called after the lock is released.
  AudioBufferCallback callback;

  // Guards `owner`, which stream finishers use to reach the processor while it exists.
  std::mutex ownerMutex;
  // Set by the constructor. The destructor clears it under `ownerMutex` before anything else, so a
  // stream finisher on another thread either reaches a live processor or finds null.
  AudioProcessor* owner = nullptr;

  // Called for every captured buffer and by processBuffer. It appends the samples and computes the
  // buffer's energy record against the quiet level of earlier buffers. Then it runs the callback
  // outside the lock, so a callback that reads samples or energy back does not deadlock on the
  // non-recursive mutex.
  void process(const std::vector<float>& buffer) {
    AudioBufferCallback handler;
    AudioEnergyRecord record;
    std::size_t count = 0;
    std::int64_t logEvery = 0;
    {
      std::lock_guard lock(mutex);
      samples.insert(samples.end(), buffer.begin(), buffer.end());
      // The recent quiet level: the lowest RMS of the last 20 buffers before this one.
      float quiet = std::numeric_limits<float>::infinity();
      // With 25 earlier records, first is 5, so records 5 to 24 are scanned. With 20 or fewer, all
      // of them are scanned. With none, quiet stays infinity and is passed on as the reference.
      const std::size_t first = energy.size() > 20 ? energy.size() - 20 : 0;
      for (std::size_t i = first; i < energy.size(); ++i) quiet = std::min(quiet, energy[i].avg);
      const AudioEnergy levels = calculateEnergy(buffer);
      record = {calculateRelativeEnergy(buffer, quiet), levels.avg, levels.max, levels.min};
      energy.push_back(record);
      // The handler and the counts are taken while still locked, so a concurrent start or setter
      // cannot change them halfway through this buffer.
      handler = callback;
      count = samples.size();
      logEvery = static_cast<std::int64_t>(minBufferLength) * relativeEnergyWindow;
    }
    if (handler) handler(buffer);
    // The debug line is written only when the total is an exact multiple of logEvery, for example
    // at 32,000 and 64,000 samples with the defaults. A window of zero or less makes logEvery not
    // positive, which disables logging and avoids a modulo by zero.
    if (logEvery > 0 && count % static_cast<std::size_t>(logEvery) == 0 &&
        Logging::isEnabled(Logging::LogLevel::debug)) {
      Logging::debug("Current audio size: " + std::to_string(count) +
                     " samples, most recent buffer: " + std::to_string(buffer.size()) +
                     " samples, most recent energy: (rel: " + foundation::formatFloat(record.rel) +
                     ", avg: " + foundation::formatFloat(record.avg) +
                     ", max: " + foundation::formatFloat(record.max) +
                     ", min: " + foundation::formatFloat(record.min) + ")");
    }
  }
};

// One capture: the connection, what to record, and the running stream (none while paused).
struct AudioProcessor::Capture {
  // Each capture opens its own connection to the sound server.
  std::unique_ptr<capture::PulseClient> client;
  // setupEngine fills these in before calling start().
  capture::RecordStream::Options options;
  std::weak_ptr<LiveState> live;
  // Null before start() and after stop(), so a non-null stream means the capture is recording.
  std::unique_ptr<capture::RecordStream> stream;
  // Told when the server ends the stream (device removed, server gone).
  std::function<void(const capture::PulseError&)> onFailure;
  // Told once when the capture is over for good (stopped, replaced, or its processor discarded).
  std::function<void()> onEnded;

  // Every way a capture goes away (stopRecording, stopCapture, endStream, a new start or a device
  // switch) goes through this destructor. Listeners therefore hear onEnded once, after the stream
  // is stopped. resumeRecordingLive clears onEnded first when it moves the listeners to a new
  // capture.
  ~Capture() {
    stop();
    if (onEnded) onEnded();
  }

  // May be called again after stop() to resume. The buffer and failure handlers capture only a
  // weak state pointer and a copy of onFailure, never the Capture itself.
  void start() {
    std::weak_ptr<LiveState> weak = live;
    auto failure = onFailure;
    stream = client->record(
        options,
        [weak](audio::PCMBuffer&& buffer) {
          // Once the processor and its state are gone, further buffers are dropped.
          const auto state = weak.lock();
          if (!state) return;
          // Only channel 0 is used; the options request one channel.
          const auto samples = buffer.floatChannel(0);
          state->process(std::vector<float>(samples.begin(), samples.end()));
        },
        [failure](const capture::PulseError& error) {
          Logging::error("Live input ended: " + std::string(error.what()));
          if (failure) failure(error);
        });
  }
  // Idempotent: a second call finds no stream and does nothing.
  void stop() {
    if (stream) stream->stop();
    stream.reset();
  }
};

AudioProcessor::AudioProcessor() : live_(std::make_shared<LiveState>()) {
  live_->owner = this;
}

// The owner is cleared first, so no stream finisher can call endStream on a half-destroyed
// processor. Destroying the capture then tells its listeners it has ended.
AudioProcessor::~AudioProcessor() {
  {
    std::lock_guard lock(live_->ownerMutex);
    live_->owner = nullptr;
  }
  stopRecording();
}

std::vector<float> AudioProcessor::audioSamples() const {
  std::lock_guard lock(live_->mutex);
  return live_->samples;
}

std::size_t AudioProcessor::audioSampleCount() const {
  std::lock_guard lock(live_->mutex);
  return live_->samples.size();
}

// A negative keepingLast counts as 0 and clears every sample. With 10 samples and keepingLast 3,
// the first 7 are erased. When keepingLast is at least the count, nothing changes. Energy records
// are never trimmed here.
void AudioProcessor::purgeAudioSamples(std::int64_t keepingLast) {
  std::lock_guard lock(live_->mutex);
  const auto keep = static_cast<std::size_t>(std::max<std::int64_t>(keepingLast, 0));
  auto& samples = live_->samples;
  if (keep < samples.size())
    samples.erase(samples.begin(), samples.end() - static_cast<std::ptrdiff_t>(keep));
}

std::vector<AudioEnergyRecord> AudioProcessor::audioEnergy() const {
  std::lock_guard lock(live_->mutex);
  return live_->energy;
}

// One value per captured buffer, oldest first.
std::vector<float> AudioProcessor::relativeEnergy() const {
  std::lock_guard lock(live_->mutex);
  std::vector<float> values;
  values.reserve(live_->energy.size());
  for (const auto& record : live_->energy) values.push_back(record.rel);
  return values;
}

int AudioProcessor::relativeEnergyWindow() const {
  std::lock_guard lock(live_->mutex);
  return live_->relativeEnergyWindow;
}

// Not validated; it only changes the debug log period in process().
void AudioProcessor::setRelativeEnergyWindow(int window) {
  std::lock_guard lock(live_->mutex);
  live_->relativeEnergyWindow = window;
}

AudioBufferCallback AudioProcessor::audioBufferCallback() const {
  std::lock_guard lock(live_->mutex);
  return live_->callback;
}

void AudioProcessor::setAudioBufferCallback(AudioBufferCallback callback) {
  std::lock_guard lock(live_->mutex);
  live_->callback = std::move(callback);
}

int AudioProcessor::minBufferLength() const {
  std::lock_guard lock(live_->mutex);
  return live_->minBufferLength;
}

// Checked before locking. A running capture keeps the buffer size it was built with.
void AudioProcessor::setMinBufferLength(int frames) {
  if (frames <= 0) throw std::invalid_argument("minBufferLength must be positive");
  std::lock_guard lock(live_->mutex);
  live_->minBufferLength = frames;
}

// False when there is no capture, when it is paused (no stream) or when the server reports the
// stream as stopped.
bool AudioProcessor::isCapturing() const {
  std::lock_guard lock(controlMutex_);
  return capture_ && capture_->stream && capture_->stream->isRunning();
}

// Goes through the same locked path as captured buffers, so it can run alongside a live capture.
void AudioProcessor::processBuffer(const std::vector<float>& buffer) {
  live_->process(buffer);
}

// Called with controlMutex_ held. It chooses the source, fills the stream options and starts
// recording. An unknown device or a missing default source throws WhisperError; connection errors
// are not caught here. onEnded is set only after this returns, so a failed setup never calls it.
std::unique_ptr<AudioProcessor::Capture> AudioProcessor::setupEngine(
    std::optional<std::uint32_t> inputDeviceID, std::function<void(const capture::PulseError&)> onFailure) {
  auto capture = std::make_unique<Capture>();
  capture->onFailure = std::move(onFailure);
  capture->client = std::make_unique<capture::PulseClient>("Parlatrix");
  std::string sourceName;
  if (inputDeviceID) {
    // Matches the device's index. If several sources share the index, the last one wins.
    for (const auto& source : capture->client->inputDevices()) {
      if (source.index == *inputDeviceID) sourceName = source.name;
    }
    // Recording from some other device than the one asked for would transcribe the wrong speaker.
    if (sourceName.empty()) {
      throw WhisperError::audioProcessingFailed("Input device " + std::to_string(*inputDeviceID) +
                                                " is not available");
    }
    Logging::info("Successfully set input device.");
  } else {
    sourceName = capture->client->serverInfo().defaultSourceName;
    if (sourceName.empty()) throw WhisperError::audioProcessingFailed("No input device is available");
  }
  capture->options.sourceName = sourceName;
  capture->options.sampleRate = sampleRate;
  capture->options.channelCount = 1;
  // Reads the setting through the getter, which locks live_->mutex while controlMutex_ is held.
  // The lock order is always controlMutex_ then live_->mutex.
  capture->options.framesPerBuffer = static_cast<std::uint32_t>(minBufferLength());
  capture->options.streamName = "Parlatrix live input";
  // Set before start(), because start() copies this weak pointer into the buffer handler.
  capture->live = live_;
  capture->start();
  return capture;
}

// A plain capture with no failure or end listeners.
std::uint64_t AudioProcessor::startRecordingLive(std::optional<std::uint32_t> inputDeviceID,
                                                 AudioBufferCallback callback) {
  return startLive(inputDeviceID, std::move(callback), nullptr, nullptr);
}

std::uint64_t AudioProcessor::startLive(std::optional<std::uint32_t> inputDeviceID,
                                        AudioBufferCallback callback,
                                        std::function<void(const capture::PulseError&)> onFailure,
                                        std::function<void()> onEnded) {
  std::lock_guard control(controlMutex_);
  // Two captures feeding one sample list would interleave their buffers: the old one ends first.
  capture_.reset();
  // The number is taken before setup. A start that then fails still makes every older number
  // stale, so stopCapture and endStream ignore them.
  const std::uint64_t number = ++captures_;
  {
    std::lock_guard lock(live_->mutex);
    // Each start begins from empty samples and energy, even if the setup below fails.
    live_->samples.clear();
    live_->energy.clear();
  }
  // The callback is in place before the first buffer can arrive.
  setAudioBufferCallback(std::move(callback));
  try {
    capture_ = setupEngine(inputDeviceID, std::move(onFailure));
    capture_->onEnded = std::move(onEnded);
  } catch (...) {
    setAudioBufferCallback(nullptr);
    throw;
  }
  // resumeRecordingLive compares against this to choose between restarting and switching device.
  lastInputDevice_ = inputDeviceID;
  return number;
}

// Each captured buffer is sent to the returned channel as a copy. A server failure finishes the
// channel with that error, and the capture's end finishes it normally.
LiveAudioStream AudioProcessor::startStreamingRecordingLive(std::optional<std::uint32_t> inputDeviceID) {
  auto channel = std::make_shared<foundation::Channel<std::vector<float>>>();
  std::weak_ptr<LiveState> weak = live_;
  LiveAudioStream stream;
  stream.samples = channel;
  std::optional<std::uint64_t> number;
  try {
    // A stop, a new start or the processor's end also ends the stream, so no reader waits forever.
    number = startLive(
        inputDeviceID, [channel](const std::vector<float>& samples) { channel->send(samples); },
        [channel](const capture::PulseError& error) { channel->finish(std::make_exception_ptr(error)); },
        [channel] { channel->finish(); });
  } catch (...) {
    // A failed start is reported through the channel rather than thrown. `number` stays empty, so
    // finish() then only closes the channel.
    channel->finish(std::current_exception());
  }
  // Finishing ends this stream's capture and nothing else: once a newer start has replaced it, that start's
  // capture and buffer handler stay.
  stream.finish = [weak, channel, number] {
    channel->finish();
    const auto state = weak.lock();
    if (!state || !number) return;
    std::lock_guard lock(state->ownerMutex);
    if (state->owner) state->owner->endStream(*number);
  };
  return stream;
}

// Keeps the connection, options, samples and listeners. Only the stream goes, so
// resumeRecordingLive with the same device can restart it.
void AudioProcessor::pauseRecording() {
  std::lock_guard control(controlMutex_);
  if (capture_) capture_->stop();
}

// Ends whatever capture is current, whatever its number. Unlike endStream, it leaves the buffer
// callback in place.
void AudioProcessor::stopRecording() {
  std::lock_guard control(controlMutex_);
  capture_.reset();
}

void AudioProcessor::stopCapture(std::uint64_t capture) {
  std::lock_guard control(controlMutex_);
  // A stale number, from a capture already replaced by a newer start, leaves the current capture
  // running.
  if (capture == captures_) capture_.reset();
}

void AudioProcessor::endStream(std::uint64_t capture) {
  std::lock_guard control(controlMutex_);
  if (capture != captures_) return;
  // Clearing the callback too means later buffers passed to processBuffer are no longer sent to
  // the finished stream's channel.
  setAudioBufferCallback(nullptr);
  capture_.reset();
}

// Example: after start(nullopt) and a pause, resume(nullopt) restarts the same capture. resume(3)
// instead builds a new capture on device 3 and keeps the recorded samples.
void AudioProcessor::resumeRecordingLive(std::optional<std::uint32_t> inputDeviceID,
                                         AudioBufferCallback callback) {
  std::lock_guard control(controlMutex_);
  if (callback) setAudioBufferCallback(std::move(callback));
  if (inputDeviceID == lastInputDevice_) {
    // After a stop there is nothing to restart.
    if (capture_ && !capture_->stream) capture_->start();
    return;
  }
  // Whoever listens to the capture (a stream's reader) follows it to the other device: the old capture
  // goes without ending them.
  std::function<void(const capture::PulseError&)> onFailure;
  std::function<void()> onEnded;
  // std::exchange clears the old capture's onEnded, so destroying it below does not end listeners
  // who move to the new capture.
  if (capture_) {
    onFailure = capture_->onFailure;
    onEnded = std::exchange(capture_->onEnded, nullptr);
  }
  // Unlike startLive, neither the samples nor the capture number change here. A stream's finisher
  // therefore still matches the switched capture.
  capture_.reset();
  try {
    capture_ = setupEngine(inputDeviceID, std::move(onFailure));
  } catch (...) {
    // capture_ stays null after a failed switch.
    if (onEnded) onEnded();  // nothing records for them any more
    throw;
  }
  capture_->onEnded = std::move(onEnded);
  lastInputDevice_ = inputDeviceID;
}

// A PulseError is logged, and the devices gathered before it are returned (none if the connection
// itself failed). Other exceptions propagate.
std::vector<AudioDevice> AudioProcessor::getAudioDevices() {
  std::vector<AudioDevice> devices;
  try {
    capture::PulseClient client("Parlatrix");
    for (const auto& source : client.inputDevices()) {
      // Sources reporting no channels are skipped.
      if (source.channelCount >= 1) devices.push_back({source.index, source.description});
    }
  } catch (const capture::PulseError& error) {
    Logging::error("Error: Unable to get the audio device IDs. " + std::string(error.what()));
  }
  return devices;
}

bool AudioProcessor::requestRecordPermission() {
  try {
    capture::PulseClient client("Parlatrix");
    // True only with both a non-empty default source name and at least one input device. Any
    // PulseError gives false.
    return !client.serverInfo().defaultSourceName.empty() && !client.inputDevices().empty();
  } catch (const capture::PulseError&) {
    return false;
  }
}

}  // namespace Parlatrix
