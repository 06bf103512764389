// The detector's plumbing and streaming events, through scripted bundles with the voice-activity contract
// (tools/modelgen/silero_vad_bundle.py): the probability is the window's last sample, the new hidden state
// the first 128 samples of "audio_input", the new cell state the given one plus 1.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <vector>

#include "Platform/Foundation/FileSystem.hpp"
#include "Platform/Foundation/Logging.hpp"
#include "Sonarch/ModelNames.hpp"
#include "Sonarch/VAD/VadManager.hpp"
#include "tests/Platform/ML/OnnxBuilder.hpp"
#include "tests/support/Prerequisites.hpp"

using namespace Sonarch;
namespace fs = std::filesystem;

namespace {

// Bundles are built by the modelgen_silero_vad target under the build tree; "renamed" and
// "short-state" differ from "plain" in output names and state length, as their tests below show.
fs::path scriptedBundle(const std::string& variant) {
  return fs::path(TONWICK_BINARY_DIR) / "modelgen/silero-vad/scripted" / variant /
         ModelNames::VAD::sileroVadFile;
}

class VadDetector : public ::testing::Test {
 protected:
  void SetUp() override {
    TONWICK_REQUIRE(fs::exists(scriptedBundle("plain")),
                    "the scripted voice-activity bundle (build the modelgen_silero_vad target)",
                    "python3-onnx");
    // The default VadConfig threshold of 0.85 is what the isVoiceActive checks below rely on.
    manager = std::make_unique<VadManager>(VadConfig{}, ml::Model::load(scriptedBundle("plain")));
  }
  std::unique_ptr<VadManager> manager;
};

std::vector<float> filled(std::size_t count, float value) {
  return std::vector<float>(count, value);
}

}  // namespace

TEST_F(VadDetector, FitsChunksToOneWindowAndCarriesContextAndState) {
  std::vector<float> hundred(100);
  for (std::size_t i = 0; i < hundred.size(); ++i) hundred[i] = 0.001f * static_cast<float>(i);
  // Samples 0, 0.001, …, 0.099 with no state given start from zero context, hidden and cell state.
  const auto first = manager->processChunk(hundred);
  const float last = hundred.back();
  EXPECT_FLOAT_EQ(first.probability, last);  // extended with copies of its last sample
  // The next context is the window's last 64 samples, and after padding all of them equal 0.099.
  EXPECT_EQ(first.outputState.context, filled(64, last));
  // The model saw 64 zeros of context, then the chunk.
  EXPECT_EQ(
      std::vector<float>(first.outputState.hiddenState.begin(), first.outputState.hiddenState.begin() + 64),
      filled(64, 0.0f));
  // audio_input is 64 context values followed by the chunk, so hidden[64 + 63] is chunk sample 63
  // (0.063), not padding.
  EXPECT_FLOAT_EQ(first.outputState.hiddenState[64 + 63], hundred[63]);
  // The cell state is the given one plus 1, and this call started from zeros.
  EXPECT_EQ(first.outputState.cellState, filled(128, 1.0f));

  std::vector<float> long5000 = filled(5000, 0.2f);
  long5000[4095] = 0.6f;
  // The 5000-sample chunk is cut to 4096, so sample 4095 (0.6) is the window's last and samples
  // from 4096 on are ignored.
  const auto second = manager->processChunk(long5000, first.outputState);
  EXPECT_FLOAT_EQ(second.probability, 0.6f);  // only the first 4096 samples are used
  EXPECT_EQ(
      std::vector<float>(second.outputState.hiddenState.begin(), second.outputState.hiddenState.begin() + 64),
      filled(64, last));  // the previous window's context came first
  // A cell state of 2 after two calls shows the first result's state was carried in.
  EXPECT_EQ(second.outputState.cellState, filled(128, 2.0f));
  // 0.6 is below the default threshold of 0.85.
  EXPECT_FALSE(second.isVoiceActive);

  // An empty chunk yields probability 0 instead of an exception.
  const auto empty = manager->processChunk({});
  EXPECT_FLOAT_EQ(empty.probability, 0.0f);

  // 0.85 is voice, 0.849 is not.
  EXPECT_TRUE(manager->processChunk(filled(4096, 0.85f)).isVoiceActive);
  // The threshold is inclusive: a probability equal to 0.85 counts as voice.
  EXPECT_FALSE(manager->processChunk(filled(4096, 0.849f)).isVoiceActive);
}

TEST_F(VadDetector, WholeAudioRunsOneCallPerWindowWithTheStateThreaded) {
  auto samples = filled(10000, 0.3f);
  samples[4095] = 0.9f;
  // 10000 samples make windows of 4096, 4096 and 1808 (10000 − 8192); the last one is padded with
  // its final 0.3.
  const auto results = manager->process(std::span<const float>(samples));
  ASSERT_EQ(results.size(), 3u);  // 4096, 4096, 1808
  // Sample 4095 is the last sample of the first window, so that window reports 0.9.
  EXPECT_FLOAT_EQ(results[0].probability, 0.9f);
  EXPECT_FLOAT_EQ(results[2].probability, 0.3f);
  // One increment per window gives 3.0 after three windows, so process passes each window's state
  // to the next.
  EXPECT_EQ(results[2].outputState.cellState, filled(128, 3.0f));
  EXPECT_TRUE(manager->process(std::span<const float>()).empty());

  // Samples that are not numbers are refused before they reach the recurrent state, wherever they lie.
  struct Bad {
    std::size_t count, at;
    float value;
  };
  const float inf = std::numeric_limits<float>::infinity();
  // The bad value sits mid-audio, at the very last sample, at the end of a partial window (10007 =
  // 2 × 4096 + 1815) and inside audio shorter than one window.
  for (const Bad& bad : {Bad{10000, 5000, std::nanf("")}, Bad{10000, 9999, inf}, Bad{10007, 10006, -inf},
                         Bad{7, 3, std::nanf("")}}) {
    SCOPED_TRACE(std::to_string(bad.count) + " samples, " + std::to_string(bad.value) + " at " +
                 std::to_string(bad.at));
    auto audio = filled(bad.count, 0.3f);
    audio[bad.at] = bad.value;
    try {
      manager->process(std::span<const float>(audio));
      FAIL() << "a sample that is not a finite number was accepted";
    } catch (const VadError& error) {
      // Bad samples are reported as invalidAudioData, not as a model failure.
      EXPECT_EQ(error.errorCase(), VadError::Case::invalidAudioData);
    }
  }
}

TEST_F(VadDetector, OutputsAreFoundByContainedNamesAndShortStatesRefused) {
  TONWICK_REQUIRE(fs::exists(scriptedBundle("renamed")), "the scripted voice-activity bundles",
                  "python3-onnx");
  // This bundle's outputs carry other names, yet the probability is still the window's last
  // sample, 0.5.
  VadManager renamed(VadConfig{}, ml::Model::load(scriptedBundle("renamed")));
  EXPECT_FLOAT_EQ(renamed.processChunk(filled(4096, 0.5f)).probability, 0.5f);

  // This bundle returns 64-value states; the manager refuses a state shorter than 128 values as
  // modelProcessingFailed.
  VadManager shortState(VadConfig{}, ml::Model::load(scriptedBundle("short-state")));
  try {
    shortState.processChunk(filled(4096, 0.5f));
    FAIL() << "a 64-value state was accepted";
  } catch (const VadError& error) {
    EXPECT_EQ(error.errorCase(), VadError::Case::modelProcessingFailed);
    EXPECT_NE(std::string(error.what()).find("fewer than 128"), std::string::npos) << error.what();
  }

  // Without a model the manager reports itself unavailable and throws on a chunk, yet empty audio
  // still gives an empty result without throwing.
  VadManager none(VadConfig{}, std::shared_ptr<ml::Model>());
  EXPECT_FALSE(none.isAvailable());
  EXPECT_THROW(none.processChunk(filled(4096, 0.5f)), VadError);
  EXPECT_TRUE(none.process(std::span<const float>()).empty());
}

// A model that lacks one of the three outputs: the probability, the new hidden state or the new cell state
// (checked in that order) is named in an error line and in the error.
TEST_F(VadDetector, AMissingOutputIsNamed) {
  // One generated model per case, each in a folder named after the output it lacks.
  foundation::TemporaryDirectory dir{"sonarch-vad"};
  const struct {
    const char* missing;
    const char* line;
    const char* error;
  } cases[] = {
      {"vad_output", "No vad output found", "No VAD output"},
      {"new_hidden_state", "No new hidden state output found", "No new hidden state output"},
      {"new_cell_state", "No new cell state output found", "No new cell state output"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.missing);
    constexpr int kFloat = onnx::TensorProto::FLOAT;
    mltest::OnnxBuilder b;
    // The inputs mirror the detector's: 4160 = 64 context values + 4096 window samples, plus two
    // 128-value states; the constant "half" supplies a probability of 0.5.
    b.input("audio_input", kFloat, {1, 4160}).input("hidden_state", kFloat, {1, 128});
    b.input("cell_state", kFloat, {1, 128}).floats("half", {1, 1}, {0.5f});
    const std::pair<std::string, std::string> outputs[] = {
        {"vad_output", "half"}, {"new_hidden_state", "hidden_state"}, {"new_cell_state", "cell_state"}};
    // Each present output is an Identity copy of its source, so skipping one leaves exactly that
    // output missing.
    for (const auto& [name, source] : outputs) {
      if (name == c.missing) continue;
      b.node("Identity", {source}, {name});
      b.output(name, kFloat, {1, name == "vad_output" ? 1 : 128});
    }
    const auto file = dir.path() / c.missing / "model.onnx";
    b.write(file);
    // The model is compiled into its case's own folder before loading.
    VadManager incomplete(VadConfig{}, ml::Model::load(ml::Model::compile(file, file.parent_path())));
    auto sink = std::make_shared<foundation::CapturingLogSink>();
    // The sink is installed after the model is loaded, so the error line checked below comes from
    // processChunk.
    foundation::ScopedLogSink scopedSink(sink);
    try {
      incomplete.processChunk(filled(4096, 0.5f));
      ADD_FAILURE() << "a model without the output was accepted";
    } catch (const VadError& error) {
      EXPECT_EQ(error.errorCase(), VadError::Case::modelProcessingFailed);
      // The expected message repeats the "Model processing failed: " prefix before the text naming
      // the output.
      EXPECT_EQ(std::string(error.what()),
                std::string("Model processing failed: Model processing failed: ") + c.error);
    }
    EXPECT_TRUE(sink->contains(c.line, foundation::LogLevel::error));
  }
}

TEST_F(VadDetector, LoadsTheBundleFromTheModelsFolder) {
  // The process id keeps the folder apart from other test runs.
  const auto base = fs::temp_directory_path() / ("tonwick-vad-" + std::to_string(::getpid()));
  const auto folder = base / "Models" / "silero-vad-coreml";
  fs::create_directories(folder);
  fs::copy(scriptedBundle("plain"), folder / ModelNames::VAD::sileroVadFile, fs::copy_options::recursive);
  // Built from a base directory, the manager finds the bundle under Models/silero-vad-coreml
  // there.
  VadManager loaded(VadConfig{}, base);
  EXPECT_TRUE(loaded.isAvailable());
  EXPECT_FLOAT_EQ(loaded.processChunk(filled(4096, 0.25f)).probability, 0.25f);
  // The EXPECT checks above do not abort, so this cleanup still runs when they fail.
  fs::remove_all(base);
}

TEST_F(VadDetector, StreamingEvents) {
  struct Step {
    float probability;
    int event;  // 0 none, 1 start, 2 end
    std::int64_t sample;
  };
  struct Case {
    const char* what;
    std::vector<Step> steps;
  };
  // Worked numbers with the defaults (negative threshold 0.7, padding 1600 samples, a minimum
  // silence longer than three windows): silence from chunk 1 opens a pending end at 4096; at chunk
  // 4, starting at 16384, the pause is 12288 samples, so the end lands at 4096 + 1600 = 5696. A
  // start after a silent chunk 0 lands at 4096 − 1600 = 2496; in the third case the pause opens at
  // 16384 and ends at chunk 7, giving 17984.
  const Case cases[] = {
      {"speech, then silence from the second chunk",
       {{0.9f, 1, 0}, {0.2f, 0, 0}, {0.2f, 0, 0}, {0.2f, 0, 0}, {0.2f, 2, 5696}, {0.2f, 0, 0}}},
      {"a value between the thresholds keeps the pending end",
       {{0.9f, 1, 0}, {0.2f, 0, 0}, {0.75f, 0, 0}, {0.2f, 0, 0}, {0.2f, 2, 5696}}},
      {"speech resuming clears the pending end",
       {{0.1f, 0, 0},
        {0.9f, 1, 2496},
        {0.2f, 0, 0},
        {0.9f, 0, 0},
        {0.2f, 0, 0},
        {0.2f, 0, 0},
        {0.2f, 0, 0},
        {0.2f, 2, 17984}}},
  };
  for (const auto& c : cases) {
    auto state = VadManager::makeStreamState();
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const auto& step = c.steps[i];
      // With true the event carries a time; the check below expects sample/16000 rounded to
      // hundredths, e.g. 5696 → 0.36 s.
      const auto result = manager->processStreamingChunk(filled(4096, step.probability), state,
                                                         VadSegmentationConfig::defaultConfig(), true, 2);
      EXPECT_FLOAT_EQ(result.probability, step.probability);
      // processedSamples counts every sample handed in, 4096 per chunk.
      EXPECT_EQ(result.state.processedSamples, static_cast<std::int64_t>(4096 * (i + 1)));
      if (step.event == 0) {
        EXPECT_FALSE(result.event) << c.what << ", chunk " << i;
      } else {
        ASSERT_TRUE(result.event) << c.what << ", chunk " << i;
        EXPECT_EQ(result.event->isStart(), step.event == 1) << c.what << ", chunk " << i;
        EXPECT_EQ(result.event->sampleIndex, step.sample) << c.what << ", chunk " << i;
        ASSERT_TRUE(result.event->time);
        EXPECT_DOUBLE_EQ(*result.event->time, std::round(static_cast<double>(step.sample) / 160.0) / 100.0);
      }
      // Each call continues from the state it is given, so the returned state is fed into the next
      // chunk.
      state = result.state;
    }
  }
  // Without seconds the event has no time.
  const auto start = manager->processStreamingChunk(filled(4096, 0.9f), VadManager::makeStreamState());
  ASSERT_TRUE(start.event);
  EXPECT_FALSE(start.event->time);
}
