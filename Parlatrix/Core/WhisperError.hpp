/*
 * Defines the engine's exception: one of twelve cases plus a message, built through named factory
 * functions. It derives from std::runtime_error, so generic handlers still get the message through
 * what(), while engine code can branch on errorCase().
 */
#pragma once
// The engine's error: a case and one message, which is also its description.

#include <stdexcept>
#include <string>
#include <string_view>

namespace Parlatrix {

class WhisperError : public std::runtime_error {
 public:
  enum class Case {
    tokenizerUnavailable,
    modelsUnavailable,
    prefillFailed,
    audioProcessingFailed,
    decodingLogitsFailed,
    segmentingFailed,
    loadAudioFailed,
    prepareDecoderInputsFailed,
    transcriptionFailed,
    decodingFailed,
    microphoneUnavailable,
    initializationError,
  };

  // The base is initialized before the members, so runtime_error copies the message before
  // message_ moves it out; reversing that would leave what() empty.
  WhisperError(Case errorCase, std::string message)
      : std::runtime_error(message), case_(errorCase), message_(std::move(message)) {}

  // Only tokenizerUnavailable, modelsUnavailable and decodingLogitsFailed have default messages;
  // every other factory requires one.
  static WhisperError tokenizerUnavailable(std::string m = "Tokenizer is unavailable") {
    return {Case::tokenizerUnavailable, std::move(m)};
  }
  static WhisperError modelsUnavailable(std::string m = "Models are unavailable") {
    return {Case::modelsUnavailable, std::move(m)};
  }
  static WhisperError prefillFailed(std::string m) { return {Case::prefillFailed, std::move(m)}; }
  static WhisperError audioProcessingFailed(std::string m) {
    return {Case::audioProcessingFailed, std::move(m)};
  }
  static WhisperError decodingLogitsFailed(std::string m = "Unable to decode logits") {
    return {Case::decodingLogitsFailed, std::move(m)};
  }
  static WhisperError segmentingFailed(std::string m) { return {Case::segmentingFailed, std::move(m)}; }
  static WhisperError loadAudioFailed(std::string m) { return {Case::loadAudioFailed, std::move(m)}; }
  static WhisperError prepareDecoderInputsFailed(std::string m) {
    return {Case::prepareDecoderInputsFailed, std::move(m)};
  }
  static WhisperError transcriptionFailed(std::string m) { return {Case::transcriptionFailed, std::move(m)}; }
  static WhisperError decodingFailed(std::string m) { return {Case::decodingFailed, std::move(m)}; }
  static WhisperError microphoneUnavailable(std::string m) {
    return {Case::microphoneUnavailable, std::move(m)};
  }
  static WhisperError initializationError(std::string m) { return {Case::initializationError, std::move(m)}; }

  Case errorCase() const { return case_; }
  const std::string& message() const { return message_; }
  // The message; each read also logs it at error level, as the engine's errors do.
  std::string errorDescription() const;

  // Equal when both case and message match; what() needs no separate check because it was built
  // from the same message.
  friend bool operator==(const WhisperError& a, const WhisperError& b) {
    return a.case_ == b.case_ && a.message_ == b.message_;
  }

 private:
  // Set only by the constructor and never changed afterwards.
  Case case_;
  std::string message_;
};

std::string_view caseName(WhisperError::Case errorCase);

}  // namespace Parlatrix
