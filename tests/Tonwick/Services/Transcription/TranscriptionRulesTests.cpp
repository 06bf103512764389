// The designed rules of the transcription services as tables: prompts, decoding options, names,
// speaker-count requests, speaker numbering and the speaker merge.

#include <gtest/gtest.h>

#include <set>

#include "Tonwick/Services/Transcription/DiarizationMerger.hpp"
#include "Tonwick/Services/Transcription/ParlatrixManager.hpp"
#include "Tonwick/Services/Transcription/SpeakerDiarizationService.hpp"
#include "Tonwick/Services/Transcription/TranscriptionService.hpp"

using namespace Tonwick;
using Opt = std::optional<std::string>;

// Each case pairs a language code and an optional user prompt with the expected automatic prompt
// and the expected effective prompt. When both exist, the effective prompt is the automatic one, a
// space, then the user prompt. Language codes are matched case-sensitively, so "IT" gets no
// prompt, and neither do "en", "auto" or an absent language.
TEST(TranscriptionRules, PromptsPerLanguage) {
  struct Case {
    // Fields, in order: language code, user prompt, expected automatic prompt, expected effective
    // prompt. Empty braces stand for std::nullopt.
    Opt language, user, automatic, effective;
  } cases[] = {
      {"it", {}, "Trascrizione in italiano.", "Trascrizione in italiano."},
      {"it", "Tonwick, Parlatrix", "Trascrizione in italiano.",
       "Trascrizione in italiano. Tonwick, Parlatrix"},
      {"es", {}, "Transcripción en español.", "Transcripción en español."},
      {"fr", {}, "Transcription en français.", "Transcription en français."},
      {"de", {}, "Transkription auf Deutsch.", "Transkription auf Deutsch."},
      {"pt", {}, "Transcrição em português.", "Transcrição em português."},
      {"ja", {}, "日本語の文字起こし。", "日本語の文字起こし。"},
      {"zh", {}, "中文转录。", "中文转录。"},
      {"en", {}, {}, {}},
      {{}, {}, {}, {}},
      {"IT", {}, {}, {}},
      {"auto", {}, {}, {}},
      {"en", "", {}, {}},    // an empty prompt counts as none
      {"en", " ", {}, " "},  // a blank one does not
      {"it", "", "Trascrizione in italiano.", "Trascrizione in italiano."},
  };
  for (const auto& c : cases) {
    // value_or("-") prints "-" for an absent language, so a failure message still names its case.
    EXPECT_EQ(ParlatrixManager::autoPromptForLanguage(c.language), c.automatic) << c.language.value_or("-");
    EXPECT_EQ(ParlatrixManager::buildEffectivePrompt(c.language, c.user), c.effective)
        << c.language.value_or("-") << "/" << c.user.value_or("-");
  }
}

// Runs once without and once with prompt tokens. Every other setting is fixed; only
// usePrefillPrompt and detectLanguage follow whether tokens are given.
TEST(TranscriptionRules, DecodingOptions) {
  for (const bool withPrompt : {false, true}) {
    // The prompted run passes an engaged optional holding an empty vector, so whether the optional
    // is engaged decides, not its contents.
    const std::optional<std::vector<int>> tokens =
        withPrompt ? std::optional(std::vector<int>{}) : std::nullopt;
    const auto o = ParlatrixManager::decodingOptions(std::optional<std::string>("it"), tokens);
    EXPECT_TRUE(o.verbose);
    EXPECT_EQ(o.language, "it");
    EXPECT_EQ(o.temperature, 0.0f);
    EXPECT_FLOAT_EQ(o.temperatureIncrementOnFallback, 0.2f);
    EXPECT_EQ(o.temperatureFallbackCount, 2);
    EXPECT_EQ(o.sampleLength, 224);
    EXPECT_EQ(o.topK, 5);
    EXPECT_EQ(o.usePrefillPrompt, withPrompt);  // an empty token list still counts as a prompt
    // Language detection is expected on exactly when there is no prompt, even though the language
    // "it" is passed.
    EXPECT_EQ(o.detectLanguage, !withPrompt);
    EXPECT_TRUE(o.usePrefillCache);
    EXPECT_TRUE(o.skipSpecialTokens);
    EXPECT_FALSE(o.withoutTimestamps);
    EXPECT_FALSE(o.wordTimestamps);
    EXPECT_FLOAT_EQ(o.windowClipTime, 1.0f);
    EXPECT_EQ(o.promptTokens, tokens);
    EXPECT_FALSE(o.suppressBlank);
    EXPECT_TRUE(o.supressTokens.empty());
    EXPECT_EQ(o.compressionRatioThreshold, 2.4f);
    EXPECT_EQ(o.logProbThreshold, -1.0f);
    EXPECT_EQ(o.firstTokenLogProbThreshold, std::nullopt);
    EXPECT_EQ(o.noSpeechThreshold, 0.3f);
    EXPECT_EQ(o.concurrentWorkerCount, 4);
  }
}

// The catalogue's order is part of the contract: callers that index it, as the check on element 4
// does, depend on it.
TEST(TranscriptionRules, CatalogueAndCustomEntries) {
  const auto& catalogue = ParlatrixManager::remoteModels();
  std::vector<std::string> variants;
  for (const auto& m : catalogue) variants.push_back(m.variant);
  EXPECT_EQ(variants,
            (std::vector<std::string>{"tiny", "base", "small", "large-v3", "large-v3_turbo", "vellum_it"}));
  EXPECT_EQ(catalogue.back().source.repository, "marlotte/vellum-it-coreml");
  // Index 4 is "large-v3_turbo" in the list checked just above.
  EXPECT_EQ(catalogue[4].displayName, "Large v3 Turbo");

  // The expected id is "custom_", then the repository with '/' turned into '_', then '_' and the
  // variant. In the expected display names, '-', '_' and a doubled "__" each become one space
  // between capitalised words.
  struct Case {
    const char *variant, *repository, *id, *name;
  } cases[] = {
      {"large-v3_turbo", "owner/name", "custom_owner_name_large-v3_turbo", "Large V3 Turbo"},
      {"distil_it", "a/b", "custom_a_b_distil_it", "Distil IT"},
      {"v3x__tiny", "a/b", "custom_a_b_v3x__tiny", "V3X Tiny"},
  };
  for (const auto& c : cases) {
    // Whatever the variant, a custom entry gets the placeholder size "—" and the use "Custom
    // model".
    const auto m = ParlatrixManager::createCustomModelInfo(c.variant, c.repository);
    EXPECT_EQ(m.id, c.id);
    EXPECT_EQ(m.displayName, c.name);
    EXPECT_EQ(m.sizeDescription, "—");
    EXPECT_EQ(m.recommendedUse, "Custom model");
    EXPECT_EQ(m.source.repository, c.repository);
  }
}

// Per the table, a valid name starts with an ASCII letter or digit and goes on with letters,
// digits, '.', '-' or '_'. Empty and dot-only names are rejected, as are leading '.', '-' or '_',
// slashes, spaces, non-ASCII letters and percent escapes.
TEST(TranscriptionRules, NamesAndLargeVariants) {
  struct Case {
    const char* name;
    bool valid;
  } names[] = {{"tiny", true},     {"large-v3_turbo", true},
               {"Model.v2", true}, {"9x", true},
               {"", false},        {".", false},
               {"..", false},      {".hidden", false},
               {"-x", false},      {"a/b", false},
               {"a b", false},     {"caffè", false},
               {"a%2fb", false},   {"_x", false}};
  for (const auto& c : names) EXPECT_EQ(ParlatrixManager::isValidName(c.name), c.valid) << c.name;

  // Per the table, the check is case-sensitive ("Large" is not large), and "vellum_it" and a
  // distil variant count as large.
  struct Large {
    const char* variant;
    bool large;
  } sizes[] = {{"large-v3", true}, {"large-v3_turbo", true}, {"vellum_it", true}, {"my-distil-x", true},
               {"small", false},   {"tiny", false},          {"Large", false}};
  for (const auto& c : sizes) EXPECT_EQ(ParlatrixManager::isLargeVariant(c.variant), c.large) << c.variant;
}

// Without a hint there is no clustering override at all.
TEST(TranscriptionRules, SpeakerCountRequestToClustering) {
  EXPECT_EQ(SpeakerDiarizationService::clusteringFor(std::nullopt), std::nullopt);
  // A hint holds a mode, an exact count, a minimum and a maximum. The expected clustering holds
  // three tuning numbers, a minimum speaker count, a maximum speaker count and an exact count.
  struct Case {
    SpeakerCountHint hint;
    DiarizationClustering expected;
  } cases[] = {
      // "auto" ignores the stored bounds and allows a single speaker.
      {{SpeakerCountMode::automatic, 2, 2, 5}, {0.68, 0.1, 0.75, 1, 8, std::nullopt}},
      {{SpeakerCountMode::exact, 3, 2, 5}, {{}, {}, {}, {}, {}, 3}},
      {{SpeakerCountMode::range, 2, 4, 2}, {{}, {}, {}, 4, 2, {}}},  // passed on unchecked
  };
  // In exact mode only the exact count (3) is set. In range mode the bounds are copied as given,
  // even with 4 above 2.
  for (const auto& c : cases) EXPECT_EQ(SpeakerDiarizationService::clusteringFor(c.hint), c.expected);

  struct Mode {
    const char* text;
    std::optional<SpeakerCountMode> mode;
  } modes[] = {{"auto", SpeakerCountMode::automatic},
               {"exact", SpeakerCountMode::exact},
               {"range", SpeakerCountMode::range},
               {"Range", std::nullopt},
               {"", std::nullopt}};
  // Parsing is case-sensitive ("Range" fails), and empty text gives no mode.
  for (const auto& m : modes) EXPECT_EQ(speakerCountModeFromText(m.text), m.mode) << m.text;
}

// Speakers are numbered by first appearance, but the list comes back ordered by label as text, so
// "Speaker 10" sorts before "Speaker 2". Speaker 9 gets the first colour again and Speaker 10 the
// second, so colours repeat every eight numbers.
TEST(TranscriptionRules, SpeakersNumberedInOrderOfAppearanceAndColoured) {
  std::vector<DiarizedTurn> turns;
  // Turn i belongs to spk(9 - i) and runs from i to i + 0.5, so spk9 comes first and becomes
  // Speaker 1.
  for (int i = 0; i < 10; ++i) turns.push_back({"spk" + std::to_string(9 - i), float(i), float(i) + 0.5f});
  // This gives 11 turns but still 10 speakers; the last segment must carry the same speaker id as
  // the first.
  turns.push_back({"spk9", 20, 21});  // a known speaker again
  const auto [speakers, segments] = SpeakerDiarizationService::numberSpeakers(turns);
  ASSERT_EQ(speakers.size(), 10u);
  std::vector<std::string> labels;
  for (const auto& s : speakers) labels.push_back(s.label);
  EXPECT_EQ(labels,
            (std::vector<std::string>{"Speaker 1", "Speaker 10", "Speaker 2", "Speaker 3", "Speaker 4",
                                      "Speaker 5", "Speaker 6", "Speaker 7", "Speaker 8", "Speaker 9"}));
  EXPECT_EQ(speakers[0].color, "#3B82F6");
  EXPECT_EQ(speakers[1].color, "#10B981");  // the tenth speaker
  EXPECT_EQ(speakers[9].color, "#3B82F6");  // the ninth wraps around
  ASSERT_EQ(segments.size(), 11u);
  EXPECT_EQ(segments.front().speakerId, segments.back().speakerId);
  // Segments keep turn order and times: segment 3 is the turn from 3.0 to 3.5.
  EXPECT_EQ(segments[3].startTime, 3.0);
  EXPECT_EQ(segments[3].endTime, 3.5);

  // Empty input gives an empty speaker list and an empty segment list.
  const auto none = SpeakerDiarizationService::numberSpeakers({});
  EXPECT_TRUE(none.first.empty());
  EXPECT_TRUE(none.second.empty());
}

TEST(TranscriptionRules, SpeakerMerge) {
  const Speaker a{"A", "Speaker 1", "#3B82F6"}, b{"B", "Speaker 2", "#10B981"};
  // The text is "t" and the three trailing fields are left empty; only the id and times vary.
  const auto seg = [](std::string id, double s, double e) {
    return TranscriptionSegment{id, "t", s, e, {}, {}, {}};
  };
  const auto turn = [](std::string speaker, double s, double e) {
    // Every turn shares the id "x"; only the speaker and the times matter to the merge.
    return SpeakerSegment{"x", speaker, s, e};
  };
  struct Case {
    const char* what;
    TranscriptionSegment segment;
    std::vector<SpeakerSegment> turns;
    std::optional<std::string> label;
  } cases[] = {
      {"sum of turns wins",
       seg("1", 10, 15),
       {turn("A", 9, 11), turn("A", 12, 13.5), turn("B", 13.5, 15.5)},
       "Speaker 1"},
      {"zero length", seg("2", 5, 5), {turn("A", 0, 10)}, {}},
      {"touching turn adds nothing", seg("3", 10, 12), {turn("A", 8, 10), turn("B", 11.5, 20)}, "Speaker 2"},
      {"only touching", seg("4", 10, 12), {turn("A", 8, 10)}, {}},
      {"unknown speaker id", seg("5", 0, 2), {turn("Z", 0, 2)}, {}},
      {"reversed turn skipped", seg("6", 0, 2), {turn("A", 2, 0), turn("B", 1, 2)}, "Speaker 2"},
      {"reversed segment", seg("7", 3, 1), {turn("A", 0, 5)}, {}},
      {"not a number", seg("8", std::nan(""), 1), {turn("A", 0, 5)}, {}},
      {"tie goes to the first turn's speaker",
       seg("9", 0, 4),
       {turn("B", 0, 2), turn("A", 2, 4)},
       "Speaker 2"},
  };
  for (const auto& c : cases) {
    // One segment is merged against speakers a and b each time, so each case checks a single label
    // choice.
    const auto out = DiarizationMerger::merge({c.segment}, {a, b}, c.turns);
    ASSERT_EQ(out.size(), 1u) << c.what;
    EXPECT_EQ(out[0].speakerLabel, c.label) << c.what;
    // An unlabelled segment keeps its id; a labelled one comes back under a different id.
    EXPECT_EQ(out[0].id == c.segment.id, !c.label) << c.what;  // a labelled segment gets a new id
    if (c.label) {
      // Besides the label, the colour must be taken from the matching Speaker.
      EXPECT_EQ(out[0].speakerColor, *c.label == "Speaker 1" ? a.color : b.color) << c.what;
    }
  }
  // No turns at all: the transcript comes back as it was, ids included.
  const std::vector<TranscriptionSegment> input{seg("x", 0, 1), seg("y", 1, 2)};
  // With no turns the input is returned unchanged, even though a speaker is given.
  const auto same = DiarizationMerger::merge(input, {a}, {});
  ASSERT_EQ(same.size(), 2u);
  EXPECT_EQ(same[1].id, "y");
}

// The manager and service error texts are expected in Italian and the resampler's in English. The
// detail passed in is appended after a colon.
TEST(TranscriptionRules, ErrorAndStateTexts) {
  struct Case {
    std::string actual, expected;
  } cases[] = {
      {ParlatrixManagerError::downloadFailed("x").what(), "Download fallito: x"},
      {ParlatrixManagerError(ParlatrixManagerError::Kind::modelNotLoaded).what(),
       "Nessun modello caricato. Scarica e carica un modello prima di trascrivere."},
      {ParlatrixManagerError(ParlatrixManagerError::Kind::modelNotDownloaded).what(),
       "Modello non scaricato. Scarica il modello prima di usarlo."},
      {TranscriptionServiceError(TranscriptionServiceError::Kind::transcriptionFailed, "Cancelled").what(),
       "Trascrizione fallita: Cancelled"},
      {TranscriptionServiceError(TranscriptionServiceError::Kind::modelNotLoaded).what(),
       "Il modello di trascrizione non è caricato"},
      {TranscriptionServiceError(TranscriptionServiceError::Kind::diarizationNotReady).what(),
       "I modelli di diarization non sono pronti"},
      {DiarizationError(DiarizationError::Kind::modelsNotReady).what(),
       "I modelli di diarization non sono pronti. Scarica i modelli prima di procedere."},
      {AudioResamplerError(AudioResamplerError::Kind::conversionFailed, "x").what(),
       "Audio conversion failed: x"},
      {AudioResamplerError(AudioResamplerError::Kind::converterCreationFailed).what(),
       "Failed to create audio format converter"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.actual, c.expected);
}
