// The PLDA transform against small projection models built here: "embeddings" [N, 256] gives "rho" whose
// values are the embedding's first values plus N, so every vector tells which embedding it came from and
// how many embeddings shared its model call.

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "Platform/Foundation/FileSystem.hpp"
#include "Platform/ML/Model.hpp"
#include "Sonarch/Diarizer/Offline/Core/OfflineDiarizerTypes.hpp"
#include "Sonarch/Diarizer/Offline/Extraction/PLDATransform.hpp"
#include "tests/Platform/ML/OnnxBuilder.hpp"

namespace {

using namespace Sonarch;
namespace fs = std::filesystem;
using mltest::OnnxBuilder;
// ONNX element type code for 32-bit floats, used for every tensor built here.
constexpr int kFloat = ::onnx::TensorProto::FLOAT;

// Writes PldaRho.onnx into dir and compiles it there, so tests that need several models give each
// its own subfolder. The output name and width let a test build a model with no "rho" output or
// with a short one.
std::shared_ptr<ml::Model> projectionModel(const fs::path& dir, const std::string& outputName = "rho",
                                           std::int64_t width = 128) {
  OnnxBuilder b;
  b.input("embeddings", kFloat, {-1, 256});
  b.output(outputName, kFloat, {-1, width});
  b.ints("zero", {1}, {0});
  b.ints("one", {1}, {1});
  b.ints("width", {1}, {width});
  // Keeps columns [0, width) of every embedding.
  b.node("Slice", {"embeddings", "zero", "width", "one"}, {"head"});
  b.node("Shape", {"embeddings"}, {"shape"});
  // Takes element 0 of the input's shape, the number of rows in this call.
  b.node("Slice", {"shape", "zero", "one"}, {"rows"});
  OnnxBuilder::intAttribute(b.node("Cast", {"rows"}, {"count"}), "to", kFloat);
  // The one-element count is broadcast and added to every value, so each call leaves its batch
  // size in its output.
  b.node("Add", {"head", "count"}, {outputName});
  b.write(dir / "PldaRho.onnx");
  return ml::Model::load(ml::Model::compile(dir / "PldaRho.onnx", dir));
}

// Embedding j: j on its first value, 0.5 on its second, zeros after.
std::vector<std::vector<float>> embeddings(std::size_t count, std::size_t length = 256) {
  std::vector<std::vector<float>> out(count, std::vector<float>(length, 0.0f));
  for (std::size_t j = 0; j < count; ++j) {
    out[j][0] = static_cast<float>(j);
    out[j][1] = 0.5f;
  }
  return out;
}

// Returns the caught error, or records a failure and returns an empty-message error that no case
// expects.
OfflineDiarizationError errorOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const OfflineDiarizationError& e) {
    return e;
  }
  ADD_FAILURE() << "no OfflineDiarizationError";
  return OfflineDiarizationError::processingFailed("");
}

class PLDATransformTest : public ::testing::Test {
 protected:
  foundation::TemporaryDirectory dir{"sonarch-plda"};
};

// Embeddings go through the model in calls of at most 32, in order: 70 give calls of 32, 32 and 6.
TEST_F(PLDATransformTest, BatchesOfAtMost32InOrder) {
  // The psi values are handed back exactly as given.
  const PLDATransform plda(projectionModel(dir.path()), {1.0, 2.0});
  EXPECT_EQ(plda.psi(), (std::vector<double>{1.0, 2.0}));
  EXPECT_TRUE(plda.transform(std::vector<std::vector<float>>{}).empty());
  const struct {
    std::size_t count;
    std::vector<std::size_t> calls;
  } cases[] = {{1, {1}}, {32, {32}}, {33, {32, 1}}, {70, {32, 32, 6}}};
  for (const auto& c : cases) {
    const auto rho = plda.transform(embeddings(c.count));
    ASSERT_EQ(rho.size(), c.count);
    std::size_t j = 0;
    for (const std::size_t call : c.calls)
      for (std::size_t k = 0; k < call; ++k, ++j) {
        ASSERT_EQ(rho[j].size(), 128u);
        // Value 0 is j plus the size of its call: with 70 embeddings, j = 65 falls in the last
        // call of 6, giving 71.
        EXPECT_DOUBLE_EQ(rho[j][0], static_cast<double>(j + call)) << c.count << " embeddings, " << j;
        EXPECT_DOUBLE_EQ(rho[j][1], 0.5 + static_cast<double>(call)) << c.count << " embeddings, " << j;
        // The last column was zero in the input, so it holds only the call size.
        EXPECT_DOUBLE_EQ(rho[j][127], static_cast<double>(call));
      }
  }
  // The single-vector form is one call of size 1, so its second value is 0.5 + 1.
  const auto single = plda.transform(embeddings(1)[0]);
  ASSERT_EQ(single.size(), 128u);
  EXPECT_DOUBLE_EQ(single[1], 1.5);
}

// Wrong lengths, an oversized batch and a model without a usable "rho" are refused with their texts.
TEST_F(PLDATransformTest, RefusalsNameWhatIsWrong) {
  // An empty psi is accepted for transforming.
  const PLDATransform plda(projectionModel(dir.path() / "good"), {});
  auto mixed = embeddings(3);
  // Only the middle embedding is 255 long, so the length check covers every embedding, not just
  // the first.
  mixed[1].resize(255);
  const struct {
    const char* name;
    std::function<void()> call;
    OfflineDiarizationError::Case errorCase;
    std::string message;
  } cases[] = {
      {"one embedding short", [&] { plda.transform(mixed); },
       OfflineDiarizationError::Case::invalidConfiguration, "Expected 256-dim embeddings, got 255"},
      {"the single form", [&] { plda.transform(std::vector<float>(257)); },
       OfflineDiarizationError::Case::invalidConfiguration, "Expected 256-dim embedding, got 257"},
      {"a batch of 33", [&] { plda.transformBatch(embeddings(40), 0, 33); },
       OfflineDiarizationError::Case::invalidBatchSize, "PldaRho batch size must be <= 32, got 33"},
      {"no rho output",
       [&] {
         // This model names its output "projection", so no "rho" is found.
         PLDATransform(projectionModel(dir.path() / "named", "projection"), {}).transform(embeddings(2));
       },
       OfflineDiarizationError::Case::processingFailed, "PldaRho model did not produce rho output"},
      {"a short rho output",
       [&] { PLDATransform(projectionModel(dir.path() / "short", "rho", 64), {}).transform(embeddings(2)); },
       OfflineDiarizationError::Case::processingFailed, "PldaRho model produced 128 values for 2 embeddings"},
  };
  for (const auto& c : cases) {
    const auto error = errorOf(c.call);
    EXPECT_EQ(error.errorCase(), c.errorCase) << c.name;
    EXPECT_EQ(error.message(), c.message) << c.name;
  }
  // A batch of zero embeddings gives an empty result rather than an error.
  EXPECT_TRUE(plda.transformBatch(embeddings(2), 0, 0).empty());
}

// The score is the cosine of two rho vectors; vectors of another length or without length score 0.
TEST_F(PLDATransformTest, ScoreIsTheCosineOfTwoRhoVectors) {
  const PLDATransform plda(projectionModel(dir.path()), {});
  std::vector<double> a(128), b(128, 0.0);
  for (std::size_t i = 0; i < a.size(); ++i) a[i] = std::sin(static_cast<double>(i));
  b[0] = 1.0;
  std::vector<double> negated = a;
  for (auto& v : negated) v = -v;
  const std::vector<double> zero(128, 0.0);
  const struct {
    const char* name;
    std::vector<double> left, right;
    double score;
  } cases[] = {
      {"itself", a, a, 1.0},
      {"its negation", a, negated, -1.0},
      {"an axis", a, b, a[0] / std::sqrt([&] {
                          double s = 0;
                          for (double v : a) s += v * v;
                          return s;
                        }())},
      {"a zero vector", a, zero, 0.0},
      {"127 values", std::vector<double>(127, 1.0), std::vector<double>(127, 1.0), 0.0},
      {"128 against 129", std::vector<double>(128, 1.0), std::vector<double>(129, 1.0), 0.0},
  };
  for (const auto& c : cases) EXPECT_NEAR(plda.score(c.left, c.right), c.score, 1e-12) << c.name;
}

}  // namespace
