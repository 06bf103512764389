/*
 * Wraps libcurl's CURLU parser to split, resolve and redact URLs, and adds string helpers for Link
 * headers, path encoding, origin comparison and loopback checks. Each function that parses builds
 * its own handle, which UrlHandle frees on every return path, and reads fields through part(),
 * which turns any missing or failing component into an empty string.
 */
#include "Platform/Net/Url.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <memory>

namespace net {
namespace {

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;

// An empty result covers both a failed lookup and an empty part, so callers cannot tell the two
// apart.
std::string part(CURLU* u, CURLUPart which, unsigned flags = 0) {
  char* text = nullptr;
  if (curl_url_get(u, which, &text, flags) != CURLUE_OK || text == nullptr) return {};
  std::string result(text);
  curl_free(text);
  return result;
}

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

}  // namespace

std::optional<UrlParts> parseUrl(std::string_view url) {
  UrlHandle u(curl_url());
  if (!u) return std::nullopt;
  const std::string text(url);
  if (curl_url_set(u.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return std::nullopt;
  UrlParts parts;
  parts.scheme = lower(part(u.get(), CURLUPART_SCHEME));
  parts.host = lower(part(u.get(), CURLUPART_HOST));
  if (parts.host.size() >= 2 && parts.host.front() == '[' && parts.host.back() == ']')
    parts.host = parts.host.substr(1, parts.host.size() - 2);
  if (parts.host.empty()) return std::nullopt;
  // Without CURLU_DEFAULT_PORT, curl reports a port only when the URL spells one out, so an empty
  // result here means the port is implicit.
  const std::string explicitPort = part(u.get(), CURLUPART_PORT);
  parts.hasExplicitPort = !explicitPort.empty();
  const std::string port =
      parts.hasExplicitPort ? explicitPort : part(u.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
  // std::stoi throws on text that is not a number or that overflows int; the URL is then refused
  // as a whole.
  try {
    parts.port = port.empty() ? 0 : std::stoi(port);
  } catch (...) {
    return std::nullopt;
  }
  // User and password are URL-decoded, but path and query are kept percent-encoded as given.
  parts.user = part(u.get(), CURLUPART_USER, CURLU_URLDECODE);
  parts.password = part(u.get(), CURLUPART_PASSWORD, CURLU_URLDECODE);
  parts.path = part(u.get(), CURLUPART_PATH);
  const std::string query = part(u.get(), CURLUPART_QUERY);
  if (!query.empty()) parts.path += "?" + query;
  return parts;
}

std::optional<std::string> nextPageLink(const std::optional<std::string>& link) {
  if (!link) return std::nullopt;
  std::size_t pos = 0;
  while (pos < link->size()) {
    const auto open = link->find('<', pos);
    if (open == std::string::npos) break;
    const auto close = link->find('>', open);
    if (close == std::string::npos) break;
    const auto end = link->find(',', close);
    const auto params =
        link->substr(close + 1, end == std::string::npos ? std::string::npos : end - close - 1);
    if (params.find("rel=\"next\"") != std::string::npos || params.find("rel=next") != std::string::npos)
      return link->substr(open + 1, close - open - 1);
    if (end == std::string::npos) break;
    pos = end + 1;
  }
  return std::nullopt;
}

std::optional<std::string> resolveUrl(std::string_view base, std::string_view reference) {
  UrlHandle u(curl_url());
  if (!u) return std::nullopt;
  const std::string baseText(base), ref(reference);
  // Setting a second URL on a handle that already holds one makes curl resolve it as a reference
  // against the first.
  if (curl_url_set(u.get(), CURLUPART_URL, baseText.c_str(), 0) != CURLUE_OK) return std::nullopt;
  if (curl_url_set(u.get(), CURLUPART_URL, ref.c_str(), 0) != CURLUE_OK) return std::nullopt;
  std::string result = part(u.get(), CURLUPART_URL);
  if (result.empty()) return std::nullopt;
  return result;
}

std::string redactedUrl(std::string_view url) {
  const std::string text(url);
  if (text.find('@') == std::string::npos) return text;  // no user information to hide
  UrlHandle u(curl_url());
  if (u && curl_url_set(u.get(), CURLUPART_URL, text.c_str(), 0) == CURLUE_OK) {
    curl_url_set(u.get(), CURLUPART_USER, nullptr, 0);
    curl_url_set(u.get(), CURLUPART_PASSWORD, nullptr, 0);
    std::string result = part(u.get(), CURLUPART_URL);
    if (!result.empty()) return result;
  }
  // Not parseable: still drop anything that looks like user information.
  const auto scheme = text.find("://");
  const auto start = scheme == std::string::npos ? 0 : scheme + 3;
  const auto at = text.rfind('@');
  if (at != std::string::npos && at >= start) return text.substr(0, start) + text.substr(at + 1);
  return text;
}

std::string percentEncodePath(std::string_view path) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  // Each byte is encoded on its own, so "é" (C3 A9 in UTF-8) becomes "%C3%A9" and a space becomes
  // "%20".
  for (unsigned char c : path) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '/') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

bool sameOrigin(const UrlParts& a, const UrlParts& b) {
  return a.scheme == b.scheme && a.host == b.host && a.port == b.port;
}

bool isLoopbackHost(std::string_view host) {
  // The host must be in parseUrl's form, lower case and without IPv6 brackets, for "::1" to match.
  return host == "localhost" || host == "::1" || host.starts_with("127.");
}

}  // namespace net
