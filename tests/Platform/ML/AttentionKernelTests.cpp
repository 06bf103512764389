#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "Platform/ML/Onnx/Kernels/AttentionKernels.hpp"
#include "Platform/ML/Onnx/Kernels/VectorMath.hpp"
#include "Platform/ML/ThreadPool.hpp"
#include "tests/Platform/ML/PanelOperands.hpp"

using namespace ml::onnx::kernels;

namespace {

// The panel product against a plain triple loop, over shapes with ragged row blocks (12 rows, or 32 on the
// matrix unit), ragged and partial panels (32 columns), a depth of 1, and B read both row-major and through a
// transposed view.
TEST(AttentionKernels, PanelProductMatchesPlainLoops) {
  struct Case {
    std::int64_t rows, depth, cols;
    bool transposedB, rowScale;
  };
  const Case cases[] = {{1, 1, 1, false, false},   {12, 64, 32, false, false}, {25, 64, 150, true, false},
                        {13, 77, 33, false, true}, {7, 150, 80, false, true},  {30, 16, 17, true, true},
                        {45, 96, 70, true, true}};
  std::mt19937 rng(9);
  std::normal_distribution<float> dist(0, 1);
  for (const Case& c : cases) {
    const mltest::PanelOperands op(c.rows, c.depth, c.cols, 3, c.transposedB, rng);
    const std::int64_t ldo = c.cols + 5;  // padded rows: strides are honoured
    std::vector<float> scale(static_cast<std::size_t>(c.rows));
    for (auto& x : scale) x = dist(rng);
    const float sentinel = 12345.0f;
    const float alpha = 0.37f;
    for (const bool unit : {false, true}) {  // the matrix unit, where there is one, takes the larger ones
      const ml::ScopedMatrixUnit allowUnit(unit);
      std::vector<float> out(static_cast<std::size_t>(c.rows * ldo), sentinel);
      panelProduct(op.aView(), op.packed.data(), c.cols, c.rowScale ? scale.data() : nullptr, alpha,
                   out.data(), ldo);
      for (std::int64_t i = 0; i < c.rows; ++i) {
        for (std::int64_t j = 0; j < c.cols; ++j) {
          const double expected =
              op.plainProduct(i, j) * (c.rowScale ? scale[static_cast<std::size_t>(i)] : alpha);
          ASSERT_NEAR(out[static_cast<std::size_t>(i * ldo + j)], expected,
                      1e-4 * (1 + std::sqrt(static_cast<double>(c.depth))))
              << c.rows << "x" << c.depth << "x" << c.cols << (unit ? " (matrix unit allowed)" : "") << " at "
              << i << "," << j;
        }
        // Nothing written past the columns asked for.
        for (std::int64_t j = c.cols; j < ldo; ++j)
          ASSERT_EQ(out[static_cast<std::size_t>(i * ldo + j)], sentinel);
      }
    }
  }
}

// Packing puts element (k, j) of the view at panel j / 32, row k, lane j % 32, and zeros in the lanes past
// the last column, whether the view's rows or its columns are contiguous (attention's keys: a head's rows of
// a wider matrix read as columns), over depths and column counts around the eight-by-eight blocks.
TEST(AttentionKernels, PackedPanelsHoldTheViewsElements) {
  struct Case {
    std::int64_t depth, cols, padding;
    bool columnsContiguous;
  };
  const Case cases[] = {{1, 1, 0, true},      {7, 9, 3, true},   {8, 8, 0, true},   {17, 33, 5, true},
                        {64, 150, 320, true}, {63, 70, 1, true}, {9, 40, 2, false}, {64, 64, 0, false}};
  std::mt19937 rng(4);
  std::normal_distribution<float> dist(0, 1);
  for (const Case& c : cases) {
    // Storage of [cols, depth + padding] (columns contiguous) or [depth, cols + padding] (rows contiguous).
    const std::int64_t inner = (c.columnsContiguous ? c.depth : c.cols) + c.padding;
    std::vector<float> data(static_cast<std::size_t>((c.columnsContiguous ? c.cols : c.depth) * inner));
    for (auto& x : data) x = dist(rng);
    const MatrixView view = c.columnsContiguous ? MatrixView{data.data(), c.depth, c.cols, 1, inner}
                                                : MatrixView{data.data(), c.depth, c.cols, inner, 1};
    const std::int64_t padded = panelColumns(c.cols);
    std::vector<float> packed(static_cast<std::size_t>(c.depth * padded), -1.0f);
    packPanels(view, packed.data());
    for (std::int64_t j = 0; j < padded; ++j)
      for (std::int64_t k = 0; k < c.depth; ++k) {
        const float expected =
            j < c.cols ? data[static_cast<std::size_t>(k * view.rowStride + j * view.colStride)] : 0.0f;
        ASSERT_EQ(packed[static_cast<std::size_t>((j / 32) * c.depth * 32 + k * 32 + j % 32)], expected)
            << c.depth << "x" << c.cols << (c.columnsContiguous ? " by columns" : " by rows") << " at " << k
            << "," << j;
      }
  }
}

// Softmax weights far below the row's maximum come out as 0, never as subnormal numbers (which would send
// every product that reads them through the processor's slow path).
TEST(AttentionKernels, NoSubnormalSoftmaxWeights) {
  std::vector<float> row(64);
  for (std::size_t i = 0; i < row.size(); ++i) row[i] = -2.0f * static_cast<float>(i);  // 0 down to -126
  const float sum = softmaxExpRow(row.data(), nullptr, row.size());
  EXPECT_NEAR(sum, 1.0f / (1.0f - std::exp(-2.0f)), 1e-5f);
  for (std::size_t i = 0; i < row.size(); ++i) {
    EXPECT_NE(std::fpclassify(row[i]), FP_SUBNORMAL) << i;
    EXPECT_NEAR(row[i], std::exp(-2.0 * static_cast<double>(i)),
                1e-6 * std::exp(-2.0 * static_cast<double>(i)) + 1e-37)
        << i;
  }
}

// Rows of every length around the vector widths, with and without an additive mask (some positions masked
// out, and a row masked out entirely): weights exp(x + mask - max), their sum, nothing written past the row.
TEST(AttentionKernels, SoftmaxRowsOfOddLengths) {
  const float minusInf = -std::numeric_limits<float>::infinity();
  std::mt19937 rng(5);
  std::normal_distribution<float> dist(0, 3);
  for (std::size_t n : {1u, 7u, 8u, 9u, 15u, 16u, 17u, 31u, 33u, 64u, 65u, 100u, 129u, 1500u}) {
    for (int masking = 0; masking < 3; ++masking) {
      std::vector<float> row(n + 16), mask(n + 16, 0.0f);
      for (auto& x : row) x = dist(rng);
      for (std::size_t i = 0; i < n; ++i)
        mask[i] = masking == 2                 ? minusInf
                  : masking == 1 && i % 3 == 1 ? minusInf
                                               : 0.1f * static_cast<float>(i % 5);
      const std::vector<float> before = row;
      const float sum = softmaxExpRow(row.data(), masking ? mask.data() : nullptr, n);
      double m = -std::numeric_limits<double>::infinity(), expectedSum = 0;
      for (std::size_t i = 0; i < n; ++i)
        m = std::max(m, static_cast<double>(before[i]) + (masking ? mask[i] : 0.0));
      const std::string label = std::to_string(n) + " values, masking " + std::to_string(masking);
      for (std::size_t i = 0; i < n; ++i) {
        const double x = static_cast<double>(before[i]) + (masking ? mask[i] : 0.0);
        const double expected = masking == 2 ? 0.0 : std::exp(x - m);
        expectedSum += expected;
        ASSERT_NEAR(row[i], expected, 4e-6 * expected + 1e-30) << label << " at " << i;
      }
      EXPECT_NEAR(sum, expectedSum, 1e-5 * expectedSum) << label;
      for (std::size_t i = n; i < row.size(); ++i)
        ASSERT_EQ(row[i], before[i]) << label << ": written past the row";
    }
  }
}

}  // namespace
