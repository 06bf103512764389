#pragma once
// Every setting of one transcription. Build one with DecodingOptions(), or with the Arguments of the
// fields that differ: DecodingOptions({.language = "it", .wordTimestamps = true}).

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Parlatrix/Core/ChunkingStrategy.hpp"
#include "Parlatrix/Core/DecodingTask.hpp"
#include "Platform/Foundation/Json.hpp"

namespace Parlatrix {

// A stretch [start, end) of 16 kHz sample indices to transcribe.
using SeekClip = std::pair<std::int64_t, std::int64_t>;

struct DecodingOptions {
  // The constructor's arguments; the three optional ones are resolved as described at each.
  struct Arguments {
    bool verbose = false;
    DecodingTask task = DecodingTask::transcribe;
    std::optional<std::string> language{};
    float temperature = 0.0f;
    float temperatureIncrementOnFallback = 0.2f;
    int temperatureFallbackCount = 5;
    int sampleLength = 224;
    int topK = 5;
    bool usePrefillPrompt = true;
    bool usePrefillCache = true;
    std::optional<bool> detectLanguage{};  // absent: the opposite of usePrefillPrompt
    bool skipSpecialTokens = false;
    bool withoutTimestamps = false;
    bool wordTimestamps = false;
    std::optional<float> maxInitialTimestamp{};
    std::optional<int> maxWindowSeek{};
    std::vector<float> clipTimestamps{};
    float windowClipTime = 1.0f;
    std::optional<std::vector<int>> promptTokens{};
    std::optional<std::vector<int>> prefixTokens{};
    bool suppressBlank = false;
    std::optional<std::vector<int>> supressTokens{};  // absent: empty
    std::optional<float> compressionRatioThreshold = 2.4f;
    std::optional<float> logProbThreshold = -1.0f;
    std::optional<float> firstTokenLogProbThreshold = -1.5f;
    std::optional<float> noSpeechThreshold = 0.6f;
    std::optional<int> concurrentWorkerCount{};  // absent: 16
    std::optional<ChunkingStrategy> chunkingStrategy{};
  };

  DecodingOptions() : DecodingOptions(Arguments{}) {}
  explicit DecodingOptions(const Arguments& a);

  bool verbose;
  DecodingTask task;
  std::optional<std::string> language;
  float temperature;
  float temperatureIncrementOnFallback;
  int temperatureFallbackCount;
  int sampleLength;
  int topK;
  bool usePrefillPrompt;
  bool usePrefillCache;
  bool detectLanguage;
  bool skipSpecialTokens;
  bool withoutTimestamps;
  bool wordTimestamps;
  std::optional<float> maxInitialTimestamp;
  std::optional<int> maxWindowSeek;
  std::vector<float> clipTimestamps;
  float windowClipTime;
  std::optional<std::vector<int>> promptTokens;
  std::optional<std::vector<int>> prefixTokens;
  bool suppressBlank;
  std::vector<int> supressTokens;  // the key is spelt with one "p", as stored documents have it
  std::optional<float> compressionRatioThreshold;
  std::optional<float> logProbThreshold;
  std::optional<float> firstTokenLogProbThreshold;
  std::optional<float> noSpeechThreshold;
  int concurrentWorkerCount;
  std::optional<ChunkingStrategy> chunkingStrategy;

  // The clip times as sample ranges over an input of `contentFrames` samples: times are read in pairs,
  // an odd last start runs to the end, and no times give one clip over everything.
  std::vector<SeekClip> prepareSeekClips(std::int64_t contentFrames) const;

  foundation::Json toJson() const;
  // Strict: every field that cannot be absent is required; no constructor defaults are applied.
  static DecodingOptions fromJson(const foundation::Json& json);

  friend bool operator==(const DecodingOptions&, const DecodingOptions&) = default;
};

}  // namespace Parlatrix
