// Convolutions over many positions (the general path: columns laid out in the panel micro-kernels' layout,
// or OpenBLAS where those do not run) against a plain double-precision loop, over odd shapes: positions
// around whole panels of 32, strides, padding, dilation, groups, pointwise and two-dimensional kernels, with
// and without a bias, on one thread and on three.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "Platform/ML/Onnx/Executor.hpp"
#include "Platform/ML/ThreadPool.hpp"
#include "tests/Platform/ML/GraphNodes.hpp"

using namespace ml::onnx;
using mltest::addNode;
using mltest::ints;

namespace {

struct ConvCase {
  const char* name;
  Shape x, w;  // [N, C, spatial...], [M, C / group, kernel...]
  std::vector<std::int64_t> strides, pads, dilations;
  std::int64_t group;
  bool bias;
};

Tensor randomTensor(Shape shape, std::mt19937& rng) {
  Tensor t(ElementType::float32, std::move(shape));
  std::normal_distribution<float> d(0.0f, 1.0f);
  for (auto& v : t.span<float>()) v = d(rng);
  return t;
}

// y[n, m, o...] = b[m] + sum over c, k... of x[n, g * C/group + c, o * s + k * d - pad] w[m, c, k...].
std::vector<double> plainConvolution(const ConvCase& c, const Tensor& x, const Tensor& w, const Tensor* b,
                                     Shape& outShape) {
  const std::size_t rank = c.x.size() - 2;
  Shape out{c.x[0], c.w[0]}, kernel(c.w.begin() + 2, c.w.end());
  for (std::size_t d = 0; d < rank; ++d)
    out.push_back((c.x[d + 2] + c.pads[d] + c.pads[d + rank] - (kernel[d] - 1) * c.dilations[d] - 1) /
                      c.strides[d] +
                  1);
  outShape = out;
  const std::int64_t channels = c.x[1], perGroup = c.w[1], outPerGroup = c.w[0] / c.group;
  const std::int64_t positions = rank == 1 ? out[2] : out[2] * out[3];
  const std::int64_t taps = rank == 1 ? kernel[0] : kernel[0] * kernel[1];
  std::vector<double> y(static_cast<std::size_t>(out[0] * out[1] * positions));
  const float* xd = x.data<float>();
  const float* wd = w.data<float>();
  for (std::int64_t n = 0; n < out[0]; ++n)
    for (std::int64_t m = 0; m < out[1]; ++m)
      for (std::int64_t p = 0; p < positions; ++p) {
        double sum = b ? b->data<float>()[m] : 0.0;
        const std::int64_t grp = m / outPerGroup;
        for (std::int64_t ci = 0; ci < perGroup; ++ci)
          for (std::int64_t k = 0; k < taps; ++k) {
            std::int64_t index = 0;
            bool inside = true;
            const std::int64_t oc[2] = {rank == 1 ? p : p / out[3], rank == 1 ? 0 : p % out[3]};
            const std::int64_t kc[2] = {rank == 1 ? k : k / kernel[1], rank == 1 ? 0 : k % kernel[1]};
            for (std::size_t d = 0; d < rank; ++d) {
              const std::int64_t i = oc[d] * c.strides[d] + kc[d] * c.dilations[d] - c.pads[d];
              inside = inside && i >= 0 && i < c.x[d + 2];
              index = index * c.x[d + 2] + i;
            }
            if (!inside) continue;
            const std::int64_t inputCount = rank == 1 ? c.x[2] : c.x[2] * c.x[3];
            sum += static_cast<double>(xd[(n * channels + grp * perGroup + ci) * inputCount + index]) *
                   wd[(m * perGroup + ci) * taps + k];
          }
        y[static_cast<std::size_t>((n * out[1] + m) * positions + p)] = sum;
      }
  return y;
}

TEST(Convolutions, ManyPositionsMatchPlainLoops) {
  const ConvCase cases[] = {
      // A speech encoder's front: 80 mel bands to a width, then the same width at stride 2.
      {"mel front", {1, 80, 300}, {48, 80, 3}, {1}, {1, 1}, {1}, 1, true},
      {"stride 2 halves the positions", {1, 48, 300}, {48, 48, 3}, {2}, {1, 1}, {1}, 1, true},
      {"31 positions", {1, 5, 31}, {13, 5, 3}, {1}, {1, 1}, {1}, 1, false},
      {"32 positions", {2, 5, 32}, {13, 5, 3}, {1}, {1, 1}, {1}, 1, true},
      {"33 positions, dilated", {1, 7, 37}, {25, 7, 3}, {1}, {0, 0}, {2}, 1, true},
      {"95 positions, batch 3", {3, 9, 95}, {12, 9, 5}, {1}, {2, 2}, {1}, 1, true},
      {"uneven padding", {1, 4, 70}, {11, 4, 4}, {3}, {0, 3}, {1}, 1, false},
      {"pointwise", {2, 33, 100}, {17, 33, 1}, {1}, {0, 0}, {1}, 1, true},
      {"two groups", {1, 8, 64}, {6, 4, 3}, {1}, {1, 1}, {1}, 2, true},
      {"one output channel", {1, 16, 129}, {1, 16, 3}, {1}, {1, 1}, {1}, 1, true},
      {"two-dimensional", {1, 3, 19, 23}, {10, 3, 3, 3}, {1, 2}, {1, 1, 1, 1}, {1, 1}, 1, true},
      // Rows longer and shorter than a panel, so panels start mid-row and span several rows.
      {"2-D block of a speaker network",
       {1, 8, 20, 77},
       {16, 8, 3, 3},
       {1, 1},
       {1, 1, 1, 1},
       {1, 1},
       1,
       true},
      {"2-D rows of 7, batch 2", {2, 4, 9, 7}, {6, 4, 3, 3}, {1, 1}, {1, 1, 1, 1}, {1, 1}, 1, false},
      {"2-D stride 2 both ways", {1, 5, 17, 45}, {7, 5, 3, 3}, {2, 2}, {1, 1, 1, 1}, {1, 1}, 1, true},
      {"2-D uneven padding, dilated", {1, 3, 21, 40}, {5, 3, 3, 2}, {1, 1}, {2, 0, 0, 3}, {2, 3}, 1, true},
      {"2-D taps past both row ends", {1, 2, 6, 5}, {3, 2, 2, 5}, {1, 3}, {0, 4, 1, 4}, {1, 2}, 1, true},
      {"2-D pointwise, stride 2", {1, 6, 11, 35}, {9, 6, 1, 1}, {2, 2}, {0, 0, 0, 0}, {1, 1}, 1, true},
      {"2-D one output row", {1, 3, 3, 50}, {4, 3, 3, 3}, {1, 1}, {0, 1, 0, 1}, {1, 1}, 1, true},
      // 3x3 at stride 1 with enough channels for the Winograd products: odd and even output sizes (a last
      // block half outside), no padding, padding on one side, groups of blocks ending mid-row, a batch.
      {"3x3 stride 1, odd rows and columns",
       {1, 16, 9, 37},
       {24, 16, 3, 3},
       {1, 1},
       {1, 1, 1, 1},
       {1, 1},
       1,
       true},
      {"3x3 stride 1, even sizes, batch 2",
       {2, 20, 8, 12},
       {16, 20, 3, 3},
       {1, 1},
       {1, 1, 1, 1},
       {1, 1},
       1,
       false},
      {"3x3 stride 1, unpadded", {1, 17, 13, 70}, {19, 17, 3, 3}, {1, 1}, {0, 0, 0, 0}, {1, 1}, 1, true},
      {"3x3 stride 1, one-sided padding",
       {1, 16, 11, 21},
       {33, 16, 3, 3},
       {1, 1},
       {2, 0, 0, 1},
       {1, 1},
       1,
       true},
      {"3x3 stride 1, many blocks", {1, 32, 40, 99}, {32, 32, 3, 3}, {1, 1}, {1, 1, 1, 1}, {1, 1}, 1, true},
      // More output channels than the micro-kernel's row blocks: on three threads their jobs split the
      // channels into parts.
      {"3x3 stride 1, large filters, batch 2",
       {2, 136, 6, 21},
       {144, 136, 3, 3},
       {1, 1},
       {1, 1, 1, 1},
       {1, 1},
       1,
       true},
  };
  std::mt19937 rng(17);
  for (const ConvCase& c : cases) {
    const Tensor x = randomTensor(c.x, rng), w = randomTensor(c.w, rng), b = randomTensor({c.w[0]}, rng);
    Shape outShape;
    const std::vector<double> expected = plainConvolution(c, x, w, c.bias ? &b : nullptr, outShape);
    // Constant weights (laid out at load where a kernel does so) and weights given with every run.
    for (const bool constantWeights : {true, false}) {
      Graph g;
      g.opsets[""] = 17;
      auto& conv =
          addNode(g, "Conv",
                  c.bias ? std::vector<std::string>{"x", "w", "b"} : std::vector<std::string>{"x", "w"}, "y");
      conv.attributes["strides"] = ints(c.strides);
      conv.attributes["pads"] = ints(c.pads);
      conv.attributes["dilations"] = ints(c.dilations);
      Attribute group;
      group.type = Attribute::Type::int_;
      group.i = c.group;
      conv.attributes["group"] = group;
      g.inputs.push_back({"x", {ElementType::float32, c.x}, {}});
      if (constantWeights)
        g.initializers["w"] = w;
      else
        g.inputs.push_back({"w", {ElementType::float32, c.w}, {}});
      if (c.bias) g.initializers["b"] = b;
      g.outputs.push_back({"y", {}, {}});
      Executor executor(std::move(g), "conv");
      const double depth = static_cast<double>(c.w[1] * (c.w.size() == 3 ? c.w[2] : c.w[2] * c.w[3]));
      for (std::size_t threads : {1u, 3u}) {
        ml::ScopedThreadLimit limit(threads);
        for (int run = 0; run < 2; ++run) {  // the second run reuses pooled buffers and thread-local columns
          const auto y = constantWeights ? executor.run({x}) : executor.run({x, w});
          const std::string label = std::string(c.name) + ", " + std::to_string(threads) + " thread(s)" +
                                    (constantWeights ? "" : ", weights as input");
          ASSERT_EQ(y[0].shape(), outShape) << label;
          for (std::int64_t i = 0; i < y[0].count(); ++i)
            ASSERT_NEAR(y[0].data<float>()[i], expected[static_cast<std::size_t>(i)],
                        1e-5 * (1 + std::sqrt(depth)))
                << label << " at " << i;
        }
      }
    }
  }
}

}  // namespace
