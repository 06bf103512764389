/*
 * Checks the raw values, display names and lookups of the audio format enums, then
 * AudioFormatConfig's JSON form. Encoding uses a fixed key order and writes bitRate only when it
 * is set. Decoding accepts integral floats, a null bit rate and extra keys, and throws JsonError
 * on anything unknown, mistyped or missing.
 */
#include <gtest/gtest.h>

#include "Tonwick/Models/AudioFormatConfig.hpp"

using namespace Tonwick;
using foundation::Json;

TEST(AudioFormatEnums, RawValuesAndNames) {
  // The aac format's raw value and extension are both "m4a", and the lookup accepts only "m4a",
  // not "aac".
  EXPECT_EQ(rawValue(AudioFileFormat::aac), "m4a");
  EXPECT_EQ(fileExtension(AudioFileFormat::aac), "m4a");
  EXPECT_EQ(displayName(AudioFileFormat::aac), "M4A");
  EXPECT_EQ(displayName(AudioFileFormat::flac), "FLAC");
  EXPECT_EQ(audioFileFormatFromRawValue("m4a"), AudioFileFormat::aac);
  EXPECT_EQ(audioFileFormatFromRawValue("aac"), std::nullopt);
  EXPECT_EQ(displayName(SampleRate::rate44100), "44.1 kHz");
  EXPECT_EQ(displayName(SampleRate::rate192000), "192 kHz");
  EXPECT_EQ(sampleRateFromRawValue(48000.0), SampleRate::rate48000);
  // Sample rates must match a known rate exactly; 48000.5 maps to none.
  EXPECT_EQ(sampleRateFromRawValue(48000.5), std::nullopt);
  EXPECT_EQ(displayName(BitDepth::bit24), "24-bit");
  EXPECT_EQ(bitDepthFromRawValue(8), std::nullopt);
  EXPECT_EQ(displayName(ChannelConfig::mono), "Mono");
  EXPECT_EQ(channelCount(ChannelConfig::stereo), 2u);
}

TEST(AudioFormatConfig, JsonRoundTripAndKeyOrder) {
  AudioFormatConfig config{
      AudioFileFormat::aac, SampleRate::rate44100, BitDepth::bit16, ChannelConfig::mono, {}};
  EXPECT_EQ(foundation::dumpJson(config.toJson()),
            R"({"fileFormat":"m4a","sampleRate":44100,"bitDepth":16,"channels":1})");
  EXPECT_EQ(AudioFormatConfig::fromJson(config.toJson()), config);
  config.bitRate = 96000;
  EXPECT_EQ(foundation::dumpJson(config.toJson()),
            R"({"fileFormat":"m4a","sampleRate":44100,"bitDepth":16,"channels":1,"bitRate":96000})");
  EXPECT_EQ(AudioFormatConfig::fromJson(config.toJson()), config);
  // A null bit rate, a float-typed rate and unknown keys are fine.
  const auto decoded = AudioFormatConfig::fromJson(foundation::parseJson(
      R"({"fileFormat":"wav","sampleRate":192000.0,"bitDepth":32,"channels":2,"bitRate":null,"extra":1})"));
  EXPECT_EQ(decoded, (AudioFormatConfig{AudioFileFormat::wav, SampleRate::rate192000, BitDepth::bit32,
                                        ChannelConfig::stereo, std::nullopt}));
  AudioFormatConfig withRate = decoded;
  // bitRate takes part in equality, so a config differing only in bit rate compares unequal.
  withRate.bitRate = 1;
  EXPECT_NE(withRate, decoded);
}

TEST(AudioFormatConfig, DecodingRejectsAnythingUnknownOrMissing) {
  // The inputs are rejected for: a missing key, an unknown or wrong-case format, the name "aac", a
  // fractional, unsupported or string rate, an 8-bit, fractional or boolean depth, three channels,
  // a missing channels key, a string bit rate, and a top level that is not an object.
  const char* bad[] = {
      R"({"sampleRate":48000,"bitDepth":16,"channels":2})",
      R"({"fileFormat":"mp3","sampleRate":48000,"bitDepth":16,"channels":2})",
      R"({"fileFormat":"aac","sampleRate":48000,"bitDepth":16,"channels":2})",
      R"({"fileFormat":"WAV","sampleRate":48000,"bitDepth":16,"channels":2})",
      R"({"fileFormat":"wav","sampleRate":48000.5,"bitDepth":16,"channels":2})",
      R"({"fileFormat":"wav","sampleRate":22050,"bitDepth":16,"channels":2})",
      R"({"fileFormat":"wav","sampleRate":"48000","bitDepth":16,"channels":2})",
      R"({"fileFormat":"wav","sampleRate":48000,"bitDepth":8,"channels":2})",
      R"({"fileFormat":"wav","sampleRate":48000,"bitDepth":16.5,"channels":2})",
      R"({"fileFormat":"wav","sampleRate":48000,"bitDepth":true,"channels":2})",
      R"({"fileFormat":"wav","sampleRate":48000,"bitDepth":16,"channels":3})",
      R"({"fileFormat":"wav","sampleRate":48000,"bitDepth":16})",
      R"({"fileFormat":"m4a","sampleRate":48000,"bitDepth":16,"channels":2,"bitRate":"high"})",
      R"([1,2])",
  };
  for (const char* text : bad) {
    SCOPED_TRACE(text);
    EXPECT_THROW(AudioFormatConfig::fromJson(foundation::parseJson(text)), foundation::JsonError);
  }
}
