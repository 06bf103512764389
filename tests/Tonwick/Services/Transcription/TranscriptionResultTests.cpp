/*
 * Checks how a transcription result becomes text: segment times and durations as strings, and the
 * Markdown transcript with its header fields, full text and timed segments. The layout test probes
 * single features, such as the participants line and speaker labels appearing only once the result
 * is diarized, and the segment section disappearing when there are no segments. The golden test
 * fixes the date and swaps ICU's default locale and time zone through ScopedLocale, so the whole
 * Markdown, "Data" line included, can be compared exactly.
 */
#include <gtest/gtest.h>
#include <unicode/locid.h>
#include <unicode/timezone.h>

#include <memory>

#include "Tonwick/Services/Transcription/TranscriptionResult.hpp"

using Tonwick::SpeakerInfo;
using Tonwick::TranscriptionResult;
using Tonwick::TranscriptionSegment;

// Both formats truncate rather than round: 59.99 gives duration "00:59", and 100.07 gives
// "01:40.069" because the double sits just below .07. Hours appear only from 3600 s on and are not
// capped at two digits, so 360000 s gives "100:00:00".
TEST(TranscriptionResult, TimesAndDurations) {
  struct Case {
    double seconds;
    const char* time;
    const char* duration;
  } cases[] = {{65.4321, "01:05.432", "01:05"},      {1.001, "00:01.000", "00:01"},
               {100.07, "01:40.069", "01:40"},       {59.99, "00:59.990", "00:59"},
               {3725.5, "01:02:05.500", "01:02:05"}, {360000, "100:00:00.000", "100:00:00"}};
  for (const auto& c : cases) {
    EXPECT_EQ(TranscriptionSegment::formatTime(c.seconds), c.time) << c.seconds;
    EXPECT_EQ(TranscriptionResult::formatDuration(c.seconds), c.duration) << c.seconds;
  }
}

TEST(TranscriptionResult, MarkdownLayout) {
  TranscriptionResult r;
  r.text = "Ciao a tutti. Buongiorno.";
  r.language = "it";
  r.modelName = "large-v3_turbo";
  r.audioDuration = 75.9;
  r.segments = {{"a", "Ciao a tutti.", 3599.5, 3600, "S1", "Anna", "#3B82F6"},
                {"b", "Buongiorno.", 3600, 3601.25, std::nullopt, std::nullopt, std::nullopt}};
  r.speakers = {{"S1", "Anna", "#3B82F6"}};

  const std::string plain = r.toMarkdown("");
  // An empty title still leaves the "Trascrizione: " heading with nothing after it.
  EXPECT_TRUE(plain.starts_with("# Trascrizione: \n\n**Data**: "));
  EXPECT_NE(
      plain.find(
          "\n**Durata**: 01:15\n**Lingua**: it\n**Modello**: large-v3_turbo\n\n---\n\n## Testo Completo\n\n"
          "Ciao a tutti. Buongiorno.\n\n## Segmenti con Timestamp\n"
          "[59:59.500 - 01:00:00.000] Ciao a tutti.\n\n"
          "[01:00:00.000 - 01:00:01.250] Buongiorno.\n\n"),
      std::string::npos)
      << plain;
  // The speakers list is filled here, yet the participants line stays out while hasDiarization is
  // false.
  EXPECT_EQ(plain.find("Partecipanti"), std::string::npos);  // labels only count once diarized

  r.hasDiarization = true;
  const std::string labelled = r.toMarkdown("T");
  EXPECT_NE(labelled.find("**Modello**: large-v3_turbo\n**Partecipanti**: Anna\n"), std::string::npos);
  // Only a segment with a speaker name gets the bold label; "Buongiorno." has none and stays bare.
  EXPECT_NE(labelled.find("] **Anna**: Ciao a tutti.\n"), std::string::npos);
  EXPECT_NE(labelled.find("01:00:01.250] Buongiorno."), std::string::npos);

  r.segments.clear();
  const std::string none = r.toMarkdown("T");
  EXPECT_EQ(none.find("Segmenti"), std::string::npos);
  // With no segments the document ends right after the full text, with one newline.
  EXPECT_TRUE(none.ends_with("Ciao a tutti. Buongiorno.\n"));
}

namespace {

// ICU's default locale and time zone for one test, restored afterwards.
class ScopedLocale {
 public:
  // Saves the current defaults first; createDefault hands back a zone this object owns, and
  // adoptDefault takes ownership of the new one.
  ScopedLocale(const char* locale, const char* zone) : locale_(icu::Locale::getDefault()) {
    UErrorCode status = U_ZERO_ERROR;
    icu::Locale::setDefault(icu::Locale(locale), status);
    zone_.reset(icu::TimeZone::createDefault());
    icu::TimeZone::adoptDefault(icu::TimeZone::createTimeZone(zone));
  }
  ~ScopedLocale() {
    UErrorCode status = U_ZERO_ERROR;
    icu::Locale::setDefault(locale_, status);
    icu::TimeZone::setDefault(*zone_);
  }

 private:
  icu::Locale locale_;
  std::unique_ptr<icu::TimeZone> zone_;
};

// Two speakers are listed but only S1 labels a segment; the golden text shows the participants
// line still names both.
TranscriptionResult sample() {
  TranscriptionResult r;
  r.text = "Ciao a tutti. Buongiorno.";
  r.language = "it";
  r.modelName = "large-v3_turbo";
  r.audioDuration = 3601.5;
  // 2026-03-03 13:05:09 UTC
  r.transcriptionDate = std::chrono::system_clock::time_point(std::chrono::seconds(1772543109));
  r.segments = {{"a", "Ciao a tutti.", 3599.5, 3600, "S1", "Speaker 1", "#3B82F6"},
                {"b", "Buongiorno.", 3600, 3601.25, std::nullopt, std::nullopt, std::nullopt}};
  r.speakers = {{"S1", "Speaker 1", "#3B82F6"}, {"S2", "Speaker 2", "#10B981"}};
  r.hasDiarization = true;
  return r;
}

}  // namespace

TEST(TranscriptionResult, MarkdownGoldenTexts) {
  struct Case {
    const char *locale, *zone;
    bool diarized, withSegments;
    const char* golden;
  } cases[] = {
      {"it_IT", "Europe/Rome", true, true,
       "# Trascrizione: Riunione\n\n"
       "**Data**: 3 marzo 2026 alle ore 14:05\n"
       "**Durata**: 01:00:01\n**Lingua**: it\n**Modello**: large-v3_turbo\n"
       "**Partecipanti**: Speaker 1, Speaker 2\n\n---\n\n## Testo Completo\n\nCiao a tutti. Buongiorno.\n\n"
       "## Segmenti con Timestamp\n"
       "[59:59.500 - 01:00:00.000] **Speaker 1**: Ciao a tutti.\n\n"
       "[01:00:00.000 - 01:00:01.250] Buongiorno.\n\n"},
      {"en_US", "America/New_York", false, false,
       "# Trascrizione: Riunione\n\n"
       "**Data**: March 3, 2026 at 8:05\u202fAM\n"
       "**Durata**: 01:00:01\n**Lingua**: it\n**Modello**: large-v3_turbo\n\n---\n\n## Testo Completo\n\n"
       "Ciao a tutti. Buongiorno.\n"},
  };
  for (const auto& c : cases) {
    ScopedLocale scoped(c.locale, c.zone);
    auto r = sample();
    r.hasDiarization = c.diarized;
    if (!c.withSegments) r.segments.clear();
    EXPECT_EQ(r.toMarkdown("Riunione"), c.golden) << c.locale;
  }
}
