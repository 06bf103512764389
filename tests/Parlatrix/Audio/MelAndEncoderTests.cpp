#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>

#include "Parlatrix/Core/Audio/AudioEncoder.hpp"
#include "Parlatrix/Core/Audio/AudioProcessor.hpp"
#include "Parlatrix/Core/Audio/FeatureExtractor.hpp"
#include "Parlatrix/Core/WhisperError.hpp"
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
    FeatureExtractor extractor(ml::Model::load(folder / "MelSpectrogram.mlmodelc"));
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

TEST(AudioEncoder, EncodesTheMelFeaturesOfAWindow) {
  const auto mel = whisperTestDir / "MelSpectrogram.mlmodelc";
  const auto encoderBundle = whisperTestDir / "AudioEncoder.mlmodelc";
  TONWICK_REQUIRE(std::filesystem::exists(encoderBundle), "the generated encoder " + encoderBundle.string(),
                  "python3-torch or python3-onnx (tools/modelgen builds it)");
  FeatureExtractor extractor(ml::Model::load(mel));
  AudioEncoder encoder(ml::Model::load(encoderBundle));
  ASSERT_TRUE(encoder.embedSize());
  EXPECT_EQ(encoder.sequenceLength(), 1500);

  std::vector<float> tone(16000);
  for (std::size_t i = 0; i < tone.size(); ++i)
    tone[i] = 0.3f * std::sin(2.0f * 3.14159265f * 440.0f * i / 16000.0f);
  const auto features = extractor.logMelSpectrogram(*AudioProcessor::padOrTrimAudio(tone, 0, 480000));
  ASSERT_TRUE(features);
  const auto embeddings = encoder.encodeFeatures(ml::FeatureValue(*features));
  ASSERT_TRUE(embeddings);
  EXPECT_EQ(embeddings->shape(), (std::vector<std::int64_t>{1, *encoder.embedSize(), 1, 1500}));

  // A cancelled task stops before any prediction.
  foundation::CancellationToken token;
  token.cancel();
  EXPECT_THROW(extractor.logMelSpectrogram(*features, &token), foundation::CancellationError);
  EXPECT_THROW(encoder.encodeFeatures(*features, &token), foundation::CancellationError);
  // Without its model again the wrapper is unavailable.
  encoder.setModel(nullptr);
  EXPECT_FALSE(encoder.embedSize());
}
