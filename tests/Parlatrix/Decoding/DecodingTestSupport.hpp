#pragma once
// Shared pieces of the decoding tests: the real Whisper tokenizers and small logits arrays.

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <memory>
#include <vector>

#include "Parlatrix/Core/Text/WhisperTokenizerWrapper.hpp"
#include "Platform/ML/Half.hpp"
#include "Platform/ML/MultiArray.hpp"

namespace Parlatrix::testing {

// The Whisper vocabularies in the shared test data (beside the repository, or the workplace's copy).
inline std::filesystem::path whisperTestData() {
  return std::filesystem::path(TONWICK_SOURCE_DIR) / "tests" / "data" / "whisper";
}

// The multilingual (tiny ... large-v2) tokenizer, loaded once per process.
inline std::shared_ptr<const WhisperTokenizerWrapper> multilingualTokenizer() {
  static const auto tokenizer = [] {
    const auto folder = whisperTestData();
    if (folder.empty()) return std::shared_ptr<const WhisperTokenizerWrapper>();
    return std::make_shared<const WhisperTokenizerWrapper>(
        tokenizers::Tokenizer::fromFolder(folder / "multilingual"), folder / "multilingual");
  }();
  return tokenizer;
}

// (1, 1, N) 16-bit logits, every entry `fill`.
inline ml::MultiArray makeLogits(std::int64_t n, float fill = 0.0f) {
  return ml::MultiArray({1, 1, n}, ml::DataType::Float16, fill);
}

inline float logitAt(const ml::MultiArray& logits, std::int64_t id) {
  return static_cast<float>(logits.get({0, 0, id}));
}
inline bool isSuppressed(const ml::MultiArray& logits, std::int64_t id) {
  return logitAt(logits, id) == -std::numeric_limits<float>::infinity();
}

// Ids of [0, N) that are suppressed.
inline std::vector<int> suppressedIds(const ml::MultiArray& logits) {
  std::vector<int> ids;
  const auto values = logits.toFloatVector();
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (values[i] == -std::numeric_limits<float>::infinity()) ids.push_back(static_cast<int>(i));
  }
  return ids;
}

}  // namespace Parlatrix::testing
