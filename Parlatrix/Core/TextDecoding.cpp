/*
 * Builds and fills the decoder's working arrays for a window. prepareDecoderInputs allocates the
 * caches and masks, sized from the model's dimensions. prefillDecoderInputs then computes the
 * window's prompt through initialPrompt and, when the prefill model is usable, runs it through
 * prefillKVCache. It copies the resulting keys and values in with updateKVCache, then sets the
 * cache length and the masks to the first undecoded position. updateKVCache and
 * updateAlignmentWeights are static helpers that copy slices into larger arrays by strides,
 * converting element types through copyElement unless all the arrays involved are 16-bit. The
 * list-returning wrappers forward to decodeText and detectLanguage.
 */
#include "Parlatrix/Core/TextDecoding.hpp"

#include <algorithm>
#include <cstring>

#include "Parlatrix/Core/Constants.hpp"
#include "Parlatrix/Core/Models/TextDecoderCachePrefillInput.hpp"
#include "Parlatrix/Core/WhisperError.hpp"
#include "Parlatrix/Utilities/Logging.hpp"
#include "Platform/ML/Half.hpp"

namespace Parlatrix {
namespace {

// Copies one element between arrays of any float type; 16-bit to 16-bit moves the raw bits.
inline void copyElement(const ml::MultiArray& to, std::int64_t toOffset, const ml::MultiArray& from,
                        std::int64_t fromOffset) {
  // When both sides are 16-bit the raw bits are copied, which skips a round trip through float;
  // every other pair goes through a double, so a 32-bit integer source or destination is converted
  // numerically, truncated toward zero on the way into Int32.
  if (to.dataType() == ml::DataType::Float16 && from.dataType() == ml::DataType::Float16) {
    to.dataAs<std::uint16_t>()[toOffset] = from.dataAs<const std::uint16_t>()[fromOffset];
    return;
  }
  // A source type outside the four cases leaves the value at 0, and a destination type outside
  // them is not written.
  double value = 0;
  switch (from.dataType()) {
    case ml::DataType::Float16:
      value = ml::halfToFloat(from.dataAs<const std::uint16_t>()[fromOffset]);
      break;
    case ml::DataType::Float32:
      value = from.dataAs<const float>()[fromOffset];
      break;
    case ml::DataType::Float64:
      value = from.dataAs<const double>()[fromOffset];
      break;
    case ml::DataType::Int32:
      value = from.dataAs<const std::int32_t>()[fromOffset];
      break;
  }
  switch (to.dataType()) {
    case ml::DataType::Float16:
      to.dataAs<std::uint16_t>()[toOffset] = ml::floatToHalf(static_cast<float>(value));
      break;
    case ml::DataType::Float32:
      to.dataAs<float>()[toOffset] = static_cast<float>(value);
      break;
    case ml::DataType::Float64:
      to.dataAs<double>()[toOffset] = value;
      break;
    case ml::DataType::Int32:
      to.dataAs<std::int32_t>()[toOffset] = static_cast<std::int32_t>(value);
      break;
  }
}

// Any exception from the array constructor is rethrown as prepareDecoderInputsFailed with the
// original message appended, so callers only see WhisperError here.
ml::MultiArray makeArray(std::vector<std::int64_t> shape, ml::DataType type, double value) {
  try {
    return ml::MultiArray(std::move(shape), type, value);
  } catch (const std::exception& e) {
    throw WhisperError::prepareDecoderInputsFailed(std::string("Unable to create decoder inputs: ") +
                                                   e.what());
  }
}

}  // namespace

// No cancellation token reaches decodeText from here, so on this path a window can only be ended
// early by the callback returning false.
std::vector<DecodingResult> TextDecoding::decodeTextResults(const ml::MultiArray& encoderOutput,
                                                            DecodingInputs& inputs, TokenSampling& sampler,
                                                            const DecodingOptions& options,
                                                            const TranscriptionCallback& callback) {
  std::vector<DecodingResult> results;
  results.push_back(decodeText(encoderOutput, inputs, sampler, options, callback));
  return results;
}

std::vector<DecodingResult> TextDecoding::detectLanguageResults(const ml::MultiArray& encoderOutput,
                                                                DecodingInputs& inputs,
                                                                TokenSampling& sampler,
                                                                const DecodingOptions& options,
                                                                float temperature) {
  std::vector<DecodingResult> results;
  results.push_back(detectLanguage(encoderOutput, inputs, sampler, options, temperature));
  return results;
}

// Every dimension must come from the loaded model; without a model the optionals are empty and
// this throws before anything is allocated.
std::shared_ptr<DecodingInputs> TextDecoding::prepareDecoderInputs(const std::vector<int>& prompt) const {
  const auto embedDim = kvCacheEmbedDim();
  if (!embedDim) throw WhisperError::prepareDecoderInputsFailed("Unable to determine kvCacheEmbedDim");
  const auto maxSequenceLength = kvCacheMaxSequenceLength();
  if (!maxSequenceLength)
    throw WhisperError::prepareDecoderInputsFailed("Unable to determine kvCacheMaxSequenceLength");
  const auto encoderOutputDim = windowSize();
  if (!encoderOutputDim)
    throw WhisperError::prepareDecoderInputsFailed("Unable to determine encoderOutputDim");
  const std::int64_t e = *embedDim, l = *maxSequenceLength, d = *encoderOutputDim;
  // At least two positions are required: with one, the context that prefillDecoderInputs derives
  // (cache length minus one) would be zero.
  if (e <= 0 || l <= 1 || d <= 0)
    throw WhisperError::prepareDecoderInputsFailed("Invalid decoder dimensions");

  // The arrays fed to the model take its declared types, so a model with 32-bit float features works too.
  auto floatType = [&](std::string_view name) {
    // Only Float32 and Float16 are taken from the model's declaration; an unknown input or any
    // other declared type falls back to Float16. Example: a model declaring key_cache as Float32
    // gets 32-bit key caches and, because cacheType is reused, 32-bit arrays for the last two [1,
    // e, 1, l] arguments as well.
    const auto type = inputDataType(name);
    return type && (*type == ml::DataType::Float32 || *type == ml::DataType::Float16) ? *type
                                                                                      : ml::DataType::Float16;
  };
  const auto cacheType = floatType("key_cache");
  // The [l, d] array is always Float16 and the two Int32 scalars start at 0; the padding mask
  // starts at -10000 everywhere, so every position begins excluded.
  auto inputs = std::make_shared<DecodingInputs>(
      prompt, makeArray({1}, ml::DataType::Int32, 0), makeArray({1}, ml::DataType::Int32, 0),
      makeArray({1, e, 1, l}, cacheType, 0), makeArray({1, e, 1, l}, floatType("value_cache"), 0),
      makeArray({l, d}, ml::DataType::Float16, 0), makeArray({1, l}, ml::DataType::Int32, 0),
      makeArray({1, l}, floatType("decoder_key_padding_mask"), -10000), makeArray({1, e, 1, l}, cacheType, 0),
      makeArray({1, e, 1, l}, cacheType, 0));
  // Position 0 becomes the only slot marked for writing and the only key left unmasked, which
  // matches the zero cache length the scalars start with.
  inputs->kvCacheUpdateMask().setLinear(0, 1);
  inputs->decoderKeyPaddingMask().setLinear(0, 0);
  return inputs;
}

// Without options the prompt is the start-of-transcript token alone. With options it is
// [start-of-previous, previous text, core, prefix text]. The core is start-of-transcript, then
// language and task for a multilingual model, then either the no-timestamps token or the first
// timestamp token.
std::vector<int> TextDecoding::initialPrompt(const std::optional<DecodingOptions>& options,
                                             int contextLength) const {
  const auto tok = tokenizer();
  if (!tok) throw WhisperError::tokenizerUnavailable("Tokenizer is unavailable");
  const SpecialTokens& s = tok->specialTokens();
  if (!options) return {s.startOfTranscriptToken};

  std::vector<int> core{s.startOfTranscriptToken};
  if (isModelMultilingual()) {
    const std::string language = options->language.value_or(std::string(Constants::defaultLanguageCode));
    // An unknown language code falls back to the English token and a missing task token to
    // transcribe, so the core's length depends only on whether the model is multilingual: 4 tokens
    // or 2.
    core.push_back(tok->convertTokenToId("<|" + language + "|>").value_or(s.englishToken));
    const char* task = options->task == DecodingTask::translate ? "<|translate|>" : "<|transcribe|>";
    core.push_back(tok->convertTokenToId(task).value_or(s.transcribeToken));
  }
  core.push_back(options->withoutTimestamps ? s.noTimestampsToken : s.timeTokenBegin);

  // Keeps at most the last `keep` tokens, then drops the special ones among them, so the result
  // can be shorter than `keep`. Example: the last 111 previous-text tokens with 3 special tokens
  // among them leave 108.
  auto textTail = [&](const std::vector<int>& tokens, std::size_t keep) {
    const std::size_t from = tokens.size() > keep ? tokens.size() - keep : 0;
    std::vector<int> kept;
    for (std::size_t i = from; i < tokens.size(); ++i) {
      if (tokens[i] < s.specialTokenBegin) kept.push_back(tokens[i]);
    }
    return kept;
  };
  std::vector<int> previous =
      options->promptTokens ? textTail(*options->promptTokens, 111) : std::vector<int>{};
  std::vector<int> prefix =
      options->prefixTokens ? textTail(*options->prefixTokens, 112) : std::vector<int>{};

  // Half the positions stay free for the decoded text; the oldest previous text goes first, then the
  // start of the prefix.
  const std::size_t budget =
      std::max<std::size_t>(static_cast<std::size_t>(std::max(contextLength, 0)) / 2, core.size());
  // The start-of-previous marker counts toward the budget whenever previous text was given, even
  // when every previous token is later cut.
  const std::size_t previousMarker = options->promptTokens ? 1 : 0;
  const std::size_t requested = previousMarker + previous.size() + core.size() + prefix.size();
  // Example: contextLength 223 gives a budget of 111. A multilingual core of 4, the marker and 111
  // previous tokens request 116, so the 5 oldest previous tokens are cut and the prefix is
  // untouched. The core and the marker are never cut, and the budget is never below the core's
  // size.
  if (requested > budget) {
    std::size_t excess = requested - budget;
    const std::size_t fromPrevious = std::min(excess, previous.size());
    previous.erase(previous.begin(), previous.begin() + static_cast<std::ptrdiff_t>(fromPrevious));
    excess -= fromPrevious;
    const std::size_t fromPrefix = std::min(excess, prefix.size());
    prefix.erase(prefix.begin(), prefix.begin() + static_cast<std::ptrdiff_t>(fromPrefix));
    Logging::info("Prompt of", requested, "tokens cut to", requested - fromPrevious - fromPrefix, "(dropped",
                  fromPrevious, "previous-text and", fromPrefix, "prefix tokens) to leave room for decoding");
  }

  std::vector<int> prompt;
  if (options->promptTokens) {
    prompt.push_back(s.startOfPreviousToken);
    prompt.insert(prompt.end(), previous.begin(), previous.end());
  }
  prompt.insert(prompt.end(), core.begin(), core.end());
  prompt.insert(prompt.end(), prefix.begin(), prefix.end());
  return prompt;
}

DecodingInputsType& TextDecoding::prefillDecoderInputs(DecodingInputsType& inputsType,
                                                       const std::optional<DecodingOptions>& options) const {
  const auto tok = tokenizer();
  if (!tok) throw WhisperError::tokenizerUnavailable("Tokenizer is unavailable");
  // Only the concrete DecodingInputs carries the arrays used below; any other DecodingInputsType
  // is rejected.
  auto* inputs = dynamic_cast<DecodingInputs*>(&inputsType);
  if (!inputs)
    throw WhisperError::prepareDecoderInputsFailed("Unable to cast decoderInputs to DecodingInputs");
  const SpecialTokens& s = tok->specialTokens();

  // The update mask has one entry per cache position, so its count is the cache capacity l.
  // Example: l = 224 gives a context of 223 when maxTokenContext - 1 is not smaller; sampleLength
  // may cap it further, and initialPrompt keeps the prompt within half of it.
  const int cacheLength = static_cast<int>(inputs->kvCacheUpdateMask().count());
  int context = std::min(Constants::maxTokenContext - 1, cacheLength - 1);
  if (options) context = std::min(context, options->sampleLength);
  auto prompt = initialPrompt(options, context);
  // The prompt is stored whether or not the cache is prefilled below, so the inputs always hold
  // the prompt for the current options.
  inputs->initialPrompt() = prompt;

  const auto prefill = prefillData();
  // The prefill runs only when the options ask for it and a model is loaded, and never with
  // previous-text prompt tokens. Because of that last rule the prompt starts with
  // start-of-transcript here, and sotIndex below is 0.
  if (!options || !options->usePrefillCache || !prefill || !prefill->model() || options->promptTokens)
    return *inputs;

  // The task and language of the prompt (English and transcribe for an English-only model).
  int languageToken = s.englishToken;
  int taskToken = s.transcribeToken;
  const auto sot = std::find(prompt.begin(), prompt.end(), s.startOfTranscriptToken);
  const std::size_t sotIndex = sot == prompt.end() ? 0 : static_cast<std::size_t>(sot - prompt.begin());
  // The language and task are read back from the built prompt, so a language replaced by the
  // English fallback in initialPrompt is also what the prefill model receives.
  if (isModelMultilingual() && prompt.size() >= sotIndex + 3) {
    languageToken = prompt[sotIndex + 1];
    taskToken = prompt[sotIndex + 2];
  }
  // The prefill model takes the task as 0 for transcribe and 1 for anything else, and the language
  // as its token id.
  ml::MultiArray task({1}, ml::DataType::Int32, taskToken != s.transcribeToken ? 1 : 0);
  ml::MultiArray language({1}, ml::DataType::Int32, languageToken);
  const auto cache = prefillKVCache(task, language);
  if (!cache || !cache->keyCache || !cache->valueCache) {
    Logging::error("Unable to prefill cache");
    return *inputs;
  }
  const auto& keys = *cache->keyCache;
  // Only the rank, the channel count and the value shape are checked; the prefill's position count
  // may differ from the cache's, and updateKVCache copies only what fits.
  if (keys.rank() != 4 || keys.shape()[1] != inputs->keyCache().shape()[1] ||
      cache->valueCache->shape() != keys.shape()) {
    Logging::error("Unable to prefill cache: prefill of shape", keys.shapeText(), "does not fit the cache",
                   inputs->keyCache().shapeText());
    return *inputs;
  }
  // The prefill arrays are kept on the inputs as well as copied into the live caches.
  inputs->prefillKeyCache() = keys;
  inputs->prefillValueCache() = *cache->valueCache;
  updateKVCache(inputs->keyCache(), keys, inputs->valueCache(), *cache->valueCache,
                static_cast<int>(sotIndex));

  // The prefill may cover more positions than the prompt holds before its last token (an English-only
  // prompt is the start of transcript and one timestamp token): the last prompt token is always decoded, so
  // token positions stay cache positions.
  const std::int64_t n = std::min<std::int64_t>(
      {keys.shape()[3], cacheLength - 1, static_cast<std::int64_t>(prompt.size()) - 1});
  // Example: a multilingual prompt [SOT, language, task, timestamp] with a 3-position prefill
  // gives n = min(3, l - 1, 3) = 3, and the next step writes position 3. An English-only prompt
  // gives n at most 1.
  inputs->cacheLength().setLinear(0, static_cast<double>(n));
  // Positions 0..n are unmasked and cleared in the update mask, then only position n is marked as
  // the write slot; prefill positions written beyond n stay excluded by the padding mask.
  for (std::int64_t j = 0; j <= n; ++j) {
    inputs->kvCacheUpdateMask().setLinear(j, 0);
    inputs->decoderKeyPaddingMask().setLinear(j, 0);
  }
  inputs->kvCacheUpdateMask().setLinear(n, 1);
  return *inputs;
}

// Both named outputs must be present or nothing is returned; the result never carries alignment
// weights.
std::optional<DecodingCache> TextDecoding::prefillKVCache(const ml::MultiArray& task,
                                                          const ml::MultiArray& language) const {
  const auto prefill = prefillData();
  const auto prefillModel = prefill ? prefill->model() : nullptr;
  if (!prefillModel) return std::nullopt;
  const auto output = runPrediction(*prefillModel, TextDecoderCachePrefillInput(task, language));
  auto keys = output.multiArray("key_cache_prefill");
  auto values = output.multiArray("value_cache_prefill");
  if (keys.status != ml::FeatureProvider::Lookup::found ||
      values.status != ml::FeatureProvider::Lookup::found) {
    Logging::error("Prefill model output lacks key_cache_prefill or value_cache_prefill");
    return std::nullopt;
  }
  return DecodingCache{keys.array, values.array, std::nullopt};
}

void TextDecoding::updateKVCache(const ml::MultiArray& keyTensor, const ml::MultiArray& keySlice,
                                 const ml::MultiArray& valueTensor, const ml::MultiArray& valueSlice,
                                 int insertAtIndex) {
  // Unlike updateAlignmentWeights, which returns quietly, this throws decodingFailed when any of
  // the four arrays is not rank 4.
  if (keyTensor.rank() != 4 || keySlice.rank() != 4 || valueTensor.rank() != 4 || valueSlice.rank() != 4) {
    throw WhisperError::decodingFailed("Invalid key/value cache update of shape " + keySlice.shapeText());
  }
  // Channels and positions are clamped to the smallest array, so no index goes past any of them.
  // Example: capacity 224 and a 3-position slice inserted at 222 copy 2 positions; an insert at
  // 224 or beyond copies nothing.
  const std::int64_t channels =
      std::min({keyTensor.shape()[1], valueTensor.shape()[1], keySlice.shape()[1], valueSlice.shape()[1]});
  const std::int64_t capacity = std::min(keyTensor.shape()[3], valueTensor.shape()[3]);
  const std::int64_t positions = std::min(
      {keySlice.shape()[3], valueSlice.shape()[3], std::max<std::int64_t>(capacity - insertAtIndex, 0)});
  // A negative insertAtIndex copies nothing.
  if (insertAtIndex < 0 || positions <= 0) return;
  // Offsets come from each array's own strides, with dimensions 0 and 2 fixed at index 0, so
  // arrays with different layouts can be combined.
  const auto& kt = keyTensor.strides();
  const auto& vt = valueTensor.strides();
  const auto& ks = keySlice.strides();
  const auto& vs = valueSlice.strides();
  // The raw 16-bit copy is used only when all four arrays are Float16; a single other type sends
  // every element through copyElement's conversion.
  const bool halves =
      keyTensor.dataType() == ml::DataType::Float16 && keySlice.dataType() == ml::DataType::Float16 &&
      valueTensor.dataType() == ml::DataType::Float16 && valueSlice.dataType() == ml::DataType::Float16;
  for (std::int64_t c = 0; c < channels; ++c) {
    for (std::int64_t j = 0; j < positions; ++j) {
      const std::int64_t keyAt = c * kt[1] + (insertAtIndex + j) * kt[3];
      const std::int64_t valueAt = c * vt[1] + (insertAtIndex + j) * vt[3];
      if (halves) {
        keyTensor.dataAs<std::uint16_t>()[keyAt] =
            keySlice.dataAs<const std::uint16_t>()[c * ks[1] + j * ks[3]];
        valueTensor.dataAs<std::uint16_t>()[valueAt] =
            valueSlice.dataAs<const std::uint16_t>()[c * vs[1] + j * vs[3]];
      } else {
        copyElement(keyTensor, keyAt, keySlice, c * ks[1] + j * ks[3]);
        copyElement(valueTensor, valueAt, valueSlice, c * vs[1] + j * vs[3]);
      }
    }
  }
}

void TextDecoding::updateAlignmentWeights(const ml::MultiArray& alignmentTensor,
                                          const ml::MultiArray& alignmentSlice, int insertAtIndex) {
  // Arrays of the wrong rank are ignored without an error.
  if (alignmentTensor.rank() != 2 || alignmentSlice.rank() == 0) return;
  // Step insertAtIndex fills row insertAtIndex + 1, so step 0 writes row 1; a row outside [0, L)
  // copies nothing.
  const std::int64_t row = static_cast<std::int64_t>(insertAtIndex) + 1;
  if (row < 0 || row >= alignmentTensor.shape()[0]) return;
  // Only the slice's last dimension is walked, at index 0 of any earlier dimension, and the
  // columns are cut to the shorter of the two widths.
  const std::int64_t columns = std::min(alignmentTensor.shape()[1], alignmentSlice.shape().back());
  const std::int64_t sliceStride = alignmentSlice.strides().back();
  const auto& st = alignmentTensor.strides();
  for (std::int64_t i = 0; i < columns; ++i) {
    copyElement(alignmentTensor, row * st[0] + i * st[1], alignmentSlice, i * sliceStride);
  }
}

}  // namespace Parlatrix
