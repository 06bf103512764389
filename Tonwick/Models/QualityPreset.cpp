/*
 * Keeps each quality preset's names, summary, icon key, tint and recording format in one static
 * table; every accessor reads its field from the preset's row, and the reverse lookup compares raw
 * names across all presets.
 */
#include "Tonwick/Models/QualityPreset.hpp"

#include "Tonwick/Models/IconKeys.hpp"

namespace Tonwick {
namespace {

struct PresetRow {
  std::string_view raw, display, summary, symbol, tint;
  AudioFormatConfig config;
};

const PresetRow& row(QualityPreset preset) {
  // Rows follow the enum's declaration order, because row() indexes them by the enum's integer
  // value; a new preset must be added at the same position in both.
  static const PresetRow rows[] = {
      {"podcast",
       "Podcast",
       "Mono, 44.1kHz, AAC",
       IconKey::microphone,
       "blue",
       {AudioFileFormat::aac, SampleRate::rate44100, BitDepth::bit16, ChannelConfig::mono, 128000}},
      {"music",
       "Music",
       "Stereo, 48kHz, 24-bit FLAC",
       IconKey::music,
       "purple",
       {AudioFileFormat::flac, SampleRate::rate48000, BitDepth::bit24, ChannelConfig::stereo, std::nullopt}},
      {"professional",
       "Professional",
       "Stereo, 96kHz, 24-bit WAV",
       IconKey::waveform,
       "orange",
       {AudioFileFormat::wav, SampleRate::rate96000, BitDepth::bit24, ChannelConfig::stereo, std::nullopt}},
      {"compressed",
       "Compressed",
       "Stereo, 44.1kHz, AAC",
       IconKey::compressed,
       "green",
       {AudioFileFormat::aac, SampleRate::rate44100, BitDepth::bit16, ChannelConfig::stereo, 256000}},
      {"custom",
       "Custom",
       "User defined",
       IconKey::sliders,
       "gray",
       {AudioFileFormat::flac, SampleRate::rate48000, BitDepth::bit24, ChannelConfig::stereo, std::nullopt}},
  };
  // The table is built once, on the first call, and the returned reference stays valid for the
  // program's life.
  return rows[static_cast<int>(preset)];
}

}  // namespace

std::string_view rawValue(QualityPreset preset) {
  return row(preset).raw;
}
std::string_view displayName(QualityPreset preset) {
  return row(preset).display;
}
std::string_view summary(QualityPreset preset) {
  return row(preset).summary;
}
std::string_view symbolName(QualityPreset preset) {
  return row(preset).symbol;
}
std::string_view tintColor(QualityPreset preset) {
  return row(preset).tint;
}
AudioFormatConfig formatConfig(QualityPreset preset) {
  return row(preset).config;
}

// Example: "music" gives music, while "Music" gives nullopt.
std::optional<QualityPreset> qualityPresetFromRawValue(std::string_view raw) {
  for (QualityPreset preset : allQualityPresets) {
    if (rawValue(preset) == raw) return preset;
  }
  return std::nullopt;
}

}  // namespace Tonwick
