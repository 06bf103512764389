/*
 * Runs the text decoder model token by token over one audio window. decodeText forces the prompt
 * tokens and predicts logits at each position. It passes each step's logits through the filters
 * built for the options and lets the sampler pick the next token. It then writes the model's cache
 * updates and mask changes back into the window's inputs and reports progress on a serial queue,
 * whose answer can stop the window early. Afterwards it trims the tokens and builds a
 * DecodingResult. detectLanguage runs one prediction from the start-of-transcript token through a
 * cached language-only filter; state shared between calls sits behind one mutex.
 */
#include "Parlatrix/Core/TextDecoder.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

#include "Parlatrix/Core/Constants.hpp"
#include "Parlatrix/Core/DecodingFallback.hpp"
#include "Parlatrix/Core/Models/TextDecoderInput.hpp"
#include "Parlatrix/Core/Text/GreedyTokenSampler.hpp"
#include "Parlatrix/Core/Text/LogitsArray.hpp"
#include "Parlatrix/Core/Text/LogitsMath.hpp"
#include "Parlatrix/Core/Text/SuppressBlankFilter.hpp"
#include "Parlatrix/Core/Text/SuppressTokensFilter.hpp"
#include "Parlatrix/Core/Text/TimestampRulesFilter.hpp"
#include "Parlatrix/Core/WhisperError.hpp"
#include "Parlatrix/Utilities/Logging.hpp"
#include "Parlatrix/Utilities/TextUtilities.hpp"
#include "Platform/Foundation/DateFormatting.hpp"
#include "Platform/Foundation/Uuid.hpp"

namespace Parlatrix {
namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}
// A steady_clock reading since that clock's epoch, so only differences between two readings are
// meaningful.
double nowSeconds() {
  return std::chrono::duration<double>(Clock::now().time_since_epoch()).count();
}

// Turns a decoded language token into the bare code compared with Constants::languageCodes by
// stripping Constants::specialTokenCharacters from both ends.
std::string trimSpecialCharacters(std::string text) {
  const auto isSpecial = [](char c) {
    return Constants::specialTokenCharacters.find(c) != std::string_view::npos;
  };
  while (!text.empty() && isSpecial(text.front())) text.erase(text.begin());
  while (!text.empty() && isSpecial(text.back())) text.pop_back();
  return text;
}

// Ids below specialTokenBegin are text; their order is kept.
std::vector<int> textTokensOf(const std::vector<int>& tokens, int specialTokenBegin) {
  std::vector<int> text;
  for (int t : tokens) {
    if (t < specialTokenBegin) text.push_back(t);
  }
  return text;
}

float mean(const std::vector<float>& values) {
  // An empty list gives 0 instead of dividing by zero. Summing in double limits rounding error
  // over long lists.
  if (values.empty()) return 0.0f;
  double sum = 0;
  for (float v : values) sum += v;
  return static_cast<float>(sum / static_cast<double>(values.size()));
}

// Softmax probability of one token over a step's logits; 0 for a token outside them.
float probabilityOf(const ml::MultiArray& logits, int token) {
  // Reused by each thread; read resizes and refills it on every call.
  thread_local std::vector<float> scores;
  LogitsArray::read(logits, scores);
  if (token < 0 || static_cast<std::size_t>(token) >= scores.size()) return 0.0f;
  const float top = LogitsMath::max(scores.data(), scores.size());
  // A non-finite maximum, for example when every score is minus infinity, has no usable softmax,
  // so 0 is returned.
  if (!std::isfinite(top)) return 0.0f;
  const double logSum = LogitsMath::logSumExp(scores.data(), scores.size(), top);
  // exp(score - logSumExp) gives the softmax entry without ever forming the float denominator.
  return static_cast<float>(std::exp(static_cast<double>(scores[static_cast<std::size_t>(token)]) - logSum));
}

TranscriptionTimings decodingTimings() {
  TranscriptionTimings t;
  // Only the decoding figures are this call's; everything else reads 0 (clock readings unset).
  t.pipelineStart = std::numeric_limits<double>::max();
  t.firstTokenTime = std::numeric_limits<double>::max();
  t.inputAudioSeconds = 0.001;
  return t;
}

}  // namespace

// The early-stop flags live behind a shared_ptr so that queued callbacks can hold a weak_ptr and
// find them gone once the decoder is destroyed.
TextDecoder::TextDecoder()
    : earlyStopFlags_(std::make_shared<EarlyStopFlags>()),
      callbackQueue_(std::make_unique<foundation::SerialQueue>("com.corvane.parlatrix.decoder.progress")) {}

TextDecoder::~TextDecoder() = default;

// Besides the base unload, drops the prefill model and the cached language filter under the mutex,
// so the next window rebuilds the filter.
void TextDecoder::unloadModel() {
  WhisperMLModel::unloadModel();
  std::lock_guard lock(mutex_);
  prefillData_.reset();
  languageLogitsFilter_.reset();
}

// Returns a copy of the shared pointer, so the caller keeps this tokenizer alive even if
// setTokenizer replaces it meanwhile.
std::shared_ptr<const WhisperTokenizer> TextDecoder::tokenizer() const {
  std::lock_guard lock(mutex_);
  return tokenizer_;
}
void TextDecoder::setTokenizer(std::shared_ptr<const WhisperTokenizer> tokenizer) {
  std::lock_guard lock(mutex_);
  tokenizer_ = std::move(tokenizer);
}
std::shared_ptr<WhisperMLModel> TextDecoder::prefillData() const {
  std::lock_guard lock(mutex_);
  return prefillData_;
}
void TextDecoder::setPrefillData(std::shared_ptr<WhisperMLModel> prefill) {
  std::lock_guard lock(mutex_);
  prefillData_ = std::move(prefill);
}
bool TextDecoder::isModelMultilingual() const {
  std::lock_guard lock(mutex_);
  return isModelMultilingual_;
}
void TextDecoder::setIsModelMultilingual(bool multilingual) {
  std::lock_guard lock(mutex_);
  isModelMultilingual_ = multilingual;
}
// Returned by value: createLogitsFilters appends to this copy, so per-window filters never pile up
// in the stored list.
std::vector<std::shared_ptr<const LogitsFiltering>> TextDecoder::logitsFilters() const {
  std::lock_guard lock(mutex_);
  return logitsFilters_;
}
void TextDecoder::setLogitsFilters(std::vector<std::shared_ptr<const LogitsFiltering>> filters) {
  std::lock_guard lock(mutex_);
  logitsFilters_ = std::move(filters);
}

// --- dimensions ---

std::optional<int> TextDecoder::inputDimension(std::string_view name, std::size_t position) const {
  // Each dimension query gives nothing when no model is loaded, the feature is absent or not a
  // multi-array, or the axis is past the shape.
  const auto m = model();
  if (!m) return std::nullopt;
  const auto* feature = m->description().input(name);
  if (!feature || feature->kind != ml::FeatureKind::multiArray || position >= feature->shape.size())
    return std::nullopt;
  return static_cast<int>(feature->shape[position]);
}

std::optional<int> TextDecoder::outputDimension(std::string_view name, std::size_t position) const {
  const auto m = model();
  if (!m) return std::nullopt;
  const auto* feature = m->description().output(name);
  if (!feature || feature->kind != ml::FeatureKind::multiArray || position >= feature->shape.size())
    return std::nullopt;
  return static_cast<int>(feature->shape[position]);
}

std::optional<ml::DataType> TextDecoder::inputDataType(std::string_view name) const {
  const auto m = model();
  const auto* feature = m ? m->description().input(name) : nullptr;
  if (!feature) return std::nullopt;
  return feature->dataType;
}

// Word timestamps depend only on whether the model has an alignment_heads_weights output.
bool TextDecoder::supportsWordTimestamps() const {
  return outputDimension("alignment_heads_weights", 0).has_value();
}
// Axis 2 of logits is the vocabulary size N of the (1, 1, N) shape that LogitsArray expects.
std::optional<int> TextDecoder::logitsSize() const {
  return outputDimension("logits", 2);
}
std::optional<int> TextDecoder::kvCacheEmbedDim() const {
  return inputDimension("key_cache", 1);
}
std::optional<int> TextDecoder::kvCacheMaxSequenceLength() const {
  return inputDimension("key_cache", 3);
}
std::optional<int> TextDecoder::windowSize() const {
  return inputDimension("encoder_output_embeds", 3);
}
std::optional<int> TextDecoder::embedSize() const {
  return inputDimension("encoder_output_embeds", 1);
}

// --- one prediction ---

TextDecoderMultiArrayOutputType TextDecoder::predictLogits(
    const TextDecoderMultiArrayInputType& input) const {
  const auto m = model();
  // With no model loaded the output is empty, and callers treat missing logits as a decoding
  // failure.
  if (!m) return {};
  const auto output = runPrediction(
      *m, TextDecoderInput(input.inputIds, input.cacheLength, input.keyCache, input.valueCache,
                           input.kvCacheUpdateMask, input.encoderOutputEmbeds, input.decoderKeyPaddingMask));
  auto required = [&](std::string_view name) {
    auto found = output.multiArray(name);
    // Logits and both cache updates are required. Alignment weights are optional; without them the
    // window simply reports no alignment.
    if (found.status != ml::FeatureProvider::Lookup::found) {
      throw WhisperError::decodingLogitsFailed("Decoder model output \"" + std::string(name) +
                                               "\" is missing");
    }
    return found.array;
  };
  TextDecoderMultiArrayOutputType result;
  result.logits = required("logits");
  LogitsArray::vocabularySize(*result.logits);  // a wrong shape is reported here, before any use
  DecodingCache cache;
  cache.keyCache = required("key_cache_updates");
  cache.valueCache = required("value_cache_updates");
  if (auto alignment = output.multiArray("alignment_heads_weights");
      alignment.status == ml::FeatureProvider::Lookup::found) {
    cache.alignmentWeights = alignment.array;
  }
  result.cache = std::move(cache);
  return result;
}

// --- filters ---

std::vector<std::shared_ptr<const LogitsFiltering>> TextDecoder::createLogitsFilters(
    const DecodingOptions& options, int /*prefilledIndex*/, int initialPromptIndex,
    const WhisperTokenizer& tokenizer) const {
  // Starts from the configured filters and appends the per-window ones in order: blank, fixed
  // tokens, then timestamps. decodeText applies them in this order.
  auto filters = logitsFilters();
  const SpecialTokens& s = tokenizer.specialTokens();
  if (options.suppressBlank) {
    // The first sampled position is where the token list holds the whole prompt, prefilled or not.
    filters.push_back(std::make_shared<SuppressBlankFilter>(s, initialPromptIndex));
  }
  if (!options.supressTokens.empty()) {
    filters.push_back(
        std::make_shared<SuppressTokensFilter>(textTokensOf(options.supressTokens, s.specialTokenBegin)));
  }
  if (!options.withoutTimestamps) {
    std::optional<int> maxInitialTimestampIndex;
    if (options.maxInitialTimestamp) {
      // Converts seconds to a timestamp index at 0.02 s per token, truncated toward zero, so 1.0 s
      // gives 50. A non-finite value or one outside int range leaves the index unset.
      const float quotient = *options.maxInitialTimestamp / 0.02f;
      if (std::isfinite(quotient) &&
          std::fabs(quotient) < static_cast<float>(std::numeric_limits<int>::max())) {
        maxInitialTimestampIndex = static_cast<int>(quotient);
      }
    }
    // The multilingual flag is read now, so changing it affects only later windows.
    filters.push_back(std::make_shared<TimestampRulesFilter>(s, initialPromptIndex, maxInitialTimestampIndex,
                                                             isModelMultilingual()));
  }
  return filters;
}

std::shared_ptr<const LanguageLogitsFilter> TextDecoder::languageFilter(const WhisperTokenizer& tokenizer,
                                                                        int logitsDim) {
  // Built once for all windows; concurrent first calls wait for the one that builds it.
  std::lock_guard lock(mutex_);
  // Rebuilt only when the vocabulary size differs. The language-token set is read only at build
  // time, so a tokenizer change with the same size keeps the old set.
  if (!languageLogitsFilter_ || languageLogitsFilter_->logitsDim() != logitsDim) {
    languageLogitsFilter_ =
        std::make_shared<LanguageLogitsFilter>(tokenizer.allLanguageTokens(), logitsDim, 0);
  }
  return languageLogitsFilter_;
}

// --- debug dump ---

void TextDecoder::debugCaches(DecodingInputs& inputs, int /*tokenIndex*/, int prefillSize) const {
  // Returns at once unless debug logging is on, which keeps the per-step call cheap otherwise.
  if (!Logging::isEnabled(Logging::LogLevel::debug)) return;
  Logging::debug("--------------- DECODER INPUTS DEBUG ---------------");
  char line[160];
  std::snprintf(line, sizeof line, "Cache Length: %2.0f Input Token: %4.0f",
                inputs.cacheLength().getLinear(0), inputs.inputIds().getLinear(0));
  Logging::debug(line);
  Logging::debug("Key Cache | Val Cache | Align Cache | Update Mask | Decoder Mask | Position");
  // Prints at most prefillSize + 4 rows, capped at 224 and at the mask length.
  const std::int64_t rows =
      std::min<std::int64_t>({prefillSize + 4, 224, inputs.kvCacheUpdateMask().count()});
  const std::int64_t alignmentColumns =
      inputs.alignmentWeights().rank() == 2 ? inputs.alignmentWeights().shape()[1] : 0;
  for (std::int64_t i = 0; i < rows; ++i) {
    // Reads column 0 of alignment row i when the weights are two-dimensional; otherwise it prints
    // 0.
    const double alignment = i * alignmentColumns < inputs.alignmentWeights().count()
                                 ? inputs.alignmentWeights().getLinear(i * alignmentColumns)
                                 : 0.0;
    std::snprintf(line, sizeof line, "%9.6f | %9.6f | %9.6f | %11.0f | %12.0f | %lld",
                  inputs.keyCache().getLinear(i), inputs.valueCache().getLinear(i), alignment,
                  inputs.kvCacheUpdateMask().getLinear(i), inputs.decoderKeyPaddingMask().getLinear(i),
                  static_cast<long long>(i));
    Logging::debug(line);
  }
}

void TextDecoder::waitForProgressCallbacks() {
  // Queues an empty task and waits for it. The queue is serial, so every progress callback queued
  // earlier has finished by then.
  callbackQueue_->sync([] {});
}

// --- decoding a window ---

DecodingResult TextDecoder::decodeText(const ml::MultiArray& encoderOutput, DecodingInputsType& inputsType,
                                       TokenSampling& sampler, const DecodingOptions& options,
                                       const TranscriptionCallback& callback,
                                       const foundation::CancellationToken* cancellation) {
  const auto tok = tokenizer();
  if (!tok) throw WhisperError::tokenizerUnavailable("Tokenizer is unavailable");
  auto* inputs = dynamic_cast<DecodingInputs*>(&inputsType);
  // The concrete DecodingInputs is needed for the initial prompt and the alignment buffer used
  // below.
  if (!inputs) throw WhisperError::prepareDecoderInputsFailed("DecodingInputsType must be DecodingInputs");
  if (encoderOutput.isEmpty()) throw WhisperError::prepareDecoderInputsFailed("Input must be a multi-array");
  const SpecialTokens& s = tok->specialTokens();

  // The cache length holds how many positions a prefill has already written; the loop resumes
  // there.
  const int prefilledIndex = static_cast<int>(inputs->cacheLength().getLinear(0));
  if (prefilledIndex < 0)
    throw WhisperError::prepareDecoderInputsFailed("Invalid cache length " + std::to_string(prefilledIndex));
  const std::vector<int> initialPrompt = inputs->initialPrompt();
  if (initialPrompt.empty()) throw WhisperError::prepareDecoderInputsFailed("The initial prompt is empty");
  const int initialPromptIndex = static_cast<int>(initialPrompt.size());
  std::vector<int> currentTokens = initialPrompt;
  // Prompt tokens get log-probability 0, so logProbs stays aligned with currentTokens index for
  // index.
  std::vector<float> logProbs(initialPrompt.size(), 0.0f);
  // After a prefill covering the whole prompt, this is the token fed at the first step. Prompt
  // positions overwrite it.
  int nextToken = initialPrompt.back();
  float nextLogProb = 0;

  const auto filters = createLogitsFilters(options, prefilledIndex, initialPromptIndex, *tok);
  // Every step writes its successor's mask entries, so the last step must leave one cache position free.
  const int cachePositions = static_cast<int>(
      std::min(inputs->kvCacheUpdateMask().count(), inputs->decoderKeyPaddingMask().count()));
  // For example, with sampleLength 224 and both maxTokenContext and the cache positions at 448,
  // loopCount = min(224, 447, 447) = 224, so t ends at 223.
  const int loopCount = std::min({options.sampleLength, Constants::maxTokenContext - 1, cachePositions - 1});
  if (Logging::isEnabled(Logging::LogLevel::debug)) {
    Logging::debug("Running main loop for a maximum of", loopCount, "iterations, starting at index",
                   prefilledIndex);
  }

  // The first step whose prediction is kept: the last prompt position, or the prefill point when
  // the prefill already covers the prompt. A 4-token prompt gives step 3 without a prefill and
  // step 6 when prefilled to 6.
  const int firstSampledStep = std::max(prefilledIndex, initialPromptIndex - 1);
  // The no-speech probability is read where the model looks at the start of transcript, as it was trained
  // to: from that step's own scores, or, when a prefill has covered that position, from one prediction there
  // before the loop.
  const auto promptStart = std::find(initialPrompt.begin(), initialPrompt.end(), s.startOfTranscriptToken);
  // When the prompt has no start-of-transcript token, position 0 is used.
  const int noSpeechStep =
      promptStart == initialPrompt.end() ? 0 : static_cast<int>(promptStart - initialPrompt.begin());
  float noSpeechProb = 0;
  const std::string windowId = foundation::makeUuid();
  // Each window gets its own id, so a late callback answer from an earlier window cannot stop this
  // one.
  earlyStopFlags_->set(false, windowId);
  // The entry goes with the window however it ends (a failing prediction included).
  struct RemoveFlag {
    EarlyStopFlags& flags;
    const std::string& windowId;
    ~RemoveFlag() {
      if (!flags.remove(windowId)) Logging::error("Early stop flag not found for window:", windowId);
    }
  };
  // Held in an optional so it can be released explicitly before the result is built, while still
  // removing the flag if an exception unwinds the loop.
  std::optional<RemoveFlag> removeFlag(std::in_place, *earlyStopFlags_, windowId);
  bool firstTokenLogProbTooLow = false;
  bool hasAlignment = false;
  TranscriptionTimings timings = decodingTimings();
  // A reference into timings, so the loop's totals land in the result directly.
  double& loopTime = timings.decodingLoop;

  // Runs only when a prefill has already passed the no-speech position and the loop will run at
  // all. Otherwise the loop's own step at noSpeechStep reads it.
  if (noSpeechStep < prefilledIndex && prefilledIndex < loopCount) {
    // The position as the model saw it when it was decoded token by token: its token fed there, and the
    // masks showing the positions up to it alone. The window's own cache and masks are not touched, and the
    // prediction's cache update is not kept (the prefill holds that position already).
    if (cancellation) cancellation->checkCancellation();
    const auto start = Clock::now();
    // Fresh arrays with the inputs' shapes and types: the start token, noSpeechStep as the cache
    // length, an update mask selecting only that position, and a padding mask that opens positions
    // 0 through noSpeechStep and masks everything after.
    ml::MultiArray inputId(inputs->inputIds().shape(), inputs->inputIds().dataType(),
                           s.startOfTranscriptToken);
    ml::MultiArray position(inputs->cacheLength().shape(), inputs->cacheLength().dataType(), noSpeechStep);
    ml::MultiArray updateMask(inputs->kvCacheUpdateMask().shape(), inputs->kvCacheUpdateMask().dataType(), 0);
    updateMask.setLinear(noSpeechStep, 1);
    ml::MultiArray paddingMask(inputs->decoderKeyPaddingMask().shape(),
                               inputs->decoderKeyPaddingMask().dataType(), -10000);
    for (int j = 0; j <= noSpeechStep; ++j) paddingMask.setLinear(j, 0);
    const auto output = predictLogits({inputId, position, inputs->keyCache(), inputs->valueCache(),
                                       updateMask, encoderOutput, paddingMask});
    if (!output.logits) throw WhisperError::decodingLogitsFailed("Unable to decode logits");
    // Read from this prediction's logits, which no filter has touched. The loop starts after
    // noSpeechStep, so it never reads the value again.
    noSpeechProb = probabilityOf(*output.logits, s.noSpeechToken);
    const double seconds = secondsSince(start);
    timings.decodingPredictions += seconds;
    loopTime += seconds;
  }

  // t is the cache position of the token fed this step. Positions below prefilledIndex are never
  // run.
  for (int t = prefilledIndex; t < loopCount; ++t) {
    const auto stepStart = Clock::now();
    const bool debug = Logging::isEnabled(Logging::LogLevel::debug);

    // Prompt positions feed the prompt's own token, not the sampler's pick.
    if (t < initialPromptIndex) {
      // At the last prompt position, when both the prompt's token there and the predicted token
      // are timestamps, the prediction replaces the prompt's timestamp and is fed instead.
      if (t == initialPromptIndex - 1 && currentTokens[t] >= s.timeTokenBegin &&
          nextToken >= s.timeTokenBegin) {
        currentTokens[t] = nextToken;
        if (debug)
          Logging::debug("Skipping prompt tokenIndex:", t, ", token:", nextToken,
                         ", text:", tok->decode({nextToken}));
      } else {
        nextToken = currentTokens[t];
        if (debug)
          Logging::debug("Forcing prompt tokenIndex:", t, ", token:", nextToken,
                         ", text:", tok->decode({nextToken}));
      }
    }

    // The previous step's mask updates have already opened position t for this prediction.
    inputs->inputIds().setLinear(0, nextToken);
    inputs->cacheLength().setLinear(0, t);
    // The debug dump covers only the first four steps of a window.
    if (t <= prefilledIndex + 3) debugCaches(*inputs, t, prefilledIndex);

    if (cancellation) cancellation->checkCancellation();
    const auto predictionStart = Clock::now();
    const auto output =
        predictLogits({inputs->inputIds(), inputs->cacheLength(), inputs->keyCache(), inputs->valueCache(),
                       inputs->kvCacheUpdateMask(), encoderOutput, inputs->decoderKeyPaddingMask()});
    if (!output.logits) throw WhisperError::decodingLogitsFailed("Unable to decode logits");
    timings.decodingPredictions += secondsSince(predictionStart);
    const auto nonPredictionStart = Clock::now();
    // Once a window, from the model's own scores (the filters below change them in place).
    if (t == noSpeechStep) noSpeechProb = probabilityOf(*output.logits, s.noSpeechToken);

    const auto filteringStart = Clock::now();
    // Filters run in list order. Each receives the previous filter's result and the whole token
    // list so far, prompt included.
    ml::MultiArray logits = *output.logits;
    for (const auto& filter : filters) logits = filter->filterLogits(logits, currentTokens);
    timings.decodingFiltering += secondsSince(filteringStart);

    const auto samplingStart = Clock::now();
    const SamplingResult sampled = sampler.update(currentTokens, logits, logProbs);
    // An empty sampler result would leave no next token to feed.
    if (sampled.tokens.empty() || sampled.logProbs.empty()) {
      throw WhisperError::decodingFailed("The sampler returned no token");
    }
    nextToken = sampled.tokens.back();
    nextLogProb = sampled.logProbs.back();
    if (debug)
      Logging::debug("Predicted next tokenIndex:", t + 1, ", token:", nextToken,
                     ", text:", tok->decode({nextToken}));
    timings.decodingSampling += secondsSince(samplingStart);

    // A forced prompt position's prediction is discarded, so it can neither end the window nor count as the
    // first token: the first sampled step is the last prompt position (or the first step after a prefill).
    bool stop = false;
    // For example, with a 4-token prompt and no prefill, steps 0 to 2 feed prompt tokens, and
    // their predictions cannot stop the window. Step 3 is the first step where an end token or a
    // low log-probability stops it.
    if (t == firstSampledStep) {
      if (options.firstTokenLogProbThreshold && nextLogProb < *options.firstTokenLogProbThreshold) {
        firstTokenLogProbTooLow = true;
      }
      stop = firstTokenLogProbTooLow || sampled.completed;
    } else if (t > firstSampledStep) {
      stop = sampled.completed;
    }
    // Caps the list at maxTokenContext - 1 tokens; the token just sampled is then not appended.
    if (currentTokens.size() >= static_cast<std::size_t>(Constants::maxTokenContext - 1)) stop = true;
    // A stopping step appends nothing and skips the cache update, but its timings are still
    // counted.
    if (stop) {
      timings.decodingNonPrediction += secondsSince(nonPredictionStart);
      loopTime += secondsSince(stepStart);
      timings.totalDecodingLoops += 1;
      break;
    }

    // Prompt positions already hold their tokens. From the last prompt position on, each
    // prediction is appended.
    if (t >= initialPromptIndex - 1) {
      currentTokens.push_back(nextToken);
      logProbs.push_back(nextLogProb);
    }

    const auto cacheStart = Clock::now();
    if (!output.cache || !output.cache->keyCache || !output.cache->valueCache) {
      throw WhisperError::decodingLogitsFailed("Invalid model output");
    }
    // Writes this step's key and value updates at position t. The padding mask then opens t + 1
    // and the update mask moves from t to t + 1, which is why one cache position must stay free.
    updateKVCache(inputs->keyCache(), *output.cache->keyCache, inputs->valueCache(),
                  *output.cache->valueCache, t);
    inputs->decoderKeyPaddingMask().setLinear(t + 1, 0);
    inputs->kvCacheUpdateMask().setLinear(t, 0);
    inputs->kvCacheUpdateMask().setLinear(t + 1, 1);
    if (output.cache->alignmentWeights) {
      // Alignment rows are written at position t and reported only if some step produced them.
      updateAlignmentWeights(inputs->alignmentWeights(), *output.cache->alignmentWeights, t);
      hasAlignment = true;
    }
    timings.decodingKvCaching += secondsSince(cacheStart);
    timings.totalKVUpdateRuns += 1;

    if (callback) {
      TranscriptionProgress progress;
      progress.timings = decodingTimings();
      progress.timings.firstTokenTime = timings.firstTokenTime;
      progress.timings.decodingLoop = timings.decodingLoop;
      progress.timings.decodingPredictions = timings.decodingPredictions;
      progress.timings.decodingFiltering = timings.decodingFiltering;
      progress.timings.decodingSampling = timings.decodingSampling;
      progress.timings.decodingKvCaching = timings.decodingKvCaching;
      progress.timings.decodingNonPrediction = timings.decodingNonPrediction;
      progress.timings.totalDecodingLoops = timings.totalDecodingLoops;
      progress.timings.totalKVUpdateRuns = timings.totalKVUpdateRuns;
      // The progress object holds its own copies of the tokens and timings, so the queued task
      // never reads the loop's changing vectors.
      progress.text = tok->decode(options.skipSpecialTokens ? textTokensOf(currentTokens, s.specialTokenBegin)
                                                            : currentTokens);
      progress.tokens = currentTokens;
      progress.avgLogprob = mean(logProbs);
      progress.compressionRatio = TextUtilities::compressionRatio(currentTokens);
      progress.windowId = 0;
      // Steps that only force prompt tokens cannot be stopped early by the callback.
      const bool mayStop = t >= initialPromptIndex - 1;
      // The callback runs off the decoding thread; it may answer after the loop has moved on.
      callbackQueue_->async([callback, progress = std::move(progress), mayStop,
                             stopFlags = std::weak_ptr<EarlyStopFlags>(earlyStopFlags_), windowId] {
        std::optional<bool> answer;
        try {
          answer = callback(progress);
        } catch (const std::exception& e) {
          // The caller's failure must not take the decoder's worker down; it counts as no answer.
          Logging::error("Progress callback failed:", e.what());
        }
        // Only an explicit false stops the window; true, or no answer at all, continues.
        if (answer && !*answer && mayStop) {
          // A window that has finished has no entry left, and a late answer must not bring it back.
          if (const auto flags = stopFlags.lock(); flags && flags->setIfPresent(true, windowId)) {
            Logging::debug("Early stopping");
          }
        }
      });
    }

    timings.decodingNonPrediction += secondsSince(nonPredictionStart);
    loopTime += secondsSince(stepStart);
    timings.totalDecodingLoops += 1;
    if (t == firstSampledStep) {
      if (debug)
        Logging::debug("Found first token at:",
                       foundation::formatIso8601(std::chrono::system_clock::now(), true));
      // Recorded once, on the first kept step, after its cache update.
      timings.firstTokenTime = nowSeconds();
    }
    // The flag is read only at the end of a step, so a stop answer takes effect one step later at
    // the earliest.
    if (earlyStopFlags_->get(windowId)) break;
  }

  // --- finishing the window ---
  removeFlag.reset();

  // The sampler may append the end token. Everything from the first start-of-transcript token
  // through the first end token after it is kept.
  const SamplingResult finalized = sampler.finalize(currentTokens, logProbs);
  const auto sot = std::find(finalized.tokens.begin(), finalized.tokens.end(), s.startOfTranscriptToken);
  const std::size_t first =
      sot == finalized.tokens.end() ? 0 : static_cast<std::size_t>(sot - finalized.tokens.begin());
  const auto eot = std::find(finalized.tokens.begin() + static_cast<std::ptrdiff_t>(first),
                             finalized.tokens.end(), s.endToken);
  // A sampler that did not end the list with the end token: keep everything after the start.
  const std::size_t last = eot == finalized.tokens.end()
                               ? finalized.tokens.size()
                               : static_cast<std::size_t>(eot - finalized.tokens.begin()) + 1;
  // For example, [startofprev, p1, sot, en, transcribe, w1, eot] gives first = 2 and last = 7, so
  // the five tokens from sot through eot are kept.
  std::vector<int> tokens(finalized.tokens.begin() + static_cast<std::ptrdiff_t>(first),
                          finalized.tokens.begin() + static_cast<std::ptrdiff_t>(last));
  std::vector<float> keptLogProbs;
  for (std::size_t i = first; i < last; ++i)
    keptLogProbs.push_back(i < finalized.logProbs.size() ? finalized.logProbs[i] : 0.0f);

  DecodingResult result;
  result.tokens = tokens;
  result.avgLogProb = mean(keptLogProbs);
  for (std::size_t i = 0; i < tokens.size(); ++i)
    result.tokenLogProbs.push_back({{tokens[i], keptLogProbs[i]}});
  // The compression ratio is computed on text tokens only.
  result.compressionRatio = TextUtilities::compressionRatio(textTokensOf(tokens, s.specialTokenBegin));

  // The alignment rows follow the cache positions; the result's rows start at its first token (the
  // start of transcript), so a previous-text prompt does not shift the word timings.
  DecodingCache cache{inputs->keyCache(), inputs->valueCache(), std::nullopt};
  if (hasAlignment) {
    const ml::MultiArray& alignment = inputs->alignmentWeights();
    const std::int64_t rows = alignment.shape()[0];
    // Capped at the last row so that at least one alignment row remains.
    const std::int64_t offset = std::min<std::int64_t>(static_cast<std::int64_t>(first), rows - 1);
    cache.alignmentWeights = offset == 0
                                 ? alignment
                                 : alignment.view(offset * alignment.strides()[0],
                                                  {rows - offset, alignment.shape()[1]}, alignment.strides());
  }
  result.cache = std::move(cache);

  result.temperature = options.temperature;
  // A greedy sampler's own temperature overrides the option, rounded to three decimals, so
  // 0.20000000298 becomes 0.2.
  if (const auto* greedy = dynamic_cast<const GreedyTokenSampler*>(&sampler)) {
    result.temperature =
        static_cast<float>(std::round(static_cast<double>(greedy->temperature()) * 1000.0) / 1000.0);
  }

  if (options.language) {
    result.language = *options.language;
    // A forced language has no measured probability, so 0 is recorded.
    result.languageProbs = {{*options.language, 0.0f}};
  } else {
    const auto& languageTokens = tok->allLanguageTokens();
    const auto found =
        std::find_if(tokens.begin(), tokens.end(), [&](int t) { return languageTokens.count(t) > 0; });
    if (found != tokens.end()) {
      const std::size_t i = static_cast<std::size_t>(found - tokens.begin());
      result.language = trimSpecialCharacters(tok->decode({*found}));
      result.languageProbs = {{result.language, keptLogProbs[i]}};
    } else {
      result.language = std::string(Constants::defaultLanguageCode);
      result.languageProbs = {{result.language, 0.0f}};
    }
  }

  result.text = tok->decode(tokens);
  if (Logging::isEnabled(Logging::LogLevel::debug)) Logging::debug("Completed window:", result.text);
  result.noSpeechProb = noSpeechProb;
  // The fallback decision combines the first-token check, the no-speech probability, the
  // compression ratio and the mean log-probability.
  result.fallback = DecodingFallback::make(options, firstTokenLogProbTooLow, noSpeechProb,
                                           result.compressionRatio, result.avgLogProb);
  result.timings = timings;
  return result;
}

// --- language detection ---

DecodingResult TextDecoder::detectLanguage(const ml::MultiArray& encoderOutput,
                                           DecodingInputsType& inputsType, TokenSampling& sampler,
                                           const DecodingOptions& /*options*/, float /*temperature*/) {
  const auto tok = tokenizer();
  if (!tok) throw WhisperError::tokenizerUnavailable("Tokenizer is unavailable");
  const auto vocabulary = logitsSize();
  if (!vocabulary) throw WhisperError::modelsUnavailable("Failed to read logits size from model");
  const SpecialTokens& s = tok->specialTokens();

  const std::vector<int> tokens{s.startOfTranscriptToken};
  const std::vector<float> logProbs{0.0f};
  // The language filter is built, or reused, for this vocabulary size.
  const auto filter = languageFilter(*tok, *vocabulary);

  // Feeds the start-of-transcript token at position 0. The key/value caches and masks are used as
  // the caller prepared them.
  inputsType.inputIds().setLinear(0, s.startOfTranscriptToken);
  inputsType.cacheLength().setLinear(0, 0);
  Logging::debug("Detecting language...");
  if (encoderOutput.isEmpty()) throw WhisperError::prepareDecoderInputsFailed("Input must be a multi-array");
  auto* inputs = dynamic_cast<DecodingInputs*>(&inputsType);
  if (!inputs) throw WhisperError::prepareDecoderInputsFailed("DecodingInputsType must be DecodingInputs");

  TranscriptionTimings timings = decodingTimings();
  const auto predictionStart = Clock::now();
  const auto output =
      predictLogits({inputs->inputIds(), inputs->cacheLength(), inputs->keyCache(), inputs->valueCache(),
                     inputs->kvCacheUpdateMask(), encoderOutput, inputs->decoderKeyPaddingMask()});
  timings.decodingPredictions = secondsSince(predictionStart);
  if (!output.logits) {
    Logging::error("Unable to decode logits");
    throw WhisperError::decodingLogitsFailed("Unable to decode logits from the model output");
  }

  const auto samplingStart = Clock::now();
  // The filter leaves only language-token scores finite before the sampler picks.
  const auto logits = filter->filterLogits(*output.logits, tokens);
  const SamplingResult sampled = sampler.update(tokens, logits, logProbs);
  timings.decodingSampling = secondsSince(samplingStart);

  DecodingResult result;
  const auto& languageTokens = tok->allLanguageTokens();
  // Records each language token in the sampler's result under its trimmed code, with its
  // log-probability, or 0 when that is missing.
  for (std::size_t i = 0; i < sampled.tokens.size(); ++i) {
    if (languageTokens.count(sampled.tokens[i])) {
      result.languageProbs[trimSpecialCharacters(tok->decode({sampled.tokens[i]}))] =
          i < sampled.logProbs.size() ? sampled.logProbs[i] : 0.0f;
    }
  }
  // The last sampled token names the language. A code outside Constants::languageCodes falls back
  // to the default.
  std::string language =
      sampled.tokens.empty() ? std::string() : trimSpecialCharacters(tok->decode({sampled.tokens.back()}));
  if (Constants::languageCodes().count(language)) {
    Logging::debug("Detected language:", language);
  } else {
    Logging::error("Detected language " + language + " is not supported, defaulting to " +
                   std::string(Constants::defaultLanguageCode));
    language = std::string(Constants::defaultLanguageCode);
  }
  result.language = language;
  result.timings = timings;
  return result;
}

}  // namespace Parlatrix
