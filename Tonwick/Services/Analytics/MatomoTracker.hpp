#pragma once
// One anonymous hit to the maker's analytics server for each downloaded (and verified) update. The hit
// carries only the version; nothing is retried, logged or stored.

#include <string>

#include "Platform/Foundation/Cancellation.hpp"
#include "Platform/Foundation/WorkerThreads.hpp"

namespace Tonwick::MatomoTracker {

inline constexpr const char* defaultEndpoint = "https://analytics.tonwick.org/matomo.php";
inline constexpr const char* downloadSite = "https://tonwick.org";

// Percent-encodes a query component: everything but the unreserved characters and ":" and "/"
// (a blank becomes %20, "&", "=", "+", "?" and "#" are encoded).
std::string encodeQueryComponent(const std::string& text);
// The hit's address: idsite, rec, action_name, download, send_image in this order.
std::string trackingUrl(const std::string& version, const std::string& endpoint = defaultEndpoint);
// Sends the hit on a thread of `threads` (its owner's, joined before the owner ends) and returns at once;
// failures are silent. `ending` ends the request within about a second.
void trackUpdateDownload(const std::string& version, const std::string& endpoint,
                         foundation::WorkerThreads& threads, const foundation::CancellationToken& ending);

}  // namespace Tonwick::MatomoTracker
