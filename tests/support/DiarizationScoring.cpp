/*
 * Scores hypothesis speaker turns against reference turns by sampling both onto frames of step
 * seconds. For each turn list, activity() builds a boolean track per speaker. scoreDiarization
 * then drops the frames in a collar around every reference boundary and totals the overlap of
 * every reference and hypothesis pair. It searches all one-to-one mappings for the one with the
 * most overlap, then counts missed, false-alarm and confused speaker time frame by frame.
 * operator+= adds the totals of several recordings, so errorRate can be taken over all of them.
 */
#include "tests/support/DiarizationScoring.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>

namespace testsupport {

DiarizationScore& DiarizationScore::operator+=(const DiarizationScore& other) {
  scoredSpeech += other.scoredSpeech;
  missed += other.missed;
  falseAlarm += other.falseAlarm;
  confusion += other.confusion;
  return *this;
}

namespace {

// Per speaker, the activity of every frame.
std::vector<std::vector<bool>> activity(const std::vector<SpeakerTurn>& turns, std::size_t frames,
                                        double step, std::vector<std::string>& names) {
  std::map<std::string, std::size_t> index;
  for (const auto& t : turns) {
    // Speakers are listed in order of first appearance; index maps each name to its row.
    if (index.emplace(t.speaker, names.size()).second) names.push_back(t.speaker);
  }
  std::vector<std::vector<bool>> active(names.size(), std::vector<bool>(frames, false));
  for (const auto& t : turns) {
    // A turn covers frames [round(start/step), round(end/step)), clamped to the track: start 0.123
    // and end 0.456 at step 0.01 cover frames 12 to 45.
    const auto a = static_cast<std::size_t>(std::max(0.0, std::round(t.start / step)));
    const auto b = std::min(frames, static_cast<std::size_t>(std::max(0.0, std::round(t.end / step))));
    for (std::size_t f = a; f < b; ++f) active[index[t.speaker]][f] = true;
  }
  return active;
}

}  // namespace

DiarizationScore scoreDiarization(const std::vector<SpeakerTurn>& reference,
                                  const std::vector<SpeakerTurn>& hypothesis, double collar, double step) {
  double end = 0;
  for (const auto& t : reference) end = std::max(end, t.end);
  for (const auto& t : hypothesis) end = std::max(end, t.end);
  // Enough frames to reach the latest end of either list, plus one.
  const auto frames = static_cast<std::size_t>(std::ceil(end / step)) + 1;
  std::vector<std::string> refNames, hypNames;
  const auto ref = activity(reference, frames, step, refNames);
  const auto hyp = activity(hypothesis, frames, step, hypNames);
  std::vector<bool> scored(frames, true);
  for (const auto& t : reference) {
    for (double boundary : {t.start, t.end}) {
      // The collar is unscored: boundary 1.0, collar 0.25 and step 0.01 remove frames 75 to 124.
      const auto a = static_cast<std::size_t>(std::max(0.0, std::round((boundary - collar) / step)));
      const auto b =
          std::min(frames, static_cast<std::size_t>(std::max(0.0, std::round((boundary + collar) / step))));
      for (std::size_t f = a; f < b; ++f) scored[f] = false;
    }
  }
  // Overlap time of every (reference, hypothesis) pair over the scored frames.
  std::vector<std::vector<double>> overlap(ref.size(), std::vector<double>(hyp.size(), 0.0));
  for (std::size_t r = 0; r < ref.size(); ++r) {
    for (std::size_t h = 0; h < hyp.size(); ++h) {
      for (std::size_t f = 0; f < frames; ++f)
        overlap[r][h] += (scored[f] && ref[r][f] && hyp[h][f]) ? step : 0.0;
    }
  }
  // The one-to-one mapping with the most matched time (exhaustive: recordings have a handful of speakers).
  std::vector<int> mapping(ref.size(), -1), best(ref.size(), -1);
  std::vector<bool> used(hyp.size(), false);
  double bestTotal = -1;
  // Each reference speaker is tried unmapped, then mapped to each unused hypothesis speaker. A
  // strictly larger total is needed to replace the best, so the first mapping found wins a tie.
  // The number of tries grows factorially with the speaker count.
  std::function<void(std::size_t, double)> search = [&](std::size_t r, double total) {
    if (r == ref.size()) {
      if (total > bestTotal) {
        bestTotal = total;
        best = mapping;
      }
      return;
    }
    mapping[r] = -1;
    search(r + 1, total);
    for (std::size_t h = 0; h < hyp.size(); ++h) {
      if (used[h]) continue;
      used[h] = true;
      mapping[r] = static_cast<int>(h);
      search(r + 1, total + overlap[r][h]);
      used[h] = false;
    }
    mapping[r] = -1;
  };
  search(0, 0.0);

  DiarizationScore score;
  for (std::size_t f = 0; f < frames; ++f) {
    if (!scored[f]) continue;
    // nRef and nHyp count active speakers in the frame; correct counts reference speakers whose
    // mapped hypothesis speaker is also active.
    int nRef = 0, nHyp = 0, correct = 0;
    for (std::size_t r = 0; r < ref.size(); ++r) {
      if (!ref[r][f]) continue;
      ++nRef;
      if (best[r] >= 0 && hyp[static_cast<std::size_t>(best[r])][f]) ++correct;
    }
    for (const auto& h : hyp) nHyp += h[f] ? 1 : 0;
    score.scoredSpeech += nRef * step;
    // For example, two reference speakers and one hypothesis speaker mapped to one of them give
    // one frame missed and no confusion. If that hypothesis speaker maps to neither, the frame
    // also counts one step of confusion.
    score.missed += std::max(0, nRef - nHyp) * step;
    score.falseAlarm += std::max(0, nHyp - nRef) * step;
    score.confusion += (std::min(nRef, nHyp) - correct) * step;
  }
  return score;
}

}  // namespace testsupport
