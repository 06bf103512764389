#pragma once
// Value types of live transcription: the window configuration with its two presets, the update published
// once per decoded window, and the error shared by the live recognizer and the multi-stream session.
#include <chrono>
#include <exception>
#include <stdexcept>
#include <string>
#include <vector>

#include "Sonarch/ASR/AsrTypes.hpp"

namespace Sonarch {

// The case name of a source: "microphone" or "system".
std::string audioSourceName(AudioSource source);

struct StreamingAsrConfig {
  double chunkSeconds = 15.0;
  double hypothesisChunkSeconds = 2.0;  // carried for callers; the windows do not read it
  double leftContextSeconds = 10.0;
  double rightContextSeconds = 2.0;
  double minContextForConfirmation = 10.0;
  double confirmationThreshold = 0.85;

  static StreamingAsrConfig defaultPreset();
  static StreamingAsrConfig streamingPreset();
  // chunkSeconds = chunkDuration, hypothesis min(chunkDuration / 2, 1), left 10, right 2, confirmation 10 s.
  static StreamingAsrConfig custom(double chunkDuration, double confirmationThreshold);

  // Sample counts at 16 kHz, truncated toward zero.
  int chunkSamples() const;
  int leftContextSamples() const;
  int rightContextSamples() const;
  // "" when the values are usable: all finite, at least one sample of chunk, no negative context.
  std::string validationProblem() const;

  bool operator==(const StreamingAsrConfig&) const = default;
};

struct StreamingTranscriptionUpdate {
  std::string text;  // this window's new tokens only
  bool isConfirmed = false;
  float confidence = 0;
  std::chrono::system_clock::time_point timestamp;
  std::vector<int> tokenIds;
  std::vector<TokenTiming> tokenTimings;  // times count from the first sample of the stream

  // The token pieces of tokenTimings, in order.
  std::vector<std::string> tokens() const;
};

class StreamingAsrError : public std::runtime_error {
 public:
  enum class Case {
    streamAlreadyExists,
    audioBufferProcessingFailed,
    audioConversionFailed,
    modelProcessingFailed,
    invalidConfiguration,
    modelsNotLoaded,
    bufferOverflow,
  };
  static StreamingAsrError streamAlreadyExists(AudioSource source);
  static StreamingAsrError audioBufferProcessingFailed(std::exception_ptr underlying);
  static StreamingAsrError audioConversionFailed(std::exception_ptr underlying);
  static StreamingAsrError modelProcessingFailed(std::exception_ptr underlying);
  static StreamingAsrError invalidConfiguration(const std::string& message);
  static StreamingAsrError modelsNotLoaded();
  static StreamingAsrError bufferOverflow();

  Case errorCase() const { return case_; }
  // The wrapped error of the three wrapping cases (null otherwise).
  std::exception_ptr underlying() const { return underlying_; }

 private:
  StreamingAsrError(Case c, const std::string& description, std::exception_ptr underlying = nullptr)
      : std::runtime_error(description), case_(c), underlying_(std::move(underlying)) {}
  Case case_;
  std::exception_ptr underlying_;
};

}  // namespace Sonarch
