#pragma once
// Rules of the settings window, kept apart from its views: the format summary, the custom format
// pickers, the Output tab's example name, the prompt preview, the speaker-count steppers, the file
// transcription's step texts and the Markdown file name it saves under.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Tonwick/Models/AudioFormatConfig.hpp"
#include "Tonwick/Models/QualityPreset.hpp"

namespace Tonwick::SettingsRules {

// The stored preset: the preset with exactly that raw value, else music.
QualityPreset storedPreset(const std::string& raw);

// The four badges of the summary: "FLAC", "48 kHz", "24-bit", "Stereo".
struct SummaryBadges {
  std::string format, sampleRate, bitDepth, channels;
  friend bool operator==(const SummaryBadges&, const SummaryBadges&) = default;
};
SummaryBadges summaryBadges(const AudioFormatConfig& config);

// --- custom format editor ---
// The rates the picker offers for a file format: the writer cannot make M4A above 96 kHz.
std::vector<SampleRate> offeredSampleRates(AudioFileFormat format);
// The orange warning's tooltip beside the rate picker, or empty.
std::string sampleRateWarning(SampleRate rate);
struct Pickers {
  AudioFileFormat format = AudioFileFormat::flac;
  SampleRate sampleRate = SampleRate::rate48000;
  BitDepth bitDepth = BitDepth::bit24;
  ChannelConfig channels = ChannelConfig::stereo;
  friend bool operator==(const Pickers&, const Pickers&) = default;
};
// What the pickers show for a format; a rate the format cannot have is shown as the nearest one it
// can, with `note` saying so. Loading never writes anything.
struct LoadedPickers {
  Pickers pickers;
  std::string note;
};
LoadedPickers loadPickers(const AudioFormatConfig& current);
// The format written after a picker changed from `before` to `after`: nothing when nothing changed;
// M4A gets the bit rate 256000 and at most 96 kHz (the note says when the rate was lowered).
struct PickerWrite {
  AudioFormatConfig config;
  Pickers shown;  // the pickers after the write
  std::string note;
};
std::optional<PickerWrite> pickerWrite(const Pickers& before, const Pickers& after);

// --- Output tab ---
// The template recordings are named by, as stored by default: the label (or the source's name), " - "
// and the start time, "Speech - 2025-03-03 14-05-09".
inline constexpr const char* defaultFilenameTemplate = "{source} - {date} {time}";
// A recording's file name without its extension: literal, case-sensitive replacements of {date}, {time},
// {source} and {preset}; any other braces stay. "/" becomes "-" and blanks around the name go; a
// template that leaves nothing names by the default template.
std::string recordingStem(const std::string& filenameTemplate, const std::string& source,
                          const std::string& date, const std::string& time, const std::string& preset);
// The Output tab's example: the stem with a sample application ("Rhythmbox") as the source, and the
// format's extension: "Recording {date} {time}" → "Recording 2025-03-03 14-05-09.flac".
std::string exampleFileName(const std::string& filenameTemplate, const std::string& date,
                            const std::string& time, const std::string& preset, AudioFileFormat format);

// Why recordings cannot be saved in a folder the user chose, or empty when they can: the folder is made
// when missing, must be a folder, and must take a new file (one is created and removed again to find
// out). The text names the folder and the reason.
std::string outputFolderProblem(const std::filesystem::path& folder);

// --- Transcription tab ---
struct LanguageItem {
  std::string label, code;
};
const std::vector<LanguageItem>& languageItems();
// The automatic prompt of the language, or "—" when it has none.
std::string promptPreview(const std::string& language);

struct SpeakerCounts {
  int exact = 2, minimum = 2, maximum = 5;
  friend bool operator==(const SpeakerCounts&, const SpeakerCounts&) = default;
};
// Stored values as read: exact within 2..10, minimum within 1..10, maximum within max(minimum, 2)..15.
SpeakerCounts clampedSpeakerCounts(SpeakerCounts stored);
// The maximum stepper's range for a minimum.
std::pair<int, int> maximumRange(int minimum);
// A new minimum: clamped, and the maximum raised to it when it would fall below.
SpeakerCounts withMinimum(SpeakerCounts counts, int minimum);
SpeakerCounts withMaximum(SpeakerCounts counts, int maximum);
SpeakerCounts withExact(SpeakerCounts counts, int exact);
// "auto", "exact" or "range"; any other stored text: "" (no segment, the automatic text).
std::string speakerModeSegment(const std::string& stored);

// --- file transcription ---
// "Transcribing audio... 42%" from a fraction.
std::string transcribingStepText(double fraction);
// interview.wav → interview.md; a.b.m4a → a.b.md; name → name.md.
std::filesystem::path markdownPath(const std::filesystem::path& audio);
// "interview (N).md" beside the Markdown file.
std::filesystem::path numberedPath(const std::filesystem::path& markdown, int number);
// Creates the first free numbered file (from 2) exclusively, so that a file appearing meanwhile is
// never overwritten, and writes the text into it. Returns its path; throws filesystem_error.
std::filesystem::path writeNumbered(const std::filesystem::path& markdown, const std::string& text);
// The clash dialog's texts.
struct ClashTexts {
  std::string message, informative, rename, overwrite, cancel;
};
ClashTexts clashTexts(const std::filesystem::path& existing);

// --- speech-model picker ---
// One entry of the model list as the picker sees it; `state` is the model state's name
// ("notDownloaded", "downloading", "loading", "downloaded", "ready", "error").
struct ModelEntry {
  std::string id, variant, repository, state;
};
// What the rows depend on besides their entry.
struct PickerContext {
  std::string selectedModel{};
  std::string downloadingVariant{};  // empty: no download runs
  double downloadProgress = 0;
  bool loadingModel = false;   // the service is loading (whoever started it)
  bool changingModel = false;  // a change started in the picker runs
  bool recording = false;
  // The selected model is held by a live-transcribed recording, a file transcription or its load.
  bool selectedInUse = false;
};
enum class RowControl { none, progress, select, retry, download };
struct ModelRow {
  bool selected = false, downloading = false, loading = false, disabled = false;
  RowControl control = RowControl::none;
  std::string controlText;  // "42%", "Loading...", "Select", "Retry", "Download" or empty
  bool controlEnabled = false;
  bool canDelete = false;       // the trash button shows
  bool canRemove = false;       // the entry is of a user repository: the cross button shows
  std::string repositoryLabel;  // empty for the catalogue's own repository (it is not named)
  bool tapSelects = false;      // a tap on the row selects the entry
  friend bool operator==(const ModelRow&, const ModelRow&) = default;
};
ModelRow modelRow(const ModelEntry& entry, const PickerContext& context);
// A row's line for a file of the user's that a download kept aside: Your "<name>" was kept as
// "<name> (yours)" in <folder>.
std::string keptAsideNote(const std::filesystem::path& file, const std::filesystem::path& keptAs);
// A row's line for what a delete of the model `modelName` left in `folder`: the `files` below it that this
// program did not download (or that changed since), after `removed` files of its downloads went.
std::string deleteNote(const std::string& modelName, const std::filesystem::path& folder,
                       const std::vector<std::filesystem::path>& files, std::size_t removed);
// The repository field's text as it is submitted: blanks and tabs trimmed from both ends (line breaks
// stay). Empty: the plus button is disabled and Return does nothing.
std::string repositoryFieldText(const std::string& text);

// --- About ---
// "Version 1.2 (Build 34)"; "?" stands for an empty version or build.
std::string versionText(const std::string& version, const std::string& build);
// The Updates tab's two lines: "Tonwick 1.2" over "Build 34", "?" for an empty part.
std::pair<std::string, std::string> versionLines(const std::string& version, const std::string& build);
// "© 2026 The Tonwick Project": the year as a plain number, without grouping.
std::string copyrightLine(int year);

}  // namespace Tonwick::SettingsRules
