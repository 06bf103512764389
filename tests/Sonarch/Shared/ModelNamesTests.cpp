#include <gtest/gtest.h>

#include "Sonarch/ModelNames.hpp"

using namespace Sonarch;
using Names = std::set<std::string>;

TEST(RepoTest, NamesPathsAndFolders) {
  struct Row {
    Repo repo;
    const char* raw;
    const char* name;
    const char* remote;
    std::optional<std::string> sub;
    const char* folder;
  };
  const Row rows[] = {
      {Repo::vad, "Holmwerk/silero-vad-coreml", "silero-vad-coreml", "Holmwerk/silero-vad-coreml",
       std::nullopt, "silero-vad-coreml"},
      {Repo::parakeet, "Holmwerk/parakeet-tdt-0.6b-v3-coreml", "parakeet-tdt-0.6b-v3-coreml",
       "Holmwerk/parakeet-tdt-0.6b-v3-coreml", std::nullopt, "parakeet-tdt-0.6b-v3-coreml"},
      {Repo::parakeetV2, "Holmwerk/parakeet-tdt-0.6b-v2-coreml", "parakeet-tdt-0.6b-v2-coreml",
       "Holmwerk/parakeet-tdt-0.6b-v2-coreml", std::nullopt, "parakeet-tdt-0.6b-v2-coreml"},
      {Repo::parakeetEou160, "Holmwerk/parakeet-realtime-eou-120m-coreml/160ms",
       "parakeet-realtime-eou-120m-coreml/160ms", "Holmwerk/parakeet-realtime-eou-120m-coreml", "160ms",
       "parakeet-eou-streaming/160ms"},
      {Repo::parakeetEou320, "Holmwerk/parakeet-realtime-eou-120m-coreml/320ms",
       "parakeet-realtime-eou-120m-coreml/320ms", "Holmwerk/parakeet-realtime-eou-120m-coreml", "320ms",
       "parakeet-eou-streaming/320ms"},
      {Repo::diarizer, "Holmwerk/speaker-diarization-coreml", "speaker-diarization-coreml",
       "Holmwerk/speaker-diarization-coreml", std::nullopt, "speaker-diarization-coreml"},
      {Repo::kokoro, "Holmwerk/kokoro-82m-coreml", "kokoro-82m-coreml", "Holmwerk/kokoro-82m-coreml",
       std::nullopt, "kokoro"},
      {Repo::sortformer, "Holmwerk/diar-streaming-sortformer-coreml", "diar-streaming-sortformer-coreml",
       "Holmwerk/diar-streaming-sortformer-coreml", std::nullopt, "sortformer"},
  };
  ASSERT_EQ(Repo::allCases.size(), std::size(rows));
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    const auto& r = rows[i];
    EXPECT_EQ(Repo::allCases[i], r.repo);
    EXPECT_EQ(r.repo.rawValue(), r.raw);
    EXPECT_EQ(r.repo.name(), r.name);
    EXPECT_EQ(r.repo.remotePath(), r.remote);
    EXPECT_EQ(r.repo.subPath(), r.sub);
    EXPECT_EQ(r.repo.folderName(), r.folder);
    EXPECT_EQ(Repo::fromRawValue(r.raw), r.repo);
  }
  EXPECT_FALSE(Repo::fromRawValue("Holmwerk/parakeet-realtime-eou-120m-coreml"));
  EXPECT_FALSE(Repo::fromRawValue("holmwerk/silero-vad-coreml"));
  EXPECT_FALSE(Repo::fromRawValue("Holmwerk/silero-vad-coreml/"));
}

TEST(ModelNamesTest, RequiredNamesPerRepositoryAndVariant) {
  struct Case {
    Repo repo;
    std::optional<std::string> variant;
    Names names;
  };
  const Names offline{"Segmentation.mlmodelc", "FBank.mlmodelc", "Embedding.mlmodelc", "PldaRho.mlmodelc"};
  const Names online{"pyannote_segmentation.mlmodelc", "wespeaker_v2.mlmodelc"};
  const Names asr{"Preprocessor.mlmodelc", "Encoder.mlmodelc", "Decoder.mlmodelc", "JointDecision.mlmodelc"};
  const Names eou{"streaming_encoder.mlmodelc", "decoder.mlmodelc", "joint_decision.mlmodelc", "vocab.json"};
  const Case cases[] = {
      {Repo::diarizer, "offline", offline},
      {Repo::diarizer, "Offline", online},
      {Repo::diarizer, std::nullopt, online},
      {Repo::vad, "offline", {"silero-vad-unified-256ms-v6.0.0.mlmodelc"}},
      {Repo::parakeet, std::nullopt, asr},
      {Repo::parakeetV2, "x", asr},
      {Repo::parakeetEou160, std::nullopt, eou},
      {Repo::parakeetEou320, std::nullopt, eou},
      {Repo::kokoro, std::nullopt, {"kokoro_21_5s.mlmodelc", "kokoro_21_15s.mlmodelc"}},
      {Repo::sortformer,
       std::nullopt,
       {"SortformerV2.mlmodelc", "SortformerNvidiaLowV2.mlmodelc", "SortformerNvidiaHighV2.mlmodelc"}},
  };
  for (const auto& c : cases) EXPECT_EQ(ModelNames::getRequiredModelNames(c.repo, c.variant), c.names);
  EXPECT_FALSE(ModelNames::ASR::requiredModels.contains("parakeet_vocab.json"));
  EXPECT_EQ(ModelNames::ASR::vocabulary(Repo::parakeetV2), "parakeet_vocab.json");
  EXPECT_EQ(ModelNames::TTS::bundle(ModelNames::TTS::defaultVariant), "kokoro_21_15s.mlmodelc");
  EXPECT_EQ(ModelNames::TTS::maxDurationSeconds(ModelNames::TTS::Variant::fiveSecond), 5);
}

TEST(ModelNamesTest, SortformerBundleFollowsTheGeometry) {
  using ModelNames::Sortformer::bundle;
  EXPECT_EQ(bundle(SortformerConfig::defaultConfig()), "SortformerV2.mlmodelc");
  EXPECT_EQ(bundle(SortformerConfig::nvidiaLowLatency()), "SortformerNvidiaLowV2.mlmodelc");
  EXPECT_EQ(bundle(SortformerConfig::nvidiaHighLatency()), "SortformerNvidiaHighV2.mlmodelc");
  auto split = SortformerConfig::defaultConfig();
  split.chunkLen = 7;
  split.chunkLeftContext = 0;
  EXPECT_EQ(bundle(split), "SortformerV2.mlmodelc");
  auto unknown = SortformerConfig::defaultConfig();
  unknown.spkcacheLen = 100;
  EXPECT_EQ(bundle(unknown), std::nullopt);
  for (auto v : ModelNames::Sortformer::allVariants)
    EXPECT_TRUE(ModelNames::Sortformer::isCompatible(v, ModelNames::Sortformer::defaultConfiguration(v)));
  EXPECT_EQ(ModelNames::Sortformer::bundle(ModelNames::Sortformer::Variant::nvidiaHighLatency),
            "SortformerNvidiaHighV2.mlmodelc");
}
