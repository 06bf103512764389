/*
 * Turns proxy URLs into host-and-port endpoints and picks one for a request's scheme; performHop
 * calls forScheme and hands curlProxyUrl to libcurl. fromEnvironment reads only the lower-case
 * https_proxy and http_proxy variables, and an invalid value is logged, leaving that scheme
 * without a proxy.
 */
#include "Platform/Net/ProxySettings.hpp"

#include <cstdlib>

#include "Platform/Foundation/Logging.hpp"
#include "Platform/Net/Url.hpp"

namespace net {
namespace {
const foundation::Logger& logger() {
  static const foundation::Logger instance("Net", "Proxy");
  return instance;
}
}  // namespace

std::string ProxyEndpoint::description() const {
  // A colon in the host marks an IPv6 literal, which is bracketed: host "::1", port 8080 gives
  // "[::1]:8080".
  const bool v6 = host.find(':') != std::string::npos;
  return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

std::string ProxyEndpoint::curlProxyUrl() const {
  // The scheme is http whichever request scheme the endpoint serves.
  return "http://" + description();
}

std::optional<ProxyEndpoint> ProxySettings::parse(std::string_view value, std::string_view type) {
  if (type != "HTTPS" && type != "HTTP") return std::nullopt;
  auto parts = parseUrl(value);
  // The port must be written in the URL; a URL without one is rejected.
  if (!parts || parts->host.empty() || !parts->hasExplicitPort) {
    logger().notice("Invalid " + std::string(type) + " proxy URL: " + redactedUrl(value));
    return std::nullopt;
  }
  ProxyEndpoint endpoint{parts->host, parts->port, parts->user, parts->password};
  logger().info("Configured " + std::string(type) + " proxy: " + endpoint.description());
  return endpoint;
}

ProxySettings ProxySettings::fromEnvironment() {
  ProxySettings settings;
  if (const char* value = std::getenv("https_proxy")) settings.https = parse(value, "HTTPS");
  if (const char* value = std::getenv("http_proxy")) settings.http = parse(value, "HTTP");
  return settings;
}

const ProxyEndpoint* ProxySettings::forScheme(std::string_view scheme) const {
  if (scheme == "https" && https) return &*https;
  if (scheme == "http" && http) return &*http;
  return nullptr;
}

}  // namespace net
