// The OpenBLAS-backed product split over threads: every row and column keeps its bits at any thread count,
// whatever kernels OpenBLAS picks for the rows left over at the end of a block.

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "Platform/ML/Onnx/Kernels/Gemm.hpp"
#include "Platform/ML/ThreadPool.hpp"

using ml::onnx::kernels::gemm;
using ml::onnx::kernels::MatrixView;

TEST(GemmSplits, RowBlocksGiveTheSameBitsAtEveryThreadCount) {
  struct Case {
    std::int64_t m, n, k;
  };
  // Rows split (more rows than columns), at lengths that leave a short last group of rows in some block.
  const Case cases[] = {{188, 24, 1024}, {1500, 64, 384}, {100, 24, 64}, {301, 300, 96}};
  std::mt19937 rng(11);
  std::normal_distribution<float> dist(0, 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.m << "x" << c.n << "x" << c.k);
    std::vector<float> a(static_cast<std::size_t>(c.m * c.k)), b(static_cast<std::size_t>(c.k * c.n));
    for (float& v : a) v = dist(rng);
    for (float& v : b) v = dist(rng);
    const MatrixView va{a.data(), c.m, c.k, c.k, 1}, vb{b.data(), c.k, c.n, c.n, 1};
    std::vector<float> first;
    for (std::size_t threads : {1, 2, 3, 5, 8}) {
      ml::ScopedThreadLimit limit(threads);
      std::vector<float> out(static_cast<std::size_t>(c.m * c.n));
      gemm(va, vb, out.data(), c.n, 1.0f, 0.0f, true);
      if (first.empty())
        first = out;
      else
        EXPECT_EQ(std::memcmp(first.data(), out.data(), out.size() * sizeof(float)), 0)
            << threads << " threads";
    }
  }
}
