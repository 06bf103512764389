/*
 * Exercises ml::MultiArray and the half-precision conversions through gtest cases. The cases cover
 * fresh arrays and their typed initial values, padded strides, and failures reported as a
 * MultiArrayError::Case. Views share one storage that outlives the array they came from, and
 * wrapped caller memory runs its deleter once. A read-only flag lives on the storage and so holds
 * for every view of it. The cases also cover copies across types and layouts and the text forms of
 * types and shapes. The half checks pin exact bit patterns and round-trip all 65536 half values.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <vector>

#include "Platform/ML/Half.hpp"
#include "Platform/ML/MultiArray.hpp"

using ml::DataType;
using ml::MultiArray;
using ml::MultiArrayError;

TEST(MultiArray, FreshArraysAreAlignedZeroedAndDense) {
  for (auto type : {DataType::Float16, DataType::Float32, DataType::Float64, DataType::Int32}) {
    MultiArray a({2, 3, 5}, type);
    // Freshly allocated data must start on a 64-byte boundary whatever the element type.
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(a.data()) % 64, 0u);
    EXPECT_EQ(a.count(), 30);
    // Dense strides are row-major in elements: for {2, 3, 5} the last is 1, the middle 5 and the
    // first 3 * 5 = 15.
    EXPECT_EQ(a.strides(), (std::vector<std::int64_t>{15, 5, 1}));
    EXPECT_TRUE(a.isContiguous());
    for (std::int64_t i = 0; i < a.count(); ++i) ASSERT_EQ(a.getLinear(i), 0.0);
  }
  // An empty shape is a scalar: the product of no dimensions is 1, so it holds exactly one
  // element.
  MultiArray scalar(std::vector<std::int64_t>{}, DataType::Float32, 2.5);
  EXPECT_EQ(scalar.count(), 1);
  EXPECT_EQ(scalar.getLinear(0), 2.5);
  // A zero dimension is accepted and gives a count of 0, like a default-constructed array.
  MultiArray empty({3, 0}, DataType::Float32);
  EXPECT_EQ(empty.count(), 0);
  EXPECT_EQ(MultiArray().count(), 0);
  EXPECT_TRUE(MultiArray().isEmpty());
}

TEST(MultiArray, InitialValueIsConvertedPerType) {
  // 3.9 reads back as 3, so the fractional part is dropped rather than rounded up.
  EXPECT_EQ(MultiArray({2}, DataType::Int32, 3.9).getLinear(1), 3.0);
  // 1e12 does not fit in 32 bits, so it is clamped to the largest Int32 rather than wrapped.
  EXPECT_EQ(MultiArray({2}, DataType::Int32, 1e12).getLinear(0), 2147483647.0);  // saturates
  // The value reads back unchanged, so it is stored without loss in 16 bits.
  EXPECT_EQ(MultiArray({2}, DataType::Float16, 0.333251953125).getLinear(1), 0.333251953125);
  // -65504 is the most negative finite half, so it stays finite rather than becoming infinity.
  EXPECT_EQ(MultiArray({2}, DataType::Float16, -65504.0).getLinear(0), -65504.0);
}

TEST(MultiArray, PaddedStridesAddressThroughStrides) {
  auto a = MultiArray::withStrides({2, 3}, {8, 2}, DataType::Float32);
  EXPECT_FALSE(a.isContiguous());
  // The extent runs to one past the last element's offset: 0 + 8 * (2 - 1) + 2 * (3 - 1) = 12, so
  // 13 floats, or 52 bytes.
  EXPECT_EQ(a.byteExtent(), (1 + 8 + 4) * 4u);
  // setLinear walks logical row-major order, so i = 3 is index {1, 0}, which lands at float offset
  // 8, not 3.
  for (std::int64_t i = 0; i < 6; ++i) a.setLinear(i, static_cast<double>(i + 1));
  const float* raw = a.dataAs<float>();
  EXPECT_EQ(raw[0], 1.f);
  EXPECT_EQ(raw[2], 2.f);
  EXPECT_EQ(raw[4], 3.f);
  EXPECT_EQ(raw[8], 4.f);
  EXPECT_EQ(raw[1], 0.f);  // padding untouched
  // {1, 2} sits at offset 1 * 8 + 2 * 2 = 12 and holds the sixth value written.
  EXPECT_EQ(a.get({1, 2}), 6.0);
  EXPECT_EQ(a.toFloatVector(), (std::vector<float>{1, 2, 3, 4, 5, 6}));
  // clone copies into new dense storage, dropping the padding.
  auto dense = a.clone();
  EXPECT_TRUE(dense.isContiguous());
  EXPECT_FALSE(dense.sharesStorage(a));
  EXPECT_EQ(dense.toFloatVector(), a.toFloatVector());
}

TEST(MultiArray, RefusesBadGeometryAndIndexes) {
  // Fails when nothing is thrown and checks the error's case; an exception of another type escapes
  // and fails the test.
  auto expectCase = [](auto fn, MultiArrayError::Case c) {
    try {
      fn();
      ADD_FAILURE() << "no error";
    } catch (const MultiArrayError& e) {
      EXPECT_EQ(e.errorCase(), c) << e.what();
    }
  };
  expectCase([] { MultiArray({2, -1}, DataType::Float32); }, MultiArrayError::Case::invalidShape);
  expectCase(
      [] {
        MultiArray::withStrides({2, 2}, {2, -1}, DataType::Float32);
      },
      MultiArrayError::Case::invalidStrides);
  expectCase(
      [] {
        MultiArray::withStrides({2, 2}, {2}, DataType::Float32);
      },
      MultiArrayError::Case::invalidStrides);
  expectCase(
      [] {
        // The element count (max / 2) * 4 overflows int64, which counts as a bad shape rather than
        // an allocation failure.
        MultiArray({std::numeric_limits<std::int64_t>::max() / 2, 4}, DataType::Float32);
      },
      MultiArrayError::Case::invalidShape);
  expectCase(
      [] {
        // 2^60 elements (2^62 bytes) still fit in int64, so the shape passes and only the
        // allocation fails.
        MultiArray({1LL << 40, 1LL << 20}, DataType::Float32);
      },
      MultiArrayError::Case::allocationFailed);
  MultiArray a({2, 3}, DataType::Float32);
  // An index equal to the dimension is already out of range.
  expectCase([&] { a.get({2, 0}); }, MultiArrayError::Case::outOfBounds);
  expectCase([&] { a.get({0, -1}); }, MultiArrayError::Case::outOfBounds);
  // An index with fewer entries than the shape has dimensions is refused, not padded.
  expectCase([&] { a.get({0}); }, MultiArrayError::Case::outOfBounds);
  // The linear index equal to the count (6) is one past the end.
  expectCase([&] { a.getLinear(6); }, MultiArrayError::Case::outOfBounds);
}

TEST(MultiArray, ViewsShareStorageAndStayInBounds) {
  MultiArray base({4, 4}, DataType::Float32);
  for (std::int64_t i = 0; i < 16; ++i) base.setLinear(i, static_cast<double>(i));
  // The view starts 2 elements in and steps 4, picking 2, 6, 10 and 14.
  auto column = base.view(2, {4}, {4});  // third column
  EXPECT_TRUE(column.sharesStorage(base));
  EXPECT_EQ(column.toFloatVector(), (std::vector<float>{2, 6, 10, 14}));
  // The write lands in base at offset 2 + 3 * 4 = 14, which is {3, 2}.
  column.setLinear(3, -1);
  EXPECT_EQ(base.get({3, 2}), -1.0);
  // With no strides given the view is dense, covering elements 12 to 15.
  auto tail = base.view(12, {4});
  EXPECT_EQ(tail.getLinear(0), 12.0);
  // A view of a view is still bounded by the whole storage (one 64-byte block = 16 floats here).
  auto viewOfView = tail.view(3, {1});
  // The offset is relative to tail: 12 + 3 = 15.
  EXPECT_EQ(viewOfView.getLinear(0), 15.0);
  // Elements 13 to 16 would pass the end of the 16-float block.
  EXPECT_THROW(base.view(13, {4}), MultiArrayError);
  EXPECT_THROW(base.view(-1, {2}), MultiArrayError);
  // Offset 12 + 1 plus 4 elements needs element 16, outside the 16-float storage.
  EXPECT_THROW(tail.view(1, {4}), MultiArrayError);
  // The storage outlives the array a view was made from.
  MultiArray survivor;
  {
    MultiArray temp({8}, DataType::Int32, 7);
    // The view covers elements 4 to 7, all 7, and keeps the storage alive after temp is destroyed.
    survivor = temp.view(4, {2, 2});
  }
  EXPECT_EQ(survivor.get({1, 1}), 7.0);
}

TEST(MultiArray, WrapsCallerMemoryAndRunsDeleterOnce) {
  int deletions = 0;
  auto* block = static_cast<float*>(std::malloc(6 * sizeof(float)));
  for (int i = 0; i < 6; ++i) block[i] = static_cast<float>(i);
  {
    // The deleter counts its calls so the test can check that sharing arrays does not free the
    // block twice.
    auto a = MultiArray::wrap(block, {2, 3}, DataType::Float32, {}, [&](void* p) {
      ++deletions;
      std::free(p);
    });
    EXPECT_EQ(a.data(), block);
    EXPECT_EQ(a.get({1, 0}), 3.0);
    // The copy and the view share the wrapped block, so three arrays hold it when the scope ends.
    auto copy = a;
    auto v = a.view(3, {3});
    EXPECT_EQ(v.getLinear(2), 5.0);
    // Elements 4 to 6 would need a seventh float; a wrapped block is bounded by its shape's
    // extent, not by a 64-byte rounding.
    EXPECT_THROW(a.view(4, {3}), MultiArrayError);  // beyond what the caller's memory is known to hold
  }
  // One deletion after a, copy and v are gone shows the release runs once, when the last holder
  // goes.
  EXPECT_EQ(deletions, 1);
  float local[4] = {1, 2, 3, 4};
  // Without a deleter the stack array is only borrowed and nothing is freed.
  auto noRelease = MultiArray::wrap(local, {2, 2}, DataType::Float32);
  EXPECT_EQ(noRelease.get({1, 1}), 4.0);
}

TEST(MultiArray, ReadOnlyStorageRefusesWritesThroughEveryView) {
  MultiArray base({2, 4}, DataType::Float16, 1.5);
  // The view begins at the second row, so row index 0 is base's linear element 4.
  const MultiArray row = base.view(4, {4});
  EXPECT_FALSE(base.isReadOnly());
  // setLinear works through a const handle: constness of the array object does not guard the data.
  row.setLinear(0, 2.0);  // writable until declared otherwise
  base.makeReadOnly();
  EXPECT_TRUE(base.isReadOnly());
  EXPECT_TRUE(row.isReadOnly());  // the promise is the storage's, made through any view
  const MultiArray other({4}, DataType::Float16);
  // True only when the write throws with the readOnly case; no throw or another case counts as not
  // refused.
  const auto refused = [](auto&& write) {
    try {
      write();
    } catch (const MultiArrayError& e) {
      return e.errorCase() == MultiArrayError::Case::readOnly;
    }
    return false;
  };
  EXPECT_TRUE(refused([&] { base.set({0, 0}, 3.0); }));
  EXPECT_TRUE(refused([&] { row.setLinear(1, 3.0); }));
  EXPECT_TRUE(refused([&] { base.fill(0.0); }));
  EXPECT_TRUE(refused([&] { row.copyFrom(other); }));
  // Every refused write left the data as it was, including the 2.0 written before makeReadOnly.
  EXPECT_EQ(base.toFloatVector(), (std::vector<float>{1.5f, 1.5f, 1.5f, 1.5f, 2.0f, 1.5f, 1.5f, 1.5f}));
  // A const array can still be the destination of copyFrom, since its storage is not read-only.
  other.copyFrom(row);  // reading from it is as before
  EXPECT_EQ(other.getLinear(0), 2.0);
  // Whether its memory lives with the storage: allocated here or wrapped with a deleter, not caller memory
  // wrapped without one.
  float local[2] = {1, 2};
  EXPECT_TRUE(base.managesMemory());
  EXPECT_TRUE(MultiArray::wrap(local, {2}, DataType::Float32, {}, [](void*) {}).managesMemory());
  EXPECT_FALSE(MultiArray::wrap(local, {2}, DataType::Float32).managesMemory());
  EXPECT_FALSE(MultiArray().isReadOnly());
}

TEST(MultiArray, CopyFromConvertsTypesAndLayouts) {
  MultiArray source({2, 3}, DataType::Float32);
  for (std::int64_t i = 0; i < 6; ++i) source.setLinear(i, i * 0.5);
  // Multiples of 0.5 up to 2.5 are exact in half, so the converted values compare equal.
  auto half = source.converted(DataType::Float16);
  EXPECT_EQ(half.toFloatVector(), source.toFloatVector());
  auto padded = MultiArray::withStrides({2, 3}, {4, 1}, DataType::Float64);
  // The copy converts half to double and scatters into rows 4 apart; {1, 2} sits at offset 6 and
  // gets linear value 5 * 0.5.
  padded.copyFrom(half);
  EXPECT_EQ(padded.get({1, 2}), 2.5);
  // Shapes {2, 3} and {3, 2} have the same count but differ, and copyFrom refuses them.
  EXPECT_THROW(padded.copyFrom(MultiArray({3, 2}, DataType::Float32)), MultiArrayError);
  // Overlapping copy within one storage (shifting a row down) keeps the values.
  MultiArray rows({3, 2}, DataType::Float32);
  for (std::int64_t i = 0; i < 6; ++i) rows.setLinear(i, static_cast<double>(i));
  // Destination rows 1 and 2 overlap source rows 0 and 1; a forward element-by-element copy would
  // give {0, 1, 0, 1, 0, 1}.
  rows.view(2, {2, 2}).copyFrom(rows.view(0, {2, 2}));
  EXPECT_EQ(rows.toFloatVector(), (std::vector<float>{0, 1, 0, 1, 2, 3}));
}

TEST(MultiArray, TextForTypesAndShapes) {
  MultiArray a({1, 640, 1}, DataType::Float16);
  EXPECT_EQ(a.shapeText(), "1x640x1");
  EXPECT_EQ(a.description(), "Float16 1x640x1");
  EXPECT_EQ(ml::dataTypeName(DataType::Int32), "Int32");
  // The lowercase name is accepted.
  EXPECT_EQ(ml::dataTypeFromName("float64"), DataType::Float64);
  // An unsupported name yields no type rather than throwing.
  EXPECT_EQ(ml::dataTypeFromName("bfloat16"), std::nullopt);
  EXPECT_EQ(ml::shapeListText(std::vector<std::int64_t>{2, 3}), "[2, 3]");
}

TEST(Half, ConvertsExactlyWithRoundToNearestEven) {
  struct Case {
    float value;
    std::uint16_t bits;
  };
  const Case cases[] = {
      {0.f, 0x0000},
      {-0.f, 0x8000},
      {1.f, 0x3C00},
      {-2.f, 0xC000},
      {65504.f, 0x7BFF},
      {65520.f, 0x7C00},           // rounds up to infinity
      {65519.f, 0x7BFF},           // just below the rounding point
      {5.9604645e-8f, 0x0001},     // smallest subnormal
      {2.9802322e-8f, 0x0000},     // exactly half of it: ties to even (zero)
      {4.4703484e-8f, 0x0001},     // 0.75 of it rounds up
      {6.1035156e-5f, 0x0400},     // smallest normal
      {1.f + 1.f / 2048, 0x3C00},  // tie between 1 and next: even (1)
      {1.f + 3.f / 2048, 0x3C02},  // tie: rounds to even upward
      {std::numeric_limits<float>::infinity(), 0x7C00},
  };
  for (auto& c : cases) {
    EXPECT_EQ(ml::floatToHalf(c.value), c.bits) << c.value;
  }
  // Only NaN-ness is checked, not the payload bits.
  EXPECT_TRUE(std::isnan(ml::halfToFloat(ml::floatToHalf(std::nanf("")))));
  // Every half value survives half -> float -> half, and the bulk forms agree with the scalar ones.
  std::vector<std::uint16_t> all(65536), back(65536);
  std::vector<float> floats(65536);
  for (std::uint32_t i = 0; i < 65536; ++i) all[i] = static_cast<std::uint16_t>(i);
  ml::halfToFloat(all.data(), floats.data(), all.size());
  ml::floatToHalf(floats.data(), back.data(), floats.size());
  for (std::uint32_t i = 0; i < 65536; ++i) {
    // A half is NaN when all five exponent bits are set and the mantissa is nonzero; its payload
    // need not survive, so only NaN-ness is checked.
    const bool nan = (i & 0x7C00) == 0x7C00 && (i & 0x3FF);
    if (nan) {
      ASSERT_TRUE(std::isnan(floats[i]));
      continue;
    }
    // The bulk conversion must match the scalar one bit for bit, including signed zeros and
    // subnormals.
    ASSERT_EQ(std::bit_cast<std::uint32_t>(floats[i]), std::bit_cast<std::uint32_t>(ml::halfToFloat(all[i])))
        << i;
    // Every non-NaN half comes back with the identical bit pattern.
    ASSERT_EQ(back[i], all[i]) << i;
  }
  // The mix sends ties, overflow, underflow and inexact decimals through the bulk path.
  std::vector<float> odd = {
      1.f + 1.f / 2048, 1.f + 3.f / 2048, 3e-8f, 70000.f, -1e-9f, 0.1f, 0.2f, 0.3f, 1e-5f};
  std::vector<std::uint16_t> bulk(odd.size());
  ml::floatToHalf(odd.data(), bulk.data(), odd.size());
  for (std::size_t i = 0; i < odd.size(); ++i) EXPECT_EQ(bulk[i], ml::floatToHalf(odd[i])) << odd[i];
}
