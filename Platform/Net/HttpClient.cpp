/*
 * Performs HTTP GETs through libcurl, either into a string (get) or into a partial file that is
 * renamed onto the destination (download). performWithRedirects runs the hop loop. Before each hop
 * it calls a caller-supplied prepare lambda that resets the shared Transfer. performHop then
 * builds a fresh easy handle whose header, body and progress callbacks all write into that
 * Transfer: status, headers, where the body goes, and error flags. Failures become NetError,
 * either in throwForCurl from the curl code and those flags, or from status checks after the hop.
 * download adds resume: it sends Range and If-Range from the partial file's size and stored ETag,
 * and starts over once when the server refuses or mismatches the range.
 */
#include "Platform/Net/HttpClient.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <mutex>
#include <system_error>

#include "Platform/Net/Url.hpp"

namespace net {
namespace {

// performWithRedirects calls this on every request, so curl_global_init runs once per process
// before the first easy handle, whichever thread gets there first.
void initialiseCurl() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Lets unique_ptr free the easy handle and the header list on every exit from performHop,
// including its many throws.
struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// std::tolower needs unsigned char values, hence the cast in the lambda. onHeader keys headers
// through this, so every lookup in this file uses lower-case names such as "etag".
std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// curl hands header lines to onHeader with their trailing CRLF, so a value like " abc\r\n" comes
// out as "abc".
std::string trim(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  return std::string(text);
}

// Compared after lowering, so "Cookie" and "COOKIE" are both withheld when credentials are not
// allowed.
bool isCredentialHeader(const std::string& name) {
  const auto n = lower(name);
  return n == "authorization" || n == "cookie" || n == "proxy-authorization";
}

// Only these statuses, and only with a Location header, are followed; a 300 or 304 ends as an
// httpStatus error.
bool isRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// stod reads a leading number and used counts its characters, so "120" gives 120.0, "1.5" gives
// 1.5 and "12abc" gives 12. A date throws or yields nothing, and a negative value is dropped.
std::optional<double> parseRetryAfter(const std::map<std::string, std::string>& headers) {
  const auto it = headers.find("retry-after");
  if (it == headers.end()) return std::nullopt;
  try {
    std::size_t used = 0;
    const double seconds = std::stod(it->second, &used);
    if (used > 0 && seconds >= 0) return seconds;
  } catch (...) {
  }
  return std::nullopt;  // an HTTP date: the caller uses its own backoff
}

// A file written with plain POSIX calls, so a failure carries errno.
class OutputFile {
 public:
  OutputFile() = default;
  ~OutputFile() { close(); }
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  // Closes any earlier descriptor first. With append, the bytes of a resumed range go after the
  // existing ones; otherwise O_TRUNC empties the file. errno is saved at once so error() can still
  // report it after later calls change errno.
  void open(const std::filesystem::path& path, bool append) {
    close();
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (append ? O_APPEND : O_TRUNC), 0644);
    if (fd_ < 0) error_ = errno;
  }
  bool isOpen() const { return fd_ >= 0; }
  // ::write may accept fewer bytes than asked, so the loop advances data and size by each partial
  // count until all is written, retrying on EINTR. On an unopened file (fd_ of -1) the call fails
  // and the method returns false with the errno kept.
  bool write(const char* data, std::size_t size) {
    while (size > 0) {
      const ssize_t n = ::write(fd_, data, size);
      if (n < 0) {
        if (errno == EINTR) continue;
        error_ = errno;
        return false;
      }
      data += n;
      size -= static_cast<std::size_t>(n);
    }
    return true;
  }
  // fsync runs before close so the bytes are on disk before download renames the file. A file
  // never opened counts as success, and the descriptor is closed even when fsync fails.
  bool syncAndClose() {
    if (fd_ < 0) return true;
    const bool ok = ::fsync(fd_) == 0;
    if (!ok) error_ = errno;
    close();
    return ok;
  }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int error() const { return error_; }

 private:
  int fd_ = -1;
  int error_ = 0;
};

// Where a hop's body goes.
struct Transfer {
  // Headers of the last response (a proxy's CONNECT answer or a 100 Continue is replaced by the next).
  long status = 0;
  std::map<std::string, std::string> headers;

  std::string* memory = nullptr;              // get(): the body of a 2xx answer
  OutputFile* file = nullptr;                 // download(): opened on the first byte of a 2xx answer
  // onBody calls this at the first body byte of a 2xx answer, once the final answer's headers are
  // in, so download can pick append or truncate from the 206 headers.
  std::function<bool(long status)> openFile;  // returns false on failure
  // Set by onBody just before it returns CURL_WRITEFUNC_ERROR. throwForCurl reads these flags,
  // because curl's own code then only reports a write error.
  bool fileFailed = false;
  bool bodyTooLarge = false;
  std::string errorBody;      // body of a non-2xx answer, capped
  std::int64_t received = 0;  // body bytes of this hop
  std::int64_t offset = 0;    // bytes already on disk before this hop (resume)
  // Sent as If-Range with the range: the ETag of the file whose first bytes are on disk.
  std::optional<std::string> ifRange;
  std::optional<std::int64_t> total;

  // Must be set before performHop; all three callbacks dereference it without a check.
  const TransferOptions* options = nullptr;

  // status is updated by onHeader as headers arrive, so onBody and onProgress judge the answer
  // currently being received.
  bool success() const { return status >= 200 && status < 300; }
};

// curl calls this once per header line, status lines included, for every response within a hop. A
// new status line clears the headers, so only the last response's remain. The return value must
// equal the bytes given, or curl aborts the transfer.
size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    t.headers.clear();
    const auto space = line.find(' ');
    if (space != std::string_view::npos) {
      try {
        // Reads the three characters after the first space: "HTTP/1.1 206 Partial Content" gives
        // 206 and "HTTP/2 200" gives 200.
        t.status = std::stol(std::string(line.substr(space + 1, 3)));
      } catch (...) {
        t.status = 0;
      }
    }
  } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
    // The blank line ending the headers has no colon and is skipped. A repeated name keeps its
    // last value.
    t.headers[lower(std::string(line.substr(0, colon)))] = trim(line.substr(colon + 1));
  }
  return size * count;
}

// A non-2xx body is still reported as consumed, so the transfer completes and performWithRedirects
// can raise httpStatus with errorBody. The body is kept only up to 64 KiB: with 60000 bytes kept
// and a 10000-byte chunk, only 5536 are appended.
size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const size_t bytes = size * count;
  if (!t.success()) {
    constexpr size_t cap = 64 * 1024;
    if (t.errorBody.size() < cap) t.errorBody.append(data, std::min(bytes, cap - t.errorBody.size()));
    return bytes;
  }
  // Counts every 2xx body byte of this hop; performHop compares it with Content-Length afterwards.
  t.received += static_cast<std::int64_t>(bytes);
  if (t.memory) {
    // Checked before appending, so the string never exceeds the limit: with a limit of 1000, 900
    // kept and a 200-byte chunk, 1100 > 1000 aborts the transfer.
    if (t.options->maxBodyBytes > 0 &&
        static_cast<std::int64_t>(t.memory->size() + bytes) > t.options->maxBodyBytes) {
      t.bodyTooLarge = true;
      return CURL_WRITEFUNC_ERROR;
    }
    t.memory->append(data, bytes);
    return bytes;
  }
  if (t.file) {
    // The file opens lazily, on the first byte. A missing openFile, or one that refuses (range
    // mismatch, open failure), aborts the transfer like a failed write.
    if (!t.file->isOpen() && (!t.openFile || !t.openFile(t.status))) {
      t.fileFailed = true;
      return CURL_WRITEFUNC_ERROR;
    }
    if (!t.file->write(data, bytes)) {
      t.fileFailed = true;
      return CURL_WRITEFUNC_ERROR;
    }
  }
  // With neither memory nor file set, 2xx bytes are counted and discarded.
  return bytes;
}

// A nonzero return makes curl end with CURLE_ABORTED_BY_CALLBACK, which throwForCurl maps to
// CancellationError. curl's counts cover this hop's body only, so offset is added: resuming at
// 1000 with dlnow 500 and dltotal 2000 reports 1500 of 3000.
int onProgress(void* user, curl_off_t dltotal, curl_off_t dlnow, curl_off_t, curl_off_t) {
  auto& t = *static_cast<Transfer*>(user);
  if (t.options->cancellation && t.options->cancellation->isCancelled()) return 1;
  if (t.options->progress && t.success()) {
    std::optional<std::int64_t> expected;
    if (dltotal > 0) expected = t.offset + dltotal;
    t.options->progress(t.offset + dlnow, expected);
  }
  return 0;
}

// A copy of the Transfer's results, taken before prepare resets the Transfer for another hop or
// attempt.
struct HopResult {
  long status = 0;
  std::string url;
  std::map<std::string, std::string> headers;
  std::int64_t received = 0;
  std::string errorBody;
};

// The order of checks matters. Cancellation comes first, since aborts by callback look alike. The
// onBody flags come next, since their abort carries only a generic write error. Only then is the
// curl code mapped. A file error without a file reports EIO.
[[noreturn]] void throwForCurl(CURLcode rc, const Transfer& t, const std::string& shownUrl) {
  if (rc == CURLE_ABORTED_BY_CALLBACK && t.options->cancellation && t.options->cancellation->isCancelled())
    throw foundation::CancellationError();
  if (t.bodyTooLarge)
    throw NetError(NetError::Case::bodyTooLarge, "The answer of " + shownUrl + " is larger than allowed.");
  if (t.fileFailed) {
    throw NetError(NetError::Case::fileError,
                   "Could not write the download of " + shownUrl + ": " +
                       std::system_category().message(t.file ? t.file->error() : EIO));
  }
  const std::string reason = curl_easy_strerror(rc);
  switch (rc) {
    case CURLE_OPERATION_TIMEDOUT:
      throw NetError(NetError::Case::timedOut, "The request to " + shownUrl + " timed out.");
    case CURLE_PARTIAL_FILE:
      throw NetError(NetError::Case::truncatedBody,
                     "The download of " + shownUrl + " ended before its announced length.");
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
      throw NetError(NetError::Case::tlsFailure,
                     "A secure connection to " + shownUrl + " could not be made: " + reason);
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
      throw NetError(NetError::Case::invalidURL, "Invalid URL: " + shownUrl);
    default:
      throw NetError(NetError::Case::connectionFailed, "The request to " + shownUrl + " failed: " + reason);
  }
}

// One request without following redirects.
HopResult performHop(const ClientOptions& client, const HttpRequest& request, const UrlParts& origin,
                     const std::string& url, const UrlParts& parts, Transfer& t,
                     std::optional<std::int64_t> rangeStart, std::chrono::steady_clock::time_point deadline) {
  // A new easy handle each hop, so no option of an earlier hop carries over.
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) throw NetError(NetError::Case::connectionFailed, "Could not create an HTTP transfer.");
  CURL* c = easy.get();
  const std::string shownUrl = redactedUrl(url);

  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  // Keeps libcurl from using signals, which it would otherwise use for name-resolution timeouts in
  // a multithreaded process.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // performWithRedirects follows redirects itself, so credentials and proxy are chosen anew for
  // each hop.
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  // A value of 2 makes curl check that the certificate names the host.
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!client.certificateAuthorities.empty())
    curl_easy_setopt(c, CURLOPT_CAINFO, client.certificateAuthorities.c_str());
  // Proxies: ours or none. An explicit empty proxy and no-proxy list keep libcurl off the environment.
  const ProxyEndpoint* proxy = client.proxies.forScheme(parts.scheme);
  const std::string proxyUrl = proxy ? proxy->curlProxyUrl() : std::string();
  curl_easy_setopt(c, CURLOPT_PROXY, proxyUrl.c_str());
  curl_easy_setopt(c, CURLOPT_NOPROXY, "");
  // Proxy credentials are set only when the endpoint has a user.
  if (proxy && !proxy->user.empty()) {
    curl_easy_setopt(c, CURLOPT_PROXYUSERNAME, proxy->user.c_str());
    curl_easy_setopt(c, CURLOPT_PROXYPASSWORD, proxy->password.c_str());
  }
  curl_easy_setopt(c, CURLOPT_USERAGENT, client.userAgent.c_str());

  const auto& o = *t.options;
  // Raised to at least 1 ms, because 0 would give curl's default connect timeout instead.
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(std::max<std::int64_t>(1, o.connectTimeout.count())));
  // Rounded up to whole seconds, at least one: 1500 ms gives 2 s and 0 gives 1 s. Below 1 byte/s
  // for that long, curl ends with CURLE_OPERATION_TIMEDOUT, which becomes timedOut.
  const long stallSeconds =
      static_cast<long>(std::max<std::int64_t>(1, (o.stallTimeout.count() + 999) / 1000));
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, stallSeconds);
  // The hop gets what is left of the deadline shared by all hops: of a 10 s budget with 4 s spent,
  // about 6000 ms. A non-positive remainder throws, since 0 would mean no timeout to curl.
  if (o.totalTimeout.count() > 0) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0)
      throw NetError(NetError::Case::timedOut, "The request to " + shownUrl + " timed out.");
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
  }

  // Credentials go to the request's own origin, and only over https.
  const bool credentialsAllowed = parts.scheme == "https" && sameOrigin(parts, origin);
  curl_slist* rawList = nullptr;
  for (const auto& [name, value] : request.headers) {
    if (isCredentialHeader(name) && !credentialsAllowed) continue;
    rawList = curl_slist_append(rawList, (name + ": " + value).c_str());
  }
  if (request.bearerToken && credentialsAllowed)
    rawList = curl_slist_append(rawList, ("Authorization: Bearer " + *request.bearerToken).c_str());
  // An open range such as "bytes=1000-" asks for everything from the bytes on disk; If-Range is
  // sent only with a range.
  if (rangeStart) {
    rawList = curl_slist_append(rawList, ("Range: bytes=" + std::to_string(*rangeStart) + "-").c_str());
    if (t.ifRange) rawList = curl_slist_append(rawList, ("If-Range: " + *t.ifRange).c_str());
  }
  // The list must outlive curl_easy_perform, because curl keeps the pointer instead of copying the
  // headers.
  std::unique_ptr<curl_slist, ListDeleter> list(rawList);
  if (list) curl_easy_setopt(c, CURLOPT_HTTPHEADER, list.get());

  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  // Without this, the transfer-info callback is never called, and cancellation would go unchecked
  // while data flows.
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);

  const CURLcode rc = curl_easy_perform(c);
  if (rc != CURLE_OK) throwForCurl(rc, t, shownUrl);

  long status = 0;
  // curl's final response code overwrites the one parsed in onHeader.
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  t.status = status;
  if (t.success()) {
    curl_off_t length = -1;
    // Stays -1 when there is no Content-Length. For a 206 it is the length of the range, which
    // received also counts.
    curl_easy_getinfo(c, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    if (length >= 0 && t.received != length)
      throw NetError(NetError::Case::truncatedBody,
                     "The download of " + shownUrl + " ended before its announced length.");
  }
  return HopResult{status, url, t.headers, t.received, t.errorBody};
}

// Follows redirects; `prepare` resets the transfer before each hop and returns the range start.
template <typename Prepare>
HopResult performWithRedirects(const ClientOptions& client, const HttpRequest& request,
                               const TransferOptions& options, Transfer& t, Prepare prepare) {
  // The original URL is parsed once; its parts stay the origin for the credential check on every
  // hop.
  initialiseCurl();
  const auto origin = parseUrl(request.url);
  if (!origin || (origin->scheme != "http" && origin->scheme != "https"))
    throw NetError(NetError::Case::invalidURL, "Invalid URL: " + redactedUrl(request.url));
  // Computed even when totalTimeout is zero; performHop uses it only when the timeout is positive.
  const auto deadline = std::chrono::steady_clock::now() + options.totalTimeout;
  std::string url = request.url;
  for (int hop = 0;; ++hop) {
    if (options.cancellation) options.cancellation->checkCancellation();
    const auto parts = parseUrl(url);
    if (!parts) throw NetError(NetError::Case::invalidURL, "Invalid URL: " + redactedUrl(url));
    if (parts->scheme != "http" && parts->scheme != "https")
      throw NetError(NetError::Case::unsupportedScheme,
                     "Redirect to an unsupported address: " + redactedUrl(url));
    // prepare runs before each hop so that a redirect answer's state (headers, errorBody,
    // received) never leaks into the next.
    const std::optional<std::int64_t> rangeStart = prepare();
    HopResult result = performHop(client, request, *origin, url, *parts, t, rangeStart, deadline);
    const auto location = result.headers.find("location");
    // hop 0 is the first request, so at most maxRedirects redirects are followed; with 10, a
    // redirect answered to hop 10 throws. A 3xx without Location falls through to the status
    // error.
    if (isRedirect(result.status) && location != result.headers.end()) {
      if (hop >= options.maxRedirects)
        throw NetError(NetError::Case::tooManyRedirects,
                       "Too many redirects from " + redactedUrl(request.url) + ".");
      // Resolved against the current hop's URL, so a relative Location works.
      auto next = resolveUrl(url, location->second);
      if (!next)
        throw NetError(NetError::Case::invalidURL, "Invalid redirect from " + redactedUrl(url) + ".");
      url = *next;
      continue;
    }
    if (result.status < 200 || result.status >= 300) {
      throw NetError(NetError::Case::httpStatus,
                     "The server answered " + redactedUrl(url) + " with HTTP status " +
                         std::to_string(result.status) + ".",
                     result.status, parseRetryAfter(result.headers));
    }
    return result;
  }
}

// "bytes 100-199/200" → (100, 200); the total may be "*".
std::optional<std::pair<std::int64_t, std::optional<std::int64_t>>> parseContentRange(
    const std::string& value) {
  if (!value.starts_with("bytes ")) return std::nullopt;
  try {
    const auto dash = value.find('-');
    const auto slash = value.find('/');
    if (dash == std::string::npos || slash == std::string::npos) return std::nullopt;
    const std::int64_t start = std::stoll(value.substr(6, dash - 6));
    std::optional<std::int64_t> total;
    if (value.substr(slash + 1) != "*") total = std::stoll(value.substr(slash + 1));
    return std::make_pair(start, total);
  } catch (...) {
    return std::nullopt;
  }
}

// The ETag kept beside a partial file, naming the file its bytes come from (none when the server gave none).
std::optional<std::string> readValidator(const std::filesystem::path& path) {
  // The "e" mode flag opens the file close-on-exec. A read that fills all 1024 bytes counts as no
  // tag, so a stored tag is at most 1023 bytes; an empty or missing file also yields nullopt.
  std::FILE* file = std::fopen(path.c_str(), "rbe");
  if (file == nullptr) return std::nullopt;
  char text[1024];
  const std::size_t n = std::fread(text, 1, sizeof text, file);
  std::fclose(file);
  auto tag = trim(std::string_view(text, n));
  if (tag.empty() || n == sizeof text) return std::nullopt;
  return tag;
}

// Remembers the ETag of the answer whose body starts the partial file; without one, the file of an
// earlier answer no longer names these bytes and goes.
void rememberValidator(const std::filesystem::path& path, const std::map<std::string, std::string>& headers) {
  // The tag is stored as received, quotes and any "W/" included, so download can compare it with a
  // later answer's ETag.
  const auto tag = headers.find("etag");
  std::error_code ec;
  if (tag == headers.end() || tag->second.empty()) {
    std::filesystem::remove(path, ec);
    return;
  }
  std::FILE* file = std::fopen(path.c_str(), "wbe");
  if (file == nullptr) return;  // a resume without it starts over when the file changed on the server
  const bool written = std::fwrite(tag->second.data(), 1, tag->second.size(), file) == tag->second.size();
  // Buffered write errors may surface only in fclose. Either failure removes the file, so no
  // cut-off tag remains.
  if (std::fclose(file) != 0 || !written) std::filesystem::remove(path, ec);
}

}  // namespace

// The map's keys are already lower case; the name given is not converted here.
std::optional<std::string> HttpResponse::header(const std::string& lowerCaseName) const {
  const auto it = headers.find(lowerCaseName);
  if (it == headers.end()) return std::nullopt;
  return it->second;
}

HttpClient::HttpClient(ClientOptions options) : options_(std::move(options)) {}

// The first setup is overwritten by prepare before the first hop. prepare must set memory again,
// because assigning a fresh Transfer clears it.
HttpResponse HttpClient::get(const HttpRequest& request, const TransferOptions& options) const {
  std::string body;
  Transfer t;
  t.options = &options;
  t.memory = &body;
  auto result = performWithRedirects(options_, request, options, t, [&]() -> std::optional<std::int64_t> {
    body.clear();
    t = Transfer{};
    t.options = &options;
    t.memory = &body;
    return std::nullopt;
  });
  return HttpResponse{result.status, result.url, std::move(result.headers), std::move(body)};
}

// Appends to the file name: "a/file.zip" gives "a/file.zip.incomplete", and validatorPath makes
// "a/file.zip.incomplete.etag".
std::filesystem::path HttpClient::partialPath(const std::filesystem::path& destination) {
  auto partial = destination;
  partial += ".incomplete";
  return partial;
}

std::filesystem::path HttpClient::validatorPath(const std::filesystem::path& destination) {
  auto validator = partialPath(destination);
  validator += ".etag";
  return validator;
}

DownloadResult HttpClient::download(const HttpRequest& request, const std::filesystem::path& destination,
                                    const TransferOptions& options, bool resume) const {
  namespace fs = std::filesystem;
  const fs::path partial = partialPath(destination);
  const fs::path validator = validatorPath(destination);
  std::error_code ec;
  if (destination.has_parent_path()) fs::create_directories(destination.parent_path(), ec);
  if (ec)
    throw NetError(NetError::Case::fileError,
                   "Could not create the folder " + destination.parent_path().string() + ": " + ec.message());

  // A second pass happens only after the first was rejected for its range. On attempt 1,
  // rangeRejected cannot be set, so that pass returns or throws.
  for (int attempt = 0; attempt < 2; ++attempt) {
    std::int64_t existing = 0;
    // Without resume, existing stays 0: no range is sent and the partial file is truncated on
    // open. A missing partial file sets ec and also leaves 0.
    if (resume) {
      const auto size = fs::file_size(partial, ec);
      if (!ec) existing = static_cast<std::int64_t>(size);
    }
    // The bytes on disk continue only the file they came from: the range goes with that file's ETag
    // (If-Range), so a server whose file changed meanwhile sends the whole new one.
    const std::optional<std::string> storedTag = existing > 0 ? readValidator(validator) : std::nullopt;
    OutputFile file;
    Transfer t;
    bool rangeRejected = false;
    bool rangeMismatch = false;
    // Runs before every hop. It closes a file a redirect answer may have opened and rebuilds the
    // Transfer, which the callbacks and openFile share by reference.
    const auto prepare = [&]() -> std::optional<std::int64_t> {
      file.close();
      t = Transfer{};
      t.options = &options;
      t.file = &file;
      t.offset = existing;
      // A weak ETag cannot go with a range; the answer's own ETag is still compared below.
      if (storedTag && !storedTag->starts_with("W/")) t.ifRange = storedTag;
      // Example: with 1000 bytes on disk, "bytes 1000-1999/2000" appends, while "bytes
      // 0-1999/2000" sets rangeMismatch. The refusal then surfaces as a fileError that the catch
      // below turns into a restart.
      t.openFile = [&](long status) {
        bool append = false;
        if (status == 206) {
          const auto range = t.headers.find("content-range");
          const auto parsed = range == t.headers.end() ? std::nullopt : parseContentRange(range->second);
          if (!parsed || parsed->first != existing) {  // not the range asked for: start over
            rangeMismatch = true;
            return false;
          }
          // The rest of another file (a server that answers the range whatever If-Range says): start over.
          const auto tag = t.headers.find("etag");
          // Compared only when both the stored and the received ETag exist.
          if (storedTag && tag != t.headers.end() && tag->second != *storedTag) {
            rangeMismatch = true;
            return false;
          }
          append = true;
        } else {
          // Any other 2xx replaces the file, so progress counts from zero again.
          t.offset = 0;  // the server sends the whole file again
        }
        file.open(partial, append);
        // The tag is rewritten only when a fresh file begins; on append, the stored tag still
        // names the bytes.
        if (!append && file.isOpen()) rememberValidator(validator, t.headers);
        return file.isOpen();
      };
      return existing > 0 ? std::optional<std::int64_t>(existing) : std::nullopt;
    };
    HopResult result;
    try {
      result = performWithRedirects(options_, request, options, t, prepare);
    } catch (const NetError& e) {
      // A partial file the server no longer matches (416): start over once.
      const bool refused = e.errorCase() == NetError::Case::httpStatus && e.status() == 416;
      // The restart is allowed only on the first attempt and only with bytes on disk. Any other
      // error propagates and leaves the partial file for a later resume.
      if ((refused || rangeMismatch) && existing > 0 && attempt == 0) {
        rangeRejected = true;
      } else {
        throw;
      }
    }
    if (rangeRejected) {
      // With the partial file gone, the next attempt finds existing 0 and sends a plain GET.
      fs::remove(partial, ec);
      continue;
    }
    // No body byte arrived, for instance with Content-Length 0, so openFile never ran.
    if (!file.isOpen()) {
      // An empty body still makes a file (or restarts the partial one).
      if (result.status == 206 && existing > 0) {
        file.open(partial, true);
      } else {
        file.open(partial, false);
      }
      if (!file.isOpen())
        throw NetError(NetError::Case::fileError, "Could not write " + partial.string() + ": " +
                                                      std::system_category().message(file.error()));
    }
    if (!file.syncAndClose())
      throw NetError(NetError::Case::fileError, "Could not write " + partial.string() + ": " +
                                                    std::system_category().message(file.error()));

    const auto size = static_cast<std::int64_t>(fs::file_size(partial, ec));
    // The Content-Range total must equal the whole file: 1000 bytes resumed plus 1000 received
    // gives 2000 against "/2000". A mismatch throws and keeps the partial file.
    if (result.status == 206) {
      const auto range = result.headers.find("content-range");
      const auto parsed = range == result.headers.end() ? std::nullopt : parseContentRange(range->second);
      if (parsed && parsed->second && *parsed->second != size)
        throw NetError(NetError::Case::truncatedBody,
                       "The download of " + redactedUrl(result.url) + " ended before its announced length.");
    }
    if (options.beforePlacing) options.beforePlacing(destination);
    // The partial file sits beside the destination, so this is a rename within one directory; on
    // POSIX it replaces an existing destination.
    fs::rename(partial, destination, ec);
    if (ec)
      throw NetError(NetError::Case::fileError,
                     "Could not move the download into " + destination.string() + ": " + ec.message());
    fs::remove(validator, ec);  // the partial file it named is gone
    // A last report with the exact final size, as both received and expected.
    if (options.progress) options.progress(size, size);
    return DownloadResult{result.status, result.url, std::move(result.headers), size};
  }
  throw NetError(NetError::Case::httpStatus, "The server refused to resume " + redactedUrl(request.url) + ".",
                 416);
}

}  // namespace net
