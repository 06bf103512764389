#include "Tonwick/Services/Audio/AppAudioCapture.hpp"

#include <QCoreApplication>
#include <QMetaObject>
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>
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

// When the process started (in clock ticks since boot, /proc/<pid>/stat), while it runs; nothing for a
// process that has ended, also one that its parent has not reaped yet.
std::optional<std::uint64_t> processStart(std::int32_t pid) {
  if (pid <= 0) return std::nullopt;
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(file, line)) return std::nullopt;
  // "pid (name) state ppid ...": the name may hold spaces and parentheses; the fields follow the last ')'.
  const auto close = line.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(line.substr(close + 1));
  std::string state;
  fields >> state;
  if (state == "Z" || state == "X" || state == "x") return std::nullopt;
  // The start time is the 22nd field; the state was the 3rd.
  std::string field;
  for (int i = 4; i < 22 && (fields >> field); ++i) {
  }
  std::uint64_t start = 0;
  if (!(fields >> start)) return std::nullopt;
  return start;
}

std::atomic<double> goneAfter{AppAudioCapture::applicationGoneSeconds};

}  // namespace

double AppAudioCapture::goneAfterSeconds() {
  return goneAfter.load();
}

void AppAudioCapture::setGoneAfterSeconds(double seconds) {
  goneAfter = seconds;
}

AppAudioCapture::AppAudioCapture(QObject* parent) : QObject(parent) {}

AppAudioCapture::~AppAudioCapture() {
  // Nothing may arrive from the client's threads once this object starts to go away.
  stopping_ = true;
  giveUpWaits_->store(true);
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

std::string AppAudioCapture::sourceName() const {
  std::lock_guard lock(stateMutex_);
  return sourceName_;
}

void AppAudioCapture::setSourceName(const std::string& name) {
  std::lock_guard lock(stateMutex_);
  sourceName_ = name;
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
  watchingChanges_ = false;
  try {
    client_ = std::make_unique<capture::PulseClient>("Tonwick", std::nullopt,
                                                     capture::PulseClient::defaultTimeout, giveUpWaits_);
  } catch (const capture::PulseError&) {
    throw CaptureError(CaptureError::Case::soundServerLost);
  }
}

void AppAudioCapture::resetStreams() {
  for (auto& [index, stream] : applicationStreams_) stream->stop();
  applicationStreams_.clear();
  chosenProcessStreams_.clear();
  if (outputStream_) outputStream_->stop();
  outputStream_.reset();
  publishStreams();
}

void AppAudioCapture::setupCapture(const AppInfo& app, int sampleRate, int channelCount) {
  stopCapture();
  onCaptureThread([&] {
    stopping_ = false;
    giveUpWaits_->store(false);
    resetStreams();
    configured_ = false;
    sampleRate_ = sampleRate;
    channelCount_ = channelCount;
    app_ = app;
    chosenProcessStart_ = processStart(app.processID);
    connectClient();
    try {
      targets_ = findApplicationStreams(true);
    } catch (const capture::PulseError& e) {
      throw translate(e);
    }
    if (targets_.empty()) throw CaptureError(CaptureError::Case::applicationNotPlaying);
    setSourceName(targets_.front().sourceName);
    configured_ = true;
  });
}

bool AppAudioCapture::chosenProcessRuns() const {
  // The same process: its id alone may have been given to another program since.
  return app_ && chosenProcessStart_ && processStart(app_->processID) == chosenProcessStart_;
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
      targets.push_back({input.index, monitor->second, !ofProcess.empty()});
    }
    // A look (not patient) never waits: the next change or look finds what is not ready yet.
    const bool worthWaiting = patient && (unlinked || targets.empty()) && !stopping_.load();
    if (!worthWaiting || attempt == retries) return targets;
    std::this_thread::sleep_for(wait);
  }
}

void AppAudioCapture::setupSystemAudioCapture(int sampleRate, int channelCount) {
  stopCapture();
  onCaptureThread([&] {
    stopping_ = false;
    giveUpWaits_->store(false);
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
      setSourceName(info.defaultSinkMonitorSourceName);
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
    giveUpWaits_->store(false);
    waitingForApplication_ = false;
    goneFrames_ = static_cast<std::uint64_t>(std::max(0.0, goneAfterSeconds()) * sampleRate_);
    looksWithoutOutput_ = 0;
    try {
      if (app_) {
        streamMixer_ = std::make_unique<ApplicationStreamMixer>(sampleRate_, channelCount_, framesPerBuffer);
        watchChanges();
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
        setSourceName(targets_.front().sourceName);
      } else {
        watchChanges();
        openWholeOutputStream(sourceName_, false);
      }
    } catch (const capture::PulseError& e) {
      resetStreams();
      throw translate(e);
    }
    // Besides the changes the server reports: a look now and then (a change may be missed, a stream may
    // not open at its first try).
    client_->setTicker(lookInterval, [this] { queueLook(); });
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
  if (target.ofChosenProcess) chosenProcessStreams_.insert(index);
  publishStreams();
}

void AppAudioCapture::closeApplicationStream(std::uint32_t sinkInput) {
  // Its last frames still reach the sum.
  if (auto it = applicationStreams_.find(sinkInput); it != applicationStreams_.end()) {
    it->second->stop();
    applicationStreams_.erase(it);
  }
  chosenProcessStreams_.erase(sinkInput);
  streamMixer_->removeStream(sinkInput);
  publishStreams();
}

void AppAudioCapture::openWholeOutputStream(const std::string& source, bool silent) {
  capture::RecordStream::Options options;
  options.sourceName = source;
  options.sampleRate = sampleRate_;
  options.channelCount = static_cast<std::uint32_t>(channelCount_);
  options.framesPerBuffer = framesPerBuffer;
  options.streamName = silent ? "Application recording" : "System recording";
  const std::uint64_t output = ++outputsOpened_;
  auto stream = client_->record(
      options,
      [this, silent, output](audio::PCMBuffer&& buffer) {
        if (currentOutput_.load() != output) return;  // replaced: the new stream records from here
        if (silent) {
          for (std::uint32_t c = 0; c < buffer.channelCount(); ++c) {
            auto samples = buffer.floatChannel(c);
            std::fill(samples.begin(), samples.end(), 0.0f);
          }
          silentFrames_ += buffer.frameLength();
        }
        // The silence may still run while the application's first new stream delivers its first blocks.
        std::lock_guard lock(mixedDeliveryMutex_);
        deliver(std::move(buffer));
      },
      [this, output](const capture::PulseError& error) {
        captureThread_.async([this, output, error] { handleOutputEnded(output, error); });
      });
  // It is ready and has delivered nothing yet: from here on it is the one recorded.
  currentOutput_ = output;
  silentFrames_ = 0;
  if (outputStream_) outputStream_->stop();
  outputStream_ = std::move(stream);
  if (!silent) setSourceName(source);
  looksWithoutOutput_ = 0;
}

void AppAudioCapture::handleOutputEnded(std::uint64_t output, const capture::PulseError& error) {
  if (!acting() || output != currentOutput_.load()) return;
  const bool outputGone = error.code() == capture::PulseError::Code::streamKilled ||
                          error.code() == capture::PulseError::Code::noSuchEntity;
  if (outputGone && (!app_ || waitingForApplication_)) {
    if (outputStream_) outputStream_->stop();
    outputStream_.reset();
    if (!app_) {
      // The recorded output was removed: the recording goes on from the default output, once there is one.
      followDefaultOutput();
      return;
    }
    // The output that kept the silence's time was removed: the new default keeps it.
    try {
      waitForApplication();
      return;
    } catch (const capture::PulseError&) {
    }
  }
  handleStreamFailure(std::make_exception_ptr(translate(error)));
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
  // Whatever the server reported just before (a stream ended, a new one appeared) is not acted on now,
  // and what the capture thread still waits for from the server is given up: the stop does not wait for
  // a server that is slow to answer, or answers no more.
  stopping_ = true;
  giveUpWaits_->store(true);
  onCaptureThread([this] {
    if (!isCapturing_) return;
    stopLooking();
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
  if (applicationStreams_.count(sinkInput)) closeApplicationStream(sinkInput);
  streamMixer_->removeStream(sinkInput);
  if (!applicationStreams_.empty() || waitingForApplication_) {
    // The others go on. A stream moved to another output is ended by the server and recorded again from
    // there; the move's own change event may have come before this end, so look now.
    if (streamKilled) followApplication();
    return;
  }
  // The application's last stream ended (a pause, a track change, a stream moved away): it may already
  // have opened another; else silence is recorded on the output's clock until it plays again, or until it
  // turns out to have quit.
  if (streamKilled && app_) {
    followApplication();
    return;
  }
  handleStreamFailure(error);
}

void AppAudioCapture::watchChanges() {
  if (watchingChanges_) return;
  client_->subscribe([this](const capture::ChangeEvent& event) {
    // A new stream may reach its sink only with a later change (PipeWire links it after announcing it).
    // The default output changes with the server; an output removed is a sink that goes.
    using Facility = capture::ChangeEvent::Facility;
    const bool streamChange =
        event.facility == Facility::sinkInput && event.kind != capture::ChangeEvent::Kind::removed;
    if (streamChange || event.facility == Facility::server || event.facility == Facility::sink) queueLook();
  });
  watchingChanges_ = true;
}

void AppAudioCapture::stopLooking() {
  if (!client_) return;
  try {
    client_->setTicker(std::chrono::milliseconds(0), nullptr);
  } catch (const capture::PulseError&) {
  }
}

void AppAudioCapture::queueLook() {
  // One look answers every change that came before it.
  if (!acting() || followQueued_.exchange(true)) return;
  captureThread_.async([this] {
    followQueued_ = false;
    look();
  });
}

void AppAudioCapture::look() {
  if (!acting()) return;
  if (app_) {
    followApplication();
    checkApplicationGone();
  } else {
    followDefaultOutput();
  }
}

void AppAudioCapture::waitForApplication() {
  // What the ended streams still held goes first, then silence.
  {
    std::lock_guard lock(mixedDeliveryMutex_);
    if (auto rest = streamMixer_->flush()) deliver(std::move(*rest));
  }
  waitingForApplication_ = true;
  // The silence keeps the default output's time: an output the application had a stream on may be
  // suspended, and its monitor delivers nothing.
  std::string clock = sourceName_;
  try {
    if (auto monitor = client_->serverInfo().defaultSinkMonitorSourceName; !monitor.empty()) clock = monitor;
  } catch (const capture::PulseError&) {
  }
  openWholeOutputStream(clock, true);
}

void AppAudioCapture::followApplication() {
  if (!acting() || !app_) return;
  std::vector<Target> targets;
  try {
    targets = findApplicationStreams(false);
  } catch (const capture::PulseError&) {
    // A busy or hung server: the next look asks again.
  }
  bool opened = false;
  for (const auto& target : targets) {
    if (applicationStreams_.count(target.sinkInput)) continue;
    try {
      openApplicationStream(target);
      opened = true;
    } catch (const capture::PulseError&) {
      // It ended, moved or was not ready in the moment after it appeared: the next look tries again
      // (an end is reported by itself).
    }
  }
  // Once the chosen process plays again, the other processes' streams taken meanwhile are let go.
  if (!chosenProcessStreams_.empty()) {
    std::vector<std::uint32_t> others;
    for (const auto& [index, stream] : applicationStreams_)
      if (!chosenProcessStreams_.count(index)) others.push_back(index);
    for (auto index : others) closeApplicationStream(index);
  }
  if (opened && waitingForApplication_) {
    // The silence ends where the application's sound begins (its stream records from now on).
    if (outputStream_) outputStream_->stop();
    outputStream_.reset();
    currentOutput_ = 0;
    waitingForApplication_ = false;
  }
  if (applicationStreams_.empty() && !waitingForApplication_) {
    try {
      waitForApplication();
    } catch (const capture::PulseError& e) {
      handleStreamFailure(std::make_exception_ptr(translate(e)));
    }
  }
}

void AppAudioCapture::checkApplicationGone() {
  if (!acting() || !waitingForApplication_) return;
  // Nothing played for the whole bound, and the chosen process has ended: the application has quit.
  if (silentFrames_.load() >= goneFrames_ && !chosenProcessRuns()) {
    handleStreamFailure(std::make_exception_ptr(CaptureError(CaptureError::Case::captureEnded)));
  }
}

void AppAudioCapture::followDefaultOutput() {
  if (!acting() || app_) return;
  std::string monitor;
  try {
    monitor = client_->serverInfo().defaultSinkMonitorSourceName;
  } catch (const capture::PulseError&) {
    // A busy or hung server: the next look asks again (a server that went away ends the stream).
    return;
  }
  if (outputStream_ && monitor == sourceName_) return;
  if (!monitor.empty()) {
    try {
      openWholeOutputStream(monitor, false);
      return;
    } catch (const capture::PulseError&) {
      // Not there yet, or gone again: the next look tries again.
    }
  }
  // Without any output for a few looks in a row: the output was removed and none took its place.
  constexpr int looksWithoutOutput = 4;
  if (!outputStream_ && ++looksWithoutOutput_ >= looksWithoutOutput) {
    handleStreamFailure(std::make_exception_ptr(CaptureError(CaptureError::Case::captureEnded)));
  }
}

void AppAudioCapture::handleStreamFailure(std::exception_ptr error) {
  if (!acting()) return;
  stopLooking();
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
