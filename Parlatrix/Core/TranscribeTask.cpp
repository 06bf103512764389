/*
 * Transcribes one audio buffer of 16 kHz samples by walking its seek clips window by window. Each
 * window is padded or trimmed to the feature extractor's length, turned into a log-mel
 * spectrogram, encoded, decoded with temperature fallback, and split into segments by the segment
 * seeker, optionally with word timings. run owns the loop and a RunState that carries the decoder
 * inputs, the prefilled cache size used for every reset, and the detected language between windows
 * and into decodeWithFallback. Timings live in timings_ behind timingsMutex_, and a window counter
 * behind its own mutex gives progress callbacks their window index. finalizeTranscriptionResult
 * joins the text tokens of all kept segments into the final result.
 */
#include "Parlatrix/Core/TranscribeTask.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>

#include "Parlatrix/Core/Audio/AudioProcessor.hpp"
#include "Parlatrix/Core/Constants.hpp"
#include "Parlatrix/Core/Text/GreedyTokenSampler.hpp"
#include "Parlatrix/Core/TextDecoder.hpp"
#include "Parlatrix/Core/WhisperError.hpp"
#include "Parlatrix/Utilities/Logging.hpp"
#include "Platform/ML/Half.hpp"

namespace Parlatrix {
namespace {

// Samples per second, used for every conversion between sample offsets and seconds.
constexpr int sampleRate = 16000;

// Seconds on the monotonic clock; its epoch is arbitrary, so only differences between two calls
// carry meaning.
double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::string fixed2(double value) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.2f", value);
  return buffer;
}

// Ids the tokenizer cannot map show as empty quotes instead of failing.
std::string tokenTexts(const WhisperTokenizer& tokenizer, const std::vector<int>& ids) {
  std::string out = "[";
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i) out += ", ";
    out += "\"" + tokenizer.convertIdToToken(ids[i]).value_or("") + "\"";
  }
  return out + "]";
}

// Precondition: pos < text.size(). On a match, `length` holds the byte count of the matched
// character (1, 2 or 3); on no match it is reset to 1.
bool isHorizontalSpace(const std::string& text, std::size_t pos, std::size_t& length) {
  const auto c = static_cast<unsigned char>(text[pos]);
  length = 1;
  if (c == ' ' || c == '\t') return true;
  // Unicode space separators in UTF-8: U+00A0, U+1680, U+2000-U+200A, U+202F, U+205F, U+3000.
  if (c == 0xC2 && pos + 1 < text.size() && static_cast<unsigned char>(text[pos + 1]) == 0xA0) {
    length = 2;
    return true;
  }
  // The three-byte forms are checked only when two more bytes exist, so a sequence cut off at the
  // end of the text is not read past.
  if (pos + 2 < text.size()) {
    const auto b1 = static_cast<unsigned char>(text[pos + 1]), b2 = static_cast<unsigned char>(text[pos + 2]);
    length = 3;
    if (c == 0xE1 && b1 == 0x9A && b2 == 0x80) return true;
    if (c == 0xE2 && b1 == 0x80 && (b2 <= 0x8A || b2 == 0xAF)) return true;
    if (c == 0xE2 && b1 == 0x81 && b2 == 0x9F) return true;
    if (c == 0xE3 && b1 == 0x80 && b2 == 0x80) return true;
  }
  length = 1;
  return false;
}

// Leading and trailing spaces and tabs removed; line breaks stay.
std::string trimHorizontalSpace(const std::string& text) {
  // Leading spaces are skipped one character at a time, using each match's byte length.
  std::size_t start = 0, length = 0;
  while (start < text.size() && isHorizontalSpace(text, start, length)) start += length;
  std::size_t end = text.size();
  while (end > start) {
    // Step back over one UTF-8 character.
    std::size_t begin = end - 1;
    while (begin > start && (static_cast<unsigned char>(text[begin]) & 0xC0) == 0x80) --begin;
    // A trailing character counts only if it is a space whose encoding ends exactly at `end`.
    // Example: text ending in the bytes C2 A0 steps back from A0, a continuation byte, to C2,
    // matches with length 2, and those 2 bytes are trimmed.
    if (!isHorizontalSpace(text, begin, length) || begin + length != end) break;
    end = begin;
  }
  // An empty or all-space text gives an empty string, since end never goes below start.
  return text.substr(start, end - start);
}

}  // namespace

// Per-call state of run, handed to decodeWithFallback by reference.
struct TranscribeTask::RunState {
  std::shared_ptr<DecodingInputs> decoderInputs;
  // Cache length read right after the prefill in run (0 without a prefill); every reset of the
  // decoder inputs is given this value.
  int prefilledCacheSize = 0;
  // Set by language detection on each attempt where detection runs; otherwise taken from the first
  // decoded result and kept after that. It becomes the result's language.
  std::optional<std::string> detectedLanguage;
  // Index of the latest temperature attempt that asked for a fallback; set to 0 at the start of
  // run.
  int fallbackIndex = 0;
  int maxTokenContext = Constants::maxTokenContext;  // sampleLength of the caller's options
};

// A missing progress object is replaced by a new one with no units, and a missing audio processor
// by the default AudioProcessor; the other collaborators are stored as given.
TranscribeTask::TranscribeTask(
    TranscriptionTimings currentTimings, std::shared_ptr<foundation::Progress> progress,
    std::shared_ptr<AudioProcessing> audioProcessor, std::shared_ptr<AudioEncoding> audioEncoder,
    std::shared_ptr<FeatureExtracting> featureExtractor, std::shared_ptr<SegmentSeeking> segmentSeeker,
    std::shared_ptr<TextDecoding> textDecoder, std::shared_ptr<const WhisperTokenizer> tokenizer)
    : timings_(currentTimings),
      progress_(progress ? std::move(progress) : foundation::Progress::make(0)),
      audioEncoder_(std::move(audioEncoder)),
      featureExtractor_(std::move(featureExtractor)),
      segmentSeeker_(std::move(segmentSeeker)),
      textDecoder_(std::move(textDecoder)),
      audioProcessor_(audioProcessor ? std::move(audioProcessor) : std::make_shared<AudioProcessor>()),
      tokenizer_(std::move(tokenizer)) {
  // The window counter starts from the timings' window count, so window ids continue from those
  // timings.
  counters_->windows = timings_.totalDecodingWindows;
}

TranscriptionTimings TranscribeTask::timings() const {
  std::lock_guard lock(timingsMutex_);
  return timings_;
}

// The timings lock is released before the counter lock is taken, so the two are never held
// together.
void TranscribeTask::setTimings(TranscriptionTimings timings) {
  {
    std::lock_guard lock(timingsMutex_);
    timings_ = timings;
  }
  std::lock_guard lock(counters_->mutex);
  counters_->windows = timings.totalDecodingWindows;
}

// Hook called with each padded window before feature extraction; it does nothing here.
void TranscribeTask::windowPreprocess(const ml::MultiArray&, std::int64_t, std::int64_t) {}

// Hook given each window's segments before they are kept; it returns them unchanged here.
std::vector<TranscriptionSegment> TranscribeTask::windowPostProcess(
    std::int64_t, std::int64_t, std::vector<TranscriptionSegment> originalSegments) {
  return originalSegments;
}

// Each step is rounded to half precision: the index, the product and the sum. Example: temperature
// 0, increment 0.2 and fallbackCount 2 give three entries: 0, about 0.19995 (0.2 in half
// precision) and about 0.3999. A count of 0 gives only the starting temperature.
std::vector<float> TranscribeTask::temperatureList(float temperature, float increment, int fallbackCount) {
  if (fallbackCount < 0)
    throw WhisperError::transcriptionFailed("The temperature fallback count must not be negative.");
  const float t = ml::toFloat(ml::toHalf(temperature));
  const float inc = ml::toFloat(ml::toHalf(increment));
  std::vector<float> list;
  list.reserve(static_cast<std::size_t>(fallbackCount) + 1);
  for (int i = 0; i <= fallbackCount; ++i) {
    const float index = ml::toFloat(ml::toHalf(static_cast<float>(i)));
    const float product = ml::toFloat(ml::toHalf(index * inc));
    list.push_back(ml::toFloat(ml::toHalf(product + t)));
  }
  return list;
}

// Finds the fewest significant digits, from 1 to 9, whose printed text parses back to the same
// half-precision bits, and adds ".0" when the text has no point, no exponent and no 'n' (as in nan
// or inf). Example: 0.199951 prints as "0.2" at one digit, because 0.2 rounds to the same half
// value; 1 becomes "1.0".
std::string TranscribeTask::shortestHalfText(float value) {
  const auto bits = ml::floatToHalf(value);
  for (int precision = 1; precision <= 9; ++precision) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.*g", precision, static_cast<double>(value));
    if (ml::floatToHalf(std::strtof(buffer, nullptr)) == bits) {
      std::string text = buffer;
      if (text.find_first_of(".eEn") == std::string::npos) text += ".0";
      return text;
    }
  }
  return std::to_string(value);
}

DecodingResult TranscribeTask::decodeWithFallback(const ml::MultiArray& encoderSegment,
                                                  const DecodingOptions& options,
                                                  const TranscriptionCallback& callback, RunState& state,
                                                  const foundation::CancellationToken* cancellation) {
  const auto& signposter = Logging::transcribeTask().signposter;
  const auto interval = Logging::beginSignpost("Decode", signposter);
  // End's destructor closes the signpost interval, so it ends on a normal return and on an
  // exception alike.
  struct End {
    const Signposter& signposter;
    const Signposter::IntervalState& interval;
    ~End() { Logging::endSignpost("Decode", interval, signposter); }
  } end{signposter, interval};

  // One attempt is made per temperature, in order. The first result that needs no fallback is
  // returned; when every attempt needs one, the last result is returned as it is.
  const auto temperatures = temperatureList(options.temperature, options.temperatureIncrementOnFallback,
                                            options.temperatureFallbackCount);
  if (Logging::isEnabled(Logging::LogLevel::debug)) {
    std::string list = "[";
    for (std::size_t i = 0; i < temperatures.size(); ++i)
      list += (i ? ", " : "") + shortestHalfText(temperatures[i]);
    Logging::debug("Decoding with temperatures " + list + "]");
  }
  const auto& specials = tokenizer_->specialTokens();
  DecodingResult result;
  for (std::size_t i = 0; i < temperatures.size(); ++i) {
    const float t = temperatures[i];
    Logging::info("Decoding Temperature: " + shortestHalfText(t));
    const double attemptStart = now();
    // Each attempt gets a fresh greedy sampler at that attempt's temperature.
    GreedyTokenSampler sampler(t, specials.endToken, options);
    DecodingOptions attemptOptions = options;

    // Detection runs again on every attempt, and only for a multilingual model with no language
    // given and detection enabled.
    if (textDecoder_->isModelMultilingual() && !options.language && options.detectLanguage) {
      std::optional<DecodingResult> detection;
      // A failed detection is only logged; the attempt continues with no language, so
      // initialPrompt uses the default language code.
      try {
        detection = textDecoder_->detectLanguage(encoderSegment, *state.decoderInputs, sampler, options, t);
      } catch (const std::exception& e) {
        Logging::debug(std::string("Language detection failed: ") + e.what());
      }
      state.detectedLanguage = detection ? std::optional<std::string>(detection->language) : std::nullopt;
      attemptOptions.language = state.detectedLanguage;
      // The prompt is rebuilt with the detected language before decoding; without usePrefillPrompt
      // the inputs keep the prompt set in run.
      if (options.usePrefillPrompt) textDecoder_->prefillDecoderInputs(*state.decoderInputs, attemptOptions);
      Logging::debug("Prefill prompt updated to: " +
                     tokenTexts(*tokenizer_, state.decoderInputs->initialPrompt()));
      if (detection && detection->timings) {
        updateTimings([&](TranscriptionTimings& timings) {
          timings.decodingPredictions += detection->timings->decodingPredictions;
          timings.decodingSampling += detection->timings->decodingSampling;
        });
      }
    }

    result = textDecoder_->decodeText(encoderSegment, *state.decoderInputs, sampler, attemptOptions, callback,
                                      cancellation);
    // When detection did not set a language, the first decoded result's language is kept for the
    // rest of the run.
    if (!state.detectedLanguage) state.detectedLanguage = result.language;
    if (result.timings) {
      const auto& r = *result.timings;
      updateTimings([&](TranscriptionTimings& timings) {
        // firstTokenTime keeps the earliest value across attempts and windows; the other figures
        // accumulate.
        timings.firstTokenTime = std::min(timings.firstTokenTime, r.firstTokenTime);
        timings.decodingPredictions += r.decodingPredictions;
        timings.decodingFiltering += r.decodingFiltering;
        timings.decodingSampling += r.decodingSampling;
        timings.decodingKvCaching += r.decodingKvCaching;
        timings.decodingNonPrediction += r.decodingNonPrediction;
        timings.totalDecodingLoops += r.totalDecodingLoops;
        timings.totalKVUpdateRuns += r.totalKVUpdateRuns;
      });
    }
    if (!result.fallback || !result.fallback->needsFallback) return result;

    state.fallbackIndex = static_cast<int>(i);
    // The last temperature is not counted as a retry, because nothing is decoded after it.
    // Example: three temperatures that all need a fallback add 2 to totalDecodingFallbacks.
    const bool retried = i + 1 < temperatures.size();
    updateTimings([&](TranscriptionTimings& timings) {
      timings.decodingFallback += now() - attemptStart;
      // Counts the retries of the whole run (one per attempt decoded again at a higher temperature).
      if (retried) timings.totalDecodingFallbacks += 1;
    });
    // The decoder inputs are reset to the prefilled cache size before the next temperature. This
    // also happens after the final attempt, before its result is returned.
    state.decoderInputs->reset(state.prefilledCacheSize, state.maxTokenContext);
    Logging::info("Fallback #" + std::to_string(i + 1) + " (" + result.fallback->fallbackReason + ")");
  }
  return result;
}

std::shared_ptr<TranscriptionResult> TranscribeTask::run(std::span<const float> audioArray,
                                                         const std::optional<DecodingOptions>& decodeOptions,
                                                         const TranscriptionCallback& callback,
                                                         const foundation::CancellationToken* cancellation) {
  const auto& signposter = Logging::transcribeTask().signposter;
  const auto interval = Logging::beginSignpost("TranscribeAudio", signposter);
  struct End {
    const Signposter& signposter;
    const Signposter::IntervalState& interval;
    ~End() { Logging::endSignpost("TranscribeAudio", interval, signposter); }
  } end{signposter, interval};
  const auto checkCancellation = [&] {
    if (cancellation) cancellation->checkCancellation();
  };
  // The decoder hands progress to the caller's callback from a queue of its own; none may arrive after
  // run has returned (the callback may refer to the caller's stack), so they are settled on every exit.
  struct SettleProgress {
    TextDecoding* decoder;
    ~SettleProgress() {
      // Only a TextDecoder has progress callbacks to wait for; any other TextDecoding is left
      // alone.
      if (auto* d = dynamic_cast<TextDecoder*>(decoder)) d->waitForProgressCallbacks();
    }
  } settle{textDecoder_.get()};

  const double start = now();
  // pipelineStart keeps the earliest start across runs that share these timings.
  updateTimings([&](TranscriptionTimings& t) { t.pipelineStart = std::min(t.pipelineStart, start); });
  if (Logging::isEnabled(Logging::LogLevel::debug)) {
    const std::time_t wall = std::time(nullptr);
    char date[64];
    // gmtime gives UTC, which the +0000 in the format states.
    std::strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S +0000", std::gmtime(&wall));
    Logging::debug(std::string("Starting pipeline at: ") + date);
  }

  DecodingOptions options = decodeOptions.value_or(DecodingOptions());
  // verbose is derived from the log level and overrides the caller's value.
  options.verbose = Logging::shared().logLevel() != Logging::LogLevel::none;
  // Checked before any work: a negative count would otherwise make no attempt at all.
  if (options.temperatureFallbackCount < 0)
    throw WhisperError::transcriptionFailed("The temperature fallback count must not be negative.");
  // The margin left at the end of each clip: a negative or undefined one would cut windows past the clip.
  if (!std::isfinite(options.windowClipTime) || options.windowClipTime < 0) {
    throw WhisperError::transcriptionFailed(
        "The window clip time must be a finite number of seconds, at least "
        "0; got " +
        describeLogItem(options.windowClipTime));
  }

  const auto sampleCount = static_cast<std::int64_t>(audioArray.size());
  const double firstClip =
      decodeOptions && !decodeOptions->clipTimestamps.empty() ? decodeOptions->clipTimestamps.front() : 0.0;
  updateTimings([&](TranscriptionTimings& t) {
    // Example: 480000 samples with a first clip timestamp of 5 give 30 - 5 = 25 seconds.
    t.inputAudioSeconds = static_cast<double>(sampleCount) / sampleRate - firstClip;
  });

  std::vector<int> allTokens;
  std::vector<TranscriptionSegment> allSegments;
  RunState state;
  // The caller's sampleLength is used, or the constant when no options were given; the value feeds
  // every reset.
  state.maxTokenContext = decodeOptions ? decodeOptions->sampleLength : Constants::maxTokenContext;
  const auto& specials = tokenizer_->specialTokens();

  double mark = now();
  // The inputs are created once per run, with only start-of-transcript, and reused for every
  // window.
  state.decoderInputs = textDecoder_->prepareDecoderInputs({specials.startOfTranscriptToken});
  updateTimings([&](TranscriptionTimings& t) { t.decodingInit = now() - mark; });
  Logging::debug("Decoder init time: " + describeLogItem(now() - mark));

  mark = now();
  if (options.usePrefillPrompt) textDecoder_->prefillDecoderInputs(*state.decoderInputs, options);
  // After the prefill this holds the number of prefilled positions, or the 0 that
  // prepareDecoderInputs set when nothing was prefilled.
  state.prefilledCacheSize = static_cast<int>(state.decoderInputs->cacheLength().getLinear(0));
  const double prefillTime = now() - mark;
  updateTimings([&](TranscriptionTimings& t) { t.prefill = prefillTime; });
  Logging::debug("Prefill time: " + describeLogItem(prefillTime));
  Logging::debug("Prefill prompt: " + tokenTexts(*tokenizer_, state.decoderInputs->initialPrompt()));
  state.fallbackIndex = 0;

  // Clips beyond the samples are clamped, so no window ever reads outside them.
  auto seekClips = options.prepareSeekClips(sampleCount);
  for (auto& [clipStart, clipEnd] : seekClips) {
    // Example: a clip (-100, 600000) on 480000 samples becomes (0, 480000); an end before its
    // start is raised to the start, which gives an empty clip.
    clipStart = std::clamp<std::int64_t>(clipStart, 0, sampleCount);
    clipEnd = std::clamp<std::int64_t>(clipEnd, clipStart, sampleCount);
  }
  if (Logging::isEnabled(Logging::LogLevel::debug)) {
    std::string list = "[";
    for (std::size_t i = 0; i < seekClips.size(); ++i)
      list += (i ? ", (" : "(") + std::to_string(seekClips[i].first) + ", " +
              std::to_string(seekClips[i].second) + ")";
    Logging::debug("Decoding seek clips: " + list + "]");
  }
  // Progress is counted in samples, and the total is the sum of the clip lengths.
  std::int64_t total = 0;
  for (const auto& [clipStart, clipEnd] : seekClips) total += clipEnd - clipStart;
  progress_->setTotalUnitCount(total);
  const double loopStart = now();

  for (const auto& [clipStart, clipEnd] : seekClips) {
    std::int64_t seek = clipStart;
    // Progress inside a clip is added to what was already complete when the clip began.
    const std::int64_t completedAtClipStart = progress_->completedUnitCount();
    // The margin is capped at the whole audio length. Example: windowClipTime 1 gives 16000
    // samples, so with clipEnd 480000 no window starts at or after 464000.
    const auto clipMargin = static_cast<std::int64_t>(
        std::min(options.windowClipTime * static_cast<float>(sampleRate), static_cast<float>(sampleCount)));
    const std::int64_t windowLength =
        featureExtractor_->windowSamples().value_or(Constants::defaultWindowSamples);
    // The default window length is used when the extractor reports none; a non-positive length is
    // refused before any window is processed.
    if (windowLength <= 0) {
      throw WhisperError::transcriptionFailed("The feature extractor's window holds " +
                                              std::to_string(windowLength) +
                                              " samples; a model with a fixed window length is needed");
    }
    const std::int64_t clipLimit = clipEnd - clipMargin;

    while (seek < clipLimit) {
      // A window stops at the clip end, the audio end or the window length, whichever comes first,
      // so the last window of a clip may be short and is padded below.
      const std::int64_t segmentSize = std::min({clipEnd - seek, sampleCount - seek, windowLength});
      const float seekSeconds = static_cast<float>(seek) / sampleRate;
      const float endSeconds = static_cast<float>(seek + segmentSize) / sampleRate;
      Logging::debug("Decoding Seek: " + std::to_string(seek) + " (" + fixed2(seekSeconds) + "s)");
      Logging::debug("Decoding Window Size: " + std::to_string(segmentSize) + " (" +
                     fixed2(endSeconds - seekSeconds) + "s)");

      // Audio processing.
      mark = now();
      const std::vector<float> windowSamples(audioArray.begin() + seek,
                                             audioArray.begin() + seek + segmentSize);
      // padOrTrim is asked to bring the window to exactly windowLength samples.
      auto window = audioProcessor_->padOrTrim(windowSamples, 0, windowLength);
      if (!window) throw WhisperError::transcriptionFailed("Audio samples are nil");
      windowPreprocess(*window, seek, segmentSize);
      updateTimings([&](TranscriptionTimings& t) {
        t.audioProcessing += now() - mark;
        t.totalAudioProcessingRuns += 1;
      });
      // Cancellation is checked between stages, so a cancelled run stops at the next stage
      // boundary.
      checkCancellation();

      // Log-mel.
      mark = now();
      auto features = featureExtractor_->logMelSpectrogram(ml::FeatureValue(*window), cancellation);
      if (!features) throw WhisperError::transcriptionFailed("Mel output is nil");
      updateTimings([&](TranscriptionTimings& t) {
        t.logmels += now() - mark;
        t.totalLogmelRuns += 1;
      });
      checkCancellation();

      // Encoding.
      mark = now();
      auto encoderOutput = audioEncoder_->encodeFeatures(ml::FeatureValue(*features), cancellation);
      if (!encoderOutput) throw WhisperError::transcriptionFailed("Encoder output is nil");
      updateTimings([&](TranscriptionTimings& t) {
        t.encoding += now() - mark;
        t.totalEncodingRuns += 1;
      });
      Logging::info("Decoding " + fixed2(seekSeconds) + "s - " + fixed2(endSeconds) + "s");
      // The callback holds only a weak reference to the counters, so it does not keep them alive;
      // once they are released it returns nothing.
      std::weak_ptr<WindowCounters> weakCounters = counters_;
      // The decoder may call this after run has returned: it keeps its own handle on the token.
      const foundation::CancellationToken token =
          cancellation ? *cancellation : foundation::CancellationToken();
      TranscriptionCallback wrapper = [weakCounters, callback,
                                       token](const TranscriptionProgress& progress) -> std::optional<bool> {
        if (token.isCancelled()) return false;  // end the window; run stops after it
        const auto counters = weakCounters.lock();
        if (!counters || !callback) return std::nullopt;
        TranscriptionProgress record = progress;
        {
          // The window's index among the windows with segments; fallbacks do not shift it.
          std::lock_guard lock(counters->mutex);
          // windowId is the number of windows that have produced segments so far. It is read under
          // the counter mutex because the callback can run on the decoder's own queue.
          record.windowId = static_cast<int>(counters->windows);
        }
        return callback(record);
      };
      checkCancellation();

      // Decoding.
      const DecodingResult windowResult =
          decodeWithFallback(*encoderOutput, options, wrapper, state, cancellation);
      checkCancellation();

      // Segmenting.
      const double windowingStart = now();
      SeekResult seekResult = segmentSeeker_->findSeekPointAndSegments(
          windowResult, options, static_cast<int>(allSegments.size()), seek, segmentSize, sampleRate,
          specials.timeTokenBegin, specials.specialTokenBegin, *tokenizer_);
      // The seek never moves backwards, whatever the seeker returns.
      std::int64_t newSeek = std::max(seekResult.seek, seek);
      auto& segments = seekResult.segments;

      // Word timings need alignment weights in the decoder's cache; without them the segments stay
      // as the seeker made them.
      if (options.wordTimestamps && windowResult.cache && windowResult.cache->alignmentWeights) {
        mark = now();
        auto withWords = segmentSeeker_->addWordTimestamps(
            segments.value_or(std::vector<TranscriptionSegment>{}), *windowResult.cache->alignmentWeights,
            *tokenizer_, seek, segmentSize, Constants::defaultPrependPunctuations,
            Constants::defaultAppendPunctuations, static_cast<float>(static_cast<double>(seek) / sampleRate),
            options, timings());
        updateTimings([&](TranscriptionTimings& t) {
          t.decodingWordTimestamps += now() - mark;
          t.totalTimestampAlignmentRuns += 1;
        });
        if (segments) {
          // Segments whose start is not before their end are dropped. The seek then moves to the
          // end of the last remaining segment when that is further along. Example: a last end of
          // 12.5 s gives 200000 samples.
          std::erase_if(withWords, [](const TranscriptionSegment& s) { return !(s.start < s.end); });
          segments = std::move(withWords);
          if (!segments->empty())
            newSeek = std::max(
                newSeek, static_cast<std::int64_t>(segments->back().end * static_cast<float>(sampleRate)));
          if (options.verbose && Logging::isEnabled(Logging::LogLevel::debug)) {
            Logging::debug("Word timestamps:");
            for (const auto& segment : *segments) {
              for (const auto& word : segment.words.value_or(std::vector<WordTiming>{})) {
                char times[96];
                std::snprintf(times, sizeof times, "[%.3g -> %.3g] prob: ", word.start, word.end);
                Logging::debug(std::string(times) + describeLogItem(word.probability) +
                               ", word: " + word.word);
              }
            }
          }
        }
      }
      // maxWindowSeek limits the advance in samples after every other move, including the
      // word-timestamp move.
      if (options.maxWindowSeek)
        newSeek = std::min(newSeek, seek + static_cast<std::int64_t>(*options.maxWindowSeek));
      // A window that does not move the seek would be decoded again and again: move on to its end.
      if (newSeek <= seek) {
        Logging::debug("Seek did not advance at " + std::to_string(seek) + "; moving to the window end");
        // Example: seek 160000 with segmentSize 480000 and no advance moves to 640000; a
        // zero-length window still moves by one sample.
        newSeek = seek + std::max<std::int64_t>(segmentSize, 1);
      }

      // A window with no segment list is not counted as a window and does not advance progress
      // here; the catch-up after the loop covers it.
      if (segments) {
        auto kept = windowPostProcess(seek, segmentSize, std::move(*segments));
        if (options.verbose && Logging::isEnabled(Logging::LogLevel::debug)) {
          Logging::debug("Segments for window:");
          for (const auto& s : kept)
            Logging::debug("[" + fixed2(s.start) + " --> " + fixed2(s.end) + "] " + s.text);
        }
        // The discovery callback sees the segments after post-processing and before they are added
        // to the result.
        if (segmentDiscoveryCallback_) segmentDiscoveryCallback_(kept);
        for (const auto& s : kept) allTokens.insert(allTokens.end(), s.tokens.begin(), s.tokens.end());
        allSegments.insert(allSegments.end(), std::make_move_iterator(kept.begin()),
                           std::make_move_iterator(kept.end()));
        updateTimings([&](TranscriptionTimings& t) {
          t.decodingWindowing += now() - windowingStart;
          t.totalDecodingWindows += 1;
        });
        {
          std::lock_guard lock(counters_->mutex);
          counters_->windows += 1;
        }
        state.decoderInputs->reset(state.prefilledCacheSize, state.maxTokenContext);
        // Example: a clip from 32000 to 480000 that began with 0 units done, with newSeek 512000,
        // reports 448000, because newSeek is capped at clipEnd.
        progress_->setCompletedUnitCount(completedAtClipStart + std::min(clipEnd, newSeek) - clipStart);
      } else {
        // A silent window leaves its tokens in the cache; the next window must start from the prompt.
        state.decoderInputs->reset(state.prefilledCacheSize, state.maxTokenContext);
      }
      seek = newSeek;
    }
  }

  // Catch up on silent windows and clips without windows; a progress already complete is left alone so
  // that observers see it finish once.
  if (progress_->completedUnitCount() != progress_->totalUnitCount())
    progress_->setCompletedUnitCount(progress_->totalUnitCount());
  // The final copy is taken inside the same update that sets the loop and pipeline durations, so
  // the result carries exactly those values.
  TranscriptionTimings finalTimings;
  updateTimings([&](TranscriptionTimings& t) {
    const double end = now();
    t.decodingLoop = end - loopStart;
    t.fullPipeline = end - t.pipelineStart;
    finalTimings = t;
  });
  return finalizeTranscriptionResult(allTokens, std::move(allSegments), state.detectedLanguage, finalTimings);
}

std::shared_ptr<TranscriptionResult> TranscribeTask::finalizeTranscriptionResult(
    const std::vector<int>& tokens, std::vector<TranscriptionSegment> segments,
    const std::optional<std::string>& language, const TranscriptionTimings& timings) {
  const int specialBegin = tokenizer_->specialTokens().specialTokenBegin;
  std::vector<int> kept;
  kept.reserve(tokens.size());
  // Every id at or above specialTokenBegin is dropped before the tokens are decoded to text.
  for (int token : tokens)
    if (token < specialBegin) kept.push_back(token);
  const std::string text = trimHorizontalSpace(tokenizer_->decode(kept));
  // When no language was detected, the default language code is reported.
  return TranscriptionResult::make(text, std::move(segments),
                                   language.value_or(std::string(Constants::defaultLanguageCode)), timings,
                                   std::nullopt);
}

}  // namespace Parlatrix
