#pragma once
// The user's choice of recording quality: four fixed presets and "custom".

#include <array>
#include <optional>
#include <string_view>

#include "Tonwick/Models/AudioFormatConfig.hpp"

namespace Tonwick {

enum class QualityPreset { podcast, music, professional, compressed, custom };

inline constexpr std::array<QualityPreset, 5> allQualityPresets{
    QualityPreset::podcast, QualityPreset::music, QualityPreset::professional, QualityPreset::compressed,
    QualityPreset::custom};

// "podcast", "music", "professional", "compressed", "custom".
std::string_view rawValue(QualityPreset preset);
std::string_view displayName(QualityPreset preset);
// One line describing the format, e.g. "Stereo, 48kHz, 24-bit FLAC".
std::string_view summary(QualityPreset preset);
// The preset's icon key (Tonwick/Models/IconKeys.hpp).
std::string_view symbolName(QualityPreset preset);
// A standard named colour: "blue", "purple", "orange", "green", "gray".
std::string_view tintColor(QualityPreset preset);
// The preset's format; `custom` gives the music format (a stored custom format replaces it elsewhere).
AudioFormatConfig formatConfig(QualityPreset preset);

// Exact, case-sensitive match only.
std::optional<QualityPreset> qualityPresetFromRawValue(std::string_view raw);

}  // namespace Tonwick
