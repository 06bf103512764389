/*
 * Builds the text forms of a transcript: a trim that removes blanks at both ends but keeps line
 * breaks, clock-style times for segments and durations, and a Markdown document with Italian
 * headings. `toMarkdown` puts these together: a header with the date, duration, language, model
 * and speakers, then the full text, then one line per segment with its time span. Times are cut to
 * whole seconds and milliseconds, never rounded. Anything that is not a finite, non-negative
 * number shows as zero.
 */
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
  // The upper bound keeps the cast within `std::int64_t`, whose largest value is about 9.22e18.
  // NaN, infinities and negative times all give 0.
  if (!std::isfinite(t) || t < 0 || t >= 9.2e18) return 0;
  return static_cast<std::int64_t>(t);
}

// Long date and short time in the user's current locale and time zone (ICU's defaults, from the
// environment's locale settings and TZ).
std::string formatDate(std::chrono::system_clock::time_point date) {
  // ICU's `UDate` is milliseconds since the epoch held in a double, so the time point is cut to
  // whole milliseconds first.
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(date.time_since_epoch()).count();
  std::unique_ptr<icu::DateFormat> format(icu::DateFormat::createDateTimeInstance(
      icu::DateFormat::kLong, icu::DateFormat::kShort, icu::Locale::getDefault()));
  // If ICU cannot build a formatter, the date comes out as an empty string instead of failing the
  // whole document.
  if (!format) return {};
  icu::UnicodeString text;
  format->format(static_cast<UDate>(ms), text);
  std::string out;
  text.toUTF8String(out);
  return out;
}

}  // namespace

std::string trimSpacesKeepingLineBreaks(const std::string& text) {
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f'; };
  std::size_t b = 0, e = text.size();
  while (b < e && space(text[b])) ++b;
  while (e > b && space(text[e - 1])) --e;
  // Non-breaking and other Unicode space separators (U+00A0, U+2000–U+200A, U+3000) as UTF-8.
  const auto unicodeSpaceAt = [&](std::size_t i) -> std::size_t {
    const auto u = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    if (i + 1 < e && u(i) == 0xC2 && u(i + 1) == 0xA0) return 2;
    if (i + 2 < e + 0 && u(i) == 0xE2 && u(i + 1) == 0x80 && u(i + 2) <= 0x8A) return 3;
    if (i + 2 < e + 0 && u(i) == 0xE3 && u(i + 1) == 0x80 && u(i + 2) == 0x80) return 3;
    return 0;
  };
  // Only multi-byte separators are taken from the front here. An ASCII blank that follows one of
  // them stays in the result.
  for (std::size_t n; b < e && (n = unicodeSpaceAt(b)) > 0;) b += n;
  // The same at the end: the longest space separator that ends exactly there.
  for (bool more = true; more && e > b;) {
    more = false;
    for (std::size_t n : {std::size_t(3), std::size_t(2)})
      if (e - b >= n && unicodeSpaceAt(e - n) == n) {
        e -= n;
        while (e > b && space(text[e - 1])) --e;
        more = true;
        break;
      }
  }
  // When everything was blank, `b` equals `e` and the result is empty.
  return text.substr(b, e - b);
}

// For example, 65.25 gives whole 65 and ms 250, so "01:05.250". 3725.5 reaches the hour branch and
// gives "01:02:05.500".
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

// Same split as `formatTime`, without milliseconds. For example, 3599.9 gives "59:59" and 3600
// gives "01:00:00".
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

// The date is formatted in the process's default locale and time zone when the document is built,
// not when the transcript was made.
std::string TranscriptionResult::toMarkdown(const std::string& title) const {
  const std::string dateText = formatDate(transcriptionDate);

  std::string md;
  md += "# Trascrizione: " + title + "\n\n";
  md += "**Data**: " + dateText + "\n";
  md += "**Durata**: " + formatDuration(audioDuration) + "\n";
  md += "**Lingua**: " + language + "\n";
  md += "**Modello**: " + modelName + "\n";
  // The participant line appears only when diarization ran and found at least one speaker; labels
  // are joined with ", ".
  if (hasDiarization && !speakers.empty()) {
    md += "**Partecipanti**: ";
    for (std::size_t i = 0; i < speakers.size(); ++i) md += (i ? ", " : "") + speakers[i].label;
    md += "\n";
  }
  // The full text comes before the segments and is written as stored, with no trimming.
  md += "\n---\n\n## Testo Completo\n\n" + text + "\n";
  if (!segments.empty()) {
    md += "\n## Segmenti con Timestamp\n";
    for (const auto& s : segments) {
      md += "[" + TranscriptionSegment::formatTime(s.startTime) + " - " +
            TranscriptionSegment::formatTime(s.endTime) + "] ";
      // A segment's speaker label is shown only when the whole transcript has diarization. A label
      // on a segment of a transcript without it is ignored.
      if (hasDiarization && s.speakerLabel) md += "**" + *s.speakerLabel + "**: ";
      md += s.text + "\n\n";
    }
  }
  return md;
}

}  // namespace Tonwick
