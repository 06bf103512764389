// The settings window's rules, as tables.
#include <gtest/gtest.h>
#include <unistd.h>

#include <QTemporaryDir>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "Tonwick/Models/SettingsRules.hpp"

using namespace Tonwick;
using namespace Tonwick::SettingsRules;

// storedPreset turns a saved raw value into a preset; only an exact raw value maps to its own
// preset, and a wrong case, empty or unknown text gives music.
TEST(SettingsRules, StoredPresetFallsBackToMusic) {
  const std::vector<std::pair<std::string, QualityPreset>> cases = {{"podcast", QualityPreset::podcast},
                                                                    {"custom", QualityPreset::custom},
                                                                    {"Podcast", QualityPreset::music},
                                                                    {"", QualityPreset::music},
                                                                    {"garbage", QualityPreset::music}};
  for (const auto& [raw, preset] : cases) EXPECT_EQ(storedPreset(raw), preset) << raw;
}

// summaryBadges shows AAC as "M4A", writes 44100 as "44.1 kHz" and whole rates without decimals;
// the last case checks a mono 192 kHz 32-bit WAV that no preset uses.
TEST(SettingsRules, SummaryBadgesOfEveryPreset) {
  const std::vector<std::pair<QualityPreset, SummaryBadges>> cases = {
      {QualityPreset::podcast, {"M4A", "44.1 kHz", "16-bit", "Mono"}},
      {QualityPreset::music, {"FLAC", "48 kHz", "24-bit", "Stereo"}},
      {QualityPreset::professional, {"WAV", "96 kHz", "24-bit", "Stereo"}},
      {QualityPreset::compressed, {"M4A", "44.1 kHz", "16-bit", "Stereo"}},
  };
  for (const auto& [preset, badges] : cases)
    EXPECT_EQ(summaryBadges(formatConfig(preset)), badges) << rawValue(preset);
  EXPECT_EQ(
      summaryBadges({AudioFileFormat::wav, SampleRate::rate192000, BitDepth::bit32, ChannelConfig::mono, {}}),
      (SummaryBadges{"WAV", "192 kHz", "32-bit", "Mono"}));
}

// FLAC offers four sample rates, but AAC offers only three, topping out at 96 kHz. Each case gives
// the pickers before and after a change, whether pickerWrite yields a write, the rate written,
// whether a bit rate is set and whether a note is shown.
TEST(SettingsRules, AACAbove96kHzIsNeitherOfferedNorWritten) {
  EXPECT_EQ(offeredSampleRates(AudioFileFormat::flac).size(), 4u);
  EXPECT_EQ(offeredSampleRates(AudioFileFormat::aac),
            (std::vector<SampleRate>{SampleRate::rate44100, SampleRate::rate48000, SampleRate::rate96000}));

  struct Case {
    Pickers before, after;
    bool writes;
    SampleRate writtenRate;
    bool bitRate, note;
  };
  // Default Pickers equal the music preset's fields, FLAC 48 kHz 24-bit stereo, as the load test
  // checks too.
  const Pickers flac48{};
  const Pickers flac192{AudioFileFormat::flac, SampleRate::rate192000, BitDepth::bit24,
                        ChannelConfig::stereo};
  const Pickers aac192{AudioFileFormat::aac, SampleRate::rate192000, BitDepth::bit24, ChannelConfig::stereo};
  const Pickers aac48{AudioFileFormat::aac, SampleRate::rate48000, BitDepth::bit24, ChannelConfig::stereo};
  const Pickers wav48{AudioFileFormat::wav, SampleRate::rate48000, BitDepth::bit24, ChannelConfig::stereo};
  // In the third case, 192 kHz is not offered for M4A, so 96 kHz is both written and shown and a
  // note explains the change.
  const std::vector<Case> cases = {
      {flac48, flac48, false, {}, false, false},                      // same item again: no write
      {flac48, flac192, true, SampleRate::rate192000, false, false},  // FLAC keeps 192 kHz
      {flac192, aac192, true, SampleRate::rate96000, true, true},     // to M4A: mapped with a note
      {flac48, aac48, true, SampleRate::rate48000, true, false},      // M4A gets its bit rate
      {aac48, wav48, true, SampleRate::rate48000, false, false},      // back to WAV: no bit rate
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    // pickerWrite returns nullopt when the after pickers equal the before ones, so selecting the
    // same item again writes nothing.
    const auto write = pickerWrite(c.before, c.after);
    ASSERT_EQ(write.has_value(), c.writes) << i;
    if (!write) continue;
    EXPECT_EQ(write->config.sampleRate, c.writtenRate) << i;
    // The shown pickers carry the mapped rate as well, so the picker displays what was stored.
    EXPECT_EQ(write->shown.sampleRate, c.writtenRate) << i;
    EXPECT_EQ(write->config.bitRate.has_value(), c.bitRate) << i;
    if (c.bitRate) {
      // Every AAC case here is stereo, and each is given a 256000 bit rate; leaving AAC for WAV
      // drops the bit rate.
      EXPECT_EQ(*write->config.bitRate, 256000) << i;
    }
    // The bit depth picked is stored even for M4A, so it comes back when the user returns to a
    // format that uses it.
    EXPECT_EQ(write->config.bitDepth, c.after.bitDepth) << i;  // kept while its row is hidden
    EXPECT_EQ(!write->note.empty(), c.note) << i;
  }
}

// loadPickers returns only pickers and a note, never a write, so a stored config that is out of
// range is shown mapped but stays unchanged until the user picks something. Professional WAV keeps
// 96 kHz and gets no note.
TEST(SettingsRules, LoadingShowsTheFormatWithoutWriting) {
  // A stored M4A at 192 kHz (edited outside) shows 96 kHz with the note; loading returns no write.
  AudioFormatConfig stored{AudioFileFormat::aac, SampleRate::rate192000, BitDepth::bit16, ChannelConfig::mono,
                           128000};
  const auto loaded = loadPickers(stored);
  EXPECT_EQ(loaded.pickers.sampleRate, SampleRate::rate96000);
  EXPECT_FALSE(loaded.note.empty());
  const auto plain = loadPickers(formatConfig(QualityPreset::professional));
  EXPECT_EQ(plain.pickers.sampleRate, SampleRate::rate96000);
  EXPECT_TRUE(plain.note.empty());
  EXPECT_EQ(loadPickers(formatConfig(QualityPreset::music)).pickers, Pickers{});
}

// Only rates above 48 kHz give the warning; 44.1 and 48 kHz give the empty string.
TEST(SettingsRules, SampleRateWarning) {
  EXPECT_EQ(sampleRateWarning(SampleRate::rate44100), "");
  EXPECT_EQ(sampleRateWarning(SampleRate::rate48000), "");
  EXPECT_EQ(sampleRateWarning(SampleRate::rate96000), "App capture limited to 48kHz");
  EXPECT_EQ(sampleRateWarning(SampleRate::rate192000), "App capture limited to 48kHz");
}

// The template names recordings: the Output tab's example shows the name a recording gets.
TEST(SettingsRules, RecordingNamesFollowTheTemplate) {
  // The extension follows the format, with AAC giving ".m4a". An empty template falls back to the
  // default, every {date} is replaced, and placeholders match only in lower case: {Date} and the
  // unknown {x} stay as written.
  const std::vector<std::tuple<std::string, AudioFileFormat, std::string>> examples = {
      {"Recording {date} {time}", AudioFileFormat::flac, "Recording 2025-03-03 14-05-09.flac"},
      {"Recording {date} {time}", AudioFileFormat::aac, "Recording 2025-03-03 14-05-09.m4a"},
      {defaultFilenameTemplate, AudioFileFormat::flac, "Rhythmbox - 2025-03-03 14-05-09.flac"},
      {"", AudioFileFormat::flac, "Rhythmbox - 2025-03-03 14-05-09.flac"},  // nothing left: the default
      {"{date}_{date}", AudioFileFormat::wav, "2025-03-03_2025-03-03.wav"},
      {"{Date} {source} {preset} {x}", AudioFileFormat::wav, "{Date} Rhythmbox Music {x}.wav"},
  };
  for (const auto& [tpl, format, name] : examples)
    EXPECT_EQ(exampleFileName(tpl, "2025-03-03", "14-05-09", "Music", format), name) << tpl;

  // recordingStem gives the name without an extension. Any "/" from the template or the source
  // becomes "-", outer spaces are trimmed, and a template that is only blanks or ".." falls back
  // to the default.
  struct Case {
    std::string tpl, source, stem;
  } cases[] = {
      {defaultFilenameTemplate, "Speech test", "Speech test - 2025-03-03 14-05-09"},
      {"Talk {source} {time}", "paplay", "Talk paplay 14-05-09"},
      {"{preset}/{source}", "AC/DC live", "Podcast-AC-DC live"},  // never a folder
      {"  {source}  ", "Firefox", "Firefox"},
      {"   ", "Firefox", "Firefox - 2025-03-03 14-05-09"},
      {"..", "Firefox", "Firefox - 2025-03-03 14-05-09"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(recordingStem(c.tpl, c.source, "2025-03-03", "14-05-09", "Podcast"), c.stem) << c.tpl;
}

// A chosen output folder is taken only when a file can be made there; the refusal names the folder and
// the reason. A missing folder is made.
TEST(SettingsRules, OutputFolderProblems) {
  // The temporary folder holds a regular file and a folder with only read and execute rights for
  // the owner. Root bypasses those rights, so the locked folder counts as usable and /proc fails
  // with a different reason.
  QTemporaryDir dir;
  const std::filesystem::path root = dir.path().toStdString();
  std::ofstream(root / "a file") << "x";
  std::filesystem::create_directory(root / "locked");
  std::filesystem::permissions(root / "locked",
                               std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
  const bool asRoot = ::geteuid() == 0;  // root writes anywhere but on read-only and special file systems
  struct Case {
    std::filesystem::path folder;
    std::string problem;  // empty: usable
  };
  // A missing nested folder counts as usable, because the check creates it. A file at or above the
  // path is named as the cause, and a relative path is refused before anything else.
  const std::vector<Case> cases = {
      {root, ""},
      {root / "new" / "deeper", ""},
      {root / "a file", "\"" + (root / "a file").string() + "\" is a file, not a folder."},
      {root / "a file" / "below", "\"" + (root / "a file").string() + "\" is a file, not a folder."},
      {root / "locked", asRoot ? "" : "you are not allowed to create files there."},
      {"/proc", asRoot ? "the system does not allow files to be created there."
                       : "you are not allowed to create files there."},
      {"relative/folder", "it is not a full folder path."},
  };
  for (const auto& c : cases) {
    const std::string got = outputFolderProblem(c.folder);
    if (c.problem.empty()) {
      EXPECT_EQ(got, "") << c.folder;
    } else {
      // Each refusal is one sentence that quotes the folder as given, then a colon, then the
      // reason.
      EXPECT_EQ(got, "Recordings cannot be saved in \"" + c.folder.string() + "\": " + c.problem) << c.folder;
    }
  }
  EXPECT_TRUE(std::filesystem::is_directory(root / "new" / "deeper"));
  // The check leaves nothing behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(root), {}), 3);
  // Full owner rights are restored so that QTemporaryDir can delete the locked folder when it
  // cleans up.
  std::filesystem::permissions(root / "locked", std::filesystem::perms::owner_all);
}

// Only some languages have a prompt preview. English, auto and unknown codes show an em dash, and
// the language list has nine entries, starting with auto and then Italiano.
TEST(SettingsRules, PromptPreviews) {
  const std::vector<std::pair<std::string, std::string>> cases = {{"it", "Trascrizione in italiano."},
                                                                  {"en", "—"},
                                                                  {"auto", "—"},
                                                                  {"de", "Transkription auf Deutsch."},
                                                                  {"xx", "—"}};
  for (const auto& [language, preview] : cases) EXPECT_EQ(promptPreview(language), preview) << language;
  ASSERT_EQ(languageItems().size(), 9u);
  EXPECT_EQ(languageItems().front().code, "auto");
  EXPECT_EQ(languageItems()[1].label, "Italiano");
}

// The fields of SpeakerCounts are exact, minimum and maximum. Reading clamps exact to 2..10 and
// minimum to 1..10, and keeps maximum at or above both the minimum and 2, up to 15. For example,
// {11, 20, 3} reads as {10, 10, 10}.
TEST(SettingsRules, SpeakerCountsAreClampedAndMinimumRaisesMaximum) {
  struct Case {
    SpeakerCounts stored, read;
  };
  const std::vector<Case> reads = {
      {{2, 2, 5}, {2, 2, 5}},  {{0, 0, 0}, {2, 1, 2}}, {{99, 99, 99}, {10, 10, 15}},
      {{-5, 7, 5}, {2, 7, 7}}, {{3, 1, 1}, {3, 1, 2}}, {{11, 20, 3}, {10, 10, 10}},
  };
  for (const auto& c : reads) EXPECT_EQ(clampedSpeakerCounts(c.stored), c.read);

  // Raising the minimum past the maximum pulls the maximum up, while a maximum below the minimum
  // is raised to it. An exact count of 1 is ignored, but 11 is clamped to 10.
  EXPECT_EQ(withMinimum({2, 2, 5}, 7), (SpeakerCounts{2, 7, 7}));  // raised, never min > max
  EXPECT_EQ(withMinimum({2, 2, 9}, 7), (SpeakerCounts{2, 7, 9}));
  EXPECT_EQ(withMinimum({2, 2, 5}, 11), (SpeakerCounts{2, 10, 10}));
  EXPECT_EQ(withMaximum({2, 7, 9}, 3), (SpeakerCounts{2, 7, 7}));
  EXPECT_EQ(withExact({2, 2, 5}, 1), (SpeakerCounts{2, 2, 5}));
  EXPECT_EQ(withExact({2, 2, 5}, 11), (SpeakerCounts{10, 2, 5}));
  // The maximum picker's range starts at the larger of 2 and the minimum and always ends at 15.
  EXPECT_EQ(maximumRange(1), std::make_pair(2, 15));
  EXPECT_EQ(maximumRange(7), std::make_pair(7, 15));
  // Only the three lower-case mode names are valid segments; any other text, such as "Range",
  // gives the empty string.
  for (const char* mode : {"auto", "exact", "range"}) EXPECT_EQ(speakerModeSegment(mode), mode);
  EXPECT_EQ(speakerModeSegment("Range"), "");
}

// The fraction is clamped to 0..1 and the percent is truncated, so 0.427 shows 42%. Empty version
// or build strings show "?", and the year is printed with no grouping.
TEST(SettingsRules, StepTextsAndVersion) {
  const std::vector<std::pair<double, std::string>> steps = {{0.0, "Transcribing audio... 0%"},
                                                             {0.427, "Transcribing audio... 42%"},
                                                             {1.0, "Transcribing audio... 100%"},
                                                             {7.0, "Transcribing audio... 100%"},
                                                             {-1.0, "Transcribing audio... 0%"}};
  for (const auto& [fraction, text] : steps) EXPECT_EQ(transcribingStepText(fraction), text);
  EXPECT_EQ(versionText("1.2", "34"), "Version 1.2 (Build 34)");
  EXPECT_EQ(versionText("", ""), "Version ? (Build ?)");
  EXPECT_EQ(versionLines("1.2", "34"), (std::pair<std::string, std::string>{"Tonwick 1.2", "Build 34"}));
  EXPECT_EQ(versionLines("", ""), (std::pair<std::string, std::string>{"Tonwick ?", "Build ?"}));
  EXPECT_EQ(copyrightLine(2026), "© 2026 The Tonwick Project");
  EXPECT_EQ(copyrightLine(12026), "© 12026 The Tonwick Project");  // no thousands separator
}

// Only the last extension is replaced, so "a.b.m4a" becomes "a.b.md", and a name with no extension
// gets ".md" added. numberedPath puts " (n)" before the extension, and the clash texts quote just
// the file name.
TEST(SettingsRules, MarkdownNames) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/d/interview.wav", "/d/interview.md"}, {"/d/a.b.m4a", "/d/a.b.md"}, {"/d/name", "/d/name.md"}};
  for (const auto& [audio, md] : cases) EXPECT_EQ(markdownPath(audio).string(), md);
  EXPECT_EQ(numberedPath("/d/a.b.md", 2).string(), "/d/a.b (2).md");
  const auto texts = clashTexts("/d/interview.md");
  EXPECT_EQ(texts.message, "File già esistente");
  EXPECT_EQ(texts.informative,
            "Il file \"interview.md\" esiste già. Vuoi sovrascriverlo o salvare con un nome diverso?");
}

// "interview.md" and "interview (2).md" already exist, so the first write takes number 3 and the
// next takes 4. Existing files keep their contents, and a missing folder makes writeNumbered throw
// filesystem_error.
TEST(SettingsRules, NumberedFileIsCreatedExclusively) {
  QTemporaryDir temp;
  ASSERT_TRUE(temp.isValid());
  const std::filesystem::path folder = temp.path().toStdString();
  const auto md = folder / "interview.md";
  std::ofstream(md) << "old";
  std::ofstream(folder / "interview (2).md") << "keep";
  const auto path = writeNumbered(md, "new text");
  EXPECT_EQ(path.filename(), "interview (3).md");
  auto read = [](const std::filesystem::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  };
  EXPECT_EQ(read(path), "new text");
  EXPECT_EQ(read(folder / "interview (2).md"), "keep");
  EXPECT_EQ(read(md), "old");
  EXPECT_EQ(writeNumbered(md, "again").filename(), "interview (4).md");
  EXPECT_THROW(writeNumbered(folder / "missing" / "x.md", "t"), std::filesystem::filesystem_error);
}

// modelRow turns one entry and the picker's shared state into a row. The label shows the
// repository only when it differs from the shared catalogue. Recording disables download and
// select but not retry, changing the model disables every row except the selected one, which shows
// "Loading...", and only a custom entry can be removed.
TEST(SettingsRules, SpeechModelRows) {
  const std::string catalogue = "corvaneco/parlatrix-coreml";
  const ModelEntry tiny{"tiny", "tiny", catalogue, "notDownloaded"};
  const ModelEntry base{"base", "base", catalogue, "downloaded"};
  const ModelEntry turbo{"large-v3_turbo", "large-v3_turbo", catalogue, "ready"};
  const ModelEntry vellum{"vellum_it", "vellum_it", "marlotte/vellum-it-coreml", "notDownloaded"};
  const ModelEntry failed{"small", "small", catalogue, "error"};
  const ModelEntry custom{"custom_someone_models_my-variant", "my-variant", "someone/models", "downloaded"};
  // The other context fields keep their default values: not recording, nothing downloading or
  // loading, and the selection not in use.
  const PickerContext idle{.selectedModel = "large-v3_turbo"};
  PickerContext recording = idle;
  recording.recording = true;
  PickerContext downloading = idle;
  downloading.downloadingVariant = "tiny";
  downloading.downloadProgress = 0.427;
  PickerContext changing = idle;
  changing.changingModel = true;
  PickerContext loadingElsewhere = idle;
  loadingElsewhere.loadingModel = true;
  PickerContext inUse = idle;
  inUse.selectedInUse = true;
  PickerContext customSelected = idle;
  // The selection is matched on the entry's second field, which for a custom entry differs from
  // its first.
  customSelected.selectedModel = "my-variant";
  customSelected.selectedInUse = true;

  using C = RowControl;
  struct Case {
    const char* name;
    ModelEntry entry;
    PickerContext context;
    ModelRow row;
  };
  // selected, downloading, loading, disabled, control, text, enabled, delete, remove, label, tap
  const std::vector<Case> cases = {
      {"not downloaded",
       tiny,
       idle,
       {false, false, false, false, C::download, "Download", true, false, false, "", false}},
      {"on disk", base, idle, {false, false, false, false, C::select, "Select", true, true, false, "", true}},
      {"selected and ready",
       turbo,
       idle,
       {true, false, false, false, C::none, "", false, true, false, "", false}},
      {"other repository named",
       vellum,
       idle,
       {false, false, false, false, C::download, "Download", true, false, false, "marlotte/vellum-it-coreml",
        false}},
      {"failed download",
       failed,
       idle,
       {false, false, false, false, C::retry, "Retry", true, true, false, "", false}},
      {"user repository",
       custom,
       idle,
       {false, false, false, false, C::select, "Select", true, true, true, "someone/models", true}},
      {"downloading",
       tiny,
       downloading,
       {false, true, false, false, C::progress, "42%", false, false, false, "", false}},
      {"another row while downloading",
       base,
       downloading,
       {false, false, false, false, C::select, "Select", true, true, false, "", true}},
      {"recording: download off",
       tiny,
       recording,
       {false, false, false, true, C::download, "Download", false, false, false, "", false}},
      {"recording: select off, delete on",
       base,
       recording,
       {false, false, false, true, C::select, "Select", false, true, false, "", false}},
      {"recording: retry stays",
       failed,
       recording,
       {false, false, false, true, C::retry, "Retry", true, true, false, "", false}},
      {"changing: the selected loads",
       turbo,
       changing,
       {true, false, true, true, C::progress, "Loading...", false, false, false, "", false}},
      {"changing: others disabled",
       base,
       changing,
       {false, false, false, true, C::select, "Select", false, true, false, "", false}},
      {"a load started elsewhere",
       turbo,
       loadingElsewhere,
       {true, false, true, false, C::progress, "Loading...", false, false, false, "", false}},
      {"selected in use: no delete",
       turbo,
       inUse,
       {true, false, false, false, C::none, "", false, false, false, "", false}},
      {"in use spares the others",
       base,
       inUse,
       {false, false, false, false, C::select, "Select", true, true, false, "", true}},
      {"selected custom in use: remove stays",
       custom,
       customSelected,
       {true, false, false, false, C::none, "", false, false, true, "someone/models", false}},
  };
  // Each row is compared whole, so any change to one rule must keep every other field of every
  // case.
  for (const auto& c : cases) EXPECT_EQ(modelRow(c.entry, c.context), c.row) << c.name;

  // The percentage runs from 0% to 100%, truncated.
  for (const auto& [fraction, text] : std::vector<std::pair<double, std::string>>{
           {0.0, "0%"}, {0.999, "99%"}, {1.0, "100%"}, {1.7, "100%"}, {-0.2, "0%"}}) {
    downloading.downloadProgress = fraction;
    EXPECT_EQ(modelRow(tiny, downloading).controlText, text) << fraction;
  }
}

// Only spaces and tabs are trimmed from the two ends; a trailing newline and inner spaces are kept
// as typed.
TEST(SettingsRules, RepositoryFieldTrimsBlanksAndTabsOnly) {
  const std::vector<std::pair<std::string, std::string>> cases = {{"  owner/name\t", "owner/name"},
                                                                  {" \t ", ""},
                                                                  {"", ""},
                                                                  {"owner/name\n", "owner/name\n"},
                                                                  {"a b/c", "a b/c"}};
  for (const auto& [text, submitted] : cases) EXPECT_EQ(repositoryFieldText(text), submitted) << text;
}
