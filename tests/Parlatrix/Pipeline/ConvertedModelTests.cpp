// Model folders made by the checkpoint converter (tools/modelgen/convert_checkpoint.py, from random-weight
// checkpoints) load in the engine as the size they are, with the vocabulary files the converter put beside
// the bundles, and transcribe.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "Parlatrix/Core/Parlatrix.hpp"
#include "Platform/Foundation/FileSystem.hpp"
#include "tests/Parlatrix/Pipeline/PipelineFixture.hpp"

using namespace Parlatrix;

namespace {

namespace fs = std::filesystem;

// One converted model folder, the variant the engine must detect for it, and whether it is
// multilingual.
struct ConvertedCase {
  const char* folder;
  ModelVariant variant;
  bool multilingual;
};

TEST(ConvertedModel, LoadsAsItsSizeWithItsOwnVocabularyAndTranscribes) {
  const ConvertedCase cases[] = {
      {"openai_whisper-tiny", ModelVariant::tiny, true},
      {"openai_whisper-tiny.en", ModelVariant::tinyEn, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder);
    // The root of the converted folders comes from a compile-time definition.
    const fs::path folder = fs::path(TONWICK_CONVERTED_MODELS) / c.folder;
    EXPECT_TRUE(fs::exists(folder / "tokenizer.json"));
    // The context prefill bundle must exist exactly when the model is multilingual.
    EXPECT_EQ(fs::exists(folder / "TextDecoderContextPrefill.mlmodelc"), c.multilingual);
    // The empty temporary tokenizer folder and download = false mean the vocabulary can only come
    // from the model folder.
    foundation::TemporaryDirectory empty("converted-tokenizers");
    ParlatrixConfig config;
    config.modelFolder = folder.string();
    config.tokenizerFolder = empty.path();
    config.download = false;
    config.verbose = false;
    // All four compute unit slots run on the CPU.
    config.computeOptions = ModelComputeOptions::make(ml::ComputeUnits::cpuOnly, ml::ComputeUnits::cpuOnly,
                                                      ml::ComputeUnits::cpuOnly, ml::ComputeUnits::cpuOnly);
    const auto engine = Parlatrix::Parlatrix::create(config);
    const auto audio = pipelinetest::speechLike(3.0);
    // Three seconds of speech-like audio, with no temperature fallbacks and a sample length of 8,
    // keep each transcription short.
    const auto result = engine->transcribeFirst(
        std::span<const float>(audio), DecodingOptions({.temperatureFallbackCount = 0, .sampleLength = 8}));
    ASSERT_TRUE(result);
    EXPECT_EQ(engine->modelVariant(), c.variant);
    EXPECT_EQ(engine->modelState(), ModelState::loaded);
  }
}

}  // namespace
