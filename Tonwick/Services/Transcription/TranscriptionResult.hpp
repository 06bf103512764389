#pragma once
// The application's transcript of one recording or file, and its Markdown rendering.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace Tonwick {

// Blanks, tabs and other white space except line breaks (Unicode space separators too), at both ends.
std::string trimSpacesKeepingLineBreaks(const std::string& text);

struct TranscriptionSegment {
  std::string id;  // UUID text
  std::string text;
  double startTime = 0;  // seconds from the start of the audio
  double endTime = 0;
  std::optional<std::string> speakerId;
  std::optional<std::string> speakerLabel;
  std::optional<std::string> speakerColor;  // "#3B82F6"

  // m:ss.mmm as "%02d:%02d.%03d", from one hour on "%02d:%02d:%02d.%03d".
  static std::string formatTime(double seconds);
};

struct SpeakerInfo {
  std::string id;
  std::string label;
  std::string color;
};

struct TranscriptionResult {
  std::string text;
  std::vector<TranscriptionSegment> segments;
  std::string language;
  double audioDuration = 0;
  std::string modelName;
  std::chrono::system_clock::time_point transcriptionDate;
  std::vector<SpeakerInfo> speakers;
  bool hasDiarization = false;

  std::string toMarkdown(const std::string& title) const;
  // "%02d:%02d", from one hour on "%02d:%02d:%02d"; no rounding.
  static std::string formatDuration(double seconds);
};

}  // namespace Tonwick
