#include "Tonwick/Services/Audio/AppAudioCapture.hpp"

#include "Platform/Capture/PulseClient.hpp"
#include "Tonwick/Services/Audio/CaptureError.hpp"
#include "Tonwick/Services/Audio/LevelMeter.hpp"
#include "Tonwick/Services/Diagnostics/Console.hpp"

#include <QCoreApplication>
#include <QMetaObject>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <random>

namespace Tonwick {

namespace {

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
  if (stream_) stream_->stop();
  stream_.reset();
  client_.reset();
}

QString AppAudioCapture::errorDescription() const {
  if (!error_) return {};
  try {
    std::rethrow_exception(error_);
  } catch (const std::exception& e) {
    return QString::fromUtf8(e.what());
  } catch (...) {
    return QStringLiteral("Unknown error");
  }
}

void AppAudioCapture::connectClient() {
  if (client_ && client_->isConnected()) return;
  client_.reset();
  try {
    client_ = std::make_unique<capture::PulseClient>("Tonwick");
  } catch (const capture::PulseError&) {
    throw CaptureError(CaptureError::Case::soundServerLost);
  }
}

void AppAudioCapture::setupCapture(const AppInfo& app, int sampleRate, int channelCount) {
  if (stream_) {
    stopCapture();
    stream_.reset();
  }
  configured_ = false;
  sampleRate_ = sampleRate;
  channelCount_ = channelCount;
  app_ = app;
  connectClient();
  try {
    auto chosen = findApplicationStream();
    if (!chosen) throw CaptureError(CaptureError::Case::applicationNotPlaying);
    auto sink = client_->sink(chosen->sinkIndex);
    if (!sink || sink->monitorSourceName.empty()) throw CaptureError(CaptureError::Case::applicationNotPlaying);
    sourceName_ = sink->monitorSourceName;
    sinkInput_ = chosen->index;
  } catch (const capture::PulseError& e) {
    throw translate(e);
  }
  configured_ = true;
}

std::optional<capture::SinkInputInfo> AppAudioCapture::findApplicationStream() {
  std::optional<capture::SinkInputInfo> chosen;
  for (const auto& input : client_->sinkInputs()) {
    bool same = app_->processID != 0 ? input.processId == app_->processID
                                     : (input.applicationId == app_->bundleIdentifier ||
                                        input.processBinary == app_->bundleIdentifier);
    if (!same || input.mediaRole == "event") continue;
    if (!chosen || (chosen->corked && !input.corked)) chosen = input;
  }
  return chosen;
}

void AppAudioCapture::setupSystemAudioCapture(int sampleRate, int channelCount) {
  if (stream_) {
    stopCapture();
    stream_.reset();
  }
  configured_ = false;
  sampleRate_ = sampleRate;
  channelCount_ = channelCount;
  connectClient();
  try {
    auto info = client_->serverInfo();
    if (info.defaultSinkMonitorSourceName.empty()) throw CaptureError(CaptureError::Case::noOutputAvailable);
    sourceName_ = info.defaultSinkMonitorSourceName;
    sinkInput_.reset();
    app_.reset();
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
    openStream(false);
  } catch (const capture::PulseError& e) {
    throw translate(e);
  }
  waitingForApplication_ = false;
  isCapturing_ = true;
  error_ = nullptr;
  emit isCapturingChanged();
  emit errorChanged();
}

void AppAudioCapture::openStream(bool silent) {
  capture::RecordStream::Options options;
  options.sourceName = sourceName_;
  options.monitorSinkInput = silent ? std::nullopt : sinkInput_;
  options.sampleRate = sampleRate_;
  options.channelCount = static_cast<std::uint32_t>(channelCount_);
  options.framesPerBuffer = 1024;
  options.streamName = app_ ? "Application recording" : "System recording";
  stream_ = client_->record(
      options,
      [this, silent](audio::PCMBuffer&& buffer) {
        // On the client's thread: measure here, hand on on the GUI thread.
        if (silent) {
          for (std::uint32_t c = 0; c < buffer.channelCount(); ++c) {
            auto samples = buffer.floatChannel(c);
            std::fill(samples.begin(), samples.end(), 0.0f);
          }
        }
        AudioLevels levels = LevelMeter::calculateLevels(buffer);
        if (sampledForConsole()) {
          char line[128];
          std::snprintf(line, sizeof line, "[Tonwick] Audio received: %u frames, levels: L=%.2f R=%.2f",
                        buffer.frameLength(), double(levels.left), double(levels.right));
          Console::print(line);
        }
        auto shared = std::make_shared<audio::PCMBuffer>(std::move(buffer));
        QMetaObject::invokeMethod(
            this, [this, shared, levels] { handleProcessedAudio(*shared, levels); }, Qt::QueuedConnection);
      },
      [this](const capture::PulseError& error) {
        const bool killed = error.code() == capture::PulseError::Code::streamKilled;
        auto translated = std::make_exception_ptr(translate(error));
        QMetaObject::invokeMethod(
            this, [this, translated, killed] { handleStreamEnded(translated, killed); }, Qt::QueuedConnection);
      });
}

void AppAudioCapture::stopCapture() {
  if (!isCapturing_ || !stream_) return;
  stream_->stop();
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

void AppAudioCapture::handleStreamEnded(std::exception_ptr error, bool streamKilled) {
  if (!isCapturing_) return;
  // The application's stream ended while the application still runs: record silence on the output's
  // clock until it plays again.
  if (streamKilled && app_ && processIsRunning(app_->processID)) {
    try {
      if (stream_) stream_->stop();
      waitingForApplication_ = true;
      watchApplicationStreams();
      followApplication();  // it may already have opened another stream
      if (waitingForApplication_) openStream(true);
      return;
    } catch (const std::exception&) {
      // The server refused: fall through to the failure.
    }
  }
  handleStreamFailure(error);
}

void AppAudioCapture::watchApplicationStreams() {
  if (watchingStreams_) return;
  client_->subscribe([this](const capture::ChangeEvent& event) {
    if (event.facility != capture::ChangeEvent::Facility::sinkInput ||
        event.kind != capture::ChangeEvent::Kind::added) {
      return;
    }
    QMetaObject::invokeMethod(this, [this] { followApplication(); }, Qt::QueuedConnection);
  });
  watchingStreams_ = true;
}

void AppAudioCapture::followApplication() {
  if (!isCapturing_ || !waitingForApplication_) return;
  try {
    auto next = findApplicationStream();
    if (!next) return;
    auto sink = client_->sink(next->sinkIndex);
    if (!sink || sink->monitorSourceName.empty()) return;
    if (stream_) stream_->stop();
    sourceName_ = sink->monitorSourceName;
    sinkInput_ = next->index;
    waitingForApplication_ = false;
    openStream(false);
  } catch (const std::exception&) {
    handleStreamFailure(std::make_exception_ptr(CaptureError(CaptureError::Case::captureEnded)));
  }
}

void AppAudioCapture::handleStreamFailure(std::exception_ptr error) {
  if (stream_) stream_->stop();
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
