// The few-row products (a decoder step's rows against packed weights, float32 and float16), the row dot
// products (a token embedding read as the output projection), one row times a matrix (attention's values),
// one query row per head against keys and values whose heads interleave, every head's row against its own
// block of a matrix, and every head's query against one shared sequence with its softmax taken in one pass,
// at every kernel level, against plain double-precision loops: odd depths and column counts around the
// vector widths and panel edges, padded strides, bias and row epilogue, and the threaded entry points at one
// and three threads.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "Platform/ML/Half.hpp"
#include "Platform/ML/Onnx/Kernels/RowProduct.hpp"
#include "Platform/ML/ThreadPool.hpp"
#include "tests/support/Prerequisites.hpp"

using namespace ml::onnx::kernels;

namespace {

const char* levelName(KernelLevel level) {
  return level == KernelLevel::avx512 ? "AVX-512" : level == KernelLevel::avx2 ? "AVX2 with FMA" : "portable";
}

// Random weights [depth, cols] (as float32 and rounded to float16), both packed into panels, and rows of a
// padded to a stride.
struct Operands {
  std::int64_t rows, depth, cols, lda;
  std::vector<float> a, weights;  // weights: the float16-rounded values for the half case
  std::vector<float> packed;
  std::vector<std::uint16_t> halves, packedHalves;
  bool half;

  Operands(std::int64_t r, std::int64_t d, std::int64_t c, bool h, std::mt19937& rng)
      : rows(r), depth(d), cols(c), lda(d + 3), half(h) {
    std::normal_distribution<float> dist(0, 1);
    a.resize(static_cast<std::size_t>(rows * lda));
    for (auto& x : a) x = dist(rng);
    weights.resize(static_cast<std::size_t>(depth * cols));
    halves.resize(weights.size());
    for (std::size_t i = 0; i < weights.size(); ++i) {
      halves[i] = ml::floatToHalf(dist(rng));
      weights[i] = half ? ml::halfToFloat(halves[i]) : dist(rng);
    }
    const auto size = static_cast<std::size_t>(depth * panelColumns(cols));
    if (half) {
      packedHalves.resize(size);
      packHalfPanels(HalfMatrixView{halves.data(), depth, cols, cols, 1}, packedHalves.data());
    } else {
      packed.resize(size);
      packPanels(MatrixView{weights.data(), depth, cols, cols, 1}, packed.data());
    }
  }

  double expected(std::int64_t i, std::int64_t j) const {
    double s = 0;
    for (std::int64_t k = 0; k < depth; ++k)
      s += static_cast<double>(a[static_cast<std::size_t>(i * lda + k)]) *
           weights[static_cast<std::size_t>(k * cols + j)];
    return s;
  }
};

struct FewCase {
  std::int64_t rows, depth, cols;
  bool half, bias, epilogue;
};

// The last six: panels read several at a time (four for one row, two for more), the last group short.
const FewCase kFewCases[] = {
    {1, 1, 1, false, false, false},    {1, 384, 1536, true, true, false}, {1, 5, 33, false, true, true},
    {2, 17, 31, true, false, true},    {3, 64, 65, false, false, false},  {4, 383, 100, true, true, true},
    {4, 1, 32, false, true, false},    {5, 33, 47, true, false, false},   {7, 129, 64, false, true, true},
    {2, 1000, 7, false, false, false}, {1, 2, 1000, true, false, true},   {1, 97, 167, false, true, true},
    {1, 97, 167, true, false, false},  {1, 3, 129, true, true, false},    {2, 31, 95, true, true, true},
    {4, 65, 161, true, false, true},   {3, 64, 224, false, true, false},
};

std::string label(const FewCase& c) {
  return std::to_string(c.rows) + "x" + std::to_string(c.depth) + "x" + std::to_string(c.cols) +
         (c.half ? " float16" : " float32");
}

// Runs one case through `product` and checks every element (and nothing written past the columns).
template <class Product>
void checkFewRows(const FewCase& c, std::mt19937& rng, Product product) {
  const Operands op(c.rows, c.depth, c.cols, c.half, rng);
  std::normal_distribution<float> dist(0, 1);
  std::vector<float> bias(static_cast<std::size_t>(c.cols));
  for (auto& x : bias) x = dist(rng);
  const std::int64_t ldo = c.cols + 5;
  const float sentinel = 12345.0f, alpha = 0.61f;
  std::vector<float> out(static_cast<std::size_t>(c.rows * ldo), sentinel);
  // The epilogue negates what it is given: every output element must pass through it exactly once.
  RowEpilogue negate;
  if (c.epilogue)
    negate = [](float* row, std::size_t n) {
      for (std::size_t i = 0; i < n; ++i) row[i] = -row[i];
    };
  const MatrixView a{op.a.data(), c.rows, c.depth, op.lda, 1};
  product(op, a, c.cols, alpha, c.bias ? bias.data() : nullptr, out.data(), ldo, negate);
  for (std::int64_t i = 0; i < c.rows; ++i) {
    for (std::int64_t j = 0; j < c.cols; ++j) {
      double want = op.expected(i, j) * alpha + (c.bias ? bias[static_cast<std::size_t>(j)] : 0.0);
      if (c.epilogue) want = -want;
      ASSERT_NEAR(out[static_cast<std::size_t>(i * ldo + j)], want,
                  3e-5 * (1 + std::sqrt(static_cast<double>(c.depth))))
          << label(c) << " at " << i << "," << j;
    }
    for (std::int64_t j = c.cols; j < ldo; ++j)
      ASSERT_EQ(out[static_cast<std::size_t>(i * ldo + j)], sentinel)
          << label(c) << ": written past the columns";
  }
}

struct DotCase {
  std::int64_t rows, depth;
  bool half;
};

// The last three: rows read as four parts side by side, rows left over.
const DotCase kDotCases[] = {
    {1, 1, false},  {3, 7, true},    {4, 15, false},  {5, 16, true},    {9, 17, false},
    {4, 33, true},  {13, 384, true}, {6, 385, false}, {1037, 64, true}, {2, 1, true},
    {8, 64, false}, {37, 100, true}, {45, 31, false},
};

template <class Dots>
void checkRowDots(const DotCase& c, std::mt19937& rng, Dots dots) {
  std::normal_distribution<float> dist(0, 1);
  const std::int64_t ldw = c.depth + 2;
  std::vector<float> w(static_cast<std::size_t>(c.rows * ldw)), x(static_cast<std::size_t>(c.depth));
  std::vector<std::uint16_t> h(w.size());
  for (std::size_t i = 0; i < w.size(); ++i) {
    h[i] = ml::floatToHalf(dist(rng));
    w[i] = c.half ? ml::halfToFloat(h[i]) : dist(rng);
  }
  for (auto& v : x) v = dist(rng);
  std::vector<float> out(static_cast<std::size_t>(c.rows) + 1, 12345.0f);
  dots(c.half ? nullptr : w.data(), c.half ? h.data() : nullptr, c.rows, c.depth, ldw, x.data(), out.data());
  const std::string what =
      std::to_string(c.rows) + "x" + std::to_string(c.depth) + (c.half ? " float16" : " float32");
  for (std::int64_t i = 0; i < c.rows; ++i) {
    double want = 0;
    for (std::int64_t k = 0; k < c.depth; ++k)
      want += static_cast<double>(w[static_cast<std::size_t>(i * ldw + k)]) * x[static_cast<std::size_t>(k)];
    ASSERT_NEAR(out[static_cast<std::size_t>(i)], want, 3e-5 * (1 + std::sqrt(static_cast<double>(c.depth))))
        << what << " at row " << i;
  }
  EXPECT_EQ(out[static_cast<std::size_t>(c.rows)], 12345.0f) << what << ": written past the rows";
}

class RowProducts : public ::testing::TestWithParam<KernelLevel> {};

TEST_P(RowProducts, FewRowsMatchPlainLoops) {
  const KernelLevel level = GetParam();
  TONWICK_SKIP_WITHOUT_MACHINE_FEATURE(processorHasLevel(level), levelName(level));
  std::mt19937 rng(3);
  for (const FewCase& c : kFewCases)
    checkFewRows(c, rng,
                 [&](const Operands& op, const MatrixView& a, std::int64_t cols, float alpha,
                     const float* bias, float* out, std::int64_t ldo, const RowEpilogue& finish) {
                   if (op.half)
                     fewRowProductAt(level, a, op.packedHalves.data(), cols, alpha, bias, out, ldo, finish);
                   else
                     fewRowProductAt(level, a, op.packed.data(), cols, alpha, bias, out, ldo, finish);
                 });
}

TEST_P(RowProducts, RowDotsMatchPlainLoops) {
  const KernelLevel level = GetParam();
  TONWICK_SKIP_WITHOUT_MACHINE_FEATURE(processorHasLevel(level), levelName(level));
  std::mt19937 rng(5);
  for (const DotCase& c : kDotCases)
    checkRowDots(c, rng,
                 [&](const float* w, const std::uint16_t* h, std::int64_t rows, std::int64_t depth,
                     std::int64_t ldw, const float* x, float* out) {
                   if (h)
                     rowDotsAt(level, h, rows, depth, ldw, x, out);
                   else
                     rowDotsAt(level, w, rows, depth, ldw, x, out);
                 });
}

TEST_P(RowProducts, RowTimesMatrixMatchesPlainLoops) {
  const KernelLevel level = GetParam();
  TONWICK_SKIP_WITHOUT_MACHINE_FEATURE(processorHasLevel(level), levelName(level));
  std::mt19937 rng(9);
  std::normal_distribution<float> dist(0, 1);
  // (depth, columns): attention's values of a head (1500 x 64), keys stored by dimension (64 x 1500), and
  // column counts around the vector widths.
  const std::pair<std::int64_t, std::int64_t> cases[] = {{1, 1},     {3, 7},  {64, 64}, {1500, 64},
                                                         {64, 1500}, {5, 17}, {2, 65},  {7, 129}};
  for (auto [depth, cols] : cases) {
    const std::int64_t ldb = cols + 3;
    std::vector<float> x(static_cast<std::size_t>(depth)), b(static_cast<std::size_t>(depth * ldb));
    for (auto& v : x) v = dist(rng);
    for (auto& v : b) v = dist(rng);
    std::vector<float> out(static_cast<std::size_t>(cols) + 1, 12345.0f);
    rowTimesMatrixAt(level, x.data(), depth, b.data(), ldb, cols, out.data());
    for (std::int64_t j = 0; j < cols; ++j) {
      double want = 0;
      for (std::int64_t k = 0; k < depth; ++k)
        want +=
            static_cast<double>(x[static_cast<std::size_t>(k)]) * b[static_cast<std::size_t>(k * ldb + j)];
      ASSERT_NEAR(out[static_cast<std::size_t>(j)], want, 3e-5 * (1 + std::sqrt(static_cast<double>(depth))))
          << depth << "x" << cols << " at " << j;
    }
    EXPECT_EQ(out[static_cast<std::size_t>(cols)], 12345.0f)
        << depth << "x" << cols << ": written past the end";
  }
}

TEST_P(RowProducts, HeadDotsAndSumsMatchPlainLoops) {
  const KernelLevel level = GetParam();
  TONWICK_SKIP_WITHOUT_MACHINE_FEATURE(processorHasLevel(level), levelName(level));
  std::mt19937 rng(13);
  std::normal_distribution<float> dist(0, 1);
  // (heads, positions, depth): a cross-attention step (6 and 8 heads of 64 over 1500 positions), head counts
  // around the four reduced together, depths around the vector widths. Float16 keys and values give the bits
  // of the same values in float32.
  const std::int64_t cases[][3] = {{1, 1, 1},   {3, 7, 5},  {4, 17, 16}, {5, 33, 17}, {6, 1500, 64},
                                   {8, 31, 64}, {9, 5, 33}, {2, 3, 100}, {7, 2, 8},   {4, 9, 31}};
  for (const auto& c : cases) {
    const std::int64_t heads = c[0], positions = c[1], depth = c[2];
    const std::string what =
        std::to_string(heads) + " heads, " + std::to_string(positions) + " x " + std::to_string(depth);
    // Keys and values of all heads interleaved by position ([S, H, d], rows padded), as projections give
    // them.
    const std::int64_t ld = heads * depth + 3;
    std::vector<float> keys(static_cast<std::size_t>(positions * ld)), values(keys.size());
    std::vector<float> q(static_cast<std::size_t>(heads * depth)),
        weights(static_cast<std::size_t>(heads * positions));
    for (auto* v : {&keys, &values, &q, &weights})
      for (float& x : *v) x = dist(rng);
    // Keys and values of half precision, also held as float16 (weights read as they are stored).
    std::vector<std::uint16_t> keys16(keys.size()), values16(values.size());
    for (std::size_t i = 0; i < keys.size(); ++i) {
      keys16[i] = ml::floatToHalf(keys[i]);
      keys[i] = ml::halfToFloat(keys16[i]);
      values16[i] = ml::floatToHalf(values[i]);
      values[i] = ml::halfToFloat(values16[i]);
    }
    // One spare value after each head's output row, which must stay as it is.
    const float sentinel = 12345.0f;
    std::vector<float> scores(static_cast<std::size_t>(heads * (positions + 1)), sentinel);
    std::vector<float> sums(static_cast<std::size_t>(heads * (depth + 1)), sentinel);
    std::vector<const float*> kp, vp, qp, wp;
    std::vector<float*> sp, op;
    for (std::int64_t h = 0; h < heads; ++h) {
      kp.push_back(keys.data() + h * depth);
      vp.push_back(values.data() + h * depth);
      qp.push_back(q.data() + h * depth);
      wp.push_back(weights.data() + h * positions);
      sp.push_back(scores.data() + h * (positions + 1));
      op.push_back(sums.data() + h * (depth + 1));
    }
    headDots(level, heads, kp.data(), positions, depth, ld, qp.data(), sp.data());
    headSums(level, heads, wp.data(), positions, vp.data(), ld, depth, op.data());
    std::vector<float> scores16(scores.size(), sentinel), sums16(sums.size(), sentinel);
    std::vector<const std::uint16_t*> kp16, vp16;
    std::vector<float*> sp16, op16;
    for (std::int64_t h = 0; h < heads; ++h) {
      kp16.push_back(keys16.data() + h * depth);
      vp16.push_back(values16.data() + h * depth);
      sp16.push_back(scores16.data() + h * (positions + 1));
      op16.push_back(sums16.data() + h * (depth + 1));
    }
    headDots(level, heads, kp16.data(), positions, depth, ld, qp.data(), sp16.data());
    headSums(level, heads, wp.data(), positions, vp16.data(), ld, depth, op16.data());
    ASSERT_EQ(std::memcmp(scores16.data(), scores.data(), scores.size() * sizeof(float)), 0)
        << what << ": float16 keys";
    ASSERT_EQ(std::memcmp(sums16.data(), sums.data(), sums.size() * sizeof(float)), 0)
        << what << ": float16 values";
    const double tolerance = 3e-5 * (1 + std::sqrt(static_cast<double>(std::max(depth, positions))));
    for (std::int64_t h = 0; h < heads; ++h) {
      const auto uh = static_cast<std::size_t>(h);
      for (std::int64_t s = 0; s < positions; ++s) {
        double want = 0;
        for (std::int64_t j = 0; j < depth; ++j) want += static_cast<double>(kp[uh][s * ld + j]) * qp[uh][j];
        ASSERT_NEAR(sp[uh][s], want, tolerance) << what << ": score of head " << h << " at " << s;
      }
      for (std::int64_t j = 0; j < depth; ++j) {
        double want = 0;
        for (std::int64_t s = 0; s < positions; ++s)
          want += static_cast<double>(wp[uh][s]) * vp[uh][s * ld + j];
        ASSERT_NEAR(op[uh][j], want, tolerance * 4) << what << ": sum of head " << h << " at " << j;
      }
      EXPECT_EQ(sp[uh][positions], sentinel) << what << ": scores written past the positions";
      EXPECT_EQ(op[uh][depth], sentinel) << what << ": sums written past the depth";
    }
  }
}

// Every head's row against its own block of a matrix, the blocks laid out as a cross-attention holds them:
// one after another (the transposed key weights: a head's rows) or side by side in every row (the value
// weights: a head's columns). Head counts around the groups of up to six taken together, column counts
// around the chunks of 16, 8, 4, 2 and 1 vectors with a cut last one, padded strides. Float16 blocks give
// the bits of the same values in float32; nothing is written past a head's columns.
TEST_P(RowProducts, HeadRowsTimesMatrixMatchPlainLoops) {
  const KernelLevel level = GetParam();
  TONWICK_SKIP_WITHOUT_MACHINE_FEATURE(processorHasLevel(level), levelName(level));
  std::mt19937 rng(23);
  std::normal_distribution<float> dist(0, 1);
  struct Case {
    std::int64_t heads, depth, cols;
    bool sideBySide;  // the heads' blocks share rows (value weights) rather than follow each other
  };
  const Case cases[] = {{6, 64, 384, false}, {8, 64, 512, false}, {6, 384, 64, true}, {8, 512, 64, true},
                        {5, 7, 64, true},    {7, 3, 64, true},    {3, 17, 60, true},  {2, 9, 33, true},
                        {1, 1, 1, false},    {4, 5, 300, false},  {3, 2, 17, false},  {9, 4, 50, true}};
  for (const Case& c : cases) {
    const std::int64_t heads = c.heads, depth = c.depth, cols = c.cols;
    const std::string what = std::to_string(heads) + " heads of " + std::to_string(depth) + " x " +
                             std::to_string(cols) + (c.sideBySide ? " side by side" : " one after another");
    const std::int64_t ldb = c.sideBySide ? heads * cols + 3 : cols + 5;
    const std::int64_t rows = c.sideBySide ? depth : heads * depth;
    std::vector<float> m(static_cast<std::size_t>(rows * ldb));
    std::vector<std::uint16_t> m16(m.size());
    for (std::size_t i = 0; i < m.size(); ++i) {
      m16[i] = ml::floatToHalf(dist(rng));
      m[i] = ml::halfToFloat(m16[i]);
    }
    std::vector<float> x(static_cast<std::size_t>(heads * depth));
    for (float& v : x) v = dist(rng);
    const float sentinel = 12345.0f;
    std::vector<float> out(static_cast<std::size_t>(heads * (cols + 1)), sentinel), out16 = out;
    std::vector<const float*> xp, bp;
    std::vector<const std::uint16_t*> bp16;
    std::vector<float*> op, op16;
    for (std::int64_t h = 0; h < heads; ++h) {
      const std::int64_t at = c.sideBySide ? h * cols : h * depth * ldb;
      xp.push_back(x.data() + h * depth);
      bp.push_back(m.data() + at);
      bp16.push_back(m16.data() + at);
      op.push_back(out.data() + h * (cols + 1));
      op16.push_back(out16.data() + h * (cols + 1));
    }
    headRowsTimesMatrix(level, heads, xp.data(), depth, bp.data(), ldb, cols, op.data());
    headRowsTimesMatrix(level, heads, xp.data(), depth, bp16.data(), ldb, cols, op16.data());
    ASSERT_EQ(std::memcmp(out16.data(), out.data(), out.size() * sizeof(float)), 0) << what << ": float16";
    const double tolerance = 3e-5 * (1 + std::sqrt(static_cast<double>(depth)));
    for (std::int64_t h = 0; h < heads; ++h) {
      const auto uh = static_cast<std::size_t>(h);
      for (std::int64_t j = 0; j < cols; ++j) {
        double want = 0;
        for (std::int64_t k = 0; k < depth; ++k) want += static_cast<double>(xp[uh][k]) * bp[uh][k * ldb + j];
        ASSERT_NEAR(op[uh][j], want, tolerance) << what << ": head " << h << " column " << j;
      }
      EXPECT_EQ(op[uh][cols], sentinel) << what << ": written past the columns of head " << h;
    }
  }
}

// Every head's query against one shared sequence in a single pass, the softmax's maximum and sums carried
// from block to block: against a two-pass softmax in double precision. Positions around the kernel's blocks
// of 64, head counts around the groups reduced or summed together (4 and 8), depths around the vector widths;
// scores that grow along the sequence (every block rescales what came before), shrink, or sit far from zero.
// The sequence holds values of half precision, and the same sequence in float16 gives the same bits.
TEST_P(RowProducts, SequenceAttentionMatchesATwoPassSoftmax) {
  const KernelLevel level = GetParam();
  TONWICK_SKIP_WITHOUT_MACHINE_FEATURE(processorHasLevel(level), levelName(level));
  std::mt19937 rng(19);
  std::normal_distribution<float> dist(0, 1);
  struct Case {
    std::int64_t heads, positions, depth;
    float trend;   // added to a[p, 0] per position: scores that rise (> 0) or fall (< 0) along the sequence
    float offset;  // added to every a[p, 0]
  };
  const Case cases[] = {{6, 1500, 384, 0.0f, 0.0f},  {8, 1500, 64, 0.01f, 0.0f}, {1, 1, 1, 0.0f, 0.0f},
                        {5, 65, 17, 0.2f, 0.0f},     {9, 64, 33, -0.2f, 0.0f},   {3, 63, 100, 0.0f, 40.0f},
                        {4, 130, 31, 0.05f, -30.0f}, {7, 129, 16, 0.0f, 0.0f},   {2, 2, 8, 0.0f, 0.0f}};
  for (const Case& c : cases) {
    const std::int64_t heads = c.heads, positions = c.positions, depth = c.depth, lda = depth + 5;
    const std::string what =
        std::to_string(heads) + " heads, " + std::to_string(positions) + " x " + std::to_string(depth);
    std::vector<float> a(static_cast<std::size_t>(positions * lda)),
        u(static_cast<std::size_t>(heads * depth));
    for (float& x : a) x = dist(rng);
    for (std::int64_t p = 0; p < positions; ++p)
      a[static_cast<std::size_t>(p * lda)] += c.offset + c.trend * p;
    std::vector<std::uint16_t> a16(a.size());
    for (std::size_t i = 0; i < a.size(); ++i) {
      a16[i] = ml::floatToHalf(a[i]);
      a[i] = ml::halfToFloat(a16[i]);
    }
    for (std::int64_t h = 0; h < heads; ++h)
      for (std::int64_t j = 0; j < depth; ++j)
        u[static_cast<std::size_t>(h * depth + j)] =
            (j == 0 ? 1.0f : dist(rng)) / std::sqrt(static_cast<float>(depth));
    const float sentinel = 12345.0f;
    std::vector<float> scores(static_cast<std::size_t>(heads * positions + 1), sentinel),
        sums(static_cast<std::size_t>(heads * depth + 1), sentinel),
        maxima(static_cast<std::size_t>(heads + 1), sentinel), totals(maxima);
    sequenceAttention(level, heads, a.data(), positions, depth, lda, u.data(), scores.data(), maxima.data(),
                      totals.data(), sums.data());
    const double tolerance = 3e-5 * (1 + std::sqrt(static_cast<double>(depth)));
    for (std::int64_t h = 0; h < heads; ++h) {
      std::vector<double> want(static_cast<std::size_t>(positions));
      for (std::int64_t p = 0; p < positions; ++p) {
        double dot = 0;
        for (std::int64_t j = 0; j < depth; ++j)
          dot += static_cast<double>(a[static_cast<std::size_t>(p * lda + j)]) *
                 u[static_cast<std::size_t>(h * depth + j)];
        want[static_cast<std::size_t>(p)] = dot;
        ASSERT_NEAR(scores[static_cast<std::size_t>(h * positions + p)], dot,
                    tolerance * (1 + std::fabs(dot)))
            << what << ": score of head " << h << " at " << p;
      }
      const double largest = *std::max_element(want.begin(), want.end());
      ASSERT_NEAR(maxima[static_cast<std::size_t>(h)], largest, tolerance * (1 + std::fabs(largest))) << what;
      // The sums only mean something against the total they are taken with: compare the averages.
      double total = 0;
      std::vector<double> average(static_cast<std::size_t>(depth));
      for (std::int64_t p = 0; p < positions; ++p) {
        const double e = std::exp(want[static_cast<std::size_t>(p)] - largest);
        total += e;
        for (std::int64_t j = 0; j < depth; ++j)
          average[static_cast<std::size_t>(j)] += e * a[static_cast<std::size_t>(p * lda + j)];
      }
      const double gotTotal = totals[static_cast<std::size_t>(h)];
      ASSERT_NEAR(gotTotal / total, 1.0, 1e-4) << what << ": total of head " << h;
      for (std::int64_t j = 0; j < depth; ++j)
        ASSERT_NEAR(sums[static_cast<std::size_t>(h * depth + j)] / gotTotal,
                    average[static_cast<std::size_t>(j)] / total,
                    1e-4 * (1 + std::fabs(c.offset) + std::fabs(c.trend) * static_cast<double>(positions)))
            << what << ": weighted average of head " << h << " at " << j;
    }
    std::vector<float> scores16(scores.size(), sentinel), sums16(sums.size(), sentinel),
        maxima16(maxima.size(), sentinel), totals16(maxima16);
    sequenceAttention(level, heads, a16.data(), positions, depth, lda, u.data(), scores16.data(),
                      maxima16.data(), totals16.data(), sums16.data());
    for (const auto& [got, want] : {std::pair{&scores16, &scores}, std::pair{&sums16, &sums},
                                    std::pair{&maxima16, &maxima}, std::pair{&totals16, &totals}})
      ASSERT_EQ(std::memcmp(got->data(), want->data(), want->size() * sizeof(float)), 0)
          << what << ": float16 sequence";
    EXPECT_EQ(scores.back(), sentinel) << what << ": scores written past the end";
    EXPECT_EQ(sums.back(), sentinel) << what << ": sums written past the end";
    EXPECT_EQ(maxima.back(), sentinel) << what;
    EXPECT_EQ(totals.back(), sentinel) << what;
  }
}

INSTANTIATE_TEST_SUITE_P(Levels, RowProducts,
                         ::testing::Values(KernelLevel::portable, KernelLevel::avx2, KernelLevel::avx512),
                         [](const auto& info) {
                           return std::string(info.param == KernelLevel::avx512 ? "avx512"
                                              : info.param == KernelLevel::avx2 ? "avx2"
                                                                                : "portable");
                         });

// The entry points the runtime calls split large weights over the pool: the same results at one and at
// three threads, for shapes large enough to be split (the level is the one in use, capped by
// TONWICK_ML_KERNELS in the test's other runs).
TEST(RowProductThreads, SplitWorkMatchesPlainLoops) {
  std::mt19937 rng(7);
  for (std::size_t threads : {std::size_t{1}, std::size_t{3}}) {
    SCOPED_TRACE(std::to_string(threads) + " threads");
    ml::ScopedThreadLimit limit(threads);
    for (const FewCase& c :
         {FewCase{1, 384, 2000, true, true, true}, FewCase{3, 200, 4001, false, false, true},
          FewCase{2, 64, 31, true, true, false}, FewCase{1, 512, 3001, true, true, false},
          FewCase{1, 1536, 384, false, false, false}})
      checkFewRows(c, rng,
                   [&](const Operands& op, const MatrixView& a, std::int64_t cols, float alpha,
                       const float* bias, float* out, std::int64_t ldo, const RowEpilogue& finish) {
                     if (op.half)
                       fewRowProduct(a, op.packedHalves.data(), cols, alpha, bias, out, ldo, finish);
                     else
                       fewRowProduct(a, op.packed.data(), cols, alpha, bias, out, ldo, finish);
                   });
    for (const DotCase& c : {DotCase{3001, 384, true}, DotCase{2999, 129, false}, DotCase{7, 5, true}})
      checkRowDots(c, rng,
                   [&](const float* w, const std::uint16_t* h, std::int64_t rows, std::int64_t depth,
                       std::int64_t ldw, const float* x, float* out) {
                     if (h)
                       rowDots(h, rows, depth, ldw, x, out);
                     else
                       rowDots(w, rows, depth, ldw, x, out);
                   });
  }
}

// A split changes which thread reads which columns (rows), never how each output is summed: the results of
// one and of three threads are the same bits.
TEST(RowProductThreads, SplitsKeepTheBitsOfOneThread) {
  std::mt19937 rng(11);
  const Operands op(1, 384, 4001, true, rng);
  const MatrixView a{op.a.data(), 1, op.depth, op.lda, 1};
  std::vector<float> w(static_cast<std::size_t>(3001 * 384));
  std::normal_distribution<float> dist(0, 1);
  for (auto& v : w) v = dist(rng);
  auto run = [&](std::size_t threads) {
    ml::ScopedThreadLimit limit(threads);
    std::vector<float> out(static_cast<std::size_t>(4001 + 3001));
    fewRowProduct(a, op.packedHalves.data(), 4001, 1.0f, nullptr, out.data(), 4001, {});
    rowDots(w.data(), 3001, 384, 384, op.a.data(), out.data() + 4001);
    return out;
  };
  EXPECT_EQ(run(1), run(3));
}

}  // namespace
