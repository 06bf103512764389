/*
 * Tests the padded array helpers, the optimizer's buffer pool and views, the copy that follows a
 * destination's strides, and the feature provider that hands arrays to a model without copying.
 * The stride table sets the layout rule the later tests rely on. Each row of a shape with two or
 * more dimensions is padded to a multiple of 16 elements, whatever the element type. A
 * one-dimensional shape is not padded. Reserved bytes round up to a multiple of 64, with at least
 * 64 even for no elements. The last test checks that padded pooled arrays give a real model the
 * same answer as dense ones.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>

#include "Platform/ML/Model.hpp"
#include "Sonarch/Shared/ANEMemoryOptimizer.hpp"
#include "Sonarch/Shared/ANEMemoryUtils.hpp"
#include "Sonarch/Shared/ZeroCopyDiarizerFeatureProvider.hpp"

using namespace Sonarch;
using ml::DataType;
using Shape = std::vector<std::int64_t>;

TEST(ANEMemoryUtilsTest, PaddedStridesAndSizes) {
  struct Case {
    Shape shape;
    DataType type;
    Shape strides;
    std::int64_t elements;
    std::size_t bytes;
  };
  // Worked rows: {2, 3, 10} Float32 pads 10 to 16, so the strides are 3·16 = 48, 16 and 1, with
  // 2·48 = 96 elements and 96·4 = 384 bytes, already a multiple of 64. {10} keeps its 10 elements
  // but its 40 bytes round up to 64. {1, 17} Float64 pads to 32 elements, 256 bytes.
  const Case cases[] = {
      {{2, 3, 10}, DataType::Float32, {48, 16, 1}, 96, 384},
      {{1, 100}, DataType::Float32, {112, 1}, 112, 448},
      {{10}, DataType::Float32, {1}, 10, 64},
      {{}, DataType::Float32, {}, 0, 64},
      {{3, 16}, DataType::Float16, {16, 1}, 48, 128},
      {{2, 1, 640}, DataType::Float32, {640, 640, 1}, 1280, 5120},
      {{1, 17}, DataType::Float64, {32, 1}, 32, 256},
      {{4, 0}, DataType::Int32, {0, 1}, 0, 64},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(ml::shapeListText(c.shape));
    EXPECT_EQ(ANEMemoryUtils::calculateOptimalStrides(c.shape), c.strides);
    EXPECT_EQ(ANEMemoryUtils::reservedElements(c.shape), c.elements);
    EXPECT_EQ(ANEMemoryUtils::reservedBytes(c.shape, c.type), c.bytes);
    // The array built from the same shape must carry the computed padded strides, not dense ones,
    // and with the last argument true it must read zero at every logical element.
    const auto array = ANEMemoryUtils::createAlignedArray(c.shape, c.type, true);
    EXPECT_TRUE(isANEAligned(array));
    EXPECT_EQ(array.strides(), c.strides);
    EXPECT_EQ(array.shape(), c.shape);
    for (std::int64_t i = 0; i < array.count(); ++i) ASSERT_EQ(array.getLinear(i), 0.0);
  }
  // These element sizes feed reservedBytes; Float32's 4 bytes is already pinned by the table
  // above.
  EXPECT_EQ(ANEMemoryUtils::getElementSize(DataType::Float16), 2u);
  EXPECT_EQ(ANEMemoryUtils::getElementSize(DataType::Float64), 8u);
  EXPECT_EQ(ANEMemoryUtils::getElementSize(DataType::Int32), 4u);
}

TEST(ANEMemoryUtilsTest, MemoryThatCannotBeHadIsAnAllocationFailure) {
  try {
    // 2^52 Float32 elements would need 2^54 bytes, so the request must surface as the
    // allocationFailed case rather than a crash.
    ANEMemoryUtils::createAlignedArray({std::int64_t{1} << 52}, DataType::Float32, false);
    FAIL();
  } catch (const ANEMemoryUtils::ANEMemoryError& e) {
    EXPECT_EQ(e.errorCase(), ANEMemoryUtils::ANEMemoryError::Case::allocationFailed);
  }
  ANEMemoryOptimizer optimizer;
  // A small entry under "a" exists first, so the failing request has an entry it could disturb.
  optimizer.getPooledBuffer("a", {4}, DataType::Float32);
  try {
    optimizer.getPooledBuffer("a", {std::int64_t{1} << 52}, DataType::Float32);
    FAIL();
  } catch (const DiarizerError& e) {
    EXPECT_EQ(e.errorCase(), DiarizerError::Case::memoryAllocationFailed);
  }
  // The pool kept its entry, and its lock was released.
  EXPECT_EQ(optimizer.getPooledBuffer("a", {4}, DataType::Float32).shape(), Shape{4});
}

TEST(ANEMemoryOptimizerTest, PooledBuffersAreReusedByKeyShapeAndType) {
  ANEMemoryOptimizer optimizer;
  // The pool keeps one buffer per key. The same key, shape and type returns the same storage with
  // its contents. A new shape or type under that key replaces the entry with fresh storage that
  // reads zero.
  auto first = optimizer.getPooledBuffer("seg", {2, 3}, DataType::Float32);
  first.setLinear(4, 7.0);
  auto again = optimizer.getPooledBuffer("seg", {2, 3}, DataType::Float32);
  EXPECT_TRUE(again.sharesStorage(first));
  EXPECT_EQ(again.getLinear(4), 7.0);
  for (const auto& [shape, type] :
       std::vector<std::pair<Shape, DataType>>{{{2, 4}, DataType::Float32}, {{2, 4}, DataType::Float16}}) {
    auto other = optimizer.getPooledBuffer("seg", shape, type);
    EXPECT_FALSE(other.sharesStorage(first));
    EXPECT_EQ(other.getLinear(4), 0.0);
    // Each pass compares against the buffer the previous pass got, so the shape change and the
    // type change must each give new storage.
    first = other;
  }
  // Asking for the first shape again does not bring back the first storage, because the entry was
  // replaced and not kept beside the new one.
  EXPECT_FALSE(optimizer.getPooledBuffer("seg", {2, 3}, DataType::Float32).sharesStorage(again));
  optimizer.initializePooledBuffer("emb", {256}, DataType::Float32);
  // Only "seg" and "emb" count: replaced buffers are not kept as extra entries.
  EXPECT_EQ(optimizer.pooledBufferCount(), 2u);
  optimizer.clearBufferPool();
  EXPECT_EQ(optimizer.pooledBufferCount(), 0u);
  EXPECT_EQ(again.getLinear(4), 7.0);  // arrays still held stay valid
}

TEST(ANEMemoryOptimizerTest, ViewsStayInsideTheirSource) {
  ANEMemoryOptimizer optimizer;
  auto source = optimizer.createAlignedArray({1000}, DataType::Float32);
  for (int i = 0; i < 1000; ++i) source.setLinear(i, i);
  // 744 + 256 ends exactly at 1000, the source's length, so this view is accepted; its first
  // element reads 744 and its last 999.
  auto view = optimizer.createZeroCopyView(source, {256}, 744);
  EXPECT_EQ(view.getLinear(0), 744.0);
  EXPECT_EQ(view.getLinear(255), 999.0);
  // Writing through the view changes the source, which shows the view shares storage instead of
  // copying.
  view.setLinear(0, -1);
  EXPECT_EQ(source.getLinear(744), -1.0);
  // Offset 745 would need element 1000, one past the end, so it must throw.
  EXPECT_THROW(optimizer.createZeroCopyView(source, {256}, 745), DiarizerError);
  // A view of padded rows addresses its padding: counted by its strided extent, not its element count.
  auto padded = optimizer.createAlignedArray({2, 20}, DataType::Float32);  // extent 32 + 20 = 52
  EXPECT_NO_THROW(optimizer.createZeroCopyView(padded, {52}, 0));
  EXPECT_THROW(optimizer.createZeroCopyView(padded, {2, 10}, 40), DiarizerError);  // 40 + 16 + 10 > 52
  // The utility's own version takes the offset before the shape and throws its own error type. 990
  // + 11 = 1001 passes the end by one, and a negative offset is rejected too.
  EXPECT_THROW(ANEMemoryUtils::createZeroCopyView(source, 990, {11}), ANEMemoryUtils::ANEMemoryError);
  EXPECT_THROW(ANEMemoryUtils::createZeroCopyView(source, -1, {1}), ANEMemoryUtils::ANEMemoryError);
}

TEST(ANEMemoryOptimizerTest, OptimizedCopyFollowsTheDestinationsStrides) {
  ANEMemoryOptimizer optimizer;
  std::vector<float> source(50);
  std::iota(source.begin(), source.end(), 1.0f);
  struct Case {
    std::int64_t offset;
    bool pad;
    std::size_t sourceCount;
  };
  // Traced: offset 3 with 10 values and padding writes elements 3 to 12 from the source and zeros
  // 13 to 39, leaving 0 to 2 at 9. Offset 35 with 50 values copies only 5, since 40 − 35 leaves
  // room for 5. Offset 40 with no values writes nothing.
  for (const auto& c : {Case{0, false, 10}, Case{3, true, 10}, Case{35, false, 50}, Case{40, true, 0}}) {
    auto dest = optimizer.createAlignedArray({2, 20}, DataType::Float32);  // rows padded to 32
    // 64 floats cover both rows at stride 32, so the padding slots are filled with 9 too and any
    // stray write into them would show.
    std::fill_n(dest.dataAs<float>(), 64, 9.0f);                           // the padding too
    optimizer.optimizedCopy(std::span(source).first(c.sourceCount), dest, c.offset, c.pad);
    // The expected count is capped by the room left in the 40 logical elements, not by the span's
    // length.
    const auto copied = std::min<std::int64_t>(40 - c.offset, static_cast<std::int64_t>(c.sourceCount));
    for (std::int64_t i = 0; i < 40; ++i) {
      double expected = 9.0;
      if (i >= c.offset && i < c.offset + copied)
        expected = source[static_cast<std::size_t>(i - c.offset)];
      else if (c.pad && i >= c.offset + copied)
        expected = 0.0;
      // getLinear indexes logical elements, so i = 20 is the second row's first element at storage
      // slot 32, not the padding slot 20.
      ASSERT_EQ(dest.getLinear(i), expected) << "offset " << c.offset << " element " << i;
    }
    // The padding of the first row is never written.
    EXPECT_EQ(dest.dataAs<float>()[20], 9.0f);
  }
  auto halves = optimizer.createAlignedArray({4}, DataType::Float16);
  // A Float16 destination is left as it was: its first element stays 0 although the source starts
  // at 1.
  optimizer.optimizedCopy(source, halves, 0, true);
  EXPECT_EQ(halves.getLinear(0), 0.0);
  auto small = optimizer.createAlignedArray({4}, DataType::Float32);
  optimizer.optimizedCopy(source, small, 5, true);  // beyond the count: untouched
  EXPECT_EQ(small.getLinear(3), 0.0);
}

TEST(ZeroCopyDiarizerFeatureProviderTest, ChainsAndBatches) {
  const ml::MultiArray a({3}, DataType::Float32, 1.0), b({3}, DataType::Float32, 2.0);
  const ZeroCopyDiarizerFeatureProvider out({{"embedding", a}});
  // chain gives null when the named output is absent from the source provider.
  EXPECT_EQ(ZeroCopyDiarizerFeatureProvider::chain(out, "missing", "x"), nullptr);
  // In the chained provider, "input" is replaced by the source's "embedding", so it shares a's
  // storage rather than holding b, while "other" is kept.
  auto chained =
      ZeroCopyDiarizerFeatureProvider::chain(out, "embedding", "input", {{"input", b}, {"other", b}});
  ASSERT_NE(chained, nullptr);
  EXPECT_EQ(chained->featureNames(), (std::vector<std::string>{"input", "other"}));
  EXPECT_TRUE(chained->featureValue("input")->multiArrayValue()->sharesStorage(a));
  // batchProvider pairs the two lists index by index and stops at the shorter, so three waveforms
  // and two masks give two providers. The second pairs b as waveform with a as mask.
  const auto batch = ZeroCopyDiarizerFeatureProvider::batchProvider({a, b, a}, {b, a});
  ASSERT_EQ(batch.size(), 2u);
  EXPECT_EQ(batch[1]->featureNames(), (std::vector<std::string>{"mask", "waveform"}));
  EXPECT_TRUE(batch[1]->featureValue("waveform")->multiArrayValue()->sharesStorage(b));
}

TEST(ZeroCopyDiarizerFeatureProviderTest, AlignedPaddedArraysFeedARealModel) {
  const std::filesystem::path bundle = std::filesystem::path(TONWICK_BINARY_DIR) /
                                       "modelgen/sonarch/vad/silero-vad-unified-256ms-v6.0.0.mlmodelc";
  ASSERT_TRUE(std::filesystem::exists(bundle)) << "run the modelgen_sonarch target (python3-torch)";
  const auto model = ml::Model::load(bundle);
  ANEMemoryOptimizer optimizer;
  // 4160 is already a multiple of 16, so the row's stride equals its length and all 4160 tone
  // samples fit in one copy.
  auto audio = optimizer.getPooledBuffer("audio", {1, 4160}, DataType::Float32);  // rows padded to 4160
  // The pooled states read zero, as fresh pool entries do above, matching the new state arrays of
  // the dense run.
  auto hidden = optimizer.getPooledBuffer("h", {1, 128}, DataType::Float32);
  auto cell = optimizer.getPooledBuffer("c", {1, 128}, DataType::Float32);
  std::vector<float> tone(4160);
  for (std::size_t i = 0; i < tone.size(); ++i) tone[i] = 0.3f * std::sin(0.05f * static_cast<float>(i));
  optimizer.optimizedCopy(tone, audio, 0, true);
  const ZeroCopyDiarizerFeatureProvider input(
      {{"audio_input", audio}, {"hidden_state", hidden}, {"cell_state", cell}});
  const auto padded = model->prediction(input);
  const ZeroCopyDiarizerFeatureProvider dense(
      {{"audio_input", ml::MultiArray::wrap(tone.data(), {1, 4160}, DataType::Float32)},
       {"hidden_state", ml::MultiArray({1, 128}, DataType::Float32)},
       {"cell_state", ml::MultiArray({1, 128}, DataType::Float32)}});
  // Exact equality of the first output shows the model reads the padded pooled layout as the same
  // tensor as the wrapped dense samples.
  const auto reference = model->prediction(dense);
  EXPECT_EQ(padded.featureValue("vad_output")->multiArrayValue()->getLinear(0),
            reference.featureValue("vad_output")->multiArrayValue()->getLinear(0));
}
