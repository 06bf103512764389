#pragma once
// The speech engine object: finds and downloads a Whisper model set from the model hub, loads, prewarms
// and unloads it, and transcribes sample arrays and audio files window by window, one at a time, in
// batches, or in chunks cut at silences. Operations block; callers run them on worker threads. Every
// internal call between operations goes through the virtual operation, so a subclass that replaces one
// changes every path that reaches it.

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "Parlatrix/Core/Audio/AudioChunking.hpp"
#include "Parlatrix/Core/Audio/AudioEncoding.hpp"
#include "Parlatrix/Core/Audio/AudioInputConfig.hpp"
#include "Parlatrix/Core/Audio/AudioProcessing.hpp"
#include "Parlatrix/Core/Audio/FeatureExtracting.hpp"
#include "Parlatrix/Core/Audio/VoiceActivityDetector.hpp"
#include "Parlatrix/Core/DecodingOptions.hpp"
#include "Parlatrix/Core/ModelComputeOptions.hpp"
#include "Parlatrix/Core/ModelState.hpp"
#include "Parlatrix/Core/ModelSupport.hpp"
#include "Parlatrix/Core/ModelSupportConfig.hpp"
#include "Parlatrix/Core/ModelVariant.hpp"
#include "Parlatrix/Core/Outcome.hpp"
#include "Parlatrix/Core/ParlatrixConfig.hpp"
#include "Parlatrix/Core/SegmentSeeking.hpp"
#include "Parlatrix/Core/Text/WhisperTokenizer.hpp"
#include "Parlatrix/Core/TextDecoding.hpp"
#include "Parlatrix/Core/TranscribeTask.hpp"
#include "Parlatrix/Core/TranscriptionResult.hpp"
#include "Parlatrix/Core/TranscriptionState.hpp"
#include "Parlatrix/Core/TranscriptionTimings.hpp"
#include "Platform/Foundation/Cancellation.hpp"
#include "Platform/Foundation/Progress.hpp"
#include "Platform/Hub/HubClient.hpp"

namespace Parlatrix {

using ModelStateCallback = std::function<void(std::optional<ModelState> oldState, ModelState newState)>;
using TranscriptionStateCallback = std::function<void(TranscriptionState state)>;
using DownloadProgressCallback = std::function<void(const foundation::Progress& progress)>;
using LanguageDetection = std::pair<std::string, std::map<std::string, float>>;

class Parlatrix {
 public:
  static constexpr int sampleRate = 16000;
  static constexpr int hopLength = 160;
  static constexpr float secondsPerTimeToken = 0.02f;
  // A hub repository name, kept as the repository is published.
  static constexpr const char* defaultModelRepo = "corvaneco/parlatrix-coreml";

  // Creates the engine and sets it up (model folder, prewarm, load) as the configuration says; throws
  // the first error of the set-up.
  static std::shared_ptr<Parlatrix> create(const ParlatrixConfig& config);
  // The argument-list form: the configuration of these values, without token, input configuration or
  // voice-activity detector.
  static std::shared_ptr<Parlatrix> create(
      std::optional<std::string> model, std::optional<std::filesystem::path> downloadBase,
      std::optional<std::string> modelRepo, std::optional<std::string> modelFolder,
      std::optional<std::filesystem::path> tokenizerFolder, std::optional<ModelComputeOptions> computeOptions,
      std::shared_ptr<AudioProcessing> audioProcessor, std::shared_ptr<FeatureExtracting> featureExtractor,
      std::shared_ptr<AudioEncoding> audioEncoder, std::shared_ptr<TextDecoding> textDecoder,
      std::optional<std::vector<std::shared_ptr<const LogitsFiltering>>> logitsFilters,
      std::shared_ptr<SegmentSeeking> segmentSeeker, bool verbose, Logging::LogLevel logLevel,
      std::optional<bool> prewarm, std::optional<bool> load, bool download,
      bool useBackgroundDownloadSession);
  template <typename T>
  static std::shared_ptr<T> create(const ParlatrixConfig& config) {
    auto engine = std::make_shared<T>(config);
    engine->setUp(config);
    return engine;
  }

  // Fields and components only; setUp() does the model work.
  explicit Parlatrix(const ParlatrixConfig& config);
  virtual ~Parlatrix();
  Parlatrix(const Parlatrix&) = delete;
  Parlatrix& operator=(const Parlatrix&) = delete;

  // Resolves the model folder, then prewarms and loads as the configuration asks.
  virtual void setUp(const ParlatrixConfig& config);

  // --- fields ---
  virtual ModelVariant modelVariant() const;
  virtual ModelState modelState() const;
  virtual ModelComputeOptions modelCompute() const;
  virtual void setModelCompute(ModelComputeOptions options);
  virtual AudioInputConfig audioInputConfig() const;
  virtual void setAudioInputConfig(AudioInputConfig config);
  virtual std::shared_ptr<const WhisperTokenizer> tokenizer() const;
  // Also sets the text decoder's tokenizer (absent included).
  virtual void setTokenizer(std::shared_ptr<const WhisperTokenizer> tokenizer);
  virtual std::shared_ptr<AudioProcessing> audioProcessor() const;
  virtual void setAudioProcessor(std::shared_ptr<AudioProcessing> component);
  virtual std::shared_ptr<FeatureExtracting> featureExtractor() const;
  virtual void setFeatureExtractor(std::shared_ptr<FeatureExtracting> component);
  virtual std::shared_ptr<AudioEncoding> audioEncoder() const;
  virtual void setAudioEncoder(std::shared_ptr<AudioEncoding> component);
  virtual std::shared_ptr<TextDecoding> textDecoder() const;
  virtual void setTextDecoder(std::shared_ptr<TextDecoding> component);
  virtual std::shared_ptr<SegmentSeeking> segmentSeeker() const;
  virtual void setSegmentSeeker(std::shared_ptr<SegmentSeeking> component);
  virtual std::shared_ptr<const VoiceActivityDetector> voiceActivityDetector() const;
  virtual void setVoiceActivityDetector(std::shared_ptr<const VoiceActivityDetector> detector);
  virtual TranscriptionTimings currentTimings() const;
  // The parent of every run's progress; replaced after a finished or cancelled run, so read it again.
  virtual std::shared_ptr<foundation::Progress> progress() const;
  virtual std::optional<std::filesystem::path> modelFolder() const;
  virtual void setModelFolder(std::optional<std::filesystem::path> folder);
  virtual std::optional<std::filesystem::path> tokenizerFolder() const;
  virtual void setTokenizerFolder(std::optional<std::filesystem::path> folder);
  virtual bool useBackgroundDownloadSession() const;
  virtual SegmentDiscoveryCallback segmentDiscoveryCallback() const;
  virtual void setSegmentDiscoveryCallback(SegmentDiscoveryCallback callback);
  virtual ModelStateCallback modelStateCallback() const;
  virtual void setModelStateCallback(ModelStateCallback callback);
  virtual TranscriptionStateCallback transcriptionStateCallback() const;
  virtual void setTranscriptionStateCallback(TranscriptionStateCallback callback);

  // --- set-up and model lifecycle ---
  virtual void setupModels(const std::optional<std::string>& model,
                           const std::optional<std::filesystem::path>& downloadBase,
                           const std::optional<std::string>& modelRepo,
                           const std::optional<std::string>& modelToken,
                           const std::optional<std::string>& modelFolder, bool download,
                           const std::string& remoteConfigName, const std::string& endpoint);
  virtual void prewarmModels();
  // One load at a time per engine; a failed pass leaves the state unloaded, so the next call loads again.
  virtual void loadModels(bool prewarmMode = false);
  virtual void loadTokenizerIfNeeded();
  virtual void unloadModels();
  virtual void clearState();
  // Routes every engine log line to the callback instead of the system log (process-wide); empty removes it.
  virtual void loggingCallback(std::function<void(const std::string&)> callback);

  // --- language detection ---
  virtual LanguageDetection detectLanguage(const std::string& audioPath);
  virtual LanguageDetection detectLangauge(std::span<const float> audioArray);

  // --- transcription ---
  virtual std::vector<std::optional<TranscriptionResultList>> transcribe(
      const std::vector<std::string>& audioPaths,
      const std::optional<DecodingOptions>& decodeOptions = std::nullopt,
      const TranscriptionCallback& callback = {},
      const foundation::CancellationToken* cancellation = nullptr);
  virtual std::vector<Outcome<TranscriptionResultList>> transcribeWithResults(
      const std::vector<std::string>& audioPaths,
      const std::optional<DecodingOptions>& decodeOptions = std::nullopt,
      const TranscriptionCallback& callback = {},
      const foundation::CancellationToken* cancellation = nullptr);
  virtual std::vector<std::optional<TranscriptionResultList>> transcribe(
      const std::vector<std::vector<float>>& audioArrays,
      const std::optional<DecodingOptions>& decodeOptions = std::nullopt,
      const TranscriptionCallback& callback = {},
      const foundation::CancellationToken* cancellation = nullptr);
  virtual std::vector<Outcome<TranscriptionResultList>> transcribeWithResults(
      const std::vector<std::vector<float>>& audioArrays,
      const std::optional<DecodingOptions>& decodeOptions = std::nullopt,
      const TranscriptionCallback& callback = {},
      const foundation::CancellationToken* cancellation = nullptr);
  // The batch runner: consecutive batches of concurrent transcriptions (concurrentWorkerCount each);
  // one outcome per array, in order; never throws. Segments go to `segmentCallback` when given, else to
  // the engine's segment discovery callback (on the whole timeline when seek offsets are given).
  virtual std::vector<Outcome<TranscriptionResultList>> transcribeWithOptions(
      const std::vector<std::vector<float>>& audioArrays,
      const std::vector<std::optional<DecodingOptions>>& decodeOptionsArray,
      const std::optional<std::vector<std::int64_t>>& seekOffsets = std::nullopt,
      const TranscriptionCallback& callback = {}, const foundation::CancellationToken* cancellation = nullptr,
      const SegmentDiscoveryCallback& segmentCallback = {});
  // One file.
  virtual TranscriptionResultList transcribe(
      const std::string& audioPath, const std::optional<DecodingOptions>& decodeOptions = std::nullopt,
      const TranscriptionCallback& callback = {},
      const foundation::CancellationToken* cancellation = nullptr);
  virtual std::shared_ptr<TranscriptionResult> transcribeFirst(
      const std::string& audioPath, const std::optional<DecodingOptions>& decodeOptions = std::nullopt,
      const TranscriptionCallback& callback = {},
      const foundation::CancellationToken* cancellation = nullptr);
  // One sample array; long audio with chunkingStrategy vad is cut at silences. A chunk that fails leaves
  // a result with its start and `failure()` in its place; when every chunk fails, the first chunk's error
  // is thrown, and a cancelled transcription throws foundation::CancellationError.
  virtual TranscriptionResultList transcribe(
      std::span<const float> audioArray, const std::optional<DecodingOptions>& decodeOptions = std::nullopt,
      const TranscriptionCallback& callback = {}, const SegmentDiscoveryCallback& segmentCallback = {},
      const foundation::CancellationToken* cancellation = nullptr);
  virtual std::shared_ptr<TranscriptionResult> transcribeFirst(
      std::span<const float> audioArray, const std::optional<DecodingOptions>& decodeOptions = std::nullopt,
      const TranscriptionCallback& callback = {},
      const foundation::CancellationToken* cancellation = nullptr);
  virtual std::shared_ptr<TranscribeTask> setupTranscribeTask(
      const TranscriptionTimings& currentTimings, std::shared_ptr<foundation::Progress> progress,
      std::shared_ptr<AudioProcessing> audioProcessor, std::shared_ptr<AudioEncoding> audioEncoder,
      std::shared_ptr<FeatureExtracting> featureExtractor, std::shared_ptr<SegmentSeeking> segmentSeeker,
      std::shared_ptr<TextDecoding> textDecoder, std::shared_ptr<const WhisperTokenizer> tokenizer);
  virtual TranscriptionResultList runTranscribeTask(
      std::span<const float> audioArray, const std::optional<DecodingOptions>& decodeOptions,
      const TranscriptionCallback& callback = {}, const SegmentDiscoveryCallback& segmentCallback = {},
      const foundation::CancellationToken* cancellation = nullptr);

  // --- model hub (type-level) ---
  static std::string deviceName();
  static std::filesystem::path download(const std::string& variant,
                                        const std::optional<std::filesystem::path>& downloadBase,
                                        bool useBackgroundSession, const std::string& repo,
                                        const std::optional<std::string>& token, const std::string& endpoint,
                                        const DownloadProgressCallback& progressCallback = {},
                                        const foundation::CancellationToken* cancellation = nullptr,
                                        const hub::SnapshotWriteHandler& written = {},
                                        const hub::SnapshotOwnFile& ownFile = {});
  static ModelSupportConfig fetchModelSupportConfig(const std::string& repo,
                                                    const std::optional<std::filesystem::path>& downloadBase,
                                                    const std::optional<std::string>& token,
                                                    const std::string& remoteConfigName,
                                                    const std::string& endpoint);
  static ModelSupport recommendedModels();
  static ModelSupport recommendedRemoteModels(const std::string& repo,
                                              const std::optional<std::filesystem::path>& downloadBase,
                                              const std::optional<std::string>& token,
                                              const std::string& remoteConfigName,
                                              const std::string& endpoint);
  static std::vector<std::string> fetchAvailableModels(
      const std::string& repo, const std::vector<std::string>& matching,
      const std::optional<std::filesystem::path>& downloadBase, const std::optional<std::string>& token,
      const std::string& remoteConfigName, const std::string& endpoint);
  static std::vector<std::string> formatModelFiles(const std::vector<std::string>& modelFiles);

 protected:
  void setModelState(ModelState state);

 private:
  TranscriptionResultList transcribeChunked(std::span<const float> audioArray, const DecodingOptions& options,
                                            const TranscriptionCallback& callback,
                                            const SegmentDiscoveryCallback& segmentCallback,
                                            std::int64_t windowLength,
                                            const foundation::CancellationToken* cancellation);
  void ensureModelsLoaded();
  void loadModelsLocked(bool prewarmMode);
  void callTranscriptionState(TranscriptionState state) const;

  mutable std::mutex mutex_;        // guards every field below
  std::recursive_mutex loadMutex_;  // one model load or unload at a time (a load may nest in a check)
  ModelVariant modelVariant_ = ModelVariant::tiny;
  ModelState modelState_ = ModelState::unloaded;
  ModelComputeOptions modelCompute_;
  AudioInputConfig audioInputConfig_;
  std::shared_ptr<const WhisperTokenizer> tokenizer_;
  std::shared_ptr<AudioProcessing> audioProcessor_;
  std::shared_ptr<FeatureExtracting> featureExtractor_;
  std::shared_ptr<AudioEncoding> audioEncoder_;
  std::shared_ptr<TextDecoding> textDecoder_;
  std::shared_ptr<SegmentSeeking> segmentSeeker_;
  std::shared_ptr<const VoiceActivityDetector> voiceActivityDetector_;
  TranscriptionTimings currentTimings_;
  std::shared_ptr<foundation::Progress> progress_;
  std::optional<std::filesystem::path> modelFolder_;
  std::optional<std::filesystem::path> tokenizerFolder_;
  bool useBackgroundDownloadSession_ = false;
  // The token of the set-up that runs (ParlatrixConfig::cancellation), absent outside setUp().
  std::optional<foundation::CancellationToken> setUpCancellation_;
  std::optional<foundation::CancellationToken> setUpCancellation() const;
  SegmentDiscoveryCallback segmentDiscoveryCallback_;
  ModelStateCallback modelStateCallback_;
  TranscriptionStateCallback transcriptionStateCallback_;
};

}  // namespace Parlatrix
