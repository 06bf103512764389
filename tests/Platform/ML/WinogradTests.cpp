// 3x3 convolutions through the Winograd products against a double-precision direct sum, with the bias, a
// residual and the ReLU, on one thread (cache-sized groups of blocks) and on three (smaller groups, and the
// output channels in parts where the blocks are few): odd and even output sizes, padding on some sides only,
// batches, channel counts off the micro-kernels' row blocks and blocks that end mid-panel.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "Platform/ML/Onnx/Kernels/Winograd.hpp"
#include "Platform/ML/ThreadPool.hpp"

using namespace ml::onnx::kernels;

namespace {

struct Case {
  const char* name;
  std::int64_t batch, inChannels, outChannels, inH, inW;
  std::int64_t padTop, padLeft, padBottom, padRight;
};

std::vector<double> directSum(const Case& c, const std::vector<float>& x, const std::vector<float>& w,
                              const std::vector<float>& bias, const std::vector<float>& addend,
                              std::int64_t outH, std::int64_t outW) {
  std::vector<double> y(static_cast<std::size_t>(c.batch * c.outChannels * outH * outW));
  for (std::int64_t n = 0; n < c.batch; ++n)
    for (std::int64_t m = 0; m < c.outChannels; ++m)
      for (std::int64_t oy = 0; oy < outH; ++oy)
        for (std::int64_t ox = 0; ox < outW; ++ox) {
          double sum = bias[static_cast<std::size_t>(m)];
          for (std::int64_t ch = 0; ch < c.inChannels; ++ch)
            for (std::int64_t ky = 0; ky < 3; ++ky)
              for (std::int64_t kx = 0; kx < 3; ++kx) {
                const std::int64_t iy = oy + ky - c.padTop, ix = ox + kx - c.padLeft;
                if (iy < 0 || iy >= c.inH || ix < 0 || ix >= c.inW) continue;
                sum += static_cast<double>(
                           x[static_cast<std::size_t>(((n * c.inChannels + ch) * c.inH + iy) * c.inW + ix)]) *
                       w[static_cast<std::size_t>((m * c.inChannels + ch) * 9 + ky * 3 + kx)];
              }
          const auto at = static_cast<std::size_t>(((n * c.outChannels + m) * outH + oy) * outW + ox);
          y[at] = std::max(0.0, sum + addend[at]);
        }
  return y;
}

TEST(Winograd, MatchesDirectSums) {
  const Case cases[] = {
      {"odd rows and columns", 1, 16, 24, 9, 37, 1, 1, 1, 1},
      {"even sizes, batch 3", 3, 20, 16, 8, 12, 1, 1, 1, 1},
      {"unpadded", 1, 17, 19, 13, 70, 0, 0, 0, 0},
      {"padding on two sides", 2, 16, 33, 11, 21, 2, 0, 0, 1},
      {"one output row, rows longer than a panel", 1, 18, 13, 3, 150, 0, 1, 0, 1},
      {"many panels, channels off the row blocks", 2, 40, 29, 22, 45, 1, 1, 1, 1},
  };
  std::mt19937 rng(29);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  for (const Case& c : cases) {
    const std::int64_t outH = c.inH + c.padTop + c.padBottom - 2, outW = c.inW + c.padLeft + c.padRight - 2;
    std::vector<float> x(static_cast<std::size_t>(c.batch * c.inChannels * c.inH * c.inW));
    std::vector<float> w(static_cast<std::size_t>(c.outChannels * c.inChannels * 9));
    std::vector<float> bias(static_cast<std::size_t>(c.outChannels));
    std::vector<float> addend(static_cast<std::size_t>(c.batch * c.outChannels * outH * outW));
    for (auto* v : {&x, &w, &bias, &addend})
      for (float& value : *v) value = normal(rng);
    const std::vector<double> expected = directSum(c, x, w, bias, addend, outH, outW);
    const std::vector<float> filters = winogradFilters(w.data(), c.outChannels, c.inChannels);
    const WinogradGeometry g{c.batch, c.inChannels, c.outChannels, c.inH,    c.inW,
                             outH,    outW,         c.padTop,      c.padLeft};
    const double tolerance = 1e-5 * (1 + std::sqrt(9.0 * static_cast<double>(c.inChannels)));
    for (const std::size_t threads : {1u, 3u}) {
      const ml::ScopedThreadLimit limit(threads);
      for (const bool transformed : {true, false}) {
        // Outputs start as NaN: every one must be written.
        std::vector<float> y(expected.size(), std::nanf(""));
        winogradConvolution(g, x.data(), w.data(), transformed ? filters.data() : nullptr, bias.data(),
                            {addend.data(), true}, y.data());
        const std::string label = std::string(c.name) + ", " + std::to_string(threads) + " thread(s)";
        for (std::size_t i = 0; i < y.size(); ++i)
          ASSERT_NEAR(y[i], expected[i], tolerance) << label << " at " << i;
      }
    }
  }
}

}  // namespace
