#pragma once
// The text decoder as the transcription task and the stream transcriber see it. The operations with a
// body here are shared defaults that work through the required ones.

#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "Parlatrix/Core/DecodingInputs.hpp"
#include "Parlatrix/Core/DecodingOptions.hpp"
#include "Parlatrix/Core/DecodingResult.hpp"
#include "Parlatrix/Core/Text/LogitsFiltering.hpp"
#include "Parlatrix/Core/Text/TokenSampling.hpp"
#include "Parlatrix/Core/Text/WhisperTokenizer.hpp"
#include "Parlatrix/Core/TextDecoderContextPrefill.hpp"
#include "Parlatrix/Core/TextDecoderTypes.hpp"
#include "Parlatrix/Core/TranscriptionProgress.hpp"
#include "Platform/Foundation/Cancellation.hpp"

namespace Parlatrix {

// Called after every decoded token; false asks the decoder to end the window early, true or nothing lets
// it go on.
using TranscriptionCallback = std::function<std::optional<bool>(const TranscriptionProgress&)>;

class TextDecoding {
 public:
  virtual ~TextDecoding() = default;

  virtual std::shared_ptr<const WhisperTokenizer> tokenizer() const = 0;
  virtual void setTokenizer(std::shared_ptr<const WhisperTokenizer> tokenizer) = 0;
  // The prefill model's wrapper (a TextDecoderContextPrefill), absent when the model folder has none.
  virtual std::shared_ptr<WhisperMLModel> prefillData() const = 0;
  virtual void setPrefillData(std::shared_ptr<WhisperMLModel> prefill) = 0;
  virtual bool isModelMultilingual() const = 0;
  virtual void setIsModelMultilingual(bool multilingual) = 0;
  virtual std::vector<std::shared_ptr<const LogitsFiltering>> logitsFilters() const = 0;
  virtual void setLogitsFilters(std::vector<std::shared_ptr<const LogitsFiltering>> filters) = 0;

  // Dimensions read from the loaded model; nothing without a model.
  virtual bool supportsWordTimestamps() const = 0;
  virtual std::optional<int> logitsSize() const = 0;
  virtual std::optional<int> kvCacheEmbedDim() const = 0;
  virtual std::optional<int> kvCacheMaxSequenceLength() const = 0;
  virtual std::optional<int> windowSize() const = 0;
  virtual std::optional<int> embedSize() const = 0;

  // The element type the model declares for an input (the caches and the padding mask are 16-bit floats in
  // the shipped models); nothing when unknown.
  virtual std::optional<ml::DataType> inputDataType(std::string_view name) const {
    (void)name;
    return std::nullopt;
  }

  // One prediction; both parts absent without a model. Throws WhisperError for outputs that break the
  // decoder's contract; the runtime's own errors pass on.
  virtual TextDecoderMultiArrayOutputType predictLogits(
      const TextDecoderMultiArrayInputType& input) const = 0;

  // A window's decoding. Throws WhisperError, or foundation::CancellationError when `cancellation` is
  // cancelled before one of its predictions.
  virtual DecodingResult decodeText(const ml::MultiArray& encoderOutput, DecodingInputsType& inputs,
                                    TokenSampling& sampler, const DecodingOptions& options,
                                    const TranscriptionCallback& callback = {},
                                    const foundation::CancellationToken* cancellation = nullptr) = 0;
  virtual DecodingResult detectLanguage(const ml::MultiArray& encoderOutput, DecodingInputsType& inputs,
                                        TokenSampling& sampler, const DecodingOptions& options,
                                        float temperature) = 0;

  // --- defaults ---

  // The window's decoding and language detection for callers that gather results in lists: the same as
  // decodeText and detectLanguage, as a list holding the one result. Throws what those throw.
  std::vector<DecodingResult> decodeTextResults(const ml::MultiArray& encoderOutput, DecodingInputs& inputs,
                                                TokenSampling& sampler, const DecodingOptions& options,
                                                const TranscriptionCallback& callback = {});
  std::vector<DecodingResult> detectLanguageResults(const ml::MultiArray& encoderOutput,
                                                    DecodingInputs& inputs, TokenSampling& sampler,
                                                    const DecodingOptions& options, float temperature);

  // New decoder inputs sized from the model, for a prompt. Throws WhisperError.prepareDecoderInputsFailed
  // when a dimension cannot be read.
  virtual std::shared_ptr<DecodingInputs> prepareDecoderInputs(const std::vector<int>& prompt) const;
  // Lays the window's initial prompt into the inputs and, when it can, fills the first cache positions from
  // the prefill model. Throws WhisperError.
  virtual DecodingInputsType& prefillDecoderInputs(DecodingInputsType& inputs,
                                                   const std::optional<DecodingOptions>& options) const;
  // Runs the prefill model; nothing when there is none.
  virtual std::optional<DecodingCache> prefillKVCache(const ml::MultiArray& task,
                                                      const ml::MultiArray& language) const;

  // Copies the positions of the slices into the caches from `insertAtIndex` on (channels on dimension 1,
  // positions on dimension 3). Positions past the cache are left out.
  static void updateKVCache(const ml::MultiArray& keyTensor, const ml::MultiArray& keySlice,
                            const ml::MultiArray& valueTensor, const ml::MultiArray& valueSlice,
                            int insertAtIndex);
  // Writes one step's alignment weights (its last dimension) into row insertAtIndex + 1 of the [L, D] array.
  static void updateAlignmentWeights(const ml::MultiArray& alignmentTensor,
                                     const ml::MultiArray& alignmentSlice, int insertAtIndex);

  // The prompt of a window, kept within half the token context so decoding has room: the previous-text
  // prompt loses its oldest tokens first, then the prefix. Also used by prefillDecoderInputs.
  std::vector<int> initialPrompt(const std::optional<DecodingOptions>& options, int contextLength) const;
};

}  // namespace Parlatrix
