#pragma once
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "Parlatrix/Core/DecodingCache.hpp"
#include "Parlatrix/Core/DecodingFallback.hpp"
#include "Parlatrix/Core/TranscriptionTimings.hpp"

namespace Parlatrix {

// The outcome of decoding one window.
struct DecodingResult {
  std::string language;
  std::map<std::string, float> languageProbs;
  std::vector<int> tokens;
  std::vector<std::map<int, float>> tokenLogProbs;
  std::string text;
  float avgLogProb = 0;
  float noSpeechProb = 0;
  float temperature = 0;
  float compressionRatio = 0;
  std::optional<DecodingCache> cache;
  std::optional<TranscriptionTimings> timings;
  std::optional<DecodingFallback> fallback;

  // Empty texts and lists, zero figures, no cache, timings or verdict.
  static const DecodingResult& emptyResults();
};

}  // namespace Parlatrix
