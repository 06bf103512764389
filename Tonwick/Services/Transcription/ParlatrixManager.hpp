#pragma once
// The application's owner of the speech models: the catalogue and the variants of the user's own
// repositories with a state and a download fraction each, their folders on disk, downloads from the
// model hub, the one loaded speech engine, and the transcription call into it.
//
// Threads: every operation may be called from any thread. The state sits under one mutex that is never
// held while the engine or the network works, so listing, progress and unloading go on while a download,
// a load or a transcription runs. Downloads, loads and transcriptions block: callers run them on worker
// threads. One load runs at a time; a second load request waits for the running one and then finds its
// variant loaded (or loads its own).

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "Parlatrix/Core/DecodingOptions.hpp"
#include "Platform/Foundation/Cancellation.hpp"
#include "Tonwick/Services/Transcription/TranscriptionResult.hpp"

namespace Tonwick {

struct ModelSource {
  std::string repository;  // owner/name
  friend bool operator==(const ModelSource&, const ModelSource&) = default;
};

struct ModelInfo {
  struct ModelState {
    enum class Kind { downloading, error, notDownloaded, downloaded, loading, ready };
    Kind kind = Kind::notDownloaded;
    double progress = 0;  // downloading
    std::string message;  // error

    static ModelState downloading(double p) { return {Kind::downloading, p, {}}; }
    static ModelState error(std::string text) { return {Kind::error, 0, std::move(text)}; }
    static ModelState notDownloaded() { return {Kind::notDownloaded, 0, {}}; }
    static ModelState downloaded() { return {Kind::downloaded, 0, {}}; }
    static ModelState loading() { return {Kind::loading, 0, {}}; }
    static ModelState ready() { return {Kind::ready, 0, {}}; }
    // "downloading", "error", "notDownloaded", "downloaded", "loading", "ready".
    std::string name() const;
    friend bool operator==(const ModelState& a, const ModelState& b) {
      return a.kind == b.kind && (a.kind != Kind::downloading || a.progress == b.progress) &&
             (a.kind != Kind::error || a.message == b.message);
    }
  };

  std::string id;
  std::string variant;
  std::string displayName;
  std::string sizeDescription;
  std::string estimatedRAM;
  std::string recommendedUse;
  // A file of the user's that a download found in the way of the hub's and kept beside it under another name
  // ("<name> (yours)"), listed while it is still there.
  struct KeptFile {
    std::filesystem::path file;    // the name it had
    std::filesystem::path keptAs;  // the name it has now
    friend bool operator==(const KeptFile&, const KeptFile&) = default;
  };

  ModelSource source;
  ModelState state;
  double downloadProgress = 0;
  std::optional<std::filesystem::path> localPath;
  std::vector<KeptFile> keptAside;
};

// A model folder that a delete left in place: the files in it this program did not download (or that
// changed since), by their paths below it, and how many files of its downloads went.
struct KeptModelFolder {
  std::filesystem::path folder;
  std::vector<std::filesystem::path> files;
  std::size_t removed = 0;
};

class ParlatrixManagerError : public std::runtime_error {
 public:
  enum class Kind { downloadFailed, transcriptionFailed, modelNotLoaded, modelNotDownloaded, modelInUse };
  ParlatrixManagerError(Kind kind, std::string detail = {});
  Kind kind() const { return kind_; }
  const std::string& detail() const { return detail_; }
  static ParlatrixManagerError downloadFailed(std::string text) {
    return {Kind::downloadFailed, std::move(text)};
  }

 private:
  Kind kind_;
  std::string detail_;
};

class ParlatrixManager {
 public:
  // The hub repository's name as the hub has it (the name is the peer's, not a platform here).
  static constexpr const char* defaultRepository = "corvaneco/parlatrix-coreml";

  // Called with every segment the engine finds, from the engine's thread.
  using SegmentObserver = std::function<void(const TranscriptionSegment&)>;
  // Download fraction 0..1, from the download's thread.
  using ProgressObserver = std::function<void(double)>;

  // `modelsBaseURL`: default the data folder's "Tonwick/WhisperModels" ($XDG_DATA_HOME); `endpoint`: default
  // the hub's address ($HF_ENDPOINT when set, as the hub client reads it).
  explicit ParlatrixManager(std::optional<std::filesystem::path> modelsBaseURL = std::nullopt,
                            std::optional<std::string> endpoint = std::nullopt);
  ~ParlatrixManager();
  ParlatrixManager(const ParlatrixManager&) = delete;
  ParlatrixManager& operator=(const ParlatrixManager&) = delete;

  static const std::vector<ModelInfo>& remoteModels();
  static ModelInfo createCustomModelInfo(const std::string& variant, const std::string& repository);
  // A repository owner or name, or a variant folder: [A-Za-z0-9][A-Za-z0-9._-]*, not "." or "..".
  static bool isValidName(const std::string& name);
  // A variant counts as large when its id holds "large" or "distil", and for the catalogue's "vellum_it".
  static bool isLargeVariant(const std::string& variant);
  static std::string hubEndpoint();
  // The first `count` characters (whole UTF-8 characters) of a text, for log lines.
  static std::string firstCharacters(const std::string& text, std::size_t count);
  // The public hub's address, without a trailing slash.
  static std::string publicHubAddress();

  const std::filesystem::path& modelsBaseURL() const { return modelsBaseURL_; }
  const std::string& endpoint() const { return endpoint_; }

  std::optional<std::string> loadedModelVariant() const;
  // True when an engine is loaded for `variant`.
  bool isReady(const std::string& variant) const;
  bool isLoadingModel() const;
  std::map<std::string, ModelInfo::ModelState> modelStates() const;

  void setCustomModels(std::vector<ModelInfo> models);
  // A model reads downloaded only when its folder holds every file the engine needs and no partial file.
  std::vector<ModelInfo> getModelsInfo();
  void unloadModel();
  // Removes the files of the variant's own folder(s) (never another variant's, never outside the models
  // folder) that this program's downloads placed there and that nobody changed since (each download
  // records the identity of every file it places, beside the model folders), then the folders that leaves
  // empty. A file it did not download (the user's, a model placed by hand) stays, and so does its folder;
  // the session log says so. Returns the folders that stay.
  std::vector<KeptModelFolder> deleteModel(const std::string& variant);

  // A cancelled download throws foundation::CancellationError and leaves the variant not downloaded. The
  // files it fetched stay, so the next download completes the folder, unless the token was cancelled to
  // discard them (the user's Cancel): then what this download wrote goes (the files it placed that are
  // unchanged since, its partial and ETag files, the folders that leaves empty); a file it did not write
  // stays, so does what an earlier download began (its partial files, and the files this one completed
  // from them), and nothing goes from a folder that was whole before. A file of the user's that was in the
  // way of the hub's is kept beside it as "<name> (yours)" (listed in the model's keptAside); when the
  // download ends without the model, however it ends, it gets its name back from the hub's file this
  // download placed there, as long as that is unchanged. A file this program downloaded before and that
  // nobody changed since is this program's: the hub's newer file replaces it. One download per variant: a
  // call while the variant downloads waits for that download (its token still ends the wait) and takes its
  // outcome.
  void downloadModel(const std::string& variant, const ProgressObserver& onProgress = {},
                     const foundation::CancellationToken* cancellation = nullptr);
  // Downloads a missing or unfinished folder first (as downloadModel does). The token also ends the
  // engine's own fetches (its tokenizer) within about a second. A load whose token is cancelled before it
  // ends installs no engine (foundation::CancellationError, or modelNotLoaded when the engine was built).
  void loadModel(const std::string& variant, const foundation::CancellationToken* cancellation = nullptr);
  void forceResetState(const std::string& variant);

  // The token ends the transcription at its next token (foundation::CancellationError).
  TranscriptionResult transcribeStreaming(const std::vector<float>& audioSamples,
                                          const std::optional<std::string>& language,
                                          const std::optional<std::string>& prompt,
                                          const SegmentObserver& onSegment,
                                          const foundation::CancellationToken* cancellation = nullptr);

  static std::optional<std::string> autoPromptForLanguage(const std::optional<std::string>& language);
  static std::optional<std::string> buildEffectivePrompt(const std::optional<std::string>& language,
                                                         const std::optional<std::string>& userPrompt);
  // The decoding options of one transcription call, given the prompt tokens (absent without a prompt).
  static Parlatrix::DecodingOptions decodingOptions(const std::optional<std::string>& language,
                                                    const std::optional<std::vector<int>>& promptTokens);

  // The sorted variant folders of a hub repository (files below a folder holding ".mlmodelc" or ending
  // in "config.json"). Throws ParlatrixManagerError::downloadFailed, net errors or JSON errors; the token
  // ends the request within about a second (foundation::CancellationError).
  static std::vector<std::string> discoverVariants(
      const std::string& repository, const std::optional<std::string>& endpoint = std::nullopt,
      const foundation::CancellationToken* cancellation = nullptr);

 private:
  struct Entry {
    std::string variant;
    std::string repository;
  };
  std::vector<Entry> entriesLocked(bool filtered) const;
  std::vector<std::string> knownVariantsLocked() const;
  std::optional<std::filesystem::path> findModelFolder(const std::string& variant,
                                                       const std::filesystem::path& repositoryFolder,
                                                       bool isDefault,
                                                       const std::vector<std::string>& knownVariants) const;
  std::filesystem::path repositoryFolder(const std::string& repository) const;
  bool insideModelsFolder(const std::filesystem::path& path) const;
  void unloadLocked();

  const std::filesystem::path modelsBaseURL_;
  const std::string endpoint_;

  mutable std::mutex mutex_;
  std::condition_variable loadFinished_;
  std::condition_variable downloadFinished_;
  struct LoadedEngine;  // the engine, kept out of this header (it clashes with Qt's keywords)
  std::shared_ptr<LoadedEngine> parlatrix_;
  std::optional<std::string> loadedModelVariant_;
  std::map<std::string, ModelInfo::ModelState> modelStates_;
  std::map<std::string, double> downloadProgress_;
  // Variants whose download runs: their folder on disk is not complete yet.
  std::set<std::string> activeDownloads_;
  // Variants whose folder lost a part while they were listed as on disk (shown as an error until whole).
  std::set<std::string> brokenFolders_;
  std::vector<ModelInfo> customModels_;
  // The user's files the downloads of a variant kept aside, by variant.
  std::map<std::string, std::vector<ModelInfo::KeptFile>> keptAside_;
  bool isLoadingModel_ = false;
  // Bumped by every load start and forced reset: a load only installs its engine when no reset came
  // in between.
  std::uint64_t loadGeneration_ = 0;
};

}  // namespace Tonwick
