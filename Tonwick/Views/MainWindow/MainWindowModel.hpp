#pragma once
// What the main window shows and does, over the recording manager, the source list and the live
// transcription service. The QML view only lays out; every value comes from here and every command
// goes through here to the services.
//
// The transcription service is read through its properties (isLiveTranscriptionEnabled, state,
// stateMessage, currentText, isModelLoaded, liveNotice, speakerLabelling, speakerLabellingMessage) and
// may be absent.

#include <QColor>
#include <QElapsedTimer>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <QVariantList>
#include <functional>
#include <optional>
#include <string>

#include "Tonwick/Models/MainWindowRules.hpp"

namespace Tonwick {

class RecordingManager;
class SourceDiscoveryService;

class MainWindowModel : public QObject {
  Q_OBJECT
  // Source picker.
  Q_PROPERTY(bool hasSource READ hasSource NOTIFY changed)
  Q_PROPERTY(QString sourceId READ sourceId NOTIFY changed)
  Q_PROPERTY(QString sourceTitle READ sourceTitle NOTIFY changed)
  Q_PROPERTY(QString sourceTypeLabel READ sourceTypeLabel NOTIFY changed)
  Q_PROPERTY(QString sourceIcon READ sourceIcon NOTIFY changed)
  Q_PROPERTY(QString searchText READ searchText WRITE setSearchText NOTIFY changed)
  Q_PROPERTY(QVariantList applications READ applications NOTIFY changed)
  Q_PROPERTY(QVariantMap systemAudio READ systemAudio CONSTANT)
  Q_PROPERTY(bool isRefreshing READ isRefreshing NOTIFY changed)
  // Microphone strip.
  Q_PROPERTY(bool showsMicrophoneStrip READ showsMicrophoneStrip NOTIFY changed)
  Q_PROPERTY(bool microphoneEnabled READ microphoneEnabled WRITE setMicrophoneEnabled NOTIFY changed)
  Q_PROPERTY(QString microphoneShortName READ microphoneShortName NOTIFY changed)
  Q_PROPERTY(bool hasMicrophone READ hasMicrophone NOTIFY changed)
  Q_PROPERTY(QVariantList microphones READ microphones NOTIFY changed)
  Q_PROPERTY(double microphoneVolume READ microphoneVolume WRITE setMicrophoneVolume NOTIFY changed)
  Q_PROPERTY(QString volumeIcon READ volumeIcon NOTIFY changed)
  Q_PROPERTY(int volumePercent READ volumePercent NOTIFY changed)
  Q_PROPERTY(double microphoneLevel READ microphoneLevel NOTIFY levelsChanged)
  Q_PROPERTY(QColor microphoneLevelColor READ microphoneLevelColor NOTIFY levelsChanged)
  // Levels and time.
  Q_PROPERTY(double leftLevel READ leftLevel NOTIFY levelsChanged)
  Q_PROPERTY(double rightLevel READ rightLevel NOTIFY levelsChanged)
  Q_PROPERTY(QColor levelTint READ levelTint NOTIFY levelsChanged)
  Q_PROPERTY(bool hasLevelTint READ hasLevelTint NOTIFY levelsChanged)
  Q_PROPERTY(QString levelsAccessibleValue READ levelsAccessibleValue NOTIFY levelsChanged)
  Q_PROPERTY(QString formattedTime READ formattedTime NOTIFY durationChanged)
  Q_PROPERTY(QString accessibleTime READ accessibleTime NOTIFY durationChanged)
  Q_PROPERTY(double duration READ duration NOTIFY durationChanged)
  // Recording.
  Q_PROPERTY(bool isRecording READ isRecording NOTIFY changed)
  Q_PROPERTY(bool isBusy READ isBusy NOTIFY changed)
  Q_PROPERTY(bool recordEnabled READ recordEnabled NOTIFY changed)
  Q_PROPERTY(QString customLabel READ customLabel WRITE setCustomLabel NOTIFY changed)
  Q_PROPERTY(int contentHeight READ contentHeight NOTIFY changed)
  Q_PROPERTY(bool hasSavedFile READ hasSavedFile NOTIFY changed)
  Q_PROPERTY(QString savedFilePath READ savedFilePath NOTIFY changed)
  // While a stop finishes the transcript: what it is doing (empty: nothing worth saying).
  Q_PROPERTY(QString stopStatusText READ stopStatusText NOTIFY changed)
  // After a stop that saved the transcript without speaker labels: why (empty otherwise).
  Q_PROPERTY(QString speakerNotice READ speakerNotice NOTIFY changed)
  // Where the saved recording's transcript is, when that is not the file of the recording's name.
  Q_PROPERTY(QString transcriptNotice READ transcriptNotice NOTIFY changed)
  // "Show in File Manager" found no file manager: the text that says so, with the path (empty otherwise).
  Q_PROPERTY(QString revealFailure READ revealFailure NOTIFY changed)
  // "Recording saved", or why its transcript has no speakers.
  Q_PROPERTY(QString savedFileText READ savedFileText NOTIFY transcriptionChanged)
  Q_PROPERTY(bool showError READ showError NOTIFY changed)
  Q_PROPERTY(QString errorMessage READ errorMessage NOTIFY changed)
  // The alert's title: "Recording Saved Again" for the notice that a recording was saved again under a
  // new name (not a failure), else "Recording Error".
  Q_PROPERTY(QString errorTitle READ errorTitle NOTIFY changed)
  // Quick settings.
  Q_PROPERTY(QString presetName READ presetName NOTIFY changed)
  Q_PROPERTY(QString presetSummary READ presetSummary NOTIFY changed)
  Q_PROPERTY(QString presetIcon READ presetIcon NOTIFY changed)
  Q_PROPERTY(QString presetColour READ presetColour NOTIFY changed)
  // Live transcription.
  Q_PROPERTY(bool transcriptionAvailable READ transcriptionAvailable NOTIFY transcriptionChanged)
  Q_PROPERTY(bool liveTranscriptionEnabled READ liveTranscriptionEnabled WRITE setLiveTranscriptionEnabled
                 NOTIFY transcriptionChanged)
  Q_PROPERTY(QString liveStatusText READ liveStatusText NOTIFY transcriptionChanged)
  Q_PROPERTY(QString liveStatusColour READ liveStatusColour NOTIFY transcriptionChanged)
  Q_PROPERTY(bool liveLoading READ liveLoading NOTIFY transcriptionChanged)
  Q_PROPERTY(bool liveTranscribing READ liveTranscribing NOTIFY transcriptionChanged)
  Q_PROPERTY(QString transcriptText READ transcriptText NOTIFY transcriptionChanged)

 public:
  MainWindowModel(RecordingManager& manager, SourceDiscoveryService& sources,
                  QObject* transcription = nullptr, QObject* parent = nullptr);

  bool hasSource() const;
  QString sourceId() const;
  QString sourceTitle() const;
  QString sourceTypeLabel() const;
  QString sourceIcon() const;
  QString searchText() const { return searchText_; }
  void setSearchText(const QString& text);
  QVariantList applications() const;
  QVariantMap systemAudio() const;
  bool isRefreshing() const;

  bool showsMicrophoneStrip() const;
  bool microphoneEnabled() const;
  void setMicrophoneEnabled(bool on);
  QString microphoneShortName() const;
  bool hasMicrophone() const;
  QVariantList microphones() const;
  double microphoneVolume() const;
  void setMicrophoneVolume(double volume);
  QString volumeIcon() const;
  int volumePercent() const;
  double microphoneLevel() const;
  QColor microphoneLevelColor() const;

  double leftLevel() const;
  double rightLevel() const;
  QColor levelTint() const;
  bool hasLevelTint() const;
  QString levelsAccessibleValue() const;
  QString formattedTime() const;
  QString accessibleTime() const;
  double duration() const;

  bool isRecording() const;
  bool isBusy() const;
  bool recordEnabled() const;
  QString customLabel() const;
  void setCustomLabel(const QString& label);
  int contentHeight() const;
  bool hasSavedFile() const;
  QString savedFilePath() const;
  QString stopStatusText() const;
  QString speakerNotice() const { return speakerNotice_; }
  QString transcriptNotice() const;
  QString revealFailure() const { return revealFailure_; }
  QString savedFileText() const;
  bool showError() const { return showError_; }
  QString errorMessage() const;
  QString errorTitle() const;

  QString presetName() const;
  QString presetSummary() const;
  QString presetIcon() const;
  QString presetColour() const;

  bool transcriptionAvailable() const { return transcription_ != nullptr; }
  bool liveTranscriptionEnabled() const;
  void setLiveTranscriptionEnabled(bool on);
  QString liveStatusText() const;
  QString liveStatusColour() const;
  bool liveLoading() const;
  bool liveTranscribing() const;
  QString transcriptText() const;
  QObject* transcriptionService() const { return transcription_; }
  // Whether the settings window's file transcription runs: the service's state then belongs to it, and
  // the live-transcription card does not show it.
  void setFileTranscriptionSource(std::function<bool()> running) { fileRunning_ = std::move(running); }

  // The start-up task: refresh the lists, restore the stored microphone, refresh every 5 seconds.
  Q_INVOKABLE void start();
  // The window's content went away: the refreshes stop.
  Q_INVOKABLE void stop();
  Q_INVOKABLE void chooseSource(const QString& id);
  Q_INVOKABLE void chooseMicrophone(const QString& uid);
  Q_INVOKABLE void refreshSources();
  // The record button: stops a running recording, else starts one. Ignored while a start or stop is
  // under way, so a second click never starts a second capture or re-enters the stop, and within the
  // desktop's double-click interval after it started or stopped a recording, so the second click of a
  // double click on Record stops nothing, and on Stop starts nothing, even when the start or stop has ended
  // between the clicks.
  Q_INVOKABLE void toggleRecording();
  Q_INVOKABLE void stopRecording();
  Q_INVOKABLE void revealSavedFile();
  Q_INVOKABLE void acknowledgeRevealFailure();
  // The error alert's "OK".
  Q_INVOKABLE void acknowledgeError();

 signals:
  void changed();
  void levelsChanged();
  void durationChanged();
  void transcriptionChanged();

 private:
  std::optional<AudioSource> findSource(const QString& id) const;
  MainWindowRules::LiveState liveState() const;
  MainWindowRules::LiveState serviceState() const;
  bool showsStaleSession() const;
  void updateBusy();

 private slots:
  void transcriptionStateChanged();
  void diarizationStateChanged();
  // A start or a stop began or ended.
  void phaseChanged();

 private:
  RecordingManager& manager_;
  SourceDiscoveryService& sources_;
  QPointer<QObject> transcription_;
  QString searchText_;
  bool showError_ = false;
  bool busy_ = false;
  QElapsedTimer toggleClicked_;  // since toggleRecording() last started or stopped a recording
  int toggleInterval_ = 0;       // the double-click interval then
  bool previousMicrophoneEnabled_ = false;
  std::function<bool()> fileRunning_;
  bool stateFromFile_ = false;
  // The session a start began over: its file and time are the last recording's, not this attempt's.
  std::optional<std::string> staleSession_;
  bool stopping_ = false;
  bool stopLabelled_ = false;  // the stop under way has begun its own speaker labelling
  QString speakerNotice_;
  QString revealFailure_;
};

}  // namespace Tonwick
