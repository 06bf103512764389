/*
 * Adapts the recording manager, source discovery and an optional transcription object to the
 * properties and actions the main window binds to. Getters read live state from these three,
 * passing it through MainWindowRules, Theme and IconMap. The transcription object is reached only
 * by Qt property names, and when it is null the getters give fallback texts. The constructor maps
 * their change signals onto a few coarse notifications. Local state tracks the busy phase, the
 * session made stale when a start begins, whether a stop is under way and has seen labelling, and
 * whether the card's state comes from a file transcription.
 */
#include "Tonwick/Views/MainWindow/MainWindowModel.hpp"

#include <QColor>
#include <QGuiApplication>
#include <QIcon>
#include <QMetaProperty>
#include <QStyleHints>
#include <QVariantMap>
#include <algorithm>

#include "Tonwick/Managers/RecordingError.hpp"
#include "Tonwick/Managers/RecordingManager.hpp"
#include "Tonwick/Models/QualityPreset.hpp"
#include "Tonwick/Models/RecordingChrome.hpp"
#include "Tonwick/Models/TimeTexts.hpp"
#include "Tonwick/Services/Notifications/FileManagerReveal.hpp"
#include "Tonwick/Services/SourceDiscovery/SourceDiscoveryService.hpp"
#include "Tonwick/Theme/Theme.hpp"
#include "Tonwick/Views/IconMap.hpp"
#include "Tonwick/Views/ThemeTokens.hpp"

namespace Tonwick {

namespace {

QString q(const std::string& text) {
  return QString::fromStdString(text);
}

// "image://themeicon/<name>" for an application's own icon, else the bundled icon's address.
QString iconUrl(const AudioSource& source) {
  // A theme icon name that the current icon theme lacks falls back to the source's fallback symbol
  // rather than its own name. Other icon kinds pass their name to IconMap, which falls back to
  // "app" itself.
  const auto icon = source.icon();
  if (icon && icon->kind == SourceIcon::Kind::themeIcon) {
    if (QIcon::hasThemeIcon(q(icon->name))) return "image://themeicon/" + q(icon->name);
    return IconMap::url(q(source.fallbackSymbolName()));
  }
  return IconMap::url(q(icon ? icon->name : source.fallbackSymbolName()));
}

// One list entry, with the keys id, name, typeLabel and icon.
QVariantMap row(const AudioSource& source) {
  return {{"id", q(source.id())},
          {"name", q(source.displayName())},
          {"typeLabel", q(source.kindDescription())},
          {"icon", iconUrl(source)}};
}

// Properties whose notify signals are relayed as transcriptionChanged(). A name the object lacks,
// or one without a notify signal, is skipped when connecting.
const char* const transcriptionProperties[] = {"isLiveTranscriptionEnabled",
                                               "state",
                                               "stateMessage",
                                               "currentText",
                                               "isModelLoaded",
                                               "liveNotice",
                                               "speakerLabelling",
                                               "selectedModel",
                                               "models"};

}  // namespace

MainWindowModel::MainWindowModel(RecordingManager& manager, SourceDiscoveryService& sources,
                                 QObject* transcription, QObject* parent)
    : QObject(parent), manager_(manager), sources_(sources), transcription_(transcription) {
  // All of these collapse into the one changed() signal, so any of them re-announces the model as
  // a whole.
  for (auto signal : {&RecordingManager::selectedSourceChanged, &RecordingManager::customLabelChanged,
                      &RecordingManager::currentSessionChanged, &RecordingManager::microphoneEnabledChanged,
                      &RecordingManager::selectedMicrophoneChanged,
                      &RecordingManager::microphoneVolumeChanged, &RecordingManager::transcriptNoteChanged})
    connect(&manager_, signal, this, &MainWindowModel::changed);
  // Busy is refreshed first, so properties re-read after changed() see the settled phase. Duration
  // is announced too, because duration() depends on isRecording through showsStaleSession().
  connect(&manager_, &RecordingManager::isRecordingChanged, this, [this] {
    updateBusy();
    // Live transcription that could not start during the recording: the switch goes off with it.
    if (!manager_.isRecording() && !stateFromFile_ && serviceState() == MainWindowRules::LiveState::error &&
        liveTranscriptionEnabled())
      setLiveTranscriptionEnabled(false);
    emit changed();
    emit durationChanged();
  });
  connect(&manager_, &RecordingManager::lastErrorChanged, this, [this] {
    // Every error that arrives raises the alert; clearing it does not.
    if (manager_.lastError()) showError_ = true;
    updateBusy();
    emit changed();
  });
  // Levels and duration go out on their own signals rather than changed().
  connect(&manager_, &RecordingManager::audioLevelsChanged, this, &MainWindowModel::levelsChanged);
  connect(&manager_, &RecordingManager::microphoneLevelsChanged, this, &MainWindowModel::levelsChanged);
  connect(&manager_, &RecordingManager::recordingDurationChanged, this, &MainWindowModel::durationChanged);
  // A busy change goes to phaseChanged(), which sets busy_, stopping_ and the stale session
  // together.
  connect(&manager_, &RecordingManager::isBusyChanged, this, &MainWindowModel::phaseChanged);
  for (auto signal :
       {&SourceDiscoveryService::applicationsChanged, &SourceDiscoveryService::inputDevicesChanged,
        &SourceDiscoveryService::isRefreshingChanged})
    connect(&sources_, signal, this, &MainWindowModel::changed);
  connect(&manager_, &RecordingManager::microphoneEnabledChanged, this, [this] {
    // Switched on without a chosen microphone: the first listed one is taken.
    const bool on = manager_.microphoneEnabled();
    // This acts only when the switch goes from off to on. previousMicrophoneEnabled_ holds the
    // last value, so a repeated signal while the switch is already on selects nothing.
    if (on && !previousMicrophoneEnabled_ && !manager_.selectedMicrophone()) {
      const auto devices = MainWindowRules::availableMicrophones(sources_.inputDevices());
      if (!devices.empty()) manager_.setSelectedMicrophone(devices.front());
    }
    previousMicrophoneEnabled_ = on;
  });
  // Seeded here, so the first signal compares against the manager's state at construction rather
  // than the member's default.
  previousMicrophoneEnabled_ = manager_.microphoneEnabled();

  // Without a transcription object none of these connections is made.
  if (transcription_) {
    const QMetaObject* meta = transcription_->metaObject();
    // The relay is taken as a QMetaMethod so that it can be connected to notify signals found by
    // name at runtime. Having no parameters, it accepts any notify signal.
    const QMetaMethod relay = metaObject()->method(metaObject()->indexOfSignal("transcriptionChanged()"));
    for (const char* name : transcriptionProperties) {
      const int index = meta->indexOfProperty(name);
      if (index >= 0 && meta->property(index).hasNotifySignal())
        connect(transcription_, meta->property(index).notifySignal(), this, relay);
    }
    // Connects a property's notify signal to one of this object's slots by its signature. The
    // reference capture is used only within this constructor.
    const auto follow = [&](const char* property, const char* slot) {
      const int index = meta->indexOfProperty(property);
      if (index >= 0 && meta->property(index).hasNotifySignal())
        connect(transcription_, meta->property(index).notifySignal(), this,
                metaObject()->method(metaObject()->indexOfSlot(slot)));
    };
    // These settle the card and announce it again, after the relay above has announced the raw change.
    follow("state", "transcriptionStateChanged()");
    // diarizationState is not in the relay list, so its changes reach only
    // diarizationStateChanged().
    follow("diarizationState", "diarizationStateChanged()");
    follow("speakerLabelling", "diarizationStateChanged()");
  }
}

// Resolves an id from the view. System audio is checked separately, then applications, then input
// devices. The first match wins, and an unknown id gives none.
std::optional<AudioSource> MainWindowModel::findSource(const QString& id) const {
  const std::string wanted = id.toStdString();
  if (wanted == AudioSource::systemAudio().id()) return AudioSource::systemAudio();
  for (const auto* list : {&sources_.applications(), &sources_.inputDevices()})
    for (const auto& source : *list)
      if (source.id() == wanted) return source;
  return std::nullopt;
}

bool MainWindowModel::hasSource() const {
  return manager_.selectedSource().has_value();
}
QString MainWindowModel::sourceId() const {
  return hasSource() ? q(manager_.selectedSource()->id()) : QString();
}
QString MainWindowModel::sourceTitle() const {
  return hasSource() ? q(manager_.selectedSource()->displayName()) : QStringLiteral("Select Audio Source");
}
QString MainWindowModel::sourceTypeLabel() const {
  return hasSource() ? q(manager_.selectedSource()->kindDescription()) : QString();
}
QString MainWindowModel::sourceIcon() const {
  // With no source, a lighter grey waveform stands in.
  return hasSource() ? iconUrl(*manager_.selectedSource())
                     : IconMap::url("waveform", QColor(0xae, 0xae, 0xb2));
}

// Equal text returns early, so setting it again neither re-announces nor re-filters the list.
void MainWindowModel::setSearchText(const QString& text) {
  if (text == searchText_) return;
  searchText_ = text;
  emit changed();
}

QVariantList MainWindowModel::applications() const {
  QVariantList list;
  for (const auto& source :
       MainWindowRules::filteredApplications(sources_.applications(), searchText_.toStdString()))
    list.append(row(source));
  return list;
}

QVariantMap MainWindowModel::systemAudio() const {
  return row(AudioSource::systemAudio());
}
bool MainWindowModel::isRefreshing() const {
  return sources_.isRefreshing();
}

bool MainWindowModel::showsMicrophoneStrip() const {
  return MainWindowRules::showsMicrophoneStrip(manager_.selectedSource());
}
bool MainWindowModel::microphoneEnabled() const {
  return manager_.microphoneEnabled();
}
void MainWindowModel::setMicrophoneEnabled(bool on) {
  manager_.setMicrophoneEnabled(on);
}
QString MainWindowModel::microphoneShortName() const {
  return q(MainWindowRules::microphoneShortName(manager_.selectedMicrophone()));
}
bool MainWindowModel::hasMicrophone() const {
  return manager_.selectedMicrophone().has_value();
}

// Selection is matched by uid, so a device is marked selected even when its name differs from the
// stored one.
QVariantList MainWindowModel::microphones() const {
  QVariantList list;
  const auto& selected = manager_.selectedMicrophone();
  for (const auto& device : MainWindowRules::availableMicrophones(sources_.inputDevices()))
    list.append(QVariantMap{{"uid", q(device.uid)},
                            {"name", q(device.name)},
                            {"selected", selected && selected->uid == device.uid}});
  return list;
}

double MainWindowModel::microphoneVolume() const {
  return manager_.microphoneVolume();
}
void MainWindowModel::setMicrophoneVolume(double volume) {
  // The float cast narrows the double the view passes.
  manager_.setMicrophoneVolume(static_cast<float>(volume));
}
QString MainWindowModel::volumeIcon() const {
  // The rule's symbol name goes through IconMap::key, so the view always gets a bundled key.
  return IconMap::key(q(MainWindowRules::volumeIcon(manager_.microphoneVolume())));
}
int MainWindowModel::volumePercent() const {
  return MainWindowRules::volumePercent(manager_.microphoneVolume());
}
double MainWindowModel::microphoneLevel() const {
  const auto levels = manager_.microphoneLevels();
  // The bar shows the mean of both microphone channels. Left 0.8 and right 0.6 give 0.7, which
  // stays green because the orange threshold is strict.
  return Theme::micLevelFraction((levels.left + levels.right) * 0.5f);
}
QColor MainWindowModel::microphoneLevelColor() const {
  const auto levels = manager_.microphoneLevels();
  return toQColor(Theme::micLevelColor((levels.left + levels.right) * 0.5f));
}

double MainWindowModel::leftLevel() const {
  return manager_.audioLevels().left;
}
double MainWindowModel::rightLevel() const {
  return manager_.audioLevels().right;
}
QColor MainWindowModel::levelTint() const {
  const auto levels = manager_.audioLevels();
  const auto tint = Theme::levelTint(levels.left, levels.right);
  // With no tint the colour is fully transparent. hasLevelTint() tells that case apart.
  return tint ? toQColor(*tint) : QColor(Qt::transparent);
}
bool MainWindowModel::hasLevelTint() const {
  const auto levels = manager_.audioLevels();
  return Theme::levelTint(levels.left, levels.right).has_value();
}
QString MainWindowModel::levelsAccessibleValue() const {
  const auto levels = manager_.audioLevels();
  return q(TimeTexts::levelsAccessibilityValue(levels.left, levels.right));
}
QString MainWindowModel::formattedTime() const {
  return q(TimeTexts::formattedTime(duration()));
}
QString MainWindowModel::accessibleTime() const {
  return q(TimeTexts::accessibilityTimeValue(duration()));
}
double MainWindowModel::duration() const {
  // A start that failed recorded nothing: the last recording's time does not stand for it.
  return showsStaleSession() ? 0.0 : manager_.recordingDuration();
}

bool MainWindowModel::isRecording() const {
  return manager_.isRecording();
}
bool MainWindowModel::isBusy() const {
  return busy_;
}
bool MainWindowModel::recordEnabled() const {
  // Recording needs a source and no start or stop in progress.
  return hasSource() && !busy_;
}
QString MainWindowModel::customLabel() const {
  return manager_.customLabelText();
}
void MainWindowModel::setCustomLabel(const QString& label) {
  manager_.setCustomLabelText(label);
}

int MainWindowModel::contentHeight() const {
  return MainWindowRules::contentHeight(manager_.selectedSource(), manager_.isRecording(), hasSavedFile());
}
bool MainWindowModel::showsStaleSession() const {
  const auto& session = manager_.currentSession();
  // Nothing is stale while recording. Otherwise the session current when the last start began
  // stays hidden until a session with another id replaces it, so a failed start keeps hiding the
  // old session, or the lack of one.
  return !manager_.isRecording() && staleSession_ && (!session || session->id == *staleSession_);
}

bool MainWindowModel::hasSavedFile() const {
  const auto& session = manager_.currentSession();
  // A saved file shows only when not recording, for a session that has a path and is not the stale
  // one.
  return !manager_.isRecording() && session && session->filePath.has_value() && !showsStaleSession();
}
QString MainWindowModel::savedFileText() const {
  // When speakers could not be labelled, the text says so and carries the service's message.
  if (transcription_ &&
      transcription_->property("speakerLabelling").toString() == QLatin1String("withoutSpeakers"))
    return QStringLiteral("Recording saved without speakers: ") +
           transcription_->property("speakerLabellingMessage").toString();
  return QStringLiteral("Recording saved");
}
QString MainWindowModel::transcriptNotice() const {
  return hasSavedFile() ? manager_.transcriptNoteText() : QString();
}
QString MainWindowModel::savedFilePath() const {
  const auto& session = manager_.currentSession();
  return session && session->filePath ? q(*session->filePath) : QString();
}
QString MainWindowModel::errorMessage() const {
  // With no error stored, the text is a generic one.
  return manager_.lastError() ? manager_.lastErrorText() : QStringLiteral("An unknown error occurred");
}
QString MainWindowModel::errorTitle() const {
  // The stored exception is rethrown only to test its type. RecordingSavedAgainNotice gets its own
  // title; any other error, or none, gets the generic one.
  try {
    if (const auto error = manager_.lastError()) std::rethrow_exception(error);
  } catch (const RecordingSavedAgainNotice&) {
    return QStringLiteral("Recording Saved Again");
  } catch (...) {
  }
  return QStringLiteral("Recording Error");
}

namespace {
QualityPreset storedPreset(const RecordingManager& manager) {
  // A stored raw value that names no preset falls back to music.
  return qualityPresetFromRawValue(manager.selectedPresetRaw()).value_or(QualityPreset::music);
}
QString qv(std::string_view text) {
  // The view's length is passed explicitly because it need not end in a null character.
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}
}  // namespace

QString MainWindowModel::presetName() const {
  return qv(displayName(storedPreset(manager_)));
}
QString MainWindowModel::presetSummary() const {
  return qv(summary(storedPreset(manager_)));
}
QString MainWindowModel::presetIcon() const {
  return IconMap::key(qv(symbolName(storedPreset(manager_))));
}
QString MainWindowModel::presetColour() const {
  return qv(tintColor(storedPreset(manager_)));
}

bool MainWindowModel::liveTranscriptionEnabled() const {
  return transcription_ && transcription_->property("isLiveTranscriptionEnabled").toBool();
}
void MainWindowModel::setLiveTranscriptionEnabled(bool on) {
  // Written through the property, so the object's own notify signal, if it has one, is relayed as
  // transcriptionChanged().
  if (transcription_) transcription_->setProperty("isLiveTranscriptionEnabled", on);
}

MainWindowRules::LiveState MainWindowModel::liveState() const {
  // The card combines the service state with whether that state belongs to a file transcription.
  return MainWindowRules::liveCardState(serviceState(), stateFromFile_);
}

MainWindowRules::LiveState MainWindowModel::serviceState() const {
  using S = MainWindowRules::LiveState;
  // A missing object, or any state text not listed here, counts as idle.
  const QString state = transcription_ ? transcription_->property("state").toString() : QString();
  if (state == "loadingModel") return S::loadingModel;
  if (state == "ready") return S::ready;
  if (state == "transcribing") return S::transcribing;
  if (state == "paused") return S::paused;
  if (state == "error") return S::error;
  return S::idle;
}

QString MainWindowModel::liveStatusText() const {
  if (!transcription_) return QStringLiteral("Not available in this build");
  // Why the recording's live transcription is not running wins over what the service does otherwise.
  const QString notice = transcription_->property("liveNotice").toString();
  if (!notice.isEmpty()) return notice;
  // The selected model as the service lists it: what a click on the switch will do with it.
  std::optional<MainWindowRules::SelectedModel> selected;
  const QString variant = transcription_->property("selectedModel").toString();
  // The first model whose variant equals the selected one is used. When none matches, selected
  // stays empty. The last field is whether its localPath is non-empty.
  for (const QVariant& entry : transcription_->property("models").toList()) {
    const QVariantMap m = entry.toMap();
    if (m.value("variant").toString() != variant) continue;
    selected = MainWindowRules::SelectedModel{m.value("displayName").toString().toStdString(),
                                              m.value("sizeDescription").toString().toStdString(),
                                              !m.value("localPath").toString().isEmpty()};
    break;
  }
  return q(MainWindowRules::transcriptionStatus(
               liveState(), transcription_->property("isModelLoaded").toBool(),
               transcription_->property("stateMessage").toString().toStdString(), selected)
               .text);
}
QString MainWindowModel::liveStatusColour() const {
  if (!transcription_) return QStringLiteral("secondary");
  if (!transcription_->property("liveNotice").toString().isEmpty()) return QStringLiteral("red");
  // The colour depends only on the card state, with the model details left out. A standing notice
  // makes it red.
  return q(MainWindowRules::transcriptionStatus(liveState(), false, {}).colour);
}
bool MainWindowModel::liveLoading() const {
  return liveState() == MainWindowRules::LiveState::loadingModel;
}
bool MainWindowModel::liveTranscribing() const {
  return liveState() == MainWindowRules::LiveState::transcribing;
}

QString MainWindowModel::transcriptText() const {
  if (!transcription_) return q(RecordingChrome::displayText(std::nullopt));
  // While a stop labels speakers its status line says so; the transcript stays in view below it.
  if (transcription_->property("speakerLabelling").toString() == QLatin1String("labelling") && !stopping_)
    return QStringLiteral("Labelling speakers...");
  const QString notice = transcription_->property("liveNotice").toString();
  if (!notice.isEmpty()) return QStringLiteral("Error: ") + notice;
  return q(RecordingChrome::displayText(RecordingChrome::LiveTranscript{
      transcription_->property("currentText").toString().toStdString(), liveState(),
      transcription_->property("stateMessage").toString().toStdString()}));
}

void MainWindowModel::start() {
  QPointer<MainWindowModel> self(this);
  // Sources are refreshed once. The stored microphone uid is restored only if that device is
  // listed, and auto refresh starts only after that. QPointer drops the callback if the model is
  // gone by then.
  sources_.refresh([self] {
    if (!self) return;
    const auto restored = MainWindowRules::restoredMicrophone(
        self->manager_.selectedMicrophoneUID(),
        MainWindowRules::availableMicrophones(self->sources_.inputDevices()));
    if (restored) self->manager_.setSelectedMicrophone(*restored);
    self->sources_.startAutoRefresh(5);
  });
}

void MainWindowModel::stop() {
  sources_.stopAutoRefresh();
}

void MainWindowModel::chooseSource(const QString& id) {
  if (auto source = findSource(id)) manager_.setSelectedSource(std::move(source));
}

void MainWindowModel::chooseMicrophone(const QString& uid) {
  // Every listed device with this uid is selected in turn, so with duplicates the last one wins.
  for (const auto& device : MainWindowRules::availableMicrophones(sources_.inputDevices()))
    if (q(device.uid) == uid) manager_.setSelectedMicrophone(device);
}

void MainWindowModel::refreshSources() {
  sources_.refresh();
}

void MainWindowModel::toggleRecording() {
  if (busy_) return;
  // The second click of a double click on Record or Stop: the start or stop of the first may well have
  // ended between the two clicks. Within the shorter of the desktop's intervals then and now, so that a
  // longer one set since never swallows a click.
  const int interval = QGuiApplication::styleHints()->mouseDoubleClickInterval();
  // With intervals of 400 ms and then 600 ms, a click 500 ms after the last toggle still goes
  // through, because min(400, 600) is 400.
  if (toggleClicked_.isValid() && toggleClicked_.elapsed() < std::min(toggleInterval_, interval)) return;
  if (manager_.isRecording())
    manager_.stopRecording();
  else
    manager_.startRecording();
  // Time and interval are stored only for clicks that toggled, so a swallowed click does not
  // extend the window.
  toggleClicked_.start();
  toggleInterval_ = interval;
  updateBusy();
}

void MainWindowModel::stopRecording() {
  // Unlike toggleRecording(), this has no double-click guard. It only ever stops.
  if (busy_ || !manager_.isRecording()) return;
  manager_.stopRecording();
  updateBusy();
}

void MainWindowModel::revealSavedFile() {
  const QString path = savedFilePath();
  if (!hasSavedFile() || path.isEmpty()) return;
  QPointer<MainWindowModel> self(this);
  // Only a failure is reported. The text stays in revealFailure_ until it is acknowledged or a new
  // start clears it.
  FileManagerReveal::showItem(path, QDBusConnection::sessionBus(), [self, path](bool shown) {
    if (!self || shown) return;
    self->revealFailure_ = q(MainWindowRules::revealFailureText(path.toStdString()));
    emit self->changed();
  });
}

void MainWindowModel::acknowledgeRevealFailure() {
  revealFailure_.clear();
  emit changed();
}

QString MainWindowModel::stopStatusText() const {
  // Empty outside a stop. During one, labelling takes precedence over the diarization state, which
  // stopStatus() turns into text.
  if (!stopping_) return {};
  if (transcription_ && transcription_->property("speakerLabelling").toString() == QLatin1String("labelling"))
    return QStringLiteral("Labelling speakers...");
  const QString state = transcription_ ? transcription_->property("diarizationState").toString() : QString();
  return q(MainWindowRules::stopStatus(state.toStdString()));
}

void MainWindowModel::transcriptionStateChanged() {
  // Set by the file transcription (it runs alone; while a recording transcribes live, no file can). A
  // model that failed to load while the switch is on is the card's own failure too, whoever asked for the
  // load: the file and the card share it.
  const bool ownModelFailed = liveTranscriptionEnabled() &&
                              serviceState() == MainWindowRules::LiveState::error &&
                              !transcription_->property("isModelLoaded").toBool();
  // An unset fileRunning_ counts as no file running. When a file is transcribing while idle,
  // stateFromFile_ is true: the card shows the file's state, and an error there leaves the switch
  // on.
  stateFromFile_ = fileRunning_ && fileRunning_() &&
                   !(manager_.isRecording() && liveTranscriptionEnabled()) && !ownModelFailed;
  // A model that could not be loaded for the switch: the switch goes off, the card keeps the reason.
  if (!stateFromFile_ && serviceState() == MainWindowRules::LiveState::error && liveTranscriptionEnabled() &&
      !manager_.isRecording())
    setLiveTranscriptionEnabled(false);
  emit transcriptionChanged();
}

void MainWindowModel::diarizationStateChanged() {
  if (!stopping_ || !transcription_) return;
  // Only this stop's own labelling speaks for its recording: the service's diarization state (and a
  // labelling outcome left by an earlier recording) may hold an older failure.
  const QString labelling = transcription_->property("speakerLabelling").toString();
  // stopLabelled_ latches once this stop has seen labelling begin, so a withoutSpeakers outcome
  // met before that is ignored.
  if (labelling == QLatin1String("labelling")) stopLabelled_ = true;
  // The speakers of the recording being stopped could not be labelled: its transcript is saved without.
  if (stopLabelled_ && labelling == QLatin1String("withoutSpeakers"))
    speakerNotice_ = transcription_->property("speakerLabellingMessage").toString();
  emit changed();
}

void MainWindowModel::phaseChanged() {
  // Runs on each busy change. A busy phase while not recording is a start; a busy phase while
  // recording is a stop.
  const bool busy = manager_.isBusy();
  if (busy && !manager_.isRecording()) {
    // A start begins: what the window showed of the last recording is no longer this one's.
    const auto& session = manager_.currentSession();
    // With no session an empty id is stored, which marks a start that had no earlier session.
    staleSession_ = session ? session->id : std::string();
    speakerNotice_.clear();
    revealFailure_.clear();
  }
  const bool stopping = busy && manager_.isRecording();
  if (stopping && !stopping_) stopLabelled_ = false;  // a stop begins: it has labelled nothing yet
  stopping_ = stopping;
  // busy_ is also set by updateBusy(), whichever signal arrives first. The other one then finds
  // the same value.
  busy_ = busy;
  emit changed();
  emit durationChanged();
}

void MainWindowModel::acknowledgeError() {
  // The alert is hidden first. The manager's lastErrorChanged() then finds no error and does not
  // raise the alert again.
  showError_ = false;
  manager_.clearLastError();
  emit changed();
}

void MainWindowModel::updateBusy() {
  const bool busy = manager_.isBusy();
  // Emits only on a real change, so callers may run it after any manager call.
  if (busy == busy_) return;
  busy_ = busy;
  emit changed();
}

}  // namespace Tonwick
