/*
 * Runs a loopback HTTP server that answers hub-style tree listings, model info and file downloads
 * from files kept in memory, and injects faults that tests set up beforehand. The constructor
 * registers every route, and start() is a separate call. A pre-routing handler records each
 * request and answers stalls and status faults before any route sees the request. The file routes
 * build ETags and apply redirects, If-Range checks, truncations, holds and the file limit. The
 * maps and fault list are guarded by mutex_, while hold_ and stall_ carry their own mutex and
 * condition variable because the content providers that wait on them run after the handler has
 * returned.
 */
#include "tests/support/FakeHub.hpp"

#include <chrono>
#include <cstdio>
#include <functional>
#include <set>

#include "Platform/Foundation/FileSystem.hpp"
#include "Platform/Foundation/Json.hpp"

namespace testsupport {

// The routes are in place before start() is called, so no request can reach an unregistered path.
FakeHub::FakeHub(LoopbackHttpServer::Security security) : server_(security) {
  routes();
}

// Clearing the hold and stall path parts first makes any provider still looping on them return,
// before the server is stopped.
FakeHub::~FakeHub() {
  releaseDownloads();
  releaseStalls();
  server_.stop();
}

void FakeHub::stallRequests(const std::string& pathPart) {
  std::lock_guard lock(stall_->mutex);
  stall_->pathPart = pathPart;
}

// The path part is cleared under the lock and the wait is woken outside it; each waiting provider
// rechecks the empty path part and then ends its transfer.
void FakeHub::releaseStalls() {
  {
    std::lock_guard lock(stall_->mutex);
    stall_->pathPart.clear();
  }
  stall_->released.notify_all();
}

int FakeHub::stalledRequests() const {
  std::lock_guard lock(stall_->mutex);
  return stall_->waiting;
}

// The default is -1, which means no limit; 0 answers every download with 500, and each whole
// download served counts one down.
void FakeHub::stopAfterFiles(int files) {
  std::lock_guard lock(mutex_);
  filesBeforeStop_ = files;
}

// cut is reset so that an earlier cutHeldDownloads() does not end the downloads of this new hold.
void FakeHub::holdDownloads(const std::string& pathPart) {
  std::lock_guard lock(hold_->mutex);
  hold_->pathPart = pathPart;
  hold_->cut = false;
}

void FakeHub::releaseDownloads() {
  {
    std::lock_guard lock(hold_->mutex);
    hold_->pathPart.clear();
  }
  hold_->released.notify_all();
}

// cut stays true until the next holdDownloads(), and releaseDownloads() leaves it as it is.
void FakeHub::cutHeldDownloads() {
  {
    std::lock_guard lock(hold_->mutex);
    hold_->pathPart.clear();
    hold_->cut = true;
  }
  hold_->released.notify_all();
}

int FakeHub::heldDownloads() const {
  std::lock_guard lock(hold_->mutex);
  return hold_->waiting;
}

// Adding a path a second time replaces its content.
void FakeHub::addFile(const std::string& repo, const std::string& path, std::string content) {
  std::lock_guard lock(mutex_);
  files_[repo][path] = std::move(content);
}

void FakeHub::addFolder(const std::string& repo, const std::filesystem::path& folder,
                        const std::string& prefix) {
  // For example, folder/a/b.bin with prefix "m" is stored as "m/a/b.bin"; generic_string() gives
  // '/' separators on every platform, and each file takes the lock on its own through addFile.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
    if (!entry.is_regular_file()) continue;
    const auto relative = std::filesystem::relative(entry.path(), folder).generic_string();
    addFile(repo, prefix.empty() ? relative : prefix + "/" + relative, foundation::readFile(entry.path()));
  }
}

void FakeHub::addRawListingEntry(const std::string& repo, const std::string& folder,
                                 const std::string& entryJson) {
  std::lock_guard lock(mutex_);
  rawEntries_[repo][folder].push_back(entryJson);
}

void FakeHub::setListingFields(const std::string& repo, const std::string& path,
                               const std::string& fieldsJson) {
  std::lock_guard lock(mutex_);
  listingFields_[repo][path] = fieldsJson;
}

// Faults are kept in the order they were added and are never removed; one that reaches zero
// remaining is simply passed over.
void FakeHub::failRequests(const std::string& pathPart, int status, int times,
                           std::optional<int> retryAfter) {
  std::lock_guard lock(mutex_);
  faults_.push_back({pathPart, status, times, retryAfter});
}

void FakeHub::truncateDownloads(const std::string& pathPart, int times, bool resumesToo) {
  std::lock_guard lock(mutex_);
  // Status 0 marks this fault as a truncation, which is how takeFault tells it from a status
  // fault.
  faults_.push_back({pathPart, 0, times, std::nullopt, resumesToo});
}

void FakeHub::honourIfRange(bool honoured) {
  std::lock_guard lock(mutex_);
  ifRangeHonoured_ = honoured;
}

void FakeHub::redirectDownloadsToOtherHost(bool on) {
  std::lock_guard lock(mutex_);
  redirect_ = on;
}

void FakeHub::paginateListings(int entries, bool viaOtherHost) {
  std::lock_guard lock(mutex_);
  pageSize_ = entries;
  pagesViaOtherHost_ = viaOtherHost;
}

std::vector<FakeHub::Request> FakeHub::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

int FakeHub::requestCount(const std::string& pathPart) const {
  std::lock_guard lock(mutex_);
  int n = 0;
  // The match is on a substring, so "config" also counts a request for "config.json.bak".
  for (const auto& r : requests_) n += r.path.find(pathPart) != std::string::npos;
  return n;
}

// The caller must hold mutex_. The first fault of the requested kind with uses left and a matching
// path wins. For example, failRequests("x", 503, 2) answers the first two matching requests with
// 503, and the third falls through to the routes.
bool FakeHub::takeFault(const std::string& path, bool truncation, Fault& fault) {
  for (auto& f : faults_) {
    if (f.remaining > 0 && (f.status == 0) == truncation && path.find(f.pathPart) != std::string::npos) {
      --f.remaining;
      fault = f;
      return true;
    }
  }
  return false;
}

void FakeHub::routes() {
  auto& server = server_.server();
  // Every request is recorded, and ordered status faults answer before any route.
  server.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    // The whole handler runs under mutex_, and stall_->mutex is taken inside it, always in that
    // order.
    std::lock_guard lock(mutex_);
    requests_.push_back({req.path, req.get_header_value("Range"), req.get_header_value("Authorization"),
                         req.get_header_value("Host"), req.get_header_value("If-Range")});
    bool stalled = false;
    {
      std::lock_guard stallLock(stall_->mutex);
      stalled = !stall_->pathPart.empty() && req.path.find(stall_->pathPart) != std::string::npos;
    }
    if (stalled) {
      // The answer's head goes out, then not one byte of its body until the stall is released (when the
      // transfer is cut off) or the client has gone away.
      res.set_content_provider(1, "application/octet-stream",
                               [stall = stall_](std::size_t, std::size_t, httplib::DataSink& sink) {
                                 // The declared length is 1 byte, but nothing is written: the
                                 // provider waits in 100 ms steps until the stall is released or
                                 // the client's socket stops being writable, then returns false,
                                 // which aborts the response.
                                 std::unique_lock stallLock(stall->mutex);
                                 ++stall->waiting;
                                 while (!stall->pathPart.empty() && sink.is_writable())
                                   stall->released.wait_for(stallLock, std::chrono::milliseconds(100));
                                 --stall->waiting;
                                 return false;
                               });
      return httplib::Server::HandlerResponse::Handled;
    }
    Fault fault;
    // Only status faults are taken here, so they hit listings, info and downloads alike;
    // truncation faults are left for serveFile.
    if (takeFault(req.path, false, fault)) {
      res.status = fault.status;
      if (fault.retryAfter) res.set_header("Retry-After", std::to_string(*fault.retryAfter));
      res.set_content("{\"error\":\"fault\"}", "application/json");
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });

  // Tree listing of one folder: /api/models/<owner>/<name>/tree/<revision>[/<folder>]
  server.Get(R"(/api/models/([^/]+)/([^/]+)/tree/([^/]+)(/.*)?)", [this](const httplib::Request& req,
                                                                         httplib::Response& res) {
    // The revision segment is ignored. Group 4 keeps its leading slash, which substr(1) drops, so
    // "/a/b" becomes folder "a/b".
    const std::string repo = req.matches[1].str() + "/" + req.matches[2].str();
    std::string folder = req.matches[4].matched ? req.matches[4].str().substr(1) : "";
    std::lock_guard lock(mutex_);
    const auto it = files_.find(repo);
    // A repository that has only raw entries still gets a listing.
    if (it == files_.end() && !rawEntries_.contains(repo)) {
      res.status = 404;
      res.set_content("{\"error\":\"Repository not found\"}", "application/json");
      return;
    }
    auto listing = foundation::Json::array();
    std::set<std::string> folders;
    // For example, with folder "a", file "a/x.bin" is listed as a file and "a/b/y.bin" as the
    // directory "a/b", while "c.txt" is skipped.
    const std::string prefix = folder.empty() ? "" : folder + "/";
    if (it != files_.end()) {
      for (const auto& [path, content] : it->second) {
        if (!path.starts_with(prefix)) continue;
        const auto rest = path.substr(prefix.size());
        const auto slash = rest.find('/');
        if (slash == std::string::npos) {
          // The size is the served content's size; the merged listing fields are applied
          // afterwards and override any of these keys.
          foundation::Json entry{{"type", "file"}, {"path", path}, {"size", content.size()}, {"oid", "0"}};
          if (auto fields = listingFields_.find(repo); fields != listingFields_.end())
            if (auto extra = fields->second.find(path); extra != fields->second.end())
              entry.update(foundation::parseJson(extra->second));
          listing.push_back(std::move(entry));
        } else if (folders.insert(prefix + rest.substr(0, slash)).second) {
          listing.push_back({{"type", "directory"}, {"path", prefix + rest.substr(0, slash)}, {"size", 0}});
        }
      }
    }
    // Raw entries come after the generated ones, parsed as given, and only for an exact folder
    // key.
    if (auto raw = rawEntries_.find(repo); raw != rawEntries_.end())
      if (auto entries = raw->second.find(folder); entries != raw->second.end())
        for (const auto& e : entries->second) listing.push_back(foundation::parseJson(e));
    // The cursor is an entry index. For example, with a page size of 2 and 5 entries, the pages
    // hold entries 0–1, 2–3 and 4; the first two carry links with cursor=2 and cursor=4, and the
    // last has no Link. Without viaOtherHost the link is a bare path on the same host.
    if (pageSize_ > 0) {
      const std::size_t start = req.has_param("cursor") ? std::stoul(req.get_param_value("cursor")) : 0;
      const std::size_t end = std::min(listing.size(), start + static_cast<std::size_t>(pageSize_));
      auto page = foundation::Json::array();
      for (std::size_t i = start; i < end; ++i) page.push_back(listing[i]);
      if (end < listing.size())
        res.set_header("Link", "<" + (pagesViaOtherHost_ ? server_.baseUrl("localhost") : std::string()) +
                                   req.path + "?cursor=" + std::to_string(end) + ">; rel=\"next\"");
      listing = std::move(page);
    }
    res.set_content(listing.dump(), "application/json");
  });

  // Model info with its file list, as the model manager reads it.
  server.Get(R"(/api/models/([^/]+)/([^/]+))", [this](const httplib::Request& req, httplib::Response& res) {
    const std::string repo = req.matches[1].str() + "/" + req.matches[2].str();
    std::lock_guard lock(mutex_);
    const auto it = files_.find(repo);
    // A repository with only raw listing entries gets 404 here, with no body.
    if (it == files_.end()) {
      res.status = 404;
      return;
    }
    auto siblings = foundation::Json::array();
    for (const auto& [path, content] : it->second) siblings.push_back({{"rfilename", path}});
    res.set_content(foundation::Json{{"id", repo}, {"siblings", siblings}}.dump(), "application/json");
  });

  // allowRedirect is true only for the resolve route, so the /cdn target of a redirect is served
  // directly instead of redirecting again.
  const auto serveFile = [this](const httplib::Request& req, httplib::Response& res, bool allowRedirect) {
    const std::string repo = req.matches[1].str() + "/" + req.matches[2].str();
    const std::string path = req.matches[3].str();
    std::string content;
    Fault fault;
    bool truncate = false;
    {
      std::lock_guard lock(mutex_);
      // The redirect comes before the lookup, so a missing file is redirected too and only gets
      // its 404 from /cdn.
      if (allowRedirect && redirect_) {
        res.set_redirect(server_.baseUrl("localhost") + "/cdn/" + repo + "/" + path);
        return;
      }
      const auto it = files_.find(repo);
      const auto file = it == files_.end() ? decltype(it->second.end())() : it->second.find(path);
      if (it == files_.end() || file == it->second.end()) {
        res.status = 404;
        return;
      }
      content = file->second;
      char tag[32];
      // The tag is a quoted, zero-padded 16-digit hex hash of the content, so equal content gives
      // equal tags while the process runs.
      std::snprintf(tag, sizeof tag, "\"%016zx\"", std::hash<std::string>{}(content));
      res.set_header("ETag", tag);
      // A range whose If-Range is not this file's ETag asked for another file's bytes: the whole file comes
      // (the server library answers every range it finds in the request, so the range is dropped here).
      if (ifRangeHonoured_ && req.has_header("If-Range") && req.get_header_value("If-Range") != tag)
        const_cast<httplib::Request&>(req).ranges.clear();
      // A truncation fault is taken only when the request reaches this point, after the ETag and
      // If-Range handling.
      truncate = takeFault(req.path, true, fault);
      // The range is dropped: the whole file comes, and stops halfway.
      if (truncate && fault.resumesToo) const_cast<httplib::Request&>(req).ranges.clear();
      // Truncated downloads do not count against the limit, and a negative limit is never counted
      // down.
      if (filesBeforeStop_ == 0) {
        res.status = 500;
        return;
      }
      if (filesBeforeStop_ > 0 && !truncate) --filesBeforeStop_;
    }
    bool held = false;
    {
      std::lock_guard lock(hold_->mutex);
      // The hold is checked after mutex_ is released, so a waiting download never blocks the other
      // routes.
      held = !hold_->pathPart.empty() && req.path.find(hold_->pathPart) != std::string::npos;
    }
    // Holds apply only to whole-file requests of at least 2 bytes. For a 10-byte file, bytes 0–4
    // go out, then the provider waits, then sends bytes 5–9, or returns false if the hold was cut.
    if (held && req.ranges.empty() && content.size() > 1) {
      res.set_content_provider(
          content.size(), "application/octet-stream",
          [content, hold = hold_](std::size_t offset, std::size_t, httplib::DataSink& sink) {
            const std::size_t half = content.size() / 2;
            if (offset < half) return sink.write(content.data() + offset, half - offset);
            {
              std::unique_lock lock(hold->mutex);
              ++hold->waiting;
              // A client that went away ends the wait too.
              while (!hold->pathPart.empty() && sink.is_writable())
                hold->released.wait_for(lock, std::chrono::milliseconds(100));
              --hold->waiting;
              if (hold->cut) return false;
            }
            return sink.write(content.data() + offset, content.size() - offset);
          });
      return;
    }
    // With resumesToo the ranges were already dropped, so a resumed request is truncated as well.
    // For a 9-byte file the declared length is 9, but only 4 bytes are sent before the provider
    // returns false.
    if (truncate && req.ranges.empty()) {
      const std::string half = content.substr(0, content.size() / 2);
      res.set_content_provider(content.size(), "application/octet-stream",
                               [half](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                 if (offset < half.size()) {
                                   sink.write(half.data() + offset, half.size() - offset);
                                   return true;
                                 }
                                 return false;
                               });
      return;
    }
    res.set_content(content, "application/octet-stream");  // ranges are answered by the server
  };
  // The revision segment is not captured, and the file path group may contain slashes.
  server.Get(R"(/([^/]+)/([^/]+)/resolve/[^/]+/(.+))",
             [serveFile](const httplib::Request& req, httplib::Response& res) { serveFile(req, res, true); });
  server.Get(
      R"(/cdn/([^/]+)/([^/]+)/(.+))",
      [serveFile](const httplib::Request& req, httplib::Response& res) { serveFile(req, res, false); });
}

}  // namespace testsupport
