// Short audio and audio that ends in silence, with the small trained speech model: a window shorter than
// the model's 30 s is padded with silence, which the model times as a silent stretch up to 30.00; no
// segment of a transcription ends after its audio, and the stream transcriber never confirms past the
// audio it has heard.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "Parlatrix/Core/Audio/AudioProcessor.hpp"
#include "Parlatrix/Core/AudioStreamTranscriber.hpp"
#include "Parlatrix/Core/Parlatrix.hpp"
#include "Platform/Foundation/FileSystem.hpp"
#include "tests/Parlatrix/Speech/TrainedEngine.hpp"
#include "tests/support/Prerequisites.hpp"
#include "tests/support/SanitizerTime.hpp"
#include "tests/support/TrainedSpeech.hpp"

using namespace Parlatrix;
namespace speech = testsupport::trainedspeech;
namespace fs = std::filesystem;

namespace {

// `speechSeconds` of the held-out English file from its start, then `silenceSeconds` of zeros.
std::vector<float> speechThenSilence(double speechSeconds, double silenceSeconds) {
  const auto file = speech::heldOut("en");
  auto samples = AudioProcessor::loadAudioAsFloatArray(file.path.string());
  samples.resize(std::min(samples.size(), std::size_t(speechSeconds * 16000)));
  samples.resize(samples.size() + std::size_t(silenceSeconds * 16000), 0.0f);
  return samples;
}

// Live input that has already captured its samples (no sound server needed).
class RecordedInput : public AudioProcessor {
 public:
  explicit RecordedInput(std::vector<float> samples) : samples_(std::move(samples)) {}
  std::vector<float> audioSamples() const override { return samples_; }
  std::size_t audioSampleCount() const override { return samples_.size(); }
  std::vector<float> relativeEnergy() const override {
    return std::vector<float>(samples_.size() / 1600, 1.0f);
  }
  std::uint64_t startRecordingLive(std::optional<std::uint32_t>, AudioBufferCallback callback) override {
    if (callback) callback(samples_);
    return 1;
  }
  void stopRecording() override {}
  void stopCapture(std::uint64_t) override {}

 private:
  std::vector<float> samples_;
};

class PaddedWindows : public testing::Test {
 protected:
  static void TearDownTestSuite() { suite.release(); }
  void SetUp() override { suite.require("padded-windows"); }

  static inline trainedengine::SuiteEngine suite;
  static inline std::shared_ptr<Parlatrix::Parlatrix>& engine = suite.engine;
};

}  // namespace

TEST_F(PaddedWindows, NoSegmentEndsAfterTheAudio) {
  struct Case {
    const char* name;
    double speech, silence;
  };
  const Case cases[] = {
      {"a few seconds of speech", 3.4, 0},
      {"speech, then silence inside one window", 3.56, 5.3},
      {"speech, then silence over a window's end", 12.0, 25.0},
      {"silence alone", 0, 4.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto samples = speechThenSilence(c.speech, c.silence);
    const float seconds = float(samples.size()) / 16000;
    for (const auto& options : {DecodingOptions({.language = "en"}),
                                DecodingOptions({.language = "en", .usePrefillPrompt = false})}) {
      const auto results = engine->transcribe(std::span<const float>(samples), options);
      ASSERT_EQ(results.size(), 1u);
      for (const auto& s : results[0]->segments()) {
        EXPECT_LE(s.start, s.end) << s.text;
        EXPECT_LE(s.end, seconds + 1e-3f) << "[" << s.start << " - " << s.end << "] '" << s.text << "'";
      }
      if (c.speech > 0) {
        EXPECT_FALSE(speech::normalizedWords(results[0]->text()).empty()) << "the speech got no words";
      }
    }
  }
}

// With every segment confirmed at once, a pass over speech followed by silence confirms no further than
// the audio heard: the next pass starts inside it, not up to 30 s later.
TEST_F(PaddedWindows, TheStreamNeverConfirmsPastItsAudio) {
  const auto samples = speechThenSilence(3.56, 5.3);
  const float seconds = float(samples.size()) / 16000;
  auto transcriber = std::make_shared<AudioStreamTranscriber>(
      engine->audioEncoder(), engine->featureExtractor(), engine->segmentSeeker(), engine->textDecoder(),
      engine->tokenizer(), std::make_shared<RecordedInput>(samples),
      DecodingOptions({.language = "en", .usePrefillPrompt = false}), 0, 0.3f, 60, false,
      AudioStreamTranscriber::StateChangeCallback{}, [] { return true; });
  std::thread loop([&] { transcriber->startStreamTranscription(); });
  const auto deadline =
      std::chrono::steady_clock::now() + testsupport::sanitizerScaled(std::chrono::seconds(120));
  while (transcriber->state().confirmedSegments.empty() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  transcriber->stopStreamTranscription();
  loop.join();
  const auto state = transcriber->state();
  ASSERT_FALSE(state.confirmedSegments.empty());
  EXPECT_LE(state.lastConfirmedSegmentEndSeconds, seconds + 1e-3f);
  for (const auto& s : state.confirmedSegments)
    EXPECT_LE(s.end, seconds + 1e-3f) << "[" << s.start << " - " << s.end << "] '" << s.text << "'";
}
