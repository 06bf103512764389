/*
 * Resolves the client's endpoint, token and HTTP settings once at construction, then lists a
 * repository through the hub's tree API, folder by folder and page by page, and downloads each
 * listed file that is not already whole on disk. Every request goes through getWithRetries or
 * downloadWithRetries, which retry the failures retryable accepts after a wait from
 * waitBeforeRetry, and turn the last failure into a HubError through rethrow. snapshot calls
 * listFiles first and reserves a partial file for every missing file before any transfer. It then
 * fetches in sorted path order, telling the caller's handlers of progress and writes.
 */
#include "Platform/Hub/HubClient.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <set>
#include <thread>

#include "Platform/Foundation/CancellableSleep.hpp"
#include "Platform/Foundation/FileSystem.hpp"
#include "Platform/Foundation/Json.hpp"
#include "Platform/Foundation/Logging.hpp"
#include "Platform/Hub/UnfinishedDownloads.hpp"
#include "Platform/Net/Url.hpp"

namespace hub {
namespace {

// A function-local static: built on the first call, and that first construction is thread-safe
// under C++11.
const foundation::Logger& logger() {
  static const foundation::Logger instance("Hub", "Client");
  return instance;
}

// Stops a listing that would never end (a directory listing itself, endless pages).
constexpr int maxListingDepth = 64;
// Both counters run across every folder and page of one listFiles call, not per folder.
constexpr std::size_t maxListingEntries = 200'000;
constexpr int maxListingPages = 10'000;

// Example: " abc\r\n" gives "abc"; a text of only blanks gives "" because find_first_not_of finds
// nothing.
std::string trimmed(std::string text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n");
  return text.substr(first, last - first + 1);
}

// An unset variable and one holding only blanks both give nullopt, so callers fall through to
// their next source.
std::optional<std::string> environment(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  auto text = trimmed(value);
  if (text.empty()) return std::nullopt;
  return text;
}

// Any "/" left in percentEncodePath's output becomes "%2F", so a revision such as "a/b" stays one
// URL segment, "a%2Fb", instead of adding a path level.
std::string encodeSegment(std::string_view text) {
  std::string encoded = net::percentEncodePath(text);
  std::string out;
  for (char c : encoded) {
    if (c == '/')
      out += "%2F";
    else
      out.push_back(c);
  }
  return out;
}

}  // namespace

// The first of the three variables that is set and not blank wins; only when none is does the
// token file count.
std::optional<std::string> HubClient::tokenFromEnvironmentOrFile() {
  for (const char* name : {"HF_TOKEN", "HUGGING_FACE_HUB_TOKEN", "HUGGINGFACEHUB_API_TOKEN"})
    if (auto token = environment(name)) return token;
  std::filesystem::path file;
  if (auto path = environment("HF_TOKEN_PATH"))
    file = *path;
  else if (auto home = environment("HF_HOME"))
    file = std::filesystem::path(*home) / "token";
  else
    file = foundation::cacheDirectory() / "huggingface" / "token";
  std::error_code ec;
  // A missing file, or a folder at that path, means no token without a log line; an unreadable
  // file logs only its path, never its contents.
  if (!std::filesystem::is_regular_file(file, ec)) return std::nullopt;
  try {
    auto token = trimmed(foundation::readFile(file));
    if (!token.empty()) return token;
  } catch (const std::exception&) {
    logger().notice("The hub token file could not be read: " + file.string());
  }
  return std::nullopt;
}

std::filesystem::path HubClient::defaultDownloadBase() {
  return foundation::applicationSupportDirectory() / "Tonwick" / "huggingface";
}

// Members are initialised in declaration order, options_ first, so the later initialisers read
// options_ and not the moved-from parameter. An empty endpoint or token in the options counts as
// unset.
HubClient::HubClient(HubClientOptions options)
    : options_(std::move(options)),
      downloadBase_(options_.downloadBase ? *options_.downloadBase : defaultDownloadBase()),
      endpoint_(options_.endpoint && !options_.endpoint->empty()
                    ? *options_.endpoint
                    : environment("HF_ENDPOINT").value_or(defaultEndpoint)),
      token_(options_.token && !options_.token->empty() ? options_.token : tokenFromEnvironmentOrFile()),
      http_(options_.http ? *options_.http
                          : net::ClientOptions{net::ProxySettings::fromEnvironment(), {}, "Tonwick/0.1"}) {
  while (endpoint_.size() > 1 && endpoint_.back() == '/') endpoint_.pop_back();
  if (token_) {
    const auto parts = net::parseUrl(endpoint_);
    if (!parts || parts->scheme != "https")
      logger().debug("The hub at " + net::redactedUrl(endpoint_) +
                     " is not reached over https: no access token is sent");
  }
}

// RepoId::parse throws for an invalid id, so owner and name are single plain segments and the
// folder stays below downloadBase_/models.
std::filesystem::path HubClient::localRepoFolder(const std::string& repo) const {
  const auto id = RepoId::parse(repo);
  return downloadBase_ / "models" / id.owner / id.name;
}

std::string HubClient::describe(const std::string& repo) const {
  return "model repository " + repo + " at " + net::redactedUrl(endpoint_);
}

net::HttpRequest HubClient::request(std::string url) const {
  net::HttpRequest r;
  r.url = std::move(url);
  r.bearerToken = token_;  // the HTTP layer sends it to the hub's own origin over https only
  return r;
}

// Without Retry-After the wait doubles per attempt: 1 s after the first failure, 2 s after the
// second. Either way it is clamped to [0, maxRetryWaitSeconds], so a Retry-After of 120 waits 30 s
// with the default. The token pointer lets sleepFor be cut short; it is null when there is no
// cancellation.
void HubClient::waitBeforeRetry(int attempt, std::optional<double> retryAfter,
                                const std::optional<foundation::CancellationToken>& cancellation) const {
  double seconds = retryAfter ? *retryAfter : std::pow(2.0, attempt - 1);
  seconds = std::clamp(seconds, 0.0, options_.maxRetryWaitSeconds);
  foundation::sleepFor(std::chrono::duration<double>(seconds), cancellation ? &*cancellation : nullptr);
}

// A 404 falls to the last throw as requestFailed with status 404; listFiles relies on exactly that
// to report a missing repository.
void HubClient::rethrow(const net::NetError& error, const std::string& what) const {
  using C = net::NetError::Case;
  if (error.errorCase() == C::httpStatus) {
    switch (error.status()) {
      case 401:
      case 403:
        throw HubError(HubError::Case::accessDenied,
                       "Access to " + what + " was refused (HTTP " + std::to_string(error.status()) + ")",
                       error.status());
      case 429:
      case 503:
        throw HubError(
            HubError::Case::rateLimited,
            "The hub is limiting requests for " + what + " (HTTP " + std::to_string(error.status()) + ")",
            error.status());
      default:
        break;
    }
  }
  if (error.errorCase() == C::fileError) throw HubError(HubError::Case::fileError, error.what());
  throw HubError(HubError::Case::requestFailed, std::string(error.what()), error.status());
}

namespace {
// 502 and 504 are retried, but if they persist they end as requestFailed, since rethrow maps only
// 429 and 503 to rateLimited.
bool retryable(const net::NetError& e) {
  using C = net::NetError::Case;
  if (e.errorCase() == C::httpStatus)
    return e.status() == 429 || e.status() == 503 || e.status() == 502 || e.status() == 504;
  return e.errorCase() == C::connectionFailed || e.errorCase() == C::timedOut ||
         e.errorCase() == C::truncatedBody;
}
}  // namespace

// The loop ends only by returning or through the [[noreturn]] rethrow. With attempts = 3: try,
// wait 1 s, try, wait 2 s, try, rethrow. An attempts value of 0 or less still makes one try.
net::HttpResponse HubClient::getWithRetries(const net::HttpRequest& req, const net::TransferOptions& options,
                                            const std::string& what) const {
  for (int attempt = 1;; ++attempt) {
    try {
      return http_.get(req, options);
    } catch (const net::NetError& e) {
      if (!retryable(e) || attempt >= options_.attempts) rethrow(e, what);
      logger().info("Retrying " + what + " after: " + e.what());
      waitBeforeRetry(attempt, e.retryAfterSeconds(), options.cancellation);
    }
  }
}

// The same retry rule as getWithRetries; each retry calls download again with the same destination
// and options.
void HubClient::downloadWithRetries(const net::HttpRequest& req, const std::filesystem::path& destination,
                                    const net::TransferOptions& options, const std::string& what) const {
  for (int attempt = 1;; ++attempt) {
    try {
      http_.download(req, destination, options, true);
      return;
    } catch (const net::NetError& e) {
      if (!retryable(e) || attempt >= options_.attempts) rethrow(e, what);
      logger().info("Retrying " + what + " after: " + e.what());
      waitBeforeRetry(attempt, e.retryAfterSeconds(), options.cancellation);
    }
  }
}

std::vector<RepoFile> HubClient::listFiles(
    const std::string& repo, const std::vector<std::string>& globs, const std::string& revision,
    const std::optional<foundation::CancellationToken>& cancellation) const {
  const auto id = RepoId::parse(repo);
  const std::string what = "the file list of " + describe(repo);
  net::TransferOptions transfer;
  transfer.cancellation = cancellation;
  // 64 << 20 is 67,108,864 bytes per page.
  transfer.maxBodyBytes = 64 << 20;  // one page of a listing; far above any real one

  std::vector<RepoFile> files;
  // seenFiles keeps the first of duplicate paths, visitedFolders keeps a folder from being listed
  // twice, and seenPages catches next links that lead back to a page already linked.
  std::set<std::string> seenFiles, visitedFolders, seenPages;
  std::size_t entries = 0;
  int pages = 0;
  // Depth-first over folders; a folder is listed once, and only folders below the one listed are followed.
  std::vector<std::pair<std::string, int>> pending{{"", 0}};
  while (!pending.empty()) {
    // The structured binding copies the pair, so pop_back on the next line does not leave folder
    // dangling.
    auto [folder, depth] = pending.back();
    pending.pop_back();
    if (!visitedFolders.insert(folder).second) continue;
    // The folder keeps its slashes as path separators, while encodeSegment turns any slash in the
    // revision into %2F.
    std::optional<std::string> url = endpoint_ + "/api/models/" + id.owner + "/" + id.name + "/tree/" +
                                     encodeSegment(revision) +
                                     (folder.empty() ? "" : "/" + net::percentEncodePath(folder));
    while (url) {
      // Counted over all folders, so the limit is 10,000 pages for the whole repository.
      if (++pages > maxListingPages)
        throw HubError(HubError::Case::invalidListing,
                       "The file list of " + describe(repo) + " does not end");
      net::HttpResponse response;
      try {
        response = getWithRetries(request(*url), transfer, what);
      } catch (const HubError& e) {
        // A 404 on any page, including a subfolder's, becomes repositoryNotFound naming that
        // folder; every other HubError passes on unchanged.
        if (e.errorCase() == HubError::Case::requestFailed && e.status() == 404)
          throw HubError(
              HubError::Case::repositoryNotFound,
              "Repository not found: " + describe(repo) + (folder.empty() ? "" : " (folder " + folder + ")"),
              404);
        throw;
      }
      foundation::Json listing;
      try {
        listing = foundation::parseJson(response.body);
      } catch (const std::exception&) {
        throw HubError(HubError::Case::invalidListing,
                       "The file list of " + describe(repo) + " is not valid JSON");
      }
      if (!listing.is_array())
        throw HubError(HubError::Case::invalidListing,
                       "The file list of " + describe(repo) + " is not a list");
      for (const auto& entry : listing) {
        if (++entries > maxListingEntries)
          throw HubError(HubError::Case::invalidListing,
                         "The file list of " + describe(repo) + " does not end");
        // Malformed entries are skipped silently but still count toward maxListingEntries above.
        if (!entry.is_object() || !entry.contains("path") || !entry["path"].is_string()) continue;
        const std::string path = entry["path"].get<std::string>();
        // An entry with no "type" is taken as a file.
        const std::string type = entry.value("type", std::string("file"));
        // Checked before the type and glob filters, so one unsafe path, even of a directory or an
        // unmatched file, fails the whole listing.
        if (!isSafeRelativePath(path))
          throw HubError(HubError::Case::unsafePath,
                         "The file list of " + describe(repo) + " names an unsafe path: \"" + path + "\"");
        if (type == "directory") {
          // The "/" makes folder "a" accept "a/b" but not "ab/c". Folders outside the one listed,
          // or deeper than 64, are dropped without an error.
          const bool below = folder.empty() || path.starts_with(folder + "/");
          if (below && depth + 1 <= maxListingDepth && !visitedFolders.contains(path))
            pending.emplace_back(path, depth + 1);
          continue;
        }
        if (type != "file" || !seenFiles.insert(path).second) continue;
        // With an empty glob list none_of is true for every path, so the result is empty.
        if (std::none_of(globs.begin(), globs.end(),
                         [&](const std::string& g) { return globMatches(g, path); }))
          continue;
        RepoFile file{path, std::nullopt};
        // A size that is absent or not an integer leaves the size unknown, which later switches
        // snapshot's progress to counting files.
        if (entry.contains("size") && entry["size"].is_number_integer())
          file.size = entry["size"].get<std::int64_t>();
        files.push_back(std::move(file));
      }
      // The folder's page loop ends here unless a next link resolves. A link resolveUrl cannot
      // resolve also ends the folder quietly.
      url.reset();
      if (auto next = net::nextPageLink(response.header("link"))) {
        url = net::resolveUrl(response.url, *next);
        if (url && !seenPages.insert(*url).second)
          throw HubError(HubError::Case::invalidListing,
                         "The file list of " + describe(repo) + " does not end");
      }
    }
  }
  // Sorting makes the order independent of which folders were visited first.
  std::sort(files.begin(), files.end(), [](const RepoFile& a, const RepoFile& b) { return a.path < b.path; });
  return files;
}

std::filesystem::path HubClient::snapshot(const std::string& repo, const std::vector<std::string>& globs,
                                          const std::string& revision,
                                          const SnapshotProgressHandler& progress,
                                          const std::optional<foundation::CancellationToken>& cancellation,
                                          const SnapshotWriteHandler& written,
                                          const SnapshotOwnFile& ownFile) const {
  namespace fs = std::filesystem;
  const auto id = RepoId::parse(repo);
  const fs::path folder = localRepoFolder(repo);
  // The listing comes before any local write, so a failed listing leaves the disk untouched.
  const auto files = listFiles(repo, globs, revision, cancellation);

  // One file without a size switches the whole snapshot to files as units. Example: sizes 10, 20
  // and unknown give total 3, not 30.
  const bool bySize =
      std::all_of(files.begin(), files.end(), [](const RepoFile& f) { return f.size.has_value(); });
  std::int64_t total = 0;
  for (const auto& f : files) total += bySize ? *f.size : 1;
  auto overall = foundation::Progress::make(total);
  std::int64_t done = 0;
  auto report = [&] {
    if (progress) progress(*overall);
  };

  // A file with no listed size counts as present when any regular file has its name. A failed
  // file_size yields -1 as int64, which never equals a listed size.
  const auto isPresent = [&](const RepoFile& file) {
    const fs::path destination = folder / fs::path(file.path);
    std::error_code ec;
    return fs::is_regular_file(destination, ec) &&
           (!file.size || static_cast<std::int64_t>(fs::file_size(destination, ec)) == *file.size);
  };
  // Every file still to fetch gets its partial file before the first byte comes, so a snapshot stopped at
  // any point leaves its folder visibly unfinished (see UnfinishedDownloads.hpp).
  std::vector<fs::path> missing;
  for (const auto& file : files)
    if (!isPresent(file)) missing.push_back(folder / fs::path(file.path));
  try {
    // A failure part-way leaves the partial files made so far, which still mark the folder
    // unfinished.
    reservePartialFiles(missing);
  } catch (const foundation::FileError& e) {
    throw HubError(HubError::Case::fileError, e.what());
  }
  if (written)
    for (const auto& file : missing) written(file, SnapshotWrite::reserved);

  for (const auto& file : files) {
    // Cancellation is checked only between files here; during a transfer it reaches the HTTP layer
    // through transfer.cancellation.
    if (cancellation) cancellation->checkCancellation();
    const fs::path destination = folder / fs::path(file.path);
    const std::int64_t units = bySize ? *file.size : 1;
    std::error_code ec;
    if (!isPresent(file)) {
      logger().debug("Downloading " + file.path + " of " + describe(repo));
      net::TransferOptions transfer;
      transfer.cancellation = cancellation;
      std::int64_t lastReported = -1;
      // received is clamped to the file's listed size so a longer body cannot push progress past
      // the file. The first callback always reports; later ones wait for a step of total / 100, at
      // least 1, or the file's end. Example: total 1,000,000 reports about every 10,000 bytes.
      transfer.progress = [&](std::int64_t received, std::optional<std::int64_t>) {
        if (!bySize) return;
        const std::int64_t current = done + std::min(received, units);
        // A report per percent of the whole is plenty.
        if (lastReported >= 0 && current - lastReported < std::max<std::int64_t>(1, total / 100) &&
            received < units)
          return;
        lastReported = current;
        overall->setCompletedUnitCount(current);
        report();
      };
      // A file that has the name but is not the listed one (the user's own, placed by hand) is not written
      // over: it is renamed beside it once the listed file has arrived whole. Only the caller's own file
      // (an earlier download of the one the hub has since changed) is replaced.
      std::optional<fs::path> aside;
      // symlink_status makes a dangling symlink count as present, so it too is moved aside. A
      // moveAside failure becomes a fileError NetError, which retryable rejects, so the download
      // ends as HubError fileError without retrying.
      transfer.beforePlacing = [&](const fs::path& target) {
        std::error_code missing;
        if (!fs::exists(fs::symlink_status(target, missing))) return;
        if (ownFile && ownFile(target)) {
          logger().notice("Replacing " + target.string() +
                          ": it is the file downloaded before, unchanged since, and the hub's file changed");
          return;
        }
        try {
          aside = foundation::moveAside(target, "yours");
        } catch (const foundation::FileError& e) {
          throw net::NetError(net::NetError::Case::fileError, e.what());
        }
        logger().notice("Kept " + target.string() + " as " + aside->string() +
                        ": it is not the file the hub lists, and the download takes its name");
      };
      const std::string url = endpoint_ + "/" + id.owner + "/" + id.name + "/resolve/" +
                              encodeSegment(revision) + "/" + net::percentEncodePath(file.path);
      try {
        downloadWithRetries(request(url), destination, transfer, file.path + " of " + describe(repo));
        // A size mismatch removes the file and throws into the catch below, which restores any
        // kept file and reserves the partial file again.
        if (file.size && static_cast<std::int64_t>(fs::file_size(destination, ec)) != *file.size) {
          fs::remove(destination, ec);
          throw HubError(
              HubError::Case::requestFailed,
              "The download of " + file.path + " from " + describe(repo) + " does not have the listed size");
        }
        // keptAside is told before placed, the order the header promises.
        if (written && aside) written(*aside, SnapshotWrite::keptAside);
        if (written) written(destination, SnapshotWrite::placed);
      } catch (...) {
        // The file kept aside goes back to its name when the download did not take it.
        if (aside && !fs::exists(fs::symlink_status(destination, ec))) {
          try {
            if (foundation::renameUnlessTaken(*aside, destination)) aside.reset();
          } catch (const foundation::FileError& e) {
            logger().notice(e.what());
          }
        }
        if (aside) {
          logger().notice("The file that was at " + destination.string() + " stays at " + aside->string());
          if (written) written(*aside, SnapshotWrite::keptAside);
        }
        // However the file failed, the folder stays marked unfinished until it is there.
        if (!fs::exists(destination, ec)) reservePartialFiles({destination});
        throw;
      }
    }
    // Files already present also advance done, so a rerun starts its progress from what is on
    // disk.
    done += units;
    overall->setCompletedUnitCount(done);
    report();
  }
  // With no files the loop never reports, so this gives the handler one report of an empty total.
  if (files.empty()) report();
  std::error_code ec;
  // The folder is made even when nothing was fetched, so the returned path normally exists; a
  // creation error is ignored.
  fs::create_directories(folder, ec);
  // A partial file of a matching path the listing no longer holds would leave the folder unfinished
  // for good.
  std::set<std::string> listed;
  for (const auto& file : files) listed.insert(file.path);
  // Only unfinished files whose path matches this snapshot's globs are forgotten. Partial files
  // outside the patterns are left alone.
  for (const auto& unfinished : unfinishedFiles(folder)) {
    // generic_string gives "/" separators, the form of the listed paths, so listed.contains
    // compares like with like.
    const std::string path = unfinished.lexically_relative(folder).generic_string();
    if (!listed.contains(path) &&
        std::any_of(globs.begin(), globs.end(), [&](const std::string& g) { return globMatches(g, path); }))
      forgetPartialFile(unfinished);
  }
  return folder;
}

}  // namespace hub
