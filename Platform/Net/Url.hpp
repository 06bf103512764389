#pragma once
// URL helpers over libcurl's URL parser.

#include <optional>
#include <string>
#include <string_view>

namespace net {

struct UrlParts {
  std::string scheme;  // lower case
  std::string host;    // lower case, without brackets for IPv6
  int port = 0;        // explicit or the scheme's default
  bool hasExplicitPort = false;
  std::string user;
  std::string password;
  std::string path;  // with query, as given
};

// Parses an absolute URL; nullopt when it is not one or has no host.
std::optional<UrlParts> parseUrl(std::string_view url);

// The target of the rel="next" link of a Link header ("<url>; rel=\"next\", ..."), or nullopt.
std::optional<std::string> nextPageLink(const std::optional<std::string>& linkHeader);

// Resolves `reference` (absolute or relative, as in a Location header) against `base`.
std::optional<std::string> resolveUrl(std::string_view base, std::string_view reference);

// The URL without user and password, for messages and logs. Text that is not a URL is returned with
// anything between "://" and "@" removed.
std::string redactedUrl(std::string_view url);

// Percent-encodes a path, keeping "/" and the unreserved characters.
std::string percentEncodePath(std::string_view path);

// True when the two URLs have the same scheme, host and port.
bool sameOrigin(const UrlParts& a, const UrlParts& b);

// True for "localhost", 127.0.0.0/8 and ::1.
bool isLoopbackHost(std::string_view host);

}  // namespace net
