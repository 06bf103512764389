#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "Platform/ML/Onnx/Kernels/VectorMath.hpp"

using namespace ml::onnx::kernels;

namespace {

// erf and the GELU built on it, at the kernel level in use (the test runs at every level), against the
// standard library in double precision: values around 0, the range where erf bends, the far tails where it is
// ±1, and counts that leave a partial vector at the end.
TEST(VectorMath, ErfAndGeluFollowTheStandardLibrary) {
  std::vector<float> in;
  for (float x : {0.0f,  -0.0f,  1e-6f, -1e-6f, 1e-3f, 0.5f, -0.5f, 1.0f,   -1.0f, 2.5f,   -2.5f, 4.0f,
                  5.65f, -5.66f, 5.67f, -5.7f,  6.5f,  8.9f, 9.5f,  -12.0f, 30.0f, -1e30f, 1e30f})
    in.push_back(x);
  for (int i = -400; i <= 400; ++i) in.push_back(0.0137f * static_cast<float>(i));
  in.push_back(0.25f);  // the count is odd: a partial vector remains
  const std::size_t n = in.size();
  std::vector<float> erfOut(n + 8, 7.0f), geluOut(n + 8, 7.0f);
  erfArray(in.data(), erfOut.data(), n);
  geluArray(in.data(), geluOut.data(), n);
  for (std::size_t i = 0; i < n; ++i) {
    const double x = in[i];
    const double erf = std::erf(x), gelu = 0.5 * x * (1.0 + std::erf(x / std::sqrt(2.0)));
    const std::string at = "x = " + std::to_string(x);
    ASSERT_NEAR(erfOut[i], erf, 3e-7) << at;
    ASSERT_NEAR(geluOut[i], gelu, 3e-7 * (1.0 + std::fabs(x))) << at;
    // Far out the GELU is x or 0 exactly (no remnant of erf's approximation scaled up by x).
    if (std::fabs(x) >= 6.0) {
      ASSERT_EQ(geluOut[i], x > 0 ? in[i] : 0.0f) << at;
    }
  }
  for (std::size_t i = n; i < erfOut.size(); ++i) {
    ASSERT_EQ(erfOut[i], 7.0f) << "written past the end";
    ASSERT_EQ(geluOut[i], 7.0f) << "written past the end";
  }
  // NaN stays NaN.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  std::vector<float> nans(20, nan), out(20);
  erfArray(nans.data(), out.data(), nans.size());
  for (float v : out) EXPECT_TRUE(std::isnan(v));
}

// NaN stays NaN through every element-wise function, in the vector loop and in the tail.
TEST(VectorMath, ElementwiseFunctionsKeepNaN) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  std::vector<float> in(37, 0.5f);
  for (std::size_t i : {0u, 9u, 17u, 36u}) in[i] = nan;
  const std::vector<std::pair<const char*, void (*)(const float*, float*, std::size_t)>> functions = {
      {"exp", expArray},         {"erf", erfArray},   {"tanh", tanhArray},
      {"sigmoid", sigmoidArray}, {"gelu", geluArray}, {"gelu (tanh form)", geluTanhArray}};
  for (const auto& [name, function] : functions) {
    std::vector<float> out(in.size());
    function(in.data(), out.data(), in.size());
    for (std::size_t i = 0; i < in.size(); ++i)
      EXPECT_EQ(std::isnan(out[i]), std::isnan(in[i])) << name << " at " << i;
  }
  std::vector<float> out(in.size());
  mulSigmoidArrays(in.data(), in.data(), out.data(), in.size());
  for (std::size_t i = 0; i < in.size(); ++i)
    EXPECT_EQ(std::isnan(out[i]), std::isnan(in[i])) << "SiLU at " << i;
}

// A NaN anywhere in a row makes the whole row NaN, as exp(x - max) / sum does in any precision (the sum is
// NaN): attention over a key that holds NaN must not come out as finite weights. A row that is -inf
// everywhere (every position masked) gives weights of 0. Each row is also placed past a vector's width so
// the NaN falls in the vector loop and in the partial tail.
TEST(VectorMath, SoftmaxRowsCarryNaNAndZeroFullyMaskedRows) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    const char* name;
    std::vector<float> row;
    bool nanRow;  // else every weight is 0
  };
  const std::vector<Case> cases = {
      {"NaN first", {nan, 1.0f, 2.0f}, true},        {"NaN last", {1.0f, 2.0f, nan}, true},
      {"NaN among masked", {-inf, nan, -inf}, true}, {"NaN alone", {nan}, true},
      {"plus infinity", {inf, 1.0f}, true},          {"every position masked", {-inf, -inf, -inf}, false},
  };
  for (const Case& c : cases)
    for (std::size_t pad : {0u, 16u, 35u}) {
      // The case's values after `pad` masked positions.
      std::vector<float> row(pad, -inf);
      row.insert(row.end(), c.row.begin(), c.row.end());
      const std::string at = std::string(c.name) + ", after " + std::to_string(pad) + " masked";
      auto expectRow = [&](const std::vector<float>& out, const char* what) {
        for (float v : out) {
          if (c.nanRow)
            ASSERT_TRUE(std::isnan(v)) << what << ": " << at;
          else
            ASSERT_EQ(v, 0.0f) << what << ": " << at;
        }
      };
      std::vector<float> soft = row;
      softmaxRow(soft.data(), soft.size());
      expectRow(soft, "softmax");
      std::vector<float> weights = row;
      const float total = softmaxExpRow(weights.data(), nullptr, weights.size());
      if (c.nanRow)
        EXPECT_TRUE(std::isnan(total)) << "unnormalised sum: " << at;
      else
        EXPECT_EQ(total, 0.0f) << "unnormalised sum: " << at;
      std::vector<float> zeros(row.size(), 0.0f), masked = row;
      const float maskedTotal = softmaxExpRow(masked.data(), zeros.data(), masked.size());
      if (c.nanRow)
        EXPECT_TRUE(std::isnan(maskedTotal)) << "unnormalised sum with a mask: " << at;
      else
        EXPECT_EQ(maskedTotal, 0.0f) << "unnormalised sum with a mask: " << at;
      if (c.nanRow) {
        std::vector<float> logs = row;
        logSoftmaxRow(logs.data(), logs.size());
        expectRow(logs, "log-softmax");
      }
    }
}

}  // namespace
