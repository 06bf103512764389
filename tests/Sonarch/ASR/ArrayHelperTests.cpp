/*
 * Covers the array helpers: aligned allocation, views and half-precision conversion with their
 * error codes, and the samples-to-encoder-frames rule. It also covers the shape-keyed array cache,
 * with its pre-warm limits, reuse order and logging, and renaming one output of a feature provider
 * into a new provider. Arrays may have padded strides, so values are compared through linear
 * indices rather than raw storage.
 */
#include <gtest/gtest.h>

#include "Platform/ML/Half.hpp"
#include "Sonarch/ASR/ANEOptimizer.hpp"
#include "Sonarch/ASR/ASRConstants.hpp"
#include "Sonarch/ASR/MLArrayCache.hpp"
#include "Sonarch/ASR/ZeroCopyFeatureProvider.hpp"
#include "Sonarch/Shared/ANEMemoryUtils.hpp"

using namespace Sonarch;
using ml::DataType;
using Shape = std::vector<std::int64_t>;

namespace {
// Runs f and returns the code of any ANEOptimizerError it throws, or 0 if f returns normally.
// Other exceptions pass through.
int codeOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const ANEOptimizerError& e) {
    return e.code();
  }
  return 0;
}
}  // namespace

TEST(ANEOptimizerTest, ErrorsCarryTheirCodes) {
  const auto source = ANEOptimizer::createANEAlignedArray({100}, DataType::Float32);
  EXPECT_TRUE(isANEAligned(source));
  // A 50-element view at offset 50 ends exactly at the end of the 100-element source. At offset 51
  // it would end at 101, so it fails with -2.
  EXPECT_EQ(codeOf([&] { ANEOptimizer::createZeroCopyView(source, {50}, 50); }), 0);
  EXPECT_EQ(codeOf([&] { ANEOptimizer::createZeroCopyView(source, {50}, 51); }), -2);
  // A count of 2^52 elements is refused with -1 rather than allocated.
  EXPECT_EQ(codeOf([] { ANEOptimizer::createANEAlignedArray({std::int64_t{1} << 52}, DataType::Float32); }),
            -1);
  for (auto type : {DataType::Float16, DataType::Float64, DataType::Int32}) {
    const ml::MultiArray input({2}, type);
    // These three types are not converted and give -3.
    EXPECT_EQ(codeOf([&] { ANEOptimizer::convertToFloat16(input); }), -3);
  }
  // For shape {2, 3, 10} in Float16 the last axis is padded from 10 to 16, so the strides are 3 ×
  // 16 = 48, then 16, then 1.
  EXPECT_EQ(ANEOptimizer::calculateOptimalStrides({2, 3, 10}, DataType::Float16), (Shape{48, 16, 1}));
  EXPECT_EQ(ANEOptimizer::optimalComputeUnits(ANEOptimizer::ModelType::joint),
            ml::ComputeUnits::cpuAndAccelerator);
}

TEST(ANEOptimizerTest, Float16ConversionFollowsBothArraysStrides) {
  for (const Shape& shape : {Shape{37}, Shape{3, 20}, Shape{2, 2, 17}}) {
    auto input = ANEOptimizer::createANEAlignedArray(shape, DataType::Float32);  // padded rows
    // Writes by logical index, so the padding is untouched. Multiples of 0.25 this small are exact
    // in half precision, which lets the check below compare for equality.
    for (std::int64_t i = 0; i < input.count(); ++i) input.setLinear(i, 0.25 * static_cast<double>(i) - 3.0);
    const auto output = ANEOptimizer::convertToFloat16(input);
    EXPECT_EQ(output.dataType(), DataType::Float16);
    // The output takes the optimal strides for its shape, not the input's, so the copy must follow
    // both layouts.
    EXPECT_EQ(output.strides(), ANEMemoryUtils::calculateOptimalStrides(shape));
    for (std::int64_t i = 0; i < input.count(); ++i) ASSERT_EQ(output.getLinear(i), input.getLinear(i)) << i;
  }
}

TEST(ASRConstantsTest, EncoderFrames) {
  // Frames are samples divided by 1280, rounded up. 1281 gives 2, 240000 / 1280 = 187.5 gives 188,
  // and zero samples give zero frames.
  const std::pair<std::int64_t, std::int64_t> cases[] = {{0, 0}, {1, 1}, {1280, 1}, {1281, 2}, {240000, 188}};
  for (const auto& [samples, frames] : cases)
    EXPECT_EQ(ASRConstants::calculateEncoderFrames(samples), frames);
  EXPECT_EQ(ASRConstants::samplesPerEncoderFrame, 1280);
}

TEST(MLArrayCacheTest, PrewarmMakesUpToFiveArraysPerShape) {
  // The counts fit min(5, 100 / shapes) with integer division. 3 shapes keep 5 arrays each, 30
  // keep 3, 100 keep 1 and 101 keep none.
  const std::pair<std::size_t, std::size_t> cases[] = {{3, 5}, {30, 3}, {100, 1}, {101, 0}};
  for (const auto& [pairs, perKey] : cases) {
    MLArrayCache cache;
    std::vector<std::pair<Shape, DataType>> shapes;
    for (std::size_t i = 0; i < pairs; ++i)
      shapes.push_back({{1, static_cast<std::int64_t>(i + 1)}, DataType::Float32});
    cache.prewarm(shapes);
    for (const auto& [shape, type] : shapes) ASSERT_EQ(cache.cachedCount(shape, type), perKey) << pairs;
  }
}

TEST(MLArrayCacheTest, ArraysComeOutLastInFirstOutThenFresh) {
  MLArrayCache cache;
  cache.prewarm({{{1, 240000}, DataType::Float32}, {{1}, DataType::Int32}, {{2, 1, 640}, DataType::Float32}});
  std::vector<ml::MultiArray> taken;
  for (int i = 0; i < 5; ++i) taken.push_back(cache.getArray({2, 1, 640}, DataType::Float32));
  for (int i = 0; i < 5; ++i)
    for (int j = i + 1; j < 5; ++j) EXPECT_FALSE(taken[i].sharesStorage(taken[j]));
  EXPECT_EQ(cache.cachedCount({2, 1, 640}, DataType::Float32), 0u);
  auto fresh = cache.getArray({2, 1, 640}, DataType::Float32);
  // Taking from an empty slot allocates a new array and leaves the count at zero.
  EXPECT_EQ(cache.cachedCount({2, 1, 640}, DataType::Float32), 0u);
  EXPECT_EQ(cache.cachedCount({2, 1, 641}, DataType::Float32), 0u);
  // The key includes every extent, so {2, 1, 641} does not use the {2, 1, 640} arrays.
  cache.getArray({2, 1, 641}, DataType::Float32);  // another extent misses
  EXPECT_EQ(cache.cachedCount({1, 240000}, DataType::Float32), 5u);
  cache.returnArray(fresh);
  // A returned array is the next one handed out for its key.
  EXPECT_TRUE(cache.getArray({2, 1, 640}, DataType::Float32).sharesStorage(fresh));
  // Last in, first out: the arrays come back in the reverse of their return.
  for (const auto& array : taken) cache.returnArray(array);
  for (int i = 4; i >= 0; --i)
    EXPECT_TRUE(
        cache.getArray({2, 1, 640}, DataType::Float32).sharesStorage(taken[static_cast<std::size_t>(i)]))
        << i;
  const float values[] = {1.5f, -2.0f};
  // Three elements from two values, so the last element is zero-filled.
  const auto half = cache.getFloat16Array({3}, values);
  EXPECT_EQ(half.getLinear(1), -2.0);
  EXPECT_EQ(half.getLinear(2), 0.0);
  cache.clear();
  EXPECT_EQ(cache.cachedCount({1, 240000}, DataType::Float32), 0u);
}

TEST(MLArrayCacheTest, AFailingShapeIsLoggedAndSkipped) {
  auto sink = std::make_shared<foundation::CapturingLogSink>();
  foundation::ScopedLogSink scoped(sink);
  MLArrayCache cache;
  testing::internal::CaptureStderr();
  // The first shape fails to allocate. The failure is logged with the shape and also written to
  // stderr, and pre-warming goes on to the second shape, which still gets five arrays.
  cache.prewarm({{{std::int64_t{1} << 52}, DataType::Float32}, {{4}, DataType::Float32}});
  const auto err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(sink->contains("Pre-warming cache with 2 shapes", foundation::LogLevel::info));
  EXPECT_TRUE(sink->contains("Failed to pre-warm shape [4503599627370496]: ", foundation::LogLevel::error));
  EXPECT_NE(err.find("[ERROR] [Sonarch.MLArrayCache] Failed to pre-warm shape"), std::string::npos);
  EXPECT_EQ(cache.cachedCount({4}, DataType::Float32), 5u);
}

TEST(ZeroCopyFeatureProviderTest, ChainTakesOneOutput) {
  const ml::MultiArray a({2}, DataType::Float32, 3.0);
  const ZeroCopyFeatureProvider provider({{"encoder", a}, {"length", ml::FeatureValue::int64(2)}});
  // An unknown output name gives null. A known one gives a provider holding only the renamed
  // feature.
  EXPECT_EQ(ZeroCopyFeatureProvider::chain(provider, "nope", "x"), nullptr);
  const auto next = ZeroCopyFeatureProvider::chain(provider, "encoder", "encoder_output");
  ASSERT_NE(next, nullptr);
  EXPECT_EQ(next->featureNames(), std::vector<std::string>{"encoder_output"});
}
