#include "Tonwick/Services/Transcription/TranscriptionResult.hpp"

#include <unicode/datefmt.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <memory>

namespace Tonwick {

namespace {

// Whole seconds of a finite, non-negative time; anything else counts as 0.
std::int64_t wholeSeconds(double t) {
  if (!std::isfinite(t) || t < 0 || t >= 9.2e18) return 0;
  return static_cast<std::int64_t>(t);
}

// Long date and short time in the user's current locale and time zone (ICU's defaults, from the
// environment's locale settings and TZ).
std::string formatDate(std::chrono::system_clock::time_point date) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(date.time_since_epoch()).count();
  std::unique_ptr<icu::DateFormat> format(icu::DateFormat::createDateTimeInstance(
      icu::DateFormat::kLong, icu::DateFormat::kShort, icu::Locale::getDefault()));
  if (!format) return {};
  icu::UnicodeString text;
  format->format(static_cast<UDate>(ms), text);
  std::string out;
  text.toUTF8String(out);
  return out;
}

}  // namespace

std::string TranscriptionSegment::formatTime(double t) {
  const std::int64_t whole = wholeSeconds(t);
  const std::int64_t ms =
      whole == 0 && !(std::isfinite(t) && t >= 0) ? 0 : static_cast<std::int64_t>((t - std::trunc(t)) * 1000);
  char out[64];
  if (whole < 3600)
    std::snprintf(out, sizeof out, "%02" PRId64 ":%02" PRId64 ".%03" PRId64, (whole % 3600) / 60, whole % 60,
                  ms);
  else
    std::snprintf(out, sizeof out, "%02" PRId64 ":%02" PRId64 ":%02" PRId64 ".%03" PRId64, whole / 3600,
                  (whole % 3600) / 60, whole % 60, ms);
  return out;
}

std::string TranscriptionResult::formatDuration(double d) {
  const std::int64_t whole = wholeSeconds(d);
  char out[64];
  if (whole < 3600)
    std::snprintf(out, sizeof out, "%02" PRId64 ":%02" PRId64, (whole % 3600) / 60, whole % 60);
  else
    std::snprintf(out, sizeof out, "%02" PRId64 ":%02" PRId64 ":%02" PRId64, whole / 3600,
                  (whole % 3600) / 60, whole % 60);
  return out;
}

std::string TranscriptionResult::toMarkdown(const std::string& title) const {
  const std::string dateText = formatDate(transcriptionDate);

  std::string md;
  md += "# Trascrizione: " + title + "\n\n";
  md += "**Data**: " + dateText + "\n";
  md += "**Durata**: " + formatDuration(audioDuration) + "\n";
  md += "**Lingua**: " + language + "\n";
  md += "**Modello**: " + modelName + "\n";
  if (hasDiarization && !speakers.empty()) {
    md += "**Partecipanti**: ";
    for (std::size_t i = 0; i < speakers.size(); ++i) md += (i ? ", " : "") + speakers[i].label;
    md += "\n";
  }
  md += "\n---\n\n## Testo Completo\n\n" + text + "\n";
  if (!segments.empty()) {
    md += "\n## Segmenti con Timestamp\n";
    for (const auto& s : segments) {
      md += "[" + TranscriptionSegment::formatTime(s.startTime) + " - " +
            TranscriptionSegment::formatTime(s.endTime) + "] ";
      if (hasDiarization && s.speakerLabel) md += "**" + *s.speakerLabel + "**: ";
      md += s.text + "\n\n";
    }
  }
  return md;
}

}  // namespace Tonwick
