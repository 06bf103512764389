// Every generated test model run by the runtime on its reference inputs must reproduce PyTorch's outputs:
// within 1e-4 of the largest reference magnitude for 32-bit float outputs, within 2e-3 for 16-bit float
// outputs (one half-precision rounding is ~5e-4). The decoder is also driven step by step with the cache it
// builds itself from its own outputs, starting from the prefill model's output, and the mel model feeds the
// encoder, as the speech engine chains them.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "Platform/Foundation/FileSystem.hpp"
#include "Platform/ML/ModelDescription.hpp"
#include "tests/Platform/ML/Numerics/ModelRunner.hpp"
#include "tests/Platform/ML/Numerics/ReferenceData.hpp"
#include "tests/support/CaseNames.hpp"

namespace fs = std::filesystem;
using numerics::ModelRunner;
using numerics::NamedArrays;

namespace {

constexpr double kFloat32Tolerance = 1e-4;
constexpr double kFloat16Tolerance = 2e-3;

struct GeneratedModel {
  const char* reference;  // below the modelgen folder
  const char* label;
};

std::ostream& operator<<(std::ostream& os, const GeneratedModel& m) {
  return os << m.reference;
}

const GeneratedModel kModels[] = {
    {"whisper/test/float32/MelSpectrogram.reference", "WhisperMel80Float32"},
    {"whisper/test/float32/AudioEncoder.reference", "WhisperEncoderFloat32"},
    {"whisper/test/float32/TextDecoderContextPrefill.reference", "WhisperPrefillFloat32"},
    {"whisper/test/float32/TextDecoder.reference", "WhisperDecoderFloat32"},
    {"whisper/test/half-weights/AudioEncoder.reference", "WhisperEncoderHalfWeights"},
    {"whisper/test/half-weights/TextDecoder.reference", "WhisperDecoderHalfWeights"},
    {"whisper/test/MelSpectrogram.reference", "WhisperMel80"},
    {"whisper/test/AudioEncoder.reference", "WhisperEncoder"},
    {"whisper/test/TextDecoderContextPrefill.reference", "WhisperPrefill"},
    {"whisper/test/TextDecoder.reference", "WhisperDecoder"},
    {"whisper/test-v3/MelSpectrogram.reference", "WhisperMel128"},
    {"whisper/test-v3/AudioEncoder.reference", "WhisperEncoder128"},
    {"whisper/test-en/TextDecoder.reference", "WhisperDecoderEnglish"},
    {"sonarch/segmentation/Segmentation.reference", "Segmentation"},
    {"sonarch/vad/silero-vad-unified-256ms-v6.0.0.reference", "VoiceActivity"},
    {"operators/LayerZoo.reference", "ConvolutionPoolingNormalisationPaddingLSTMLayers"},
    {"operators/ConformerBlock.reference", "ConformerBlock"},
    {"operators/RecurrentResize.reference", "GruRnnResizeLayers"},
    // Checkpoints in the public PyTorch format, converted by the checkpoint converter.
    {"converted/openai_whisper-tiny/AudioEncoder.reference", "ConvertedTinyEncoder"},
    {"converted/openai_whisper-tiny/TextDecoderContextPrefill.reference", "ConvertedTinyPrefill"},
    {"converted/openai_whisper-tiny/TextDecoder.reference", "ConvertedTinyDecoder"},
    {"converted/openai_whisper-tiny.en/AudioEncoder.reference", "ConvertedTinyEnglishEncoder"},
    {"converted/openai_whisper-tiny.en/TextDecoder.reference", "ConvertedTinyEnglishDecoder"},
    {"converted/openai_whisper-large-v3/MelSpectrogram.reference", "ConvertedLargeV3Mel"},
    {"converted/openai_whisper-large-v3/AudioEncoder.reference", "ConvertedLargeV3Encoder"},
    {"converted/openai_whisper-large-v3/TextDecoderContextPrefill.reference", "ConvertedLargeV3Prefill"},
    {"converted/openai_whisper-large-v3/TextDecoder.reference", "ConvertedLargeV3Decoder"},
};

double toleranceFor(const ml::MultiArray& output) {
  return output.dataType() == ml::DataType::Float16 ? kFloat16Tolerance : kFloat32Tolerance;
}

ml::ModelDescription descriptionOf(const fs::path& bundle) {
  return ml::ModelDescription::fromJson(
      foundation::parseJson(foundation::readFile(bundle / "coremldata.bin")));
}

class GeneratedModelTest : public ::testing::TestWithParam<GeneratedModel> {};

TEST_P(GeneratedModelTest, MatchesPyTorchOnEveryReferenceCase) {
  const auto set = numerics::loadReference(numerics::modelgenDirectory() / GetParam().reference);
  const ml::ModelDescription description = descriptionOf(set.bundle);
  // A mel spectrogram runs for the CPU and GPU, as the speech engine loads it (float32 throughout: its
  // transform's sums cancel too much for the matrix unit's precision); every other bundle for the CPU and an
  // accelerator, so that its large products meet PyTorch's on the matrix unit where there is one.
  const bool mel = set.bundle.filename() == "MelSpectrogram.mlmodelc";
  ModelRunner runner(set.bundle, mel ? ml::ComputeUnits::cpuAndGPU : ml::ComputeUnits::cpuAndAccelerator);
  ASSERT_FALSE(set.cases.empty());
  for (const auto& c : set.cases) {
    SCOPED_TRACE("case " + c.name);
    const NamedArrays outputs = runner.predict(c.inputs);
    for (const auto& [name, expected] : c.outputs) {
      const ml::MultiArray& actual = ModelRunner::get(outputs, name);
      const ml::FeatureDescription* feature = description.output(name);
      ASSERT_NE(feature, nullptr) << name;
      EXPECT_EQ(actual.dataType(), feature->dataType) << name << ": the type the description promises";
      const double error = numerics::relativeError(actual, expected);
      EXPECT_LE(error, toleranceFor(actual)) << name << " " << actual.description();
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Generated, GeneratedModelTest, ::testing::ValuesIn(kModels),
                         testsupport::nameFrom(&GeneratedModel::label));

// Copies one position of a [1, E, 1, 1] update into a [1, E, 1, L] cache (16-bit elements as raw bytes).
void writeCachePosition(const ml::MultiArray& cache, const ml::MultiArray& update, std::int64_t position) {
  ASSERT_EQ(cache.dataType(), ml::DataType::Float16);
  ASSERT_EQ(update.dataType(), ml::DataType::Float16);
  const std::int64_t channels = cache.shape()[1];
  for (std::int64_t e = 0; e < channels; ++e)
    std::memcpy(cache.dataAs<std::uint16_t>() + e * cache.strides()[1] + position * cache.strides()[3],
                update.dataAs<std::uint16_t>() + e * update.strides()[1], 2);
}

TEST(WhisperDecoding, StepsThroughTheCacheItBuildsFromPrefillAndItsOwnUpdates) {
  const fs::path dir = numerics::modelgenDirectory() / "whisper/test";
  const auto prefillSet = numerics::loadReference(dir / "TextDecoderContextPrefill.reference");
  const auto decoderSet = numerics::loadReference(dir / "TextDecoder.reference");
  ModelRunner prefill(prefillSet.bundle);
  ModelRunner decoder(decoderSet.bundle);

  const auto& prompt = prefillSet.cases.at(0);  // transcribe, English
  const NamedArrays prefilled = prefill.predict(prompt.inputs);
  const ml::MultiArray& keyPrefill = ModelRunner::get(prefilled, "key_cache_prefill");
  const ml::MultiArray& valuePrefill = ModelRunner::get(prefilled, "value_cache_prefill");
  const std::int64_t prefillPositions = keyPrefill.shape()[3];
  ASSERT_EQ(prefillPositions, decoderSet.manifest.at("prefillPositions").get<std::int64_t>());

  const auto& first = decoderSet.cases.at(0);
  ml::MultiArray keyCache(first.input("key_cache").shape(), ml::DataType::Float16);
  ml::MultiArray valueCache(first.input("value_cache").shape(), ml::DataType::Float16);
  const std::int64_t channels = keyCache.shape()[1];
  for (std::int64_t p = 0; p < prefillPositions; ++p) {
    writeCachePosition(
        keyCache,
        keyPrefill.view(p, {1, channels, 1, 1}, {channels * prefillPositions, prefillPositions, 1, 1}), p);
    writeCachePosition(
        valueCache,
        valuePrefill.view(p, {1, channels, 1, 1}, {channels * prefillPositions, prefillPositions, 1, 1}), p);
  }

  for (const auto& step : decoderSet.cases) {
    SCOPED_TRACE("case " + step.name);
    const std::int64_t position = step.extra.at("position").get<std::int64_t>();
    // The cache this run built agrees with the one PyTorch's run held at this step.
    EXPECT_LE(numerics::relativeError(keyCache, step.input("key_cache")), kFloat16Tolerance);
    EXPECT_LE(numerics::relativeError(valueCache, step.input("value_cache")), kFloat16Tolerance);

    NamedArrays inputs = step.inputs;
    for (auto& [name, array] : inputs) {
      if (name == "key_cache") array = keyCache;
      if (name == "value_cache") array = valueCache;
    }
    const NamedArrays outputs = decoder.predict(inputs);
    for (const char* name : {"logits", "key_cache_updates", "value_cache_updates", "alignment_heads_weights"})
      EXPECT_LE(numerics::relativeError(ModelRunner::get(outputs, name), step.output(name)),
                kFloat16Tolerance)
          << name;
    writeCachePosition(keyCache, ModelRunner::get(outputs, "key_cache_updates"), position);
    writeCachePosition(valueCache, ModelRunner::get(outputs, "value_cache_updates"), position);
  }
}

TEST(WhisperFrontEnd, MelFeaturesFeedTheEncoder) {
  const fs::path dir = numerics::modelgenDirectory() / "whisper/test";
  const auto melSet = numerics::loadReference(dir / "MelSpectrogram.reference");
  const auto encoderSet = numerics::loadReference(dir / "AudioEncoder.reference");
  ModelRunner mel(melSet.bundle);
  ModelRunner encoder(encoderSet.bundle);
  const NamedArrays features = mel.predict(melSet.cases.at(0).inputs);
  const ml::MultiArray& melOutput = ModelRunner::get(features, "melspectrogram_features");
  EXPECT_EQ(melOutput.shape(), (std::vector<std::int64_t>{1, 80, 1, 3000}));
  const NamedArrays embeds = encoder.predict({{"melspectrogram_features", melOutput}});
  const ml::MultiArray& output = ModelRunner::get(embeds, "encoder_output_embeds");
  EXPECT_EQ(output.shape(), (std::vector<std::int64_t>{1, 64, 1, 1500}));
  // Two half-precision roundings (mel, embeddings) lie between this chain and the reference.
  EXPECT_LE(numerics::relativeError(output, encoderSet.cases.at(0).output("encoder_output_embeds")),
            2 * kFloat16Tolerance);
}

}  // namespace
