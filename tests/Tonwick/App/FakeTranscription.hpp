#pragma once
// Stands in for the live transcription service where the views only read its state (the speech engine
// cannot run inside a window test): the same property names, set by the test.

#include <QObject>
#include <QString>

namespace apptest {

class FakeTranscription : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool isLiveTranscriptionEnabled READ live WRITE setLive NOTIFY changed)
  Q_PROPERTY(QString state MEMBER state NOTIFY changed)
  Q_PROPERTY(QString stateMessage MEMBER stateMessage NOTIFY changed)
  Q_PROPERTY(QString currentText MEMBER currentText NOTIFY changed)
  Q_PROPERTY(bool isModelLoaded MEMBER isModelLoaded NOTIFY changed)
  Q_PROPERTY(QString liveNotice MEMBER liveNotice NOTIFY changed)
  Q_PROPERTY(QString speakerLabelling MEMBER speakerLabelling NOTIFY changed)
  Q_PROPERTY(QString speakerLabellingMessage MEMBER speakerLabellingMessage NOTIFY changed)

 public:
  bool live() const { return live_; }
  void setLive(bool on) {
    live_ = on;
    emit changed();
  }
  // Why the recording's live transcription is not running; how its speaker labels went.
  void setNotices(const QString& notice, const QString& labelling = "idle", const QString& message = {}) {
    liveNotice = notice;
    speakerLabelling = labelling;
    speakerLabellingMessage = message;
    emit changed();
  }
  void set(const QString& newState, const QString& text = {}, const QString& message = {}) {
    state = newState;
    currentText = text;
    stateMessage = message;
    emit changed();
  }

  QString state = "idle";
  QString stateMessage;
  QString currentText;
  bool isModelLoaded = true;
  QString liveNotice;
  QString speakerLabelling = "idle";
  QString speakerLabellingMessage;

 signals:
  void changed();

 private:
  bool live_ = false;
};

}  // namespace apptest
