#include "Parlatrix/Core/AudioStreamTranscriber.hpp"

#include <algorithm>
#include <thread>
#include <utility>

#include "Parlatrix/Core/Audio/AudioProcessor.hpp"
#include "Parlatrix/Utilities/Logging.hpp"
#include "Parlatrix/Utilities/TextUtilities.hpp"

namespace Parlatrix {
namespace {
constexpr int sampleRate = 16000;
constexpr const char* waiting = "Waiting for speech...";

std::size_t characterCount(const std::string& text) {
  return static_cast<std::size_t>(std::count_if(
      text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}
}  // namespace

AudioStreamTranscriber::AudioStreamTranscriber(
    std::shared_ptr<AudioEncoding> audioEncoder, std::shared_ptr<FeatureExtracting> featureExtractor,
    std::shared_ptr<SegmentSeeking> segmentSeeker, std::shared_ptr<TextDecoding> textDecoder,
    std::shared_ptr<const WhisperTokenizer> tokenizer, std::shared_ptr<AudioProcessing> audioProcessor,
    DecodingOptions decodingOptions, int requiredSegmentsForConfirmation, float silenceThreshold,
    int compressionCheckWindow, bool useVAD, StateChangeCallback stateChangeCallback,
    std::function<bool()> recordPermission)
    : requiredSegmentsForConfirmation_(requiredSegmentsForConfirmation),
      useVAD_(useVAD),
      silenceThreshold_(silenceThreshold),
      compressionCheckWindow_(compressionCheckWindow),
      transcribeTask_(std::make_shared<TranscribeTask>(TranscriptionTimings{}, foundation::Progress::make(0),
                                                       audioProcessor, std::move(audioEncoder),
                                                       std::move(featureExtractor), std::move(segmentSeeker),
                                                       std::move(textDecoder), std::move(tokenizer))),
      audioProcessor_(std::move(audioProcessor)),
      decodingOptions_(std::move(decodingOptions)),
      stateChangeCallback_(std::move(stateChangeCallback)),
      recordPermission_(recordPermission ? std::move(recordPermission)
                                         : [] { return AudioProcessor::requestRecordPermission(); }),
      steps_(std::make_unique<foundation::SerialQueue>("com.corvane.parlatrix.stream")) {}

AudioStreamTranscriber::~AudioStreamTranscriber() {
  // The queue runs what is queued and ends its worker. When the last owner let go in one of the queue's own
  // steps, the queue leaves its worker to finish alone, and the program's exit waits for it.
  steps_.reset();
}

AudioStreamTranscriber::State AudioStreamTranscriber::state() const {
  std::lock_guard lock(mutex_);
  return state_;
}

void AudioStreamTranscriber::setState(const std::function<void(State&)>& change) {
  std::lock_guard lock(mutex_);
  const State old = state_;
  change(state_);
  if (stateChangeCallback_) stateChangeCallback_(old, state_);
}

bool AudioStreamTranscriber::setStateOf(std::uint64_t session, const std::function<void(State&)>& change) {
  std::lock_guard lock(mutex_);
  if (session_ != session) return false;
  setState(change);
  return true;
}

bool AudioStreamTranscriber::isCurrent(std::uint64_t session) const {
  std::lock_guard lock(mutex_);
  return session_ == session && state_.isRecording;
}

std::uint64_t AudioStreamTranscriber::stopCount() const {
  std::lock_guard lock(mutex_);
  return stops_;
}

void AudioStreamTranscriber::startStreamTranscription() {
  // Any stop from here on wins over this start.
  const std::uint64_t stopsBefore = stopCount();
  std::uint64_t session = 0;
  foundation::CancellationToken superseded;
  {
    std::lock_guard start(startMutex_);
    if (state().isRecording) return;
    if (!recordPermission_()) {
      Logging::error("Microphone access was not granted.");
      return;
    }
    foundation::CancellationToken older;
    {
      std::lock_guard lock(mutex_);
      if (stops_ != stopsBefore) return;  // stopped while the permission was asked: nothing starts
      older = std::exchange(superseded_, foundation::CancellationToken());
      superseded = superseded_;
      session = ++session_;
      // A new recording: the capture starts with an empty buffer, so nothing of the last session's
      // positions, segments or texts applies to it.
      setState([](State& s) {
        s = State();
        s.isRecording = true;
      });
    }
    older.cancel();  // a pass of the last session still under way ends at its next check
    std::weak_ptr<AudioStreamTranscriber> weak = weak_from_this();
    std::uint64_t capture = 0;
    try {
      capture = audioProcessor_->startRecordingLive(std::nullopt, [weak](const std::vector<float>&) {
        const auto self = weak.lock();
        if (!self) return;
        self->steps_->async([weak] {
          if (const auto me = weak.lock()) {
            const auto energy = me->audioProcessor_->relativeEnergy();
            me->setState([&](State& s) { s.bufferEnergy = energy; });
          }
        });
      });
    } catch (...) {
      setStateOf(session, [](State& s) { s.isRecording = false; });
      throw;
    }
    // A stop that came while the capture started found nothing to stop yet; it wins all the same (it has
    // ended the session, so the loop would not run either). Otherwise the capture is the session's, for
    // the stop that ends it.
    bool stopped = false;
    {
      std::lock_guard lock(mutex_);
      stopped = stops_ != stopsBefore;
      if (!stopped) capture_ = capture;
    }
    if (stopped) {
      audioProcessor_->stopCapture(capture);
      return;
    }
  }
  // One loop at a time: the last session's loop, if it is still in a pass, ends with it.
  std::lock_guard loop(loopMutex_);
  Logging::info("Realtime transcription has started");
  while (isCurrent(session)) {
    try {
      transcriptionStep(session, superseded);
    } catch (const foundation::CancellationError&) {
      break;  // a newer session has begun
    } catch (const std::exception& e) {
      Logging::error(std::string("Error: ") + e.what());
      break;
    }
  }
}

void AudioStreamTranscriber::stopStreamTranscription() {
  // The capture of the session this stop ends, and no other: a start on another thread may begin a new
  // session, with its own capture, before this stop comes to the capture.
  std::optional<std::uint64_t> capture;
  {
    std::lock_guard lock(mutex_);
    ++stops_;
    capture = std::exchange(capture_, std::nullopt);
    setState([](State& s) { s.isRecording = false; });
  }
  if (capture) audioProcessor_->stopCapture(*capture);
  Logging::info("Realtime transcription has ended");
}

void AudioStreamTranscriber::transcriptionStep(std::uint64_t session,
                                               const foundation::CancellationToken& superseded) {
  const auto buffer = audioProcessor_->audioSamples();
  const int fresh = static_cast<int>(buffer.size()) - state().lastBufferSize;
  const float freshSeconds = static_cast<float>(fresh) / sampleRate;
  const auto wait = [&] {
    setStateOf(session, [](State& s) {
      if (s.currentText.empty()) s.currentText = waiting;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  };
  if (!(freshSeconds > 1.0f)) return wait();
  if (useVAD_ &&
      !AudioProcessor::isVoiceDetected(audioProcessor_->relativeEnergy(), freshSeconds, silenceThreshold_)) {
    Logging::debug("No voice detected, skipping transcribe");
    return wait();
  }
  float fromSeconds = 0;
  if (!setStateOf(session, [&](State& s) {
        s.lastBufferSize = static_cast<int>(buffer.size());
        fromSeconds = s.lastConfirmedSegmentEndSeconds;
      }))
    return;
  const auto result = transcribeBuffer(session, buffer, fromSeconds, superseded);
  steps_->sync([] {});  // progress steps of this pass come first
  setStateOf(session, [&](State& s) {
    s.currentText.clear();
    s.unconfirmedText.clear();
    const auto segments = result->segments();
    const auto n = static_cast<int>(segments.size());
    const int r = std::max(0, requiredSegmentsForConfirmation_);
    if (n > r) {
      const std::vector<TranscriptionSegment> confirmed(segments.begin(), segments.end() - r);
      if (confirmed.back().end > s.lastConfirmedSegmentEndSeconds) {
        s.lastConfirmedSegmentEndSeconds = confirmed.back().end;
        const auto found = std::search(s.confirmedSegments.begin(), s.confirmedSegments.end(),
                                       confirmed.begin(), confirmed.end());
        if (found == s.confirmedSegments.end())
          s.confirmedSegments.insert(s.confirmedSegments.end(), confirmed.begin(), confirmed.end());
      }
      s.unconfirmedSegments.assign(segments.end() - r, segments.end());
    } else {
      s.unconfirmedSegments = segments;
    }
  });
}

std::shared_ptr<TranscriptionResult> AudioStreamTranscriber::transcribeBuffer(
    std::uint64_t session, const std::vector<float>& samples, float fromSeconds,
    const foundation::CancellationToken& superseded) {
  DecodingOptions options = decodingOptions_;
  options.clipTimestamps = {fromSeconds};
  std::weak_ptr<AudioStreamTranscriber> weak = weak_from_this();
  return transcribeTask_->run(
      samples, options,
      [weak, session](const TranscriptionProgress& progress) -> std::optional<bool> {
        const auto self = weak.lock();
        if (!self) return std::nullopt;
        self->steps_->async([weak, session, progress] {
          if (const auto me = weak.lock()) me->progressStep(session, progress);
        });
        return self->earlyStop(progress);
      },
      &superseded);
}

std::optional<bool> AudioStreamTranscriber::earlyStop(const TranscriptionProgress& progress) const {
  const auto window = static_cast<std::size_t>(std::max(0, compressionCheckWindow_));
  if (decodingOptions_.compressionRatioThreshold && progress.tokens.size() > window) {
    const std::vector<int> newest(progress.tokens.end() - static_cast<std::ptrdiff_t>(window),
                                  progress.tokens.end());
    const float ratio = compressionRatio(newest);
    if (ratio > *decodingOptions_.compressionRatioThreshold) return false;
  }
  if (progress.avgLogprob && decodingOptions_.logProbThreshold &&
      *progress.avgLogprob < *decodingOptions_.logProbThreshold)
    return false;
  return std::nullopt;
}

void AudioStreamTranscriber::progressStep(std::uint64_t session, const TranscriptionProgress& progress) {
  const int fallbacks = static_cast<int>(progress.timings.totalDecodingFallbacks);
  setStateOf(session, [&](State& s) {
    if (characterCount(progress.text) < characterCount(s.currentText)) {
      if (fallbacks == s.currentFallbacks)
        s.unconfirmedText.push_back(s.currentText);
      else
        Logging::info("Fallback occured: " + std::to_string(fallbacks));
    }
    s.currentText = progress.text;
    s.currentFallbacks = fallbacks;
  });
}

}  // namespace Parlatrix
