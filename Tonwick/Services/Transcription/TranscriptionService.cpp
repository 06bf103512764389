/*
 * A Qt object that runs speech-to-text through a `ParlatrixManager` on worker threads. It keeps
 * the settings, the model catalogue and the published state that the views bind to. Live audio
 * reaches it through the resampler delegate and is processed one window at a time: extra windows
 * merge into one pending entry, `drainLive` takes them in turn, and a stop goes `continueStop`,
 * then the poll timer, then `finishStop`. Model loads gather callers in `loadWaiters_`. Counters
 * such as `loadEpoch_`, `downloadEpoch_`, `liveSession_`, `fileSession_` and
 * `resamplerGeneration_` let late worker completions recognise that they were superseded. File
 * transcription and speaker labelling reuse the same manager and workers; speaker labelling adds a
 * diarization pass that `DiarizationMerger` folds into the segments.
 */
#include "Tonwick/Services/Transcription/TranscriptionService.hpp"

#include <QTimer>
#include <QVariantMap>
#include <algorithm>
#include <set>

#include "Platform/Foundation/ErrorDescription.hpp"
#include "Platform/Foundation/FileSystem.hpp"
#include "Platform/Foundation/Json.hpp"
#include "Platform/Foundation/Uuid.hpp"
#include "Tonwick/Services/Diagnostics/Console.hpp"
#include "Tonwick/Services/Diagnostics/SessionLogger.hpp"
#include "Tonwick/Services/Transcription/DiarizationMerger.hpp"
#include "Tonwick/Services/Transcription/GuiThread.hpp"

namespace Tonwick {

namespace fs = std::filesystem;

namespace {

// Keys in the INI settings file. The mere presence of `kModel` marks a model choice as the user's
// own (see `adoptModelOnDisk` and `setSelectedModel`).
constexpr const char* kModel = "transcriptionModel";
constexpr const char* kLanguage = "transcriptionLanguage";
constexpr const char* kPrompt = "vocabularyPrompt";
constexpr const char* kDiarization = "diarizationEnabled";
constexpr const char* kSpeakerMode = "speakerCountMode";
constexpr const char* kExact = "exactSpeakerCount";
constexpr const char* kMin = "minSpeakerCount";
constexpr const char* kMax = "maxSpeakerCount";
constexpr const char* kCustomRepos = "customModelRepos";

// All sample arithmetic assumes 16 kHz mono. A start sample divided by it gives seconds, and
// `kMinimumWindowSamples` of 8000 is half a second.
constexpr double kRate = 16000.0;
// The shortest stretch worth transcribing: a shorter last file window or stop remainder is skipped.
constexpr std::int64_t kMinimumWindowSamples = 8000;

// Used only when `Options` supplies no settings object: an INI file under the configuration
// directory.
std::shared_ptr<QSettings> standardSettings() {
  return std::make_shared<QSettings>(
      QString::fromStdString((foundation::configDirectory() / "Tonwick" / "Tonwick.conf").string()),
      QSettings::IniFormat);
}

void logInfo(const std::string& message) {
  SessionLogger::shared().log(LogLevel::info, "Transcription", message);
}
void logError(const std::string& message) {
  SessionLogger::shared().log(LogLevel::error, "Transcription", message);
}

// The language found in the most windows (of equals, the first in alphabetical order), or none.
std::optional<std::string> mostFound(const std::map<std::string, int>& languages) {
  std::optional<std::string> best;
  int count = 0;
  for (const auto& [language, n] : languages)
    if (n > count) best = language, count = n;
  return best;
}

// Whether a segment's text holds anything but white space.
bool holdsWords(const std::string& text) {
  const std::string trimmed = trimSpacesKeepingLineBreaks(text);
  // Text made only of blanks and line breaks counts as empty. For example, " \n " trims to "\n",
  // which holds no other character.
  return std::any_of(trimmed.begin(), trimmed.end(), [](char c) { return c != '\n' && c != '\r'; });
}

// A segment of one window placed on the transcript's time line, `offset` seconds in: none when it holds
// no words (the model's silent stretches), and no time past the window's own audio (`windowSeconds`),
// whatever the model said of the silence it was padded with.
std::optional<TranscriptionSegment> placedSegment(const TranscriptionSegment& g, double offset,
                                                  double windowSeconds) {
  if (!holdsWords(g.text)) return std::nullopt;
  TranscriptionSegment s = g;
  // Each placed segment gets a fresh id, whatever id the model gave it in its window.
  s.id = foundation::makeUuid();
  // For example, with offset 30 s, a 30 s window and a model span of 28 to 31.5 s, the result is
  // 58 to 60 s. If the model reports an end before its start, the end is raised to the start.
  s.startTime = offset + std::clamp(g.startTime, 0.0, windowSeconds);
  s.endTime = offset + std::clamp(g.endTime, 0.0, windowSeconds);
  s.endTime = std::max(s.endTime, s.startTime);
  return s;
}

}  // namespace

std::string TranscriptionState::name() const {
  switch (kind) {
    case Kind::idle:
      return "idle";
    case Kind::loadingModel:
      return "loadingModel";
    case Kind::ready:
      return "ready";
    case Kind::transcribing:
      return "transcribing";
    case Kind::paused:
      return "paused";
    case Kind::error:
      return "error";
  }
  // Reached only for a `kind` outside the enumerators.
  return "idle";
}

// The message is built in a lambda, since the base class needs it before the body runs. `busy`
// uses `detail` as the whole message; three kinds ignore `detail` entirely.
TranscriptionServiceError::TranscriptionServiceError(Kind kind, const std::string& detail)
    : std::runtime_error([&]() -> std::string {
        switch (kind) {
          case Kind::transcriptionFailed:
            return "Trascrizione fallita: " + detail;
          case Kind::modelNotLoaded:
            return "Il modello di trascrizione non è caricato";
          case Kind::noAudioData:
            return "Nessun dato audio da trascrivere";
          case Kind::diarizationNotReady:
            return "I modelli di diarization non sono pronti";
          case Kind::busy:
            return detail;
        }
        return detail;
      }()),
      kind_(kind) {}

// ----------------------------------------------------------------------------------------------------
// Construction and settings

TranscriptionService::TranscriptionService(QObject* parent) : TranscriptionService(Options{}, parent) {}

TranscriptionService::TranscriptionService(Options options, QObject* parent)
    : QObject(parent), options_(std::move(options)) {
  // The `settings` in `Options` take precedence over the standard file.
  settings_ = options_.settings ? options_.settings : standardSettings();
  manager_ = std::make_shared<ParlatrixManager>(options_.modelsDirectory, options_.hubEndpoint);
  audioResampler_ = std::make_unique<AudioResampler>();
  audioResampler_->setChunkDuration(chunkDurationSeconds);
  // The resampler calls `audioResamplerDidProduceSamples` on its delegate for each finished window
  // of `chunkDurationSeconds`.
  audioResampler_->setDelegate(this);
  stopTimer_ = new QTimer(this);
  stopTimer_->setInterval(options_.stopPollInterval);
  // Runs on each tick while a live stop waits for windows still in flight. It ends the stop when
  // nothing is left, when the model turns out to be downloading, or when `stopLimitSeconds_` has
  // passed.
  connect(stopTimer_, &QTimer::timeout, this, [this] {
    ++stopPolls_;
    if (!isProcessingChunk_ && pendingAudioChunks_.empty()) return finishStop(liveSession_);
    if (endStopWhileDownloading(liveSession_)) return;
    const auto elapsed = now() - stopStarted_;
    if (elapsed >= std::chrono::seconds(stopLimitSeconds_)) {
      Console::print("[TranscriptionService] Warning: Transcription still processing after " +
                     std::to_string(stopLimitSeconds_) + "s, stopping anyway");
      // Cleared so that the state no longer counts the abandoned window. When that window ends,
      // `drainLive` finds `liveRunning_` false and queues nothing more.
      isProcessingChunk_ = false;
      return finishStop(liveSession_);
    }
    // A progress line every 50th poll, so the console is not flooded at short poll intervals.
    if (stopPolls_ % 50 == 0)
      Console::print("[TranscriptionService] Waiting for transcription to complete... (" +
                     std::to_string(std::chrono::duration_cast<std::chrono::seconds>(elapsed).count()) +
                     "s)");
  });
  // Nothing is made in the user's Documents folder: the model-hub client keeps its downloads under the
  // data folder and makes its folders when a download first needs them.
  loadCustomRepos();
  // Deferred to the event loop. It registers the custom models, may adopt a model found on disk,
  // and resets the resting state when the selected model is downloaded or ready, before publishing
  // the catalogue.
  postToGuiThread(alive_, [this] {
    syncCustomModelsToManager();
    auto models = manager_->getModelsInfo();
    adoptModelOnDisk(models);
    const auto selected = selectedModel();
    for (const auto& m : models)
      if (m.variant == selected) {
        if (m.state.kind == ModelInfo::ModelState::Kind::downloaded ||
            m.state.kind == ModelInfo::ModelState::Kind::ready)
          rest({});
        break;
      }
    refreshModels();
  });
}

TranscriptionService::~TranscriptionService() {
  // Detached first, so the capture side hands no further windows to a service that is ending.
  audioResampler_->setDelegate(nullptr);
  // `alive_` is what `postToGuiThread` and `runOnWorker` receive as a weak reference here. It is
  // released before the cancellations and the join below.
  alive_.reset();
  const auto ending = foundation::CancellationReason::ending;
  // Every piece of work still running is stopped and waited for (a dropped load's too): none outlives the
  // service, or the program's end. What a download fetched stays for the next one; a file's transcription
  // ends at its next token, writing nothing.
  ending_.cancel(ending);
  if (fileCancellation_) fileCancellation_->cancel(ending);
  for (const auto& d : downloadCancellations_) d.cancellation.cancel(ending);
  if (loadCancellation_) loadCancellation_->cancel(ending);
  diarizationService_.reset();
  // Blocks until every worker has returned. It comes after all the cancellations, so that
  // downloads, loads and file runs end at their next check instead of running to completion.
  workers_.joinAll();
}

void TranscriptionService::runTracked(std::function<void()> work,
                                      std::function<void(std::exception_ptr)> then) {
  // What the work held (the engine's manager) goes before `then` runs, and so before the service may end.
  runOnWorker(workers_, alive_, std::move(work), std::move(then));
}

void TranscriptionService::adoptModelOnDisk(const std::vector<ModelInfo>& models) {
  // Only while the user never chose a model: the default one when it is on disk, else the first model
  // that is (one placed by hand), so that a click on the live switch loads what is there instead of
  // downloading the default.
  if (settings_->contains(kModel)) return;
  const auto onDisk = [](const ModelInfo& m) { return m.localPath.has_value(); };
  for (const auto& m : models)
    if (m.variant == defaultModel && onDisk(m)) return;
  for (const auto& m : models)
    if (onDisk(m)) {
      Console::print("[TranscriptionService] No model chosen yet; using " + m.variant + ", found on disk");
      setSelectedModel(m.variant);
      return;
    }
}

std::chrono::steady_clock::time_point TranscriptionService::now() const {
  // `Options::clock`, when set, replaces the steady clock for the stop time limit.
  return options_.clock ? options_.clock() : std::chrono::steady_clock::now();
}

// Every stored setting: its key, its default, and the signal that announces a change.
void TranscriptionService::storeSetting(const char* key, const QVariant& value, const QVariant& current,
                                        void (TranscriptionService::*changed)()) {
  // Setting a value equal to the current one writes nothing and emits nothing.
  if (value == current) return;
  settings_->setValue(key, value);
  emit(this->*changed)();
}

std::string TranscriptionService::selectedModel() const {
  return settings_->value(kModel, defaultModel).toString().toStdString();
}
void TranscriptionService::setSelectedModel(const std::string& variant) {
  // A choice is stored even when it is the default: it is the user's, and no model found on disk
  // replaces it.
  if (!settings_->contains(kModel)) settings_->setValue(kModel, QString::fromStdString(defaultModel));
  storeSetting(kModel, QString::fromStdString(variant), selectedModelQ(),
               &TranscriptionService::selectedModelChanged);
}
std::string TranscriptionService::language() const {
  return settings_->value(kLanguage, "it").toString().toStdString();
}
void TranscriptionService::setLanguage(const std::string& code) {
  storeSetting(kLanguage, QString::fromStdString(code), languageQ(), &TranscriptionService::languageChanged);
}
std::string TranscriptionService::vocabularyPrompt() const {
  return settings_->value(kPrompt, "").toString().toStdString();
}
void TranscriptionService::setVocabularyPrompt(const std::string& prompt) {
  storeSetting(kPrompt, QString::fromStdString(prompt), vocabularyPromptQ(),
               &TranscriptionService::vocabularyPromptChanged);
}
bool TranscriptionService::isDiarizationEnabled() const {
  return settings_->value(kDiarization, false).toBool();
}
void TranscriptionService::setDiarizationEnabled(bool enabled) {
  storeSetting(kDiarization, enabled, isDiarizationEnabled(),
               &TranscriptionService::isDiarizationEnabledChanged);
  // Switched off: a speaker-model download nobody wants any more stops (its files stay for the next).
  if (!enabled && diarizationService_) diarizationService_->cancelPreparation();
}
std::string TranscriptionService::speakerCountMode() const {
  return settings_->value(kSpeakerMode, "auto").toString().toStdString();
}
void TranscriptionService::setSpeakerCountMode(const std::string& mode) {
  storeSetting(kSpeakerMode, QString::fromStdString(mode), speakerCountModeQ(),
               &TranscriptionService::speakerCountModeChanged);
}
// Stored counts are read through the steppers' ranges (values edited outside are repaired, never
// trusted), and the maximum is never below the minimum, so the diarizer never gets min > max.
SettingsRules::SpeakerCounts TranscriptionService::storedSpeakerCounts() const {
  // The defaults are 2 exact, 2 minimum and 5 maximum, and they pass through the same clamping as
  // stored values.
  return SettingsRules::clampedSpeakerCounts({settings_->value(kExact, 2).toInt(),
                                              settings_->value(kMin, 2).toInt(),
                                              settings_->value(kMax, 5).toInt()});
}
void TranscriptionService::storeSpeakerCounts(const SettingsRules::SpeakerCounts& counts) {
  // Compared with what is stored, so that a repaired value is written back.
  storeSetting(kExact, counts.exact, settings_->value(kExact),
               &TranscriptionService::exactSpeakerCountChanged);
  storeSetting(kMin, counts.minimum, settings_->value(kMin), &TranscriptionService::minSpeakerCountChanged);
  storeSetting(kMax, counts.maximum, settings_->value(kMax), &TranscriptionService::maxSpeakerCountChanged);
}
int TranscriptionService::exactSpeakerCount() const {
  return storedSpeakerCounts().exact;
}
void TranscriptionService::setExactSpeakerCount(int count) {
  // Each setter derives the new counts from the current repaired ones. A change to one count may
  // move another, and every key that moves is written and signalled.
  storeSpeakerCounts(SettingsRules::withExact(storedSpeakerCounts(), count));
}
int TranscriptionService::minSpeakerCount() const {
  return storedSpeakerCounts().minimum;
}
void TranscriptionService::setMinSpeakerCount(int count) {
  storeSpeakerCounts(SettingsRules::withMinimum(storedSpeakerCounts(), count));
}
int TranscriptionService::maxSpeakerCount() const {
  return storedSpeakerCounts().maximum;
}
void TranscriptionService::setMaxSpeakerCount(int count) {
  storeSpeakerCounts(SettingsRules::withMaximum(storedSpeakerCounts(), count));
}
QString TranscriptionService::customModelReposJSON() const {
  return settings_->value(kCustomRepos, "[]").toString();
}

// Custom repositories as a list of maps for the views, each with its repository and its variant
// names.
QVariantList TranscriptionService::customRepoList() const {
  QVariantList list;
  for (const auto& e : customRepos_) {
    QStringList variants;
    for (const auto& v : e.variants) variants << QString::fromStdString(v);
    list << QVariantMap{{"repository", QString::fromStdString(e.repository)}, {"variants", variants}};
  }
  return list;
}

QVariantList TranscriptionService::segmentList() const {
  QVariantList list;
  for (const auto& s : segments_) {
    QVariantMap m{{"id", QString::fromStdString(s.id)},
                  {"text", QString::fromStdString(s.text)},
                  {"startTime", s.startTime},
                  {"endTime", s.endTime}};
    // Speaker fields are added only when the segment has them, so views must treat them as
    // optional.
    if (s.speakerLabel) m["speakerLabel"] = QString::fromStdString(*s.speakerLabel);
    if (s.speakerColor) m["speakerColor"] = QString::fromStdString(*s.speakerColor);
    list << m;
  }
  return list;
}

// ----------------------------------------------------------------------------------------------------
// Published state

template <typename T>
void TranscriptionService::publish(T& field, T value, void (TranscriptionService::*changed)()) {
  // This is the shared rule of the published properties: no signal when the value is equal.
  if (field == value) return;
  field = std::move(value);
  emit(this->*changed)();
}

void TranscriptionService::rest(TranscriptionState outcome) {
  // `resting_` is the state shown when nothing is running or loading.
  resting_ = std::move(outcome);
  publishState();
}
void TranscriptionService::publishState() {
  TranscriptionState effective = resting_;
  // Priority runs from a running file, to a live run whose model is ready and that is not stopping
  // (both show transcribing), to loading, to resting. For example, a recording started while the
  // model loads shows `loadingModel` until `liveReady_`.
  if (fileRunning_ || (liveRunning_ && liveReady_ && !stopping_))
    effective = {TranscriptionState::Kind::transcribing, {}};
  else if (loading_)
    effective = {TranscriptionState::Kind::loadingModel, {}};
  publish(state_, std::move(effective), &TranscriptionService::stateChanged);
}
void TranscriptionService::setLiveNotice(std::string notice) {
  publish(liveNotice_, std::move(notice), &TranscriptionService::liveNoticeChanged);
}
void TranscriptionService::setSpeakerLabelling(std::string state, std::string message) {
  if (state == speakerLabelling_ && message == speakerLabellingMessage_) return;
  speakerLabelling_ = std::move(state);
  speakerLabellingMessage_ = std::move(message);
  emit speakerLabellingChanged();
}
void TranscriptionService::setModelLoaded(bool loaded) {
  publish(isModelLoaded_, loaded, &TranscriptionService::isModelLoadedChanged);
}
// `segmentsChanged` is always emitted. `currentTextChanged` follows only if the joined text
// differs.
void TranscriptionService::setCurrentSegments(std::vector<TranscriptionSegment> segments) {
  segments_ = std::move(segments);
  emit segmentsChanged();
  updateCurrentText();
}
void TranscriptionService::setFileProgress(double progress) {
  publish(fileTranscriptionProgress_, progress, &TranscriptionService::fileTranscriptionProgressChanged);
}
void TranscriptionService::setDownloading(std::optional<std::string> variant) {
  publish(downloadingVariant_, std::move(variant), &TranscriptionService::downloadingVariantChanged);
}
void TranscriptionService::setDownloadProgress(double progress) {
  publish(modelDownloadProgress_, progress, &TranscriptionService::modelDownloadProgressChanged);
}
void TranscriptionService::setDiarizationState(DiarizationState state) {
  publish(diarizationState_, std::move(state), &TranscriptionService::diarizationStateChanged);
}
void TranscriptionService::setDiarizationReady(bool ready) {
  publish(isDiarizationReady_, ready, &TranscriptionService::isDiarizationReadyChanged);
}

void TranscriptionService::setLiveTranscriptionEnabled(bool enabled) {
  if (enabled != isLiveTranscriptionEnabled_) {
    isLiveTranscriptionEnabled_ = enabled;
    emit isLiveTranscriptionEnabledChanged();
    // A notice belonging to a recording still running is kept.
    if (!liveRunning_) setLiveNotice({});
  }
  // Every enabling call made while no model is loaded starts a load, or joins the running one; its
  // outcome is ignored here.
  if (enabled && !isModelLoaded_) ensureModelLoaded([](bool) {});
}

void TranscriptionService::updateCurrentText() {
  std::string joined;
  // Segments are joined with single spaces and the result is trimmed. For example, " Ciao" and
  // "mondo" give "Ciao mondo".
  for (std::size_t i = 0; i < segments_.size(); ++i) joined += (i ? " " : "") + segments_[i].text;
  joined = trimSpacesKeepingLineBreaks(joined);
  if (joined == currentText_) return;
  currentText_ = std::move(joined);
  emit currentTextChanged();
}

// ----------------------------------------------------------------------------------------------------
// Models

void TranscriptionService::ensureModelLoaded(std::function<void(bool)> done) {
  // `adoptModelOnDisk` runs here too, so the first load can use a model found on disk instead of
  // the default.
  if (!settings_->contains(kModel)) adoptModelOnDisk(manager_->getModelsInfo());
  const std::string variant = selectedModel();
  // When the model is already ready, `done` runs synchronously, before this call returns.
  if (manager_->isReady(variant)) {
    setModelLoaded(true);
    rest({TranscriptionState::Kind::ready, {}});
    if (done) done(true);
    return;
  }
  // A waiter records the variant it asked for. While another variant is loading it joins that load
  // anyway, and `finishLoad` asks again for it.
  loadWaiters_.push_back({variant, std::move(done)});
  if (loading_) {
    Console::print("[TranscriptionService] Model already loading, waiting for it");
    return;
  }
  startLoad(variant);
}

void TranscriptionService::startLoad(const std::string& variant) {
  loading_ = true;
  loadingVariant_ = variant;
  // This number identifies this load. `dropLoad` and `forceResetModel` raise `loadEpoch_`, so a
  // superseded load's GUI updates and completion see a mismatch and only clean up.
  const std::uint64_t epoch = ++loadEpoch_;
  publishState();
  logInfo("Loading model: " + variant);
  auto manager = manager_;
  const foundation::CancellationToken cancellation;
  // Registered like any download, so that `forceResetModel` and the destructor can find and cancel
  // it.
  downloadCancellations_.push_back({variant, cancellation});
  // True until the worker is past the download step. `forceResetModel` reads it to decide whether
  // to wait for this load.
  auto downloading = std::make_shared<std::atomic<bool>>(true);
  loadCancellation_ = cancellation;
  loadDownloading_ = downloading;
  std::weak_ptr<bool> alive = alive_;
  runTracked(
      [this, alive, manager, variant, cancellation, downloading, epoch] {
        const auto models = manager->getModelsInfo();
        const auto it = std::find_if(models.begin(), models.end(),
                                     [&](const ModelInfo& m) { return m.variant == variant; });
        // A model that is not whole on disk (never fetched, cut off, or broken) is fetched by the service's
        // own download, with its progress and its Cancel; a download of it already running is joined.
        if (it != models.end() && !it->localPath) {
          Console::print("[TranscriptionService] Downloading model " + variant);
          postToGuiThread(alive, [this, variant, epoch] {
            if (epoch != loadEpoch_) return;
            // `loadFetching_` tells `liveModelDownloading` that this load is fetching from the
            // hub, not reading from disk.
            loadFetching_ = epoch;
            // A stop already waiting may end now that the model is known to be downloading.
            if (stopping_) endStopWhileDownloading(liveSession_);
            // Shown unless another download the user started shows already.
            if (downloadingVariant_ && downloadingVariant_ != variant) return;
            loadShowsDownload_ = epoch;
            setDownloading(variant);
            setDownloadProgress(0);
          });
          manager->downloadModel(
              variant,
              [this, alive, epoch](double p) {
                postToGuiThread(alive, [this, p, epoch] {
                  // Progress moves the bar only while this load is current and is the one showing
                  // it.
                  if (epoch == loadEpoch_ && loadShowsDownload_ == epoch) setDownloadProgress(p);
                });
              },
              &cancellation);
          // Reached only when the download returns normally. If it throws, the completion clears
          // `loadFetching_` instead.
          postToGuiThread(alive, [this, epoch] {
            if (loadFetching_ == epoch) loadFetching_ = 0;
          });
        }
        // Past the download: a forced reset from here on has nothing to wait for. Marked before the check,
        // so that a reset that still saw a download under way is seen here.
        downloading->store(false);
        cancellation.checkCancellation();  // a forced reset came in while downloading
        Console::print("[TranscriptionService] Loading model " + variant);
        manager->loadModel(variant, &cancellation);
        // A load that returned without making the model ready counts as a failure of the
        // `modelNotLoaded` kind.
        if (!manager->isReady(variant))
          throw ParlatrixManagerError(ParlatrixManagerError::Kind::modelNotLoaded);
      },
      [this, epoch, variant, cancellation](std::exception_ptr error) {
        if (loadFetching_ == epoch) loadFetching_ = 0;
        // This may be the last download a reset was waiting for, and so may complete that reset.
        forgetDownload(cancellation);
        // A superseded load touches neither `loading_` nor the waiters, since a newer load may own
        // them.
        if (epoch != loadEpoch_) {
          // A load a forced reset or a model change dropped: its callers were answered then, and another
          // load may run now.
          refreshModels();
          return;
        }
        hideLoadDownload();
        loading_ = false;
        loadingVariant_.reset();
        finishLoad(variant, error);
      });
}

void TranscriptionService::hideLoadDownload() {
  // Only a bar this load put up is cleared. A download the user started keeps its own bar.
  if (!loadShowsDownload_) return;
  loadShowsDownload_ = 0;
  setDownloading(std::nullopt);
  setDownloadProgress(0);
}

void TranscriptionService::dropLoad() {
  // The running load is stopped (its download, or its engine before it is installed) and forgotten:
  // its end only cleans up.
  if (loadCancellation_) {
    // What its download fetched stays: the next download of that model completes it.
    loadCancellation_->cancel(foundation::CancellationReason::superseded);
    const auto token = *loadCancellation_;
    std::erase_if(downloadCancellations_,
                  [&](const RunningDownload& d) { return d.cancellation.sameAs(token); });
  }
  loadCancellation_.reset();
  loadDownloading_.reset();
  hideLoadDownload();
  // Raising the epoch makes the dropped load's completion take the superseded path.
  ++loadEpoch_;
  loading_ = false;
  loadingVariant_.reset();
}

void TranscriptionService::finishLoad(const std::string& variant, const std::exception_ptr& error) {
  const std::string selected = selectedModel();
  // The outcome sets the loaded flag and the state only when the loaded variant is still the
  // selected one.
  if (variant == selected) {
    if (!error) {
      setModelLoaded(true);
      rest({TranscriptionState::Kind::ready, {}});
    } else {
      std::string description = foundation::describeError(error);
      // No network: said in plain words first, so that the card's one line shows it.
      try {
        // Rethrown only to inspect the type. Only a `downloadFailed` whose detail starts with the
        // no-connection text replaces the generic description.
        std::rethrow_exception(error);
      } catch (const ParlatrixManagerError& e) {
        if (e.kind() == ParlatrixManagerError::Kind::downloadFailed &&
            e.detail().starts_with("no connection to the model hub"))
          description = e.detail();
      } catch (...) {
      }
      Console::print("[TranscriptionService] Failed to load model: " + description);
      logError("Model load failed: " + description);
      setModelLoaded(false);
      rest(TranscriptionState::error("Impossibile caricare il modello: " + description));
    }
  } else {
    // The selection moved on while this model loaded: what loaded is not the selected model.
    setModelLoaded(manager_->isReady(selected));
    publishState();
  }
  refreshModels();
  std::vector<LoadWaiter> later;
  for (auto& waiter : std::exchange(loadWaiters_, {})) {
    // A waiter is answered only when it asked for this variant and the variant is still selected.
    // `true` requires both no error and a model that is ready.
    if (waiter.variant == variant && variant == selected) {
      if (waiter.done) waiter.done(!error && manager_->isReady(variant));
    } else {
      later.push_back(std::move(waiter));
    }
  }
  // Callers that wanted another model than the one that loaded: asked again for the model selected now
  // (the first starts its load, the others join it).
  for (auto& waiter : later) ensureModelLoaded(std::move(waiter.done));
}

void TranscriptionService::getAvailableModels(std::function<void(std::vector<ModelInfo>)> done) {
  // Posted, so `done` never runs inside this call.
  postToGuiThread(alive_, [this, done] { done(manager_->getModelsInfo()); });
}

void TranscriptionService::refreshModels() {
  QVariantList list;
  for (const auto& m : manager_->getModelsInfo())
    list << QVariantMap{
        {"id", QString::fromStdString(m.id)},
        {"variant", QString::fromStdString(m.variant)},
        {"displayName", QString::fromStdString(m.displayName)},
        {"sizeDescription", QString::fromStdString(m.sizeDescription)},
        {"estimatedRAM", QString::fromStdString(m.estimatedRAM)},
        {"recommendedUse", QString::fromStdString(m.recommendedUse)},
        {"repository", QString::fromStdString(m.source.repository)},
        {"state", QString::fromStdString(m.state.name())},
        {"stateMessage", QString::fromStdString(m.state.message)},
        {"downloadProgress",
         m.state.kind == ModelInfo::ModelState::Kind::downloading ? m.state.progress : m.downloadProgress},
        {"localPath", m.localPath ? QString::fromStdString(m.localPath->string()) : QString()}};
  models_ = list;
  emit modelsChanged();
}

void TranscriptionService::downloadModel(const std::string& variant,
                                         std::function<void(std::exception_ptr)> done) {
  setDownloading(variant);
  setDownloadProgress(0);
  auto manager = manager_;
  auto finished = std::make_shared<std::atomic<bool>>(false);
  std::weak_ptr<bool> alive = alive_;
  // Captured at the start. `forceResetModel` raises `downloadEpoch_`, after which this download's
  // progress and its end leave the shared bar alone.
  const std::uint64_t epoch = downloadEpoch_;
  const foundation::CancellationToken cancellation;
  downloadCancellations_.push_back({variant, cancellation});
  runTracked(
      [this, manager, variant, finished, alive, cancellation, epoch] {
        manager->downloadModel(
            variant,
            [this, finished, alive, epoch](double p) {
              postToGuiThread(alive, [this, finished, p, epoch] {
                // A report that arrives after the end, or after a forced reset, changes nothing.
                if (!finished->load() && epoch == downloadEpoch_) setDownloadProgress(p);
              });
            },
            &cancellation);
      },
      [this, finished, done, cancellation, epoch](std::exception_ptr error) {
        finished->store(true);
        forgetDownload(cancellation);
        if (epoch == downloadEpoch_) {
          if (!error) setDownloadProgress(1.0);
          setDownloading(std::nullopt);
        }
        refreshModels();
        if (done) done(error);
      });
  // The catalogue is refreshed at the start of the download as well as at its end.
  refreshModels();
}

void TranscriptionService::deleteModel(
    const std::string& variant, std::function<void(std::exception_ptr, std::vector<KeptModelFolder>)> done) {
  // A model in use by a live run, a file run or a load is refused at once with `modelInUse`;
  // `done` runs synchronously with an empty list.
  if ((liveRunning_ && liveModel_ == variant) || (fileRunning_ && fileModel_ == variant) ||
      (loading_ && loadingVariant_ == variant)) {
    if (done)
      done(std::make_exception_ptr(ParlatrixManagerError(ParlatrixManagerError::Kind::modelInUse, variant)),
           {});
    return;
  }
  auto manager = manager_;
  auto kept = std::make_shared<std::vector<KeptModelFolder>>();
  // What `manager->deleteModel` returns is handed on to `done` as the kept folders.
  runTracked([manager, variant, kept] { *kept = manager->deleteModel(variant); },
             [this, variant, done, kept](std::exception_ptr error) {
               // Deleting the selected model clears the loaded flag and the resting state, so the
               // next use loads it again.
               if (!error && variant == selectedModel()) {
                 setModelLoaded(false);
                 rest({});
               }
               refreshModels();
               if (done) done(error, std::move(*kept));
             });
}

void TranscriptionService::deleteModel(const std::string& variant,
                                       std::function<void(std::exception_ptr)> done) {
  deleteModel(variant, [done](std::exception_ptr error, std::vector<KeptModelFolder>) {
    if (done) done(error);
  });
}

bool TranscriptionService::isCancellation(const std::exception_ptr& error) {
  return foundation::isCancellation(error);
}

void TranscriptionService::forgetDownload(const foundation::CancellationToken& cancellation) {
  const auto same = [&](const foundation::CancellationToken& t) { return t.sameAs(cancellation); };
  std::erase_if(downloadCancellations_, [&](const RunningDownload& d) { return same(d.cancellation); });
  // Returns unless this token was one a reset stopped and it was the last one. For example, if a
  // reset stopped two downloads, the first to end leaves one and returns, and the second runs the
  // reset's waiters.
  if (std::erase_if(cancelledDownloads_, same) == 0 || !cancelledDownloads_.empty()) return;
  // The last download a reset stopped has cleaned up: the reset is complete.
  refreshModels();
  for (auto& waiter : std::exchange(resetWaiters_, {}))
    if (waiter) waiter();
}

void TranscriptionService::forceResetModel(std::function<void()> done) {
  // The service's own running load stops whatever its model, and so do the selected model's downloads;
  // a download of another model the user started goes on.
  const std::string selected = selectedModel();
  const std::optional<std::string> dropped = loadingVariant_;
  // Matches the download entry that belongs to the service's own running load, whatever model that
  // load is for.
  const auto isLoad = [&](const RunningDownload& d) {
    return loadCancellation_ && d.cancellation.sameAs(*loadCancellation_);
  };
  // The user's own Cancel: what the stopped downloads fetched is thrown away.
  const auto discard = foundation::CancellationReason::discard;
  std::erase_if(downloadCancellations_, [&](const RunningDownload& d) {
    // Downloads of other models survive unless they are the service's load.
    if (d.variant != selected && !isLoad(d)) return false;
    d.cancellation.cancel(discard);
    // A load past its download (initialising the engine, which may hang) leaves no files to clean up:
    // the reset does not wait for it.
    const bool pastDownload = isLoad(d) && loadDownloading_ && !loadDownloading_->load();
    // Only stopped downloads that may still be removing files are waited for.
    if (!pastDownload) cancelledDownloads_.push_back(d.cancellation);
    return true;
  });
  if (loadCancellation_) loadCancellation_->cancel(discard);
  loadCancellation_.reset();
  loadDownloading_.reset();
  // Both the selected model and a dropped load's model are reset in the manager, when they differ.
  manager_->forceResetState(selected);
  if (dropped && *dropped != selected) manager_->forceResetState(*dropped);
  // The running load is dropped at once, even while the engine still initialises (it may hang: that is
  // what the reset is for), so a new load can start now; the dropped one's end only cleans up.
  const bool loadShowedDownload = loadShowsDownload_ != 0;
  hideLoadDownload();
  ++loadEpoch_;
  loading_ = false;
  loadingVariant_.reset();
  // Taken before the state is reset, and answered `false` only after the new state and catalogue
  // are published.
  auto waiters = std::exchange(loadWaiters_, {});
  rest({});
  setModelLoaded(false);
  if (downloadingVariant_ == selected || loadShowedDownload) {
    // Raising the epoch detaches any user download of this model from the bar, as well as its
    // later progress and end.
    ++downloadEpoch_;
    setDownloading(std::nullopt);
    setDownloadProgress(0);
  }
  refreshModels();
  for (auto& waiter : waiters)
    if (waiter.done) waiter.done(false);
  // Done once the stopped downloads have removed their files, so that a list read then is current.
  if (!cancelledDownloads_.empty())
    resetWaiters_.push_back(std::move(done));
  else if (done)
    postToGuiThread(alive_, done);
}

void TranscriptionService::changeModel(const std::string& variant, std::function<void()> done) {
  // The same variant is just stored as the user's choice. `done` is posted, not run inline.
  if (variant == selectedModel()) {
    setSelectedModel(variant);  // stored: chosen, not only the default
    if (done) postToGuiThread(alive_, done);
    return;
  }
  // A load of another model is no longer wanted once the selection moves away: it stops (a download
  // of gigabytes included) and the chosen model loads at once; its callers get the chosen model's load.
  std::vector<LoadWaiter> waiters;
  // A load of the same variant is left running; `ensureModelLoaded` below joins it.
  if (loading_ && loadingVariant_ != variant) {
    Console::print("[TranscriptionService] Model changed during the load of " + loadingVariant_.value_or("") +
                   ": that load stops");
    dropLoad();
    waiters = std::exchange(loadWaiters_, {});
  }
  // The current engine is unloaded before the selection changes, so `isModelLoaded_` is never true
  // for a model that is not selected.
  manager_->unloadModel();
  setModelLoaded(false);
  setSelectedModel(variant);
  publishState();
  ensureModelLoaded([done](bool) {
    if (done) done();
  });
  // The dropped load's callers are asked again for the new selection, and they join the load just
  // started.
  for (auto& waiter : waiters) ensureModelLoaded(std::move(waiter.done));
}

// ----------------------------------------------------------------------------------------------------
// Live transcription

void TranscriptionService::receiveAudioBuffer(const audio::PCMBuffer& buffer) {
  // The input format is taken from each buffer before its samples go to the resampler.
  audioResampler_->configureInputFormat(buffer.format());
  audioResampler_->receiveBuffer(buffer);
}

std::optional<std::uint64_t> TranscriptionService::startLiveTranscription(std::function<void()> done) {
  // When live transcription is disabled, or a file run holds the transcript, `done` runs at once
  // and no session is returned.
  if (!isLiveTranscriptionEnabled_) {
    if (done) done();
    return std::nullopt;
  }
  if (fileRunning_) {
    // The file's transcript fills the shared transcript: this recording gets none, and is told so.
    setLiveNotice("Trascrizione di un file in corso: la trascrizione dal vivo non è partita");
    Console::print("[TranscriptionService] File transcription running, live transcription not started");
    if (done) done();
    return std::nullopt;
  }
  setLiveNotice({});
  // The transcript's clock starts now, with the recording, not when the model is ready: windows that
  // arrive while the model loads wait for it.
  currentText_.clear();
  emit currentTextChanged();
  segments_.clear();
  emit segmentsChanged();
  pendingAudioChunks_.clear();
  isProcessingChunk_ = false;
  // The returned number is the handle that `getResult(session)` and `liveWords(session)` accept
  // for this recording.
  const std::uint64_t session = ++liveSession_;
  transcriptLiveSession_ = session;
  liveAudioSeconds_.reset();
  liveLanguages_.clear();
  // Windows the resampler made before this clear carry the old generation and are dropped on
  // arrival.
  resamplerGeneration_ = audioResampler_->clearBuffer();
  liveModel_ = selectedModel();
  // A fresh collector for each recording. Worker threads add words to it directly, apart from the
  // GUI-thread segments.
  liveWords_ = std::make_shared<LiveTranscriptWords>(language(), *liveModel_);
  liveRunning_ = true;
  liveReady_ = false;
  ensureModelLoaded([this, done, session](bool ok) {
    // The answer is ignored if a newer recording started or this one already stopped. `done` runs
    // either way.
    if (session == liveSession_ && liveRunning_) {
      if (ok) {
        liveReady_ = true;
        publishState();
        Console::print("[TranscriptionService] Live transcription started");
        // Windows queued while the model loaded start now, unless one is already in flight.
        if (!isProcessingChunk_) drainLive(session);
      } else {
        liveRunning_ = false;
        pendingAudioChunks_.clear();
        setLiveNotice("Modello non disponibile");
        rest(TranscriptionState::error("Modello non disponibile"));
        // A stop that was waiting on this load ends now, with no transcript.
        if (stopping_) finishStop(session);
      }
    }
    if (done) done();
  });
  return session;
}

void TranscriptionService::audioResamplerDidProduceSamples(std::vector<float> samples, double,
                                                           std::int64_t startSample,
                                                           std::uint64_t generation) {
  // Capture thread: only hand the window to the GUI thread.
  postToGuiThread(alive_, [this, samples = std::move(samples), startSample, generation]() mutable {
    // This also drops windows made before `startLiveTranscription` cleared the resampler.
    if (generation != resamplerGeneration_) return;  // made before this live transcription started
    processAudioChunk(std::move(samples), startSample, liveSession_);
  });
}

void TranscriptionService::processAudioChunk(std::vector<float> samples, std::int64_t startSample,
                                             std::uint64_t session) {
  if (samples.empty()) return;
  if (session != liveSession_ || !liveRunning_) return;
  // Only one pending entry ever exists: the first queued window, with later ones appended to it.
  // Its times count from the first window's start, so for example windows at 480000 and 960000
  // samples become one entry starting at 30 s.
  if (isProcessingChunk_ || !liveReady_) {
    if (pendingAudioChunks_.empty()) {
      pendingAudioChunks_.push_back({std::move(samples), startSample});
      Console::print(
          "[TranscriptionService] Queued chunk while processing (first transcription may take longer)");
    } else {
      auto& first = pendingAudioChunks_.front();
      first.samples.insert(first.samples.end(), samples.begin(), samples.end());
      Console::print("[TranscriptionService] Merged chunk with pending (" +
                     std::to_string(first.samples.size()) + " samples)");
    }
    return;
  }
  isProcessingChunk_ = true;
  // Times come from the window's place in the recording, so they match the audio file.
  const double offset = double(startSample) / kRate;
  const double windowSeconds = double(samples.size()) / kRate;
  const std::string lang = language();
  // "auto" passes no language, so the model detects it. An empty prompt passes no prompt.
  const std::optional<std::string> languageArg = lang == "auto" ? std::nullopt : std::optional(lang);
  const std::string prompt = vocabularyPrompt();
  const std::optional<std::string> promptArg = prompt.empty() ? std::nullopt : std::optional(prompt);
  auto manager = manager_;
  auto result = std::make_shared<TranscriptionResult>();
  std::weak_ptr<bool> alive = alive_;
  runOnWorker(
      workers_, alive_,
      [this, manager, result, alive, session, offset, windowSeconds, languageArg, promptArg,
       samples = std::move(samples), ending = ending_, words = liveWords_] {
        *result = manager->transcribeStreaming(
            samples, languageArg, promptArg,
            [this, alive, session, offset, windowSeconds, words](const TranscriptionSegment& g) {
              // Runs on the worker, once for each segment the model emits.
              auto placed = placedSegment(g, offset, windowSeconds);
              if (!placed) return;
              // Kept at once where the end of the process finds them, whatever the GUI thread is doing.
              if (words) words->add(*placed);
              postToGuiThread(alive, [this, session, s = std::move(*placed)]() mutable {
                // Late words of a live transcription whose stop gave up belong to no later transcript.
                if (session != liveSession_ || transcriptLiveSession_ != session) return;
                segments_.push_back(std::move(s));
                emit segmentsChanged();
                updateCurrentText();
              });
            },
            &ending);
      },
      [this, result, session](std::exception_ptr error) {
        if (session != liveSession_) return;  // a window of an earlier live transcription
        if (!error) {
          // Each window's detected language adds one vote. The leader becomes the found language
          // of `liveWords_`.
          if (!result->language.empty()) ++liveLanguages_[result->language];
          if (const auto found = mostFound(liveLanguages_); found && liveWords_)
            liveWords_->setFoundLanguage(*found);
          const std::string head = ParlatrixManager::firstCharacters(result->text, 50);
          Console::print("[TranscriptionService] Processed chunk: " + head + "...");
          logInfo("Chunk processed: '" + head + "...'");
        } else {
          const std::string description = foundation::describeError(error);
          Console::print("[TranscriptionService] Error processing chunk: " + description);
          logError("Chunk error: " + description);
        }
        // The next pending entry is started even after an error, so one failed window does not
        // stall the rest.
        drainLive(session);
      });
}

void TranscriptionService::drainLive(std::uint64_t session) {
  // Cleared before the checks, so a stale or stopped session still leaves the service free for new
  // windows.
  isProcessingChunk_ = false;
  if (session != liveSession_ || !liveRunning_ || pendingAudioChunks_.empty()) return;
  auto next = std::move(pendingAudioChunks_.front());
  pendingAudioChunks_.erase(pendingAudioChunks_.begin());
  processAudioChunk(std::move(next.samples), next.startSample, session);
}

void TranscriptionService::stopLiveTranscription(std::function<void()> done) {
  // A second stop while one is in progress just waits for the same end.
  if (stopping_) {
    stopWaiters_.push_back(std::move(done));
    return;
  }
  // Every recording's stop comes here first: the speaker labels of an earlier recording are not its own.
  setSpeakerLabelling("idle", {});
  if (!liveRunning_) {
    // Nothing of this service runs for the recording (a file transcription may: it goes on as it is).
    if (done) done();
    return;
  }
  stopping_ = true;
  // Ready, unless the model is still loading: then the stop waits for it (the load ends in `ready`).
  rest({TranscriptionState::Kind::ready, {}});
  stopWaiters_.push_back(std::move(done));
  // One turn of the event loop first: windows the capture threads handed on before the stop are still
  // on their way to processAudioChunk() and belong to this transcript.
  postToGuiThread(alive_, [this, session = liveSession_] { continueStop(session); });
}

void TranscriptionService::continueStop(std::uint64_t session) {
  if (session != liveSession_ || !stopping_) return;
  // The audio since the last full window is transcribed too, when it is long enough to hold words.
  auto [remainder, start] = audioResampler_->takeRemainder();
  // Everything the live transcription heard: the transcript's duration.
  liveAudioSeconds_ = double(start + static_cast<std::int64_t>(remainder.size())) / kRate;
  // If another window is still in flight, this remainder joins the pending entry instead of
  // starting now.
  if (static_cast<std::int64_t>(remainder.size()) >= kMinimumWindowSamples)
    processAudioChunk(std::move(remainder), start, session);
  else if (!remainder.empty())
    Console::print("[TranscriptionService] Dropped the last " + std::to_string(remainder.size()) +
                   " samples (under 0.5 s) at stop");
  const std::string model = liveModel_.value_or(selectedModel());
  // The time limit is 90 s for models whose name contains "large" and for `vellum_it`, and 30 s
  // otherwise.
  stopLimitSeconds_ = model.find("large") != std::string::npos || model == "vellum_it" ? 90 : 30;
  if (!isProcessingChunk_ && pendingAudioChunks_.empty()) return finishStop(session);
  if (endStopWhileDownloading(session)) return;
  stopStarted_ = now();
  stopPolls_ = 0;
  stopTimer_->start();
}

bool TranscriptionService::liveModelDownloading() const {
  // True only while the current load (matching epoch) is in its hub-fetch step and is for the live
  // run's model.
  return loading_ && loadFetching_ != 0 && loadFetching_ == loadEpoch_ && loadingVariant_ &&
         loadingVariant_ == liveModel_.value_or(selectedModel());
}

bool TranscriptionService::endStopWhileDownloading(std::uint64_t session) {
  // A model still coming from the hub may take minutes, or never come: the recording's stop does not
  // wait for it. Its audio is all in the recording's file; only its live transcript is missing. (A model
  // read from disk is waited for: that takes seconds, and the stop transcribes the last window with it.)
  if (session != liveSession_ || !stopping_ || liveReady_ || !liveModelDownloading()) return false;
  const std::string model = liveModel_.value_or(selectedModel());
  Console::print("[TranscriptionService] No live transcript for this recording: the model " + model +
                 " is still downloading (the recording keeps all its audio)");
  logInfo("Live transcription stopped without a transcript: the model " + model + " is still downloading");
  finishStop(session);
  return true;
}

void TranscriptionService::finishStop(std::uint64_t session) {
  // Stopped even when the session is stale, so the timer never outlives its stop.
  stopTimer_->stop();
  if (session != liveSession_ || !stopping_) return;
  liveRunning_ = false;
  liveReady_ = false;
  stopping_ = false;
  publishState();
  // Queued audio that never reached the model is counted in the log and dropped.
  if (!pendingAudioChunks_.empty()) {
    std::size_t dropped = 0;
    for (const auto& p : pendingAudioChunks_) dropped += p.samples.size();
    Console::print("[TranscriptionService] Warning: " + std::to_string(dropped) +
                   " samples were not transcribed before the stop");
    logError("Live audio not transcribed at stop: " + std::to_string(dropped) + " samples");
    pendingAudioChunks_.clear();
  }
  Console::print("[TranscriptionService] Live transcription stopped");
  // Moved out before any waiter runs, so a waiter that starts a new stop gets a fresh list.
  auto waiters = std::move(stopWaiters_);
  stopWaiters_.clear();
  for (auto& w : waiters)
    if (w) w();
}

std::optional<TranscriptionResult> TranscriptionService::resultOfSegments() const {
  // No segments means no result, even if audio was heard.
  if (segments_.empty()) return std::nullopt;
  TranscriptionResult r;
  r.text = currentText_;
  r.segments = segments_;
  r.language = language();
  // The duration here is where the last words end. `getResult(session)` replaces it with the audio
  // length for a live run.
  r.audioDuration = segments_.back().endTime;
  r.modelName = selectedModel();
  r.transcriptionDate = std::chrono::system_clock::now();
  return r;
}

std::optional<TranscriptionResult> TranscriptionService::getResult() const {
  // `transcriptLiveSession_` is 0 once a file run owns the transcript. Otherwise it names the
  // recording that filled it.
  return transcriptLiveSession_ != 0 ? getResult(transcriptLiveSession_) : resultOfSegments();
}

std::optional<TranscriptionResult> TranscriptionService::getResult(std::uint64_t liveSession) const {
  // For example, `getResult(3)` gives `nullopt` once recording 4 has cleared the transcript.
  if (liveSession == 0 || liveSession != transcriptLiveSession_) return std::nullopt;
  auto r = resultOfSegments();
  if (!r) return r;
  // The length of what was heard, not where the last words ended; the language the model found when it
  // was left to find it.
  if (liveAudioSeconds_) r->audioDuration = *liveAudioSeconds_;
  if (liveModel_) r->modelName = *liveModel_;
  // With the language setting at "auto", the language found in most windows replaces it, when any
  // was found.
  if (r->language == "auto")
    if (const auto found = mostFound(liveLanguages_)) r->language = *found;
  return r;
}

std::shared_ptr<const LiveTranscriptWords> TranscriptionService::liveWords(std::uint64_t liveSession) const {
  // This is keyed to the latest recording started, not to the one owning the transcript.
  if (liveSession == 0 || liveSession != liveSession_) return nullptr;
  return liveWords_;
}

// ----------------------------------------------------------------------------------------------------
// Files

void TranscriptionService::transcribeFile(
    const fs::path& file, std::function<void(std::optional<TranscriptionResult>, std::exception_ptr)> done) {
  // On refusal `done` runs synchronously with a `busy` error.
  const auto refuseIfBusy = [this, &done]() {
    if (liveRunning_) {
      done(std::nullopt,
           std::make_exception_ptr(TranscriptionServiceError(
               TranscriptionServiceError::Kind::busy,
               "Una registrazione con trascrizione dal vivo è in corso: trascrivi il file al termine")));
      return true;
    }
    if (fileRunning_) {
      done(std::nullopt,
           std::make_exception_ptr(TranscriptionServiceError(TranscriptionServiceError::Kind::busy,
                                                             "Una trascrizione di file è già in corso")));
      return true;
    }
    return false;
  };
  if (refuseIfBusy()) return;
  ensureModelLoaded([this, file, done, refuseIfBusy](bool ok) mutable {
    if (!ok) {
      done(std::nullopt, std::make_exception_ptr(
                             TranscriptionServiceError(TranscriptionServiceError::Kind::modelNotLoaded)));
      return;
    }
    // Checked again once the model is ready, since a recording or another file may have started
    // during the load.
    if (refuseIfBusy()) return;
    transcribeFileWindows(file, std::move(done));
  });
}

void TranscriptionService::transcribeFileWindows(
    const fs::path& file, std::function<void(std::optional<TranscriptionResult>, std::exception_ptr)> done) {
  fileRunning_ = true;
  fileModel_ = selectedModel();
  fileCancellation_.emplace();
  const auto cancellation = *fileCancellation_;
  publishState();
  // From now on `getResult()` returns the file's segments, and late live words are discarded.
  transcriptLiveSession_ = 0;  // the transcript is the file's from here on
  setCurrentSegments({});
  setFileProgress(0);
  const std::uint64_t fileSession = ++fileSession_;
  const std::string lang = language();
  const std::optional<std::string> languageArg = lang == "auto" ? std::nullopt : std::optional(lang);
  const std::string prompt = vocabularyPrompt();
  const std::optional<std::string> promptArg = prompt.empty() ? std::nullopt : std::optional(prompt);
  auto manager = manager_;
  auto result = std::make_shared<TranscriptionResult>();
  // "auto" is stored here and replaced after the loop by the language found most often.
  result->language = lang;
  result->modelName = *fileModel_;
  std::weak_ptr<bool> alive = alive_;
  runOnWorker(
      workers_, alive_,
      [this, manager, result, alive, file, cancellation, languageArg, promptArg, fileSession] {
        const auto samples = AudioResampler::loadAudioFile(file, &cancellation);
        const auto n = static_cast<std::int64_t>(samples.size());
        // A file that opens but holds no sound (a header alone) is not an empty transcript.
        if (n == 0) throw TranscriptionServiceError(TranscriptionServiceError::Kind::noAudioData);
        std::string text;
        std::map<std::string, int> languages;
        for (std::int64_t s = 0; s < n;) {
          // Cancellation is checked between windows as well as inside the streaming call.
          cancellation.checkCancellation();
          const std::int64_t e = std::min(s + fileChunkSamples, n);
          // A short last window is skipped, but a file shorter than 8000 samples is still
          // transcribed, because `s` is 0. For example, a remainder of 5000 samples after the
          // first window is dropped.
          if (s >= 1 && e - s < kMinimumWindowSamples) break;
          const double offset = double(s) / kRate;
          const double windowSeconds = double(e - s) / kRate;
          const std::vector<float> window(samples.begin() + s, samples.begin() + e);
          const auto r = manager->transcribeStreaming(
              window, languageArg, promptArg,
              [this, alive, offset, windowSeconds, fileSession](const TranscriptionSegment& g) {
                auto placed = placedSegment(g, offset, windowSeconds);
                if (!placed) return;
                postToGuiThread(alive, [this, fileSession, v = std::move(*placed)]() mutable {
                  // Discarded when a newer file run started or a live recording took over the
                  // transcript.
                  if (fileSession != fileSession_ || transcriptLiveSession_ != 0) return;
                  segments_.push_back(std::move(v));
                  emit segmentsChanged();
                  updateCurrentText();
                });
              },
              &cancellation);
          // The result's segments come from the returned list, placed the same way as the streamed
          // ones but with their own ids.
          for (const auto& g : r.segments)
            if (auto placed = placedSegment(g, offset, windowSeconds))
              result->segments.push_back(std::move(*placed));
          if (!r.text.empty()) text += (text.empty() ? "" : " ") + r.text;
          if (!r.language.empty()) ++languages[r.language];
          // Progress is the fraction of samples consumed. For example, after the window ending at
          // sample 960000 of 1920000, it is 0.5.
          const double progress = double(e) / double(n);
          postToGuiThread(alive, [this, progress, fileSession] {
            if (fileSession == fileSession_) setFileProgress(progress);
          });
          s = e;
        }
        result->text = text;
        // With the language left to the model, the one it found.
        if (result->language == "auto")
          if (const auto found = mostFound(languages)) result->language = *found;
        // The duration is the whole file, including a skipped short tail.
        result->audioDuration = double(n) / kRate;
        result->transcriptionDate = std::chrono::system_clock::now();
      },
      [this, result, done](std::exception_ptr error) {
        fileRunning_ = false;
        fileModel_.reset();
        fileCancellation_.reset();
        if (!error) {
          setFileProgress(1);
          rest({TranscriptionState::Kind::ready, {}});
          done(*result, nullptr);
          return;
        }
        setFileProgress(0);
        // A cancellation leaves the service ready and reports `transcriptionFailed` with
        // "Cancelled", not an error state.
        if (isCancellation(error)) {
          rest({TranscriptionState::Kind::ready, {}});
          done(std::nullopt, std::make_exception_ptr(TranscriptionServiceError(
                                 TranscriptionServiceError::Kind::transcriptionFailed, "Cancelled")));
          return;
        }
        rest(TranscriptionState::error(foundation::describeError(error)));
        done(std::nullopt, error);
      });
}

void TranscriptionService::cancelFileTranscription() {
  if (fileCancellation_) fileCancellation_->cancel();
}

void TranscriptionService::transcribeFileWithDiarization(
    const fs::path& file, bool includeDiarization,
    std::function<void(std::optional<TranscriptionResult>, std::exception_ptr)> done) {
  transcribeFile(file, [this, file, includeDiarization, done](std::optional<TranscriptionResult> r,
                                                              std::exception_ptr error) {
    // The speaker pass runs only when asked for and the models are ready; otherwise the plain
    // result passes through.
    if (error || !includeDiarization || !isDiarizationReady_) return done(std::move(r), error);
    auto samples = std::make_shared<std::vector<float>>();
    runOnWorker(
        workers_, alive_,
        [file, samples, ending = ending_] { *samples = AudioResampler::loadAudioFile(file, &ending); },
        [this, r, samples, done](std::exception_ptr loadError) {
          // If the file cannot be read a second time, the transcript is discarded and only the
          // error is reported.
          if (loadError) return done(std::nullopt, loadError);
          applyDiarization(*r, std::move(*samples),
                           [done](TranscriptionResult labelled, std::exception_ptr e) {
                             if (e) return done(std::nullopt, e);
                             done(std::move(labelled), nullptr);
                           });
        });
  });
}

std::vector<float> TranscriptionService::loadAudioFile(const fs::path& file) {
  // Runs on the caller's thread with no cancellation token.
  return AudioResampler::loadAudioFile(file);
}

// ----------------------------------------------------------------------------------------------------
// Speakers

SpeakerDiarizationService& TranscriptionService::diarizationService() {
  // Created on first use with the diarizer and models folder from `Options`.
  if (!diarizationService_)
    diarizationService_ =
        std::make_unique<SpeakerDiarizationService>(options_.diarizer, options_.diarizationModelsDirectory);
  return *diarizationService_;
}

void TranscriptionService::prepareDiarizationModels(std::function<void(std::exception_ptr)> done,
                                                    bool mayDownload) {
  setDiarizationState({DiarizationState::Kind::preparingModels, {}});
  diarizationService().prepareModels(
      [this, done](std::exception_ptr error) {
        if (!error) {
          // Readiness comes from the service itself, so a preparation that finished without
          // loading models leaves it false.
          setDiarizationReady(diarizationService_->isModelReady());
          setDiarizationState(diarizationService_->state());
          Console::print("[TranscriptionService] Diarization models ready");
        } else if (isCancellation(error)) {
          Console::print("[TranscriptionService] Speaker-model preparation stopped");
          setDiarizationState({});
        } else {
          setDiarizationState(DiarizationState::error("Impossibile preparare i modelli: " +
                                                      foundation::describeError(error)));
        }
        if (done) done(error);
      },
      mayDownload);
}

void TranscriptionService::ensureDiarizationReady(std::function<void(bool)> done) {
  // When diarization is switched off the answer is `false` and no preparation starts.
  if (!isDiarizationEnabled()) return done(false);
  if (isDiarizationReady_) return done(true);
  prepareDiarizationModels([this, done](std::exception_ptr error) {
    if (error) {
      Console::print("[TranscriptionService] Failed to prepare diarization: " +
                     foundation::describeError(error));
      return done(false);
    }
    done(isDiarizationReady_);
  });
}

SpeakerCountHint TranscriptionService::currentSpeakerHint() const {
  SpeakerCountHint hint;
  // Stored mode text that does not parse falls back to automatic.
  hint.mode = speakerCountModeFromText(speakerCountMode()).value_or(SpeakerCountMode::automatic);
  hint.exactCount = exactSpeakerCount();
  hint.minCount = minSpeakerCount();
  hint.maxCount = maxSpeakerCount();
  return hint;
}

void TranscriptionService::applyDiarization(
    TranscriptionResult transcript, std::vector<float> samples,
    std::function<void(TranscriptionResult, std::exception_ptr)> done) {
  // Not ready: the transcript comes back untouched along with a `diarizationNotReady` error.
  if (!isDiarizationReady_) {
    done(std::move(transcript), std::make_exception_ptr(TranscriptionServiceError(
                                    TranscriptionServiceError::Kind::diarizationNotReady)));
    return;
  }
  setDiarizationState({DiarizationState::Kind::processing, {}});
  diarizationService().processAudio(
      std::move(samples), currentSpeakerHint(),
      [this, transcript = std::move(transcript), done](std::vector<SpeakerSegment>,
                                                       std::exception_ptr error) mutable {
        if (error) {
          setDiarizationState(
              DiarizationState::error("Diarization fallita: " + foundation::describeError(error)));
          return done(std::move(transcript), error);
        }
        const auto& speakers = diarizationService_->speakers();
        // The speaker turns are read from the service after the run, not from the vector passed to
        // the callback.
        transcript.segments =
            DiarizationMerger::merge(transcript.segments, speakers, diarizationService_->segments());
        transcript.speakers.clear();
        for (const auto& s : speakers) transcript.speakers.push_back({s.id, s.label, s.color});
        // A run that found no speakers still completes, but it leaves `hasDiarization` false.
        transcript.hasDiarization = !speakers.empty();
        setDiarizationState({DiarizationState::Kind::completed, {}});
        Console::print("[TranscriptionService] Diarization applied: " + std::to_string(speakers.size()) +
                       " speakers");
        done(std::move(transcript), nullptr);
      });
}

void TranscriptionService::labelRecordingSpeakers(
    TranscriptionResult transcript, const fs::path& audioFile,
    std::function<void(TranscriptionResult, SpeakerLabelling)> done) {
  setSpeakerLabelling("labelling", {});
  // Shared, so that every early exit and both async paths report through one place that also sets
  // the published labelling state.
  auto finish = std::make_shared<std::function<void(TranscriptionResult, SpeakerLabelling)>>(
      [this, done](TranscriptionResult result, SpeakerLabelling labelling) {
        if (labelling.outcome == SpeakerLabelling::Outcome::labelled && result.hasDiarization)
          setSpeakerLabelling("labelled", {});
        else if (labelling.outcome == SpeakerLabelling::Outcome::labelled)
          // The run went through and found no voice: the transcript has no labels, and the user is told.
          setSpeakerLabelling("withoutSpeakers", "no speaker was found in the recording");
        else
          setSpeakerLabelling("withoutSpeakers", labelling.reason);
        done(std::move(result), std::move(labelling));
      });
  auto label = [this, transcript, audioFile, finish]() {
    // Reading the recording back is long work: off this thread.
    auto samples = std::make_shared<std::vector<float>>();
    runOnWorker(
        workers_, alive_,
        [audioFile, samples, ending = ending_] {
          *samples = AudioResampler::loadAudioFile(audioFile, &ending);
        },
        [this, transcript, samples, finish](std::exception_ptr error) {
          // A failure hands back the transcript as it came in, unlabelled.
          const auto failed = [&](const std::exception_ptr& e) {
            (*finish)(transcript, {SpeakerLabelling::Outcome::failed, foundation::describeError(e)});
          };
          if (error) return failed(error);
          applyDiarization(transcript, std::move(*samples),
                           [finish, transcript](TranscriptionResult labelled, std::exception_ptr e) {
                             if (e)
                               return (*finish)(transcript, {SpeakerLabelling::Outcome::failed,
                                                             foundation::describeError(e)});
                             (*finish)(std::move(labelled), {});
                           });
        });
  };
  // The checks run in order: already ready, then switched off, then still downloading, then
  // missing on disk. Only complete models on disk are then prepared, with downloading forbidden.
  if (isDiarizationReady_) return label();
  if (!isDiarizationEnabled())
    return (*finish)(std::move(transcript),
                     {SpeakerLabelling::Outcome::modelsNotReady, "speaker identification is switched off"});
  // Models complete on disk are loaded; missing ones are never downloaded here, nor is a download the
  // settings run waited for: the recording's transcript is saved at once, and says why.
  if (diarizationService().isPreparing())
    return (*finish)(std::move(transcript),
                     {SpeakerLabelling::Outcome::modelsNotReady,
                      "the speaker models are still downloading (Settings, Transcription)"});
  if (!diarizationService().modelsOnDisk())
    return (*finish)(std::move(transcript),
                     {SpeakerLabelling::Outcome::modelsNotReady,
                      "the speaker models are not downloaded (Settings, Transcription)"});
  prepareDiarizationModels(
      [this, transcript, finish, label](std::exception_ptr error) mutable {
        if (error || !isDiarizationReady_) {
          Console::print("[TranscriptionService] Failed to prepare diarization: " +
                         foundation::describeError(error));
          return (*finish)(std::move(transcript),
                           {SpeakerLabelling::Outcome::modelsNotReady,
                            error ? foundation::describeError(error) : "the speaker models did not load"});
        }
        label();
      },
      false);
}

// ----------------------------------------------------------------------------------------------------
// Custom repositories

std::optional<std::string> TranscriptionService::normalizeRepositoryInput(const std::string& input) const {
  std::string text = input;
  // The hub's web address (the configured one and the public one) wherever it occurs.
  for (const std::string& prefix : {manager_->endpoint() + "/", ParlatrixManager::publicHubAddress() + "/"})
    for (std::size_t at; !prefix.empty() && (at = text.find(prefix)) != std::string::npos;)
      text.erase(at, prefix.size());
  std::size_t b = 0, e = text.size();
  while (b < e && (text[b] == '/' || text[b] == ' ')) ++b;
  while (e > b && (text[e - 1] == '/' || text[e - 1] == ' ')) --e;
  text = text.substr(b, e - b);
  std::vector<std::string> pieces;
  // Split on every slash, so "owner//model" gives three pieces, one of them empty, and is
  // rejected.
  for (std::size_t i = 0; i <= text.size();) {
    const std::size_t j = std::min(text.find('/', i), text.size());
    pieces.push_back(text.substr(i, j - i));  // an empty piece makes the input invalid
    i = j + 1;
  }
  // The hub allows at most 96 characters for an owner or a name.
  constexpr std::size_t longestName = 96;
  if (pieces.size() != 2 || !ParlatrixManager::isValidName(pieces[0]) ||
      !ParlatrixManager::isValidName(pieces[1]) || pieces[0].size() > longestName ||
      pieces[1].size() > longestName)
    return std::nullopt;
  return pieces[0] + "/" + pieces[1];
}

void TranscriptionService::addCustomRepo(const std::string& input,
                                         std::function<void(std::exception_ptr)> done) {
  const auto fail = [&done](const std::string& text) {
    if (done) done(std::make_exception_ptr(ParlatrixManagerError::downloadFailed(text)));
  };
  const auto repository = normalizeRepositoryInput(input);
  if (!repository) return fail("Formato non valido. Usa: owner/model-name");
  const auto known = [this](const std::string& r) {
    return std::any_of(customRepos_.begin(), customRepos_.end(),
                       [&](const auto& e) { return e.repository == r; });
  };
  // Refused both when the repository is saved and when an add of it is still running.
  if (known(*repository) || addingRepos_.count(*repository)) return fail("Repository già aggiunto");
  addingRepos_.insert(*repository);
  auto variants = std::make_shared<std::vector<std::string>>();
  const std::string endpoint = manager_->endpoint();
  const std::string repo = *repository;
  runOnWorker(
      workers_, alive_,
      [variants, repo, endpoint, ending = ending_] {
        *variants = ParlatrixManager::discoverVariants(repo, endpoint, &ending);
      },
      [this, variants, repo, done, known](std::exception_ptr error) {
        addingRepos_.erase(repo);
        if (error) {
          if (done) done(error);
          return;
        }
        // Variants already in the built-in remote catalogue are left out. A repository offering
        // nothing new is refused.
        std::set<std::string> catalogue;
        for (const auto& m : ParlatrixManager::remoteModels()) catalogue.insert(m.variant);
        std::vector<std::string> fresh;
        for (const auto& v : *variants)
          if (!catalogue.count(v)) fresh.push_back(v);
        if (fresh.empty()) {
          if (done)
            done(std::make_exception_ptr(ParlatrixManagerError::downloadFailed(
                "Tutti i modelli in questo repository sono già disponibili")));
          return;
        }
        // Checked again, since the list may have changed while the variants were being discovered.
        if (known(repo)) {
          if (done)
            done(std::make_exception_ptr(ParlatrixManagerError::downloadFailed("Repository già aggiunto")));
          return;
        }
        customRepos_.push_back({repo, fresh});
        saveCustomRepos();
        emit customReposChanged();
        syncCustomModelsToManager();
        refreshModels();
        if (done) done(nullptr);
      });
}

void TranscriptionService::removeCustomRepo(const std::string& repository, std::function<void()> done) {
  std::erase_if(customRepos_, [&](const CustomModelEntry& e) { return e.repository == repository; });
  saveCustomRepos();
  emit customReposChanged();
  syncCustomModelsToManager();
  const auto models = manager_->getModelsInfo();
  const std::string selected = selectedModel();
  // If the selected model left with the repository, the selection falls back to the default and
  // the loaded flag is cleared.
  if (std::none_of(models.begin(), models.end(), [&](const ModelInfo& m) { return m.variant == selected; })) {
    setSelectedModel(defaultModel);
    setModelLoaded(false);
  }
  refreshModels();
  if (done) postToGuiThread(alive_, done);
}

void TranscriptionService::loadCustomRepos() {
  customRepos_.clear();
  try {
    const auto json = foundation::parseJson(customModelReposJSON().toStdString());
    std::vector<CustomModelEntry> entries;
    for (const auto& item : json) {
      CustomModelEntry e;
      e.repository =
          foundation::decodeValue<std::string>(foundation::requireKey(item, "repository"), "repository");
      e.variants = foundation::decodeValue<std::vector<std::string>>(foundation::requireKey(item, "variants"),
                                                                     "variants");
      // Names from the settings file end up in paths and addresses: only well-formed ones are kept.
      if (!normalizeRepositoryInput(e.repository) || normalizeRepositoryInput(e.repository) != e.repository)
        continue;
      std::erase_if(e.variants, [](const std::string& v) { return !ParlatrixManager::isValidName(v); });
      entries.push_back(std::move(e));
    }
    if (!json.is_array()) throw foundation::JsonError("not an array");
    customRepos_ = std::move(entries);
  } catch (const std::exception&) {
    customRepos_.clear();
  }
  emit customReposChanged();
}

void TranscriptionService::saveCustomRepos() {
  foundation::Json array = foundation::Json::array();
  for (const auto& e : customRepos_)
    array.push_back({{"repository", e.repository}, {"variants", e.variants}});
  try {
    settings_->setValue(kCustomRepos, QString::fromStdString(foundation::dumpJson(array)));
  } catch (const std::exception&) {
  }
}

void TranscriptionService::syncCustomModelsToManager() {
  std::vector<ModelInfo> models;
  for (const auto& e : customRepos_)
    for (const auto& v : e.variants)
      models.push_back(ParlatrixManager::createCustomModelInfo(v, e.repository));
  manager_->setCustomModels(std::move(models));
}

// ----------------------------------------------------------------------------------------------------
// For the views

void TranscriptionService::downloadModel(const QString& variant) {
  const std::string v = variant.toStdString();
  downloadModel(v, [this, variant](std::exception_ptr e) {
    // The view wrappers report through one signal with the operation's name; an empty error text
    // means success.
    emit modelOperationFinished("download", variant,
                                e ? QString::fromStdString(foundation::describeError(e)) : QString());
  });
}

void TranscriptionService::deleteModel(const QString& variant) {
  deleteModel(variant.toStdString(), [this, variant](std::exception_ptr e) {
    emit modelOperationFinished("delete", variant,
                                e ? QString::fromStdString(foundation::describeError(e)) : QString());
  });
}

void TranscriptionService::changeModel(const QString& variant) {
  changeModel(variant.toStdString(),
              [this, variant] { emit modelOperationFinished("change", variant, QString()); });
}

void TranscriptionService::forceResetModel() {
  forceResetModel([this] { emit modelOperationFinished("reset", selectedModelQ(), QString()); });
}

void TranscriptionService::prepareDiarizationModels() {
  prepareDiarizationModels([this](std::exception_ptr e) {
    emit diarizationModelsPrepared(e ? QString::fromStdString(foundation::describeError(e)) : QString());
  });
}

void TranscriptionService::addCustomRepo(const QString& input) {
  addCustomRepo(input.toStdString(), [this, input](std::exception_ptr e) {
    emit customRepoOperationFinished("add", input,
                                     e ? QString::fromStdString(foundation::describeError(e)) : QString());
  });
}

void TranscriptionService::removeCustomRepo(const QString& repository) {
  removeCustomRepo(repository.toStdString(),
                   [this, repository] { emit customRepoOperationFinished("remove", repository, QString()); });
}

void TranscriptionService::transcribeFileToMarkdown(const QString& path) {
  const fs::path file = path.toStdString();
  transcribeFileWithDiarization(
      file, isDiarizationEnabled(),
      [this, path, file](std::optional<TranscriptionResult> r, std::exception_ptr e) {
        if (e || !r) {
          emit fileTranscriptionFinished(
              path, QString(), QString::fromStdString(e ? foundation::describeError(e) : "unknown error"));
          return;
        }
        fs::path markdown = file;
        // The Markdown goes beside the audio file and is titled with its stem. For example,
        // "meeting.m4a" gives "meeting.md" titled "meeting".
        markdown.replace_extension("md");
        try {
          foundation::writeFileAtomically(markdown, std::string_view(r->toMarkdown(file.stem().string())));
          Console::print("[TranscriptionService] Transcription saved to: " + markdown.string());
          emit fileTranscriptionFinished(path, QString::fromStdString(markdown.string()), QString());
        } catch (const std::exception& ex) {
          Console::print(std::string("[TranscriptionService] Failed to save transcription: ") + ex.what());
          emit fileTranscriptionFinished(path, QString(), QString::fromStdString(ex.what()));
        }
      });
}

QString TranscriptionService::autoPromptForLanguage(const QString& language) {
  // An empty string when the manager has no prompt for the language.
  return QString::fromStdString(ParlatrixManager::autoPromptForLanguage(language.toStdString()).value_or(""));
}

}  // namespace Tonwick
