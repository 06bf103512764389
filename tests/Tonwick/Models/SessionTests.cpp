/*
 * Checks the recording model types: the quality preset table with its raw values and display
 * strings, and RecordingSession, which begin builds from an audio source and toJson and fromJson
 * save and restore. The session tests check that the source's name and kind are copied in, that
 * optional fields stay out of the JSON until set, that keys come in a fixed order, and that
 * missing or unknown values make fromJson throw JsonError.
 */
#include <gtest/gtest.h>

#include "Platform/Foundation/Uuid.hpp"
#include "Tonwick/Models/QualityPreset.hpp"
#include "Tonwick/Models/RecordingSession.hpp"

using namespace Tonwick;

// The two AAC presets carry a bit rate, podcast 128000 mono and compressed 256000 stereo, while
// professional WAV leaves bitRate empty.
TEST(QualityPreset, TableAndRawValues) {
  EXPECT_EQ(formatConfig(QualityPreset::podcast),
            (AudioFormatConfig{AudioFileFormat::aac, SampleRate::rate44100, BitDepth::bit16,
                               ChannelConfig::mono, 128000}));
  EXPECT_EQ(formatConfig(QualityPreset::compressed),
            (AudioFormatConfig{AudioFileFormat::aac, SampleRate::rate44100, BitDepth::bit16,
                               ChannelConfig::stereo, 256000}));
  EXPECT_EQ(formatConfig(QualityPreset::professional),
            (AudioFormatConfig{
                AudioFileFormat::wav, SampleRate::rate96000, BitDepth::bit24, ChannelConfig::stereo, {}}));
  // custom has no table row of its own here: it gives exactly music's config, which is FLAC.
  EXPECT_EQ(formatConfig(QualityPreset::custom), formatConfig(QualityPreset::music));
  EXPECT_EQ(formatConfig(QualityPreset::music).fileFormat, AudioFileFormat::flac);
  // Every preset must survive rawValue then qualityPresetFromRawValue, and exactly one preset in
  // allQualityPresets, podcast, may be mono.
  int mono = 0;
  for (auto p : allQualityPresets) {
    EXPECT_EQ(qualityPresetFromRawValue(rawValue(p)), p);
    mono += formatConfig(p).channels == ChannelConfig::mono;
  }
  EXPECT_EQ(mono, 1);
  EXPECT_EQ(summary(QualityPreset::music), "Stereo, 48kHz, 24-bit FLAC");
  EXPECT_EQ(tintColor(QualityPreset::custom), "gray");
  EXPECT_EQ(symbolName(QualityPreset::professional), "waveform");
  // Raw values match only exactly: the capitalised display name and the empty string decode to
  // nullopt, not to a preset.
  EXPECT_EQ(qualityPresetFromRawValue("Music"), std::nullopt);
  EXPECT_EQ(qualityPresetFromRawValue(""), std::nullopt);
}

// Each kind of source decides both the session's sourceName and its SourceType, and the type is
// written to JSON as "application", "device" or "system".
TEST(RecordingSession, BeginTakesNameAndTypeFromTheSource) {
  AudioDeviceInfo mic;
  mic.uid = "alsa_input.x";
  mic.name = "Desk Mic";
  mic.isInput = true;
  const struct {
    AudioSource source;
    std::string name;
    RecordingSession::SourceType type;
    std::string raw;
  } cases[] = {
      {AudioSource::application(AppInfo("VLC", "vlc", 12)), "VLC", RecordingSession::SourceType::application,
       "application"},
      {AudioSource::audioDevice(mic), "Desk Mic", RecordingSession::SourceType::device, "device"},
      {AudioSource::systemAudio(), "System Audio", RecordingSession::SourceType::system, "system"},
  };
  for (const auto& c : cases) {
    auto session =
        RecordingSession::begin(c.source, QualityPreset::music, formatConfig(QualityPreset::music));
    // begin gives each session a fresh id that must pass isUuid.
    EXPECT_TRUE(foundation::isUuid(session.id));
    EXPECT_EQ(session.sourceName, c.name);
    EXPECT_EQ(session.sourceType, c.type);
    EXPECT_EQ(session.toJson()["sourceType"], c.raw);
  }
}

TEST(RecordingSession, JsonWhileRunningAndAfterStop) {
  auto session = RecordingSession::begin(AudioSource::systemAudio(), QualityPreset::podcast,
                                         formatConfig(QualityPreset::podcast));
  // With 123 ns added, the equality after fromJson holds only if the date encoding keeps every
  // nanosecond.
  session.startDate += std::chrono::nanoseconds(123);  // sub-millisecond precision must survive
  auto json = session.toJson();
  // Unset optionals are left out of the JSON, not written as null.
  EXPECT_FALSE(json.contains("endDate"));
  EXPECT_FALSE(json.contains("filePath"));
  EXPECT_EQ(RecordingSession::fromJson(json), session);

  session.endDate = session.startDate + std::chrono::seconds(61) + std::chrono::microseconds(7);
  session.filePath = "/home/u/Downloads/Tonwick Recordings/System Audio.m4a";
  json = session.toJson();
  std::vector<std::string> keys;
  // The iterator gives keys in the order toJson wrote them, so this pins that order: endDate sits
  // right after startDate and filePath comes last.
  for (auto it = json.begin(); it != json.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "startDate", "endDate", "sourceName", "sourceType",
                                            "preset", "formatConfig", "filePath"}));
  // AAC is written under its file extension, "m4a", not under its enum name.
  EXPECT_EQ(json["formatConfig"]["fileFormat"], "m4a");
  EXPECT_EQ(RecordingSession::fromJson(json), session);

  // An explicit null decodes the same as a missing key: the optional stays empty.
  json["endDate"] = nullptr;
  json["filePath"] = nullptr;
  auto decoded = RecordingSession::fromJson(json);
  EXPECT_EQ(decoded.endDate, std::nullopt);
  EXPECT_EQ(decoded.filePath, std::nullopt);

  // Only the six keys that every session has must be present; endDate and filePath are left out of
  // this list because they are optional.
  for (const char* key : {"id", "startDate", "sourceName", "sourceType", "preset", "formatConfig"}) {
    auto missing = session.toJson();
    missing.erase(key);
    EXPECT_THROW(RecordingSession::fromJson(missing), foundation::JsonError) << key;
  }
  auto unknown = session.toJson();
  // "Music" is not a preset raw value, and "audioDevice" is not a source type ("device" is), so
  // both make decoding throw.
  unknown["preset"] = "Music";
  EXPECT_THROW(RecordingSession::fromJson(unknown), foundation::JsonError);
  unknown = session.toJson();
  unknown["sourceType"] = "audioDevice";
  EXPECT_THROW(RecordingSession::fromJson(unknown), foundation::JsonError);
}
