/*
 * Exercises the multi-array and audio buffer helpers: creating arrays with a fill value, shaping a
 * vector, computing offsets, checked writes, masking a range of the last dimension, appending PCM
 * frames, and small value helpers. Each case shows which inputs are refused by a thrown error or a
 * false return and which are quietly left alone.
 */
#include <gtest/gtest.h>

#include "Parlatrix/Core/WhisperError.hpp"
#include "Parlatrix/Utilities/ArrayHelpers.hpp"

using namespace Parlatrix;

TEST(ArrayHelpers, CreationFillsOnlyWithAValueOfTheElementType) {
  // Index 14 is the last of 1×3×5 = 15 elements; the fill lands only when its type matches the
  // element type, so int32 into Float32 and double into Float16 leave zeros.
  auto halves = makeMultiArray({1, 3, 5}, ml::DataType::Float16, ml::Float16{ml::floatToHalf(0.5f)});
  EXPECT_EQ(halves.shape(), (std::vector<std::int64_t>{1, 3, 5}));
  EXPECT_EQ(halves.getLinear(14), 0.5);
  EXPECT_EQ(makeMultiArray({4}, ml::DataType::Float32, 0.5f).getLinear(3), 0.5);
  EXPECT_EQ(makeMultiArray({4}, ml::DataType::Float32, std::int32_t{1}).getLinear(3),
            0);  // unfilled, no error
  EXPECT_EQ(makeMultiArray({2}, ml::DataType::Float16, 1.0).getLinear(1), 0);
  EXPECT_EQ(makeMultiArray({2}, ml::DataType::Int32, std::int32_t{-7}).getLinear(1), -7);
  EXPECT_EQ(makeMultiArray({2}, ml::DataType::Float64, 2.25).getLinear(0), 2.25);
  // A half-precision array with an empty shape is refused with an initialization error;
  // ADD_FAILURE fails the test if nothing is thrown.
  try {
    makeMultiArray({}, ml::DataType::Float16);
    ADD_FAILURE();
  } catch (const WhisperError& e) {
    EXPECT_EQ(e, WhisperError::initializationError(
                     "Multi-array: a half-precision array needs at least one dimension"));
  }

  std::vector<int> values = {7, 8, 9};
  // The second argument is the rank: leading ones then the values, so rank 2 gives {1, 3} and rank
  // 3 gives {1, 1, 3}; rank 0 throws.
  auto two = multiArrayFrom(values, 2);
  EXPECT_EQ(two.shape(), (std::vector<std::int64_t>{1, 3}));
  EXPECT_EQ(two.getLinear(2), 9);
  EXPECT_EQ(multiArrayFrom(values, 3).shape(), (std::vector<std::int64_t>{1, 1, 3}));
  EXPECT_THROW(multiArrayFrom(values, 0), ml::MultiArrayError);
}

TEST(ArrayHelpers, WritesAreCheckedAndStayInsideTheArray) {
  ml::MultiArray grid({3, 4}, ml::DataType::Float32);
  std::vector<std::int64_t> index = {0, 2, 3};
  // Index times stride summed: 0·12 + 2·4 + 3·1 = 11; with two strides only two index entries
  // count, giving 8; with no strides, row-major on 3×4 gives 2·4 + 1 = 9.
  EXPECT_EQ(linearOffset(grid, index, std::vector<std::int64_t>{12, 4, 1}), 11);
  EXPECT_EQ(linearOffset(grid, index, std::vector<std::int64_t>{12, 4}), 8);
  EXPECT_EQ(linearOffset(grid, std::vector<std::int64_t>{2, 1}), 9);

  fill(grid, {{0, 1}, {2, 3}}, 1.5f);
  EXPECT_EQ(grid.get({0, 1}), 1.5);
  EXPECT_EQ(grid.get({2, 3}), 1.5);
  // The value type must match the element type, and every index is checked before any write, since
  // {1, 1} stays 0 when {3, 0} is refused.
  EXPECT_THROW(fill(grid, {{0, 0}}, 1.0), ml::MultiArrayError);           // double into Float32
  EXPECT_THROW(fill(grid, {{1, 1}, {3, 0}}, 2.0f), ml::MultiArrayError);  // row 3 does not exist
  EXPECT_THROW(fill(grid, {{-1, 0}}, 2.0f), ml::MultiArrayError);
  EXPECT_EQ(grid.get({1, 1}), 0);  // nothing written by the refused call

  ml::MultiArray logits({1, 1, 8}, ml::DataType::Float16);
  const ml::Float16 minusInfinity{ml::floatToHalf(-INFINITY)};
  // Fills the last dimension from the first bound up to but not including the second: 4 to 4 and
  // -3 to 0 write nothing, 2 to 5 masks 2, 3 and 4, and 7 to 51865 masks only index 7.
  fillLastDimension(logits, 4, 4, minusInfinity);
  EXPECT_EQ(logits.toFloatVector(), std::vector<float>(8, 0));
  fillLastDimension(logits, 2, 5, minusInfinity);
  fillLastDimension(logits, -3, 0, minusInfinity);
  fillLastDimension(logits, 7, 51865, minusInfinity);  // ids beyond the vocabulary are skipped
  auto v = logits.toFloatVector();
  std::vector<bool> masked;
  for (float x : v) masked.push_back(std::isinf(x));
  EXPECT_EQ(masked, (std::vector<bool>{false, false, true, true, true, false, false, true}));
  // A rank-2 array or a Float32 array is refused.
  EXPECT_THROW(fillLastDimension(ml::MultiArray({1, 8}, ml::DataType::Float16), 0, 1, minusInfinity),
               ml::MultiArrayError);
  EXPECT_THROW(fillLastDimension(ml::MultiArray({1, 1, 8}, ml::DataType::Float32), 0, 1, minusInfinity),
               ml::MultiArrayError);
}

TEST(ArrayHelpers, AppendingAudioFrames) {
  audio::Format mono(16000, 1, audio::CommonFormat::float32, false);
  audio::PCMBuffer source(mono, 400);
  source.setFrameLength(400);
  for (std::uint32_t i = 0; i < 400; ++i) source.floatChannelData(0)[i] = static_cast<float>(i);
  audio::PCMBuffer target(mono, 200);
  target.setFrameLength(100);
  // 160 frames are asked for from frame 10, but only 100 fit in the 200-frame capacity after 100
  // frames already held, so frames 10 to 109 land at 100 to 199 and the call still returns true.
  EXPECT_TRUE(appendContents(target, source, 10, 160));  // room for 100 only
  EXPECT_EQ(target.frameLength(), 200u);
  EXPECT_EQ(target.floatChannelData(0)[100], 10.0f);
  EXPECT_EQ(target.floatChannelData(0)[199], 109.0f);

  audio::PCMBuffer other(mono, 100);
  // A start past the source's last frame, a negative start, and a channel count that differs all
  // return false and leave the target's length at 0.
  EXPECT_FALSE(appendContents(other, source, 300, 160));  // past the source's end
  EXPECT_FALSE(appendContents(other, source, -1, 10));
  EXPECT_EQ(other.frameLength(), 0u);
  audio::PCMBuffer stereo(audio::Format(16000, 2, audio::CommonFormat::float32, false), 100);
  EXPECT_FALSE(appendContents(stereo, source, 0, 10));
}

TEST(ArrayHelpers, ValueHelpers) {
  auto r1 = TranscriptionResult::make("one");
  std::vector<Outcome<TranscriptionResultList>> outcomes = {
      Outcome<TranscriptionResultList>::success({r1}),
      Outcome<TranscriptionResultList>::failure(std::make_exception_ptr(std::runtime_error("x"))),
      Outcome<TranscriptionResultList>::success({})};
  // Each success becomes its list, an empty list included, and each failure becomes nullopt, in
  // input order.
  auto optional = toOptionalArrays(outcomes);
  ASSERT_EQ(optional.size(), 3u);
  EXPECT_EQ(optional[0], TranscriptionResultList{r1});
  EXPECT_EQ(optional[1], std::nullopt);
  EXPECT_EQ(optional[2], TranscriptionResultList{});

  TranscriptionSegment a, b;
  a.start = 1.5f;
  b.start = 1.5f;
  b.text = "other";
  // Only the start time is compared, so a segment with other text at the same start counts as
  // contained.
  EXPECT_TRUE(contains({a}, b));
  b.start = 2;
  EXPECT_FALSE(contains({a}, b));

  // Halves round away from zero: 2.5 gives 3 and -2.5 gives -3; with one digit 1.25 gives about
  // 1.3.
  EXPECT_EQ(rounded(2.5f, 0), 3.0f);
  EXPECT_EQ(rounded(-2.5f, 0), -3.0f);
  EXPECT_FLOAT_EQ(rounded(1.25f, 1), 1.3f);
  // A value outside the named members gives "unknown"; a named one gives its member name.
  EXPECT_EQ(description(static_cast<ml::ComputeUnits>(9)), "unknown");
  EXPECT_EQ(description(ml::ComputeUnits::cpuAndAccelerator), "cpuAndAccelerator");
}
