#pragma once
// What the settings window shows and does, over the recording manager, the diagnostic log and the
// transcription service (absent when it is not built). The QML tabs only lay out; the rules are in
// Tonwick/Models/SettingsRules, and every change is written at once through the services.

#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <QUrl>
#include <QVariantList>
#include <functional>
#include <map>
#include <optional>

#include "Tonwick/Models/SettingsRules.hpp"
#include "Tonwick/Services/Transcription/ParlatrixManager.hpp"
#include "Tonwick/Services/Transcription/TranscriptionResult.hpp"

namespace Tonwick {

class RecordingManager;
class TranscriptionService;

class SettingsModel : public QObject {
  Q_OBJECT
  // Quality tab.
  Q_PROPERTY(QVariantList presets READ presets CONSTANT)
  Q_PROPERTY(QString selectedPreset READ selectedPreset WRITE setSelectedPreset NOTIFY formatChanged)
  Q_PROPERTY(QVariantList badges READ badges NOTIFY formatChanged)
  // Custom format editor: indexes into the picker items.
  Q_PROPERTY(int pickerFormat READ pickerFormat NOTIFY pickersChanged)
  Q_PROPERTY(int pickerRate READ pickerRate NOTIFY pickersChanged)
  Q_PROPERTY(int pickerDepth READ pickerDepth NOTIFY pickersChanged)
  Q_PROPERTY(int pickerChannels READ pickerChannels NOTIFY pickersChanged)
  Q_PROPERTY(QStringList rateItems READ rateItems NOTIFY pickersChanged)
  Q_PROPERTY(QString rateWarning READ rateWarning NOTIFY pickersChanged)
  Q_PROPERTY(QString formatNote READ formatNote NOTIFY pickersChanged)
  // Output tab.
  Q_PROPERTY(QString outputPath READ outputPath NOTIFY outputChanged)
  // The stored template recordings are named by.
  Q_PROPERTY(QString filenameTemplate READ filenameTemplate WRITE setFilenameTemplate NOTIFY outputChanged)
  // Why the folder last chosen was refused (empty when it was taken).
  Q_PROPERTY(QString outputError READ outputError NOTIFY outputChanged)
  // Where the folder and file dialogs open: the recordings folder (or its nearest existing parent) and
  // the folder of the last file transcribed; the home folder when there is none.
  Q_PROPERTY(QUrl outputFolderUrl READ outputFolderUrl NOTIFY outputChanged)
  Q_PROPERTY(QUrl audioFolderUrl READ audioFolderUrl NOTIFY fileChanged)
  // Transcription tab.
  Q_PROPERTY(QObject* transcription READ transcription CONSTANT)
  Q_PROPERTY(QVariantList languages READ languages CONSTANT)
  Q_PROPERTY(bool isTranscribingFile READ isTranscribingFile NOTIFY fileChanged)
  Q_PROPERTY(QString fileProgress READ fileProgress NOTIFY fileChanged)
  Q_PROPERTY(QString fileError READ fileError NOTIFY fileChanged)
  Q_PROPERTY(QString fileSuccess READ fileSuccess NOTIFY fileChanged)
  Q_PROPERTY(bool hasUnsavedTranscript READ hasUnsavedTranscript NOTIFY fileChanged)
  Q_PROPERTY(bool fileChoiceEnabled READ fileChoiceEnabled NOTIFY fileChanged)
  Q_PROPERTY(QString clashMessage READ clashMessage NOTIFY fileChanged)
  Q_PROPERTY(QString clashInformative READ clashInformative NOTIFY fileChanged)
  Q_PROPERTY(bool clashPending READ clashPending NOTIFY fileChanged)
  // Speech-model picker.
  Q_PROPERTY(QVariantList modelRows READ modelRows NOTIFY pickerChanged)
  Q_PROPERTY(bool recording READ recording NOTIFY pickerChanged)
  Q_PROPERTY(bool isLoadingModels READ isLoadingModels NOTIFY pickerChanged)
  Q_PROPERTY(bool isChangingModel READ isChangingModel NOTIFY pickerChanged)
  Q_PROPERTY(bool modelBusy READ modelBusy NOTIFY pickerChanged)
  Q_PROPERTY(QString modelError READ modelError NOTIFY pickerChanged)
  Q_PROPERTY(bool isAddingRepo READ isAddingRepo NOTIFY pickerChanged)
  Q_PROPERTY(QString addRepoError READ addRepoError NOTIFY pickerChanged)
  // The selected model's name as the list shows it ("Tiny"), or its stored variant.
  Q_PROPERTY(QString activeModelName READ activeModelName NOTIFY pickerChanged)
  // "Download Now" of the speaker models: running (the service's own preparation counts too) and the
  // last failure of the button's preparation.
  Q_PROPERTY(bool isPreparingDiarization READ isPreparingDiarization NOTIFY diarizationChanged)
  Q_PROPERTY(QString diarizationError READ diarizationError NOTIFY diarizationChanged)
  // The speaker models are whole in their folder (downloaded, or placed by hand), read with the list.
  Q_PROPERTY(bool diarizationModelsOnDisk READ diarizationModelsOnDisk NOTIFY diarizationChanged)
  // A speaker-model set on disk that cannot load: the file at fault, in words; empty otherwise.
  Q_PROPERTY(QString diarizationModelsFault READ diarizationModelsFault NOTIFY diarizationChanged)
  // Advanced tab.
  Q_PROPERTY(QString exportMessage READ exportMessage NOTIFY exportChanged)
  Q_PROPERTY(bool exportSucceeded READ exportSucceeded NOTIFY exportChanged)
  Q_PROPERTY(bool hasDiagnosticLog READ hasDiagnosticLog NOTIFY exportChanged)
  Q_PROPERTY(double microphoneGain READ microphoneGain WRITE setMicrophoneGain NOTIFY gainChanged)
  // About tab.
  Q_PROPERTY(QString versionLine READ versionLine CONSTANT)
  Q_PROPERTY(QString versionTitle READ versionTitle CONSTANT)
  Q_PROPERTY(QString buildLine READ buildLine CONSTANT)
  Q_PROPERTY(QString copyrightLine READ copyrightLine CONSTANT)

 public:
  SettingsModel(RecordingManager& manager, QObject* transcription, QObject* parent = nullptr);

  QVariantList presets() const;
  QString selectedPreset() const;
  void setSelectedPreset(const QString& raw);
  QVariantList badges() const;

  int pickerFormat() const;
  int pickerRate() const;
  int pickerDepth() const;
  int pickerChannels() const;
  QStringList rateItems() const;
  QString rateWarning() const;
  QString formatNote() const { return note_; }
  // Copies the current format into the pickers; writes nothing.
  Q_INVOKABLE void loadPickers();
  // A picker's choice: "format", "rate", "depth" or "channels" with the item's index.
  Q_INVOKABLE void choose(const QString& picker, int index);
  // The Advanced tab's own pickers, which store nothing until applied. The effective format as indexes
  // ("format", "rate" into ratesFor(format), "depth", "channels") and whether the stored preset is custom
  // ("custom").
  Q_INVOKABLE QVariantMap advancedPickers() const;
  Q_INVOKABLE QStringList ratesFor(int formatIndex) const;
  // The sample-rate warning for a rate index of a format's list (empty when none).
  Q_INVOKABLE QString rateWarningFor(int formatIndex, int rateIndex) const;
  // Stores the four choices as the custom format (AAC at the default bit rate) and selects the custom preset.
  Q_INVOKABLE void applyCustomFormat(int formatIndex, int rateIndex, int depthIndex, int channelsIndex);

  // The window was opened: every tab starts afresh (pickers, model list, diagnostic log, messages).
  Q_INVOKABLE void windowOpened();

  QString outputPath() const;
  QString outputError() const { return outputError_; }
  QUrl outputFolderUrl() const;
  QUrl audioFolderUrl() const;
  // Stores the folder when recordings can be saved there; otherwise keeps the old one and says why.
  Q_INVOKABLE void setOutputFolder(const QString& pathOrUrl);
  Q_INVOKABLE QString exampleName(const QString& filenameTemplate) const;
  QString filenameTemplate() const;
  void setFilenameTemplate(const QString& filenameTemplate);
  Q_INVOKABLE void copyToClipboard(const QString& text) const;

  QObject* transcription() const;
  QVariantList languages() const;
  Q_INVOKABLE QString promptPreview(const QString& language) const;
  Q_INVOKABLE int maximumFloor(int minimum) const { return SettingsRules::maximumRange(minimum).first; }

  // File transcription: load the model (and the speaker models when switched on), transcribe, save the
  // Markdown beside the file; a clash waits for resolveClash("rename" | "overwrite" | "cancel").
  bool isTranscribingFile() const { return transcribing_; }
  QString fileProgress() const { return progress_; }
  QString fileError() const { return error_; }
  QString fileSuccess() const { return success_; }
  bool hasUnsavedTranscript() const { return unsaved_.has_value(); }
  bool fileChoiceEnabled() const;
  bool clashPending() const { return clash_.has_value(); }
  QString clashMessage() const;
  QString clashInformative() const;
  Q_INVOKABLE void transcribeFile(const QString& pathOrUrl);
  Q_INVOKABLE void resolveClash(const QString& choice);
  // Saves a transcript that could not be written beside its audio file.
  Q_INVOKABLE void saveUnsavedTranscript(const QString& pathOrUrl);

  // The speech-model picker: its own snapshot of the model list (the newest reload wins), the rows
  // computed by SettingsRules::modelRow, and the actions with their outcomes.
  QVariantList modelRows() const;
  bool recording() const;
  bool isLoadingModels() const { return loadingModels_; }
  bool isChangingModel() const { return changingModel_; }
  // A load or change runs: the header's spinner and the initializing row with its Cancel.
  bool modelBusy() const;
  QString modelError() const { return modelError_; }
  bool isAddingRepo() const { return addingRepo_; }
  QString addRepoError() const { return addRepoError_; }
  QString activeModelName() const;
  bool isPreparingDiarization() const;
  QString diarizationError() const { return diarizationError_; }
  bool diarizationModelsOnDisk() const { return diarizationModelsOnDisk_; }
  QString diarizationModelsFault() const { return diarizationModelsFault_; }
  Q_INVOKABLE void prepareDiarization();
  Q_INVOKABLE void loadModels();
  Q_INVOKABLE void selectModel(const QString& variant);
  Q_INVOKABLE void downloadModel(const QString& variant);
  // A delete that leaves files (a model placed by hand, the user's files in a downloaded one) says in the
  // model's row what stays and where.
  Q_INVOKABLE void deleteModel(const QString& variant);
  // Shows a model's folder (or a folder in it) from its row in the file manager.
  Q_INVOKABLE void showModelFolder(const QString& folder);
  // The initializing row's Cancel: resets the service (a running download stops, its files go).
  Q_INVOKABLE void cancelModelChange();
  // The field's text; blanks and tabs around it are dropped, an empty text does nothing.
  Q_INVOKABLE void addCustomRepo(const QString& text);
  Q_INVOKABLE void removeCustomModel(const QString& repository);

  QString exportMessage() const { return exportMessage_; }
  bool exportSucceeded() const { return exportSucceeded_; }
  // Whether the session log had entries when the Advanced tab was last shown (refreshDiagnostics()).
  bool hasDiagnosticLog() const { return hasDiagnosticLog_; }
  Q_INVOKABLE void refreshDiagnostics();
  // Writes the session log into the recordings folder ("Saved: <name>" or "Export failed: <reason>").
  Q_INVOKABLE void exportDiagnostics();
  double microphoneGain() const;
  void setMicrophoneGain(double gain);

  QString versionLine() const;
  QString versionTitle() const;
  QString buildLine() const;
  QString copyrightLine() const;

  // Shows a saved file in the file manager (tests watch it instead).
  void setReveal(std::function<void(const QString&)> reveal) { reveal_ = std::move(reveal); }

 signals:
  void formatChanged();
  void pickersChanged();
  void outputChanged();
  void fileChanged();
  void exportChanged();
  void gainChanged();
  void pickerChanged();
  void diarizationChanged();
  // A repository was added: the field empties.
  void repositoryAdded();

 private:
  struct PendingTranscript {
    std::string markdown;
    std::filesystem::path target;
  };
  void setFileState(bool running, QString progress, QString error, QString success);
  enum class SaveMode { plain, overwrite, numbered };
  void save(PendingTranscript transcript, SaveMode mode);
  void finishRun(const std::filesystem::path& audio, TranscriptionResult result);

  RecordingManager& manager_;
  QPointer<TranscriptionService> service_;
  SettingsRules::Pickers pickers_;
  QString note_;
  bool transcribing_ = false;
  QString progress_, error_, success_;
  std::optional<PendingTranscript> clash_;
  std::optional<PendingTranscript> unsaved_;
  QTimer progressPoll_;
  std::vector<ModelInfo> availableModels_;
  std::uint64_t modelsReload_ = 0;  // the newest reload started; older answers are dropped
  bool loadingModels_ = true;
  bool changingModel_ = false;
  bool addingRepo_ = false;
  QString modelError_, addRepoError_;
  // What the last delete of a model left, by variant: the row's line and the folder it names.
  struct DeleteNote {
    QString text, folder;
  };
  std::map<std::string, DeleteNote> deleteNotes_;
  QString outputError_;
  std::filesystem::path lastAudioFolder_;
  bool preparingDiarization_ = false;
  QString diarizationError_;
  bool diarizationModelsOnDisk_ = false;
  QString diarizationModelsFault_;
  // Looks at the speaker models on disk again; true when what the card shows changed.
  bool lookAtDiarizationModels();
  QString exportMessage_;
  bool exportSucceeded_ = false;
  bool hasDiagnosticLog_ = false;
  std::function<void(const QString&)> reveal_;
};

}  // namespace Tonwick
