#include "Tonwick/Views/Settings/SettingsModel.hpp"

#include <QClipboard>
#include <QCoreApplication>
#include <QDateTime>
#include <QGuiApplication>
#include <QUrl>
#include <QVariantMap>

#include "Platform/Foundation/ErrorDescription.hpp"
#include "Platform/Foundation/FileSystem.hpp"
#include "Tonwick/Managers/RecordingManager.hpp"
#include "Tonwick/Services/Diagnostics/Console.hpp"
#include "Tonwick/Services/Diagnostics/SessionLogger.hpp"
#include "Tonwick/Services/Notifications/FileManagerReveal.hpp"
#include "Tonwick/Services/Transcription/TranscriptionService.hpp"

#ifndef TONWICK_BUILD
#define TONWICK_BUILD ""
#endif

namespace Tonwick {

namespace {
QString q(std::string_view text) {
  return QString::fromUtf8(text.data(), qsizetype(text.size()));
}

// A dialog hands over a file URL; tests and the command line a plain path.
std::filesystem::path localPath(const QString& pathOrUrl) {
  const QUrl url(pathOrUrl);
  return (url.isLocalFile() ? url.toLocalFile() : pathOrUrl).toStdString();
}

template <typename T, std::size_t N>
int indexOf(const std::array<T, N>& all, T value) {
  for (std::size_t i = 0; i < N; ++i)
    if (all[i] == value) return int(i);
  return 0;
}
}  // namespace

SettingsModel::SettingsModel(RecordingManager& manager, QObject* transcription, QObject* parent)
    : QObject(parent),
      manager_(manager),
      service_(qobject_cast<TranscriptionService*>(transcription)),
      reveal_([](const QString& path) { FileManagerReveal::showItem(path); }) {
  progressPoll_.setInterval(300);
  connect(&progressPoll_, &QTimer::timeout, this, [this] {
    if (!service_ || !transcribing_) return;
    progress_ = q(SettingsRules::transcribingStepText(service_->fileTranscriptionProgress()));
    emit fileChanged();
  });
  connect(&manager_, &RecordingManager::isRecordingChanged, this, &SettingsModel::fileChanged);
  if (service_)
    connect(service_, &TranscriptionService::isLiveTranscriptionEnabledChanged, this,
            &SettingsModel::fileChanged);
  loadPickers();
}

// --- quality ---

QVariantList SettingsModel::presets() const {
  QVariantList list;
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
  if (!preset || raw == selectedPreset()) return;
  manager_.setSelectedPresetRaw(raw.toStdString());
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
  const auto loaded = SettingsRules::loadPickers(manager_.formatConfig());
  pickers_ = loaded.pickers;
  note_ = q(loaded.note);
  emit pickersChanged();
}

void SettingsModel::choose(const QString& picker, int index) {
  if (index < 0) return;
  SettingsRules::Pickers after = pickers_;
  const auto at = std::size_t(index);
  if (picker == "format" && at < allAudioFileFormats.size()) {
    after.format = allAudioFileFormats[at];
  } else if (picker == "rate") {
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
  const auto write = SettingsRules::pickerWrite(pickers_, after);
  if (!write) return;
  manager_.setCustomFormat(write->config);
  pickers_ = write->shown;
  note_ = q(write->note);
  emit pickersChanged();
  emit formatChanged();
}

// --- output ---

QString SettingsModel::outputPath() const {
  const auto folder = manager_.outputFolder();
  return folder ? QString::fromStdString(folder->string()) : QString();
}

void SettingsModel::setOutputFolder(const QString& pathOrUrl) {
  if (pathOrUrl.isEmpty()) return;  // a cancelled dialog changes nothing
  manager_.setOutputDirectoryPath(localPath(pathOrUrl).string());
  emit outputChanged();
}

QString SettingsModel::exampleName(const QString& filenameTemplate) const {
  const QDateTime now = QDateTime::currentDateTime();
  return "Example: " + q(SettingsRules::exampleFileName(
                           filenameTemplate.toStdString(), now.toString("yyyy-MM-dd").toStdString(),
                           now.toString("HH-mm-ss").toStdString(), manager_.formatConfig().fileFormat));
}

void SettingsModel::copyToClipboard(const QString& text) const {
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
  if (!service_ || transcribing_) return false;
  // The live transcription of a running recording holds the speech model.
  return !(manager_.isRecording() && service_->isLiveTranscriptionEnabled());
}

QString SettingsModel::clashMessage() const {
  return clash_ ? q(SettingsRules::clashTexts(clash_->target).message) : QString();
}
QString SettingsModel::clashInformative() const {
  return clash_ ? q(SettingsRules::clashTexts(clash_->target).informative) : QString();
}

void SettingsModel::setFileState(bool running, QString progress, QString error, QString success) {
  transcribing_ = running;
  progress_ = std::move(progress);
  error_ = std::move(error);
  success_ = std::move(success);
  if (!running) progressPoll_.stop();
  emit fileChanged();
}

void SettingsModel::transcribeFile(const QString& pathOrUrl) {
  if (pathOrUrl.isEmpty() || !fileChoiceEnabled()) return;
  const auto audio = localPath(pathOrUrl);
  unsaved_.reset();
  setFileState(true, "Loading model...", {}, {});
  QPointer<SettingsModel> self(this);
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
    auto transcribe = [self, audio, fail](bool withSpeakers) {
      if (!self || !self->service_) return;
      self->setFileState(true, "Transcribing audio... 0%", {}, {});
      self->progressPoll_.start();
      self->service_->transcribeFileWithDiarization(
          audio, withSpeakers,
          [self, audio, fail](std::optional<TranscriptionResult> result, std::exception_ptr error) {
            if (!self) return;
            self->progressPoll_.stop();
            if (error || !result) {
              fail(error ? foundation::describeError(error) : "Il modello di trascrizione non è caricato");
              return;
            }
            self->finishRun(audio, std::move(*result));
          });
    };
    if (self->service_->isDiarizationEnabled()) {
      self->setFileState(true, "Preparing diarization models...", {}, {});
      self->service_->ensureDiarizationReady([transcribe](bool ready) { transcribe(ready); });
    } else {
      transcribe(false);
    }
  });
}

void SettingsModel::finishRun(const std::filesystem::path& audio, TranscriptionResult result) {
  setFileState(true, "Saving transcription...", {}, {});
  PendingTranscript transcript{result.toMarkdown(audio.stem().string()), SettingsRules::markdownPath(audio)};
  std::error_code ec;
  if (std::filesystem::exists(transcript.target, ec)) {
    clash_ = std::move(transcript);
    emit fileChanged();
    return;
  }
  save(std::move(transcript), SaveMode::plain);
}

void SettingsModel::resolveClash(const QString& choice) {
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
    unsaved_ = std::move(transcript);
    setFileState(false, {}, QString::fromStdString(text), {});
  }
}

void SettingsModel::saveUnsavedTranscript(const QString& pathOrUrl) {
  if (!unsaved_ || pathOrUrl.isEmpty()) return;
  PendingTranscript transcript = std::move(*unsaved_);
  unsaved_.reset();
  transcript.target = localPath(pathOrUrl);
  save(std::move(transcript), SaveMode::overwrite);  // the save dialog has asked about a clash
}

// --- advanced ---

void SettingsModel::exportDiagnostics() {
  try {
    const auto file = SessionLogger::shared().saveLogFile(manager_.outputFolder());
    exportMessage_ = "Exported: " + QString::fromStdString(file.filename().string());
    reveal_(QString::fromStdString(file.string()));
  } catch (...) {
    exportMessage_ =
        "Export failed: " + QString::fromStdString(foundation::describeError(std::current_exception()));
  }
  emit exportChanged();
}

double SettingsModel::microphoneGain() const {
  return manager_.microphoneGain();
}

void SettingsModel::setMicrophoneGain(double gain) {
  if (gain == manager_.microphoneGain()) return;
  manager_.setMicrophoneGain(gain);
  emit gainChanged();
}

QString SettingsModel::versionLine() const {
  return q(SettingsRules::versionText(QCoreApplication::applicationVersion().toStdString(), TONWICK_BUILD));
}

}  // namespace Tonwick
