/*
 * Backs the settings window for QML: quality presets, the custom-format pickers, output folder,
 * filename template and gain go to RecordingManager; file transcription, the speech-model list,
 * the speaker-identification models and custom repositories go to TranscriptionService, with
 * SettingsRules giving the rules and texts. The class keeps only the view's state (pickers,
 * errors, notes, the run under way) and announces it through grouped signals that QML re-reads.
 * Every asynchronous service call captures a QPointer to itself, so a callback arriving after the
 * model is gone does nothing. A file transcription runs model load, optional speaker preparation,
 * transcription with polled progress, then a save, a clash question or a kept unsaved transcript.
 */
#include "Tonwick/Views/Settings/SettingsModel.hpp"

#include <QClipboard>
#include <QCoreApplication>
#include <QDate>
#include <QDateTime>
#include <QGuiApplication>
#include <QUrl>
#include <QVariantMap>
#include <algorithm>

#include "Platform/Foundation/ErrorDescription.hpp"
#include "Platform/Foundation/FileSystem.hpp"
#include "Tonwick/Managers/RecordingManager.hpp"
#include "Tonwick/Services/Diagnostics/Console.hpp"
#include "Tonwick/Services/Diagnostics/SessionLogger.hpp"
#include "Tonwick/Services/Notifications/FileManagerReveal.hpp"
#include "Tonwick/Services/Transcription/TranscriptionService.hpp"

#ifndef TONWICK_BUILD
// Keeps the version texts callable with a build argument when the build sets none.
#define TONWICK_BUILD ""
#endif

namespace Tonwick {

namespace {
// The size is passed along, so the view need not end in a null character.
QString q(std::string_view text) {
  return QString::fromUtf8(text.data(), qsizetype(text.size()));
}

// A dialog hands over a file URL; tests and the command line a plain path.
std::filesystem::path localPath(const QString& pathOrUrl) {
  const QUrl url(pathOrUrl);
  return (url.isLocalFile() ? url.toLocalFile() : pathOrUrl).toStdString();
}

// A value missing from the list gives 0, so the picker then shows the first entry instead of none.
template <typename T, std::size_t N>
int indexOf(const std::array<T, N>& all, T value) {
  for (std::size_t i = 0; i < N; ++i)
    if (all[i] == value) return int(i);
  return 0;
}
}  // namespace

// service_ is null when the object passed is no TranscriptionService; every transcription method
// checks it. reveal_ is the one way paths are shown in the file manager.
SettingsModel::SettingsModel(RecordingManager& manager, QObject* transcription, QObject* parent)
    : QObject(parent),
      manager_(manager),
      service_(qobject_cast<TranscriptionService*>(transcription)),
      reveal_([](const QString& path) { FileManagerReveal::showItem(path); }) {
  // The poll runs only while a transcription runs: it is started just before the service call and
  // stopped in setFileState and in the result callback.
  progressPoll_.setInterval(300);
  connect(&progressPoll_, &QTimer::timeout, this, [this] {
    // A tick left over after a run ended changes nothing.
    if (!service_ || !transcribing_) return;
    progress_ = q(SettingsRules::transcribingStepText(service_->fileTranscriptionProgress()));
    emit fileChanged();
  });
  // A recording start or stop changes whether a file may be chosen and which model rows are
  // disabled.
  connect(&manager_, &RecordingManager::isRecordingChanged, this, &SettingsModel::fileChanged);
  connect(&manager_, &RecordingManager::isRecordingChanged, this, &SettingsModel::pickerChanged);
  // modelRows reads transcribing_, so every file-state change also refreshes the model picker.
  connect(this, &SettingsModel::fileChanged, this, &SettingsModel::pickerChanged);
  // A log that gains its first entry (a recording started) enables "Export Log..." at once.
  connect(&SessionLogger::shared(), &SessionLogger::hasEntriesChanged, this,
          &SettingsModel::refreshDiagnostics, Qt::QueuedConnection);
  // The signal only reports later changes, so the present state is read once here.
  refreshDiagnostics();
  if (service_) {
    // Both are signals of the same type, so one loop connects them by member pointer.
    for (auto changed :
         {&TranscriptionService::diarizationStateChanged, &TranscriptionService::isDiarizationReadyChanged})
      connect(service_, changed, this, &SettingsModel::diarizationChanged);
    connect(service_, &TranscriptionService::isLiveTranscriptionEnabledChanged, this,
            &SettingsModel::fileChanged);
    for (auto changed :
         {&TranscriptionService::stateChanged, &TranscriptionService::isModelLoadedChanged,
          &TranscriptionService::downloadingVariantChanged,
          &TranscriptionService::modelDownloadProgressChanged, &TranscriptionService::selectedModelChanged})
      connect(service_, changed, this, &SettingsModel::pickerChanged);
  }
  // Fills pickers_ and note_ from the stored format before QML first reads them.
  loadPickers();
}

// --- quality ---

QVariantList SettingsModel::presets() const {
  QVariantList list;
  // One map per preset in the order of allQualityPresets; the keys are the names QML reads.
  for (QualityPreset p : allQualityPresets)
    list << QVariantMap{{"raw", q(rawValue(p))},
                        {"name", q(displayName(p))},
                        {"summary", q(summary(p))},
                        {"symbol", q(symbolName(p))},
                        {"colour", q(tintColor(p))}};
  return list;
}

QString SettingsModel::selectedPreset() const {
  return q(rawValue(SettingsRules::storedPreset(manager_.selectedPresetRaw())));
}

void SettingsModel::setSelectedPreset(const QString& raw) {
  const auto preset = qualityPresetFromRawValue(raw.toStdString());
  // Compared with what is stored: a stored text that names no preset (shown as Music) is replaced.
  if (!preset || raw.toStdString() == manager_.selectedPresetRaw()) return;
  manager_.setSelectedPresetRaw(raw.toStdString());
  // A switch to Custom reloads the pickers from the stored format, which the custom editor then
  // shows.
  if (*preset == QualityPreset::custom) loadPickers();
  emit formatChanged();
}

QVariantList SettingsModel::badges() const {
  const auto b = SettingsRules::summaryBadges(manager_.formatConfig());
  return {QVariantMap{{"label", "Format"}, {"value", q(b.format)}, {"icon", "card"}},
          QVariantMap{{"label", "Sample Rate"}, {"value", q(b.sampleRate)}, {"icon", "waveform"}},
          QVariantMap{{"label", "Bit Depth"}, {"value", q(b.bitDepth)}, {"icon", "sliders"}},
          QVariantMap{{"label", "Channels"}, {"value", q(b.channels)}, {"icon", "speaker"}}};
}

int SettingsModel::pickerFormat() const {
  return indexOf(allAudioFileFormats, pickers_.format);
}
int SettingsModel::pickerRate() const {
  // The index is into the rates offered for the current format, not the full list; a rate that
  // format does not offer gives 0.
  const auto rates = SettingsRules::offeredSampleRates(pickers_.format);
  for (std::size_t i = 0; i < rates.size(); ++i)
    if (rates[i] == pickers_.sampleRate) return int(i);
  return 0;
}
int SettingsModel::pickerDepth() const {
  return indexOf(allBitDepths, pickers_.bitDepth);
}
int SettingsModel::pickerChannels() const {
  return indexOf(allChannelConfigs, pickers_.channels);
}
QStringList SettingsModel::rateItems() const {
  QStringList items;
  for (SampleRate r : SettingsRules::offeredSampleRates(pickers_.format)) items << q(displayName(r));
  return items;
}
QString SettingsModel::rateWarning() const {
  return q(SettingsRules::sampleRateWarning(pickers_.sampleRate));
}

void SettingsModel::loadPickers() {
  // SettingsRules derives the shown pickers and a note from the stored config; the note goes to
  // note_ as it is.
  const auto loaded = SettingsRules::loadPickers(manager_.formatConfig());
  pickers_ = loaded.pickers;
  note_ = q(loaded.note);
  emit pickersChanged();
}

// Unlike the picker getters this reads the stored config, not pickers_; any value missing from its
// list maps to 0, and "custom" is true only when the stored preset text is exactly custom.
QVariantMap SettingsModel::advancedPickers() const {
  const AudioFormatConfig config = manager_.formatConfig();
  const auto indexIn = [](const auto& all, auto value) {
    const auto at = std::find(all.begin(), all.end(), value);
    return at == all.end() ? 0 : int(at - all.begin());
  };
  return {{"format", indexIn(allAudioFileFormats, config.fileFormat)},
          {"rate", indexIn(SettingsRules::offeredSampleRates(config.fileFormat), config.sampleRate)},
          {"depth", indexIn(allBitDepths, config.bitDepth)},
          {"channels", indexIn(allChannelConfigs, config.channels)},
          {"custom", QString::fromStdString(manager_.selectedPresetRaw()) == "custom"}};
}

QStringList SettingsModel::ratesFor(int formatIndex) const {
  QStringList items;
  // An index outside the format list gives an empty list.
  if (formatIndex < 0 || std::size_t(formatIndex) >= allAudioFileFormats.size()) return items;
  for (SampleRate r : SettingsRules::offeredSampleRates(allAudioFileFormats[std::size_t(formatIndex)])) {
    items << q(displayName(r));
  }
  return items;
}

QString SettingsModel::rateWarningFor(int formatIndex, int rateIndex) const {
  // Any index outside its list gives an empty warning; the rate index is checked against the rates
  // of the chosen format.
  if (formatIndex < 0 || std::size_t(formatIndex) >= allAudioFileFormats.size() || rateIndex < 0) return {};
  const auto rates = SettingsRules::offeredSampleRates(allAudioFileFormats[std::size_t(formatIndex)]);
  if (std::size_t(rateIndex) >= rates.size()) return {};
  return q(SettingsRules::sampleRateWarning(rates[std::size_t(rateIndex)]));
}

void SettingsModel::applyCustomFormat(int formatIndex, int rateIndex, int depthIndex, int channelsIndex) {
  // Every index is checked before anything is written, so a bad one stores nothing and emits
  // nothing.
  const auto inside = [](int index, std::size_t size) { return index >= 0 && std::size_t(index) < size; };
  if (!inside(formatIndex, allAudioFileFormats.size()) || !inside(depthIndex, allBitDepths.size()) ||
      !inside(channelsIndex, allChannelConfigs.size())) {
    return;
  }
  AudioFormatConfig config;
  config.fileFormat = allAudioFileFormats[std::size_t(formatIndex)];
  const auto rates = SettingsRules::offeredSampleRates(config.fileFormat);
  // The rate is checked only after the format is known, as the offered rates depend on it.
  if (!inside(rateIndex, rates.size())) return;
  config.sampleRate = rates[std::size_t(rateIndex)];
  config.bitDepth = allBitDepths[std::size_t(depthIndex)];
  config.channels = allChannelConfigs[std::size_t(channelsIndex)];
  // Only AAC gets a bit rate here; other formats keep the value of a default-constructed config.
  if (config.fileFormat == AudioFileFormat::aac) config.bitRate = AudioFormatConfig::defaultAACBitRate;
  manager_.setCustomFormat(config);
  loadPickers();  // the quality tab's editor shows the stored format too
  emit formatChanged();
}

void SettingsModel::choose(const QString& picker, int index) {
  // Builds a changed copy of the pickers; an unknown picker name or an index past its list returns
  // without a change.
  if (index < 0) return;
  SettingsRules::Pickers after = pickers_;
  const auto at = std::size_t(index);
  if (picker == "format" && at < allAudioFileFormats.size()) {
    after.format = allAudioFileFormats[at];
  } else if (picker == "rate") {
    // The rate index is read against the current format's rates, not those of a format being
    // chosen.
    const auto rates = SettingsRules::offeredSampleRates(pickers_.format);
    if (at >= rates.size()) return;
    after.sampleRate = rates[at];
  } else if (picker == "depth" && at < allBitDepths.size()) {
    after.bitDepth = allBitDepths[at];
  } else if (picker == "channels" && at < allChannelConfigs.size()) {
    after.channels = allChannelConfigs[at];
  } else {
    return;
  }
  // pickerWrite may refuse the change (nothing stored or emitted); when it accepts, the shown
  // pickers are its own, which can differ from what was chosen.
  const auto write = SettingsRules::pickerWrite(pickers_, after);
  if (!write) return;
  manager_.setCustomFormat(write->config);
  pickers_ = write->shown;
  note_ = q(write->note);
  emit pickersChanged();
  emit formatChanged();
}

void SettingsModel::windowOpened() {
  loadPickers();
  emit formatChanged();  // the preset may have changed elsewhere: marks, summary and example follow
  // Errors and export outcomes from an earlier opening of the window do not carry over.
  outputError_.clear();
  emit outputChanged();
  exportMessage_.clear();
  exportSucceeded_ = false;
  refreshDiagnostics();
  emit exportChanged();
  modelError_.clear();
  addRepoError_.clear();
  deleteNotes_.clear();
  // An error is kept while a preparation runs; its callback sets it anew when it ends.
  if (!preparingDiarization_) diarizationError_.clear();
  emit diarizationChanged();
  // A run under way, its clash question or a transcript waiting for "Save As..." stay; old outcomes go.
  if (!transcribing_ && !clash_ && !unsaved_) setFileState(false, {}, {}, {});
  loadModels();
}

// --- output ---

QString SettingsModel::outputPath() const {
  const auto folder = manager_.outputFolder();
  // Empty when no output folder is set.
  return folder ? QString::fromStdString(folder->string()) : QString();
}

void SettingsModel::setOutputFolder(const QString& pathOrUrl) {
  if (pathOrUrl.isEmpty()) return;  // a cancelled dialog changes nothing
  const std::filesystem::path folder = localPath(pathOrUrl);
  // The problem text is set either way and outputChanged always fires, so a rejected folder shows
  // its error while the stored folder stays as it was.
  outputError_ = q(SettingsRules::outputFolderProblem(folder));
  if (outputError_.isEmpty()) manager_.setOutputDirectoryPath(folder.string());
  emit outputChanged();
}

namespace {
// The folder itself when it exists, else its nearest existing parent, else the home folder.
QUrl existingFolderUrl(std::filesystem::path folder) {
  // ec keeps is_directory from throwing; an error counts as not a folder.
  std::error_code ec;
  while (!folder.empty() && !std::filesystem::is_directory(folder, ec)) {
    // A root is its own parent, so the climb stops there; /a/b/c with only /a existing gives /a,
    // and a relative x/y climbs to x, then to empty, then home.
    if (folder == folder.parent_path()) break;
    folder = folder.parent_path();
  }
  if (folder.empty() || !std::filesystem::is_directory(folder, ec)) folder = foundation::homeDirectory();
  return QUrl::fromLocalFile(QString::fromStdString(folder.string()));
}
}  // namespace

QUrl SettingsModel::outputFolderUrl() const {
  // With no folder set the empty path falls through to the home folder.
  return existingFolderUrl(manager_.outputFolder().value_or(std::filesystem::path()));
}

QUrl SettingsModel::audioFolderUrl() const {
  // Before any file was chosen lastAudioFolder_ is empty, so the dialog opens at home.
  return existingFolderUrl(lastAudioFolder_);
}

QString SettingsModel::exampleName(const QString& filenameTemplate) const {
  // The example uses the time now, formatted yyyy-MM-dd and HH-mm-ss, with the stored preset's
  // display name and the stored file format.
  const QDateTime now = QDateTime::currentDateTime();
  return "Example: " +
         q(SettingsRules::exampleFileName(
             filenameTemplate.toStdString(), now.toString("yyyy-MM-dd").toStdString(),
             now.toString("HH-mm-ss").toStdString(),
             std::string(displayName(SettingsRules::storedPreset(manager_.selectedPresetRaw()))),
             manager_.formatConfig().fileFormat));
}

QString SettingsModel::filenameTemplate() const {
  return QString::fromStdString(manager_.filenameTemplate());
}

void SettingsModel::setFilenameTemplate(const QString& filenameTemplate) {
  // An unchanged template writes nothing and emits nothing.
  if (filenameTemplate == this->filenameTemplate()) return;
  manager_.setFilenameTemplate(filenameTemplate.toStdString());
  emit outputChanged();
}

void SettingsModel::copyToClipboard(const QString& text) const {
  // The clipboard pointer is checked, and the old content is cleared before the new text is set.
  if (auto* clipboard = QGuiApplication::clipboard()) {
    clipboard->clear();
    clipboard->setText(text);
  }
}

// --- transcription ---

QObject* SettingsModel::transcription() const {
  return service_.data();
}

QVariantList SettingsModel::languages() const {
  QVariantList list;
  for (const auto& item : SettingsRules::languageItems())
    list << QVariantMap{{"label", q(item.label)}, {"code", q(item.code)}};
  return list;
}

QString SettingsModel::promptPreview(const QString& language) const {
  return q(SettingsRules::promptPreview(language.toStdString()));
}

bool SettingsModel::fileChoiceEnabled() const {
  // False without a service or while a run is under way, which includes a pending clash question
  // since finishRun leaves transcribing_ set.
  if (!service_ || transcribing_) return false;
  // The live transcription of a running recording holds the speech model.
  return !(manager_.isRecording() && service_->isLiveTranscriptionEnabled());
}

QString SettingsModel::clashMessage() const {
  // Empty when no clash question is pending.
  return clash_ ? q(SettingsRules::clashTexts(clash_->target).message) : QString();
}
QString SettingsModel::clashInformative() const {
  return clash_ ? q(SettingsRules::clashTexts(clash_->target).informative) : QString();
}

// Every file-run state goes through here; any state that is not running stops the progress poll.
void SettingsModel::setFileState(bool running, QString progress, QString error, QString success) {
  transcribing_ = running;
  progress_ = std::move(progress);
  error_ = std::move(error);
  success_ = std::move(success);
  if (!running) progressPoll_.stop();
  emit fileChanged();
}

void SettingsModel::transcribeFile(const QString& pathOrUrl) {
  // Does nothing for a cancelled dialog or when a file may not be chosen now.
  if (pathOrUrl.isEmpty() || !fileChoiceEnabled()) return;
  const auto audio = localPath(pathOrUrl);
  // The next audio dialog opens in this file's folder.
  lastAudioFolder_ = audio.parent_path();
  // A new run drops a transcript still waiting for Save As.
  unsaved_.reset();
  setFileState(true, "Loading model...", {}, {});
  QPointer<SettingsModel> self(this);
  // Logs and ends the run with the text as its error; it is copied into each later callback.
  auto fail = [self](const std::string& text) {
    if (!self) return;
    Console::print("[TranscriptionSettingsTab] Transcription failed: " + text);
    self->setFileState(false, {}, QString::fromStdString(text), {});
  };
  setFileState(true, "Loading transcription model...", {}, {});
  service_->ensureModelLoaded([self, audio, fail](bool loaded) {
    if (!self || !self->service_) return;
    if (!loaded) {
      fail(TranscriptionServiceError(TranscriptionServiceError::Kind::modelNotLoaded).what());
      return;
    }
    // withSpeakers tells the service whether to identify speakers; the progress poll starts just
    // before the call.
    auto transcribe = [self, audio, fail](bool withSpeakers) {
      if (!self || !self->service_) return;
      self->setFileState(true, "Transcribing audio... 0%", {}, {});
      self->progressPoll_.start();
      self->service_->transcribeFileWithDiarization(
          audio, withSpeakers,
          [self, audio, fail](std::optional<TranscriptionResult> result, std::exception_ptr error) {
            if (!self) return;
            self->progressPoll_.stop();
            // A missing result without an exception is treated as a failure too.
            if (error || !result) {
              fail(error ? foundation::describeError(error) : "Il modello di trascrizione non è caricato");
              return;
            }
            self->finishRun(audio, std::move(*result));
          });
    };
    // When speaker identification is on its models are prepared first; a preparation that fails
    // still transcribes, only without speakers.
    if (self->service_->isDiarizationEnabled()) {
      self->setFileState(true, "Preparing diarization models...", {}, {});
      self->service_->ensureDiarizationReady([transcribe](bool ready) { transcribe(ready); });
    } else {
      transcribe(false);
    }
  });
}

// The Markdown is titled by the audio file's stem; transcribing_ stays true until the save ends or
// the clash is answered.
void SettingsModel::finishRun(const std::filesystem::path& audio, TranscriptionResult result) {
  setFileState(true, "Saving transcription...", {}, {});
  PendingTranscript transcript{result.toMarkdown(audio.stem().string()), SettingsRules::markdownPath(audio)};
  std::error_code ec;
  // An error while checking counts as no file there, and the save is tried.
  if (std::filesystem::exists(transcript.target, ec)) {
    clash_ = std::move(transcript);
    emit fileChanged();
    return;
  }
  save(std::move(transcript), SaveMode::plain);
}

void SettingsModel::resolveClash(const QString& choice) {
  // "rename" saves under a numbered name, "overwrite" replaces the file, and any other answer ends
  // the run with nothing written.
  if (!clash_) return;
  PendingTranscript transcript = std::move(*clash_);
  clash_.reset();
  if (choice == "rename") {
    save(std::move(transcript), SaveMode::numbered);
  } else if (choice == "overwrite") {
    save(std::move(transcript), SaveMode::overwrite);
  } else {
    setFileState(false, {}, {}, "Transcription completed (file not saved)");
  }
}

// A numbered save returns the path it really wrote; the others write the target atomically.
// Success shows the file name and reveals the file.
void SettingsModel::save(PendingTranscript transcript, SaveMode mode) {
  try {
    std::filesystem::path written = transcript.target;
    if (mode == SaveMode::numbered) {
      written = SettingsRules::writeNumbered(transcript.target, transcript.markdown);
    } else {
      foundation::writeFileAtomically(transcript.target, std::string_view(transcript.markdown));
    }
    Console::print("[TranscriptionSettingsTab] Transcription saved to: " + written.string());
    setFileState(false, {}, {}, "Saved: " + QString::fromStdString(written.filename().string()));
    reveal_(QString::fromStdString(written.string()));
  } catch (...) {
    // The transcript stays here until it is saved elsewhere: nothing transcribed is lost.
    const std::string text = foundation::describeError(std::current_exception());
    Console::print("[TranscriptionSettingsTab] Transcription failed: " + text);
    // saveUnsavedTranscript can write it to another place later.
    unsaved_ = std::move(transcript);
    setFileState(false, {}, QString::fromStdString(text), {});
  }
}

void SettingsModel::saveUnsavedTranscript(const QString& pathOrUrl) {
  // Nothing happens without a kept transcript or with a cancelled dialog.
  if (!unsaved_ || pathOrUrl.isEmpty()) return;
  PendingTranscript transcript = std::move(*unsaved_);
  unsaved_.reset();
  // The chosen path replaces the target.
  transcript.target = localPath(pathOrUrl);
  save(std::move(transcript), SaveMode::overwrite);  // the save dialog has asked about a clash
}

// --- speech-model picker ---

bool SettingsModel::recording() const {
  return manager_.isRecording();
}

bool SettingsModel::modelBusy() const {
  // Busy while this model changes the model or while the service itself is loading one.
  return changingModel_ || (service_ && service_->state().kind == TranscriptionState::Kind::loadingModel);
}

QString SettingsModel::activeModelName() const {
  // Uses the display name from the loaded list; before the list is there, or for a variant not in
  // it, the raw variant text shows.
  if (!service_) return {};
  const std::string selected = service_->selectedModel();
  for (const ModelInfo& m : availableModels_)
    if (m.variant == selected) return q(m.displayName);
  return q(selected);
}

bool SettingsModel::isPreparingDiarization() const {
  // True from this model's own request or from the service's state, so a preparation started
  // elsewhere shows too.
  return preparingDiarization_ || (service_ && service_->diarizationStateName() == "preparingModels");
}

void SettingsModel::prepareDiarization() {
  // A second request while one runs is ignored.
  if (!service_ || isPreparingDiarization()) return;
  preparingDiarization_ = true;
  diarizationError_.clear();
  emit diarizationChanged();
  QPointer<SettingsModel> self(this);
  service_->prepareDiarizationModels([self](std::exception_ptr error) {
    if (!self) return;
    // The preparation's own error, not the service's state text around it; one stopped by switching
    // speaker identification off is no failure.
    self->diarizationError_ = error && !TranscriptionService::isCancellation(error)
                                  ? q(foundation::describeError(error))
                                  : QString();
    self->preparingDiarization_ = false;
    // The disk is looked at again, so a completed preparation shows as ready.
    self->lookAtDiarizationModels();
    emit self->diarizationChanged();
  });
}

// Returns whether anything changed, so callers emit diarizationChanged only then; the fault is
// read only when the set is complete.
bool SettingsModel::lookAtDiarizationModels() {
  // A set on disk with a file missing or cut short is not ready: the card names that file.
  const bool complete = service_ && service_->diarizationModelsOnDisk();
  const QString fault = complete ? q(service_->diarizationModelsFault()) : QString();
  const bool onDisk = complete && fault.isEmpty();
  if (onDisk == diarizationModelsOnDisk_ && fault == diarizationModelsFault_) return false;
  diarizationModelsOnDisk_ = onDisk;
  diarizationModelsFault_ = fault;
  return true;
}

QVariantList SettingsModel::modelRows() const {
  QVariantList rows;
  if (!service_) return rows;
  SettingsRules::PickerContext context;
  // The context is built once and shared by every row.
  context.selectedModel = service_->selectedModel();
  context.downloadingVariant = service_->downloadingVariant().value_or("");
  context.downloadProgress = service_->modelDownloadProgress();
  context.loadingModel = service_->state().kind == TranscriptionState::Kind::loadingModel;
  context.changingModel = changingModel_;
  context.recording = manager_.isRecording();
  // The selected model is in use during a file run, a model load, or a recording with live
  // transcription on.
  context.selectedInUse =
      transcribing_ || context.loadingModel || (context.recording && service_->isLiveTranscriptionEnabled());
  for (const ModelInfo& m : availableModels_) {
    const auto row = SettingsRules::modelRow({m.id, m.variant, m.source.repository, m.state.name()}, context);
    // row.control indexes this table, so its order must match the values of the control kind.
    static const char* const controls[] = {"none", "progress", "select", "retry", "download"};
    // The user's files kept aside by a download, and what a delete left; the folder button shows the
    // delete's folder, else the one holding the first file kept aside.
    QStringList kept;
    for (const auto& k : m.keptAside) kept << q(SettingsRules::keptAsideNote(k.file, k.keptAs));
    const auto note = deleteNotes_.find(m.variant);
    QString noteFolder = note != deleteNotes_.end() ? note->second.folder : QString();
    if (noteFolder.isEmpty() && !m.keptAside.empty())
      noteFolder = q(m.keptAside.front().keptAs.parent_path().string());
    // Each row is one map whose keys QML reads; the notes join one line per kept file or folder.
    rows << QVariantMap{{"id", q(m.id)},
                        {"variant", q(m.variant)},
                        {"displayName", q(m.displayName)},
                        {"sizeDescription", q(m.sizeDescription)},
                        {"estimatedRAM", q(m.estimatedRAM)},
                        {"recommendedUse", q(m.recommendedUse)},
                        {"repository", q(m.source.repository)},
                        {"state", q(m.state.name())},
                        {"stateMessage", q(m.state.message)},
                        {"selected", row.selected},
                        {"disabled", row.disabled},
                        {"control", controls[int(row.control)]},
                        {"controlText", q(row.controlText)},
                        {"controlEnabled", row.controlEnabled},
                        {"canDelete", row.canDelete},
                        {"canRemove", row.canRemove},
                        {"repositoryLabel", q(row.repositoryLabel)},
                        {"tapSelects", row.tapSelects},
                        {"keptAsideNote", kept.join('\n')},
                        {"deleteNote", note != deleteNotes_.end() ? note->second.text : QString()},
                        {"noteFolder", noteFolder}};
  }
  return rows;
}

void SettingsModel::loadModels() {
  // Nothing is loaded without a service.
  if (!service_) return;
  // The speaker models are looked for again with the list: a set placed by hand shows as ready.
  if (lookAtDiarizationModels()) {
    // The models are there now: an earlier download's failure no longer applies.
    if (diarizationModelsOnDisk_ && !preparingDiarization_) diarizationError_.clear();
    emit diarizationChanged();
  }
  // Each reload takes the next number: if reload 3 is running when reload 4 starts, 3's answer
  // finds modelsReload_ at 4 and is dropped.
  const std::uint64_t reload = ++modelsReload_;
  loadingModels_ = true;
  emit pickerChanged();
  QPointer<SettingsModel> self(this);
  service_->getAvailableModels([self, reload](std::vector<ModelInfo> models) {
    // A reload that ends after a newer one started would show an older list: it is dropped.
    if (!self || reload != self->modelsReload_) return;
    self->availableModels_ = std::move(models);
    self->loadingModels_ = false;
    emit self->pickerChanged();
  });
}

void SettingsModel::selectModel(const QString& variant) {
  // Refused without a service, while a change runs, or during a recording.
  if (!service_ || changingModel_ || manager_.isRecording()) return;
  const auto it = std::find_if(availableModels_.begin(), availableModels_.end(),
                               [&](const ModelInfo& m) { return q(m.variant) == variant; });
  if (it == availableModels_.end()) return;
  const auto kind = it->state.kind;
  // Only a downloaded or ready model can be selected, and choosing the selected one does nothing.
  if (kind != ModelInfo::ModelState::Kind::downloaded && kind != ModelInfo::ModelState::Kind::ready) return;
  if (variant.toStdString() == service_->selectedModel()) return;
  changingModel_ = true;
  modelError_.clear();
  emit pickerChanged();
  QPointer<SettingsModel> self(this);
  // The list is read again after the change, so the rows show the new selection.
  service_->changeModel(variant.toStdString(), [self] {
    if (!self) return;
    self->changingModel_ = false;
    self->loadModels();
  });
}

// Resets the service's model whether or not this model started the change, and then reloads the
// list.
void SettingsModel::cancelModelChange() {
  if (!service_) return;
  QPointer<SettingsModel> self(this);
  service_->forceResetModel([self] {
    if (!self) return;
    self->changingModel_ = false;
    self->loadModels();
  });
}

void SettingsModel::downloadModel(const QString& variant) {
  if (!service_) return;
  modelError_.clear();
  // A new attempt clears the model's old error and delete note.
  deleteNotes_.erase(variant.toStdString());
  emit pickerChanged();
  QPointer<SettingsModel> self(this);
  // "Retry" of a model whose folder is whole on disk (put back after it broke, or a load that failed)
  // loads it from there: nothing needs fetching.
  // The disk as it is now (the folder may have been put back since the list was read).
  const auto models = service_->manager().getModelsInfo();
  const auto it =
      std::find_if(models.begin(), models.end(), [&](const ModelInfo& m) { return q(m.variant) == variant; });
  // A model with a local folder is loaded from it when no recording or model change is under way;
  // otherwise it is downloaded.
  if (it != models.end() && it->localPath && !manager_.isRecording() && !changingModel_) {
    changingModel_ = true;
    emit pickerChanged();
    const auto finished = [self](bool ok) {
      if (!self) return;
      self->changingModel_ = false;
      // A failure is shown only when the service's state is an error, using its message.
      if (!ok && self->service_->state().kind == TranscriptionState::Kind::error)
        self->modelError_ = q(self->service_->state().message);
      self->loadModels();
    };
    // The selected model is only loaded; another one is changed to, and success is then read from
    // whether a model is loaded.
    if (variant.toStdString() == service_->selectedModel())
      service_->ensureModelLoaded(finished);
    else
      service_->changeModel(variant.toStdString(), [self, finished] {
        if (self) finished(self->service_->isModelLoaded());
      });
    return;
  }
  // Errors other than a cancellation show; the list is reloaded in every case.
  service_->downloadModel(variant.toStdString(), [self](std::exception_ptr error) {
    if (!self) return;
    // A download stopped by the Cancel of a load is no failure to show.
    if (error && !TranscriptionService::isCancellation(error)) {
      self->modelError_ = QString::fromStdString(foundation::describeError(error));
      emit self->pickerChanged();
    }
    self->loadModels();
  });
}

void SettingsModel::deleteModel(const QString& variant) {
  if (!service_) return;
  modelError_.clear();
  // Any earlier note for this variant goes before the delete starts.
  deleteNotes_.erase(variant.toStdString());
  emit pickerChanged();
  QPointer<SettingsModel> self(this);
  const std::string v = variant.toStdString();
  service_->deleteModel(v, [self, v](std::exception_ptr error, std::vector<KeptModelFolder> kept) {
    if (!self) return;
    // A failed delete shows its error and leaves the list as it was.
    if (error) {
      self->modelError_ = "Delete failed: " + QString::fromStdString(foundation::describeError(error));
      emit self->pickerChanged();
      return;
    }
    if (!kept.empty()) {
      // The note uses the display name, or the variant when it is not in the list.
      std::string name = v;
      for (const ModelInfo& m : self->availableModels_)
        if (m.variant == v) name = m.displayName;
      QStringList lines;
      for (const auto& k : kept) lines << q(SettingsRules::deleteNote(name, k.folder, k.files, k.removed));
      // One line per kept folder; the folder button opens the first one.
      self->deleteNotes_[v] = {lines.join('\n'), q(kept.front().folder.string())};
    }
    self->loadModels();
  });
}

void SettingsModel::showModelFolder(const QString& folder) {
  if (!folder.isEmpty()) reveal_(folder);
}

void SettingsModel::addCustomRepo(const QString& text) {
  // SettingsRules turns the field text into a repository name; an empty result is ignored.
  const std::string repository = SettingsRules::repositoryFieldText(text.toStdString());
  // A submit while an addition runs is ignored: the same repository is never added twice.
  if (!service_ || repository.empty() || addingRepo_) return;
  addingRepo_ = true;
  addRepoError_.clear();
  emit pickerChanged();
  QPointer<SettingsModel> self(this);
  service_->addCustomRepo(repository, [self](std::exception_ptr error) {
    if (!self) return;
    // repositoryAdded fires and the list reloads only on success; the adding flag is cleared
    // either way.
    if (error) {
      self->addRepoError_ = QString::fromStdString(foundation::describeError(error));
    } else {
      emit self->repositoryAdded();
      self->loadModels();
    }
    self->addingRepo_ = false;
    emit self->pickerChanged();
  });
}

void SettingsModel::removeCustomModel(const QString& repository) {
  if (!service_) return;
  QPointer<SettingsModel> self(this);
  // The service drops every variant of the repository (their files stay on disk) and falls back to the
  // default model when the selection went with them.
  service_->removeCustomRepo(repository.toStdString(), [self] {
    if (self) self->loadModels();
  });
}

// --- advanced ---

void SettingsModel::exportDiagnostics() {
  try {
    // The log is saved into the output folder, which may be unset; a success reveals the file, and
    // any exception turns into the failure text.
    const auto file = SessionLogger::shared().saveLogFile(manager_.outputFolder());
    exportSucceeded_ = true;
    exportMessage_ = "Saved: " + QString::fromStdString(file.filename().string());
    reveal_(QString::fromStdString(file.string()));
  } catch (...) {
    exportSucceeded_ = false;
    exportMessage_ =
        "Export failed: " + QString::fromStdString(foundation::describeError(std::current_exception()));
  }
  emit exportChanged();
}

void SettingsModel::refreshDiagnostics() {
  const bool has = SessionLogger::shared().hasEntries();
  // Emits only when the log goes from empty to not empty or back.
  if (has == hasDiagnosticLog_) return;
  hasDiagnosticLog_ = has;
  emit exportChanged();
}

double SettingsModel::microphoneGain() const {
  return manager_.microphoneGain();
}

void SettingsModel::setMicrophoneGain(double gain) {
  // An equal gain writes nothing and emits nothing.
  if (gain == manager_.microphoneGain()) return;
  manager_.setMicrophoneGain(gain);
  emit gainChanged();
}

QString SettingsModel::versionLine() const {
  // The version text joins the application version with the build text.
  return q(SettingsRules::versionText(QCoreApplication::applicationVersion().toStdString(), TONWICK_BUILD));
}

QString SettingsModel::versionTitle() const {
  // The title and the build line are the two parts of the same version split.
  return q(
      SettingsRules::versionLines(QCoreApplication::applicationVersion().toStdString(), TONWICK_BUILD).first);
}

QString SettingsModel::buildLine() const {
  return q(SettingsRules::versionLines(QCoreApplication::applicationVersion().toStdString(), TONWICK_BUILD)
               .second);
}

QString SettingsModel::copyrightLine() const {
  // The year is read at each call from the current date.
  return q(SettingsRules::copyrightLine(QDate::currentDate().year()));
}

}  // namespace Tonwick
