#pragma once
// Gives every transcript segment the speaker who talks longest during it (the sum of the speaker's
// overlapping turns), with that speaker's id, label and colour.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Tonwick/Services/Transcription/SpeakerDiarizationService.hpp"
#include "Tonwick/Services/Transcription/TranscriptionResult.hpp"

namespace Tonwick {

class DiarizationMerger {
 public:
  DiarizationMerger() = delete;

  // As many segments as given, in the same order; a segment that gets a speaker gets a new id.
  static std::vector<TranscriptionSegment> merge(const std::vector<TranscriptionSegment>& transcription,
                                                 const std::vector<Speaker>& speakers,
                                                 const std::vector<SpeakerSegment>& speakerSegments);

 private:
  // The speaker with the largest total overlap with [start, end]; ties go to the speaker whose turn
  // comes first in the list.
  static std::optional<std::pair<std::string, double>> findDominantSpeaker(
      double start, double end, const std::vector<SpeakerSegment>& speakerSegments);
};

}  // namespace Tonwick
