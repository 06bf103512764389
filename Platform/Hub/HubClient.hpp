#pragma once
// The model-hub client: lists a repository's files, downloads a snapshot of the files matching glob
// patterns into the local repository layout <downloadBase>/models/<owner>/<name>/<path>, and resolves
// that folder. Files already complete on disk are kept, and a file cut off by a failure is resumed on
// the next snapshot; a snapshot that stopped part-way leaves partial files that mark its folder
// unfinished (UnfinishedDownloads.hpp). The access token is never logged and travels over https only.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Foundation/Cancellation.hpp"
#include "Platform/Foundation/Progress.hpp"
#include "Platform/Hub/HubError.hpp"
#include "Platform/Hub/RepoId.hpp"
#include "Platform/Net/HttpClient.hpp"

namespace hub {

inline constexpr const char* defaultEndpoint = "https://huggingface.co";

struct HubClientOptions {
  // Default: defaultDownloadBase(). Nothing is made there until a snapshot fetches a file.
  std::optional<std::filesystem::path> downloadBase;
  // Default: tokenFromEnvironmentOrFile().
  std::optional<std::string> token;
  // The hub's base address. Default: $HF_ENDPOINT, else defaultEndpoint.
  std::optional<std::string> endpoint;
  // Accepted for the callers' sake; transfers here always run in the foreground.
  bool useBackgroundSession = false;
  // Default: the process's "https_proxy"/"http_proxy".
  std::optional<net::ClientOptions> http;
  // Attempts per request when the hub is rate limiting or the connection fails.
  int attempts = 3;
  // Longest wait for one Retry-After.
  double maxRetryWaitSeconds = 30;
};

struct RepoFile {
  std::string path;                  // repository-relative
  std::optional<std::int64_t> size;  // when the listing gives it
};

// Receives the snapshot's progress (units are bytes, or files when sizes are unknown).
using SnapshotProgressHandler = std::function<void(const foundation::Progress&)>;

// What a snapshot writes, told on the snapshot's thread as it happens: `reserved` for every file it is
// about to fetch (its partial file now exists), `placed` right after one of them was moved into place.
// `keptAside` names where the file that had a fetched file's name went (see snapshot()); it comes right
// before the `placed` of the file that took the name (alone when the download failed and the file could
// not be put back).
enum class SnapshotWrite { reserved, placed, keptAside };
using SnapshotWriteHandler = std::function<void(const std::filesystem::path& file, SnapshotWrite)>;

// Whether the file at a path, in the way of a fetched file, is the caller's own (one it downloaded and that
// nobody changed since): the snapshot then replaces it with the fetched file instead of keeping it aside.
using SnapshotOwnFile = std::function<bool(const std::filesystem::path& file)>;

class HubClient {
 public:
  explicit HubClient(HubClientOptions options = {});

  // Every file of the repository at `revision` whose whole path matches one of the patterns.
  std::vector<RepoFile> listFiles(
      const std::string& repo, const std::vector<std::string>& globs, const std::string& revision = "main",
      const std::optional<foundation::CancellationToken>& cancellation = std::nullopt) const;

  // Downloads the matching files and returns the repository's local folder. `written` hears of every file
  // the snapshot fetches (the files already whole on disk are not fetched). A file on disk that is not the
  // listed one (another size) is never written over, unless `ownFile` says it is the caller's own: once the
  // listed file has arrived whole, what has its name is renamed beside it to "<name> (yours)" (or
  // "(yours 2)", ...), and put back when that file's download then fails. A file kept aside for a file that
  // did arrive stays so when a later file fails: the caller, told of both, puts it back.
  std::filesystem::path snapshot(
      const std::string& repo, const std::vector<std::string>& globs, const std::string& revision = "main",
      const SnapshotProgressHandler& progress = {},
      const std::optional<foundation::CancellationToken>& cancellation = std::nullopt,
      const SnapshotWriteHandler& written = {}, const SnapshotOwnFile& ownFile = {}) const;

  // <downloadBase>/models/<owner>/<name>; throws HubError for an invalid id.
  std::filesystem::path localRepoFolder(const std::string& repo) const;

  // "model repository <owner>/<name> at <endpoint>" for log lines.
  std::string describe(const std::string& repo) const;

  const std::filesystem::path& downloadBase() const { return downloadBase_; }
  const std::string& endpoint() const { return endpoint_; }
  bool hasToken() const { return token_.has_value(); }

  // HF_TOKEN, HUGGING_FACE_HUB_TOKEN, HUGGINGFACEHUB_API_TOKEN (first non-empty), else the token
  // file: $HF_TOKEN_PATH, else $HF_HOME/token, else <cache>/huggingface/token.
  static std::optional<std::string> tokenFromEnvironmentOrFile();
  // The application's data folder: $XDG_DATA_HOME/Tonwick/huggingface.
  static std::filesystem::path defaultDownloadBase();

 private:
  net::HttpResponse getWithRetries(const net::HttpRequest& request, const net::TransferOptions& options,
                                   const std::string& what) const;
  void downloadWithRetries(const net::HttpRequest& request, const std::filesystem::path& destination,
                           const net::TransferOptions& options, const std::string& what) const;
  [[noreturn]] void rethrow(const net::NetError& error, const std::string& what) const;
  void waitBeforeRetry(int attempt, std::optional<double> retryAfter,
                       const std::optional<foundation::CancellationToken>& cancellation) const;
  net::HttpRequest request(std::string url) const;

  HubClientOptions options_;
  std::filesystem::path downloadBase_;
  std::string endpoint_;
  std::optional<std::string> token_;
  net::HttpClient http_;
};

}  // namespace hub
