#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>

#include "Parlatrix/Core/Audio/AudioEncoder.hpp"
#include "Parlatrix/Core/Audio/AudioProcessor.hpp"
#include "Parlatrix/Core/Audio/FeatureExtractor.hpp"
#include "Parlatrix/Core/WhisperError.hpp"
#include "Platform/ML/ModelError.hpp"
#include "tests/support/ModelReference.hpp"
#include "tests/support/Prerequisites.hpp"

using namespace Parlatrix;

namespace {

const std::filesystem::path melDir = TONWICK_WHISPER_MEL_DIR;
const std::filesystem::path whisperTestDir =
    std::filesystem::path(TONWICK_BINARY_DIR) / "modelgen/whisper/test";

std::vector<float> readFloats(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in) << path;
  std::vector<float> values(std::filesystem::file_size(path) / sizeof(float));
  in.read(reinterpret_cast<char*>(values.data()),
          static_cast<std::streamsize>(values.size() * sizeof(float)));
  return values;
}

template <typename F>
void expectWhisperError(F&& call, WhisperError::Case expectedCase, const std::string& message) {
  try {
    call();
    ADD_FAILURE() << "expected " << message;
  } catch (const WhisperError& e) {
    EXPECT_EQ(e.errorCase(), expectedCase);
    EXPECT_EQ(e.message(), message);
  }
}

}  // namespace

TEST(FeatureExtractor, WrappersWithoutAModel) {
  FeatureExtractor extractor;
  AudioEncoder encoder;
  EXPECT_FALSE(extractor.melCount());
  EXPECT_FALSE(extractor.windowSamples());
  EXPECT_FALSE(encoder.embedSize());
  EXPECT_FALSE(encoder.sequenceLength());
  const ml::MultiArray window({480000}, ml::DataType::Float32, 0.0);
  expectWhisperError([&] { extractor.logMelSpectrogram(window); }, WhisperError::Case::modelsUnavailable,
                     "Models are unavailable");
  expectWhisperError([&] { encoder.encodeFeatures(window); }, WhisperError::Case::modelsUnavailable,
                     "Models are unavailable");
  // The wrong kind of input is reported before the missing model.
  expectWhisperError([&] { extractor.logMelSpectrogram(ml::FeatureValue::double_(1.0)); },
                     WhisperError::Case::audioProcessingFailed,
                     "FeatureExtractor input must be a multi-array");
  expectWhisperError([&] { encoder.encodeFeatures(ml::FeatureValue::string("x")); },
                     WhisperError::Case::audioProcessingFailed, "AudioEncoder input must be a multi-array");
}

TEST(FeatureExtractor, LogMelOfSpeechMatchesTheReference) {
  for (const int mels : {80, 128}) {
    SCOPED_TRACE(mels);
    const auto folder = melDir / ("mel" + std::to_string(mels));
    // Loaded as the engine loads it (ModelComputeOptions: the CPU and GPU, float32 throughout).
    ml::ModelConfiguration configuration;
    configuration.computeUnits = ml::ComputeUnits::cpuAndGPU;
    FeatureExtractor extractor(ml::Model::load(folder / "MelSpectrogram.mlmodelc", configuration));
    EXPECT_EQ(extractor.melCount(), mels);
    EXPECT_EQ(extractor.windowSamples(), 480000);

    // The spoken window goes through the window cutter as the transcription task does it.
    const auto speech = readFloats(folder / "reference_audio.f32");
    const auto window = AudioProcessor::padOrTrimAudio(speech, 0, *extractor.windowSamples());
    ASSERT_TRUE(window);
    const auto features = extractor.logMelSpectrogram(*window);
    ASSERT_TRUE(features);
    EXPECT_EQ(features->shape(), (std::vector<std::int64_t>{1, mels, 1, 3000}));
    const auto got = features->toFloatVector();
    const auto expected = readFloats(folder / "reference_mel.f32");
    ASSERT_EQ(got.size(), expected.size());
    double largest = 0;
    for (std::size_t i = 0; i < got.size(); ++i)
      largest = std::max(largest, std::fabs(double(got[i]) - expected[i]));
    EXPECT_LT(largest, 1e-4);
  }
}

// The encoder of the generated test model turns the reference window's features into the embeddings PyTorch
// computed from the same weights and features.
TEST(AudioEncoder, EncodesAWindowAsPyTorchDoes) {
  const auto mel = whisperTestDir / "MelSpectrogram.mlmodelc";
  const auto encoderBundle = whisperTestDir / "AudioEncoder.mlmodelc";
  TONWICK_REQUIRE(std::filesystem::exists(encoderBundle), "the generated encoder " + encoderBundle.string(),
                  "python3-torch or python3-onnx (tools/modelgen builds it)");
  FeatureExtractor extractor(ml::Model::load(mel));
  AudioEncoder encoder(ml::Model::load(encoderBundle));
  ASSERT_TRUE(encoder.embedSize());
  EXPECT_EQ(encoder.sequenceLength(), 1500);

  const auto reference = testsupport::readReference(whisperTestDir / "AudioEncoder.reference");
  ASSERT_FALSE(reference.empty());
  for (const auto& c : reference) {
    SCOPED_TRACE(c.name);
    const auto& features = c.inputs.at("melspectrogram_features");
    const auto embeddings = encoder.encodeFeatures(ml::FeatureValue(features));
    ASSERT_TRUE(embeddings);
    const auto& expected = c.outputs.at("encoder_output_embeds");
    EXPECT_EQ(embeddings->shape(), expected.shape());
    EXPECT_EQ(embeddings->shape(), (std::vector<std::int64_t>{1, *encoder.embedSize(), 1, 1500}));
    // Half-precision output: within a unit in the last place of a half (PyTorch computed in float32).
    EXPECT_LE(testsupport::worstExcess(*embeddings, expected, 1e-3), 1e-3);
    // Not a constant: the embeddings vary over time as the features do.
    const auto values = embeddings->toFloatVector();
    EXPECT_GT(
        *std::max_element(values.begin(), values.end()) - *std::min_element(values.begin(), values.end()),
        0.1f);
  }

  // A cancelled task stops before any prediction.
  const auto& features = reference.front().inputs.at("melspectrogram_features");
  foundation::CancellationToken token;
  token.cancel();
  EXPECT_THROW(extractor.logMelSpectrogram(features, &token), foundation::CancellationError);
  EXPECT_THROW(encoder.encodeFeatures(features, &token), foundation::CancellationError);
  // Features the model cannot take: a cancelled task still stops before the prediction is tried; otherwise
  // the model's own error comes through unchanged, and the encoder goes on working afterwards.
  const ml::MultiArray tooShort({1, features.shape()[1], 1, 10}, features.dataType(), 0);
  EXPECT_THROW(encoder.encodeFeatures(tooShort, &token), foundation::CancellationError);
  try {
    encoder.encodeFeatures(tooShort);
    ADD_FAILURE() << "features of the wrong length were encoded";
  } catch (const ml::ModelError& e) {
    EXPECT_EQ(e.errorCase(), ml::ModelError::Case::invalidInput) << e.what();
  }
  EXPECT_TRUE(encoder.encodeFeatures(ml::FeatureValue(features)));
  // Without its model again the wrapper is unavailable.
  encoder.setModel(nullptr);
  EXPECT_FALSE(encoder.embedSize());
}
