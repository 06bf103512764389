#pragma once
// The engine's model repositories on the model hub and the names of the compiled bundles and side files
// each feature needs. Bundles are folders named "<Name>.mlmodelc": the hub's repositories store them
// under that name, and the model runtime loads that layout.

#include <array>
#include <optional>
#include <set>
#include <string>

#include "Sonarch/Diarizer/Sortformer/SortformerConfig.hpp"

namespace Sonarch {

class Repo {
 public:
  enum Case { vad, parakeet, parakeetV2, parakeetEou160, parakeetEou320, diarizer, kokoro, sortformer };

  constexpr Repo(Case c) : case_(c) {}  // NOLINT: a case is a Repo
  constexpr operator Case() const { return case_; }

  static constexpr std::array<Case, 8> allCases{
      vad, parakeet, parakeetV2, parakeetEou160, parakeetEou320, diarizer, kokoro, sortformer};
  // The case whose raw value is exactly the text.
  static std::optional<Repo> fromRawValue(const std::string& rawValue);

  // "Holmwerk/<repository>[/<sub-path>]".
  std::string rawValue() const;
  // The raw value without the owner.
  std::string name() const;
  // "Holmwerk/<repository>": the repository id on the hub.
  std::string remotePath() const;
  // The folder inside the repository holding this case's files, if not its top.
  std::optional<std::string> subPath() const;
  // The local folder below the models directory (may hold a slash).
  std::string folderName() const;

 private:
  Case case_;
};

namespace ModelNames {

namespace Diarizer {
inline const std::string segmentation = "pyannote_segmentation";
inline const std::string embedding = "wespeaker_v2";
inline const std::string segmentationFile = "pyannote_segmentation.mlmodelc";
inline const std::string embeddingFile = "wespeaker_v2.mlmodelc";
inline const std::set<std::string> requiredModels{segmentationFile, embeddingFile};
}  // namespace Diarizer

namespace OfflineDiarizer {
inline const std::string segmentation = "Segmentation";
inline const std::string fbank = "FBank";
inline const std::string embedding = "Embedding";
inline const std::string pldaRho = "PldaRho";
inline const std::string segmentationFile = "Segmentation.mlmodelc";
inline const std::string fbankFile = "FBank.mlmodelc";
inline const std::string embeddingFile = "Embedding.mlmodelc";
inline const std::string pldaRhoFile = "PldaRho.mlmodelc";
inline const std::string& segmentationPath = segmentationFile;
inline const std::string& fbankPath = fbankFile;
inline const std::string& embeddingPath = embeddingFile;
inline const std::string& pldaRhoPath = pldaRhoFile;
inline const std::set<std::string> requiredModels{segmentationFile, fbankFile, embeddingFile, pldaRhoFile};
}  // namespace OfflineDiarizer

namespace ASR {
inline const std::string preprocessor = "Preprocessor";
inline const std::string encoder = "Encoder";
inline const std::string decoder = "Decoder";
inline const std::string joint = "JointDecision";
inline const std::string preprocessorFile = "Preprocessor.mlmodelc";
inline const std::string encoderFile = "Encoder.mlmodelc";
inline const std::string decoderFile = "Decoder.mlmodelc";
inline const std::string jointFile = "JointDecision.mlmodelc";
inline const std::string vocabularyFile = "parakeet_vocab.json";
inline std::string vocabulary(Repo) {
  return vocabularyFile;
}
inline const std::set<std::string> requiredModels{preprocessorFile, encoderFile, decoderFile, jointFile};
}  // namespace ASR

namespace VAD {
inline const std::string sileroVad = "silero-vad-unified-256ms-v6.0.0";
inline const std::string sileroVadFile = "silero-vad-unified-256ms-v6.0.0.mlmodelc";
inline const std::set<std::string> requiredModels{sileroVadFile};
}  // namespace VAD

namespace ParakeetEOU {
inline const std::string encoder = "streaming_encoder";
inline const std::string decoder = "decoder";
inline const std::string joint = "joint_decision";
inline const std::string vocab = "vocab.json";
inline const std::string encoderFile = "streaming_encoder.mlmodelc";
inline const std::string decoderFile = "decoder.mlmodelc";
inline const std::string jointFile = "joint_decision.mlmodelc";
inline const std::set<std::string> requiredModels{encoderFile, decoderFile, jointFile, vocab};
}  // namespace ParakeetEOU

namespace Sortformer {
enum class Variant { defaultVariant, nvidiaLowLatency, nvidiaHighLatency };
inline constexpr std::array<Variant, 3> allVariants{Variant::defaultVariant, Variant::nvidiaLowLatency,
                                                    Variant::nvidiaHighLatency};
// "SortformerV2", "SortformerNvidiaLowV2", "SortformerNvidiaHighV2".
std::string name(Variant variant);
std::string fileName(Variant variant);
SortformerConfig defaultConfiguration(Variant variant);
// Same (chunkLen + left + right context) x subsampling, fifoLen and spkcacheLen as the variant's preset.
bool isCompatible(Variant variant, const SortformerConfig& config);
std::string bundle(Variant variant);
// The file of the first compatible variant, in the order above.
std::optional<std::string> bundle(const SortformerConfig& config);
inline constexpr Variant defaultVariant = Variant::defaultVariant;
inline const std::string defaultBundle = "SortformerV2.mlmodelc";
inline const std::set<std::string> requiredModels{"SortformerV2.mlmodelc", "SortformerNvidiaLowV2.mlmodelc",
                                                  "SortformerNvidiaHighV2.mlmodelc"};
}  // namespace Sortformer

namespace TTS {
enum class Variant { fiveSecond, fifteenSecond };
inline constexpr std::array<Variant, 2> allVariants{Variant::fiveSecond, Variant::fifteenSecond};
std::string fileName(Variant variant);
int maxDurationSeconds(Variant variant);
inline std::string bundle(Variant variant) {
  return fileName(variant);
}
inline constexpr Variant defaultVariant = Variant::fifteenSecond;
inline const std::string defaultBundle = "kokoro_21_15s.mlmodelc";
inline const std::set<std::string> requiredModels{"kokoro_21_5s.mlmodelc", "kokoro_21_15s.mlmodelc"};
}  // namespace TTS

// The names a repository's cache folder must hold before it counts as present. Only the diarizer
// repository has variants: exactly "offline" selects the offline diarizer's set.
std::set<std::string> getRequiredModelNames(Repo repo, const std::optional<std::string>& variant);

}  // namespace ModelNames

}  // namespace Sonarch
