#pragma once
// A check the fusion tests share: a fused graph against the values of its unfused nodes.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "Platform/ML/Onnx/Executor.hpp"
#include "Platform/ML/ThreadPool.hpp"

namespace mltest {

// `fused` on x at one and three threads: within `relative` of `want` (relative to 1 + |want|), the same bits
// both times.
inline void expectNearTheUnfusedAtOneAndThreeThreads(ml::onnx::Executor& fused, const ml::onnx::Tensor& x,
                                                     const ml::onnx::Tensor& want, float relative) {
  ml::onnx::Tensor first;
  for (std::size_t threads : {std::size_t{1}, std::size_t{3}}) {
    ml::ScopedThreadLimit limit(threads);
    const ml::onnx::Tensor got = fused.run({x})[0];
    ASSERT_EQ(got.shape(), want.shape()) << threads << " threads";
    for (std::int64_t i = 0; i < want.count(); ++i)
      ASSERT_NEAR(got.data<float>()[i], want.data<float>()[i],
                  relative * (1 + std::fabs(want.data<float>()[i])))
          << threads << " threads at " << i;
    if (first.isNull())
      first = got;
    else
      EXPECT_EQ(std::memcmp(first.rawData(), got.rawData(), got.byteSize()), 0) << threads << " threads";
  }
}

}  // namespace mltest
