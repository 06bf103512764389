/*
 * Gives each discovery error case a fixed user-facing text, passed to runtime_error so that what()
 * returns it.
 */
#include "Tonwick/Services/SourceDiscovery/DiscoveryError.hpp"

namespace Tonwick {

DiscoveryError::DiscoveryError(Case c) : std::runtime_error(description(c)), case_(c) {}

const char* DiscoveryError::description(Case c) {
  switch (c) {
    case Case::screenCaptureNotAvailable:
      return "Screen capture is not available";
    case Case::deviceEnumerationFailed:
      return "Failed to enumerate audio devices";
  }
  // Reached only for a Case value outside the enum.
  return "Discovery error";
}

}  // namespace Tonwick
