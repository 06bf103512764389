/*
 * Builds the user-facing text of a writer error; the three status cases add the number, so
 * writeFailed with status 5 reads "Failed to write audio data (error 5)".
 */
#include "Tonwick/Services/Audio/FileWriterError.hpp"

namespace Tonwick {

// The detail text never enters this message; it is attached afterwards through withDetail() for
// logs.
std::string FileWriterError::describe(Case errorCase, std::int32_t status) {
  switch (errorCase) {
    case Case::fileCreationFailed:
      return "Failed to create audio file (error " + std::to_string(status) + ")";
    case Case::formatConfigurationFailed:
      return "Failed to configure audio format (error " + std::to_string(status) + ")";
    case Case::writeFailed:
      return "Failed to write audio data (error " + std::to_string(status) + ")";
    case Case::fileNotOpen:
      return "File is not open for writing";
    case Case::invalidFormat:
      return "Invalid audio format configuration";
    case Case::unsupportedFormat:
      return "Unsupported audio format";
    case Case::invalidBuffer:
      return "Invalid audio buffer";
  }
  return "Unsupported audio format";
}

}  // namespace Tonwick
