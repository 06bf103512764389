#pragma once
// The voice-activity detector's value types: its settings, the recurrent model state carried from window to
// window, per-window results, the settings and spans of speech segmentation, the state and events of
// streaming detection, and its error. Audio is 16 kHz mono float; positions are samples, times seconds.

#include <cmath>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "Platform/ML/ComputeUnits.hpp"

namespace Sonarch {

class VadError : public std::runtime_error {
 public:
  enum class Case {
    modelProcessingFailed,
    notInitialized,
    modelLoadingFailed,
    invalidConfiguration,
    invalidAudioData
  };

  static VadError modelProcessingFailed(const std::string& message) {
    return VadError(Case::modelProcessingFailed, "Model processing failed: " + message);
  }
  static VadError notInitialized() { return VadError(Case::notInitialized, "VAD system not initialized"); }
  static VadError modelLoadingFailed() {
    return VadError(Case::modelLoadingFailed, "Failed to load VAD model");
  }
  // A segmentation setting outside its range (the text names the setting and the range).
  static VadError invalidConfiguration(const std::string& message) {
    return VadError(Case::invalidConfiguration, "Invalid VAD configuration: " + message);
  }

  // Samples that are not finite numbers: they would poison the recurrent state for the rest of a stream.
  static VadError invalidAudioData() {
    return VadError(Case::invalidAudioData, "Invalid audio data provided.");
  }

  Case errorCase() const { return case_; }

 private:
  VadError(Case c, const std::string& description) : std::runtime_error(description), case_(c) {}
  Case case_;
};

struct VadConfig {
  float defaultThreshold = 0.85f;  // probability at or above which a window is voice
  bool debugMode = false;
  ml::ComputeUnits computeUnits = ml::ComputeUnits::cpuAndAccelerator;

  static const VadConfig& defaultConfig() {
    static const VadConfig config;
    return config;
  }
};

struct VadSegmentationConfig {
  double minSpeechDuration = 0.15;
  double minSilenceDuration = 0.75;
  double maxSpeechDuration = 14.0;  // infinity (or maxDurationSamples samples and more): no limit
  double speechPadding = 0.1;
  float silenceThresholdForSplit = 0.3f;
  std::optional<float> negativeThreshold;
  float negativeThresholdOffset = 0.15f;
  double minSilenceAtMaxSpeech = 0.098;
  bool useMaxPossibleSilenceAtMaxSpeech = true;

  // The bound on a duration's sample count at 16 kHz (about two million years): the segmentation's sums of
  // such counts stay far inside 64 bits.
  static constexpr double maxDurationSamples = 1e18;

  VadSegmentationConfig() = default;
  // Checks every range (NaN is in none) and throws VadError::invalidConfiguration naming the first
  // setting outside its range.
  VadSegmentationConfig(double minSpeechDuration, double minSilenceDuration, double maxSpeechDuration,
                        double speechPadding, float silenceThresholdForSplit,
                        std::optional<float> negativeThreshold, float negativeThresholdOffset,
                        double minSilenceAtMaxSpeech, bool useMaxPossibleSilenceAtMaxSpeech);

  static const VadSegmentationConfig& defaultConfig();

  // Throws VadError::invalidConfiguration when a field (set directly) is outside its range.
  void validate() const;

  // The silence threshold for a speech threshold `baseThreshold`: the configured negative threshold, or
  // base - offset raised to 0.01.
  float effectiveNegativeThreshold(float baseThreshold) const;
};

struct VadState {
  static constexpr std::size_t stateLength = 128;
  static constexpr std::size_t contextLength = 64;

  std::vector<float> hiddenState;
  std::vector<float> cellState;
  std::vector<float> context;  // the last 64 samples of the previous window

  static VadState initial() {
    return {std::vector<float>(stateLength, 0.0f), std::vector<float>(stateLength, 0.0f),
            std::vector<float>(contextLength, 0.0f)};
  }
};

struct VadResult {
  float probability = 0;
  bool isVoiceActive = false;
  double processingTime = 0;  // seconds
  VadState outputState;
};

struct VadSegment {
  double startTime = 0;
  double endTime = 0;

  double duration() const { return endTime - startTime; }
  // Integer parts (toward zero) of time x rate; VadError::invalidConfiguration for a time that is not
  // finite or whose sample position does not fit.
  std::int64_t startSample(int sampleRate = 16000) const;
  std::int64_t endSample(int sampleRate = 16000) const;
  std::int64_t sampleCount(int sampleRate = 16000) const {
    return endSample(sampleRate) - startSample(sampleRate);
  }
};

struct VadStreamState {
  VadState modelState = VadState::initial();
  bool triggered = false;
  std::optional<std::int64_t> tempEndSample;  // where the current silence began
  std::int64_t processedSamples = 0;

  static VadStreamState initial() { return {}; }
};

struct VadStreamEvent {
  enum class Kind { speechStart, speechEnd };
  Kind kind = Kind::speechStart;
  std::int64_t sampleIndex = 0;
  std::optional<double> time;  // seconds, when asked for

  bool isStart() const { return kind == Kind::speechStart; }
  bool isEnd() const { return kind == Kind::speechEnd; }
};

struct VadStreamResult {
  VadStreamState state;
  std::optional<VadStreamEvent> event;
  float probability = 0;
};

}  // namespace Sonarch
