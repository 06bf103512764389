// A depthwise 3x3 convolution at stride 2 with one zero row and column around (a speech encoder's
// subsampling) runs as tonwick.StridedDepthwiseConv with the Conv's values, the same bits at one and three
// threads; other convolutions keep their Conv.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "Platform/ML/Onnx/Executor.hpp"
#include "Platform/ML/ThreadPool.hpp"
#include "tests/Platform/ML/GraphNodes.hpp"

using namespace ml::onnx;

namespace {

struct Conv {
  const char* what;
  Shape input;  // [N, C, H, W]
  bool bias = true;
  std::int64_t stride = 2, pad = 1, group = 0;  // group 0: one per channel
};

Graph conv(const Conv& c, std::mt19937& rng) {
  std::normal_distribution<float> dist(0, 0.3f);
  const std::int64_t channels = c.input[1], group = c.group ? c.group : channels;
  Graph g;
  g.opsets[""] = 17;
  Tensor w(ElementType::float32, {channels, channels / group, 3, 3});
  for (auto& v : w.span<float>()) v = dist(rng);
  g.initializers["w"] = w;
  std::vector<std::string> inputs{"x", "w"};
  if (c.bias) {
    Tensor b(ElementType::float32, {channels});
    for (auto& v : b.span<float>()) v = dist(rng);
    g.initializers["b"] = b;
    inputs.push_back("b");
  }
  auto& n = mltest::addNode(g, "Conv", inputs, "y");
  n.attributes["group"] = mltest::integer(group);
  n.attributes["kernel_shape"] = mltest::ints({3, 3});
  n.attributes["strides"] = mltest::ints({c.stride, c.stride});
  n.attributes["pads"] = mltest::ints({c.pad, c.pad, c.pad, c.pad});
  g.inputs.push_back({"x", {ElementType::float32, c.input}, {}});
  g.outputs.push_back({"y", {ElementType::float32, std::nullopt}, {}});
  return g;
}

TEST(Fusion, StridedDepthwiseConvolutionsMatchTheConv) {
  const Conv cases[] = {
      {"a subsampling's first", {1, 256, 751, 64}},
      {"odd sizes, two images", {2, 5, 9, 7}},
      {"rows across vector blocks, no bias", {1, 3, 6, 67}, false},
      {"one column", {1, 4, 5, 1}},
      {"one row", {1, 4, 1, 40}},
  };
  std::mt19937 rng(9);
  std::normal_distribution<float> dist(0, 1);
  for (const Conv& c : cases) {
    SCOPED_TRACE(c.what);
    std::mt19937 weights(rng());
    std::mt19937 same = weights;
    Executor::Options off;
    off.fuse = false;
    Executor fused(conv(c, weights), "Strided");
    Executor plain(conv(c, same), "Strided", off);
    EXPECT_EQ(fused.plannedOperators(), std::vector<std::string>{"tonwick.StridedDepthwiseConv"});
    Tensor x(ElementType::float32, c.input);
    for (auto& v : x.span<float>()) v = dist(rng);
    const Tensor want = plain.run({x})[0];
    Tensor first;
    for (std::size_t threads : {std::size_t{1}, std::size_t{3}}) {
      ml::ScopedThreadLimit limit(threads);
      const Tensor got = fused.run({x})[0];
      ASSERT_EQ(got.shape(), want.shape()) << threads << " threads";
      for (std::int64_t i = 0; i < want.count(); ++i)
        ASSERT_NEAR(got.data<float>()[i], want.data<float>()[i],
                    1e-5f * (1 + std::fabs(want.data<float>()[i])))
            << threads << " threads at " << i;
      if (first.isNull())
        first = got;
      else
        EXPECT_EQ(std::memcmp(first.rawData(), got.rawData(), got.byteSize()), 0) << threads << " threads";
    }
  }
}

TEST(Fusion, OtherConvolutionsKeepTheConv) {
  const Conv cases[] = {
      {"stride 1", {1, 4, 8, 8}, true, 1},
      {"no padding", {1, 4, 8, 8}, true, 2, 0},
      {"grouped, not depthwise", {1, 4, 8, 8}, true, 2, 1, 2},
  };
  std::mt19937 rng(10);
  for (const Conv& c : cases) {
    Executor e(conv(c, rng), "Strided");
    EXPECT_EQ(e.plannedOperators(), std::vector<std::string>{"Conv"}) << c.what;
  }
}

}  // namespace
