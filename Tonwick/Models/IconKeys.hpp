#pragma once
// The keys of the application's own icons: every symbol a model names is one of these, and the views keep
// one SVG per key in their icon map (Tonwick/Views/Icons/<key>.svg). A new symbol is added here first.

#include <array>
#include <string_view>

namespace Tonwick::IconKey {

inline constexpr std::string_view microphone = "microphone";     // an input device; the podcast preset
inline constexpr std::string_view speaker = "speaker";           // an output device
inline constexpr std::string_view display = "display";           // a screen
inline constexpr std::string_view systemSound = "speaker-high";  // the whole system's sound
inline constexpr std::string_view app = "app";                   // an application without a theme icon
inline constexpr std::string_view music = "music";               // the music preset
inline constexpr std::string_view waveform = "waveform";         // the professional preset
inline constexpr std::string_view compressed = "compressed";     // the compressed preset
inline constexpr std::string_view sliders = "sliders";           // the custom preset

inline constexpr std::array all = {microphone, speaker,  display,    systemSound, app,
                                   music,      waveform, compressed, sliders};

}  // namespace Tonwick::IconKey
