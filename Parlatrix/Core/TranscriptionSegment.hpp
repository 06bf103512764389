#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "Parlatrix/Core/WordTiming.hpp"
#include "Platform/Foundation/Json.hpp"

namespace Parlatrix {

// One decoded stretch with its tokens and quality figures.
struct TranscriptionSegment {
  int id = 0;
  std::int64_t seek = 0;  // sample index of the window the segment came from
  float start = 0;
  float end = 0;
  std::string text;
  std::vector<int> tokens;
  std::vector<std::map<int, float>> tokenLogProbs;
  float temperature = 0;
  float avgLogprob = 0;
  float compressionRatio = 0;
  float noSpeechProb = 0;
  std::optional<std::vector<WordTiming>> words;  // absent differs from empty

  float duration() const { return end - start; }
  foundation::Json toJson() const;
  static TranscriptionSegment fromJson(const foundation::Json& json);
  friend bool operator==(const TranscriptionSegment&, const TranscriptionSegment&) = default;
};

}  // namespace Parlatrix
