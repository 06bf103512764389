// Segment reconstruction, training selection, centroids, assignment, the per-window table, the export,
// weight resampling and the PLDA parameter file.

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <tuple>

#include "Platform/Foundation/FileSystem.hpp"
#include "Sonarch/Diarizer/Offline/Core/OfflineDiarizerManager.hpp"
#include "Sonarch/Diarizer/Offline/Extraction/WeightInterpolation.hpp"
#include "Sonarch/Diarizer/Offline/Utils/OfflineReconstruction.hpp"

namespace {

using namespace Sonarch;
using M = OfflineDiarizerManager;

TimedSpeakerSegment segment(const char* id, float start, float end, float quality) {
  // Every test segment carries the one-value embedding {1}.
  return TimedSpeakerSegment(id, {1.0f}, start, end, quality);
}

TEST(OfflineReconstruction, DegenerateSegmentationGivesNoSegments) {
  OfflineReconstruction r(OfflineDiarizerConfig::defaultConfig());
  EXPECT_TRUE(r.buildSegments(SegmentationOutput{}, {}, {{1.0}}).empty());
}

TEST(OfflineReconstruction, TurnsFollowTheMostActiveClusters) {
  // One 10-frame window of 1 s frames: speaker 0 then speaker 1, assigned to clusters 1 and 0.
  SegmentationOutput seg;
  seg.numChunks = 1;
  seg.numFrames = 10;
  seg.numSpeakers = 3;
  seg.frameDuration = 1.0;
  seg.chunkOffsets = {0.0};
  std::vector<std::vector<float>> frames(10, std::vector<float>(3, 0.0f));
  for (int f = 0; f < 4; ++f) frames[f][0] = 1.0f;
  for (int f = 5; f < 10; ++f) frames[f][1] = 0.8f;
  seg.speakerWeights = {frames};
  auto config = OfflineDiarizerConfig::defaultConfig();
  OfflineReconstruction r(config);
  // Local speakers 0 and 1 map to clusters 1 and 0, and -2 leaves speaker 2 unassigned. Cluster c
  // is named "S" followed by c + 1 and carries centroid c, so speaker 0 becomes S2 with embedding
  // 0.25. Frame 4 is silent, so the turns are 0–4 and 5–10.
  const auto segments = r.buildSegments(seg, {{1, 0, -2}}, {{0.5}, {0.25}});
  ASSERT_EQ(segments.size(), 2u);
  EXPECT_EQ(segments[0].speakerId, "S2");
  EXPECT_FLOAT_EQ(segments[0].startTimeSeconds, 0);
  EXPECT_FLOAT_EQ(segments[0].endTimeSeconds, 4);
  EXPECT_EQ(segments[0].embedding, (std::vector<float>{0.25f}));
  EXPECT_EQ(segments[1].speakerId, "S1");
  EXPECT_FLOAT_EQ(segments[1].startTimeSeconds, 5);
  EXPECT_FLOAT_EQ(segments[1].endTimeSeconds, 10);
  // The quality of a turn is its activation, 0.8 here.
  EXPECT_FLOAT_EQ(segments[1].qualityScore, 0.8f);
  // The database maps each speaker id to its segment's embedding, so S1 gets cluster 0's 0.5.
  const auto database = r.buildSpeakerDatabase(segments);
  EXPECT_EQ(database.at("S1"), (std::vector<float>{0.5f}));
}

TEST(OfflineReconstruction, OddWeightsAndOffsetsHaveADefinedResult) {
  // The window of the test above with one odd value at a time.
  const auto base = [] {
    SegmentationOutput seg;
    seg.numChunks = 1;
    seg.numFrames = 10;
    seg.numSpeakers = 3;
    seg.frameDuration = 1.0;
    seg.chunkOffsets = {0.0};
    std::vector<std::vector<float>> frames(10, std::vector<float>(3, 0.0f));
    for (int f = 0; f < 4; ++f) frames[f][0] = 1.0f;
    for (int f = 5; f < 10; ++f) frames[f][1] = 0.8f;
    seg.speakerWeights = {frames};
    return seg;
  };
  using Turns = std::vector<std::tuple<std::string, float, float>>;
  const auto turns = [](const std::vector<TimedSpeakerSegment>& segments) {
    Turns out;
    for (const auto& s : segments) out.emplace_back(s.speakerId, s.startTimeSeconds, s.endTimeSeconds);
    return out;
  };
  const Turns plain = {{"S2", 0.0f, 4.0f}, {"S1", 5.0f, 10.0f}};
  struct Case {
    const char* what;
    std::function<void(SegmentationOutput&)> change;
    Turns expected;
  };
  const Case cases[] = {
      {"nothing odd", [](SegmentationOutput&) {}, plain},
      // The frame's speaker count is none: nobody speaks in frame 7, which splits the second turn.
      {"a weight that is not a number",
       [](SegmentationOutput& s) { s.speakerWeights[0][7][2] = std::nanf(""); },
       {{"S2", 0.0f, 4.0f}, {"S1", 5.0f, 7.0f}, {"S1", 8.0f, 10.0f}}},
      {"an infinite window offset counts from the window's index",
       [](SegmentationOutput& s) { s.chunkOffsets = {std::numeric_limits<double>::infinity()}; }, plain},
      {"an offset that is not a number too", [](SegmentationOutput& s) { s.chunkOffsets = {std::nan("")}; },
       plain},
      {"an infinite frame duration gives nothing",
       [](SegmentationOutput& s) { s.frameDuration = std::numeric_limits<double>::infinity(); },
       {}},
  };
  OfflineReconstruction r(OfflineDiarizerConfig::defaultConfig());
  for (const auto& c : cases) {
    auto seg = base();
    c.change(seg);
    // Each case changes a fresh copy of the base window, so one odd value never leaks into the
    // next case.
    EXPECT_EQ(turns(r.buildSegments(seg, {{1, 0, -2}}, {{0.5}, {0.25}})), c.expected) << c.what;
  }
}

TEST(OfflineReconstruction, MergeSanitiseAndOverlapCutting) {
  OfflineReconstruction r(OfflineDiarizerConfig::defaultConfig());
  // The 0.05 s gap is below the 0.1 s limit, so the two turns join.
  const auto merged = r.mergeSegments({segment("S1", 1, 3, 0.8f), segment("S1", 3.05f, 5, 0.5f)}, 0.1);
  ASSERT_EQ(merged.size(), 1u);
  EXPECT_FLOAT_EQ(merged[0].endTimeSeconds, 5);
  // The merged quality is weighted by duration: 2 s at 0.8 and 1.95 s at 0.5, over 3.95 s.
  EXPECT_NEAR(merged[0].qualityScore, (2 * 0.8 + 1.95 * 0.5) / 3.95, 1e-5);

  // S2 overlaps S1 from 5 to 6 and is cut to 6–8, keeping 2 of its 3 seconds, so its quality is
  // scaled by 2/3 to 0.4. S3 does not appear in the result.
  const auto cut =
      r.sanitize({segment("S1", 4, 6, 0.9f), segment("S2", 5, 8, 0.6f), segment("S3", 8, 8.5f, 1)});
  ASSERT_EQ(cut.size(), 2u);
  EXPECT_FLOAT_EQ(cut[1].startTimeSeconds, 6);
  EXPECT_FLOAT_EQ(cut[1].endTimeSeconds, 8);
  EXPECT_NEAR(cut[1].qualityScore, 0.6 * 2 / 3, 1e-6);
  // A leftover shorter than the minimum disappears.
  EXPECT_EQ(r.excludeOverlaps({segment("S1", 0, 5, 1), segment("S2", 4, 5.5f, 1)}).size(), 1u);
}

TimedEmbedding embedding(std::int64_t chunk, std::int64_t speaker, std::vector<float> values) {
  TimedEmbedding e;
  e.chunkIndex = chunk;
  e.speakerIndex = speaker;
  e.embedding256 = std::move(values);
  return e;
}

TEST(SpeakerAssignment, TrainingSelectionSkipsNonFiniteEmbeddings) {
  // Non-finite embeddings are left out of training.
  EXPECT_EQ(M::selectTrainingEmbeddings({embedding(0, 0, {1}), embedding(0, 1, {NAN}), embedding(1, 0, {2})}),
            (std::vector<std::size_t>{0, 2}));
  // When no embedding is finite, every index is kept rather than none.
  EXPECT_EQ(M::selectTrainingEmbeddings(
                {embedding(0, 0, {NAN}), embedding(0, 1, {INFINITY}), embedding(1, 0, {NAN})}),
            (std::vector<std::size_t>{0, 1, 2}));
}

TEST(SpeakerAssignment, CentroidsFromAdjustmentWeightsOrLabels) {
  const std::vector<std::vector<double>> training = {{1, 0}, {0, 1}, {3, 3}};
  VBxOutput adjusted;
  adjusted.wasAdjusted = true;
  adjusted.centroids = {{9, 9}, {8, 8}, {7, 7}};
  adjusted.gamma = {{1}, {1}, {1}};
  adjusted.pi = {1};
  // After a count adjustment, the adjustment's own centroids are returned unchanged.
  EXPECT_EQ(M::computeCentroids(training, adjusted, {0, 0, 0}), adjusted.centroids);

  VBxOutput weighted;
  weighted.pi = {0.6, 1e-7, 0.4};
  weighted.gamma = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
  // The cluster with pi 1e-7 is dropped, and each kept centroid is the gamma-weighted mean of the
  // training vectors.
  EXPECT_EQ(M::computeCentroids(training, weighted, {0, 1, 2}),
            (std::vector<std::vector<double>>{{1, 0}, {3, 3}}));
  weighted.gamma = {{1, 0, 0}, {0, 1, 0}, {1, 0, 0}};
  // A kept cluster whose gamma column is all zero gets a zero centroid.
  EXPECT_EQ(M::computeCentroids(training, weighted, {0, 1, 2})[1], (std::vector<double>{0, 0}));

  // Without VBx weights, centroids come from the labels in increasing label order: label 1 gives
  // (0, 1), and label 3 averages (1, 0) and (3, 3) to (2, 1.5).
  EXPECT_EQ(M::computeCentroids(training, VBxOutput{}, {3, 1, 3}),
            (std::vector<std::vector<double>>{{0, 1}, {2, 1.5}}));
  // Fewer labels than training vectors give no centroids.
  EXPECT_TRUE(M::computeCentroids(training, VBxOutput{}, {0, 1}).empty());
  // The fallback is the single mean of all training vectors.
  EXPECT_EQ(M::computeFallbackCentroids(training), (std::vector<std::vector<double>>{{4.0 / 3, 4.0 / 3}}));
}

TEST(SpeakerAssignment, AssignmentComparesDirectionsAndKeepsTheFirstMaximum) {
  const std::vector<std::vector<double>> centroids = {{0, 1}, {1, 0}, {2, 0}};
  // (1, 0) and (2, 0) tie for (5, 0), and the first, 1, wins. The zero vector scores equally
  // everywhere and gets 0.
  EXPECT_EQ(M::assignEmbeddings({{5, 0}, {0, 0}, {0, 3}}, centroids), (std::vector<std::int64_t>{1, 0, 0}));
  // With no centroids, every embedding is assigned 0.
  EXPECT_EQ(M::assignEmbeddings({{5, 0}}, {}), (std::vector<std::int64_t>{0}));
}

TEST(SpeakerAssignment, WindowTableAndExport) {
  SegmentationOutput seg;
  seg.numChunks = 2;
  seg.numSpeakers = 3;
  const std::vector<TimedEmbedding> embeddings = {embedding(0, 0, {1}), embedding(1, 1, {2}),
                                                  embedding(1, 5, {3}), embedding(0, 1, {4})};
  // The table is chunks by speakers, filled with -2. Embedding (1, 5) names a speaker beyond the 3
  // in the table and is skipped. The fourth embedding has no label, so its cell stays -2.
  EXPECT_EQ(M::buildChunkAssignments(seg, embeddings, {1, 0, 0}, 2),
            (std::vector<std::vector<std::int64_t>>{{1, -2, -2}, {-2, 0, -2}}));
  EXPECT_EQ(M::exportJson({}, {}), "[]");
  const auto json = M::exportJson({embeddings[0]}, {});
  // An embedding without a label is exported with cluster -1.
  EXPECT_NE(json.find("\"cluster\":-1"), std::string::npos);
  EXPECT_LT(json.find("chunkIndex"), json.find("rho128"));
  // A NaN embedding cannot be exported and throws.
  EXPECT_THROW(M::exportJson({embedding(0, 0, {NAN})}, {0}), OfflineDiarizationError);

  // The export file: a relative path counts from the working directory, an absolute one is used as it is.
  const foundation::TemporaryDirectory folder("offline-export");
  // The working directory is saved and restored before any check. The error is caught into a
  // string so the restore always runs.
  const auto previous = std::filesystem::current_path();
  std::filesystem::current_path(folder.path());
  const M manager;
  std::string relativeError;
  std::filesystem::create_directories(folder.path() / "export");
  try {
    manager.exportEmbeddings({embeddings[0]}, {1}, "export/relative.json");
  } catch (const std::exception& error) {
    relativeError = error.what();
  }
  std::filesystem::current_path(previous);
  EXPECT_EQ(relativeError, "");
  EXPECT_EQ(foundation::readFile(folder.path() / "export/relative.json"),
            M::exportJson({embeddings[0]}, {1}));
  manager.exportEmbeddings({embeddings[1]}, {0}, (folder.path() / "absolute.json").string());
  EXPECT_EQ(foundation::readFile(folder.path() / "absolute.json"), M::exportJson({embeddings[1]}, {0}));
}

TEST(WeightInterpolation, ResamplesWithAlignedCentres) {
  using WeightInterpolation::InterpolationCoefficients;
  // Centres are aligned: output i reads input position (i + 0.5) * 3 / 6 - 0.5, so output 1 reads
  // 0.25, and the ends clamp to 0 and 2.
  const auto up = InterpolationCoefficients(3, 6).interpolate({0, 1, 2});
  const std::vector<float> expected = {0, 0.25f, 0.75f, 1.25f, 1.75f, 2};
  for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_NEAR(up[i], expected[i], 1e-6);
  // Halving reads positions 0.5 and 2.5, the midpoints 2 and 6.
  EXPECT_EQ(InterpolationCoefficients(4, 2).interpolate({1, 3, 5, 7}), (std::vector<float>{2, 6}));
  // A single input value is repeated at every output.
  EXPECT_EQ(InterpolationCoefficients(1, 3).interpolate({4}), (std::vector<float>{4, 4, 4}));
}

class PldaParameters : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id in the folder name keeps test processes running at once apart.
    dir_ = std::filesystem::temp_directory_path() / ("plda-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_ / "speaker-diarization-coreml");
  }
  // Removes the folder and everything written into it after each test.
  void TearDown() override { std::filesystem::remove_all(dir_); }
  void write(const std::filesystem::path& file, const std::string& text) { std::ofstream(file) << text; }
  std::filesystem::path dir_;
};

TEST_F(PldaParameters, PsiDecodesFromBase64AndThePreferredFile) {
  // 1.0f and 2.0f little-endian, broken over two lines; the top-level file wins.
  write(dir_ / "plda-parameters.json", R"({"tensors":{"psi":{"data_base64":"AACAPwAA\nAEA="}}})");
  write(dir_ / "speaker-diarization-coreml" / "plda-parameters.json",
        R"({"tensors":{"psi":{"data_base64":"AABAQA=="}}})");
  // The top-level file is read and the one in the subfolder is ignored.
  EXPECT_EQ(OfflineDiarizerModels::loadPLDAPsi(dir_), (std::vector<double>{1.0, 2.0}));
}

TEST_F(PldaParameters, BrokenFilesGiveTheirErrors) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"tensors":{"psi":{"data_base64":"AACAPwAA"}}})", ""},  // six bytes: one value
      {R"({"tensors":{"psi":{"data_base64":"AAAA"}}})", "Processing failed: PLDA psi tensor is empty"},
      {R"({"tensors":{"psi":{"data_base64":""}}})", "Processing failed: PLDA psi tensor is empty"},
      {R"({"tensors":{"psi":[1,2]}})", "Processing failed: Failed to decode PLDA psi parameters"},
      {R"([1])", "Processing failed: Failed to decode PLDA psi parameters"},
  };
  for (const auto& [json, message] : cases) {
    write(dir_ / "plda-parameters.json", json);
    // An empty expected message marks the case that must load, with a single value.
    if (message.empty()) {
      EXPECT_EQ(OfflineDiarizerModels::loadPLDAPsi(dir_).size(), 1u);
      continue;
    }
    try {
      OfflineDiarizerModels::loadPLDAPsi(dir_);
      ADD_FAILURE() << json;
    } catch (const OfflineDiarizationError& error) {
      EXPECT_EQ(error.what(), message) << json;
    }
  }
  std::filesystem::remove(dir_ / "plda-parameters.json");
  std::filesystem::remove_all(dir_ / "speaker-diarization-coreml");
  // With neither file present, loading throws.
  EXPECT_THROW(OfflineDiarizerModels::loadPLDAPsi(dir_), OfflineDiarizationError);
}

}  // namespace
