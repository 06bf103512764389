// The published Silero network, wrapped into the detector's bundle by tools/modelgen, on real speech: our
// runtime against the reference computed from the published file alone, and speech ranges on espeak-ng
// sentences separated by planned silences, at several levels, clean and over steady noise.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <vector>

#include "Platform/Foundation/FileSystem.hpp"
#include "Platform/Foundation/Json.hpp"
#include "Sonarch/ModelNames.hpp"
#include "Sonarch/VAD/VadManager.hpp"
#include "tests/Sonarch/SonarchTestSupport.hpp"
#include "tests/support/ModelReference.hpp"
#include "tests/support/Prerequisites.hpp"

using namespace Sonarch;
namespace fs = std::filesystem;

namespace {

// Output folder of the modelgen_silero_vad target: the wrapped bundle, the reference cases and the
// spoken recordings with their manifest.
const fs::path generated = fs::path(TONWICK_BINARY_DIR) / "modelgen/silero-vad";

class SileroSpeech : public ::testing::Test {
 protected:
  void SetUp() override {
    TONWICK_REQUIRE(fs::exists(generated / ModelNames::VAD::sileroVadFile),
                    "the wrapped Silero VAD bundle (build the modelgen_silero_vad target)", "python3-onnx");
    TONWICK_REQUIRE(fs::exists(generated / "speech/speech.json"),
                    "the spoken VAD test recordings (build the modelgen_silero_vad target)", "espeak-ng");
    manager = std::make_unique<VadManager>(VadConfig{},
                                           ml::Model::load(generated / ModelNames::VAD::sileroVadFile));
  }
  std::unique_ptr<VadManager> manager;
};

}  // namespace

TEST_F(SileroSpeech, RuntimeEqualsThePublishedFileStepByStep) {
  // Inputs and expected outputs computed from the published network file.
  const auto folder = generated / "silero-vad-unified-256ms-v6.0.0.reference";
  const auto cases = testsupport::readReference(folder);
  ASSERT_GE(cases.size(), 10u);
  const auto model = ml::Model::load(generated / ModelNames::VAD::sileroVadFile);
  double worst = 0;
  for (const auto& c : cases) {
    ml::DictionaryFeatureProvider inputs;
    // Each case supplies every input itself, so each step is checked on its own, not through the
    // detector's state handling.
    for (const auto& [name, array] : c.inputs) inputs.set(name, array);
    const auto outputs = model->prediction(inputs);
    for (const auto& [name, expected] : c.outputs) {
      const auto actual = outputs.multiArray(name);
      ASSERT_EQ(actual.status, ml::FeatureProvider::Lookup::found) << name;
      const double excess = testsupport::worstExcess(actual.array, expected, 0.0);
      worst = std::max(worst, excess);
      // Every output must stay within 1e-4 of the reference; the largest gap is printed below.
      EXPECT_LE(excess, 1e-4) << c.name << " " << name;
    }
  }
  std::printf("largest difference from the published file: %.2e\n", worst);

  // The detector over the clip's file gives the same probabilities, window by window.
  const auto results =
      manager->process(fs::path(TONWICK_SOURCE_DIR) / "tests/data/silero-vad/speech-16k.wav");
  // The clip may yield more windows than there are reference cases; only the first cases.size()
  // windows are compared, against the first value of "vad_output".
  ASSERT_GE(results.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i)
    EXPECT_NEAR(results[i].probability, cases[i].outputs.at("vad_output").getLinear(0), 1e-4)
        << "window " << i;
}

TEST_F(SileroSpeech, SpeechRangesFollowThePlannedOnes) {
  // Each recording lists a name, a float file, its sample count and planned speech ranges as
  // [start, end] sample pairs at 16 kHz.
  const auto manifest = foundation::parseJson(foundation::readFile(generated / "speech/speech.json"));
  auto exact = VadSegmentationConfig::defaultConfig();
  exact.speechPadding = 0;  // the planned ranges are the speech itself
  double worstStart = 0, worstEnd = 0;
  int recordings = 0;
  for (const auto& recording : manifest.at("recordings")) {
    const auto name = recording.at("name").get<std::string>();
    const auto audio =
        sonarchtest::readFloatFile(generated / "speech" / recording.at("file").get<std::string>());
    // A length mismatch means a stale or truncated recording, so the test stops here.
    ASSERT_EQ(static_cast<std::int64_t>(audio.size()), recording.at("samples").get<std::int64_t>()) << name;
    const auto planned = recording.at("speech");
    // Recordings without planned speech are checked with the default settings, padding included.
    if (planned.empty()) {
      // Silence, white noise and mains hum: no speech at all, whatever the settings.
      EXPECT_TRUE(manager->segmentSpeech(audio).empty()) << name;
      continue;
    }
    ++recordings;
    // With padding 0 the found boundaries compare directly with the bare planned speech.
    const auto segments = manager->segmentSpeech(audio, exact);
    ASSERT_EQ(segments.size(), planned.size()) << name;
    for (std::size_t i = 0; i < segments.size(); ++i) {
      // Dividing sample indices by 16000 gives seconds.
      const double start = planned[i][0].get<double>() / 16000, end = planned[i][1].get<double>() / 16000;
      const double startError = segments[i].startTime - start, endError = segments[i].endTime - end;
      std::printf("%-14s sentence %zu: planned %6.3f-%6.3f s, found %6.3f-%6.3f s (%+4.0f / %+4.0f ms)\n",
                  name.c_str(), i, start, end, segments[i].startTime, segments[i].endTime, startError * 1000,
                  endError * 1000);
      // Each boundary must fall within 100 ms of the plan.
      EXPECT_LE(std::fabs(startError), 0.1) << name << " sentence " << i;
      EXPECT_LE(std::fabs(endError), 0.1) << name << " sentence " << i;
      worstStart = std::max(worstStart, std::fabs(startError));
      worstEnd = std::max(worstEnd, std::fabs(endError));
    }
  }
  // At least six recordings with speech must be checked, so an emptied or shortened manifest
  // cannot pass.
  EXPECT_GE(recordings, 6);
  std::printf("largest boundary errors: start %.0f ms, end %.0f ms\n", worstStart * 1000, worstEnd * 1000);
}

TEST_F(SileroSpeech, FilesAtOtherRatesAreConverted) {
  const auto audio = sonarchtest::readFloatFile(generated / "speech/medium.f32");
  ASSERT_FALSE(audio.empty());
  // The recording at 44.1 kHz (linear interpolation is plenty for speech under 4 kHz of interest here).
  std::vector<float> resampled(static_cast<std::size_t>(static_cast<double>(audio.size()) * 44100 / 16000));
  for (std::size_t i = 0; i < resampled.size(); ++i) {
    // Output sample i reads source position i × 16000/44100 and mixes samples k and k+1 by the
    // fractional part.
    const double at = static_cast<double>(i) * 16000 / 44100;
    const auto k = static_cast<std::size_t>(at);
    const double f = at - static_cast<double>(k);
    // Past the end the last source sample is reused, so the read never leaves the buffer.
    const float next = k + 1 < audio.size() ? audio[k + 1] : audio[k];
    resampled[i] = static_cast<float>(audio[k] * (1 - f) + next * f);
  }
  const auto file = fs::temp_directory_path() / ("tonwick-vad-44k-" + std::to_string(::getpid()) + ".wav");
  sonarchtest::writeFloatWav(file, 44100, 1, resampled);
  const auto fromFile = manager->process(file);
  // The file is removed right after use, so a failing assertion below leaves nothing behind.
  fs::remove(file);
  const auto direct = manager->process(std::span<const float>(audio));
  // Rounding in the rate conversion can change the length slightly, so the window counts may
  // differ by one.
  ASSERT_NEAR(static_cast<double>(fromFile.size()), static_cast<double>(direct.size()), 1.0);
  const auto length = static_cast<std::int64_t>(audio.size());
  // Segments are built from the per-window results with the length in 16 kHz samples, and both
  // paths must give the same count.
  EXPECT_EQ(manager->segmentSpeech(fromFile, length).size(), manager->segmentSpeech(direct, length).size());

  // The same as a buffer at 44.1 kHz in memory.
  audio::PCMBuffer buffer(audio::Format::standard(44100, 1), static_cast<std::uint32_t>(resampled.size()));
  buffer.setFrameLength(static_cast<std::uint32_t>(resampled.size()));
  std::copy(resampled.begin(), resampled.end(), buffer.floatChannelData(0));
  const auto fromBuffer = manager->process(buffer);
  ASSERT_NEAR(static_cast<double>(fromBuffer.size()), static_cast<double>(direct.size()), 1.0);
  EXPECT_EQ(manager->segmentSpeech(fromBuffer, length).size(), manager->segmentSpeech(direct, length).size());
}

TEST_F(SileroSpeech, DebugModeIsCarriedAndChangesNothing) {
  // Only debugMode differs from the default manager.
  VadConfig debug;
  debug.debugMode = true;
  VadManager debugging(debug, ml::Model::load(generated / ModelNames::VAD::sileroVadFile));
  // Both accessors report the setting, and the default manager's is off.
  EXPECT_TRUE(debugging.config().debugMode);
  EXPECT_TRUE(debugging.currentConfig().debugMode);
  EXPECT_FALSE(manager->config().debugMode);

  // Speech over noise, so that windows on both sides of the threshold and several segments are compared.
  const auto audio = sonarchtest::readFloatFile(generated / "speech/medium-noise.f32");
  ASSERT_FALSE(audio.empty());
  const auto plain = manager->process(std::span<const float>(audio));
  const auto traced = debugging.process(std::span<const float>(audio));
  ASSERT_EQ(traced.size(), plain.size());
  for (std::size_t i = 0; i < plain.size(); ++i) {
    // Exact equality: debug mode must not alter any value.
    EXPECT_EQ(traced[i].probability, plain[i].probability) << "window " << i;
    EXPECT_EQ(traced[i].isVoiceActive, plain[i].isVoiceActive) << "window " << i;
  }
  const auto length = static_cast<std::int64_t>(audio.size());
  const auto segments = manager->segmentSpeech(plain, length);
  const auto tracedSegments = debugging.segmentSpeech(traced, length);
  ASSERT_EQ(tracedSegments.size(), segments.size());
  ASSERT_FALSE(segments.empty());
  for (std::size_t i = 0; i < segments.size(); ++i) {
    EXPECT_EQ(tracedSegments[i].startTime, segments[i].startTime);
    EXPECT_EQ(tracedSegments[i].endTime, segments[i].endTime);
  }

  // Streaming gives the same events at the same samples.
  auto state = VadManager::makeStreamState(), tracedState = VadManager::makeStreamState();
  int events = 0;
  // Only whole 4096-sample chunks are fed; any shorter tail is left out.
  for (std::size_t at = 0; at + 4096 <= audio.size(); at += 4096) {
    const std::span<const float> chunk(audio.data() + at, 4096);
    const auto step = manager->processStreamingChunk(chunk, state);
    const auto tracedStep = debugging.processStreamingChunk(chunk, tracedState);
    EXPECT_EQ(tracedStep.probability, step.probability);
    ASSERT_EQ(tracedStep.event.has_value(), step.event.has_value()) << "at sample " << at;
    if (step.event) {
      ++events;
      EXPECT_EQ(tracedStep.event->kind, step.event->kind);
      EXPECT_EQ(tracedStep.event->sampleIndex, step.event->sampleIndex);
    }
    // Each manager continues from its own state.
    state = step.state;
    tracedState = tracedStep.state;
  }
  // At least two events must occur, so the comparison covers more than one.
  EXPECT_GE(events, 2);
}
