/*
 * Fetches model repositories from the Hugging Face hub into a local cache and loads their bundles.
 * loadModels takes a per-repository file lock and tries loadModelsOnce. After a failure it either
 * refetches the whole set into a staging folder (when the error points at a damaged cache) or
 * simply tries once more. loadModelsOnce downloads through downloadInto when the set is not
 * complete; downloadInto lists the tree with TreeLister, reserves partial files for what is
 * missing, then downloads each file with retries and checks its listed size and checksum. One HTTP
 * client and the retry policy live in a process-wide session state guarded by its mutex.
 */
#include "Sonarch/Shared/DownloadUtils.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include "Platform/Foundation/CancellableSleep.hpp"
#include "Platform/Foundation/FileSystem.hpp"
#include "Platform/Foundation/Json.hpp"
#include "Platform/Hub/RepoId.hpp"
#include "Platform/Hub/UnfinishedDownloads.hpp"
#include "Platform/Net/Url.hpp"
#include "Sonarch/Shared/AppLogger.hpp"
#include "Sonarch/Shared/ModelRegistry.hpp"
#include "Sonarch/Shared/SystemInfo.hpp"

namespace Sonarch {
namespace fs = std::filesystem;
using Error = DownloadUtils::HuggingFaceDownloadError;

namespace {

// Built on first use; a function-local static is initialised once even when threads race to it.
const AppLogger& logger() {
  static const AppLogger instance("DownloadUtils");
  return instance;
}

// Process-wide settings read and written only under `mutex`. The client is rebuilt from `options`
// after configureSession resets it, and attempts and longestWait feed withRetries.
struct SessionState {
  std::mutex mutex;
  net::ClientOptions options;
  std::shared_ptr<const net::HttpClient> client;
  // Counts every try, the first one included.
  int attempts = 4;
  std::chrono::milliseconds longestWait{60'000};
};

SessionState& sessionState() {
  static SessionState state;
  return state;
}

// Created lazily so that proxy settings are read at the first request after each configureSession.
// Callers hold their own shared_ptr, so a reset does not destroy a client still in use.
std::shared_ptr<const net::HttpClient> sharedSession() {
  auto& state = sessionState();
  std::lock_guard lock(state.mutex);
  if (!state.client) {
    auto options = state.options;
    if (auto proxies = ModelRegistry::configureProxySettings()) options.proxies = *proxies;
    state.client = std::make_shared<const net::HttpClient>(options);
  }
  return state.client;
}

net::HttpRequest requestFor(const std::string& url) {
  net::HttpRequest request;
  request.url = url;
  request.bearerToken = DownloadUtils::huggingFaceToken();  // sent over https to the hub's own origin only
  return request;
}

using Cancellation = const foundation::CancellationToken*;

// The stall timeout is the default config's timeout in seconds turned into milliseconds, e.g. 30 s
// gives 30000 ms. A cancellation token is copied in only when one is given.
net::TransferOptions transferOptions(Cancellation cancellation) {
  net::TransferOptions options;
  options.stallTimeout = std::chrono::milliseconds(
      static_cast<std::int64_t>(DownloadUtils::DownloadConfig::defaultConfig().timeout * 1000));
  if (cancellation) options.cancellation = *cancellation;
  return options;
}

// 429 and 503 are the statuses taken as the hub limiting requests. Only these end in a rateLimited
// error when retries run out.
bool isRateLimit(const net::NetError& e) {
  return e.errorCase() == net::NetError::Case::httpStatus && (e.status() == 429 || e.status() == 503);
}

// Any other HTTP status is not transient, so it fails at the first attempt.
bool isTransient(const net::NetError& e) {
  using C = net::NetError::Case;
  return isRateLimit(e) || e.errorCase() == C::connectionFailed || e.errorCase() == C::timedOut ||
         e.errorCase() == C::truncatedBody;
}

std::string oneDecimal(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", value);
  return text;
}

// Runs one request, waiting and trying again while the hub limits requests (honouring Retry-After) or
// the transfer breaks off; what is already on disk stays.
template <class F>
auto withRetries(F&& request, const std::string& path, const std::string& rateLimitMessage,
                 Cancellation cancellation) {
  // Read once per request, so a setRetryPolicy call applies from the next request on.
  const auto [attempts, longestWait] = DownloadUtils::retryPolicy();
  for (int attempt = 1;; ++attempt) {
    try {
      return request();
    } catch (const net::NetError& e) {
      // Non-transient errors and the last attempt both end the loop; a rate limit keeps its HTTP
      // status in the thrown error.
      if (!isTransient(e) || attempt >= attempts) {
        if (isRateLimit(e)) throw Error::rateLimited(e.status(), rateLimitMessage);
        throw Error::downloadFailed(path, e.what());
      }
      const double maximum = std::chrono::duration<double>(longestWait).count();
      // Without Retry-After the wait doubles per attempt: 1, 2 and 4 s after attempts 1 to 3 with
      // the default 4 attempts, each capped at longestWait. A negative Retry-After counts as 0.
      const double wait =
          std::clamp(e.retryAfterSeconds().value_or(std::pow(2.0, attempt - 1)), 0.0, maximum);
      logger().warning("Download attempt " + std::to_string(attempt) + " for " + path +
                       " failed: " + e.what() + ". Retrying in " + oneDecimal(wait) + "s.");
      foundation::sleepFor(std::chrono::duration<double>(wait), cancellation);
    }
  }
}

// An exclusive lock on a file beside the cache folder, held by one load at a time (flock locks belong to
// the open file, so threads of one process exclude each other as processes do). The wait for it polls,
// so a cancellation ends it.
class FolderLock {
 public:
  // Polls every 25 ms until the non-blocking flock succeeds. An interrupted call retries at once
  // with a zero sleep, which still hands the token to sleepFor.
  FolderLock(const fs::path& path, Cancellation cancellation) {
    fs::create_directories(path.parent_path());
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd_ < 0) throw foundation::FileError("Cannot open the lock file " + path.string(), errno);
    while (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
      const int error = errno;
      if (error == EWOULDBLOCK || error == EINTR) {
        // The descriptor is closed before the exception leaves, since a destructor never runs for
        // a constructor that throws.
        try {
          foundation::sleepFor(std::chrono::milliseconds(error == EINTR ? 0 : 25), cancellation);
        } catch (...) {
          ::close(fd_);
          throw;
        }
        continue;
      }
      ::close(fd_);
      // Any other flock error ends the wait for good.
      throw foundation::FileError("Cannot lock " + path.string(), error);
    }
  }
  ~FolderLock() {
    ::flock(fd_, LOCK_UN);
    ::close(fd_);
  }
  // Copying is deleted so that exactly one object unlocks and closes the descriptor.
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;

 private:
  int fd_ = -1;
};

// Streams the file in 64 KiB pieces into a SHA-256 digest and returns lowercase hex (64
// characters), comparable directly with a listed oid. It returns nullopt when the file cannot be
// opened or OpenSSL fails.
std::optional<std::string> sha256OfFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) return std::nullopt;
  std::vector<char> buffer(1 << 16);
  // The last read may fill only part of the buffer and set failbit. gcount still gives the bytes
  // it did read, so the tail is hashed.
  while (in) {
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    if (in.gcount() > 0)
      EVP_DigestUpdate(context.get(), buffer.data(), static_cast<std::size_t>(in.gcount()));
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(context.get(), digest, &length) != 1) return std::nullopt;
  std::string hex;
  char pair[3];
  for (unsigned int i = 0; i < length; ++i) {
    std::snprintf(pair, sizeof pair, "%02x", digest[i]);
    hex += pair;
  }
  return hex;
}

// sha256 stays empty when the LFS oid, once any "sha256:" prefix is removed, is not 64 characters
// long.
struct ListedFile {
  std::string path;
  std::optional<std::int64_t> size;
  std::optional<std::string> sha256;
};

// Collects the files a feature needs from a repository tree, one folder level per request, depth first.
class TreeLister {
 public:
  TreeLister(Repo repo, std::optional<std::string> subPath, std::vector<std::string> prefixes,
             Cancellation cancellation)
      : repo_(repo),
        subPath_(std::move(subPath)),
        prefixes_(std::move(prefixes)),
        cancellation_(cancellation) {}

  // Starts at subPath or the root. The result holds each kept file once, in depth-first listing
  // order.
  std::vector<ListedFile> list() {
    listDirectory(subPath_.value_or(""), 0);
    return std::move(files_);
  }

  // Whether a listed file of this path would be fetched.
  bool keeps(const std::string& f) const {
    // Files under a required prefix are kept; so is JSON, plus .model inside subPath when there is
    // one, or .txt anywhere when there is not. With subPath "a" and prefix "a/m/", "a/config.json"
    // and "a/m/w.bin" are kept and "b/x.json" is not.
    const bool underPrefix =
        prefixes_.empty() || std::any_of(prefixes_.begin(), prefixes_.end(),
                                         [&](const std::string& q) { return f.starts_with(q); });
    if (subPath_)
      return f.starts_with(*subPath_ + "/") && (underPrefix || f.ends_with(".json") || f.ends_with(".model"));
    return underPrefix || f.ends_with(".json") || f.ends_with(".txt");
  }

 private:
  static constexpr int maxDepth = 32;
  static constexpr std::size_t maxPages = 1000;

  // True when the folder lies inside a prefix or on the way to one. For prefix "a/m/", both "a"
  // (as "a/m/" starts with "a/") and "a/m/x" qualify, while "b" does not.
  bool anyPrefix(const std::string& d) const {
    return std::any_of(prefixes_.begin(), prefixes_.end(),
                       [&](const std::string& q) { return d.starts_with(q) || q.starts_with(d + "/"); });
  }

  // Folders at or below subPath are always walked so their side files are found. Elsewhere the
  // prefixes decide, and no prefixes means every folder.
  bool descends(const std::string& d) const {
    if (subPath_ && (d == *subPath_ || d.starts_with(*subPath_ + "/"))) return true;
    return prefixes_.empty() || anyPrefix(d);
  }

  void listDirectory(const std::string& path, int depth) {
    // Marked before the request, so an entry naming this folder again is not listed twice.
    visited_.insert(path);
    // The folder path is percent-encoded for the URL; the root is listed as tree/main itself.
    const std::string treePath = path.empty() ? "tree/main" : "tree/main/" + net::percentEncodePath(path);
    std::optional<std::string> url = ModelRegistry::apiModels(repo_.remotePath(), treePath);
    const auto client = sharedSession();
    auto options = transferOptions(cancellation_);
    options.maxBodyBytes = 64 << 20;
    // Long folders come in pages linked by "next"; a page that comes round again ends nothing.
    std::set<std::string> pages;
    // Every later page is compared with this first page's origin, not with the page before.
    const auto hubOrigin = net::parseUrl(*url);
    while (url) {
      // More than 1000 pages also ends the listing with invalidResponse.
      if (!pages.insert(*url).second || pages.size() > maxPages) throw Error::invalidResponse();
      // The token goes to the hub only: a "next" link that names another host gets none.
      auto request = requestFor(*url);
      const auto page = net::parseUrl(*url);
      if (!hubOrigin || !page || !net::sameOrigin(*hubOrigin, *page)) request.bearerToken.reset();
      // The tree path labels retries and errors, so a failure names the folder whose listing broke
      // off.
      const auto response = withRetries([&] { return client->get(request, options); }, treePath,
                                        "Rate limited while listing files", cancellation_);
      foundation::Json listing;
      try {
        listing = foundation::parseJson(response.body);
      } catch (const std::exception&) {
        throw Error::invalidResponse();
      }
      // A body that is not an array ends this folder's listing without error, remaining pages
      // included.
      if (!listing.is_array()) return;
      for (const auto& entry : listing) take(entry, path, depth);
      url.reset();
      // A relative next link resolves against the response's own URL, which is the one the page
      // came from.
      if (auto next = net::nextPageLink(response.header("link"))) url = net::resolveUrl(response.url, *next);
    }
  }

  // Entries that are not well-formed objects, or are neither file nor directory, are skipped. An
  // unsafe path aborts the whole listing.
  void take(const foundation::Json& entry, const std::string& path, int depth) {
    if (!entry.is_object() || !entry.contains("path") || !entry["path"].is_string() ||
        !entry.contains("type") || !entry["type"].is_string())
      return;
    const std::string entryPath = entry["path"].get<std::string>();
    const std::string type = entry["type"].get<std::string>();
    if (type != "directory" && type != "file") return;
    if (!hub::isSafeRelativePath(entryPath)) throw Error::unsafePath(entryPath);
    if (type == "directory") {
      // Only folders below the one listed: a listing that names itself or a parent never loops.
      const bool below = path.empty() || entryPath.starts_with(path + "/");
      // Walking also stops at depth 32, and only folders that descends selects are requested, so
      // unrelated folders cost no request.
      if (below && !visited_.contains(entryPath) && depth < maxDepth && descends(entryPath))
        listDirectory(entryPath, depth + 1);
      return;
    }
    // A path listed twice, for instance on two pages, is kept once.
    if (!keeps(entryPath) || !seen_.insert(entryPath).second) return;
    ListedFile file{entryPath, std::nullopt, std::nullopt};
    if (entry.contains("size") && entry["size"].is_number_integer())
      file.size = entry["size"].get<std::int64_t>();
    // For LFS entries the LFS size overrides the entry's size.
    if (entry.contains("lfs") && entry["lfs"].is_object()) {
      const auto& lfs = entry["lfs"];
      if (lfs.contains("oid") && lfs["oid"].is_string()) {
        std::string oid = lfs["oid"].get<std::string>();
        if (oid.starts_with("sha256:")) oid = oid.substr(7);
        if (oid.size() == 64) file.sha256 = oid;
      }
      if (lfs.contains("size") && lfs["size"].is_number_integer())
        file.size = lfs["size"].get<std::int64_t>();
    }
    files_.push_back(std::move(file));
  }

  Repo repo_;
  std::optional<std::string> subPath_;
  std::vector<std::string> prefixes_;
  Cancellation cancellation_;
  std::set<std::string> visited_;
  std::set<std::string> seen_;
  std::vector<ListedFile> files_;
};

// Decides whether a first load failure justifies a full refetch. Model file errors always do, the
// three listed bundle errors do, and anything else does not.
bool showsCorruptCache(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const DownloadUtils::ModelFileError&) {
    return true;
  } catch (const ml::ModelError& e) {
    // A damaged or incomplete bundle; an operator the runtime lacks is no reason to fetch it again.
    using C = ml::ModelError::Case;
    return e.errorCase() == C::bundleNotFound || e.errorCase() == C::invalidBundle ||
           e.errorCase() == C::invalidModel;
  } catch (...) {
    return false;
  }
}

// Whether two paths are regular files with the same bytes.
bool sameContent(const fs::path& a, const fs::path& b) {
  // Symbolic links are not regular files under symlink_status, so a link is never taken as having
  // the same content.
  std::error_code ec;
  if (!fs::is_regular_file(fs::symlink_status(a, ec)) || !fs::is_regular_file(fs::symlink_status(b, ec)) ||
      fs::file_size(a, ec) != fs::file_size(b, ec) || ec)
    return false;
  std::ifstream x(a, std::ios::binary), y(b, std::ios::binary);
  std::vector<char> p(1 << 16), q(1 << 16);
  while (x && y) {
    x.read(p.data(), static_cast<std::streamsize>(p.size()));
    y.read(q.data(), static_cast<std::streamsize>(q.size()));
    // Short final reads compare only their gcount bytes, and different counts mean different
    // content.
    if (x.gcount() != y.gcount() || !std::equal(p.begin(), p.begin() + x.gcount(), q.begin())) return false;
  }
  // Both streams must have reached the end; a read error ends the loop without eof and gives
  // false.
  return x.eof() && y.eof();
}

// A new folder "<base>", else "<base>-2", "-3"...: one nobody else's files are in.
fs::path makeAsideFolder(const fs::path& directory, const std::string& base) {
  // create_directory returns false for an existing folder, so the first free name wins:
  // "x.replaced", then "x.replaced-2".
  for (int n = 1;; ++n) {
    const fs::path folder = directory / (n == 1 ? base : base + "-" + std::to_string(n));
    if (fs::create_directory(folder)) return folder;  // throws when it cannot be made
  }
}

// Removes the empty folders below `folder` and the folder itself when that leaves it empty; rmdir takes
// only an empty folder, never a file or a link.
void removeEmptyFolders(const fs::path& folder) {
  std::vector<fs::path> folders;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
    if (it->is_directory(ec) && !it->is_symlink(ec)) folders.push_back(it->path());
  // Deepest paths first, so a parent is tried only after its children. An rmdir that fails on a
  // non-empty folder is ignored.
  std::sort(folders.begin(), folders.end(), [](const fs::path& a, const fs::path& b) {
    return std::distance(a.begin(), a.end()) > std::distance(b.begin(), b.end());
  });
  for (const auto& f : folders) ::rmdir(f.c_str());
  ::rmdir(folder.c_str());
}

// One lock file per repository, beside its folder in `directory`, shared by loads and refetches.
fs::path lockPath(Repo repo, const fs::path& directory) {
  return directory / (repo.folderName() + ".lock");
}

}  // namespace

Error Error::rateLimited(long statusCode, const std::string& message) {
  return Error(Case::rateLimited, "Hugging Face rate limit encountered: " + message, statusCode, {});
}
Error Error::downloadFailed(const std::string& path, const std::string& underlying) {
  return Error(Case::downloadFailed, "Failed to download " + path + ": " + underlying, 0, path);
}
Error Error::modelNotFound(const std::string& path) {
  return Error(Case::modelNotFound, "Model file not found: " + path, 0, path);
}
Error Error::invalidResponse() {
  return Error(Case::invalidResponse, "Received an invalid response from Hugging Face.", 0, {});
}
Error Error::unsafePath(const std::string& path) {
  return Error(Case::unsafePath, "Refused a path that would leave the model folder: \"" + path + "\"", 0,
               path);
}

// The first non-empty variable of the three wins; an empty one counts as unset.
std::optional<std::string> DownloadUtils::huggingFaceToken() {
  for (const char* name : {"HF_TOKEN", "HUGGING_FACE_HUB_TOKEN", "HUGGINGFACEHUB_API_TOKEN"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return std::string(value);
  }
  return std::nullopt;
}

fs::path DownloadUtils::defaultModelsDirectory() {
  return foundation::applicationSupportDirectory() / "Sonarch" / "Models";
}

void DownloadUtils::configureSession(net::ClientOptions options) {
  auto& state = sessionState();
  std::lock_guard lock(state.mutex);
  state.options = std::move(options);
  // Dropped so that the next sharedSession builds a client with these options.
  state.client.reset();
}

std::pair<int, std::chrono::milliseconds> DownloadUtils::retryPolicy() {
  auto& state = sessionState();
  std::lock_guard lock(state.mutex);
  return {state.attempts, state.longestWait};
}

void DownloadUtils::setRetryPolicy(int attemptsPerRequest, std::chrono::milliseconds longestWait) {
  auto& state = sessionState();
  std::lock_guard lock(state.mutex);
  // At least one attempt; longestWait is taken as given.
  state.attempts = std::max(1, attemptsPerRequest);
  state.longestWait = longestWait;
}

bool DownloadUtils::isModelSetComplete(Repo repo, const fs::path& directory,
                                       const std::optional<std::string>& variant) {
  // Complete means every required bundle exists and no unfinished download belongs to this
  // variant.
  const fs::path cache = directory / repo.folderName();
  const auto required = ModelNames::getRequiredModelNames(repo, variant);
  const bool present = std::all_of(required.begin(), required.end(), [&](const std::string& name) {
    std::error_code ec;
    return fs::exists(cache / name, ec);
  });
  if (!present) return false;
  // What this variant fetches: its bundles and the side files beside them. A download of another
  // variant of the repository left unfinished does not count against this one.
  for (const auto& file : hub::unfinishedFiles(cache)) {
    const fs::path relative = file.lexically_relative(cache);
    // An unfinished file directly in the cache counts against every variant; a deeper one counts
    // only when its top folder is a required bundle. With required "A", both "config.json" and
    // "A/x" block the set, while "B/x" does not.
    if (std::next(relative.begin()) == relative.end() || required.contains(relative.begin()->string()))
      return false;
  }
  return true;
}

DownloadUtils::LoadedModels DownloadUtils::loadModels(Repo repo, const std::vector<std::string>& modelNames,
                                                      const fs::path& directory,
                                                      ml::ComputeUnits computeUnits,
                                                      const std::optional<std::string>& variant,
                                                      const foundation::CancellationToken* cancellation,
                                                      bool mayDownload) {
  SystemInfo::logOnce(logger());
  fs::create_directories(directory);
  // Held through both attempts and any refetch, so no other load or refetch of this repository
  // works on the folder meanwhile.
  FolderLock lock(lockPath(repo, directory), cancellation);
  try {
    return loadModelsOnce(repo, modelNames, directory, computeUnits, variant, cancellation, mayDownload);
  } catch (const foundation::CancellationError&) {
    throw;
  } catch (const std::exception& e) {
    logger().warning(std::string("First load failed: ") + e.what());
    // Whoever may not download gets the error: the files stay as they are.
    if (!mayDownload) throw;
    // Either way the second attempt below runs, and its errors pass to the caller without a third
    // try.
    if (showsCorruptCache(std::current_exception())) {
      // Fetched again beside the set and swapped in only when whole: a failed fetch leaves it as it was.
      refetchLocked(repo, directory, variant, cancellation);
    } else {
      logger().info("Trying once more, keeping the files already downloaded\u2026");
    }
  }
  return loadModelsOnce(repo, modelNames, directory, computeUnits, variant, cancellation, mayDownload);
}

DownloadUtils::LoadedModels DownloadUtils::loadModelsOnce(
    Repo repo, const std::vector<std::string>& modelNames, const fs::path& directory,
    ml::ComputeUnits computeUnits, const std::optional<std::string>& variant,
    const foundation::CancellationToken* cancellation, bool mayDownload) {
  SystemInfo::logOnce(logger());
  fs::create_directories(directory);
  const fs::path cache = directory / repo.folderName();
  // A set counts as present only when complete: a download cut off anywhere (a side file such as the
  // PLDA parameters included) is completed here, never loaded as it is.
  if (!isModelSetComplete(repo, directory, variant)) {
    logger().info("Models not found in cache at " + cache.string());
    // Without permission to download, a missing or unfinished set is an error rather than a fetch.
    if (!mayDownload) throw Error::modelNotFound(cache.string());
    downloadRepo(repo, directory, variant, cancellation);
  } else {
    logger().info("Found " + repo.folderName() + " locally, no download needed");
  }

  ml::ModelConfiguration configuration;
  configuration.computeUnits = computeUnits;
  configuration.allowLowPrecisionAccumulationOnGPU = true;
  LoadedModels models;
  for (const auto& name : modelNames) {
    // Model names are checked like listed paths, so a name cannot reach outside the cache folder.
    if (!hub::isSafeRelativePath(name)) throw Error::unsafePath(name);
    const fs::path bundle = cache / name;
    std::error_code ec;
    if (!fs::exists(bundle, ec))
      throw ModelFileError(ModelFileError::Code::fileNoSuchFile, bundle, "Model file not found: " + name);
    if (!fs::is_directory(bundle, ec))
      throw ModelFileError(ModelFileError::Code::fileReadCorruptFile, bundle,
                           "Model path is not a directory: " + name);
    // A bundle without coremldata.bin is a ModelFileError, which showsCorruptCache treats as a
    // reason to refetch.
    if (!fs::exists(bundle / "coremldata.bin", ec)) {
      logger().error("Missing coremldata.bin in " + name);
      throw ModelFileError(ModelFileError::Code::fileReadCorruptFile, bundle / "coremldata.bin",
                           "Missing coremldata.bin in model: " + name);
    }
    const auto start = std::chrono::steady_clock::now();
    models[name] = ml::Model::load(bundle, configuration);
    const double milliseconds =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    char elapsed[32];
    std::snprintf(elapsed, sizeof elapsed, "%.2f", milliseconds);
    logger().info("Compiled model " + name + " in " + elapsed + " ms :: " + SystemInfo::summary());
  }
  return models;
}

void DownloadUtils::downloadRepo(Repo repo, const fs::path& directory,
                                 const std::optional<std::string>& variant,
                                 const foundation::CancellationToken* cancellation) {
  downloadInto(repo, directory / repo.folderName(), variant, cancellation);
}

// Returns the cache-relative paths (subPath removed) of every listed file, for refetchLocked to
// place.
std::vector<std::string> DownloadUtils::downloadInto(Repo repo, const fs::path& cache,
                                                     const std::optional<std::string>& variant,
                                                     const foundation::CancellationToken* cancellation) {
  logger().info("Downloading " + repo.folderName() + " from HuggingFace into " + cache.string() + "...");
  fs::create_directories(cache);
  const auto required = ModelNames::getRequiredModelNames(repo, variant);
  const auto subPath = repo.subPath();
  std::vector<std::string> prefixes;
  // Each required bundle becomes a folder prefix: name "M" under subPath "s" gives "s/M/".
  for (const auto& name : required) prefixes.push_back(subPath ? *subPath + "/" + name + "/" : name + "/");

  TreeLister lister(repo, subPath, prefixes, cancellation);
  const auto files = lister.list();
  const std::size_t total = files.size();
  logger().info("Found " + std::to_string(total) + " files to download");
  const auto client = sharedSession();
  const auto localPath = [&](const std::string& path) {
    // Listed paths are repository paths; in the cache the subPath folder is dropped, so "s/M/x" is
    // stored as "M/x".
    return subPath && path.starts_with(*subPath + "/") ? path.substr(subPath->size() + 1) : path;
  };
  // A file of another size than the listing says is not the listed file: it is fetched again.
  const auto isPlaced = [](const ListedFile& file, const fs::path& destination) {
    std::error_code ec;
    if (!fs::exists(destination, ec)) return false;
    // Without a listed size, or when the path is not a regular file, existence alone counts as
    // placed.
    return !file.size || !fs::is_regular_file(destination, ec) ||
           static_cast<std::int64_t>(fs::file_size(destination, ec)) == *file.size;
  };

  // Every file still to fetch gets its partial file before the first byte comes: a download stopped at
  // any point leaves the set visibly unfinished, and the next load completes it.
  std::vector<fs::path> missing;
  for (const auto& file : files) {
    const fs::path destination = cache / localPath(file.path);
    if (!isPlaced(file, destination)) missing.push_back(destination);
  }
  hub::reservePartialFiles(missing);

  // Where the files in the way of this download are kept ("<folder>.replaced[-N]", made when first needed).
  std::optional<fs::path> asideFolder;
  for (std::size_t i = 0; i < total; ++i) {
    const auto& file = files[i];
    const fs::path destination = cache / localPath(file.path);
    std::error_code ec;
    // Checked again here, so files that were already whole when partial files were reserved are
    // skipped.
    if (isPlaced(file, destination)) continue;
    if (cancellation) cancellation->checkCancellation();
    // A file of another size stays where it is until the download's whole file is there; then it moves
    // into a new "<folder>.replaced[-N]" beside the set (never written over, never deleted), and back to
    // its name when the download does not take it after all.
    std::optional<fs::path> aside;
    auto options = transferOptions(cancellation);
    // Called just before the finished download takes the target's name. A file already there moves
    // into the aside folder at the same relative path.
    options.beforePlacing = [&](const fs::path& target) {
      std::error_code missing;
      if (!fs::exists(fs::symlink_status(target, missing))) return;
      try {
        if (!asideFolder)
          asideFolder = makeAsideFolder(cache.parent_path(), cache.filename().string() + ".replaced");
        const fs::path to = *asideFolder / target.lexically_relative(cache);
        fs::create_directories(to.parent_path());
        if (!foundation::renameUnlessTaken(target, to))
          throw foundation::FileError("cannot move " + target.string() + " aside", EEXIST);
        aside = to;
      } catch (const std::exception& e) {
        // Rethrown as a fileError NetError, which isTransient does not retry, so this file fails
        // at once.
        throw net::NetError(net::NetError::Case::fileError, e.what());
      }
      logger().info("Kept " + target.string() + " as " + aside->string() +
                    ": it is not the file the hub lists, and the download takes its name");
    };
    try {
      const std::string url =
          ModelRegistry::resolveModel(repo.remotePath(), net::percentEncodePath(file.path));
      // The file's repository path labels retries and errors.
      withRetries([&] { return client->download(requestFor(url), destination, options, true); }, file.path,
                  "Rate limited while downloading " + file.path, cancellation);
      // Size and checksum are checked after placement. A mismatch deletes the new file so that the
      // catch below can bring the old one back.
      if (file.size && static_cast<std::int64_t>(fs::file_size(destination, ec)) != *file.size) {
        fs::remove(destination, ec);
        throw Error::downloadFailed(
            file.path, "the file does not have the listed size of " + std::to_string(*file.size) + " bytes");
      }
      if (file.sha256 && sha256OfFile(destination) != file.sha256) {
        fs::remove(destination, ec);
        throw Error::downloadFailed(file.path, "the file does not have the listed checksum");
      }
    } catch (...) {
      // The moved-aside file returns only when nothing holds its name now and renameUnlessTaken
      // succeeds. An aside folder left empty is removed and forgotten, so a later replacement
      // makes a new one.
      if (aside && !fs::exists(fs::symlink_status(destination, ec))) {
        try {
          if (foundation::renameUnlessTaken(*aside, destination)) {
            removeEmptyFolders(*asideFolder);
            if (!fs::exists(*asideFolder, ec)) asideFolder.reset();
            aside.reset();
          }
        } catch (const foundation::FileError&) {
        }
      }
      if (aside)
        logger().info("The file that was at " + destination.string() + " stays at " + aside->string());
      // However the file failed, the set stays marked unfinished until it is there.
      if (!fs::exists(destination, ec)) hub::reservePartialFiles({destination});
      throw;
    }
    const std::size_t n = i + 1;
    // Progress every tenth file and at the last; 25 files log at 10, 20 and 25.
    if (n % 10 == 0 || n == total)
      logger().info("Downloaded " + std::to_string(n) + "/" + std::to_string(total) + " files");
  }

  // A listing that lacked a required bundle leaves it absent, which is an error even when every
  // listed file arrived.
  for (const auto& name : required) {
    std::error_code ec;
    if (!fs::exists(cache / name, ec)) throw Error::modelNotFound(name);
  }
  // A partial file of a path this feature fetches that the listing no longer holds would leave the set
  // unfinished for good; partial files of what other features fetch stay.
  std::set<std::string> listed;
  for (const auto& file : files) listed.insert(localPath(file.path));
  // A reserved "M/old.bin" that is no longer listed but falls inside a required prefix is
  // forgotten. A partial file that keeps rejects stays.
  for (const auto& unfinished : hub::unfinishedFiles(cache)) {
    const std::string local = unfinished.lexically_relative(cache).generic_string();
    if (!listed.contains(local) && lister.keeps(subPath ? *subPath + "/" + local : local))
      hub::forgetPartialFile(unfinished);
  }
  logger().info("Downloaded all required models for " + repo.folderName());
  // The set sorts the paths and removes duplicates.
  return {listed.begin(), listed.end()};
}

void DownloadUtils::refetchRepo(Repo repo, const fs::path& directory,
                                const std::optional<std::string>& variant,
                                const foundation::CancellationToken* cancellation) {
  fs::create_directories(directory);
  // The same lock as loadModels, which calls refetchLocked with that lock already held.
  FolderLock lock(lockPath(repo, directory), cancellation);
  refetchLocked(repo, directory, variant, cancellation);
}

void DownloadUtils::refetchLocked(Repo repo, const fs::path& directory,
                                  const std::optional<std::string>& variant,
                                  const foundation::CancellationToken* cancellation) {
  const fs::path set = directory / repo.folderName();
  // Staging lives beside the set. Files kept there by an earlier failed refetch stay, and
  // downloadInto skips those already of the listed size.
  const fs::path staging = directory / (repo.folderName() + ".download");
  logger().info("Fetching " + repo.folderName() + " again into " + staging.string() + "; the set in " +
                set.string() + " stays as it is until every file has arrived");
  std::vector<std::string> fetched;
  try {
    fetched = downloadInto(repo, staging, variant, cancellation);
  } catch (const foundation::CancellationError&) {
    throw;
  } catch (const std::exception& e) {
    logger().warning(std::string("The set could not be fetched again; ") + set.string() +
                     " stays as it was: " + e.what());
    removeEmptyFolders(staging);  // what arrived stays for the next attempt
    throw;
  }
  // Every file has arrived whole: each takes its place in the set. A copy the same as the set's file
  // is dropped from the staging folder (nothing is lost); a different file of the set is moved aside
  // into a folder beside the set, never deleted; files of the set the fetch does not name stay.
  std::optional<fs::path> aside;
  std::size_t replaced = 0, unchanged = 0;
  for (const auto& local : fetched) {
    const fs::path from = staging / local, to = set / local;
    std::error_code ec;
    // A listed path with no regular file in staging is skipped, and the set's file stays as it is.
    if (!fs::is_regular_file(fs::symlink_status(from, ec))) continue;  // nothing arrived to take its place
    if (sameContent(from, to)) {
      fs::remove(from, ec);
      // Identical content counts as finished, so any partial mark on the set's file is cleared.
      hub::forgetPartialFile(to);
      ++unchanged;
      continue;
    }
    if (fs::exists(fs::symlink_status(to, ec))) {
      // One aside folder per refetch, made at the first differing file that has something to
      // displace.
      if (!aside) aside = makeAsideFolder(directory, repo.folderName() + ".replaced");
      fs::create_directories((*aside / local).parent_path());
      // fs::rename throws on failure and ends the placement part-way; files already placed stay
      // placed.
      fs::rename(to, *aside / local);
    }
    fs::create_directories(to.parent_path());
    fs::rename(from, to);
    hub::forgetPartialFile(to);
    ++replaced;
  }
  // Removes staging when everything was moved out or dropped; any leftover file keeps it.
  removeEmptyFolders(staging);
  logger().info("Fetched " + repo.folderName() + " again: " + std::to_string(replaced) + " files placed, " +
                std::to_string(unchanged) + " were already the same" +
                (aside ? "; the files they replaced are kept in " + aside->string() : std::string()));
}

// An HTTP status error comes back as a response carrying that status and no body, so the caller
// can inspect it. Other network errors propagate.
net::HttpResponse DownloadUtils::fetchWithAuth(const std::string& url,
                                               const foundation::CancellationToken* cancellation) {
  try {
    return sharedSession()->get(requestFor(url), transferOptions(cancellation));
  } catch (const net::NetError& e) {
    if (e.errorCase() != net::NetError::Case::httpStatus) throw;
    net::HttpResponse response;
    response.status = e.status();
    response.url = url;
    return response;
  }
}

std::string DownloadUtils::fetchHuggingFaceFile(const std::string& url, const std::string& description,
                                                int maxAttempts, double minBackoff,
                                                const foundation::CancellationToken* cancellation) {
  const auto client = sharedSession();
  std::exception_ptr last;
  // At least one attempt, even when maxAttempts is below 1.
  for (int attempt = 1; attempt <= std::max(1, maxAttempts); ++attempt) {
    try {
      return client->get(requestFor(url), transferOptions(cancellation)).body;
    } catch (const net::NetError& e) {
      // Errors are normalised: 429 and 503 become rateLimited, other HTTP statuses
      // invalidResponse, and anything else stays as thrown. Only the last attempt's error is
      // rethrown.
      if (isRateLimit(e))
        last = std::make_exception_ptr(Error::rateLimited(e.status(), "HTTP " + std::to_string(e.status())));
      else if (e.errorCase() == net::NetError::Case::httpStatus)
        last = std::make_exception_ptr(Error::invalidResponse());
      else
        last = std::current_exception();
      if (attempt >= maxAttempts) break;
      // Unlike withRetries, every error is retried, and there is neither a cap nor Retry-After.
      // With minBackoff 0.5 the waits are 0.5, 1 and 2 s.
      const double backoff = minBackoff * std::pow(2.0, attempt - 1);
      std::string text;
      try {
        // Rethrown only to read its message for the log.
        std::rethrow_exception(last);
      } catch (const std::exception& described) {
        text = described.what();
      }
      logger().warning("Download attempt " + std::to_string(attempt) + " for " + description +
                       " failed: " + text + ". Retrying in " + oneDecimal(backoff) + "s.");
      foundation::sleepFor(std::chrono::duration<double>(backoff), cancellation);
    }
  }
  // last is always set here, since the loop ends only through the break that follows a caught
  // error.
  std::rethrow_exception(last);
}

}  // namespace Sonarch
