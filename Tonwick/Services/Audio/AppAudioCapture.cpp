#include "Tonwick/Services/Audio/AppAudioCapture.hpp"

#include <QCoreApplication>
#include <QMetaObject>
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <random>
#include <thread>

#include "Platform/Capture/PulseClient.hpp"
#include "Platform/Foundation/ErrorDescription.hpp"
#include "Tonwick/Services/Audio/ApplicationStreamMixer.hpp"
#include "Tonwick/Services/Audio/CaptureError.hpp"
#include "Tonwick/Services/Audio/LevelMeter.hpp"
#include "Tonwick/Services/Diagnostics/Console.hpp"
#include "Tonwick/Services/SourceDiscovery/ApplicationIdentity.hpp"
#include "Tonwick/Services/Threading/QueuedCall.hpp"

namespace Tonwick {

namespace {

constexpr std::uint32_t framesPerBuffer = 1024;

CaptureError translate(const capture::PulseError& error) {
  switch (error.code()) {
    case capture::PulseError::Code::connectionFailed:
    case capture::PulseError::Code::connectionLost:
    case capture::PulseError::Code::timedOut:
      return CaptureError(CaptureError::Case::soundServerLost);
    case capture::PulseError::Code::noSuchEntity:
    case capture::PulseError::Code::streamKilled:
      return CaptureError(CaptureError::Case::captureEnded);
    default:
      return CaptureError(CaptureError::Case::streamCreationFailed);
  }
}

// About one buffer in a hundred is reported on the console.
bool sampledForConsole() {
  thread_local std::minstd_rand random{std::random_device{}()};
  return std::uniform_int_distribution<int>(0, 99)(random) == 0;
}

bool processIsRunning(std::int32_t pid) {
  return pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM);
}

}  // namespace

AppAudioCapture::AppAudioCapture(QObject* parent) : QObject(parent) {}

AppAudioCapture::~AppAudioCapture() {
  // Nothing may arrive from the client's threads once this object starts to go away.
  stopping_ = true;
  captureThread_.sync([this] {
    resetStreams();
    client_.reset();
  });
}

template <typename F>
auto AppAudioCapture::onCaptureThread(F&& work) -> decltype(work()) {
  return captureThread_.sync(std::forward<F>(work));
}

AudioLevels AppAudioCapture::audioLevels() const {
  std::lock_guard lock(stateMutex_);
  return audioLevels_;
}

std::exception_ptr AppAudioCapture::error() const {
  std::lock_guard lock(stateMutex_);
  return error_;
}

QString AppAudioCapture::errorDescription() const {
  return QString::fromStdString(foundation::describeError(error()));
}

std::vector<std::uint32_t> AppAudioCapture::recordedStreams() const {
  std::lock_guard lock(stateMutex_);
  return recorded_;
}

void AppAudioCapture::publishStreams() {
  std::vector<std::uint32_t> ids;
  for (const auto& [index, stream] : applicationStreams_) ids.push_back(index);
  std::lock_guard lock(stateMutex_);
  recorded_ = std::move(ids);
}

void AppAudioCapture::publishState() {
  invokeQueued(this, [this] {
    emit isCapturingChanged();
    emit errorChanged();
  });
}

void AppAudioCapture::connectClient() {
  if (client_ && client_->isConnected()) return;
  resetStreams();
  client_.reset();
  watchingStreams_ = false;
  try {
    client_ = std::make_unique<capture::PulseClient>("Tonwick");
  } catch (const capture::PulseError&) {
    throw CaptureError(CaptureError::Case::soundServerLost);
  }
}

void AppAudioCapture::resetStreams() {
  for (auto& [index, stream] : applicationStreams_) stream->stop();
  applicationStreams_.clear();
  if (outputStream_) outputStream_->stop();
  outputStream_.reset();
  publishStreams();
}

void AppAudioCapture::setupCapture(const AppInfo& app, int sampleRate, int channelCount) {
  stopCapture();
  onCaptureThread([&] {
    stopping_ = false;
    resetStreams();
    configured_ = false;
    sampleRate_ = sampleRate;
    channelCount_ = channelCount;
    app_ = app;
    connectClient();
    try {
      targets_ = findApplicationStreams(true);
    } catch (const capture::PulseError& e) {
      throw translate(e);
    }
    if (targets_.empty()) throw CaptureError(CaptureError::Case::applicationNotPlaying);
    sourceName_ = targets_.front().sourceName;
    configured_ = true;
  });
}

bool AppAudioCapture::chosenProcessRuns() const {
  return app_ && processIsRunning(app_->processID);
}

std::vector<AppAudioCapture::Target> AppAudioCapture::findApplicationStreams(bool patient) {
  // PipeWire's pulse server announces a new playback stream before its session manager links it to a
  // sink; an application stream without a sink yet is given a moment to get one. So is a player between
  // two tracks, when its next process has not opened its stream yet.
  constexpr int retries = 10;
  constexpr auto wait = std::chrono::milliseconds(50);
  for (int attempt = 0;; ++attempt) {
    std::map<std::uint32_t, std::string> monitors;
    for (const auto& sink : client_->sinks()) monitors[sink.index] = sink.monitorSourceName;
    std::vector<capture::SinkInputInfo> ofProcess, ofApplication;
    for (auto& input : client_->sinkInputs()) {
      if (input.mediaRole == "event") continue;
      if (app_->processID != 0 && input.processId == app_->processID)
        ofProcess.push_back(input);
      else if (isSameApplication(*app_, input))
        ofApplication.push_back(input);
    }
    // The chosen process where it plays; the application's other processes only where it does not.
    const auto& chosen = ofProcess.empty() ? ofApplication : ofProcess;
    std::vector<Target> targets;
    bool unlinked = false;
    for (const auto& input : chosen) {
      auto monitor = monitors.find(input.sinkIndex);
      if (monitor == monitors.end() || monitor->second.empty()) {
        unlinked = true;
        continue;
      }
      targets.push_back({input.index, monitor->second});
    }
    const bool worthWaiting = unlinked || (patient && targets.empty() && !stopping_.load());
    if (!worthWaiting || attempt == retries) return targets;
    std::this_thread::sleep_for(wait);
  }
}

void AppAudioCapture::setupSystemAudioCapture(int sampleRate, int channelCount) {
  stopCapture();
  onCaptureThread([&] {
    stopping_ = false;
    resetStreams();
    configured_ = false;
    sampleRate_ = sampleRate;
    channelCount_ = channelCount;
    app_.reset();
    targets_.clear();
    connectClient();
    try {
      auto info = client_->serverInfo();
      if (info.defaultSinkMonitorSourceName.empty())
        throw CaptureError(CaptureError::Case::noOutputAvailable);
      sourceName_ = info.defaultSinkMonitorSourceName;
    } catch (const capture::PulseError& e) {
      throw translate(e);
    }
    configured_ = true;
  });
}

void AppAudioCapture::startCapture() {
  onCaptureThread([&] {
    if (!configured_ || !client_) throw CaptureError(CaptureError::Case::streamNotConfigured);
    if (isCapturing_) return;
    if (sampleRate_ <= 0 || channelCount_ <= 0) throw CaptureError(CaptureError::Case::streamCreationFailed);
    stopping_ = false;
    waitingForApplication_ = false;
    try {
      if (app_) {
        streamMixer_ = std::make_unique<ApplicationStreamMixer>(sampleRate_, channelCount_, framesPerBuffer);
        watchApplicationStreams();
        // The streams playing now (they may have changed since set-up); at least one must open.
        targets_ = findApplicationStreams(true);
        std::optional<capture::PulseError> lastError;
        for (const auto& target : targets_) {
          try {
            openApplicationStream(target);
          } catch (const capture::PulseError& e) {
            lastError = e;
          }
        }
        if (applicationStreams_.empty()) {
          throw lastError.value_or(
              capture::PulseError(capture::PulseError::Code::noSuchEntity, "No playback stream"));
        }
        sourceName_ = targets_.front().sourceName;
      } else {
        openWholeOutputStream(false);
      }
    } catch (const capture::PulseError& e) {
      resetStreams();
      throw translate(e);
    }
    {
      std::lock_guard lock(stateMutex_);
      error_ = nullptr;
    }
    isCapturing_ = true;
    publishState();
  });
}

void AppAudioCapture::openApplicationStream(const Target& target) {
  capture::RecordStream::Options options;
  options.sourceName = target.sourceName;
  options.monitorSinkInput = target.sinkInput;
  options.sampleRate = sampleRate_;
  options.channelCount = static_cast<std::uint32_t>(channelCount_);
  options.framesPerBuffer = framesPerBuffer;
  options.streamName = "Application recording";
  const std::uint32_t index = target.sinkInput;
  streamMixer_->addStream(index);
  try {
    applicationStreams_[index] = client_->record(
        options,
        [this, index](audio::PCMBuffer&& buffer) {
          std::lock_guard lock(mixedDeliveryMutex_);
          for (auto& block : streamMixer_->push(index, buffer)) deliver(std::move(block));
        },
        [this, index](const capture::PulseError& error) {
          const bool killed = error.code() == capture::PulseError::Code::streamKilled;
          auto translated = std::make_exception_ptr(translate(error));
          captureThread_.async(
              [this, index, translated, killed] { handleApplicationStreamEnded(index, translated, killed); });
        });
  } catch (...) {
    streamMixer_->removeStream(index);
    applicationStreams_.erase(index);
    publishStreams();
    throw;
  }
  publishStreams();
}

void AppAudioCapture::openWholeOutputStream(bool silent) {
  capture::RecordStream::Options options;
  options.sourceName = sourceName_;
  options.sampleRate = sampleRate_;
  options.channelCount = static_cast<std::uint32_t>(channelCount_);
  options.framesPerBuffer = framesPerBuffer;
  options.streamName = silent ? "Application recording" : "System recording";
  silentFrames_ = 0;
  const auto grace = static_cast<std::uint64_t>(applicationGoneSeconds * sampleRate_);
  outputStream_ = client_->record(
      options,
      [this, silent, grace](audio::PCMBuffer&& buffer) {
        if (silent) {
          for (std::uint32_t c = 0; c < buffer.channelCount(); ++c) {
            auto samples = buffer.floatChannel(c);
            std::fill(samples.begin(), samples.end(), 0.0f);
          }
          // Now and then: has the application quit meanwhile?
          if ((silentFrames_ += buffer.frameLength()) >= grace && !goneCheckQueued_.exchange(true)) {
            silentFrames_ = 0;
            captureThread_.async([this] { checkApplicationGone(); });
          }
        }
        deliver(std::move(buffer));
      },
      [this](const capture::PulseError& error) {
        auto translated = std::make_exception_ptr(translate(error));
        captureThread_.async([this, translated] { handleStreamFailure(translated); });
      });
}

void AppAudioCapture::deliver(audio::PCMBuffer&& buffer) {
  const AudioLevels levels = LevelMeter::calculateLevels(buffer);
  if (sampledForConsole()) {
    char line[128];
    std::snprintf(line, sizeof line, "[Tonwick] Audio received: %u frames, levels: L=%.2f R=%.2f",
                  buffer.frameLength(), double(levels.left), double(levels.right));
    Console::print(line);
  }
  setLevels(levels);
  if (auto d = delegate.lock()) {
    d->audioCaptureDidReceive(buffer, AudioTime{0, buffer.sampleRate()});
    d->audioCaptureDidUpdateLevels(levels.left, levels.right);
  }
}

void AppAudioCapture::stopCapture() {
  // Whatever the server reported just before (a stream ended, a new one appeared) is not acted on now.
  stopping_ = true;
  onCaptureThread([this] {
    if (!isCapturing_) return;
    // The last frames of every stream, then what the streams' sum still holds.
    for (auto& [index, stream] : applicationStreams_) stream->stop();
    if (outputStream_) outputStream_->stop();
    if (streamMixer_) {
      std::lock_guard lock(mixedDeliveryMutex_);
      if (auto last = streamMixer_->flush()) deliver(std::move(*last));
    }
    resetStreams();
    waitingForApplication_ = false;
    isCapturing_ = false;
    publishState();
    setLevels({});
  });
}

void AppAudioCapture::handleApplicationStreamEnded(std::uint32_t sinkInput, std::exception_ptr error,
                                                   bool streamKilled) {
  if (!acting()) return;
  if (auto it = applicationStreams_.find(sinkInput); it != applicationStreams_.end()) {
    it->second->stop();
    applicationStreams_.erase(it);
    publishStreams();
  }
  streamMixer_->removeStream(sinkInput);
  if (!applicationStreams_.empty() || waitingForApplication_) {
    // The others go on. A stream moved to another output is ended by the server and recorded again from
    // there; the move's own change event may have come before this end, so look now.
    if (streamKilled) followApplication();
    return;
  }

  // The application's last stream ended (a pause, a track change, a stream moved away): record silence
  // on the output's clock until it plays again, or until it turns out to have quit.
  if (streamKilled && app_) {
    try {
      waitingForApplication_ = true;
      followApplication();  // it may already have opened another stream
      if (waitingForApplication_) {
        // What the ended stream still held goes first, then silence.
        {
          std::lock_guard lock(mixedDeliveryMutex_);
          if (auto rest = streamMixer_->flush()) deliver(std::move(*rest));
        }
        goneCheckQueued_ = false;
        openWholeOutputStream(true);
      }
      return;
    } catch (const std::exception&) {
      // The server refused: the capture has ended.
    }
  }
  handleStreamFailure(error);
}

void AppAudioCapture::watchApplicationStreams() {
  if (watchingStreams_) return;
  client_->subscribe([this](const capture::ChangeEvent& event) {
    // A new stream may reach its sink only with a later change (PipeWire links it after announcing it).
    if (event.facility != capture::ChangeEvent::Facility::sinkInput ||
        event.kind == capture::ChangeEvent::Kind::removed) {
      return;
    }
    // One look answers every event that came before it.
    if (!followQueued_.exchange(true)) {
      captureThread_.async([this] {
        followQueued_ = false;
        followApplication();
      });
    }
  });
  watchingStreams_ = true;
}

void AppAudioCapture::followApplication() {
  if (!acting() || !app_) return;
  try {
    for (const auto& target : findApplicationStreams(false)) {
      if (applicationStreams_.count(target.sinkInput)) continue;
      if (waitingForApplication_) {
        // The silence ends where the application's sound begins.
        if (outputStream_) outputStream_->stop();
        outputStream_.reset();
        waitingForApplication_ = false;
      }
      openApplicationStream(target);
    }
  } catch (const std::exception&) {
    // A stream that vanished before it could be opened: its end has been or will be reported.
  }
  if (applicationStreams_.empty() && !waitingForApplication_ && !outputStream_) {
    handleStreamFailure(std::make_exception_ptr(CaptureError(CaptureError::Case::captureEnded)));
  }
}

void AppAudioCapture::checkApplicationGone() {
  goneCheckQueued_ = false;
  if (!acting() || !waitingForApplication_) return;
  followApplication();
  // Still nothing playing, and the chosen process has ended: the application has quit.
  if (waitingForApplication_ && !chosenProcessRuns()) {
    handleStreamFailure(std::make_exception_ptr(CaptureError(CaptureError::Case::captureEnded)));
  }
}

void AppAudioCapture::handleStreamFailure(std::exception_ptr error) {
  if (!acting()) return;
  // What the application's streams still held is part of the recording.
  for (auto& [index, stream] : applicationStreams_) stream->stop();
  if (streamMixer_) {
    std::lock_guard lock(mixedDeliveryMutex_);
    if (auto rest = streamMixer_->flush()) deliver(std::move(*rest));
  }
  resetStreams();
  waitingForApplication_ = false;
  {
    std::lock_guard lock(stateMutex_);
    error_ = error;
  }
  isCapturing_ = false;
  publishState();
  if (auto d = delegate.lock()) d->audioCaptureDidFail(error);
}

void AppAudioCapture::setLevels(AudioLevels levels) {
  {
    std::lock_guard lock(stateMutex_);
    if (levels == audioLevels_) return;
    audioLevels_ = levels;
  }
  if (!levelsSignalQueued_.exchange(true)) {
    invokeQueued(this, [this] {
      levelsSignalQueued_ = false;
      emit audioLevelsChanged();
    });
  }
}

}  // namespace Tonwick
