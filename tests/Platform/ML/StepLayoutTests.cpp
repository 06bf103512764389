// A decoder step's self-attention over an external key-value cache, as exported: the caches [1, W, 1, L]
// widened from float16, the new position put in by the update mask (cache * (1 - mask) + new * mask), then
// transposed and split into heads. The fused graph reads the caches stored by dimension in place and in half
// precision: no transposed copy, no widened copy, and for a step's few rows no updated copy either, against
// the unfused graph at one and three threads; with float16 caches the same bits as with the same values in
// float32. Look-alike chains keep their nodes.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "Platform/ML/Half.hpp"
#include "Platform/ML/Onnx/Executor.hpp"
#include "Platform/ML/ThreadPool.hpp"
#include "tests/Platform/ML/GraphNodes.hpp"

using namespace ml::onnx;

namespace {

Tensor int64s(std::vector<std::int64_t> values) {
  Tensor t(ElementType::int64, {static_cast<std::int64_t>(values.size())});
  std::copy(values.begin(), values.end(), t.data<std::int64_t>());
  return t;
}

struct Step {
  std::int64_t heads, depth, length, rows = 1;  // rows: query rows (more than a step's few: the tiled path)
  // Look-alikes: the transposed keys also read elsewhere; the widened key cache also read elsewhere.
  bool keysShared = false, wideShared = false;
  // An update mask that is not one-hot: this share of the update goes to the next position instead.
  float spread = 0;
};

Graph selfAttentionStep(const Step& c, ElementType cacheType) {
  const std::int64_t w = c.heads * c.depth, l = c.length;
  Graph g;
  g.opsets[""] = 17;
  auto add = [&](std::string op, std::vector<std::string> in, std::string out) -> NodeInfo& {
    return mltest::addNode(g, std::move(op), std::move(in), std::move(out));
  };
  g.initializers["axis1"] = int64s({1});
  g.initializers["axis2"] = int64s({2});
  g.initializers["one"] = Tensor::scalar<float>(ElementType::float32, 1.0f);
  g.initializers["split"] = int64s({1, l, c.heads, c.depth});
  g.initializers["querySplit"] = int64s({1, c.rows, c.heads, c.depth});
  g.initializers["merge"] = int64s({1, c.rows, w});
  add("Unsqueeze", {"update", "axis1"}, "mask");
  add("Sub", {"one", "mask"}, "keep");
  for (const std::string v : {"k", "v"}) {
    add("Cast", {v + "Cache"}, v + "Wide").attributes["to"] =
        mltest::integer(static_cast<std::int64_t>(ElementType::float32));
    add("Squeeze", {v + "Wide", "axis2"}, v + "Old");
    add("Transpose", {v + "New"}, v + "Column").attributes["perm"] = mltest::ints({0, 2, 1});
    add("Mul", {v + "Old", "keep"}, v + "Kept");
    add("Mul", {v + "Column", "mask"}, v + "Put");
    add("Add", {v + "Kept", v + "Put"}, v + "All");
    add("Transpose", {v + "All"}, v + "ByPosition").attributes["perm"] = mltest::ints({0, 2, 1});
    add("Reshape", {v + "ByPosition", "split"}, v + "Heads");
  }
  add("Transpose", {"kHeads"}, "kT").attributes["perm"] = mltest::ints({0, 2, 3, 1});
  add("Transpose", {"vHeads"}, "vT").attributes["perm"] = mltest::ints({0, 2, 1, 3});
  add("Reshape", {"q", "querySplit"}, "q1");
  add("Transpose", {"q1"}, "qT").attributes["perm"] = mltest::ints({0, 2, 1, 3});
  add("MatMul", {"qT", "kT"}, "scores");
  add("Unsqueeze", {"padding", "axis1"}, "padding1");
  add("Unsqueeze", {"padding1", "axis1"}, "padding2");
  add("Add", {"scores", "padding2"}, "masked");
  add("Softmax", {"masked"}, "weights");
  add("MatMul", {"weights", "vT"}, "o");
  add("Transpose", {"o"}, "o1").attributes["perm"] = mltest::ints({0, 2, 1, 3});
  add("Reshape", {"o1", "merge"}, "y");
  g.inputs.push_back({"q", {ElementType::float32, Shape{1, c.rows, w}}, {}});
  for (const std::string v : {"k", "v"}) {
    g.inputs.push_back({v + "Cache", {cacheType, Shape{1, w, 1, l}}, {}});
    g.inputs.push_back({v + "New", {ElementType::float32, Shape{1, 1, w}}, {}});
  }
  g.inputs.push_back({"update", {ElementType::float32, Shape{1, l}}, {}});
  g.inputs.push_back({"padding", {ElementType::float32, Shape{1, l}}, {}});
  g.outputs.push_back({"y", {ElementType::float32, Shape{1, c.rows, w}}, {}});
  if (c.keysShared) g.outputs.push_back({"kByPosition", {ElementType::float32, std::nullopt}, {}});
  if (c.wideShared) g.outputs.push_back({"kWide", {ElementType::float32, std::nullopt}, {}});
  return g;
}

// Inputs at cache position `at`: caches of half-precision values (as float32 or float16), a one-hot update
// mask, the positions after `at` masked out.
std::vector<Tensor> stepInputs(const Step& c, std::int64_t at, ElementType cacheType, unsigned seed) {
  const std::int64_t w = c.heads * c.depth, l = c.length;
  std::mt19937 rng(seed);
  std::normal_distribution<float> dist(0, 1);
  auto random = [&](Shape shape, ElementType type) {
    Tensor t(type, shape);
    for (std::int64_t i = 0; i < t.count(); ++i) {
      const std::uint16_t h = ml::floatToHalf(dist(rng));
      if (type == ElementType::float16)
        t.data<std::uint16_t>()[i] = h;
      else
        t.data<float>()[i] = ml::halfToFloat(h);
    }
    return t;
  };
  Tensor update = Tensor::zeros(ElementType::float32, {1, l}), padding(ElementType::float32, {1, l});
  update.data<float>()[at] = 1.0f - c.spread;
  if (c.spread != 0) update.data<float>()[(at + 1) % l] = c.spread;
  for (std::int64_t p = 0; p < l; ++p) padding.data<float>()[p] = p <= at ? 0.0f : -10000.0f;
  return {random({1, c.rows, w}, ElementType::float32),
          random({1, w, 1, l}, cacheType),
          random({1, 1, w}, ElementType::float32),
          random({1, w, 1, l}, cacheType),
          random({1, 1, w}, ElementType::float32),
          update,
          padding};
}

double maxRelativeError(const Tensor& got, const Tensor& want) {
  double worst = 0, scale = 1e-3;
  for (std::int64_t i = 0; i < want.count(); ++i)
    scale = std::max(scale, std::fabs(double{want.data<float>()[i]}));
  for (std::int64_t i = 0; i < want.count(); ++i)
    worst = std::max(worst, std::fabs(double{got.data<float>()[i]} - want.data<float>()[i]) / scale);
  return worst;
}

TEST(Fusion, CacheStepReadsTheCachesInPlaceAndInHalfPrecision) {
  // (heads, depth, length[, rows]): a Whisper-tiny layer's cache, odd sizes, one head, one position, more
  // query rows than a step has, an update mask spread over two positions (more than one position of the
  // caches changes).
  const Step cases[] = {{6, 64, 224}, {3, 17, 37},    {1, 8, 5},
                        {4, 16, 1},   {2, 8, 40, 30}, {3, 16, 50, 1, false, false, 0.25f}};
  for (const Step& c : cases) {
    const std::string what = std::to_string(c.heads) + " heads of " + std::to_string(c.depth) + ", " +
                             std::to_string(c.length) + " positions, " + std::to_string(c.rows) + " rows";
    Executor::Options off;
    off.fuse = false;
    Executor plain(selfAttentionStep(c, ElementType::float32), "Plain", off);
    Executor wide(selfAttentionStep(c, ElementType::float32), "Wide");
    Executor half(selfAttentionStep(c, ElementType::float16), "Half");
    const auto ops = half.plannedOperators();
    EXPECT_EQ(std::count(ops.begin(), ops.end(), "Cast"), 0) << what;
    // The new columns' transposes of [1, 1, W] are all that is left.
    EXPECT_EQ(std::count(ops.begin(), ops.end(), "Transpose"), 2) << what;
    // A step's few rows read the caches and the update's terms in one node (the updated caches are never
    // written); more rows keep the sums of products and the attention.
    const bool few = c.rows <= 4;
    EXPECT_EQ(std::count(ops.begin(), ops.end(), "tonwick.CacheAttention"), few ? 1 : 0) << what;
    EXPECT_EQ(std::count(ops.begin(), ops.end(), "tonwick.SumOfProducts"), few ? 0 : 2) << what;
    EXPECT_EQ(std::count(ops.begin(), ops.end(), "tonwick.Attention"), few ? 0 : 1) << what;
    for (std::int64_t at : {std::int64_t{0}, c.length - 1}) {
      const auto in32 = stepInputs(c, at, ElementType::float32, 5),
                 in16 = stepInputs(c, at, ElementType::float16, 5);
      const Tensor want = plain.run(in32)[0];
      for (std::size_t threads : {1u, 3u}) {
        ml::ScopedThreadLimit limit(threads);
        const Tensor got = wide.run(in32)[0], got16 = half.run(in16)[0];
        EXPECT_LT(maxRelativeError(got, want), 1e-5) << what << " at " << at << ", " << threads << " threads";
        ASSERT_EQ(got16.shape(), got.shape()) << what;
        EXPECT_EQ(std::memcmp(got16.rawData(), got.rawData(), got.byteSize()), 0)
            << what << " at " << at << ", " << threads << " threads";
      }
    }
  }
}

TEST(Fusion, CacheStepWithAnInfiniteOrMissingNewColumnMatchesTheUnfusedNodes) {
  // Times the update mask's zeros, an infinity or a NaN in the new value column reaches every position of
  // the updated cache in the unfused graph; the fused node must not read the cache in place then. In the new
  // key column it turns a head's scores into NaN, and both forms must give that head NaN.
  const Step c{3, 16, 20};
  Executor::Options off;
  off.fuse = false;
  Executor plain(selfAttentionStep(c, ElementType::float32), "Plain", off);
  Executor fused(selfAttentionStep(c, ElementType::float32), "Fused");
  const auto ops = fused.plannedOperators();
  ASSERT_EQ(std::count(ops.begin(), ops.end(), "tonwick.CacheAttention"), 1);
  struct Case {
    std::size_t input;  // 2: the new key column, 4: the new value column
    float value;
  };
  for (const Case& k : {Case{4, INFINITY}, Case{4, -INFINITY}, Case{4, NAN}, Case{2, INFINITY},
                        Case{2, -INFINITY}, Case{2, NAN}}) {
    auto in = stepInputs(c, 7, ElementType::float32, 9);
    in[k.input].data<float>()[5] = k.value;
    const Tensor want = plain.run(in)[0];
    for (std::size_t threads : {1u, 3u}) {
      ml::ScopedThreadLimit limit(threads);
      const Tensor got = fused.run(in)[0];
      ASSERT_EQ(got.shape(), want.shape());
      for (std::int64_t i = 0; i < want.count(); ++i) {
        const float g = got.data<float>()[i], w = want.data<float>()[i];
        if (std::isnan(w))
          ASSERT_TRUE(std::isnan(g)) << "input " << k.input << " holding " << k.value << ", element " << i;
        else
          ASSERT_NEAR(g, w, 1e-5 * (1 + std::fabs(w)))
              << "input " << k.input << " holding " << k.value << ", element " << i << " of " << want.count();
      }
    }
  }
}

TEST(Fusion, CacheLookAlikesKeepTheirNodes) {
  struct Case {
    Step step;
    const char* what;
    std::ptrdiff_t casts, transposes;
  };
  const Case cases[] = {{{2, 4, 6, 1, true, false}, "transposed keys also an output", 0, 3},
                        {{2, 4, 6, 1, false, true}, "widened keys also an output", 1, 2}};
  Executor::Options off;
  off.fuse = false;
  for (const Case& c : cases) {
    Executor fused(selfAttentionStep(c.step, ElementType::float16), "LookAlike"),
        plain(selfAttentionStep(c.step, ElementType::float16), "Plain", off);
    const auto ops = fused.plannedOperators();
    EXPECT_EQ(std::count(ops.begin(), ops.end(), "Cast"), c.casts) << c.what;
    EXPECT_EQ(std::count(ops.begin(), ops.end(), "Transpose"), c.transposes) << c.what;
    const auto in = stepInputs(c.step, 2, ElementType::float16, 9);
    const auto got = fused.run(in), want = plain.run(in);
    ASSERT_EQ(got.size(), want.size()) << c.what;
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_LT(maxRelativeError(got[i], want[i]), 1e-5) << c.what;
  }
}

}  // namespace
