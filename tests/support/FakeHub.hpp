#pragma once
// A model hub on a loopback server: the tree-listing, model-info and file routes of the public hub,
// serving files added in memory or from folders, with faults to order (status answers, cut-off
// bodies, redirects to another host name, raw listing entries, stalled requests, a stop after a number
// of files).

#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/hub/LoopbackHttpServer.hpp"

namespace testsupport {

class FakeHub {
 public:
  struct Request {
    std::string path;
    std::string range;
    std::string authorization;
    std::string host;     // the Host header
    std::string ifRange;  // the If-Range header
  };

  explicit FakeHub(LoopbackHttpServer::Security security = LoopbackHttpServer::Security::plain);
  ~FakeHub();

  void addFile(const std::string& repo, const std::string& path, std::string content);
  // Every regular file below `folder`, under `prefix` ("" for the repository's top).
  void addFolder(const std::string& repo, const std::filesystem::path& folder, const std::string& prefix);
  // An entry added as it is to the listing of `folder` (e.g. {"type":"file","path":"../x"}).
  void addRawListingEntry(const std::string& repo, const std::string& folder, const std::string& entryJson);

  // Fields merged into the listing entry of one file (e.g. {"size":5} or {"lfs":{"oid":"...","size":5}}),
  // so that the listing can say something other than what is served.
  void setListingFields(const std::string& repo, const std::string& path, const std::string& fieldsJson);

  // The next `times` requests whose path contains `pathPart` are answered with `status`
  // (and a Retry-After of `retryAfter` seconds when given).
  void failRequests(const std::string& pathPart, int status, int times,
                    std::optional<int> retryAfter = std::nullopt);
  // The next `times` downloads of a file whose path contains `pathPart` stop after half the body.
  // `resumesToo`: a download resumed from where it stopped (a range) is answered with the whole file from its
  // start and stops after half of it as well, as on a connection that keeps dropping.
  void truncateDownloads(const std::string& pathPart, int times, bool resumesToo = false);
  // Files are served with an ETag made from their content, and a range asked with an If-Range that is not
  // the file's ETag gets the whole file, as the hub does. `honoured` false: If-Range is ignored (a server
  // that answers every range).
  void honourIfRange(bool honoured);
  // File downloads answer with a redirect to the same server under the name "localhost".
  void redirectDownloadsToOtherHost(bool on);
  // Downloads of files whose path contains `pathPart` send half their body and then wait until
  // releaseDownloads() (or the hub's end); `heldDownloads()` counts those waiting now.
  void holdDownloads(const std::string& pathPart);
  void releaseDownloads();
  // Ends the held downloads without the rest of their bodies: the connection closes mid-file.
  void cutHeldDownloads();
  int heldDownloads() const;
  // Requests whose path contains `pathPart` get no answer at all (not a byte) until releaseStalls(), the
  // client's going away or the hub's end: a dead connection. `stalledRequests()` counts those waiting now.
  void stallRequests(const std::string& pathPart);
  void releaseStalls();
  int stalledRequests() const;
  // After `files` more file downloads have been served whole, every further one is answered with HTTP 500,
  // as if the hub had gone away; a negative count serves again without limit.
  void stopAfterFiles(int files);
  // Listings come in pages of at most `entries`, linked by a Link header with rel="next" (0: one page);
  // `viaOtherHost`: the links name the same server under the name "localhost".
  void paginateListings(int entries, bool viaOtherHost = false);

  void start() { server_.start(); }
  std::string endpoint() const { return server_.baseUrl(); }
  LoopbackHttpServer& server() { return server_; }

  std::vector<Request> requests() const;
  // Requests whose path contains `pathPart`.
  int requestCount(const std::string& pathPart) const;

 private:
  struct Fault {
    std::string pathPart;
    int status = 0;  // 0: truncate
    int remaining = 0;
    std::optional<int> retryAfter;
    bool resumesToo = false;  // truncate: ranges too
  };
  bool takeFault(const std::string& path, bool truncation, Fault& fault);
  void routes();

  LoopbackHttpServer server_;
  mutable std::mutex mutex_;
  std::map<std::string, std::map<std::string, std::string>> files_;  // repo → path → content
  std::map<std::string, std::map<std::string, std::vector<std::string>>> rawEntries_;  // repo → folder → JSON
  std::map<std::string, std::map<std::string, std::string>> listingFields_;  // repo → path → JSON object
  std::vector<Fault> faults_;
  bool redirect_ = false;
  bool ifRangeHonoured_ = true;
  struct Hold {
    std::mutex mutex;
    std::condition_variable released;
    std::string pathPart;  // empty: nothing is held
    int waiting = 0;
    bool cut = false;  // released downloads end without the rest of their bodies
  };
  std::shared_ptr<Hold> hold_ = std::make_shared<Hold>();
  std::shared_ptr<Hold> stall_ = std::make_shared<Hold>();
  int filesBeforeStop_ = -1;
  int pageSize_ = 0;
  bool pagesViaOtherHost_ = false;
  std::vector<Request> requests_;
};

}  // namespace testsupport
