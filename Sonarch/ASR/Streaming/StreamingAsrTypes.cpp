/*
 * Turns the configuration's seconds into 16 kHz sample counts, supplies the two presets and the
 * custom builder, checks a configuration before windows are cut from it, and builds each
 * StreamingAsrError case with its message and, for the wrapping cases, the underlying error.
 */
#include "Sonarch/ASR/Streaming/StreamingAsrTypes.hpp"

#include <algorithm>
#include <cmath>

#include "Platform/Foundation/ErrorDescription.hpp"

namespace Sonarch {

namespace {
constexpr double sampleRate = 16000.0;

// Truncates toward zero: 2.5 s gives 40000 samples, 0.00001 s gives 0. NaN or infinity gives 0,
// and the clamp keeps the cast within int range.
int samplesOf(double seconds) {
  const double samples = seconds * sampleRate;
  if (!std::isfinite(samples)) return 0;
  return static_cast<int>(std::clamp(samples, -2e9, 2e9));
}

std::string describe(const std::exception_ptr& error) {
  return foundation::describeError(error);
}
}  // namespace

std::string audioSourceName(AudioSource source) {
  return source == AudioSource::microphone ? "microphone" : "system";
}

StreamingAsrConfig StreamingAsrConfig::defaultPreset() {
  // Fields in declaration order: chunk 15 s, hypothesis 2 s, left context 10 s, right context 2 s,
  // confirmation context 10 s, threshold 0.85.
  return {15.0, 2.0, 10.0, 2.0, 10.0, 0.85};
}

StreamingAsrConfig StreamingAsrConfig::streamingPreset() {
  // Chunk 11 s, hypothesis 1 s, left 2 s, right 2 s, confirmation context 10 s, threshold 0.8.
  return {11.0, 1.0, 2.0, 2.0, 10.0, 0.8};
}

StreamingAsrConfig StreamingAsrConfig::custom(double chunkDuration, double confirmationThreshold) {
  // Example: chunkDuration 1.5 gives a hypothesis of 0.75 s; 4 gives 1 s.
  return {chunkDuration, std::min(chunkDuration * 0.5, 1.0), 10.0, 2.0, 10.0, confirmationThreshold};
}

int StreamingAsrConfig::chunkSamples() const {
  return samplesOf(chunkSeconds);
}
int StreamingAsrConfig::leftContextSamples() const {
  return samplesOf(leftContextSeconds);
}
int StreamingAsrConfig::rightContextSamples() const {
  return samplesOf(rightContextSeconds);
}

std::string StreamingAsrConfig::validationProblem() const {
  for (const double value : {chunkSeconds, hypothesisChunkSeconds, leftContextSeconds, rightContextSeconds,
                             minContextForConfirmation, confirmationThreshold}) {
    // Finiteness is checked first because NaN compares false and would pass every later check.
    if (!std::isfinite(value)) return "every value must be finite";
  }
  // Windows are cut in 32-bit sample positions; an hour of context is far beyond any model.
  for (const double seconds : {chunkSeconds, leftContextSeconds, rightContextSeconds}) {
    if (seconds > 3600.0) return "windows longer than an hour are not supported";
  }
  // Below 1/16000 s the chunk truncates to zero samples; a negative chunk fails here too.
  if (chunkSeconds * sampleRate < 1.0) return "the chunk must hold at least one sample";
  if (leftContextSeconds < 0 || rightContextSeconds < 0) return "context lengths must not be negative";
  // hypothesisChunkSeconds, minContextForConfirmation and confirmationThreshold are only checked
  // for finiteness.
  return "";
}

std::vector<std::string> StreamingTranscriptionUpdate::tokens() const {
  std::vector<std::string> pieces;
  pieces.reserve(tokenTimings.size());
  for (const auto& timing : tokenTimings) pieces.push_back(timing.token);
  return pieces;
}

StreamingAsrError StreamingAsrError::streamAlreadyExists(AudioSource source) {
  return {Case::streamAlreadyExists, "A stream already exists for source: " + audioSourceName(source)};
}
StreamingAsrError StreamingAsrError::audioBufferProcessingFailed(std::exception_ptr underlying) {
  // The message embeds the underlying error's description, and the error itself is kept for
  // underlying().
  return {Case::audioBufferProcessingFailed, "Audio buffer processing failed: " + describe(underlying),
          underlying};
}
StreamingAsrError StreamingAsrError::audioConversionFailed(std::exception_ptr underlying) {
  return {Case::audioConversionFailed, "Audio conversion failed: " + describe(underlying), underlying};
}
StreamingAsrError StreamingAsrError::modelProcessingFailed(std::exception_ptr underlying) {
  return {Case::modelProcessingFailed, "Model processing failed: " + describe(underlying), underlying};
}
StreamingAsrError StreamingAsrError::invalidConfiguration(const std::string& message) {
  return {Case::invalidConfiguration, "Invalid configuration: " + message};
}
StreamingAsrError StreamingAsrError::modelsNotLoaded() {
  return {Case::modelsNotLoaded, "ASR models have not been loaded"};
}
StreamingAsrError StreamingAsrError::bufferOverflow() {
  return {Case::bufferOverflow, "Audio buffer overflow occurred"};
}

}  // namespace Sonarch
