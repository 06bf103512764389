#pragma once
// The first-run guide over the permission service: the current card, the wait for a permission (one
// check a second, at most 30) and "Skip for Now". While the sound-server card shows, the server is also
// looked for once a second on its own, so the guide goes on as soon as the server answers, without the
// button being pressed.

#include <QObject>
#include <QPointer>
#include <QTimer>
#include <chrono>

#include "Tonwick/Models/OnboardingFlow.hpp"

namespace Tonwick {

class PermissionService;

class OnboardingModel : public QObject {
  Q_OBJECT
  Q_PROPERTY(int currentStep READ currentStep NOTIFY changed)
  Q_PROPERTY(int stepCount READ stepCount CONSTANT)
  Q_PROPERTY(bool isDone READ isDone NOTIFY changed)
  Q_PROPERTY(bool isChecking READ isChecking NOTIFY changed)
  Q_PROPERTY(QString title READ title NOTIFY changed)
  Q_PROPERTY(QString description READ description NOTIFY changed)
  Q_PROPERTY(QString note READ note NOTIFY changed)
  Q_PROPERTY(QString icon READ icon NOTIFY changed)
  Q_PROPERTY(QString colour READ colour NOTIFY changed)
  Q_PROPERTY(bool offersSkip READ offersSkip NOTIFY changed)
  Q_PROPERTY(QString buttonTitle READ buttonTitle CONSTANT)

 public:
  // `soundSettingsInstalled`: whether the card's button opens the desktop's sound settings.
  // `checkInterval`: the time between two checks (one second; tests shorten it).
  OnboardingModel(PermissionService& permissions, bool soundSettingsInstalled,
                  std::chrono::milliseconds checkInterval = std::chrono::seconds(1),
                  QObject* parent = nullptr);

  int currentStep() const { return flow_.currentStep(); }
  int stepCount() const { return OnboardingFlow::stepCount; }
  bool isDone() const { return flow_.isDone(); }
  bool isChecking() const { return checking_; }
  QString title() const { return q(card().title); }
  QString description() const { return q(card().description); }
  QString note() const { return q(card().note); }
  QString icon() const;
  QString colour() const { return q(card().colour); }
  bool offersSkip() const { return !isDone() && card().offersSkip; }
  QString buttonTitle() const { return q(OnboardingFlow::buttonTitle(soundSettings_)); }

  // The guide came on screen: checks both permissions and moves to the first one missing.
  Q_INVOKABLE void checkInitialPermissions();
  // The card's button: opens the sound settings (when installed) and waits for the permission.
  Q_INVOKABLE void requestPermission();
  Q_INVOKABLE void skip();
  // A card's permission arrived: the next card.
  void advance();

 signals:
  void changed();

 private:
  static QString q(const std::string& s) { return QString::fromStdString(s); }
  OnboardingFlow::Card card() const;
  void poll();
  void watchSoundServer();
  void checkStep(OnboardingFlow::Step step, std::function<void(bool)> done);

  PermissionService& permissions_;
  bool soundSettings_;
  OnboardingFlow flow_;
  bool checking_ = false;
  int checksLeft_ = 0;
  QTimer pollTimer_;
  QTimer watchTimer_;  // the sound-server card's own watch
  bool watchCheckRunning_ = false;
};

}  // namespace Tonwick
