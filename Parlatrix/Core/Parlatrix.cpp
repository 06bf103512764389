/*
 * Drives speech transcription from start to finish. The engine owns the pipeline components,
 * fetches model folders and support tables from a model hub, and loads or prewarms the models. It
 * transcribes single arrays, files, batches and voice-activity chunks. Shared fields sit behind
 * mutex_ and are read through locked getters that return copies, and the state callbacks run only
 * after that lock is released. loadMutex_ serialises load and unload passes, and
 * ensureModelsLoaded loads on first use, so a transcription works without an explicit load call.
 * Batches fan out to std::async workers and come back as Outcomes in input order.
 */
#include "Parlatrix/Core/Parlatrix.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <future>
#include <set>
#include <system_error>

#include "Parlatrix/Core/Audio/AudioEncoder.hpp"
#include "Parlatrix/Core/Audio/AudioProcessor.hpp"
#include "Parlatrix/Core/Audio/EnergyVAD.hpp"
#include "Parlatrix/Core/Audio/FeatureExtractor.hpp"
#include "Parlatrix/Core/Audio/VADAudioChunker.hpp"
#include "Parlatrix/Core/Constants.hpp"
#include "Parlatrix/Core/SegmentSeeker.hpp"
#include "Parlatrix/Core/Text/GreedyTokenSampler.hpp"
#include "Parlatrix/Core/TextDecoder.hpp"
#include "Parlatrix/Core/TextDecoderContextPrefill.hpp"
#include "Parlatrix/Core/WhisperError.hpp"
#include "Parlatrix/Core/WhisperMLModel.hpp"
#include "Parlatrix/Utilities/Logging.hpp"
#include "Parlatrix/Utilities/ModelUtilities.hpp"
#include "Parlatrix/Utilities/ProcessInfo.hpp"
#include "Parlatrix/Utilities/StringUtilities.hpp"
#include "Parlatrix/Utilities/TranscriptionUtilities.hpp"
#include "Platform/Foundation/FileSystem.hpp"
#include "Platform/Foundation/Json.hpp"
#include "Platform/Hub/HubClient.hpp"

namespace Parlatrix {
namespace {

// Seconds on the monotonic steady clock. Only the difference between two calls means anything,
// because the epoch is unspecified.
double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Formats a number with two decimals for log lines, e.g. 1.236 becomes "1.24".
std::string fixed2(double value) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.2f", value);
  return buffer;
}

// Renders names as a quoted, comma-separated list: {"a","b"} gives ["a", "b"], and an empty vector
// gives [].
std::string quotedList(const std::vector<std::string>& names) {
  std::string out = "[";
  for (std::size_t i = 0; i < names.size(); ++i) out += (i ? ", \"" : "\"") + names[i] + "\"";
  return out + "]";
}

// Reduces file paths to their top-level folder names, without duplicates and in first-seen order:
// "m1/a", "m1/b", "m2/c" give {"m1","m2"}. A path with no slash counts as its own folder, because
// find returns npos and substr keeps the whole path.
std::vector<std::string> candidateFolders(const std::vector<hub::RepoFile>& files) {
  std::vector<std::string> folders;
  std::set<std::string> seen;
  for (const auto& f : files) {
    const auto folder = f.path.substr(0, f.path.find('/'));
    if (seen.insert(folder).second) folders.push_back(folder);
  }
  return folders;
}

// The hub operations in this file each build a fresh client from these four options.
hub::HubClient makeClient(const std::optional<std::filesystem::path>& downloadBase,
                          const std::optional<std::string>& token, const std::optional<std::string>& endpoint,
                          bool background) {
  hub::HubClientOptions options;
  options.downloadBase = downloadBase;
  options.token = token;
  options.endpoint = endpoint;
  options.useBackgroundSession = background;
  return hub::HubClient(options);
}

}  // namespace

// ----------------------------------------------------------------------------------------------------
// Construction

std::shared_ptr<Parlatrix> Parlatrix::create(const ParlatrixConfig& config) {
  return create<Parlatrix>(config);
}

// Gathers the loose arguments into a ParlatrixConfig and goes through the config overload, so both
// paths set up the engine the same way. Config fields that are not parameters here, such as
// audioInputConfig, voiceActivityDetector, modelToken, modelEndpoint and cancellation, keep
// ParlatrixConfig's defaults.
std::shared_ptr<Parlatrix> Parlatrix::create(
    std::optional<std::string> model, std::optional<std::filesystem::path> downloadBase,
    std::optional<std::string> modelRepo, std::optional<std::string> modelFolder,
    std::optional<std::filesystem::path> tokenizerFolder, std::optional<ModelComputeOptions> computeOptions,
    std::shared_ptr<AudioProcessing> audioProcessor, std::shared_ptr<FeatureExtracting> featureExtractor,
    std::shared_ptr<AudioEncoding> audioEncoder, std::shared_ptr<TextDecoding> textDecoder,
    std::optional<std::vector<std::shared_ptr<const LogitsFiltering>>> logitsFilters,
    std::shared_ptr<SegmentSeeking> segmentSeeker, bool verbose, Logging::LogLevel logLevel,
    std::optional<bool> prewarm, std::optional<bool> load, bool download, bool useBackgroundDownloadSession) {
  ParlatrixConfig config;
  config.model = std::move(model);
  config.downloadBase = std::move(downloadBase);
  config.modelRepo = std::move(modelRepo);
  config.modelFolder = std::move(modelFolder);
  config.tokenizerFolder = std::move(tokenizerFolder);
  config.computeOptions = computeOptions;
  config.audioProcessor = std::move(audioProcessor);
  config.featureExtractor = std::move(featureExtractor);
  config.audioEncoder = std::move(audioEncoder);
  config.textDecoder = std::move(textDecoder);
  config.logitsFilters = std::move(logitsFilters);
  config.segmentSeeker = std::move(segmentSeeker);
  config.verbose = verbose;
  config.logLevel = logLevel;
  config.prewarm = prewarm;
  config.load = load;
  config.download = download;
  config.useBackgroundDownloadSession = useBackgroundDownloadSession;
  return create(config);
}

// Fills each component from the config or from a default instance, so no component pointer starts
// out null. Only fields are set here; fetching and loading are left to setUp. The progress starts
// with zero units.
Parlatrix::Parlatrix(const ParlatrixConfig& config) : progress_(foundation::Progress::make(0)) {
  modelCompute_ = config.computeOptions.value_or(ModelComputeOptions::make());
  audioInputConfig_ = config.audioInputConfig.value_or(AudioInputConfig{});
  audioProcessor_ = config.audioProcessor ? config.audioProcessor : std::make_shared<AudioProcessor>();
  featureExtractor_ =
      config.featureExtractor ? config.featureExtractor : std::make_shared<FeatureExtractor>();
  audioEncoder_ = config.audioEncoder ? config.audioEncoder : std::make_shared<AudioEncoder>();
  textDecoder_ = config.textDecoder ? config.textDecoder : std::make_shared<TextDecoder>();
  // The filters go to the decoder actually in use, which may be the default one built just above.
  if (config.logitsFilters) textDecoder_->setLogitsFilters(*config.logitsFilters);
  segmentSeeker_ = config.segmentSeeker ? config.segmentSeeker : std::make_shared<SegmentSeeker>();
  voiceActivityDetector_ = config.voiceActivityDetector;
  // With no tokenizer folder given, the tokenizer is looked for under the download base.
  tokenizerFolder_ = config.tokenizerFolder ? config.tokenizerFolder : config.downloadBase;
  useBackgroundDownloadSession_ = config.useBackgroundDownloadSession;
  currentTimings_ = TranscriptionTimings{};
  // Without verbose, the log level is forced to none whatever logLevel says.
  Logging::shared().setLogLevel(config.verbose ? config.logLevel : Logging::LogLevel::none);
}

Parlatrix::~Parlatrix() {
  // Stops any recording so the audio processor does not keep capturing after the engine is
  // destroyed.
  if (audioProcessor_) audioProcessor_->stopRecording();
}

void Parlatrix::setUp(const ParlatrixConfig& config) {
  // The set-up's fetches (the model, the tokenizer) end when its caller cancels; later loads of the same
  // engine are not its caller's.
  {
    std::lock_guard lock(mutex_);
    setUpCancellation_ = config.cancellation;
  }
  // Clears the stored cancellation when setUp returns or throws. Without this, a failed or
  // cancelled set-up would leave its token for later tokenizer loads to read.
  struct EndOfSetUp {
    Parlatrix& engine;
    ~EndOfSetUp() {
      std::lock_guard lock(engine.mutex_);
      engine.setUpCancellation_.reset();
    }
  } endOfSetUp{*this};
  // Resolves modelFolder_ first, because the prewarm and load steps below both read it.
  setupModels(config.model, config.downloadBase, config.modelRepo, config.modelToken, config.modelFolder,
              config.download, std::string(Constants::defaultRemoteConfigName),
              config.modelEndpoint.value_or(std::string(Constants::defaultRemoteEndpoint)));
  if (config.prewarm.value_or(false)) {
    Logging::info("Prewarming models...");
    prewarmModels();
  }
  // load defaults to true only when the config names a model folder. A downloaded model is
  // otherwise loaded by the first transcription, through ensureModelsLoaded.
  if (config.load.value_or(config.modelFolder.has_value())) {
    Logging::info("Loading models...");
    loadModels(false);
  }
}

// The token is set only while setUp runs, so hub fetches started at any other time get none.
std::optional<foundation::CancellationToken> Parlatrix::setUpCancellation() const {
  std::lock_guard lock(mutex_);
  return setUpCancellation_;
}

// ----------------------------------------------------------------------------------------------------
// Fields

#define PARLATRIX_GETTER(Type, name, member) \
  Type Parlatrix::name() const {             \
    std::lock_guard lock(mutex_);            \
    return member;                           \
  }
// Setters move the value in under the same lock the getters take, so a reader sees either the old
// value or the new one.
#define PARLATRIX_SETTER(Type, name, member) \
  void Parlatrix::name(Type value) {         \
    std::lock_guard lock(mutex_);            \
    member = std::move(value);               \
  }

// Each getter returns a copy taken under mutex_ that the caller can use after the lock is
// released. For shared_ptr fields, the copy keeps the component alive even if a setter replaces it
// during the call.
PARLATRIX_GETTER(ModelVariant, modelVariant, modelVariant_)
PARLATRIX_GETTER(ModelState, modelState, modelState_)
PARLATRIX_GETTER(ModelComputeOptions, modelCompute, modelCompute_)
PARLATRIX_SETTER(ModelComputeOptions, setModelCompute, modelCompute_)
PARLATRIX_GETTER(AudioInputConfig, audioInputConfig, audioInputConfig_)
PARLATRIX_SETTER(AudioInputConfig, setAudioInputConfig, audioInputConfig_)
PARLATRIX_GETTER(std::shared_ptr<const WhisperTokenizer>, tokenizer, tokenizer_)
PARLATRIX_GETTER(std::shared_ptr<AudioProcessing>, audioProcessor, audioProcessor_)
PARLATRIX_SETTER(std::shared_ptr<AudioProcessing>, setAudioProcessor, audioProcessor_)
PARLATRIX_GETTER(std::shared_ptr<FeatureExtracting>, featureExtractor, featureExtractor_)
PARLATRIX_SETTER(std::shared_ptr<FeatureExtracting>, setFeatureExtractor, featureExtractor_)
PARLATRIX_GETTER(std::shared_ptr<AudioEncoding>, audioEncoder, audioEncoder_)
PARLATRIX_SETTER(std::shared_ptr<AudioEncoding>, setAudioEncoder, audioEncoder_)
PARLATRIX_GETTER(std::shared_ptr<TextDecoding>, textDecoder, textDecoder_)
PARLATRIX_SETTER(std::shared_ptr<TextDecoding>, setTextDecoder, textDecoder_)
PARLATRIX_GETTER(std::shared_ptr<SegmentSeeking>, segmentSeeker, segmentSeeker_)
PARLATRIX_SETTER(std::shared_ptr<SegmentSeeking>, setSegmentSeeker, segmentSeeker_)
PARLATRIX_GETTER(std::shared_ptr<const VoiceActivityDetector>, voiceActivityDetector, voiceActivityDetector_)
PARLATRIX_SETTER(std::shared_ptr<const VoiceActivityDetector>, setVoiceActivityDetector,
                 voiceActivityDetector_)
PARLATRIX_GETTER(TranscriptionTimings, currentTimings, currentTimings_)
PARLATRIX_GETTER(std::shared_ptr<foundation::Progress>, progress, progress_)
PARLATRIX_GETTER(std::optional<std::filesystem::path>, modelFolder, modelFolder_)
PARLATRIX_SETTER(std::optional<std::filesystem::path>, setModelFolder, modelFolder_)
PARLATRIX_GETTER(std::optional<std::filesystem::path>, tokenizerFolder, tokenizerFolder_)
PARLATRIX_SETTER(std::optional<std::filesystem::path>, setTokenizerFolder, tokenizerFolder_)
PARLATRIX_GETTER(bool, useBackgroundDownloadSession, useBackgroundDownloadSession_)
PARLATRIX_GETTER(SegmentDiscoveryCallback, segmentDiscoveryCallback, segmentDiscoveryCallback_)
PARLATRIX_SETTER(SegmentDiscoveryCallback, setSegmentDiscoveryCallback, segmentDiscoveryCallback_)
PARLATRIX_GETTER(ModelStateCallback, modelStateCallback, modelStateCallback_)
PARLATRIX_SETTER(ModelStateCallback, setModelStateCallback, modelStateCallback_)
PARLATRIX_GETTER(TranscriptionStateCallback, transcriptionStateCallback, transcriptionStateCallback_)
PARLATRIX_SETTER(TranscriptionStateCallback, setTranscriptionStateCallback, transcriptionStateCallback_)

#undef PARLATRIX_GETTER
#undef PARLATRIX_SETTER

void Parlatrix::setTokenizer(std::shared_ptr<const WhisperTokenizer> tokenizer) {
  // The decoder is captured under the lock but told about the tokenizer outside it, so the
  // decoder's code does not run while mutex_ is held.
  std::shared_ptr<TextDecoding> decoder;
  {
    std::lock_guard lock(mutex_);
    tokenizer_ = tokenizer;
    decoder = textDecoder_;
  }
  if (decoder) decoder->setTokenizer(std::move(tokenizer));
}

void Parlatrix::setModelState(ModelState state) {
  // Swaps the state under the lock and calls the callback after releasing it, with the previous
  // and new states, e.g. (loading, loaded). A callback can therefore call back into the engine's
  // getters without running under mutex_.
  ModelState previous;
  ModelStateCallback callback;
  {
    std::lock_guard lock(mutex_);
    previous = modelState_;
    modelState_ = state;
    callback = modelStateCallback_;
  }
  if (callback) callback(previous, state);
}

// Reads the callback through the locked getter and calls it unlocked, in the same way as
// setModelState.
void Parlatrix::callTranscriptionState(TranscriptionState state) const {
  const auto callback = transcriptionStateCallback();
  if (callback) callback(state);
}

// Stops recording before taking mutex_, because audioProcessor() takes that same lock. It then
// resets every timing, including the prewarmLoadTime that a later full load adds to modelLoading.
void Parlatrix::clearState() {
  if (const auto processor = audioProcessor()) processor->stopRecording();
  std::lock_guard lock(mutex_);
  currentTimings_ = TranscriptionTimings{};
}

// Installs the callback on Logging::shared(), not on this engine.
void Parlatrix::loggingCallback(std::function<void(const std::string&)> callback) {
  Logging::shared().setLoggingCallback(std::move(callback));
}

std::string Parlatrix::deviceName() {
  return ProcessInfo::hwModel();
}

std::vector<std::string> Parlatrix::formatModelFiles(const std::vector<std::string>& modelFiles) {
  return ModelUtilities::formatModelFiles(modelFiles);
}

// ----------------------------------------------------------------------------------------------------
// Model hub

std::filesystem::path Parlatrix::download(
    const std::string& variant, const std::optional<std::filesystem::path>& downloadBase,
    bool useBackgroundSession, const std::string& repo, const std::optional<std::string>& token,
    const std::string& endpoint, const DownloadProgressCallback& progressCallback,
    const foundation::CancellationToken* cancellation, const hub::SnapshotWriteHandler& written,
    const hub::SnapshotOwnFile& ownFile) {
  try {
    const auto client = makeClient(downloadBase, token, endpoint, useBackgroundSession);
    // The caller's token is copied into an optional so the hub calls take one form whether or not
    // a token was given.
    const std::optional<foundation::CancellationToken> cancel =
        cancellation ? std::optional<foundation::CancellationToken>(*cancellation) : std::nullopt;
    std::string pattern = "*" + variant + "/*";
    Logging::debug("Searching for models matching \"" + pattern + "\" in " + client.describe(repo));
    auto folders = candidateFolders(client.listFiles(repo, {pattern}, "main", cancel));
    if (folders.size() != 1) {
      Logging::debug("Multiple models found matching \"" + pattern + "\"");
      pattern = "*openai*" + variant + "/*";
      Logging::debug("Searching for models matching \"" + pattern + "\" in " + client.describe(repo));
      folders = candidateFolders(client.listFiles(repo, {pattern}, "main", cancel));
      // If there are still zero or several folders, none is guessed, and the error says which of
      // the two cases occurred.
      if (folders.size() != 1) {
        throw WhisperError::modelsUnavailable(std::string(folders.empty() ? "No" : "Multiple") +
                                              " models found matching \"" + pattern + "\" in " +
                                              client.describe(repo));
      }
    }
    const std::string folder = folders.front();
    Logging::debug("Downloading model " + folder + "...");
    // Downloads only the files that match the pattern that picked the folder. Progress goes to the
    // debug log and to the caller's callback.
    const auto local = client.snapshot(
        repo, {pattern}, "main",
        [&](const foundation::Progress& progress) {
          Logging::debug("Download progress: " + describeLogItem(progress.fractionCompleted()));
          if (progressCallback) progressCallback(progress);
        },
        cancel, written, ownFile);
    // The snapshot root joined with the matched folder is the model folder that loading reads.
    return local / folder;
  } catch (const std::exception& e) {
    // Every error, cancellation included, is logged at debug level and rethrown unchanged.
    Logging::debug(std::string(e.what()));
    throw;
  }
}

ModelSupportConfig Parlatrix::fetchModelSupportConfig(
    const std::string& repo, const std::optional<std::filesystem::path>& downloadBase,
    const std::optional<std::string>& token, const std::string& remoteConfigName,
    const std::string& endpoint) {
  // Built up front so that every failure raising a std::exception, from an empty listing to bad
  // JSON, returns the built-in table instead of throwing.
  ModelSupportConfig fallback = Constants::fallbackModelSupportConfig();
  try {
    const auto client = makeClient(downloadBase, token, endpoint, false);
    Logging::debug("Searching for config file matching \"" + remoteConfigName + "\" in " + repo);
    const auto files = client.listFiles(repo, {remoteConfigName});
    if (files.empty()) {
      Logging::info("No config files found matching \"" + remoteConfigName + "\" in " + repo +
                    ", using fallback");
      return fallback;
    }
    // Several matches are not an error: the first listed file is used and the others are logged.
    if (files.size() > 1) {
      std::vector<std::string> names;
      for (const auto& f : files) names.push_back(f.path);
      Logging::info("Multiple config files found (" + std::to_string(files.size()) +
                    "): " + quotedList(names) + ". Using first matching file: " + names.front());
    }
    const std::string name = files.front().path;
    // Downloads only that one file, then parses it. fromJson merges it with the built-in groups
    // when the repo name fits.
    const auto folder = client.snapshot(repo, {name});
    return ModelSupportConfig::fromJson(foundation::parseJson(foundation::readFile(folder / name)));
  } catch (const std::exception& e) {
    Logging::error(std::string("Fetch model support config failed with error: ") + e.what());
    return fallback;
  }
}

// Reads only the built-in table, so no hub request is made.
ModelSupport Parlatrix::recommendedModels() {
  Logging::debug("Running on " + deviceName());
  return Constants::fallbackModelSupportConfig().modelSupport(deviceName());
}

// Falls back to the built-in table whenever the remote table cannot be fetched or parsed, so the
// device still gets an answer.
ModelSupport Parlatrix::recommendedRemoteModels(const std::string& repo,
                                                const std::optional<std::filesystem::path>& downloadBase,
                                                const std::optional<std::string>& token,
                                                const std::string& remoteConfigName,
                                                const std::string& endpoint) {
  return fetchModelSupportConfig(repo, downloadBase, token, remoteConfigName, endpoint)
      .modelSupport(deviceName());
}

std::vector<std::string> Parlatrix::fetchAvailableModels(
    const std::string& repo, const std::vector<std::string>& matchingPatterns,
    const std::optional<std::filesystem::path>& downloadBase, const std::optional<std::string>& token,
    const std::string& remoteConfigName, const std::string& endpoint) {
  const auto support = fetchModelSupportConfig(repo, downloadBase, token, remoteConfigName, endpoint)
                           .modelSupport(deviceName());
  // A std::set collects the matches across all patterns. A model matched by two patterns appears
  // once, and the names are sorted before formatting.
  std::set<std::string> names;
  for (const auto& pattern : matchingPatterns)
    for (auto& name : matching(support.supported, pattern)) names.insert(std::move(name));
  return ModelUtilities::formatModelFiles(std::vector<std::string>(names.begin(), names.end()));
}

void Parlatrix::setupModels(const std::optional<std::string>& model,
                            const std::optional<std::filesystem::path>& downloadBase,
                            const std::optional<std::string>& modelRepo,
                            const std::optional<std::string>& modelToken,
                            const std::optional<std::string>& modelFolder, bool download,
                            const std::string& remoteConfigName, const std::string& endpoint) {
  // An explicit folder wins: nothing is downloaded and the model name is ignored.
  if (modelFolder) {
    setModelFolder(std::filesystem::path(*modelFolder));
    return;
  }
  // With download off and no folder given, modelFolder_ is left as it is, and a later load throws
  // if it is still unset.
  if (!download) return;
  const std::string repo = modelRepo.value_or(defaultModelRepo);
  // With no model named, the repo's support table picks this device's default model. A failed
  // fetch yields the built-in table's default instead.
  const std::string name =
      model ? *model
            : fetchModelSupportConfig(repo, downloadBase, modelToken, remoteConfigName, endpoint)
                  .modelSupport(deviceName())
                  .defaultModel;
  try {
    // The set-up's cancellation token, if there is one, reaches the download so that a cancelled
    // set-up stops it.
    const auto cancellation = setUpCancellation();
    setModelFolder(Parlatrix::download(name, downloadBase, useBackgroundDownloadSession(), repo, modelToken,
                                       endpoint, {}, cancellation ? &*cancellation : nullptr));
  } catch (const foundation::CancellationError&) {
    // Cancellation passes through unchanged so callers can tell it apart from a missing model.
    // Every other error becomes modelsUnavailable carrying the original message.
    throw;
  } catch (const std::exception& e) {
    throw WhisperError::modelsUnavailable(
        std::string("Model not found. Please check the model or repo name and try again.\nError: ") +
        e.what());
  }
}

// ----------------------------------------------------------------------------------------------------
// Model lifecycle

void Parlatrix::prewarmModels() {
  // Prewarming is a load pass in prewarm mode: it loads no tokenizer and ends in prewarmed, not
  // loaded.
  loadModels(true);
}

// Holding loadMutex_ keeps two load or unload passes from interleaving.
void Parlatrix::loadModels(bool prewarmMode) {
  std::lock_guard load(loadMutex_);
  try {
    loadModelsLocked(prewarmMode);
  } catch (...) {
    // A failed pass may have loaded some models and not others: the next transcription loads again.
    setModelState(ModelState::unloaded);
    throw;
  }
}

// The first check is a fast path that avoids loadMutex_ once the models are loaded.
void Parlatrix::ensureModelsLoaded() {
  if (modelState() == ModelState::loaded) return;
  std::lock_guard load(loadMutex_);
  // Another transcription may have loaded them while this one waited.
  if (modelState() == ModelState::loaded) return;
  loadModels(false);
}

// Runs with loadMutex_ held. The order is the feature extractor, then the optional prefill model,
// then the decoder and the encoder. Only a full pass goes on to the tokenizer, which reads sizes
// from the decoder and encoder.
void Parlatrix::loadModelsLocked(bool prewarmMode) {
  setModelState(prewarmMode ? ModelState::prewarming : ModelState::loading);
  const double start = now();
  const auto folder = modelFolder();
  // Checked after the state change, so the throw reaches loadModels, which resets the state to
  // unloaded.
  if (!folder) throw WhisperError::modelsUnavailable("Model folder is not set.");
  Logging::debug("Loading models from " + folder->string() +
                 " with prewarmMode: " + (prewarmMode ? "true" : "false"));

  const auto melUrl = ModelUtilities::detectModelURL(*folder, "MelSpectrogram");
  const auto encoderUrl = ModelUtilities::detectModelURL(*folder, "AudioEncoder");
  const auto decoderUrl = ModelUtilities::detectModelURL(*folder, "TextDecoder");
  // The prefill model is optional, so only the other three files must exist.
  const auto prefillUrl = ModelUtilities::detectModelURL(*folder, "TextDecoderContextPrefill");
  for (const auto& url : {melUrl, encoderUrl, decoderUrl}) {
    // With the error_code overload, a file system error counts as a missing file instead of
    // throwing.
    std::error_code ec;
    if (!std::filesystem::exists(url, ec))
      throw WhisperError::modelsUnavailable("Model file not found at " + url.string());
  }
  // Components and compute options are copied once, so a setter called mid-pass cannot mix two
  // configurations within one load.
  const auto compute = modelCompute();
  const auto extractor = featureExtractor();
  const auto encoder = audioEncoder();
  const auto decoder = textDecoder();

  // Only components that are WhisperMLModel get a file loaded; a custom component of another type
  // is used as it is.
  if (auto model = std::dynamic_pointer_cast<WhisperMLModel>(extractor)) {
    Logging::debug("Loading feature extractor");
    model->loadModel(melUrl, compute.melCompute, prewarmMode);
    Logging::debug("Loaded feature extractor");
  }
  std::error_code ec;
  if (std::filesystem::exists(prefillUrl, ec)) {
    Logging::debug("Loading text decoder prefill data");
    // A new prefill object is installed on every pass that finds the file, replacing any earlier
    // one.
    decoder->setPrefillData(std::make_shared<TextDecoderContextPrefill>());
    if (auto prefill = decoder->prefillData())
      prefill->loadModel(prefillUrl, compute.prefillCompute, prewarmMode);
    Logging::debug("Loaded text decoder prefill data");
  }
  // Loads one model and records its load (or, when prewarming, specialisation) time.
  auto loadTimed = [&](const auto& component, const std::string& name, const auto& url, auto computeUnits,
                       double TranscriptionTimings::*loadTime,
                       double TranscriptionTimings::*specializationTime) {
    auto model = std::dynamic_pointer_cast<WhisperMLModel>(component);
    if (!model) return;
    Logging::debug("Loading " + name);
    const double t0 = now();
    model->loadModel(url, computeUnits, prewarmMode);
    const double elapsed = now() - t0;
    {
      std::lock_guard lock(mutex_);
      // The member pointers pick the field: a prewarm pass records the specialisation time and a
      // full pass the load time, e.g. decoderSpecializationTime or decoderLoadTime.
      currentTimings_.*(prewarmMode ? specializationTime : loadTime) = elapsed;
    }
    Logging::debug("Loaded " + name + " in " + fixed2(elapsed) + "s");
  };
  loadTimed(decoder, "text decoder", decoderUrl, compute.textDecoderCompute,
            &TranscriptionTimings::decoderLoadTime, &TranscriptionTimings::decoderSpecializationTime);
  loadTimed(encoder, "audio encoder", encoderUrl, compute.audioEncoderCompute,
            &TranscriptionTimings::encoderLoadTime, &TranscriptionTimings::encoderSpecializationTime);

  // A prewarm pass ends here without a tokenizer, and prewarmLoadTime covers the whole pass
  // measured from start.
  if (prewarmMode) {
    // The state is set before taking mutex_, because setModelState takes that lock itself.
    setModelState(ModelState::prewarmed);
    std::lock_guard lock(mutex_);
    currentTimings_.prewarmLoadTime = now() - start;
    return;
  }
  // The tokenizer needs the decoder and encoder already loaded, because it reads their logits and
  // embed sizes.
  loadTokenizerIfNeeded();
  setModelState(ModelState::loaded);
  double loading;
  {
    std::lock_guard lock(mutex_);
    // Adds the last prewarm time, e.g. a 2.0 s prewarm followed by a 1.5 s load gives modelLoading
    // 3.5 s. In this file, prewarmLoadTime is reset only by the constructor and clearState.
    currentTimings_.modelLoading = now() - start + currentTimings_.prewarmLoadTime;
    loading = currentTimings_.modelLoading;
  }
  Logging::info("Loaded models for whisper size: " + std::string(description(modelVariant())) + " in " +
                fixed2(loading) + "s");
}

void Parlatrix::loadTokenizerIfNeeded() {
  // A tokenizer set earlier, by setTokenizer or a previous load, is kept, and modelVariant_ is
  // then not detected again.
  if (tokenizer()) {
    Logging::debug("Tokenizer already exists on Parlatrix, skipping load");
    return;
  }
  const auto decoder = textDecoder();
  const auto logitsSize = decoder->logitsSize();
  const auto embedSize = audioEncoder()->embedSize();
  // Both sizes come from the loaded models; without either one, neither the variant nor the
  // tokenizer can be chosen.
  if (!logitsSize || !embedSize) throw WhisperError::tokenizerUnavailable("Tokenizer is unavailable");
  // Any logits size other than 51864 marks the model as multilingual.
  decoder->setIsModelMultilingual(*logitsSize != 51864);
  const auto variant = ModelUtilities::detectVariant(*logitsSize, *embedSize);
  {
    std::lock_guard lock(mutex_);
    modelVariant_ = variant;
  }
  Logging::debug("Loading tokenizer for " + std::string(description(variant)));
  const double start = now();
  // The search order is the model folder itself, then the hub's local folder for the variant's
  // tokenizer name, rooted at the model folder.
  std::vector<std::filesystem::path> searchPaths;
  if (const auto folder = modelFolder()) {
    searchPaths.push_back(*folder);
    hub::HubClientOptions options;
    options.downloadBase = *folder;
    searchPaths.push_back(
        hub::HubClient(options).localRepoFolder(ModelUtilities::tokenizerNameForVariant(variant)));
  }
  // Only a set-up in progress lends its cancellation token; a load started by a transcription has
  // none.
  const auto cancellation = setUpCancellation();
  auto loaded =
      ModelUtilities::loadTokenizer(variant, tokenizerFolder(), searchPaths, useBackgroundDownloadSession(),
                                    cancellation ? &*cancellation : nullptr);
  const double elapsed = now() - start;
  {
    std::lock_guard lock(mutex_);
    currentTimings_.tokenizerLoadTime = elapsed;
  }
  // Goes through setTokenizer so the decoder receives the tokenizer too.
  setTokenizer(std::move(loaded));
  Logging::debug("Loaded tokenizer in " + fixed2(elapsed) + "s");
}

void Parlatrix::unloadModels() {
  // Holds loadMutex_, so an unload cannot overlap a load pass that holds it.
  std::lock_guard load(loadMutex_);
  setModelState(ModelState::unloading);
  // Only WhisperMLModel components are unloaded, and a null from a failed cast is skipped. The
  // tokenizer is kept, so the next full load skips loading it.
  for (const auto& component : {std::dynamic_pointer_cast<WhisperMLModel>(featureExtractor()),
                                std::dynamic_pointer_cast<WhisperMLModel>(audioEncoder()),
                                std::dynamic_pointer_cast<WhisperMLModel>(textDecoder())}) {
    if (component) component->unloadModel();
  }
  setModelState(ModelState::unloaded);
  Logging::info("Unloaded all models");
}

// ----------------------------------------------------------------------------------------------------
// Language detection

LanguageDetection Parlatrix::detectLanguage(const std::string& audioPath) {
  std::error_code ec;
  // Fails before any model work when the file does not exist.
  if (!std::filesystem::exists(audioPath, ec))
    throw WhisperError::loadAudioFailed("Resource path does not exist " + audioPath);
  // Sums the channels, passes the 0.0 and 30.0 bounds to loadAudio, and converts the buffer into
  // the sample array used below.
  auto buffer = AudioProcessor::loadAudio(audioPath, ChannelMode::sumChannels(), 0.0, 30.0);
  const auto samples = AudioProcessor::convertBufferToArray(buffer, 1024);
  return detectLangauge(samples);
}

LanguageDetection Parlatrix::detectLangauge(std::span<const float> audioArray) {
  // Loads models on first use, which also loads the tokenizer checked below.
  ensureModelsLoaded();
  const auto decoder = textDecoder();
  // isModelMultilingual was set from the logits size when the tokenizer was loaded.
  if (!decoder->isModelMultilingual())
    throw WhisperError::decodingFailed("Language detection not supported for this model");
  const auto tok = tokenizer();
  if (!tok) throw WhisperError::tokenizerUnavailable("Tokenizer is unavailable");
  DecodingOptions options;
  options.verbose = Logging::shared().logLevel() != Logging::LogLevel::none;
  // Decoding starts from the start-of-transcript token alone.
  auto inputs = decoder->prepareDecoderInputs({tok->specialTokens().startOfTranscriptToken});
  const auto extractor = featureExtractor();
  const std::int64_t windowLength = extractor->windowSamples().value_or(Constants::defaultWindowSamples);
  // Only one window starting at sample 0 is used, padded or trimmed to windowLength, so longer
  // audio is judged by its start.
  auto window = audioProcessor()->padOrTrim(audioArray, 0, windowLength);
  if (!window) throw WhisperError::transcriptionFailed("Audio samples are nil");
  auto features = extractor->logMelSpectrogram(ml::FeatureValue(*window));
  if (!features) throw WhisperError::transcriptionFailed("Mel output is nil");
  auto encoded = audioEncoder()->encodeFeatures(ml::FeatureValue(*features));
  if (!encoded) throw WhisperError::transcriptionFailed("Encoder output is nil");
  GreedyTokenSampler sampler(0.0f, tok->specialTokens().endToken, options);
  try {
    // Any error from the decoder becomes decodingFailed with a fixed message, and the original
    // error is not kept.
    const auto result = decoder->detectLanguage(*encoded, *inputs, sampler, options, 0.0f);
    return {result.language, result.languageProbs};
  } catch (const std::exception&) {
    throw WhisperError::decodingFailed("Language detection failed");
  }
}

// ----------------------------------------------------------------------------------------------------
// Transcription

TranscriptionResultList Parlatrix::transcribe(const std::string& audioPath,
                                              const std::optional<DecodingOptions>& decodeOptions,
                                              const TranscriptionCallback& callback,
                                              const foundation::CancellationToken* cancellation) {
  // The state order is convertingAudio, then transcribing, then finished. finished is sent whether
  // the transcription returns or throws.
  callTranscriptionState(TranscriptionState::convertingAudio);
  const double start = now();
  // The loading time is kept and logged whether the file could be loaded or not.
  const auto loaded = [&] {
    const double loading = now() - start;
    {
      std::lock_guard lock(mutex_);
      currentTimings_.audioLoading = loading;
    }
    Logging::debug("Audio loading and convert time: " + describeLogItem(loading));
    Logging::logCurrentMemoryUsage("Audio Loading and Convert");
  };
  std::vector<float> samples;
  try {
    // Loads the whole file, with no end bound, in the configured channel mode.
    samples =
        AudioProcessor::loadAudioAsFloatArray(audioPath, audioInputConfig().channelMode, 0.0, std::nullopt);
  } catch (...) {
    // The timing is recorded before the rethrow, so currentTimings shows how long a failed load
    // took.
    loaded();
    throw;
  }
  loaded();
  callTranscriptionState(TranscriptionState::transcribing);
  try {
    auto results = transcribe(std::span<const float>(samples), decodeOptions, callback, {}, cancellation);
    callTranscriptionState(TranscriptionState::finished);
    return results;
  } catch (...) {
    callTranscriptionState(TranscriptionState::finished);
    throw;
  }
}

std::shared_ptr<TranscriptionResult> Parlatrix::transcribeFirst(
    const std::string& audioPath, const std::optional<DecodingOptions>& decodeOptions,
    const TranscriptionCallback& callback, const foundation::CancellationToken* cancellation) {
  // An empty result list gives nullptr.
  auto results = transcribe(audioPath, decodeOptions, callback, cancellation);
  return results.empty() ? nullptr : results.front();
}

std::vector<Outcome<TranscriptionResultList>> Parlatrix::transcribeWithResults(
    const std::vector<std::string>& audioPaths, const std::optional<DecodingOptions>& decodeOptions,
    const TranscriptionCallback& callback, const foundation::CancellationToken* cancellation) {
  callTranscriptionState(TranscriptionState::convertingAudio);
  const double start = now();
  // Each load is either samples or the error that file raised. Only successful loads go on to
  // transcription, and they keep their relative order.
  auto loads = AudioProcessor::loadAudioFiles(audioPaths, audioInputConfig().channelMode);
  std::vector<std::vector<float>> arrays;
  for (auto& load : loads)
    if (auto* samples = std::get_if<std::vector<float>>(&load)) arrays.push_back(std::move(*samples));
  const double loading = now() - start;
  {
    std::lock_guard lock(mutex_);
    currentTimings_.audioLoading = loading;
  }
  Logging::debug("Total Audio Loading and Converting Time: " + describeLogItem(loading));
  callTranscriptionState(TranscriptionState::transcribing);
  auto transcribed = transcribeWithResults(arrays, decodeOptions, callback, cancellation);
  std::vector<Outcome<TranscriptionResultList>> answer;
  // next walks the transcribed outcomes while load errors fill their own places, e.g. loads (ok,
  // error, ok) with transcribed (r0, r1) give (r0, error, r1).
  std::size_t next = 0;
  for (auto& load : loads) {
    if (auto* error = std::get_if<std::exception_ptr>(&load)) {
      answer.push_back(Outcome<TranscriptionResultList>::failure(*error));
    } else if (next < transcribed.size()) {
      answer.push_back(std::move(transcribed[next++]));
    } else {
      answer.push_back(Outcome<TranscriptionResultList>::failure(std::make_exception_ptr(
          WhisperError::transcriptionFailed("The transcription of this file did not report a result."))));
    }
  }
  callTranscriptionState(TranscriptionState::finished);
  return answer;
}

std::vector<std::optional<TranscriptionResultList>> Parlatrix::transcribe(
    const std::vector<std::string>& audioPaths, const std::optional<DecodingOptions>& decodeOptions,
    const TranscriptionCallback& callback, const foundation::CancellationToken* cancellation) {
  // Matches transcribeWithResults, except that each failure becomes std::nullopt and its error is
  // dropped.
  std::vector<std::optional<TranscriptionResultList>> out;
  for (auto& outcome : transcribeWithResults(audioPaths, decodeOptions, callback, cancellation))
    out.push_back(outcome.isSuccess() ? std::optional(outcome.value()) : std::nullopt);
  return out;
}

std::vector<Outcome<TranscriptionResultList>> Parlatrix::transcribeWithResults(
    const std::vector<std::vector<float>>& audioArrays, const std::optional<DecodingOptions>& decodeOptions,
    const TranscriptionCallback& callback, const foundation::CancellationToken* cancellation) {
  // Every array gets the same options, and no seek offsets are applied.
  return transcribeWithOptions(audioArrays,
                               std::vector<std::optional<DecodingOptions>>(audioArrays.size(), decodeOptions),
                               std::nullopt, callback, cancellation);
}

std::vector<std::optional<TranscriptionResultList>> Parlatrix::transcribe(
    const std::vector<std::vector<float>>& audioArrays, const std::optional<DecodingOptions>& decodeOptions,
    const TranscriptionCallback& callback, const foundation::CancellationToken* cancellation) {
  // As in the file-path overload, each failure becomes std::nullopt.
  std::vector<std::optional<TranscriptionResultList>> out;
  for (auto& outcome : transcribeWithResults(audioArrays, decodeOptions, callback, cancellation))
    out.push_back(outcome.isSuccess() ? std::optional(outcome.value()) : std::nullopt);
  return out;
}

TranscriptionResultList Parlatrix::transcribe(std::span<const float> audioArray,
                                              const std::optional<DecodingOptions>& decodeOptions,
                                              const TranscriptionCallback& callback,
                                              const SegmentDiscoveryCallback& segmentCallback,
                                              const foundation::CancellationToken* cancellation) {
  // The window length decides chunking, so it must be known and positive before anything else
  // runs.
  const std::int64_t windowLength =
      featureExtractor()->windowSamples().value_or(Constants::defaultWindowSamples);
  if (windowLength <= 0) {
    throw WhisperError::transcriptionFailed("The feature extractor's window holds " +
                                            std::to_string(windowLength) +
                                            " samples; a model with a fixed window length is needed");
  }
  TranscriptionResultList results;
  // VAD chunking runs only when the options ask for it and the audio is longer than one window.
  // Audio of exactly windowLength samples, or any audio without options, is a single task.
  if (static_cast<std::int64_t>(audioArray.size()) > windowLength && decodeOptions &&
      decodeOptions->chunkingStrategy == ChunkingStrategy::vad) {
    results =
        transcribeChunked(audioArray, *decodeOptions, callback, segmentCallback, windowLength, cancellation);
  } else {
    // An explicit segment callback takes precedence over the engine's own.
    const auto target = segmentCallback ? segmentCallback : segmentDiscoveryCallback();
    results = runTranscribeTask(audioArray, decodeOptions, callback, target, cancellation);
  }
  if (decodeOptions && decodeOptions->verbose) {
    Logging::info("Total Transcription Results: " + std::to_string(results.size()));
    for (std::size_t i = 0; i < results.size(); ++i) {
      Logging::debug("[Result " + std::to_string(i) + "]");
      results[i]->logSegments();
    }
  }
  return results;
}

std::shared_ptr<TranscriptionResult> Parlatrix::transcribeFirst(
    std::span<const float> audioArray, const std::optional<DecodingOptions>& decodeOptions,
    const TranscriptionCallback& callback, const foundation::CancellationToken* cancellation) {
  auto results = transcribe(audioArray, decodeOptions, callback, {}, cancellation);
  return results.empty() ? nullptr : results.front();
}

std::shared_ptr<TranscribeTask> Parlatrix::setupTranscribeTask(
    const TranscriptionTimings& currentTimings, std::shared_ptr<foundation::Progress> progress,
    std::shared_ptr<AudioProcessing> audioProcessor, std::shared_ptr<AudioEncoding> audioEncoder,
    std::shared_ptr<FeatureExtracting> featureExtractor, std::shared_ptr<SegmentSeeking> segmentSeeker,
    std::shared_ptr<TextDecoding> textDecoder, std::shared_ptr<const WhisperTokenizer> tokenizer) {
  // Passes the components through unchanged; the caller supplies the timings snapshot the task
  // starts from.
  return std::make_shared<TranscribeTask>(
      currentTimings, std::move(progress), std::move(audioProcessor), std::move(audioEncoder),
      std::move(featureExtractor), std::move(segmentSeeker), std::move(textDecoder), std::move(tokenizer));
}

TranscriptionResultList Parlatrix::runTranscribeTask(std::span<const float> audioArray,
                                                     const std::optional<DecodingOptions>& decodeOptions,
                                                     const TranscriptionCallback& callback,
                                                     const SegmentDiscoveryCallback& segmentCallback,
                                                     const foundation::CancellationToken* cancellation) {
  // Loads the models on demand. The tokenizer is checked again because setTokenizer can replace it
  // at any time.
  ensureModelsLoaded();
  const auto tok = tokenizer();
  if (!tok) throw WhisperError::tokenizerUnavailable("Tokenizer is unavailable");
  std::shared_ptr<foundation::Progress> parent;
  try {
    // A cancelled token stops the run before any progress is touched.
    if (cancellation) cancellation->checkCancellation();
    auto child = foundation::Progress::make(0);
    TranscriptionTimings timings;
    {
      std::lock_guard lock(mutex_);
      parent = progress_;
      // The parent gets at least one unit so the child, added with one unit, counts toward it.
      // Batch callers may have raised the total already.
      parent->setTotalUnitCount(std::max<std::int64_t>(parent->totalUnitCount(), 1));
      // The task starts from a copy of the timings, and its own timings are not written back here.
      timings = currentTimings_;
    }
    parent->addChild(child, 1);
    auto task = setupTranscribeTask(timings, child, audioProcessor(), audioEncoder(), featureExtractor(),
                                    segmentSeeker(), textDecoder(), tok);
    task->setSegmentDiscoveryCallback(segmentCallback);
    auto result = task->run(audioArray, decodeOptions, callback, cancellation);
    if (decodeOptions && decodeOptions->verbose) result->logTimings();
    {
      std::lock_guard lock(mutex_);
      // A finished parent is replaced so the next transcription starts with fresh progress. A
      // parent that another call has already replaced, or one still waiting on other arrays, is
      // left alone.
      if (progress_ == parent && parent->isFinished()) progress_ = foundation::Progress::make(0);
    }
    return {result};
  } catch (const foundation::CancellationError&) {
    std::lock_guard lock(mutex_);
    // After cancellation the progress is replaced unconditionally, because its remaining units
    // will not complete.
    progress_ = foundation::Progress::make(0);
    throw;
  }
}

// ----------------------------------------------------------------------------------------------------
// Batches and chunks

std::vector<Outcome<TranscriptionResultList>> Parlatrix::transcribeWithOptions(
    const std::vector<std::vector<float>>& audioArrays,
    const std::vector<std::optional<DecodingOptions>>& decodeOptionsArray,
    const std::optional<std::vector<std::int64_t>>& seekOffsets, const TranscriptionCallback& callback,
    const foundation::CancellationToken* cancellation, const SegmentDiscoveryCallback& segmentCallback) {
  using Result = Outcome<TranscriptionResultList>;
  const auto failure = [](std::string message) {
    return Result::failure(std::make_exception_ptr(WhisperError::transcriptionFailed(std::move(message))));
  };
  // A count mismatch gives a single failure, not one per array.
  if (decodeOptionsArray.size() != audioArrays.size())
    return {failure("The number of audio arrays and decoding options must be balanced.")};
  if (seekOffsets && seekOffsets->size() != audioArrays.size())
    return {failure("The number of audio arrays and seek offset indexes must be balanced.")};

  // The batch size is the largest concurrentWorkerCount among the options, with absent options
  // counting as 0.
  int batchSize = 0;
  for (const auto& options : decodeOptionsArray)
    batchSize = std::max(batchSize, options ? options->concurrentWorkerCount : 0);
  for (const auto& options : decodeOptionsArray) {
    if (options && options->concurrentWorkerCount < 0) {
      // One answer per array all the same, so callers that pair inputs with outcomes stay in step.
      return std::vector<Result>(audioArrays.size(),
                                 failure("The number of concurrent workers must not be negative."));
    }
  }
  const std::size_t count = audioArrays.size();
  // Zero means all arrays run in one batch. For example, 5 arrays with 2 workers run as (0,1),
  // (2,3), (4), while 0 workers runs them as one batch of 5. max(count, 1) keeps the loop step
  // positive when there are no arrays.
  const std::size_t size =
      batchSize > 0 ? static_cast<std::size_t>(batchSize) : std::max<std::size_t>(count, 1);
  // One unit per array, so the progress finishes with the last array, not the first.
  {
    std::lock_guard lock(mutex_);
    // Raises the total but never lowers it, so the progress finishes only once every array has
    // added its unit.
    progress_->setTotalUnitCount(
        std::max<std::int64_t>(progress_->totalUnitCount(), static_cast<std::int64_t>(count)));
  }

  std::vector<Result> answer;
  answer.reserve(count);
  // Each batch is awaited in full before the next one starts, so at most size arrays run at once
  // and the answers stay in input order.
  for (std::size_t batchStart = 0; batchStart < count; batchStart += size) {
    const std::size_t batchEnd = std::min(count, batchStart + size);
    std::vector<std::future<Result>> children;
    for (std::size_t g = batchStart; g < batchEnd; ++g) {
      TranscriptionCallback progressWrapper;
      if (callback) {
        // windowId becomes the array's index in the whole list, not its index within the batch.
        progressWrapper = [callback, g](const TranscriptionProgress& progress) {
          TranscriptionProgress record = progress;
          record.windowId = static_cast<int>(g);
          return callback(record);
        };
      }
      SegmentDiscoveryCallback segmentWrapper;
      if (seekOffsets) {
        const std::int64_t offset = (*seekOffsets)[g];
        const SegmentDiscoveryCallback explicitTarget = segmentCallback;
        // seconds is offset / sampleRate, so an offset of twice sampleRate shifts every time by 2
        // s. The target is resolved on each call, so an engine callback set after the batch
        // started is still used.
        segmentWrapper = [this, offset, explicitTarget](const std::vector<TranscriptionSegment>& segments) {
          // Whole-audio times: the chunk's start added to the seek and to every time of the segments.
          std::vector<TranscriptionSegment> shifted;
          shifted.reserve(segments.size());
          const float seconds = static_cast<float>(static_cast<double>(offset) / sampleRate);
          for (const auto& s : segments)
            shifted.push_back(TranscriptionUtilities::updateSegmentTimings(s, seconds, offset));
          const auto target = explicitTarget ? explicitTarget : segmentDiscoveryCallback();
          if (target) target(shifted);
        };
      } else if (segmentCallback) {
        segmentWrapper = segmentCallback;
      }
      try {
        // audioArrays and decodeOptionsArray are captured by reference. Every future is read below
        // before the function returns, while both vectors are still alive.
        children.push_back(std::async(std::launch::async,
                                      [this, &audioArrays, &decodeOptionsArray, g, progressWrapper,
                                       segmentWrapper, cancellation]() -> Result {
                                        try {
                                          return Result::success(transcribe(
                                              std::span<const float>(audioArrays[g]), decodeOptionsArray[g],
                                              progressWrapper, segmentWrapper, cancellation));
                                        } catch (...) {
                                          // Any exception, cancellation included, becomes this
                                          // array's failure instead of ending the batch.
                                          return Result::failure(std::current_exception());
                                        }
                                      }));
      } catch (const std::system_error&) {
        // No thread for this array: its outcome says so, and the others still run.
        std::promise<Result> unstarted;
        // current_exception here is the std::system_error that std::async threw. It is stored in a
        // ready promise so the future list keeps one entry per array.
        unstarted.set_value(Result::failure(std::current_exception()));
        children.push_back(unstarted.get_future());
      }
    }
    // get() waits for each worker in order, and no exception escapes because each worker catches
    // everything.
    for (auto& child : children) answer.push_back(child.get());
  }
  return answer;
}

TranscriptionResultList Parlatrix::transcribeChunked(std::span<const float> audioArray,
                                                     const DecodingOptions& options,
                                                     const TranscriptionCallback& callback,
                                                     const SegmentDiscoveryCallback& segmentCallback,
                                                     std::int64_t windowLength,
                                                     const foundation::CancellationToken* cancellation) {
  auto detector = voiceActivityDetector();
  // When no detector is configured, an energy-based one is built for this call.
  if (!detector) detector = std::make_shared<EnergyVAD>(sampleRate, 0.1f, 0.0f, 0.02f);
  const VADAudioChunker chunker(16000, detector);
  // The window length and options go to the chunker, which returns each chunk's samples and
  // seekOffsetIndex.
  const auto chunks = chunker.chunkAll(audioArray, static_cast<int>(windowLength), &options);
  Logging::debug("Found " + std::to_string(chunks.size()) + " VAD chunks");
  {
    std::lock_guard lock(mutex_);
    // Raised to the chunk count up front; the batch runner raises it to the same count again.
    progress_->setTotalUnitCount(
        std::max<std::int64_t>(progress_->totalUnitCount(), static_cast<std::int64_t>(chunks.size())));
  }
  DecodingOptions chunkOptions = options;
  // Chunks are transcribed without the caller's clipTimestamps, and their times are placed on the
  // whole audio afterwards through the seek offsets.
  chunkOptions.clipTimestamps.clear();
  std::vector<std::vector<float>> arrays;
  std::vector<std::int64_t> offsets;
  for (const auto& chunk : chunks) {
    arrays.push_back(chunk.audioSamples);
    offsets.push_back(chunk.seekOffsetIndex);
  }
  // Passing the offsets makes each chunk's discovered segments arrive in whole-audio time.
  auto outcomes =
      transcribeWithOptions(arrays, std::vector<std::optional<DecodingOptions>>(arrays.size(), chunkOptions),
                            offsets, callback, cancellation, segmentCallback);
  if (outcomes.size() != chunks.size()) {
    // The runner answers once per array; a replacement that does not is named, and no chunk goes missing.
    const std::string counts = "The batch runner returned " + std::to_string(outcomes.size()) +
                               (outcomes.size() == 1 ? " outcome" : " outcomes") + " for " +
                               std::to_string(chunks.size()) + (chunks.size() == 1 ? " chunk" : " chunks");
    // Extra outcomes are dropped, e.g. 4 outcomes for 3 chunks keeps the first 3.
    if (outcomes.size() > chunks.size()) {
      Logging::error(counts + "; the outcomes past the last chunk are ignored");
      outcomes.erase(outcomes.begin() + static_cast<std::ptrdiff_t>(chunks.size()), outcomes.end());
    } else {
      // Missing outcomes are filled with one shared failure that names them, e.g. 1 outcome for 3
      // chunks reads "...returned 1 outcome for 3 chunks: no outcome for chunks 1, 2".
      std::string missing;
      for (std::size_t i = outcomes.size(); i < chunks.size(); ++i)
        missing += (missing.empty() ? "" : ", ") + std::to_string(i);
      const auto error = std::make_exception_ptr(WhisperError::transcriptionFailed(
          counts + ": no outcome for chunk" + (chunks.size() - outcomes.size() > 1 ? "s " : " ") + missing));
      outcomes.resize(chunks.size(), Outcome<TranscriptionResultList>::failure(error));
    }
  }

  // A failed chunk is not a success: cancellation and a run where nothing succeeded are thrown, and
  // each chunk that failed among good ones leaves a result saying so in its place.
  if (cancellation && cancellation->isCancelled()) throw foundation::CancellationError();
  // All outcomes are scanned first, and a cancellation in any chunk is rethrown at once even if
  // other chunks succeeded.
  std::exception_ptr firstFailure;
  bool anySuccess = false;
  for (const auto& outcome : outcomes) {
    if (outcome.isSuccess()) {
      anySuccess = true;
    } else {
      if (foundation::isCancellation(outcome.error())) std::rethrow_exception(outcome.error());
      if (!firstFailure) firstFailure = outcome.error();
    }
  }
  // The first failure is thrown only when no chunk succeeded. With no chunks at all, the result is
  // an empty list.
  if (!anySuccess && firstFailure) std::rethrow_exception(firstFailure);

  TranscriptionResultList results;
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    if (outcomes[i].isSuccess()) {
      // A successful chunk's outcome is passed with its seekOffsetIndex to
      // updateSeekOffsetsForResults, and it may add more than one result.
      auto shifted = updateSeekOffsetsForResults({outcomes[i]}, {AudioChunk{chunks[i].seekOffsetIndex, {}}});
      results.insert(results.end(), shifted.begin(), shifted.end());
      continue;
    }
    // The span is in seconds. For example, a seekOffsetIndex of 2 × sampleRate with sampleRate
    // samples in the chunk gives "2.00 s - 3.00 s".
    const float seekTime = static_cast<float>(chunks[i].seekOffsetIndex) / static_cast<float>(sampleRate);
    const float endTime = seekTime + static_cast<float>(chunks[i].audioSamples.size()) / sampleRate;
    char span[64];
    std::snprintf(span, sizeof span, "%.2f s - %.2f s", seekTime, endTime);
    const std::string failure = "Chunk " + std::to_string(i) + " (" + span +
                                ") could not be transcribed: " + outcomes[i].errorDescription();
    Logging::error(failure);
    // An empty result at the chunk's seek time keeps the chunks in order, and setFailure carries
    // the message to callers.
    auto placeholder = TranscriptionResult::make(std::string(), std::vector<TranscriptionSegment>{},
                                                 std::string(), TranscriptionTimings{}, seekTime);
    placeholder->setFailure(failure);
    results.push_back(std::move(placeholder));
  }
  return results;
}

}  // namespace Parlatrix
