#include "Tonwick/Services/Transcription/TranscriptionResult.hpp"

#include <QDateTime>
#include <QLocale>
#include <cinttypes>
#include <cmath>
#include <cstdio>

namespace Tonwick {

namespace {

// Whole seconds of a finite, non-negative time; anything else counts as 0.
std::int64_t wholeSeconds(double t) {
  if (!std::isfinite(t) || t < 0 || t >= 9.2e18) return 0;
  return static_cast<std::int64_t>(t);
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
  const QDateTime date = QDateTime::fromMSecsSinceEpoch(
      std::chrono::duration_cast<std::chrono::milliseconds>(transcriptionDate.time_since_epoch()).count());
  const QLocale locale;
  const std::string dateText = (locale.toString(date.date(), QLocale::LongFormat) + QStringLiteral(" ") +
                                locale.toString(date.time(), QLocale::ShortFormat))
                                   .toStdString();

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
