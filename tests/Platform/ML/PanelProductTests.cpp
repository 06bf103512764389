// The panel product's micro-kernels (the matrix unit and AVX-512, AVX2 with FMA, plain C++) against a plain
// double-precision loop, over odd shapes: ragged row blocks and panels, depths of 1, strided and transposed
// operands, a bias and a row epilogue; with float32 panels and with float16 ones (few rows widen them in the
// kernels, many rows a chunk of panels at a time, chunks of several panels on the deep cases).

#include <cpuid.h>
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "Platform/ML/Half.hpp"
#include "Platform/ML/Onnx/Kernels/AttentionKernels.hpp"
#include "Platform/ML/Onnx/Kernels/MatrixUnit.hpp"
#include "Platform/ML/Onnx/Kernels/VectorMath.hpp"
#include "Platform/ML/ThreadPool.hpp"
#include "tests/Platform/ML/PanelOperands.hpp"
#include "tests/support/Prerequisites.hpp"

using namespace ml::onnx::kernels;

namespace {

const char* levelName(KernelLevel level) {
  return level == KernelLevel::avx512 ? "AVX-512" : level == KernelLevel::avx2 ? "AVX2 with FMA" : "portable";
}

class PanelProduct : public ::testing::TestWithParam<KernelLevel> {};

TEST_P(PanelProduct, MatchesPlainLoops) {
  const KernelLevel level = GetParam();
  TONWICK_SKIP_WITHOUT_MACHINE_FEATURE(processorHasLevel(level), levelName(level));
  struct Case {
    std::int64_t rows, depth, cols;
    bool transposedB, bias, epilogue;
  };
  const Case cases[] = {
      {1, 1, 1, false, false, false},
      {7, 7, 7, true, true, false},
      {33, 33, 33, false, true, true},
      {1, 255, 1000, true, false, false},
      {255, 33, 17, false, false, true},
      {1000, 7, 255, true, true, false},
      {6, 1000, 48, false, true, false},
      {13, 1, 255, false, false, false},
      {12, 64, 16, false, true, true},
      {25, 128, 1, true, true, false},
      // Panels in pairs (the widest kernel takes two at once): whole pairs, a pair ending in a partial panel,
      // pairs and a last single panel, on row counts around blocks of 6 and 12.
      {6, 40, 64, false, true, true},
      {7, 19, 97, true, true, false},
      {11, 384, 160, false, false, true},
      {18, 5, 63, false, true, false},
      // Many rows over several L2 chunks of deep panels, the last chunk ending in a partial panel (or being
      // one partial panel alone).
      {40, 1536, 300, false, true, true},
      {30, 2048, 150, true, true, true},
      // Blocks of 32 rows and steps of 32 in depth on the matrix unit (where the processor has one), ragged
      // on every side: a row past a block, a depth past a step, a partial last panel; chunks of a deep one.
      {65, 97, 161, false, true, true},
      {97, 64, 32, true, false, false},
      {64, 1500, 600, false, true, true},
  };
  std::mt19937 rng(11);
  std::normal_distribution<float> dist(0, 1);
  for (const Case& c : cases) {
    const std::string label = std::to_string(c.rows) + "x" + std::to_string(c.depth) + "x" +
                              std::to_string(c.cols) + (c.transposedB ? " B transposed" : "");
    const mltest::PanelOperands op(c.rows, c.depth, c.cols, 5, c.transposedB, rng);
    const std::int64_t ldo = c.cols + 3;  // padded rows: strides are honoured
    std::vector<float> bias(static_cast<std::size_t>(c.cols));
    for (auto& x : bias) x = dist(rng);
    const float sentinel = 12345.0f, alpha = 0.37f;
    std::vector<float> out(static_cast<std::size_t>(c.rows * ldo), sentinel);
    // The epilogue negates what it is given: every output element must pass through it exactly once.
    RowEpilogue negate;
    if (c.epilogue)
      negate = [](float* row, std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) row[i] = -row[i];
      };
    // The same B rounded to float16 and packed in half precision (widened in the kernels, or a chunk at a
    // time for many rows).
    std::vector<std::uint16_t> halves(op.b.size());
    ml::floatToHalf(op.b.data(), halves.data(), halves.size());
    PanelVector<std::uint16_t> packedHalves(static_cast<std::size_t>(c.depth * panelColumns(c.cols)));
    packHalfPanels({halves.data(), c.depth, c.cols, c.cols, 1}, packedHalves.data());
    // AVX-512 runs twice: on the vector kernels, and where products may go to the matrix unit.
    for (const int pass : {0, 1, 2, 3}) {
      const bool half = pass % 2 == 1, unit = pass >= 2;
      if (unit && level != KernelLevel::avx512) break;
      const ml::ScopedMatrixUnit allowUnit(unit);
      std::fill(out.begin(), out.end(), sentinel);
      if (half)
        panelProductAt(level, op.aView(), packedHalves.data(), c.cols, alpha, c.bias ? bias.data() : nullptr,
                       out.data(), ldo, negate);
      else
        panelProductAt(level, op.aView(), op.packed.data(), c.cols, alpha, c.bias ? bias.data() : nullptr,
                       out.data(), ldo, negate);
      for (std::int64_t i = 0; i < c.rows; ++i) {
        for (std::int64_t j = 0; j < c.cols; ++j) {
          double product = 0;
          if (half)
            for (std::int64_t k = 0; k < c.depth; ++k)
              product += static_cast<double>(op.a[static_cast<std::size_t>(i * op.lda + k)]) *
                         ml::halfToFloat(halves[static_cast<std::size_t>(k * c.cols + j)]);
          else
            product = op.plainProduct(i, j);
          double expected = product * alpha + (c.bias ? bias[static_cast<std::size_t>(j)] : 0.0);
          if (c.epilogue) expected = -expected;
          ASSERT_NEAR(out[static_cast<std::size_t>(i * ldo + j)], expected,
                      2e-5 * (1 + std::sqrt(static_cast<double>(c.depth))))
              << label << (half ? " (float16 panels)" : "") << (unit ? " (matrix unit)" : "") << " at " << i
              << "," << j;
        }
        for (std::int64_t j = c.cols; j < ldo; ++j)
          ASSERT_EQ(out[static_cast<std::size_t>(i * ldo + j)], sentinel)
              << label << (half ? " (float16 panels)" : "") << ": written past the columns";
      }
    }
  }
}

// Where the processor has AMX tiles with bf16, Linux grants the tiles' state and nothing caps the kernels,
// the unit is available (a wrong check would leave every product on the vector kernels unnoticed); products
// use it only under a ScopedMatrixUnit, on the pool's threads too.
TEST(MatrixUnit, ServesOnlyTheProductsAllowedIt) {
  const char* cap = std::getenv("TONWICK_ML_KERNELS");
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0, eax1 = 0, ebx1 = 0, ecx1 = 0, edx1 = 0;
  const bool tiles = __get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) && ((edx >> 24) & 1u) &&
                     ((edx >> 22) & 1u) && __get_cpuid_count(7, 1, &eax1, &ebx1, &ecx1, &edx1) &&
                     ((eax1 >> 5) & 1u);
  // Asking again is harmless: the permission is the process's, granted once.
  const bool granted =
      tiles && syscall(SYS_arch_prctl, 0x1023 /* ARCH_REQ_XCOMP_PERM */, 18 /* XTILEDATA */) == 0;
  const bool available = !(cap && *cap) && granted && processorHasLevel(KernelLevel::avx512);
  EXPECT_EQ(matrixUnitAvailable(), available) << "TONWICK_ML_KERNELS=" << (cap ? cap : "");
  EXPECT_FALSE(matrixUnitInUse());
  const ml::ScopedThreadLimit threads(4);
  for (const bool allowed : {true, false}) {
    const ml::ScopedMatrixUnit unit(allowed);
    std::vector<int> seen(64, -1);
    ml::parallelFor(64, 1, [&](std::int64_t begin, std::int64_t end) {
      for (std::int64_t i = begin; i < end; ++i)
        seen[static_cast<std::size_t>(i)] = matrixUnitInUse() ? 1 : 0;
    });
    for (const int s : seen)
      ASSERT_EQ(s, allowed && available ? 1 : 0) << (allowed ? "allowed" : "not allowed");
  }
  EXPECT_FALSE(matrixUnitInUse());
}

INSTANTIATE_TEST_SUITE_P(Levels, PanelProduct,
                         ::testing::Values(KernelLevel::portable, KernelLevel::avx2, KernelLevel::avx512),
                         [](const auto& info) {
                           return std::string(info.param == KernelLevel::avx512 ? "avx512"
                                              : info.param == KernelLevel::avx2 ? "avx2"
                                                                                : "portable");
                         });

}  // namespace
