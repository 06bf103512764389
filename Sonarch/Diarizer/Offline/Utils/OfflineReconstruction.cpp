/*
 * Turns per-window local-speaker weights and their cluster assignments into global speaker
 * segments. buildSegments places each window frame on one global frame grid, averages there how
 * many speakers talk and how strongly each cluster is active, marks that many clusters per grid
 * frame by activation, and opens or closes segments as clusters enter and leave the active set.
 * The segments then pass through mergeSegments, which joins same-speaker neighbours across short
 * gaps, and sanitize, which drops short segments and may trim overlaps. buildSpeakerDatabase
 * averages embeddings per speaker id.
 */
#include "Sonarch/Diarizer/Offline/Utils/OfflineReconstruction.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <sstream>
#include <unordered_map>

namespace Sonarch {

namespace {

float clamp01(double value) {
  return static_cast<float>(std::clamp(value, 0.0, 1.0));
}

struct Accumulator {
  double start = 0;
  double end = 0;
  double scoreSum = 0;
  std::int64_t frameCount = 0;
};

}  // namespace

std::vector<TimedSpeakerSegment> OfflineReconstruction::buildSegments(
    const SegmentationOutput& seg, const std::vector<std::vector<std::int64_t>>& hardClusters,
    const std::vector<std::vector<double>>& centroids) const {
  const double fd = seg.frameDuration;
  // A missing window, a missing frame or an unusable frame length gives no segments.
  if (seg.numChunks <= 0 || seg.numFrames <= 0 || !(fd > 0) || !std::isfinite(fd)) return {};
  const auto K = static_cast<std::int64_t>(centroids.size());
  // N is at least 1 so the grid buffers exist even without centroids; assignments at or above N
  // are skipped below.
  const std::int64_t N = std::max<std::int64_t>(1, K);
  // A window's start: its offset, or (none, or not a finite number) its index times the window length.
  auto chunkStart = [&](std::int64_t i) {
    return i < static_cast<std::int64_t>(seg.chunkOffsets.size()) && std::isfinite(seg.chunkOffsets[i])
               ? seg.chunkOffsets[i]
               : static_cast<double>(i) * config_.segmentation.windowDurationSeconds;
  };
  double audioEnd = 0;
  for (std::int64_t i = 0; i < seg.numChunks; ++i) {
    // The audio ends where the latest window ends: offsets 0 and 1 s with 589 frames of 0.017 s
    // end near 11.0 s.
    audioEnd = std::max(audioEnd, chunkStart(i) + fd * static_cast<double>(seg.numFrames));
  }
  // Grid size rounds up, so a partial last frame still gets a slot.
  const auto G = std::max<std::int64_t>(1, static_cast<std::int64_t>(std::ceil(audioEnd / fd)));
  std::vector<double> activationSums(G * N, 0.0), activationCounts(G * N, 0.0), countSums(G, 0.0),
      windowCounts(G, 0.0);

  for (std::int64_t j = 0; j < seg.numChunks && j < static_cast<std::int64_t>(seg.speakerWeights.size());
       ++j) {
    const auto& frames = seg.speakerWeights[j];
    if (frames.empty()) continue;
    const double start = chunkStart(j);
    // Windows without an assignment list use -2 for each local speaker: they still add to the
    // speaker count but to no cluster.
    const std::vector<std::int64_t> fallback(
        static_cast<std::size_t>(std::max<std::int64_t>(0, seg.numSpeakers)), -2);
    const auto& assignment = j < static_cast<std::int64_t>(hardClusters.size()) ? hardClusters[j] : fallback;
    std::vector<double> activation(N);
    for (std::size_t v = 0; v < frames.size(); ++v) {
      const auto& weights = frames[v];
      const auto g = std::clamp<std::int64_t>(
          static_cast<std::int64_t>(std::round((start + fd * static_cast<double>(v)) / fd)), 0, G - 1);
      std::fill(activation.begin(), activation.end(), 0.0);
      const std::size_t speakers = std::min(assignment.size(), weights.size());
      for (std::size_t s = 0; s < speakers; ++s) {
        const auto c = assignment[s];
        if (c < 0 || c >= N) continue;
        // Two local speakers assigned to the same cluster take the larger weight, not the sum.
        activation[c] = std::max(activation[c], static_cast<double>(weights[s]));
      }
      double local = 0;
      // The sum of all local weights is this window's estimate of how many people speak in the
      // frame.
      for (float w : weights) local += static_cast<double>(w);
      countSums[g] += local;
      windowCounts[g] += 1;
      for (std::int64_t c = 0; c < N; ++c) {
        if (activation[c] > 0) {
          activationSums[g * N + c] += activation[c];
          activationCounts[g * N + c] += 1;
        }
      }
    }
  }

  std::vector<std::int64_t> counts(G, 0);
  std::map<std::int64_t, std::int64_t> histogram;
  const std::int64_t maxCount = std::min(seg.numSpeakers, N);
  for (std::int64_t g = 0; g < G; ++g) {
    if (windowCounts[g] > 0) {
      // A weight that is not a number makes the mean none: nobody is counted as speaking in that frame.
      const double mean = countSums[g] / windowCounts[g];
      // The mean over windows is rounded to the nearest count (0.9, 1.4 and 1.1 average 1.13,
      // giving 1); the upper clamp keeps the integer cast in range, and the count is then capped
      // by the speaker limit.
      const double rounded = std::isnan(mean) ? 0.0 : std::clamp(std::nearbyint(mean), 0.0, 9.0e18);
      counts[g] = std::min(maxCount, static_cast<std::int64_t>(rounded));
      ++histogram[counts[g]];
    }
  }
  if (!histogram.empty()) {
    std::ostringstream text;
    text << "Speaker-count histogram ";
    bool first = true;
    for (const auto& [count, frames] : histogram) {
      text << (first ? "" : ", ") << count << ":" << frames;
      first = false;
    }
    logger_.debug(text.str());
  }

  auto makeSegment = [&](std::int64_t c, double start, double end, const Accumulator& acc) {
    std::vector<float> embedding;
    if (c >= 0 && c < K) {
      embedding.assign(centroids[c].begin(), centroids[c].end());
    } else if (K > 0) {
      embedding.assign(centroids[0].size(), 0.0f);
    }
    const double quality =
        acc.frameCount > 0 ? acc.scoreSum / static_cast<double>(acc.frameCount) : acc.scoreSum;
    // Speaker ids are the cluster index plus one, and quality is the mean per-frame activation
    // score, clamped to [0, 1].
    return TimedSpeakerSegment("S" + std::to_string(c + 1), std::move(embedding), static_cast<float>(start),
                               static_cast<float>(end), clamp01(quality));
  };

  std::vector<TimedSpeakerSegment> segments;
  std::map<std::int64_t, Accumulator> open;
  std::vector<std::int64_t> order(N);
  std::vector<bool> active(N);
  for (std::int64_t v = 0; v < G; ++v) {
    const double t = fd * static_cast<double>(v);
    std::fill(active.begin(), active.end(), false);
    if (counts[v] > 0) {
      std::iota(order.begin(), order.end(), 0);
      // Clusters are ranked by summed activation in this slot; the stable sort gives ties to the
      // lower index, and the top counts[v] become active.
      std::stable_sort(order.begin(), order.end(), [&](std::int64_t a, std::int64_t b) {
        return activationSums[v * N + a] > activationSums[v * N + b];
      });
      for (std::int64_t i = 0; i < std::min(N, counts[v]); ++i) active[order[i]] = true;
    }
    // A segment whose cluster left the active set closes at the start of this slot; a segment of
    // zero length is dropped.
    for (auto it = open.begin(); it != open.end();) {
      if (!active[it->first]) {
        if (it->second.start < t) segments.push_back(makeSegment(it->first, it->second.start, t, it->second));
        it = open.erase(it);
      } else {
        ++it;
      }
    }
    for (std::int64_t c = 0; c < N; ++c) {
      if (!active[c]) continue;
      const double count = activationCounts[v * N + c];
      const double score = count > 0 ? activationSums[v * N + c] / count : 0.0;
      auto it = open.find(c);
      if (it != open.end()) {
        // An active cluster with an open segment extends it to the end of this slot and adds the
        // slot's score.
        it->second.end = fd + t;
        it->second.scoreSum += score;
        it->second.frameCount += 1;
      } else {
        open[c] = Accumulator{t, fd + t, score, 1};
      }
    }
  }
  // Segments still open after the last slot are closed at their recorded end.
  for (const auto& [c, acc] : open) {
    if (acc.start < acc.end) segments.push_back(makeSegment(c, acc.start, acc.end, acc));
  }
  // Joining uses the larger of the two configured gap limits.
  const double gap =
      std::max(config_.postProcessing.minGapDurationSeconds, config_.segmentation.minDurationOff);
  return sanitize(mergeSegments(std::move(segments), gap));
}

std::vector<TimedSpeakerSegment> OfflineReconstruction::mergeSegments(
    std::vector<TimedSpeakerSegment> segments, double gapThreshold) const {
  if (segments.empty()) return segments;
  std::stable_sort(segments.begin(), segments.end(),
                   [](const auto& a, const auto& b) { return a.startTimeSeconds < b.startTimeSeconds; });
  std::vector<TimedSpeakerSegment> result;
  TimedSpeakerSegment current = segments[0];
  for (std::size_t i = 1; i < segments.size(); ++i) {
    const auto& next = segments[i];
    const double gap =
        static_cast<double>(next.startTimeSeconds) - static_cast<double>(current.endTimeSeconds);
    // Only neighbours in start order merge, so a segment of another speaker between two
    // same-speaker segments keeps them apart; quality is duration-weighted, for example 2 s at 0.9
    // and 1 s at 0.6 give 0.8.
    if (next.speakerId == current.speakerId && gap <= gapThreshold) {
      const double a = static_cast<double>(current.durationSeconds());
      const double b = static_cast<double>(next.durationSeconds());
      const double total = a + b;
      const double quality = total > 0
                                 ? (a * current.qualityScore + b * next.qualityScore) / total
                                 : (static_cast<double>(current.qualityScore) + next.qualityScore) * 0.5;
      current = TimedSpeakerSegment(current.speakerId, current.embedding, current.startTimeSeconds,
                                    std::max(current.endTimeSeconds, next.endTimeSeconds), clamp01(quality));
    } else {
      result.push_back(current);
      current = next;
    }
  }
  result.push_back(current);
  return result;
}

std::vector<TimedSpeakerSegment> OfflineReconstruction::sanitize(
    std::vector<TimedSpeakerSegment> segments) const {
  std::stable_sort(segments.begin(), segments.end(),
                   [](const auto& a, const auto& b) { return a.startTimeSeconds < b.startTimeSeconds; });
  // The minimum length is the larger of the two configured minimum durations.
  const float minimum = std::max(static_cast<float>(config_.embedding.minSegmentDurationSeconds),
                                 static_cast<float>(config_.segmentation.minDurationOn));
  std::vector<TimedSpeakerSegment> kept;
  for (auto& s : segments) {
    if (s.endTimeSeconds - s.startTimeSeconds >= minimum) kept.push_back(std::move(s));
  }
  return config_.embedding.excludeOverlap ? excludeOverlaps(kept) : kept;
}

std::vector<TimedSpeakerSegment> OfflineReconstruction::excludeOverlaps(
    const std::vector<TimedSpeakerSegment>& segments) const {
  const float minimum = static_cast<float>(config_.embedding.minSegmentDurationSeconds);
  std::vector<TimedSpeakerSegment> kept;
  for (const auto& s : segments) {
    // Each segment starts no earlier than the end of the last kept one: after a kept segment
    // ending at 5.0, one spanning 4.0 to 7.0 becomes 5.0 to 7.0 with quality scaled by 2/3.
    const float start =
        kept.empty() ? s.startTimeSeconds : std::max(s.startTimeSeconds, kept.back().endTimeSeconds);
    if (!(start < s.endTimeSeconds) || !(s.endTimeSeconds - start >= minimum)) continue;
    const float duration = s.endTimeSeconds - s.startTimeSeconds;
    const double factor = duration > 0 ? static_cast<double>(s.endTimeSeconds - start) / duration : 1.0;
    kept.emplace_back(s.speakerId, s.embedding, start, s.endTimeSeconds, clamp01(s.qualityScore * factor));
  }
  return kept;
}

std::map<std::string, std::vector<float>> OfflineReconstruction::buildSpeakerDatabase(
    const std::vector<TimedSpeakerSegment>& segments) const {
  std::map<std::string, std::pair<std::vector<double>, std::size_t>> sums;
  for (const auto& s : segments) {
    // Sums grow to the longest embedding seen, and every segment adds one to the count, even one
    // with a shorter or empty embedding.
    auto& [sum, count] = sums[s.speakerId];
    if (sum.size() < s.embedding.size()) sum.resize(s.embedding.size(), 0.0);
    for (std::size_t i = 0; i < s.embedding.size(); ++i) sum[i] += s.embedding[i];
    ++count;
  }
  std::map<std::string, std::vector<float>> result;
  for (const auto& [id, entry] : sums) {
    const double scale = 1.0 / static_cast<double>(entry.second);
    std::vector<float> mean(entry.first.size());
    for (std::size_t i = 0; i < mean.size(); ++i) mean[i] = static_cast<float>(entry.first[i] * scale);
    result[id] = std::move(mean);
  }
  return result;
}

}  // namespace Sonarch
