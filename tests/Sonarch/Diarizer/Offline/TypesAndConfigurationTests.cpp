// Result types, timings, configuration validation and the offline error texts.

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "Sonarch/Diarizer/Core/DiarizerTypes.hpp"
#include "Sonarch/Diarizer/Offline/Core/OfflineDiarizerTypes.hpp"

namespace {

using namespace Sonarch;
using Case = OfflineDiarizationError::Case;

// Two segments built from the same arguments still get different ids, so an id is made anew by
// each construction and never comes from the contents. The duration is end minus start with no
// clamp: start 3 and end 1 give -2, not 0.
TEST(DiarizerTypes, SegmentsGetFreshIdsAndUnclampedDurations) {
  TimedSpeakerSegment a("S1", {}, 3.0f, 1.0f, 0.5f);
  TimedSpeakerSegment b("S1", {}, 3.0f, 1.0f, 0.5f);
  EXPECT_NE(a.id, b.id);
  EXPECT_FLOAT_EQ(a.durationSeconds(), -2.0f);
}

// All-zero timings give no percentages at all, rather than a division by a zero total, and the
// bottleneck then falls back to the first stage's name.
TEST(DiarizerTypes, TimingsTotalsPercentagesAndBottleneck) {
  PipelineTimings zeros(0, 0, 0, 0, 0, 0);
  EXPECT_EQ(zeros.totalProcessingSeconds, 0);
  EXPECT_TRUE(zeros.stagePercentages().empty());
  EXPECT_EQ(zeros.bottleneckStage(), "Model Compilation");

  // The total of 10 is the sum of all six values; the inference total of 7 is 3 + 4 here, the
  // segmentation and embedding values, while the last two are zero. Each percentage is a stage's
  // share of 10, so 4 seconds are 40%.
  PipelineTimings t(1, 2, 3, 4, 0, 0);
  EXPECT_DOUBLE_EQ(t.totalInferenceSeconds, 7);
  EXPECT_DOUBLE_EQ(t.totalProcessingSeconds, 10);
  const auto p = t.stagePercentages();
  EXPECT_DOUBLE_EQ(p.at("Model Compilation"), 10);
  EXPECT_DOUBLE_EQ(p.at("Audio Loading"), 20);
  EXPECT_DOUBLE_EQ(p.at("Segmentation"), 30);
  EXPECT_DOUBLE_EQ(p.at("Embedding Extraction"), 40);
  EXPECT_DOUBLE_EQ(p.at("Post Processing"), 0);
  EXPECT_EQ(t.bottleneckStage(), "Embedding Extraction");
  // Segmentation and the fifth value tie at 5, and Segmentation is still the answer.
  EXPECT_EQ(PipelineTimings(0, 0, 5, 1, 5, 0).bottleneckStage(), "Segmentation");
}

// Decoding reads the stored totals back as they are and does not recompute them from the stages,
// so 99 survives even though the stages sum to something else.
TEST(DiarizerTypes, TimingsDecodeKeepsStoredTotalsAndNeedsEveryKey) {
  auto json = PipelineTimings(1, 1, 1, 1, 1, 1).toJson();
  json["totalInferenceSeconds"] = 99.0;
  EXPECT_DOUBLE_EQ(PipelineTimings::fromJson(json).totalInferenceSeconds, 99.0);
  json.erase("totalInferenceSeconds");
  // A missing key is an error, not a default.
  EXPECT_THROW(PipelineTimings::fromJson(json), foundation::JsonError);
  auto text = PipelineTimings(1, 1, 1, 1, 1, 1).toJson();
  text["segmentationSeconds"] = "1";
  // A number written as the string "1" is refused rather than converted.
  EXPECT_THROW(PipelineTimings::fromJson(text), foundation::JsonError);
}

// Defaults of the streaming diarizer's configuration, and its error text: a fixed prefix, then the
// payload.
TEST(DiarizerTypes, StreamingDefaultsAndErrorTexts) {
  const auto d = DiarizerConfig::defaultConfig();
  EXPECT_FLOAT_EQ(d.clusteringThreshold, 0.7f);
  EXPECT_EQ(d.numClusters, -1);
  EXPECT_FLOAT_EQ(d.chunkOverlap, 0.0f);
  EXPECT_STREQ(DiarizerError::processingFailed("x").what(), "Processing failed: x");
}

TEST(OfflineDiarizationError, DescriptionsArePrefixAndPayload) {
  // Each factory's text is a fixed prefix followed by its payload verbatim. An empty payload keeps
  // the trailing ": ", and the no-speech error takes no payload at all.
  const std::vector<std::pair<OfflineDiarizationError, std::string>> cases = {
      {OfflineDiarizationError::modelNotLoaded("offline-diarizer"), "Model not loaded: offline-diarizer"},
      {OfflineDiarizationError::invalidConfiguration(""), "Invalid configuration: "},
      {OfflineDiarizationError::invalidBatchSize("b"), "Invalid batch size: b"},
      {OfflineDiarizationError::processingFailed("p"), "Processing failed: p"},
      {OfflineDiarizationError::exportFailed("e"), "Failed to export data: e"},
      {OfflineDiarizationError::noSpeechDetected(), "No speech detected in audio"},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(error.what(), text);
}

// The default step of 32000 samples is a fifth of its 160000-sample window.
TEST(OfflineDiarizerConfig, DefaultPassesWithItsSampleCounts) {
  const auto config = OfflineDiarizerConfig::defaultConfig();
  EXPECT_NO_THROW(config.validate());
  EXPECT_EQ(config.samplesPerWindow(), 160000);
  EXPECT_EQ(config.samplesPerStep(), 32000);
  auto tiny = config;
  // 160000 × 0.000001 is 0.16 samples, which would truncate to 0; the step is still 1, so it never
  // drops below one sample.
  tiny.segmentation.stepRatio = 0.000001;
  EXPECT_EQ(tiny.samplesPerStep(), 1);
}

// Each row changes one or two settings of a fresh default configuration. It then expects either a
// pass or one error case with an exact message. The bounds show here: sqrt(2) passes but 2 fails,
// so the upper end is inclusive. 0 fails, so the lower end is exclusive. A batch of 32 passes and
// 33 fails, with the batch-size case rather than the configuration case. The messages print values
// with one decimal, as "0.0".
TEST(OfflineDiarizerConfig, ValidationRejectsTheFirstBadSettingInOrder) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Row {
    const char* name;
    std::function<void(OfflineDiarizerConfig&)> change;
    std::optional<Case> error;
    std::string message;
  };
  const std::vector<Row> rows = {
      {"threshold sqrt 2", [](auto& c) { c.clustering.threshold = 1.4142135623730951; }, std::nullopt, ""},
      {"threshold 1.2", [](auto& c) { c.clustering.threshold = 1.2; }, std::nullopt, ""},
      {"threshold 0", [](auto& c) { c.clustering.threshold = 0; }, Case::invalidConfiguration,
       "clustering.threshold must be within (0, sqrt(2)], got 0.0"},
      {"threshold before Fa",
       [](auto& c) {
         // Both settings are out of range here, yet the message names the threshold, so it is
         // checked before the warm-start factors.
         c.clustering.threshold = 2;
         c.clustering.warmStartFa = 0;
       },
       Case::invalidConfiguration, "clustering.threshold must be within (0, sqrt(2)], got 2.0"},
      {"Fa 0", [](auto& c) { c.clustering.warmStartFa = 0; }, Case::invalidConfiguration,
       "clustering warm-start Fa/Fb must be positive (Fa=0.0, Fb=0.8)"},
      {"window NaN", [nan](auto& c) { c.segmentation.windowDurationSeconds = nan; },
       Case::invalidConfiguration, "segmentation.windowDurationSeconds must be positive, got nan"},
      {"rate 0", [](auto& c) { c.segmentation.sampleRate = 0; }, Case::invalidConfiguration,
       "sampleRate must be positive"},
      {"step 1.5", [](auto& c) { c.segmentation.stepRatio = 1.5; }, Case::invalidConfiguration,
       "segmentation.stepRatio must be within (0, 1], got 1.5"},
      {"batch 0", [](auto& c) { c.embedding.batchSize = 0; }, Case::invalidBatchSize,
       "embeddingBatchSize must be > 0"},
      {"batch 33", [](auto& c) { c.embedding.batchSize = 33; }, Case::invalidBatchSize,
       "embeddingBatchSize must be <= 32 to fit PLDA batch limits"},
      {"batch 32", [](auto& c) { c.embedding.batchSize = 32; }, std::nullopt, ""},
      {"iterations 0", [](auto& c) { c.vbx.maxIterations = 0; }, Case::invalidConfiguration,
       "maxVBxIterations must be > 0, got 0"},
      {"tolerance NaN", [nan](auto& c) { c.vbx.convergenceTolerance = nan; }, Case::invalidConfiguration,
       "convergenceTolerance must be positive"},
      {"min segment", [](auto& c) { c.embedding.minSegmentDurationSeconds = -1; }, Case::invalidConfiguration,
       "embedding.minSegmentDuration must be >= 0"},
      {"gap", [](auto& c) { c.postProcessing.minGapDurationSeconds = -1; }, Case::invalidConfiguration,
       "minGapDuration must be >= 0"},
      {"on", [](auto& c) { c.segmentation.minDurationOn = -1; }, Case::invalidConfiguration,
       "segmentation.minDurationOn must be >= 0"},
      {"off", [](auto& c) { c.segmentation.minDurationOff = -1; }, Case::invalidConfiguration,
       "segmentation.minDurationOff must be >= 0"},
      {"onset 1.5", [](auto& c) { c.segmentation.speechOnsetThreshold = 1.5f; }, Case::invalidConfiguration,
       "speechOnsetThreshold must be within [0, 1], got 1.5"},
      {"offset 0.6", [](auto& c) { c.segmentation.speechOffsetThreshold = 0.6f; }, Case::invalidConfiguration,
       "speechOffsetThreshold must be within [0, speechOnsetThreshold], got 0.6"},
      {"infinite window", [](auto& c) { c.segmentation.windowDurationSeconds = INFINITY; },
       Case::invalidConfiguration, "samplesPerWindow is out of range"},
  };
  // A fresh default per row keeps one row's change from leaking into the next.
  for (const auto& row : rows) {
    auto config = OfflineDiarizerConfig::defaultConfig();
    row.change(config);
    // Rows without an error case must validate cleanly.
    if (!row.error) {
      EXPECT_NO_THROW(config.validate()) << row.name;
      continue;
    }
    // A row that validates without throwing is a failure of its own. Otherwise both the case and
    // the full message must match.
    try {
      config.validate();
      ADD_FAILURE() << row.name << ": passed";
    } catch (const OfflineDiarizationError& error) {
      EXPECT_EQ(error.errorCase(), *row.error) << row.name;
      EXPECT_EQ(error.message(), row.message) << row.name;
    }
  }
}

// Setting an exact count clears the range. Setting a range clears the exact count, and a range
// given without a maximum leaves the maximum unset.
TEST(OfflineDiarizerConfig, SpeakerCountHelpersReplaceTheRequest) {
  auto config = OfflineDiarizerConfig::defaultConfig().withSpeakers(2, 5);
  const auto exact = config.withSpeakersExactly(3);
  EXPECT_EQ(exact.clustering.numSpeakers, 3);
  EXPECT_FALSE(exact.clustering.minSpeakers);
  EXPECT_FALSE(exact.clustering.maxSpeakers);
  const auto min = exact.withSpeakers(2, std::nullopt);
  EXPECT_FALSE(min.clustering.numSpeakers);
  EXPECT_EQ(min.clustering.minSpeakers, 2);
  EXPECT_FALSE(min.clustering.maxSpeakers);
}

// Each flat shortcut writes its one nested field and reads it back; the flat initialiser stores every
// setting where its shortcut reaches.
TEST(OfflineDiarizerConfig, FlatShortcutsReachTheirNestedFields) {
  using Config = OfflineDiarizerConfig;
  // Each row sets one value through its flat shortcut, and the same value through the nested field
  // it should reach. Its predicate then reads the value back through the shortcut. Both overlap
  // rows reach the same nested flag, so each must read false through both names.
  const struct {
    const char* name;
    std::function<void(Config&)> throughShortcut, nested;
    std::function<bool(const Config&)> readsBack;
  } rows[] = {
      {"clusteringThreshold", [](Config& c) { c.clusteringThreshold() = 0.7; },
       [](Config& c) { c.clustering.threshold = 0.7; },
       [](const Config& c) { return c.clusteringThreshold() == 0.7; }},
      {"Fa", [](Config& c) { c.Fa() = 0.3; }, [](Config& c) { c.clustering.warmStartFa = 0.3; },
       [](const Config& c) { return c.Fa() == 0.3; }},
      {"Fb", [](Config& c) { c.Fb() = 0.9; }, [](Config& c) { c.clustering.warmStartFb = 0.9; },
       [](const Config& c) { return c.Fb() == 0.9; }},
      {"windowDuration", [](Config& c) { c.windowDuration() = 5.0; },
       [](Config& c) { c.segmentation.windowDurationSeconds = 5.0; },
       [](const Config& c) { return c.windowDuration() == 5.0; }},
      {"sampleRate", [](Config& c) { c.sampleRate() = 8000; },
       [](Config& c) { c.segmentation.sampleRate = 8000; },
       [](const Config& c) { return c.sampleRate() == 8000; }},
      {"segmentationStepRatio", [](Config& c) { c.segmentationStepRatio() = 0.5; },
       [](Config& c) { c.segmentation.stepRatio = 0.5; },
       [](const Config& c) { return c.segmentationStepRatio() == 0.5; }},
      {"segmentationMinDurationOn", [](Config& c) { c.segmentationMinDurationOn() = 0.25; },
       [](Config& c) { c.segmentation.minDurationOn = 0.25; },
       [](const Config& c) { return c.segmentationMinDurationOn() == 0.25; }},
      {"segmentationMinDurationOff", [](Config& c) { c.segmentationMinDurationOff() = 0.75; },
       [](Config& c) { c.segmentation.minDurationOff = 0.75; },
       [](const Config& c) { return c.segmentationMinDurationOff() == 0.75; }},
      {"speechOnsetThreshold", [](Config& c) { c.speechOnsetThreshold() = 0.6f; },
       [](Config& c) { c.segmentation.speechOnsetThreshold = 0.6f; },
       [](const Config& c) { return c.speechOnsetThreshold() == 0.6f; }},
      {"speechOffsetThreshold", [](Config& c) { c.speechOffsetThreshold() = 0.4f; },
       [](Config& c) { c.segmentation.speechOffsetThreshold = 0.4f; },
       [](const Config& c) { return c.speechOffsetThreshold() == 0.4f; }},
      {"embeddingBatchSize", [](Config& c) { c.embeddingBatchSize() = 8; },
       [](Config& c) { c.embedding.batchSize = 8; },
       [](const Config& c) { return c.embeddingBatchSize() == 8; }},
      {"embeddingExcludeOverlap", [](Config& c) { c.embeddingExcludeOverlap() = false; },
       [](Config& c) { c.embedding.excludeOverlap = false; },
       [](const Config& c) { return !c.embeddingExcludeOverlap() && !c.shouldExcludeOverlaps(); }},
      {"shouldExcludeOverlaps", [](Config& c) { c.shouldExcludeOverlaps() = false; },
       [](Config& c) { c.embedding.excludeOverlap = false; },
       [](const Config& c) { return !c.embeddingExcludeOverlap() && !c.shouldExcludeOverlaps(); }},
      {"minSegmentDuration", [](Config& c) { c.minSegmentDuration() = 2.0; },
       [](Config& c) { c.embedding.minSegmentDurationSeconds = 2.0; },
       [](const Config& c) { return c.minSegmentDuration() == 2.0; }},
      {"maxVBxIterations", [](Config& c) { c.maxVBxIterations() = 7; },
       [](Config& c) { c.vbx.maxIterations = 7; }, [](const Config& c) { return c.maxVBxIterations() == 7; }},
      {"convergenceTolerance", [](Config& c) { c.convergenceTolerance() = 0.01; },
       [](Config& c) { c.vbx.convergenceTolerance = 0.01; },
       [](const Config& c) { return c.convergenceTolerance() == 0.01; }},
      {"minGapDuration", [](Config& c) { c.minGapDuration() = 0.3; },
       [](Config& c) { c.postProcessing.minGapDurationSeconds = 0.3; },
       [](const Config& c) { return c.minGapDuration() == 0.3; }},
      {"embeddingExportPath", [](Config& c) { c.embeddingExportPath() = "/tmp/e.json"; },
       [](Config& c) { c.exportSettings.embeddingsPath = "/tmp/e.json"; },
       [](const Config& c) { return c.embeddingExportPath() == "/tmp/e.json"; }},
  };
  // These two configurations collect every row's change, so the flat initialiser can be compared
  // against all of them at once.
  Config allThroughShortcuts, allNested;
  for (const auto& row : rows) {
    Config viaShortcut, viaField;
    row.throughShortcut(viaShortcut);
    row.nested(viaField);
    // The row's value must differ from the default; otherwise a shortcut that wrote nothing would
    // still pass the equality below.
    EXPECT_FALSE(viaShortcut == Config::defaultConfig()) << row.name;
    EXPECT_TRUE(viaShortcut == viaField) << row.name;
    EXPECT_TRUE(row.readsBack(viaShortcut)) << row.name;
    // Later rows never touch a field an earlier row set, so accumulating all rows on one
    // configuration is meaningful.
    row.throughShortcut(allThroughShortcuts);
    row.nested(allNested);
  }
  // A flat initialiser with no fields set keeps every default.
  EXPECT_TRUE(Config::fromFlat({}) == Config::defaultConfig());
  const Config flat = Config::fromFlat({.clusteringThreshold = 0.7,
                                        .Fa = 0.3,
                                        .Fb = 0.9,
                                        .windowDuration = 5.0,
                                        .sampleRate = 8000,
                                        .segmentationStepRatio = 0.5,
                                        .embeddingBatchSize = 8,
                                        .embeddingExcludeOverlap = false,
                                        .minSegmentDuration = 2.0,
                                        .minGapDuration = 0.3,
                                        .speechOnsetThreshold = 0.6f,
                                        .speechOffsetThreshold = 0.4f,
                                        .segmentationMinDurationOn = 0.25,
                                        .segmentationMinDurationOff = 0.75,
                                        .maxVBxIterations = 7,
                                        .convergenceTolerance = 0.01,
                                        .embeddingExportPath = "/tmp/e.json"});
  // The flat initialiser with every field set must match all nested fields set one by one.
  EXPECT_TRUE(flat == allNested);
  EXPECT_TRUE(allThroughShortcuts == allNested);
  // The flat form has no speaker-count fields, and it leaves all three of them unset.
  EXPECT_FALSE(flat.clustering.minSpeakers || flat.clustering.maxSpeakers || flat.clustering.numSpeakers);
}

}  // namespace

TEST(FrameRows, RowsShareOneWidth) {
  // Shorter rows given as nested arrays read as zeros past their end; appended rows must match the width.
  const FrameRows ragged(std::vector<std::vector<float>>{{0.5f, 0.25f, 1.0f}, {0.75f}, {}});
  // The ragged input gives three rows and three columns, the length of its first and longest row.
  ASSERT_EQ(ragged.size(), 3u);
  ASSERT_EQ(ragged.columns(), 3u);
  std::vector<std::vector<float>> read;
  // Iterating yields one row view per frame, each readable by begin and end, and each as wide as
  // columns().
  for (const auto row : ragged) read.emplace_back(row.begin(), row.end());
  EXPECT_EQ(read, (std::vector<std::vector<float>>{{0.5f, 0.25f, 1.0f}, {0.75f, 0, 0}, {0, 0, 0}}));

  FrameRows appended;
  // A default FrameRows has no rows, and the first row pushed sets the width, 2 here.
  EXPECT_TRUE(appended.empty());
  appended.push_back({0.1f, 0.2f});
  appended.push_back({0.3f, 0.4f});
  // A row of the wrong width is refused, and the rows already there stay as they were, as the
  // comparison after it shows.
  EXPECT_THROW(appended.push_back({0.5f}), std::invalid_argument);
  EXPECT_EQ(appended, FrameRows({{0.1f, 0.2f}, {0.3f, 0.4f}}));
  // Indexing picks the row first and then the column, so [1][0] is the second row's first value.
  EXPECT_EQ(appended[1][0], 0.3f);
}
