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
  // Nothing may arrive from the client's thread once this object starts to go away.
  resetStreams();
  client_.reset();
}

QString AppAudioCapture::errorDescription() const {
  return QString::fromStdString(foundation::describeError(error_));
}

std::vector<std::uint32_t> AppAudioCapture::recordedStreams() const {
  std::vector<std::uint32_t> result;
  for (const auto& [index, stream] : applicationStreams_) result.push_back(index);
  return result;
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
}

void AppAudioCapture::setupCapture(const AppInfo& app, int sampleRate, int channelCount) {
  stopCapture();
  resetStreams();
  configured_ = false;
  sampleRate_ = sampleRate;
  channelCount_ = channelCount;
  app_ = app;
  connectClient();
  try {
    targets_ = findApplicationStreams();
  } catch (const capture::PulseError& e) {
    throw translate(e);
  }
  if (targets_.empty()) throw CaptureError(CaptureError::Case::applicationNotPlaying);
  sourceName_ = targets_.front().sourceName;
  configured_ = true;
}

std::vector<AppAudioCapture::Target> AppAudioCapture::findApplicationStreams() {
  // PipeWire's pulse server announces a new playback stream before its session manager links it to a
  // sink; an application stream without a sink yet is given a moment to get one.
  constexpr int unlinkedRetries = 10;
  constexpr auto unlinkedWait = std::chrono::milliseconds(50);
  for (int attempt = 0;; ++attempt) {
    std::vector<Target> targets;
    bool unlinked = false;
    std::map<std::uint32_t, std::string> monitors;
    for (const auto& sink : client_->sinks()) monitors[sink.index] = sink.monitorSourceName;
    for (const auto& input : client_->sinkInputs()) {
      bool same = app_->processID != 0 ? input.processId == app_->processID
                                       : (input.applicationId == app_->bundleIdentifier ||
                                          input.processBinary == app_->bundleIdentifier);
      if (!same || input.mediaRole == "event") continue;
      auto monitor = monitors.find(input.sinkIndex);
      if (monitor == monitors.end() || monitor->second.empty()) {
        unlinked = true;
        continue;
      }
      targets.push_back({input.index, monitor->second});
    }
    if (!unlinked || attempt == unlinkedRetries) return targets;
    std::this_thread::sleep_for(unlinkedWait);
  }
}

void AppAudioCapture::setupSystemAudioCapture(int sampleRate, int channelCount) {
  stopCapture();
  resetStreams();
  configured_ = false;
  sampleRate_ = sampleRate;
  channelCount_ = channelCount;
  app_.reset();
  targets_.clear();
  connectClient();
  try {
    auto info = client_->serverInfo();
    if (info.defaultSinkMonitorSourceName.empty()) throw CaptureError(CaptureError::Case::noOutputAvailable);
    sourceName_ = info.defaultSinkMonitorSourceName;
  } catch (const capture::PulseError& e) {
    throw translate(e);
  }
  configured_ = true;
}

void AppAudioCapture::startCapture() {
  if (!configured_ || !client_) throw CaptureError(CaptureError::Case::streamNotConfigured);
  if (isCapturing_) return;
  if (sampleRate_ <= 0 || channelCount_ <= 0) throw CaptureError(CaptureError::Case::streamCreationFailed);
  try {
    if (app_) {
      streamMixer_ = std::make_unique<ApplicationStreamMixer>(sampleRate_, channelCount_, framesPerBuffer);
      watchApplicationStreams();
      // The streams playing now (they may have changed since set-up); at least one must open.
      targets_ = findApplicationStreams();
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
    } else {
      openWholeOutputStream(false);
    }
  } catch (const capture::PulseError& e) {
    resetStreams();
    throw translate(e);
  }
  waitingForApplication_ = false;
  isCapturing_ = true;
  error_ = nullptr;
  emit isCapturingChanged();
  emit errorChanged();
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
          invokeQueued(this, [this, index, translated, killed] {
            handleApplicationStreamEnded(index, translated, killed);
          });
        });
  } catch (...) {
    streamMixer_->removeStream(index);
    applicationStreams_.erase(index);
    throw;
  }
}

void AppAudioCapture::openWholeOutputStream(bool silent) {
  capture::RecordStream::Options options;
  options.sourceName = sourceName_;
  options.sampleRate = sampleRate_;
  options.channelCount = static_cast<std::uint32_t>(channelCount_);
  options.framesPerBuffer = framesPerBuffer;
  options.streamName = silent ? "Application recording" : "System recording";
  outputStream_ = client_->record(
      options,
      [this, silent](audio::PCMBuffer&& buffer) {
        if (silent) {
          for (std::uint32_t c = 0; c < buffer.channelCount(); ++c) {
            auto samples = buffer.floatChannel(c);
            std::fill(samples.begin(), samples.end(), 0.0f);
          }
        }
        deliver(std::move(buffer));
      },
      [this](const capture::PulseError& error) {
        auto translated = std::make_exception_ptr(translate(error));
        invokeQueued(this, [this, translated] { handleStreamFailure(translated); });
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
  auto shared = std::make_shared<audio::PCMBuffer>(std::move(buffer));
  invokeQueued(this, [this, shared, levels] { handleProcessedAudio(*shared, levels); });
}

void AppAudioCapture::stopCapture() {
  if (!isCapturing_) return;
  // The last frames of every stream, then what the streams' sum still holds.
  for (auto& [index, stream] : applicationStreams_) stream->stop();
  if (streamMixer_) {
    std::lock_guard lock(mixedDeliveryMutex_);
    if (auto last = streamMixer_->flush()) deliver(std::move(*last));
  }
  resetStreams();
  waitingForApplication_ = false;
  // Hand on what is still queued for the GUI thread, in order, before the owner closes its file.
  QCoreApplication::sendPostedEvents(this, QEvent::MetaCall);
  isCapturing_ = false;
  emit isCapturingChanged();
  setLevels({});
}

void AppAudioCapture::handleProcessedAudio(const audio::PCMBuffer& buffer, AudioLevels levels) {
  setLevels(levels);
  const AudioTime time{0, buffer.sampleRate()};
  if (auto d = delegate.lock()) d->audioCaptureDidReceive(buffer, time);
  if (auto d = delegate.lock()) d->audioCaptureDidUpdateLevels(levels.left, levels.right);
}

void AppAudioCapture::handleApplicationStreamEnded(std::uint32_t sinkInput, std::exception_ptr error,
                                                   bool streamKilled) {
  if (!isCapturing_) return;
  if (auto it = applicationStreams_.find(sinkInput); it != applicationStreams_.end()) {
    it->second->stop();
    applicationStreams_.erase(it);
  }
  streamMixer_->removeStream(sinkInput);
  if (!applicationStreams_.empty() || waitingForApplication_) {
    // The others go on. A stream moved to another output is ended by the server and recorded again from
    // there; the move's own change event may have come before this end, so look now.
    if (streamKilled) followApplication();
    return;
  }

  // The application's last stream ended while the application still runs: record silence on the
  // output's clock until it plays again.
  if (streamKilled && app_ && processIsRunning(app_->processID)) {
    try {
      waitingForApplication_ = true;
      followApplication();  // it may already have opened another stream
      if (waitingForApplication_) {
        // What the ended stream still held goes first, then silence.
        {
          std::lock_guard lock(mixedDeliveryMutex_);
          if (auto rest = streamMixer_->flush()) deliver(std::move(*rest));
        }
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
    invokeQueued(this, [this] { followApplication(); });
  });
  watchingStreams_ = true;
}

void AppAudioCapture::followApplication() {
  if (!isCapturing_ || !app_) return;
  try {
    for (const auto& target : findApplicationStreams()) {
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

void AppAudioCapture::handleStreamFailure(std::exception_ptr error) {
  if (!isCapturing_) return;
  resetStreams();
  waitingForApplication_ = false;
  isCapturing_ = false;
  error_ = error;
  emit isCapturingChanged();
  emit errorChanged();
  if (auto d = delegate.lock()) d->audioCaptureDidFail(error);
}

void AppAudioCapture::setLevels(AudioLevels levels) {
  if (levels == audioLevels_) return;
  audioLevels_ = levels;
  emit audioLevelsChanged();
}

}  // namespace Tonwick
