/*
 * Builds a Matomo tracking address for an update download and sends it once, without waiting, on a
 * worker thread. trackingUrl percent-encodes each name and value with encodeQueryComponent and
 * joins them. trackUpdateDownload checks that the result parses as a URL, then hands a copy of it
 * and the cancellation token to a new thread; every failure is swallowed.
 */
#include "Tonwick/Services/Analytics/MatomoTracker.hpp"

#include <cstdio>
#include <system_error>
#include <utility>
#include <vector>

#include "Platform/Net/HttpClient.hpp"
#include "Platform/Net/Url.hpp"

namespace Tonwick::MatomoTracker {

std::string encodeQueryComponent(const std::string& text) {
  std::string out;
  // Iterating as unsigned char keeps bytes above 0x7F positive, so each becomes exactly two hex
  // digits.
  for (unsigned char c : text) {
    const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '.' || c == '_' || c == '~' || c == ':' || c == '/';
    if (keep) {
      out += static_cast<char>(c);
    } else {
      char escaped[4];
      // escaped holds '%', two digits and the terminator; for example '&' (0x26) gives "%26" and
      // the UTF-8 byte 0xC3 gives "%C3".
      std::snprintf(escaped, sizeof escaped, "%%%02X", c);
      out += escaped;
    }
  }
  return out;
}

std::string trackingUrl(const std::string& version, const std::string& endpoint) {
  // The download address of the release archive on the maker's site.
  const std::string download =
      std::string(downloadSite) + "/assets/Linux/tonWick/Tonwick-" + version + ".tar.gz";
  const std::vector<std::pair<std::string, std::string>> query{{"idsite", "1"},
                                                               {"rec", "1"},
                                                               {"action_name", "Tonwick Update " + version},
                                                               {"download", download},
                                                               {"send_image", "0"}};
  std::string url = endpoint + "?";
  // Only the first pair gets no '&', giving endpoint?idsite=1&rec=1&action_name=...
  for (std::size_t i = 0; i < query.size(); ++i)
    url +=
        (i ? "&" : "") + encodeQueryComponent(query[i].first) + "=" + encodeQueryComponent(query[i].second);
  return url;
}

void trackUpdateDownload(const std::string& version, const std::string& endpoint,
                         foundation::WorkerThreads& threads, const foundation::CancellationToken& ending) {
  const std::string url = trackingUrl(version, endpoint);
  // An endpoint that does not parse sends nothing and starts no thread.
  if (!net::parseUrl(url)) return;
  try {
    // url and ending are captured by value, so the thread does not depend on this call's locals.
    threads.start([url, ending] {
      try {
        net::TransferOptions options;
        options.cancellation = ending;
        net::HttpClient().get({url}, options);
      } catch (...) {
        // An unreachable server, or the program's end, changes nothing.
      }
    });
  } catch (const std::system_error&) {
    // No thread to send it on: the hit is not sent.
  }
}

}  // namespace Tonwick::MatomoTracker
