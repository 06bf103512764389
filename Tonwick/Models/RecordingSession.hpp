#pragma once
// The record of one recording: identity, start and end, source, preset, format and output file.

#include <optional>
#include <string>
#include <string_view>

#include "Platform/Foundation/DateFormatting.hpp"
#include "Platform/Foundation/Json.hpp"
#include "Tonwick/Models/AudioFormatConfig.hpp"
#include "Tonwick/Models/AudioSource.hpp"
#include "Tonwick/Models/QualityPreset.hpp"

namespace Tonwick {

struct RecordingSession {
  enum class SourceType { application, device, system };

  std::string id;  // upper-case UUID text
  foundation::SystemTime startDate;
  std::optional<foundation::SystemTime> endDate;  // absent while recording
  std::string sourceName;
  SourceType sourceType = SourceType::system;
  QualityPreset preset = QualityPreset::music;
  AudioFormatConfig formatConfig;
  std::optional<std::string> filePath;  // set when the recording stops

  // A new session starting now with a fresh id, from the source's name and kind.
  static RecordingSession begin(const AudioSource& source, QualityPreset preset,
                                AudioFormatConfig formatConfig);

  // Dates are written as UTC ISO-8601 text with nanoseconds, so they read back exactly.
  foundation::Json toJson() const;
  // Strict: missing required keys or unknown values throw foundation::JsonError.
  static RecordingSession fromJson(const foundation::Json& json);

  friend bool operator==(const RecordingSession&, const RecordingSession&) = default;
};

std::string_view rawValue(RecordingSession::SourceType type);
std::optional<RecordingSession::SourceType> sourceTypeFromRawValue(std::string_view raw);
RecordingSession::SourceType sourceType(const AudioSource& source);

}  // namespace Tonwick
