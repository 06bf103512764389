#pragma once
// The HTTP proxies of our downloads: only the lower-case variables "https_proxy" and "http_proxy" are
// read (other variables such as ALL_PROXY or NO_PROXY are never consulted). Each must carry a host and
// an explicit port. A proxy's password is used for the connection but never logged or shown.

#include <optional>
#include <string>
#include <string_view>

namespace net {

struct ProxyEndpoint {
  std::string host;
  int port = 0;
  std::string user;
  std::string password;

  // "host:port" (never the credentials).
  std::string description() const;
  // The proxy URL handed to libcurl, without credentials.
  std::string curlProxyUrl() const;
};

struct ProxySettings {
  std::optional<ProxyEndpoint> https;  // used for https URLs
  std::optional<ProxyEndpoint> http;   // used for http URLs

  // Reads "https_proxy" then "http_proxy", logging "Configured <type> proxy: host:port" or
  // "Invalid <type> proxy URL: <value without credentials>".
  static ProxySettings fromEnvironment();
  // One proxy value; type is "HTTPS" or "HTTP" (another type gives nullopt without a log line).
  static std::optional<ProxyEndpoint> parse(std::string_view value, std::string_view type);

  const ProxyEndpoint* forScheme(std::string_view scheme) const;
  bool empty() const { return !https && !http; }
};

}  // namespace net
