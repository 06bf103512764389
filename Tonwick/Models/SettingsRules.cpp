/*
 * These are the settings window's rules, mostly pure and a few touching the disk. The format
 * editor keeps M4A at 96 kHz or below, both when the pickers load and when a change is written.
 * recordingStem expands the filename template, which exampleFileName reuses. outputFolderProblem
 * tests a folder by creating and removing a temporary file, and writeNumbered claims the first
 * free "name (N).md" with an exclusive create. Each speaker-count setter assigns one field and
 * reruns clampedSpeakerCounts, so every result keeps the same ranges; modelRow derives a picker
 * row from an entry and the shared PickerContext.
 */
#include "Tonwick/Models/SettingsRules.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <system_error>

#include "Tonwick/Managers/RecordingError.hpp"
#include "Tonwick/Services/Transcription/ParlatrixManager.hpp"

namespace Tonwick::SettingsRules {

namespace {
// offeredSampleRates, loadPickers and pickerWrite all compare against this rate's hertz value, so
// changing it moves all three together.
constexpr SampleRate highestAACRate = SampleRate::rate96000;
const char* const aacRateNote = "M4A records at most 96 kHz: 96 kHz is used.";

// Each byte is cast to unsigned char before toupper, so bytes above 127 never reach it as negative
// values.
std::string upper(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return char(std::toupper(c)); });
  return out;
}

// The search resumes just past the inserted text, so a replacement that itself contains the
// pattern is not expanded again; each original occurrence is replaced once.
void replaceAll(std::string& text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

// This is true only for M4A above the cap; 96 kHz itself passes.
bool aacTooHigh(const Pickers& p) {
  return p.format == AudioFileFormat::aac && rawValue(p.sampleRate) > rawValue(highestAACRate);
}
}  // namespace

QualityPreset storedPreset(const std::string& raw) {
  return qualityPresetFromRawValue(raw).value_or(QualityPreset::music);
}

// The format's raw value is upper-cased for the badge, while the other three badges use their
// display names.
SummaryBadges summaryBadges(const AudioFormatConfig& config) {
  return {upper(rawValue(config.fileFormat)), std::string(displayName(config.sampleRate)),
          displayName(config.bitDepth), std::string(displayName(config.channels))};
}

// Rates are taken in allSampleRates order; M4A gets 44.1, 48 and 96 kHz, and every other format
// gets all four.
std::vector<SampleRate> offeredSampleRates(AudioFileFormat format) {
  std::vector<SampleRate> rates;
  for (SampleRate rate : allSampleRates)
    if (format != AudioFileFormat::aac || rawValue(rate) <= rawValue(highestAACRate)) rates.push_back(rate);
  return rates;
}

// Only 96 and 192 kHz warn; 44.1 and 48 kHz return the empty string.
std::string sampleRateWarning(SampleRate rate) {
  return rawValue(rate) > 48000.0 ? "App capture limited to 48kHz" : "";
}

// Only what is shown is lowered, never the stored config: an M4A config at 192 kHz shows 96 kHz
// with the note until a picker change writes it.
LoadedPickers loadPickers(const AudioFormatConfig& current) {
  LoadedPickers loaded{{current.fileFormat, current.sampleRate, current.bitDepth, current.channels}, ""};
  if (aacTooHigh(loaded.pickers)) {
    loaded.pickers.sampleRate = highestAACRate;
    loaded.note = aacRateNote;
  }
  return loaded;
}

std::optional<PickerWrite> pickerWrite(const Pickers& before, const Pickers& after) {
  // Equality covers all four pickers, so a change event that leaves the same values writes
  // nothing.
  if (before == after) return std::nullopt;
  // config starts from AudioFormatConfig's defaults, so fields not set below, such as the bit rate
  // of a non-M4A format, take the default rather than the previous value.
  PickerWrite write{{}, after, ""};
  if (aacTooHigh(after)) {
    write.shown.sampleRate = highestAACRate;
    write.note = aacRateNote;
  }
  // Values are copied from shown rather than after, so the written rate is the lowered one the
  // pickers display.
  write.config.fileFormat = write.shown.format;
  write.config.sampleRate = write.shown.sampleRate;
  write.config.bitDepth = write.shown.bitDepth;
  write.config.channels = write.shown.channels;
  // Every M4A write resets the bit rate to the default, even when only the channels changed.
  if (write.shown.format == AudioFileFormat::aac) write.config.bitRate = AudioFormatConfig::defaultAACBitRate;
  return write;
}

std::string recordingStem(const std::string& filenameTemplate, const std::string& source,
                          const std::string& date, const std::string& time, const std::string& preset) {
  std::string name = filenameTemplate;
  // Replacements run in this order on the growing text, so a source name containing "{preset}"
  // gets the preset put in, while one containing "{date}" stays literal.
  replaceAll(name, "{date}", date);
  replaceAll(name, "{time}", time);
  replaceAll(name, "{source}", source);
  replaceAll(name, "{preset}", preset);
  // A slash would turn the name into a path; a source "In/Out" becomes "In-Out".
  std::replace(name.begin(), name.end(), '/', '-');
  // Only bytes that isspace classifies as blank are trimmed, and only at the two ends; blanks
  // inside the name stay.
  const auto blank = [](unsigned char c) { return std::isspace(c) != 0; };
  while (!name.empty() && blank(name.back())) name.pop_back();
  std::size_t first = 0;
  while (first < name.size() && blank(name[first])) ++first;
  name.erase(0, first);
  // An empty, "." or ".." stem names no usable file. The default template always leaves " - ", so
  // this recursion ends after one step.
  if (name.empty() || name == "." || name == "..")
    return recordingStem(defaultFilenameTemplate, source, date, time, preset);
  return name;
}

std::string exampleFileName(const std::string& filenameTemplate, const std::string& date,
                            const std::string& time, const std::string& preset, AudioFileFormat format) {
  // A fixed sample application name stands in for {source}, and the format's raw value becomes the
  // extension.
  return recordingStem(filenameTemplate, "Rhythmbox", date, time, preset) + "." +
         std::string(rawValue(format));
}

std::string outputFolderProblem(const std::filesystem::path& folder) {
  const std::string named = "Recordings cannot be saved in \"" + folder.string() + "\": ";
  // An empty or relative path is refused before any disk access, so nothing is ever created
  // relative to the working directory.
  if (folder.empty() || !folder.is_absolute()) return named + "it is not a full folder path.";
  // The reasons are the recorder's own, so the settings and a refused start say the same.
  const auto problem = [&](std::error_code ec) { return named + outputFolderReason(folder, ec) + "."; };
  // symlink_status makes a dangling link count as existing, so nothing is created through it.
  // create_directories returning false with no error means the folder is already there, which is
  // not a problem.
  std::error_code ec;
  // A folder that is not there yet is made now, as a recording would make it.
  if (!std::filesystem::exists(std::filesystem::symlink_status(folder, ec)) &&
      !std::filesystem::create_directories(folder, ec) && ec)
    return problem(ec);
  // is_directory follows links, so a link to a folder passes; a file or a dangling link reports
  // not_a_directory.
  if (!std::filesystem::is_directory(folder, ec))
    return problem(std::make_error_code(std::errc::not_a_directory));
  // Creating a file is the only sure test (permissions, read-only mounts, special file systems).
  std::string probe = (folder / ".tonwick-write-check-XXXXXX").string();
  // mkstemp replaces the six X's in the writable probe buffer with a unique suffix and creates the
  // file exclusively, so no existing file is touched.
  const int fd = ::mkstemp(probe.data());
  // errno is read immediately after the failed call, before close or any other call can change it.
  if (fd < 0) return problem(std::error_code(errno, std::generic_category()));
  ::close(fd);
  ::unlink(probe.c_str());
  return {};
}

// The list is built once on the first call and returned by reference for the life of the program.
const std::vector<LanguageItem>& languageItems() {
  static const std::vector<LanguageItem> items = {
      {"Auto-detect", "auto"}, {"Italiano", "it"},  {"English", "en"}, {"Español", "es"}, {"Français", "fr"},
      {"Deutsch", "de"},       {"Português", "pt"}, {"日本語", "ja"},  {"中文", "zh"}};
  return items;
}

std::string promptPreview(const std::string& language) {
  // Any language for which autoPromptForLanguage yields no value shows an em dash.
  return ParlatrixManager::autoPromptForLanguage(language).value_or("—");
}

std::pair<int, int> maximumRange(int minimum) {
  // The lower bound never drops below 2: a minimum of 1 gives 2..15, and a minimum of 7 gives
  // 7..15.
  return {std::max(minimum, 2), 15};
}

// The minimum is clamped before the maximum, so the maximum's range uses the clamped value:
// minimum 12 and maximum 4 become 10 and 10.
SpeakerCounts clampedSpeakerCounts(SpeakerCounts stored) {
  SpeakerCounts c;
  c.exact = std::clamp(stored.exact, 2, 10);
  c.minimum = std::clamp(stored.minimum, 1, 10);
  const auto [low, high] = maximumRange(c.minimum);
  c.maximum = std::clamp(stored.maximum, low, high);
  return c;
}

// Raising the minimum to 8 with a maximum of 5 lifts the maximum to 8 through the reclamp.
SpeakerCounts withMinimum(SpeakerCounts counts, int minimum) {
  counts.minimum = minimum;
  return clampedSpeakerCounts(counts);
}

// A maximum below the minimum is raised back: with minimum 4, a request for 3 gives 4.
SpeakerCounts withMaximum(SpeakerCounts counts, int maximum) {
  counts.maximum = maximum;
  return clampedSpeakerCounts(counts);
}

SpeakerCounts withExact(SpeakerCounts counts, int exact) {
  counts.exact = exact;
  return clampedSpeakerCounts(counts);
}

std::string speakerModeSegment(const std::string& stored) {
  // The match is exact and case-sensitive, so "Auto" gives the empty string.
  return stored == "auto" || stored == "exact" || stored == "range" ? stored : "";
}

std::string transcribingStepText(double fraction) {
  // NaN and both infinities read as 0%. The percent is truncated, so 0.999 shows 99% and only 1.0
  // or more shows 100%.
  if (!std::isfinite(fraction)) fraction = 0;
  const int percent = int(std::clamp(fraction, 0.0, 1.0) * 100.0);
  return "Transcribing audio... " + std::to_string(percent) + "%";
}

std::filesystem::path markdownPath(const std::filesystem::path& audio) {
  std::filesystem::path md = audio;
  md.replace_extension("md");
  return md;
}

std::filesystem::path numberedPath(const std::filesystem::path& markdown, int number) {
  // The folder and extension are kept and " (N)" goes before the extension: "/a/interview.md" with
  // 3 gives "/a/interview (3).md".
  return markdown.parent_path() /
         (markdown.stem().string() + " (" + std::to_string(number) + ")" + markdown.extension().string());
}

std::filesystem::path writeNumbered(const std::filesystem::path& markdown, const std::string& text) {
  // Numbering starts at 2, and the loop ends only by returning or throwing.
  for (int number = 2;; ++number) {
    const auto path = numberedPath(markdown, number);
    // O_EXCL makes the create fail with EEXIST when the name is taken, even by a file made between
    // tries, so the next number is tried instead of overwriting.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      throw std::filesystem::filesystem_error("Cannot create the transcript file", path,
                                              std::error_code(errno, std::generic_category()));
    }
    std::size_t written = 0;
    while (written < text.size()) {
      // write may take fewer bytes than asked, so the loop resumes from written until all the text
      // is out.
      const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
      // An interrupted write is retried without moving the offset.
      if (n < 0 && errno == EINTR) continue;
      // A zero-byte write counts as a failure. errno is saved first because close and unlink may
      // change it, and the partial file is removed so no truncated transcript stays.
      if (n <= 0) {
        const int error = errno;
        ::close(fd);
        ::unlink(path.c_str());
        throw std::filesystem::filesystem_error("Cannot write the transcript file", path,
                                                std::error_code(error, std::generic_category()));
      }
      written += std::size_t(n);
    }
    ::close(fd);
    return path;
  }
}

ClashTexts clashTexts(const std::filesystem::path& existing) {
  return {"File già esistente",
          "Il file \"" + existing.filename().string() +
              "\" esiste già. Vuoi sovrascriverlo o salvare con un nome diverso?",
          "Salva con nome diverso", "Sovrascrivi", "Annulla"};
}

std::string keptAsideNote(const std::filesystem::path& file, const std::filesystem::path& keptAs) {
  return "Your \"" + file.filename().string() + "\" was kept as \"" + keptAs.filename().string() + "\" in " +
         keptAs.parent_path().string();
}

std::string deleteNote(const std::string& modelName, const std::filesystem::path& folder,
                       const std::vector<std::filesystem::path>& files, std::size_t removed) {
  // The singular is used only for exactly 1: "1 file", "0 files", "2 files".
  const auto count = [](std::size_t n) { return std::to_string(n) + (n == 1 ? " file" : " files"); };
  const std::string where = " in " + folder.string();
  // With no leftover files, the folder is said to stay whether or not anything was removed.
  if (files.empty())
    return (removed == 0 ? "Nothing was deleted" : "Deleted the " + count(removed) + " Tonwick downloaded") +
           "; the folder stays" + where;
  const bool one = files.size() == 1;
  // When files are listed but none were removed, the text says this program downloaded none of
  // them.
  if (removed == 0)
    return "Nothing was deleted: Tonwick did not download the " + (one ? "file" : count(files.size())) +
           " of " + modelName + (one ? ". It stays" : ". They stay") + where;
  std::string names;
  // At most three names are listed; five files show the first three, then " and 2 more".
  const std::size_t shown = std::min<std::size_t>(files.size(), 3);
  for (std::size_t i = 0; i < shown; ++i) {
    // " and " joins the last name only when the whole list fits: two files give "a" and "b", while
    // four give "a", "b", "c" and 1 more.
    if (i > 0) names += i + 1 == shown && shown == files.size() ? " and " : ", ";
    // generic_string writes forward slashes whatever the platform's separator.
    names += "\"" + files[i].generic_string() + "\"";
  }
  if (shown < files.size()) names += " and " + std::to_string(files.size() - shown) + " more";
  return "Deleted the " + count(removed) + " Tonwick downloaded. " + names + (one ? " stays" : " stay") +
         where + ": Tonwick did not download " + (one ? "it, or it" : "them, or they") + " changed since";
}

// The branches are tried in order, so each row gets exactly one control: downloading beats
// loading, which beats the on-disk cases, then error, then download.
ModelRow modelRow(const ModelEntry& entry, const PickerContext& context) {
  ModelRow row;
  // Only "downloaded" and "ready" count as on disk; any other state other than "error" reaches the
  // Download branch unless this entry is downloading or loading.
  const bool onDisk = entry.state == "downloaded" || entry.state == "ready";
  row.selected = entry.variant == context.selectedModel;
  // An empty downloadingVariant never matches, not even an entry whose variant is empty.
  row.downloading = !context.downloadingVariant.empty() && context.downloadingVariant == entry.variant;
  // Only the selected row shows loading, whichever of the two flags is set.
  row.loading = (context.loadingModel || context.changingModel) && row.selected;
  // Recording or a running change disables the Select and Download controls and row taps; the
  // Retry control's enabled flag does not depend on it.
  row.disabled = context.recording || context.changingModel;
  if (row.downloading) {
    row.control = RowControl::progress;
    // Progress is clamped to 0..1 and truncated: 0.427 gives "42%".
    const double fraction = std::clamp(context.downloadProgress, 0.0, 1.0);
    row.controlText = std::to_string(int(fraction * 100)) + "%";
  } else if (row.loading) {
    row.control = RowControl::progress;
    row.controlText = "Loading...";
  } else if (onDisk && row.selected) {
    row.control = RowControl::none;
  } else if (onDisk) {
    row.control = RowControl::select;
    row.controlText = "Select";
    row.controlEnabled = !row.disabled;
  } else if (entry.state == "error") {
    row.control = RowControl::retry;
    row.controlText = "Retry";
    row.controlEnabled = true;
  } else {
    row.control = RowControl::download;
    row.controlText = "Download";
    row.controlEnabled = !row.disabled;
  }
  const bool deletable = onDisk || entry.state == "error";
  // The trash shows for on-disk or failed entries, but not while this row downloads or loads, nor
  // when it is the selected model and in use.
  row.canDelete = deletable && !row.downloading && !row.loading && !(row.selected && context.selectedInUse);
  // Custom entries are recognized only by the "custom_" prefix of their id.
  row.canRemove = entry.id.starts_with("custom_");
  if (entry.repository != ParlatrixManager::defaultRepository) row.repositoryLabel = entry.repository;
  // A tap selects only an on-disk, enabled row that is not already selected.
  row.tapSelects = onDisk && !row.disabled && !row.selected;
  return row;
}

std::string repositoryFieldText(const std::string& text) {
  // Only spaces and tabs are trimmed, so line breaks or other whitespace at the ends stay.
  const auto blank = [](char c) { return c == ' ' || c == '\t'; };
  std::size_t b = 0, e = text.size();
  while (b < e && blank(text[b])) ++b;
  while (e > b && blank(text[e - 1])) --e;
  return text.substr(b, e - b);
}

std::string versionText(const std::string& version, const std::string& build) {
  // Each empty part becomes "?" on its own: an empty version with build "34" gives "Version ?
  // (Build 34)".
  return "Version " + (version.empty() ? std::string("?") : version) + " (Build " +
         (build.empty() ? std::string("?") : build) + ")";
}

std::pair<std::string, std::string> versionLines(const std::string& version, const std::string& build) {
  return {"Tonwick " + (version.empty() ? std::string("?") : version),
          "Build " + (build.empty() ? std::string("?") : build)};
}

std::string copyrightLine(int year) {
  // std::to_string never inserts digit grouping, so a four-digit year prints without separators.
  return "© " + std::to_string(year) + " The Tonwick Project";
}

}  // namespace Tonwick::SettingsRules
