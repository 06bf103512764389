#pragma once
// HTTP GET over libcurl, to memory or to a file.
//
// Redirects are followed here, hop by hop, so that each hop gets the proxy of its own scheme and the
// credentials of a request (Authorization, Cookie) never cross to another origin or down to plain
// http. TLS peers and host names are always verified. Only the proxies of ProxySettings are used:
// libcurl is told explicitly, so it reads no proxy variable of its own. A body shorter than its
// Content-Length is an error, never a result.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Platform/Foundation/Cancellation.hpp"
#include "Platform/Net/NetError.hpp"
#include "Platform/Net/ProxySettings.hpp"

namespace net {

struct HttpRequest {
  std::string url;
  // Extra headers ("Name", "value"). An "Authorization" or "Cookie" header here is treated as a
  // credential, like bearerToken.
  std::vector<std::pair<std::string, std::string>> headers = {};
  // Sent as "Authorization: Bearer <token>" to the request's own origin over https only.
  std::optional<std::string> bearerToken = std::nullopt;
};

struct HttpResponse {
  long status = 0;
  std::string url;                             // after redirects
  std::map<std::string, std::string> headers;  // names in lower case; the last value of a name
  std::string body;

  std::optional<std::string> header(const std::string& lowerCaseName) const;
};

// Bytes received so far and the expected total (nullopt when the server did not say).
using TransferProgress = std::function<void(std::int64_t received, std::optional<std::int64_t> expected)>;

struct TransferOptions {
  std::chrono::milliseconds connectTimeout{15'000};
  // The transfer fails when fewer than one byte arrives in this time.
  std::chrono::milliseconds stallTimeout{60'000};
  // The whole transfer, all redirects included; zero for none.
  std::chrono::milliseconds totalTimeout{0};
  int maxRedirects = 10;
  // get(): the most body bytes kept in memory; zero for no limit.
  std::int64_t maxBodyBytes = 0;
  std::optional<foundation::CancellationToken> cancellation;
  TransferProgress progress;
  // download(): called with the destination once the whole body is in the partial file, right before it
  // takes the destination's name (e.g. to move a file that has the name aside). What it throws ends the
  // download with the partial file kept.
  std::function<void(const std::filesystem::path& destination)> beforePlacing;
};

struct ClientOptions {
  ProxySettings proxies;  // default: no proxy at all
  // A PEM bundle of certificate authorities trusted in place of the system's; empty for the system's.
  std::filesystem::path certificateAuthorities;
  std::string userAgent = "Tonwick/0.1";
};

struct DownloadResult {
  long status = 0;
  std::string url;
  std::map<std::string, std::string> headers;
  std::int64_t bytes = 0;  // size of the completed file
};

class HttpClient {
 public:
  explicit HttpClient(ClientOptions options = {});

  // GET into memory. Throws NetError (non-2xx included, with its status) or CancellationError.
  HttpResponse get(const HttpRequest& request, const TransferOptions& options = {}) const;

  // GET into `destination`. The body goes to "<destination>.incomplete" first and is renamed into
  // place only when complete. With `resume`, an existing partial file is continued with a range
  // request (started over when the server ignores the range). The ETag of the answer that began the
  // partial file is kept beside it (validatorPath) and sent as If-Range with the range, so a file that
  // changed on the server meanwhile is fetched whole again, never joined to the old bytes. A failed
  // transfer leaves the partial file for a later resume; the destination is never left half-written.
  DownloadResult download(const HttpRequest& request, const std::filesystem::path& destination,
                          const TransferOptions& options = {}, bool resume = true) const;

  static std::filesystem::path partialPath(const std::filesystem::path& destination);
  // "<destination>.incomplete.etag": the ETag of the file the partial file's bytes come from.
  static std::filesystem::path validatorPath(const std::filesystem::path& destination);

  const ClientOptions& options() const { return options_; }

 private:
  ClientOptions options_;
};

}  // namespace net
