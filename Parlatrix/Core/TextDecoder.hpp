#pragma once
// The Whisper text decoder over a stateless step model with an external key/value cache: one window is
// decoded token by token through the logits filters and a sampler, with early stopping on the caller's
// word, and language detection in a single step.

#include <filesystem>
#include <memory>
#include <mutex>

#include "Parlatrix/Core/Text/LanguageLogitsFilter.hpp"
#include "Parlatrix/Core/TextDecoding.hpp"
#include "Parlatrix/Core/WhisperMLModel.hpp"
#include "Parlatrix/Utilities/EarlyStopFlags.hpp"
#include "Platform/Foundation/SerialQueue.hpp"
#include "Platform/ML/Model.hpp"

namespace Parlatrix {

class TextDecoder : public WhisperMLModel, public TextDecoding {
 public:
  TextDecoder();
  ~TextDecoder() override;

  // Drops the model, the prefill wrapper and the cached language filter.
  void unloadModel() override;

  std::shared_ptr<const WhisperTokenizer> tokenizer() const override;
  void setTokenizer(std::shared_ptr<const WhisperTokenizer> tokenizer) override;
  std::shared_ptr<WhisperMLModel> prefillData() const override;
  void setPrefillData(std::shared_ptr<WhisperMLModel> prefill) override;
  bool isModelMultilingual() const override;
  void setIsModelMultilingual(bool multilingual) override;
  std::vector<std::shared_ptr<const LogitsFiltering>> logitsFilters() const override;
  void setLogitsFilters(std::vector<std::shared_ptr<const LogitsFiltering>> filters) override;

  bool supportsWordTimestamps() const override;
  std::optional<int> logitsSize() const override;
  std::optional<int> kvCacheEmbedDim() const override;
  std::optional<int> kvCacheMaxSequenceLength() const override;
  std::optional<int> windowSize() const override;
  std::optional<int> embedSize() const override;
  std::optional<ml::DataType> inputDataType(std::string_view name) const override;

  TextDecoderMultiArrayOutputType predictLogits(const TextDecoderMultiArrayInputType& input) const override;

  DecodingResult decodeText(const ml::MultiArray& encoderOutput, DecodingInputsType& inputs,
                            TokenSampling& sampler, const DecodingOptions& options,
                            const TranscriptionCallback& callback = {},
                            const foundation::CancellationToken* cancellation = nullptr) override;
  DecodingResult detectLanguage(const ml::MultiArray& encoderOutput, DecodingInputsType& inputs,
                                TokenSampling& sampler, const DecodingOptions& options,
                                float temperature) override;

  // The window's filters, in the order they are applied.
  std::vector<std::shared_ptr<const LogitsFiltering>> createLogitsFilters(
      const DecodingOptions& options, int prefilledIndex, int initialPromptIndex,
      const WhisperTokenizer& tokenizer) const;
  // The first cache positions, to the debug log.
  void debugCaches(DecodingInputs& inputs, int tokenIndex, int prefillSize) const;

  const std::shared_ptr<EarlyStopFlags>& earlyStopFlags() const { return earlyStopFlags_; }
  // Waits until every progress callback handed out so far has run (for callers that need them settled).
  void waitForProgressCallbacks();

 private:
  std::optional<int> inputDimension(std::string_view name, std::size_t position) const;
  std::optional<int> outputDimension(std::string_view name, std::size_t position) const;
  std::shared_ptr<const LanguageLogitsFilter> languageFilter(const WhisperTokenizer& tokenizer,
                                                             int logitsDim);

  mutable std::mutex mutex_;  // guards the settable members against concurrent windows
  std::shared_ptr<const WhisperTokenizer> tokenizer_;
  std::shared_ptr<WhisperMLModel> prefillData_;
  bool isModelMultilingual_ = false;
  std::vector<std::shared_ptr<const LogitsFiltering>> logitsFilters_;
  std::shared_ptr<EarlyStopFlags> earlyStopFlags_;
  std::shared_ptr<const LanguageLogitsFilter> languageLogitsFilter_;
  // Progress callbacks run here, in order, never on the decoding thread.
  std::unique_ptr<foundation::SerialQueue> callbackQueue_;
};

}  // namespace Parlatrix
