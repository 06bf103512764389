/*
 * Maps each Repo case to a row of fixed strings: raw value, remote path, optional sub-path and
 * local folder name. It also maps Sortformer variants to model names, bundle files and preset
 * configurations. A bundle is picked for a configuration by comparing its window span and buffer
 * sizes with each preset. TTS variants map to file names and maximum durations, and each repo maps
 * to its set of required models.
 */
#include "Sonarch/ModelNames.hpp"

namespace Sonarch {

namespace {
struct RepoRow {
  const char* rawValue;
  const char* remotePath;
  const char* subPath;  // nullptr: none
  const char* folderName;
};

// A case's row is the one at its ordinal, so the rows must stay in the same order as the cases.
const RepoRow& row(Repo::Case c) {
  static const RepoRow rows[] = {
      {"Holmwerk/silero-vad-coreml", "Holmwerk/silero-vad-coreml", nullptr, "silero-vad-coreml"},
      {"Holmwerk/parakeet-tdt-0.6b-v3-coreml", "Holmwerk/parakeet-tdt-0.6b-v3-coreml", nullptr,
       "parakeet-tdt-0.6b-v3-coreml"},
      {"Holmwerk/parakeet-tdt-0.6b-v2-coreml", "Holmwerk/parakeet-tdt-0.6b-v2-coreml", nullptr,
       "parakeet-tdt-0.6b-v2-coreml"},
      {"Holmwerk/parakeet-realtime-eou-120m-coreml/160ms", "Holmwerk/parakeet-realtime-eou-120m-coreml",
       "160ms", "parakeet-eou-streaming/160ms"},
      {"Holmwerk/parakeet-realtime-eou-120m-coreml/320ms", "Holmwerk/parakeet-realtime-eou-120m-coreml",
       "320ms", "parakeet-eou-streaming/320ms"},
      {"Holmwerk/speaker-diarization-coreml", "Holmwerk/speaker-diarization-coreml", nullptr,
       "speaker-diarization-coreml"},
      {"Holmwerk/kokoro-82m-coreml", "Holmwerk/kokoro-82m-coreml", nullptr, "kokoro"},
      {"Holmwerk/diar-streaming-sortformer-coreml", "Holmwerk/diar-streaming-sortformer-coreml", nullptr,
       "sortformer"},
  };
  return rows[static_cast<int>(c)];
}
}  // namespace

std::optional<Repo> Repo::fromRawValue(const std::string& rawValue) {
  // The scan is a linear, exact, case-sensitive match of the raw values. Anything else gives
  // nullopt.
  for (auto c : allCases)
    if (rawValue == row(c).rawValue) return Repo(c);
  return std::nullopt;
}

std::string Repo::rawValue() const {
  return row(case_).rawValue;
}

std::string Repo::name() const {
  const std::string raw = rawValue();
  // This is the text after the first slash, so ".../160ms" keeps its second slash. Without a
  // slash, npos + 1 wraps to 0 and the whole string is returned.
  return raw.substr(raw.find('/') + 1);
}

std::string Repo::remotePath() const {
  return row(case_).remotePath;
}

std::optional<std::string> Repo::subPath() const {
  if (row(case_).subPath == nullptr) return std::nullopt;
  return std::string(row(case_).subPath);
}

std::string Repo::folderName() const {
  return row(case_).folderName;
}

namespace ModelNames {

namespace Sortformer {
std::string name(Variant variant) {
  switch (variant) {
    case Variant::defaultVariant:
      return "SortformerV2";
    case Variant::nvidiaLowLatency:
      return "SortformerNvidiaLowV2";
    case Variant::nvidiaHighLatency:
      return "SortformerNvidiaHighV2";
  }
  // This is only reached for a value outside the listed variants, and gives an empty name.
  return {};
}

std::string fileName(Variant variant) {
  return name(variant) + ".mlmodelc";
}

SortformerConfig defaultConfiguration(Variant variant) {
  switch (variant) {
    case Variant::defaultVariant:
      return SortformerConfig::defaultConfig();
    case Variant::nvidiaLowLatency:
      return SortformerConfig::nvidiaLowLatency();
    case Variant::nvidiaHighLatency:
      return SortformerConfig::nvidiaHighLatency();
  }
  return {};
}

bool isCompatible(Variant variant, const SortformerConfig& config) {
  const auto preset = defaultConfiguration(variant);
  const auto span = [](const SortformerConfig& c) {
    // The span counts the whole window in mel frames. Only its total is compared, so a preset with
    // a different split of the same span still matches.
    return (c.chunkLen + c.chunkLeftContext + c.chunkRightContext) * c.subsamplingFactor;
  };
  // Thresholds, boosts and the update period are ignored in the comparison.
  return span(config) == span(preset) && config.fifoLen == preset.fifoLen &&
         config.spkcacheLen == preset.spkcacheLen;
}

std::string bundle(Variant variant) {
  return fileName(variant);
}

std::optional<std::string> bundle(const SortformerConfig& config) {
  // The first variant in allVariants order that matches wins. If none matches, the result is
  // nullopt.
  for (auto v : allVariants)
    if (isCompatible(v, config)) return fileName(v);
  return std::nullopt;
}
}  // namespace Sortformer

namespace TTS {
std::string fileName(Variant variant) {
  // Every variant other than fiveSecond gets the 15-second file.
  return variant == Variant::fiveSecond ? "kokoro_21_5s.mlmodelc" : "kokoro_21_15s.mlmodelc";
}
int maxDurationSeconds(Variant variant) {
  return variant == Variant::fiveSecond ? 5 : 15;
}
}  // namespace TTS

std::set<std::string> getRequiredModelNames(Repo repo, const std::optional<std::string>& variant) {
  switch (repo) {
    case Repo::vad:
      return VAD::requiredModels;
    case Repo::parakeet:
    case Repo::parakeetV2:
      return ASR::requiredModels;
    case Repo::parakeetEou160:
    case Repo::parakeetEou320:
      return ParakeetEOU::requiredModels;
    case Repo::diarizer:
      // The offline set is used only for the exact variant "offline". Any other value, or none,
      // gives the streaming diarizer's set.
      return variant && *variant == "offline" ? OfflineDiarizer::requiredModels : Diarizer::requiredModels;
    case Repo::kokoro:
      return TTS::requiredModels;
    case Repo::sortformer:
      return Sortformer::requiredModels;
  }
  return {};
}

}  // namespace ModelNames

}  // namespace Sonarch
