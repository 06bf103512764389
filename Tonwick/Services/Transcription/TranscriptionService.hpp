#pragma once
// The application's single front for speech transcription: live transcription of a recording in
// progress, transcription of a chosen file, speaker labels, the speech models (download, load, change,
// delete, reset), the user's own model repositories, and the transcription settings.
//
// Threads: a GUI-thread object. Every operation but the resampler's is called on the GUI thread; engine
// work runs on worker threads and reports back on the GUI thread, so completions arrive in a later turn
// of the event loop. The resampler is fed from the capture threads.
//
// Views bind the properties below; the Q_INVOKABLE operations report their outcome through the signals
// at the end (an empty error text means success).

#include <QObject>
#include <QSettings>
#include <QString>
#include <QStringList>
#include <QVariantList>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "Platform/Foundation/Cancellation.hpp"
#include "Platform/Foundation/WorkerThreads.hpp"
#include "Tonwick/Models/SettingsRules.hpp"
#include "Tonwick/Services/Transcription/AudioResampler.hpp"
#include "Tonwick/Services/Transcription/ParlatrixManager.hpp"
#include "Tonwick/Services/Transcription/SpeakerDiarizationService.hpp"
#include "Tonwick/Services/Transcription/TranscriptionResult.hpp"
#include "Tonwick/Services/Transcription/TranscriptionServicing.hpp"

class QTimer;

namespace Tonwick {

struct TranscriptionState {
  enum class Kind { idle, loadingModel, ready, transcribing, paused, error };
  Kind kind = Kind::idle;
  std::string message;  // error
  static TranscriptionState error(std::string text) { return {Kind::error, std::move(text)}; }
  // "idle", "loadingModel", "ready", "transcribing", "paused", "error".
  std::string name() const;
  friend bool operator==(const TranscriptionState&, const TranscriptionState&) = default;
};

class TranscriptionServiceError : public std::runtime_error {
 public:
  enum class Kind { transcriptionFailed, modelNotLoaded, noAudioData, diarizationNotReady, busy };
  explicit TranscriptionServiceError(Kind kind, const std::string& detail = {});
  Kind kind() const { return kind_; }

 private:
  Kind kind_;
};

struct CustomModelEntry {
  std::string repository;  // owner/name
  std::vector<std::string> variants;
  friend bool operator==(const CustomModelEntry&, const CustomModelEntry&) = default;
};

class TranscriptionService : public QObject, public TranscriptionServicing, private AudioResamplerDelegate {
  Q_OBJECT
  // --- published state ---
  // TranscriptionState::name(); the error's text is `stateMessage`.
  Q_PROPERTY(QString state READ stateName NOTIFY stateChanged)
  Q_PROPERTY(QString stateMessage READ stateMessage NOTIFY stateChanged)
  Q_PROPERTY(QString currentText READ currentTextQ NOTIFY currentTextChanged)
  // Maps with "id", "text", "startTime", "endTime", and "speakerLabel"/"speakerColor" when labelled.
  Q_PROPERTY(QVariantList segments READ segmentList NOTIFY segmentsChanged)
  Q_PROPERTY(bool isModelLoaded READ isModelLoaded NOTIFY isModelLoadedChanged)
  Q_PROPERTY(
      double fileTranscriptionProgress READ fileTranscriptionProgress NOTIFY fileTranscriptionProgressChanged)
  // Empty when no download started by downloadModel() runs.
  Q_PROPERTY(QString downloadingVariant READ downloadingVariantQ NOTIFY downloadingVariantChanged)
  Q_PROPERTY(double modelDownloadProgress READ modelDownloadProgress NOTIFY modelDownloadProgressChanged)
  Q_PROPERTY(bool isLiveTranscriptionEnabled READ isLiveTranscriptionEnabled WRITE setLiveTranscriptionEnabled
                 NOTIFY isLiveTranscriptionEnabledChanged)
  // Why the live transcription asked for by the current (or last) recording is not running: it was
  // refused while a file was being transcribed, or the model could not be had. Empty when it runs.
  Q_PROPERTY(QString liveNotice READ liveNotice NOTIFY liveNoticeChanged)
  // The speaker labels of the last recording: "idle" (none asked), "labelling" (under way), "labelled",
  // or "withoutSpeakers" (saved without them; `speakerLabellingMessage` says why, e.g. "the speaker
  // models are not downloaded (Settings, Transcription)").
  Q_PROPERTY(QString speakerLabelling READ speakerLabelling NOTIFY speakerLabellingChanged)
  Q_PROPERTY(QString speakerLabellingMessage READ speakerLabellingMessage NOTIFY speakerLabellingChanged)
  // --- stored settings ---
  Q_PROPERTY(QString selectedModel READ selectedModelQ WRITE setSelectedModelQ NOTIFY selectedModelChanged)
  Q_PROPERTY(QString language READ languageQ WRITE setLanguageQ NOTIFY languageChanged)
  Q_PROPERTY(QString vocabularyPrompt READ vocabularyPromptQ WRITE setVocabularyPromptQ NOTIFY
                 vocabularyPromptChanged)
  Q_PROPERTY(bool isDiarizationEnabled READ isDiarizationEnabled WRITE setDiarizationEnabled NOTIFY
                 isDiarizationEnabledChanged)
  Q_PROPERTY(QString speakerCountMode READ speakerCountModeQ WRITE setSpeakerCountModeQ NOTIFY
                 speakerCountModeChanged)
  Q_PROPERTY(
      int exactSpeakerCount READ exactSpeakerCount WRITE setExactSpeakerCount NOTIFY exactSpeakerCountChanged)
  Q_PROPERTY(int minSpeakerCount READ minSpeakerCount WRITE setMinSpeakerCount NOTIFY minSpeakerCountChanged)
  Q_PROPERTY(int maxSpeakerCount READ maxSpeakerCount WRITE setMaxSpeakerCount NOTIFY maxSpeakerCountChanged)
  Q_PROPERTY(QString customModelReposJSON READ customModelReposJSON NOTIFY customReposChanged)
  // Maps with "repository" and "variants".
  Q_PROPERTY(QVariantList customRepos READ customRepoList NOTIFY customReposChanged)
  // --- diarization ---
  Q_PROPERTY(bool isDiarizationReady READ isDiarizationReady NOTIFY isDiarizationReadyChanged)
  Q_PROPERTY(QString diarizationState READ diarizationStateName NOTIFY diarizationStateChanged)
  Q_PROPERTY(QString diarizationStateMessage READ diarizationStateMessage NOTIFY diarizationStateChanged)
  // --- model list (refreshModels()) ---
  // Maps with "id", "variant", "displayName", "sizeDescription", "estimatedRAM", "recommendedUse",
  // "repository", "state" (ModelState::name()), "stateMessage", "downloadProgress", "localPath".
  Q_PROPERTY(QVariantList models READ modelList NOTIFY modelsChanged)

 public:
  static constexpr double chunkDurationSeconds = 10.0;
  static constexpr double fileChunkDurationSeconds = 10.0;
  static constexpr std::int64_t fileChunkSamples = 160000;
  static constexpr const char* defaultModel = "large-v3_turbo";

  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  struct Options {
    // Absent: the application's settings (QSettings with the organisation and application names).
    std::shared_ptr<QSettings> settings;
    // Absent: the data folder's "Tonwick/WhisperModels" ($XDG_DATA_HOME).
    std::optional<std::filesystem::path> modelsDirectory;
    // Absent: the hub's address ($HF_ENDPOINT when set).
    std::optional<std::string> hubEndpoint;
    // Absent: the user's Documents folder. The service makes nothing there (tests check that).
    std::optional<std::filesystem::path> documentsDirectory;
    // Absent: the application's offline diarizer.
    std::shared_ptr<OfflineDiarizing> diarizer;
    std::optional<std::filesystem::path> diarizationModelsDirectory;
    // The stop's wait limit is measured on this clock (tests move it).
    Clock clock;
    // Poll period of the stop's wait.
    std::chrono::milliseconds stopPollInterval{100};
  };

  explicit TranscriptionService(QObject* parent = nullptr);
  explicit TranscriptionService(Options options, QObject* parent = nullptr);
  ~TranscriptionService() override;

  // --- state ---
  const TranscriptionState& state() const { return state_; }
  QString stateName() const { return QString::fromStdString(state_.name()); }
  QString stateMessage() const { return QString::fromStdString(state_.message); }
  const std::string& currentText() const { return currentText_; }
  QString currentTextQ() const { return QString::fromStdString(currentText_); }
  const std::vector<TranscriptionSegment>& segments() const { return segments_; }
  QVariantList segmentList() const;
  bool isModelLoaded() const { return isModelLoaded_; }
  double fileTranscriptionProgress() const { return fileTranscriptionProgress_; }
  const std::optional<std::string>& downloadingVariant() const { return downloadingVariant_; }
  QString downloadingVariantQ() const { return QString::fromStdString(downloadingVariant_.value_or("")); }
  double modelDownloadProgress() const { return modelDownloadProgress_; }
  bool isLiveTranscriptionEnabled() const override { return isLiveTranscriptionEnabled_; }
  void setLiveTranscriptionEnabled(bool enabled);
  QString liveNotice() const { return QString::fromStdString(liveNotice_); }
  QString speakerLabelling() const { return QString::fromStdString(speakerLabelling_); }
  QString speakerLabellingMessage() const { return QString::fromStdString(speakerLabellingMessage_); }

  // --- stored settings ---
  std::string selectedModel() const;
  QString selectedModelQ() const { return QString::fromStdString(selectedModel()); }
  void setSelectedModel(const std::string& variant);
  void setSelectedModelQ(const QString& v) { setSelectedModel(v.toStdString()); }
  std::string language() const;
  QString languageQ() const { return QString::fromStdString(language()); }
  void setLanguage(const std::string& code);
  void setLanguageQ(const QString& v) { setLanguage(v.toStdString()); }
  std::string vocabularyPrompt() const;
  QString vocabularyPromptQ() const { return QString::fromStdString(vocabularyPrompt()); }
  void setVocabularyPrompt(const std::string& prompt);
  void setVocabularyPromptQ(const QString& v) { setVocabularyPrompt(v.toStdString()); }
  bool isDiarizationEnabled() const override;
  void setDiarizationEnabled(bool enabled);
  std::string speakerCountMode() const;
  QString speakerCountModeQ() const { return QString::fromStdString(speakerCountMode()); }
  void setSpeakerCountMode(const std::string& mode);
  void setSpeakerCountModeQ(const QString& v) { setSpeakerCountMode(v.toStdString()); }
  int exactSpeakerCount() const;
  void setExactSpeakerCount(int count);
  int minSpeakerCount() const;
  void setMinSpeakerCount(int count);
  int maxSpeakerCount() const;
  void setMaxSpeakerCount(int count);
  QString customModelReposJSON() const;
  const std::vector<CustomModelEntry>& customRepos() const { return customRepos_; }
  QVariantList customRepoList() const;

  // --- diarization state ---
  bool isDiarizationReady() const override { return isDiarizationReady_; }
  // The speaker models are whole in their folder (looked for on each call).
  bool diarizationModelsOnDisk() { return diarizationService().modelsOnDisk(); }
  // For a speaker-model set on disk (diarizationModelsOnDisk) that cannot load, the file at fault in
  // words ("Model file damaged at <path>"); empty otherwise (looked for on each call).
  std::string diarizationModelsFault() { return diarizationService().brokenModelFile().value_or(""); }
  const DiarizationState& diarizationState() const { return diarizationState_; }
  QString diarizationStateName() const { return QString::fromStdString(diarizationState_.name()); }
  QString diarizationStateMessage() const { return QString::fromStdString(diarizationState_.message); }
  QVariantList modelList() const { return models_; }

  ParlatrixManager& manager() { return *manager_; }
  // The manager as the service's workers share it: it outlives the service while one still runs.
  std::weak_ptr<ParlatrixManager> managerHandle() const { return manager_; }
  AudioResampler& resampler() { return *audioResampler_; }

  // --- live transcription (TranscriptionServicing) ---
  LiveAudioResampling& audioResampler() override { return *audioResampler_; }
  std::optional<std::uint64_t> startLiveTranscription(std::function<void()> done) override;
  void stopLiveTranscription(std::function<void()> done) override;
  std::optional<TranscriptionResult> getResult(std::uint64_t liveSession) const override;
  std::shared_ptr<const LiveTranscriptWords> liveWords(std::uint64_t liveSession) const override;
  // The transcript the service holds now (a live one or a file's); absent when it has no segments.
  std::optional<TranscriptionResult> getResult() const;
  // Feeds one captured buffer to the resampler; any thread.
  void receiveAudioBuffer(const audio::PCMBuffer& buffer);

  // --- models ---
  // Whether the selected model is loaded (loading it first). A call while the same model loads gets that
  // load's outcome; a forced reset answers false to the callers of the load it drops.
  void ensureModelLoaded(std::function<void(bool)> done);
  void getAvailableModels(std::function<void(std::vector<ModelInfo>)> done);
  void downloadModel(const std::string& variant, std::function<void(std::exception_ptr)> done);
  // Refused (ParlatrixManagerError::modelInUse) while a transcription uses the variant or it loads. `done`
  // also hears which folders stay, with the files in them this program did not download.
  void deleteModel(const std::string& variant,
                   std::function<void(std::exception_ptr, std::vector<KeptModelFolder>)> done);
  void deleteModel(const std::string& variant, std::function<void(std::exception_ptr)> done);
  // The user's Cancel. Returns to idle: the running load (whatever its model) stops and reports nothing,
  // and the selected model's downloads stop and leave no files; downloads of other models the user
  // started go on. (Every other end of a download — a model change, the service's end at a quit — keeps
  // the files it fetched, and the next download completes them.)
  void forceResetModel(std::function<void()> done);
  // Whether an operation's error is its cancellation (a download stopped by a forced reset).
  static bool isCancellation(const std::exception_ptr& error);
  // Selects and loads the variant; a running load of another model stops (its download too, keeping what
  // it fetched for that model's next download).
  void changeModel(const std::string& variant, std::function<void()> done);

  // --- files ---
  // Refused (TranscriptionServiceError::busy) while a live or another file transcription runs.
  void transcribeFile(const std::filesystem::path& file,
                      std::function<void(std::optional<TranscriptionResult>, std::exception_ptr)> done);
  void transcribeFileWithDiarization(
      const std::filesystem::path& file, bool includeDiarization,
      std::function<void(std::optional<TranscriptionResult>, std::exception_ptr)> done);
  // Cancels the running file transcription (it ends with transcriptionFailed "Cancelled").
  void cancelFileTranscription();

  // --- speakers ---
  // `mayDownload` false: only speaker models complete on disk are loaded, nothing is fetched.
  void prepareDiarizationModels(std::function<void(std::exception_ptr)> done, bool mayDownload = true);
  void ensureDiarizationReady(std::function<void(bool ready)> done);
  SpeakerCountHint currentSpeakerHint() const;
  void applyDiarization(TranscriptionResult transcript, std::vector<float> samples,
                        std::function<void(TranscriptionResult result, std::exception_ptr error)> done);
  void labelRecordingSpeakers(
      TranscriptionResult transcript, const std::filesystem::path& audioFile,
      std::function<void(TranscriptionResult result, SpeakerLabelling labelling)> done) override;
  std::vector<float> loadAudioFile(const std::filesystem::path& file);

  // --- custom repositories ---
  void addCustomRepo(const std::string& input, std::function<void(std::exception_ptr)> done);
  void removeCustomRepo(const std::string& repository, std::function<void()> done);
  // The repository id of what the user typed (hub address removed, slashes and blanks trimmed), or
  // nothing when it is not owner/name with valid names.
  std::optional<std::string> normalizeRepositoryInput(const std::string& input) const;

  // --- for the views ---
  Q_INVOKABLE void refreshModels();
  Q_INVOKABLE void downloadModel(const QString& variant);
  Q_INVOKABLE void deleteModel(const QString& variant);
  Q_INVOKABLE void changeModel(const QString& variant);
  Q_INVOKABLE void forceResetModel();
  Q_INVOKABLE void prepareDiarizationModels();
  Q_INVOKABLE void addCustomRepo(const QString& input);
  Q_INVOKABLE void removeCustomRepo(const QString& repository);
  // Transcribes the file (with speakers when switched on and ready) and writes the Markdown beside it.
  Q_INVOKABLE void transcribeFileToMarkdown(const QString& path);
  Q_INVOKABLE static QString autoPromptForLanguage(const QString& language);

 signals:
  void stateChanged();
  void currentTextChanged();
  void segmentsChanged();
  void isModelLoadedChanged();
  void fileTranscriptionProgressChanged();
  void downloadingVariantChanged();
  void modelDownloadProgressChanged();
  void isLiveTranscriptionEnabledChanged();
  void liveNoticeChanged();
  void speakerLabellingChanged();
  void selectedModelChanged();
  void languageChanged();
  void vocabularyPromptChanged();
  void isDiarizationEnabledChanged();
  void speakerCountModeChanged();
  void exactSpeakerCountChanged();
  void minSpeakerCountChanged();
  void maxSpeakerCountChanged();
  void customReposChanged();
  void isDiarizationReadyChanged();
  void diarizationStateChanged();
  void modelsChanged();
  // Outcomes of the Q_INVOKABLE operations; `error` is empty on success.
  void modelOperationFinished(const QString& operation, const QString& variant, const QString& error);
  void diarizationModelsPrepared(const QString& error);
  void customRepoOperationFinished(const QString& operation, const QString& repository, const QString& error);
  void fileTranscriptionFinished(const QString& file, const QString& markdownPath, const QString& error);

 private:
  void audioResamplerDidProduceSamples(std::vector<float> samples, double duration, std::int64_t startSample,
                                       std::uint64_t generation) override;
  void processAudioChunk(std::vector<float> samples, std::int64_t startSample, std::uint64_t session);
  void drainLive(std::uint64_t session);
  void continueStop(std::uint64_t session);
  void finishStop(std::uint64_t session);
  // The live transcription's model is being fetched from the model hub (not only read from disk).
  bool liveModelDownloading() const;
  // A stop that waits for windows its model cannot take before the download ends: it ends now.
  bool endStopWhileDownloading(std::uint64_t session);
  void updateCurrentText();
  // `state` is what runs (a file or live transcription, a model load) over the outcome of the last
  // operation (idle, ready, an error), so that no outcome hides work still under way.
  void rest(TranscriptionState outcome);
  void publishState();
  void startLoad(const std::string& variant);
  void dropLoad();
  void hideLoadDownload();
  void adoptModelOnDisk(const std::vector<ModelInfo>& models);
  // Runs model work on one of the service's worker threads.
  void runTracked(std::function<void()> work, std::function<void(std::exception_ptr)> then);
  void finishLoad(const std::string& variant, const std::exception_ptr& error);
  void setLiveNotice(std::string notice);
  void setSpeakerLabelling(std::string state, std::string message);
  std::optional<TranscriptionResult> resultOfSegments() const;
  void setModelLoaded(bool loaded);
  void setCurrentSegments(std::vector<TranscriptionSegment> segments);
  void setFileProgress(double progress);
  void setDownloading(std::optional<std::string> variant);
  void setDownloadProgress(double progress);
  void forgetDownload(const foundation::CancellationToken& cancellation);
  void setDiarizationState(DiarizationState state);
  void setDiarizationReady(bool ready);
  SpeakerDiarizationService& diarizationService();
  void loadCustomRepos();
  void saveCustomRepos();
  void syncCustomModelsToManager();
  void transcribeFileWindows(
      const std::filesystem::path& file,
      std::function<void(std::optional<TranscriptionResult>, std::exception_ptr)> done);
  std::chrono::steady_clock::time_point now() const;
  template <typename T>
  void publish(T& field, T value, void (TranscriptionService::*changed)());
  SettingsRules::SpeakerCounts storedSpeakerCounts() const;
  void storeSpeakerCounts(const SettingsRules::SpeakerCounts& counts);
  void storeSetting(const char* key, const QVariant& value, const QVariant& current,
                    void (TranscriptionService::*changed)());

  Options options_;
  std::shared_ptr<QSettings> settings_;
  std::shared_ptr<ParlatrixManager> manager_;
  std::unique_ptr<AudioResampler> audioResampler_;
  std::unique_ptr<SpeakerDiarizationService> diarizationService_;

  TranscriptionState state_;
  TranscriptionState resting_;
  std::string currentText_;
  std::vector<TranscriptionSegment> segments_;
  bool isModelLoaded_ = false;
  double fileTranscriptionProgress_ = 0;
  std::optional<std::string> downloadingVariant_;
  double modelDownloadProgress_ = 0;
  bool isLiveTranscriptionEnabled_ = false;
  std::string liveNotice_;
  std::string speakerLabelling_ = "idle";
  std::string speakerLabellingMessage_;
  std::vector<CustomModelEntry> customRepos_;
  bool isDiarizationReady_ = false;
  DiarizationState diarizationState_;
  QVariantList models_;

  // Live transcription. Each live session has its own id: windows, segments and drains of an older
  // session never reach a newer one.
  struct PendingWindow {
    std::vector<float> samples;
    std::int64_t startSample = 0;
  };
  std::uint64_t liveSession_ = 0;
  std::uint64_t resamplerGeneration_ = 0;
  bool liveRunning_ = false;
  bool stopping_ = false;
  bool liveReady_ = false;  // the model of the running live transcription is loaded
  std::vector<PendingWindow> pendingAudioChunks_;
  // The live transcription whose transcript `segments_` holds (0: a file's, or none).
  std::uint64_t transcriptLiveSession_ = 0;
  std::optional<double> liveAudioSeconds_;    // how much audio the live transcription heard
  std::map<std::string, int> liveLanguages_;  // languages the engine found, by window count
  bool isProcessingChunk_ = false;
  std::optional<std::string> liveModel_;  // the variant a live transcription uses
  // The words of the live transcription begun last, added by the workers as they make them.
  std::shared_ptr<LiveTranscriptWords> liveWords_;
  QTimer* stopTimer_ = nullptr;
  std::vector<std::function<void()>> stopWaiters_;
  std::chrono::steady_clock::time_point stopStarted_;
  int stopLimitSeconds_ = 30;
  int stopPolls_ = 0;

  // Model loading: one at a time. A caller that wants the model being loaded gets that load's outcome;
  // one that wants another model gets a load of its own once the running one ends.
  bool loading_ = false;
  std::optional<std::string> loadingVariant_;
  std::optional<foundation::CancellationToken> loadCancellation_;  // the running load's
  std::shared_ptr<std::atomic<bool>> loadDownloading_;             // the running load still downloads
  std::uint64_t loadEpoch_ = 0;      // bumped by a forced reset: a load started before it reports nothing
  std::uint64_t downloadEpoch_ = 0;  // bumped by a forced reset: a download started before it shows nothing
  std::uint64_t loadShowsDownload_ = 0;  // the load (by epoch) whose download `downloadingVariant` shows
  std::uint64_t loadFetching_ = 0;       // the load (by epoch) that fetches its model from the hub now
  struct LoadWaiter {
    std::string variant;
    std::function<void(bool)> done;
  };
  std::vector<LoadWaiter> loadWaiters_;
  // Every running download (a load's too) with the variant it fetches: a Cancel stops only the
  // selected model's.
  struct RunningDownload {
    std::string variant;
    foundation::CancellationToken cancellation;
  };
  std::vector<RunningDownload> downloadCancellations_;
  // Downloads a reset cancelled that have not ended yet, and the resets waiting for them.
  std::vector<foundation::CancellationToken> cancelledDownloads_;
  std::vector<std::function<void()>> resetWaiters_;

  // File transcription.
  bool fileRunning_ = false;
  std::optional<std::string> fileModel_;
  std::optional<foundation::CancellationToken> fileCancellation_;
  std::uint64_t fileSession_ = 0;

  std::set<std::string> addingRepos_;  // repositories whose discovery runs

  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  // Cancelled as the service ends: work with no token of its own (a live window's transcription, a
  // recording read back, a repository's discovery) stops.
  foundation::CancellationToken ending_;
  // Every thread of the service's work (model loads, downloads, live windows, files); the destructor waits
  // for them.
  foundation::WorkerThreads workers_;
};

}  // namespace Tonwick
