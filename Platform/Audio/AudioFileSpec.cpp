/*
 * Builds a readable one-line summary of an audio file spec, for use in error messages.
 */
#include "Platform/Audio/AudioFileSpec.hpp"

#include "Platform/Foundation/NumberFormatting.hpp"

namespace audio {

std::string AudioFileSpec::description() const {
  // Both tables are indexed by enum order, so they must follow the enums' declaration order; AAC
  // shows its bit rate (if set) instead of the sample encoding.
  static const char* const types[] = {"WAV", "FLAC", "AAC (m4a)"};
  static const char* const encodings[] = {"16-bit", "24-bit", "32-bit integer", "32-bit float"};
  std::string text = types[int(type)];
  text += ", " + foundation::formatDouble(sampleRate) + " Hz, " + std::to_string(channelCount) + " ch";
  if (type == AudioFileType::m4a) {
    if (bitRate) text += ", " + std::to_string(*bitRate) + " bit/s";
  } else {
    text += ", ";
    text += encodings[int(encoding)];
  }
  return text;
}

}  // namespace audio
