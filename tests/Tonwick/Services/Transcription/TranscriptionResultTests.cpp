#include <gtest/gtest.h>

#include "Tonwick/Services/Transcription/TranscriptionResult.hpp"

using Tonwick::SpeakerInfo;
using Tonwick::TranscriptionResult;
using Tonwick::TranscriptionSegment;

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
  EXPECT_TRUE(plain.starts_with("# Trascrizione: \n\n**Data**: "));
  EXPECT_NE(
      plain.find(
          "\n**Durata**: 01:15\n**Lingua**: it\n**Modello**: large-v3_turbo\n\n---\n\n## Testo Completo\n\n"
          "Ciao a tutti. Buongiorno.\n\n## Segmenti con Timestamp\n"
          "[59:59.500 - 01:00:00.000] Ciao a tutti.\n\n"
          "[01:00:00.000 - 01:00:01.250] Buongiorno.\n\n"),
      std::string::npos)
      << plain;
  EXPECT_EQ(plain.find("Partecipanti"), std::string::npos);  // labels only count once diarized

  r.hasDiarization = true;
  const std::string labelled = r.toMarkdown("T");
  EXPECT_NE(labelled.find("**Modello**: large-v3_turbo\n**Partecipanti**: Anna\n"), std::string::npos);
  EXPECT_NE(labelled.find("] **Anna**: Ciao a tutti.\n"), std::string::npos);
  EXPECT_NE(labelled.find("01:00:01.250] Buongiorno."), std::string::npos);

  r.segments.clear();
  const std::string none = r.toMarkdown("T");
  EXPECT_EQ(none.find("Segmenti"), std::string::npos);
  EXPECT_TRUE(none.ends_with("Ciao a tutti. Buongiorno.\n"));
}
