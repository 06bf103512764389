/*
 * Checks padOrTrimAudio, which copies samples from a start index into a Float32 array of fixed
 * length, zero-fills whatever the samples don't reach, and returns no value on bad input. It also
 * checks the JSON form of ChannelMode, where each mode is an object with one case key and its
 * payload sits under "_0".
 */
#include <gtest/gtest.h>

#include <numeric>

#include "Parlatrix/Core/Audio/AudioInputConfig.hpp"
#include "Parlatrix/Core/Audio/AudioProcessor.hpp"
#include "Parlatrix/Utilities/Logging.hpp"
#include "Platform/Foundation/Logging.hpp"

using namespace Parlatrix;

TEST(PadOrTrim, CutsOrPadsToTheWindow) {
  std::vector<float> samples(100);
  std::iota(samples.begin(), samples.end(), 1.0f);

  // Starting at index 50 of the 100 samples 1..100 leaves 50 values, so elements 0..49 hold
  // 51..100 and the remaining 479950 elements are zero.
  const auto padded = AudioProcessor::padOrTrimAudio(samples, 50, 480000);
  ASSERT_TRUE(padded.has_value());
  EXPECT_EQ(padded->shape(), (std::vector<std::int64_t>{480000}));
  EXPECT_EQ(padded->dataType(), ml::DataType::Float32);
  EXPECT_EQ(padded->getLinear(0), 51.0);
  EXPECT_EQ(padded->getLinear(49), 100.0);
  const float* data = padded->dataAs<float>();
  EXPECT_TRUE(std::all_of(data + 50, data + 480000, [](float v) { return v == 0.0f; }));

  // The instance padOrTrim takes a window length of 20 from index 10, so exactly samples 11..30
  // come out and nothing is padded.
  const auto trimmed = AudioProcessor().padOrTrim(samples, 10, 20);
  ASSERT_TRUE(trimmed.has_value());
  EXPECT_EQ(trimmed->toFloatVector(), std::vector<float>(samples.begin() + 10, samples.begin() + 30));

  // The failing calls log their reason. The sink captures that output, and the shared logger's
  // level is restored afterwards so that other tests see it unchanged.
  auto sink = std::make_shared<foundation::CapturingLogSink>();
  foundation::ScopedLogSink scoped(sink);
  const auto previous = Logging::shared().logLevel();
  Logging::shared().setLogLevel(Logging::LogLevel::error);
  // Index 100 equals the sample count and -1 lies before it, so both are rejected, as are an empty
  // buffer and a window of length zero.
  EXPECT_FALSE(AudioProcessor::padOrTrimAudio(samples, 100, 480000).has_value());
  EXPECT_FALSE(AudioProcessor::padOrTrimAudio(samples, -1, 480000).has_value());
  EXPECT_FALSE(AudioProcessor::padOrTrimAudio({}, 0, 480000).has_value());
  EXPECT_FALSE(AudioProcessor::padOrTrimAudio(samples, 0, 0).has_value());
  EXPECT_TRUE(sink->contains("startIndex is outside the buffer size"));
  Logging::shared().setLogLevel(previous);
}

TEST(ChannelMode, JsonForms) {
  struct Case {
    ChannelMode mode;
    const char* json;
  };
  const std::vector<Case> cases = {
      {ChannelMode::specificChannel(1), R"({"specificChannel":{"_0":1}})"},
      {ChannelMode::sumChannels(std::vector<int>{0, 2}), R"({"sumChannels":{"_0":[0,2]}})"},
      {ChannelMode::sumChannels(), R"({"sumChannels":{}})"},
      {ChannelMode::sumChannels(std::vector<int>{}), R"({"sumChannels":{"_0":[]}})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(foundation::dumpJson(c.mode.toJson()), c.json);
    EXPECT_EQ(ChannelMode::fromJson(foundation::parseJson(c.json)), c.mode) << c.json;
  }
  // An absent list and an empty list both mean every channel but are different modes.
  EXPECT_NE(ChannelMode::sumChannels(), ChannelMode::sumChannels(std::vector<int>{}));
  EXPECT_EQ(AudioInputConfig{}.channelMode, ChannelMode::sumChannels());
  // Unknown keys are ignored beside exactly one case key.
  EXPECT_EQ(ChannelMode::fromJson(foundation::parseJson(R"({"other":1,"specificChannel":{"_0":3}})")),
            ChannelMode::specificChannel(3));

  // After unknown keys are ignored, each of these documents has either zero or two case keys, and
  // the decoder rejects both with the same fixed message.
  for (const char* bad : {R"({})", R"({"other":{}})", R"({"specificChannel":{"_0":1},"sumChannels":{}})"}) {
    try {
      ChannelMode::fromJson(foundation::parseJson(bad));
      ADD_FAILURE() << bad;
    } catch (const foundation::JsonError& e) {
      EXPECT_STREQ(e.what(), "Invalid number of keys found, expected one.");
    }
  }
  // These documents have one case key but a wrong payload: a missing "_0", a string channel, a
  // fractional channel, a bare number where a list belongs, or a top-level array.
  for (const char* bad : {R"({"specificChannel":{}})", R"({"specificChannel":{"_0":"1"}})",
                          R"({"sumChannels":{"_0":[1.5]}})", R"({"sumChannels":{"_0":3}})", R"([])"}) {
    EXPECT_THROW(ChannelMode::fromJson(foundation::parseJson(bad)), foundation::JsonError) << bad;
  }
}
