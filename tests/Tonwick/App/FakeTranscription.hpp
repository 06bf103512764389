#pragma once
// Stands in for the live transcription service where the views only read its state (the speech engine
// cannot run inside a window test): the same property names, set by the test.

#include <QObject>
#include <QString>
#include <QTimer>
#include <chrono>

#include "Tonwick/Services/Transcription/TranscriptionServicing.hpp"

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

// Stands in for the transcription service where a stop's speaker labelling matters and the speech and
// diarization engines cannot run inside a window test: live transcription that yields one segment, speaker
// labels switched on, and models whose preparation takes `preparation` and then fails (as offline), with the
// service's states and texts.
class FakeSpeakerService : public QObject,
                           public Tonwick::TranscriptionServicing,
                           Tonwick::LiveAudioResampling {
  Q_OBJECT
  Q_PROPERTY(bool isLiveTranscriptionEnabled READ isLiveTranscriptionEnabled NOTIFY changed)
  Q_PROPERTY(QString state MEMBER state NOTIFY changed)
  Q_PROPERTY(QString stateMessage MEMBER stateMessage NOTIFY changed)
  Q_PROPERTY(QString currentText MEMBER currentText NOTIFY changed)
  Q_PROPERTY(bool isModelLoaded MEMBER isModelLoaded NOTIFY changed)
  Q_PROPERTY(QString diarizationState MEMBER diarizationState NOTIFY diarizationChanged)
  Q_PROPERTY(QString diarizationStateMessage MEMBER diarizationStateMessage NOTIFY diarizationChanged)
  Q_PROPERTY(QString speakerLabelling MEMBER speakerLabelling NOTIFY changed)
  Q_PROPERTY(QString speakerLabellingMessage MEMBER speakerLabellingMessage NOTIFY changed)

 public:
  std::chrono::milliseconds preparation{1500};
  QString failure = "Impossibile preparare i modelli: no answer from the model hub";
  QString state = "ready";
  QString stateMessage;
  QString currentText = "Hello world";
  bool isModelLoaded = true;
  QString diarizationState = "idle";
  QString diarizationStateMessage;
  QString speakerLabelling = "idle";
  QString speakerLabellingMessage;
  int preparations = 0;

  bool isLiveTranscriptionEnabled() const override { return true; }
  bool isDiarizationEnabled() const override { return true; }
  bool isDiarizationReady() const override { return false; }
  Tonwick::LiveAudioResampling& audioResampler() override { return *this; }
  void configureInputFormat(const audio::Format&) override {}
  void receiveBuffer(const audio::PCMBuffer&) override {}
  std::optional<std::uint64_t> startLiveTranscription(std::function<void()> done) override {
    state = "transcribing";
    emit changed();
    if (done) done();
    return 1;
  }
  void stopLiveTranscription(std::function<void()> done) override {
    state = "ready";
    emit changed();
    if (done) done();
  }
  std::optional<Tonwick::TranscriptionResult> getResult(std::uint64_t) const override {
    Tonwick::TranscriptionResult result;
    result.text = "Hello world";
    result.segments.push_back({"A", "Hello world", 0.0, 1.0, {}, {}, {}});
    result.audioDuration = 1.0;
    return result;
  }
  // The speaker models cannot be had: after `preparation` the transcript comes back without speakers.
  void labelRecordingSpeakers(
      Tonwick::TranscriptionResult transcript, const std::filesystem::path&,
      std::function<void(Tonwick::TranscriptionResult, SpeakerLabelling)> done) override {
    ++preparations;
    speakerLabelling = "labelling";
    emit changed();
    QTimer::singleShot(preparation, this, [this, transcript = std::move(transcript), done]() mutable {
      speakerLabelling = "withoutSpeakers";
      speakerLabellingMessage = failure;
      emit changed();
      done(std::move(transcript), {SpeakerLabelling::Outcome::modelsNotReady, failure.toStdString()});
    });
  }

 signals:
  void changed();
  void diarizationChanged();
};

}  // namespace apptest
