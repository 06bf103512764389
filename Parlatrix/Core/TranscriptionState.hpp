/*
 * Names the three stages a transcription reports and turns each into display text through
 * description.
 */
#pragma once
#include <string_view>

namespace Parlatrix {

enum class TranscriptionState { convertingAudio, transcribing, finished };

constexpr std::string_view description(TranscriptionState state) {
  switch (state) {
    case TranscriptionState::convertingAudio:
      return "Converting Audio";
    case TranscriptionState::transcribing:
      return "Transcribing";
    case TranscriptionState::finished:
      return "Finished";
  }
  // Reached only for a value outside the three enumerators.
  return "";
}

}  // namespace Parlatrix
