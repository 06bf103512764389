#pragma once
// What the settings window shows and does, over the recording manager, the diagnostic log and the
// transcription service (absent when it is not built). The QML tabs only lay out; the rules are in
// Tonwick/Models/SettingsRules, and every change is written at once through the services.

#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <QVariantList>
#include <functional>
#include <optional>

#include "Tonwick/Models/SettingsRules.hpp"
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
  // Advanced tab.
  Q_PROPERTY(QString exportMessage READ exportMessage NOTIFY exportChanged)
  Q_PROPERTY(double microphoneGain READ microphoneGain WRITE setMicrophoneGain NOTIFY gainChanged)
  // About tab.
  Q_PROPERTY(QString versionLine READ versionLine CONSTANT)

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

  QString outputPath() const;
  Q_INVOKABLE void setOutputFolder(const QString& pathOrUrl);
  Q_INVOKABLE QString exampleName(const QString& filenameTemplate) const;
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

  QString exportMessage() const { return exportMessage_; }
  Q_INVOKABLE void exportDiagnostics();
  double microphoneGain() const;
  void setMicrophoneGain(double gain);

  QString versionLine() const;

  // Shows a saved file in the file manager (tests watch it instead).
  void setReveal(std::function<void(const QString&)> reveal) { reveal_ = std::move(reveal); }

 signals:
  void formatChanged();
  void pickersChanged();
  void outputChanged();
  void fileChanged();
  void exportChanged();
  void gainChanged();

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
  QString exportMessage_;
  std::function<void(const QString&)> reveal_;
};

}  // namespace Tonwick
