#pragma once
// The engine's fixed values.

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace Parlatrix {

struct ModelSupportConfig;

class Constants {
 public:
  static constexpr int maxTokenContext = 224;
  static constexpr std::string_view defaultLanguageCode = "en";
  static constexpr std::uint32_t defaultAudioReadFrameSize = 1323000;
  static constexpr int defaultWindowSamples = 480000;
  // Merged into the following word, in this order.
  static constexpr std::string_view defaultPrependPunctuations = "\"'\u201C\u00A1\u00BF([{-";
  // Merged into the preceding word, in this order.
  static constexpr std::string_view defaultAppendPunctuations =
      "\"'.\u3002,\uFF0C!\uFF01?\uFF1F:\uFF1A\u201D)]}\u3001";
  // Trimmed from both ends of a special token's text.
  static constexpr std::string_view specialTokenCharacters = "<|>";
  static constexpr std::string_view defaultRemoteConfigName = "config.json";
  static constexpr std::string_view defaultRemoteEndpoint = "https://huggingface.co";
  // A hub repository name, kept as the repository is published.
  static constexpr std::string_view fallbackRepoName = "parlatrix-coreml-fallback";

  // Language name -> Whisper language code, in the table's order (112 entries, aliases last).
  static const std::vector<std::pair<std::string, std::string>>& languages();
  // The distinct codes (100).
  static const std::set<std::string>& languageCodes();
  // The built-in model-support table and its known model folders.
  static const ModelSupportConfig& fallbackModelSupportConfig();
  static const std::vector<std::string>& knownModels();
};

}  // namespace Parlatrix
