#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "Platform/ML/Onnx/Kernels/VectorMath.hpp"

using namespace ml::onnx::kernels;

namespace {

// erf and the GELU built on it, at the kernel level in use (the test runs at every level), against the
// standard library in double precision: values around 0, the range where erf bends, the far tails where it is
// ±1, and counts that leave a partial vector at the end.
TEST(VectorMath, ErfAndGeluFollowTheStandardLibrary) {
  std::vector<float> in;
  for (float x : {0.0f, -0.0f, 1e-6f, -1e-6f, 1e-3f, 0.5f, -0.5f, 1.0f, -1.0f, 2.5f, -2.5f, 4.0f, 8.9f, 9.5f,
                  -12.0f, 30.0f, -1e30f})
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

}  // namespace
