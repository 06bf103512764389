#pragma once
// How every model of the engine reaches memory: the repository's needed files are fetched from the model
// hub into <models directory>/<Repo::folderName()> when a required bundle is missing, then the wanted
// bundles are loaded by the model runtime. A set counts as present only when complete: every required
// bundle is there and no download into the folder stopped part-way (a partial file marks one, see
// Platform/Hub/UnfinishedDownloads.hpp); an unfinished set is completed by the next load. Loads of one
// repository take a lock on its folder (threads and processes alike), so two never download into it
// together. A load that finds the set damaged fetches it again beside it and swaps it in only when every
// file has arrived whole (refetchRepo), then loads once more; a failed download is tried once more,
// keeping the complete files. Nothing of a set is deleted: a file a download replaces is kept aside.
//
// Every blocking operation takes an optional cancellation token. A cancellation ends the transfers, the
// waits between attempts and the wait for the folder's lock within about a second, and passes out as
// foundation::CancellationError (never retried); what was placed stays for the next load.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "Platform/Foundation/Cancellation.hpp"
#include "Platform/ML/ComputeUnits.hpp"
#include "Platform/ML/Model.hpp"
#include "Platform/Net/HttpClient.hpp"
#include "Sonarch/ModelNames.hpp"

namespace Sonarch {

class DownloadUtils {
 public:
  DownloadUtils() = delete;

  struct DownloadConfig {
    double timeout = 1800;  // seconds
    static DownloadConfig defaultConfig() { return {}; }
  };

  class HuggingFaceDownloadError : public std::runtime_error {
   public:
    enum class Case { rateLimited, downloadFailed, modelNotFound, invalidResponse, unsafePath };

    static HuggingFaceDownloadError rateLimited(long statusCode, const std::string& message);
    static HuggingFaceDownloadError downloadFailed(const std::string& path, const std::string& underlying);
    static HuggingFaceDownloadError modelNotFound(const std::string& path);
    static HuggingFaceDownloadError invalidResponse();
    // A listed path or a name that would leave the model folder.
    static HuggingFaceDownloadError unsafePath(const std::string& path);

    Case errorCase() const { return case_; }
    long statusCode() const { return status_; }
    const std::string& path() const { return path_; }

   private:
    HuggingFaceDownloadError(Case c, const std::string& description, long status, std::string path)
        : std::runtime_error(description), case_(c), status_(status), path_(std::move(path)) {}
    Case case_;
    long status_;
    std::string path_;
  };

  // A bundle that is missing or damaged in the cache folder.
  class ModelFileError : public std::runtime_error {
   public:
    enum class Code { fileNoSuchFile, fileReadCorruptFile };
    ModelFileError(Code code, std::filesystem::path path, const std::string& description)
        : std::runtime_error(description), code_(code), path_(std::move(path)) {}
    Code code() const { return code_; }
    const std::filesystem::path& path() const { return path_; }

   private:
    Code code_;
    std::filesystem::path path_;
  };

  using LoadedModels = std::map<std::string, std::shared_ptr<ml::Model>>;

  // The operation every component calls. Blocking. A set that is not complete is downloaded, and one whose
  // files fail to load is fetched again (beside it, with refetchRepo, when they look damaged). When the
  // caller may not download, neither happens: a set that is not complete, or whose files fail to load, is
  // an error. Nothing in the folder is deleted.
  static LoadedModels loadModels(Repo repo, const std::vector<std::string>& modelNames,
                                 const std::filesystem::path& directory, ml::ComputeUnits computeUnits,
                                 const std::optional<std::string>& variant = std::nullopt,
                                 const foundation::CancellationToken* cancellation = nullptr,
                                 bool mayDownload = true);
  // Fills the repository's cache folder with what the variant needs (complete files only). A file there
  // of another size than the listed one is never written over: once the listed file has arrived whole, it
  // moves into a new "<folderName>.replaced[-N]" folder beside the set (back to its name when the download
  // then fails), and the log says where.
  static void downloadRepo(Repo repo, const std::filesystem::path& directory,
                           const std::optional<std::string>& variant = std::nullopt,
                           const foundation::CancellationToken* cancellation = nullptr);
  // Whether <directory>/<folderName> holds the complete set the variant needs: every required name, and
  // no download into it left unfinished. A complete folder placed by hand counts. No network.
  static bool isModelSetComplete(Repo repo, const std::filesystem::path& directory,
                                 const std::optional<std::string>& variant = std::nullopt);
  // Fetches every file the variant needs again, into "<folderName>.download" beside the set, and only when
  // all of them have arrived whole puts each into the set: a file of the set with other bytes is moved
  // into a new "<folderName>.replaced[-N]" folder beside it (never deleted), one with the same bytes stays,
  // and files of the set the fetch does not name (the user's) stay. A failed or cancelled fetch changes
  // nothing in the set; what arrived waits beside it for the next attempt. Takes the folder's lock.
  static void refetchRepo(Repo repo, const std::filesystem::path& directory,
                          const std::optional<std::string>& variant = std::nullopt,
                          const foundation::CancellationToken* cancellation = nullptr);
  // One GET with the token; the status is not checked (a non-2xx answer comes back with an empty body).
  static net::HttpResponse fetchWithAuth(const std::string& url,
                                         const foundation::CancellationToken* cancellation = nullptr);
  // A GET retried up to maxAttempts times on rate limiting and transfer failures, waiting
  // minBackoff x 2^(attempt-1) seconds between attempts; returns the body.
  static std::string fetchHuggingFaceFile(const std::string& url, const std::string& description,
                                          int maxAttempts = 3, double minBackoff = 1.0,
                                          const foundation::CancellationToken* cancellation = nullptr);

  // The token of the first of HF_TOKEN, HUGGING_FACE_HUB_TOKEN, HUGGINGFACEHUB_API_TOKEN that is set and
  // not empty. It travels over https only, and never to another host.
  static std::optional<std::string> huggingFaceToken();

  // The models directory of the application: $XDG_DATA_HOME/Sonarch/Models.
  static std::filesystem::path defaultModelsDirectory();

  // Replaces the options of the shared HTTP session (e.g. the certificate authorities a host trusts);
  // the proxies are always those of ModelRegistry::configureProxySettings().
  static void configureSession(net::ClientOptions options);
  // Longest wait for one rate-limit answer, and attempts per request (rate limits and transfer failures).
  static void setRetryPolicy(int attemptsPerRequest, std::chrono::milliseconds longestWait);
  // The attempts per request and the longest wait in force.
  static std::pair<int, std::chrono::milliseconds> retryPolicy();

 private:
  static LoadedModels loadModelsOnce(Repo repo, const std::vector<std::string>& modelNames,
                                     const std::filesystem::path& directory, ml::ComputeUnits computeUnits,
                                     const std::optional<std::string>& variant,
                                     const foundation::CancellationToken* cancellation, bool mayDownload);
  // downloadRepo into `cache`; returns the fetched files' paths inside it.
  static std::vector<std::string> downloadInto(Repo repo, const std::filesystem::path& cache,
                                               const std::optional<std::string>& variant,
                                               const foundation::CancellationToken* cancellation);
  // refetchRepo with the folder's lock held.
  static void refetchLocked(Repo repo, const std::filesystem::path& directory,
                            const std::optional<std::string>& variant,
                            const foundation::CancellationToken* cancellation);
};

}  // namespace Sonarch
