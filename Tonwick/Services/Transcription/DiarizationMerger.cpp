/*
 * Gives each transcript segment to the speaker whose turns overlap it longest, summed over all of
 * that speaker's turns, and copies the speaker's id, label and colour onto a copy of the segment
 * with a new id. merge() walks the segments in order and asks findDominantSpeaker() about each
 * one. A segment is passed on unchanged when its times are reversed or not numbers, when no turn
 * overlaps it, or when the winning id has no entry in `speakers`.
 */
#include "Tonwick/Services/Transcription/DiarizationMerger.hpp"

#include <algorithm>

#include "Platform/Foundation/Uuid.hpp"

namespace Tonwick {

std::optional<std::pair<std::string, double>> DiarizationMerger::findDominantSpeaker(
    double start, double end, const std::vector<SpeakerSegment>& speakerSegments) {
  // Totals in order of first appearance, so a tie has one fixed winner.
  std::vector<std::pair<std::string, double>> totals;
  for (const auto& turn : speakerSegments) {
    if (turn.startTime > turn.endTime) continue;
    // Example: a segment from 2 to 5 s and a turn from 4 to 8 s overlap by min(8, 5) − max(2, 4) =
    // 1 s. A turn that only touches an end gives 0 and is skipped, as is a result that is not a
    // number.
    const double overlap = std::min(turn.endTime, end) - std::max(start, turn.startTime);
    if (!(overlap > 0)) continue;
    auto it =
        std::find_if(totals.begin(), totals.end(), [&](const auto& t) { return t.first == turn.speakerId; });
    if (it == totals.end())
      totals.emplace_back(turn.speakerId, overlap);
    else
      it->second += overlap;
  }
  if (totals.empty()) return std::nullopt;
  auto best = totals.front();
  for (const auto& t : totals)
    if (t.second > best.second) best = t;
  if (!(best.second > 0)) return std::nullopt;
  return best;
}

std::vector<TranscriptionSegment> DiarizationMerger::merge(
    const std::vector<TranscriptionSegment>& transcription, const std::vector<Speaker>& speakers,
    const std::vector<SpeakerSegment>& speakerSegments) {
  // With no turns at all, the input comes back exactly as it is, including the segment ids.
  if (speakerSegments.empty()) return transcription;
  std::vector<TranscriptionSegment> out;
  out.reserve(transcription.size());
  for (const auto& segment : transcription) {
    // Also false for a time that is not a number.
    if (!(segment.startTime <= segment.endTime)) {
      out.push_back(segment);
      continue;
    }
    const auto dominant = findDominantSpeaker(segment.startTime, segment.endTime, speakerSegments);
    const auto speaker = dominant ? std::find_if(speakers.begin(), speakers.end(),
                                                 [&](const Speaker& s) { return s.id == dominant->first; })
                                  : speakers.end();
    if (speaker == speakers.end()) {
      out.push_back(segment);
      continue;
    }
    TranscriptionSegment labelled = segment;
    labelled.id = foundation::makeUuid();
    labelled.speakerId = speaker->id;
    labelled.speakerLabel = speaker->label;
    labelled.speakerColor = speaker->color;
    out.push_back(std::move(labelled));
  }
  return out;
}

}  // namespace Tonwick
