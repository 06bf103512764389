#pragma once
#include <string>
#include <vector>

#include "Platform/Foundation/Json.hpp"

namespace Parlatrix {

// One word's timing within a segment.
struct WordTiming {
  std::string word;  // usually with its leading space
  std::vector<int> tokens;
  float start = 0;
  float end = 0;
  float probability = 0;

  float duration() const { return end - start; }
  foundation::Json toJson() const;
  static WordTiming fromJson(const foundation::Json& json);
  friend bool operator==(const WordTiming&, const WordTiming&) = default;
};

}  // namespace Parlatrix
