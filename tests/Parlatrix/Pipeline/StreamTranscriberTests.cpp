#include <gtest/gtest.h>

#include <thread>

#include "Parlatrix/Core/Audio/AudioEncoder.hpp"
#include "Parlatrix/Core/Audio/AudioProcessor.hpp"
#include "Parlatrix/Core/Audio/FeatureExtractor.hpp"
#include "Parlatrix/Core/AudioStreamTranscriber.hpp"
#include "Parlatrix/Core/SegmentSeeker.hpp"
#include "Parlatrix/Core/Text/WhisperTokenizerWrapper.hpp"
#include "Parlatrix/Core/TextDecoder.hpp"
#include "Platform/Tokenizers/Tokenizer.hpp"
#include "tests/Parlatrix/Pipeline/PipelineFixture.hpp"

using namespace Parlatrix;
using namespace pipelinetest;

namespace {

// Live input that has already captured a stretch of speech (no sound server needed): the capture calls
// are accepted and the samples and energies are there at once.
class RecordedInput : public AudioProcessor {
 public:
  explicit RecordedInput(std::vector<float> samples) : samples_(std::move(samples)) {}
  std::vector<float> audioSamples() const override { return samples_; }
  std::size_t audioSampleCount() const override { return samples_.size(); }
  std::vector<float> relativeEnergy() const override {
    return std::vector<float>(samples_.size() / 1600, 1.0f);
  }
  void startRecordingLive(std::optional<std::uint32_t>, AudioBufferCallback callback) override {
    ++starts;
    if (callback) callback(samples_);
  }
  void stopRecording() override {}
  std::atomic<int> starts{0};

 private:
  std::vector<float> samples_;
};

TEST(StreamTranscriberTest, ConfirmsAllButTheNewestSegmentsAndReportsEveryChange) {
  foundation::TemporaryDirectory folder("stream-model");
  assembleModelFolder(folder.path(), "speech");
  auto extractor = std::make_shared<FeatureExtractor>();
  extractor->loadModel(folder.path() / "MelSpectrogram.mlmodelc", ml::ComputeUnits::cpuOnly);
  auto encoder = std::make_shared<AudioEncoder>();
  encoder->loadModel(folder.path() / "AudioEncoder.mlmodelc", ml::ComputeUnits::cpuOnly);
  auto decoder = std::make_shared<TextDecoder>();
  decoder->loadModel(folder.path() / "TextDecoder.mlmodelc", ml::ComputeUnits::cpuOnly);
  decoder->setIsModelMultilingual(true);
  auto tokenizer =
      std::make_shared<WhisperTokenizerWrapper>(tokenizers::Tokenizer::fromFolder(tokenizerData));
  decoder->setTokenizer(tokenizer);
  auto input = std::make_shared<RecordedInput>(speechLike(8.0));

  std::atomic<int> changes{0};
  auto transcriber = std::make_shared<AudioStreamTranscriber>(
      encoder, extractor, std::make_shared<SegmentSeeker>(), decoder, tokenizer, input, DecodingOptions(), 2,
      0.3f, 60, true,
      [&](const AudioStreamTranscriber::State& before, const AudioStreamTranscriber::State& after) {
        if (before != after) ++changes;
      },
      [] { return true; });

  // Bounds only, generous for slow builds (sanitizers) on loaded machines: each wait ends when its state is
  // reached.
  const auto waitFor = [&](const auto& reached) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!reached(transcriber->state()) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
  };
  std::thread loop([&] { transcriber->startStreamTranscription(); });
  waitFor([](const AudioStreamTranscriber::State& s) { return !s.confirmedSegments.empty(); });
  transcriber->startStreamTranscription();  // already running: returns at once
  // The loop looks at the (unchanged) buffer again: nothing new, so it waits.
  waitFor([](const AudioStreamTranscriber::State& s) { return s.currentText == "Waiting for speech..."; });
  transcriber->stopStreamTranscription();
  loop.join();

  const auto state = transcriber->state();
  EXPECT_EQ(input->starts.load(), 1);
  EXPECT_FALSE(state.isRecording);
  EXPECT_EQ(state.lastBufferSize, 128000);
  // Windows at 0, 2.5 and 5.0 s: six segments, the newest two stay unconfirmed.
  ASSERT_EQ(state.confirmedSegments.size(), 4u);
  EXPECT_NEAR(state.confirmedSegments.back().end, 5.0f, 1e-3);
  EXPECT_NEAR(state.lastConfirmedSegmentEndSeconds, 5.0f, 1e-3);
  ASSERT_EQ(state.unconfirmedSegments.size(), 2u);
  EXPECT_NEAR(state.unconfirmedSegments.back().end, 7.5f, 1e-3);
  EXPECT_EQ(state.currentText, "Waiting for speech...");
  EXPECT_FALSE(state.bufferEnergy.empty());
  EXPECT_GT(changes.load(), 4);
}

}  // namespace
