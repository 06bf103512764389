#pragma once
// Last stage: per-window speaker activity and per-window cluster assignments become timed speaker turns
// on one global frame grid (overlap-add, speaker count per frame, runs, gap merging, short and overlapping
// turns removed), plus the speaker database.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "Sonarch/Diarizer/Core/DiarizerTypes.hpp"
#include "Sonarch/Diarizer/Offline/Core/OfflineDiarizerTypes.hpp"
#include "Sonarch/Shared/AppLogger.hpp"

namespace Sonarch {

class OfflineReconstruction {
 public:
  explicit OfflineReconstruction(OfflineDiarizerConfig config,
                                 AppLogger logger = AppLogger("OfflineReconstruction"))
      : config_(std::move(config)), logger_(std::move(logger)) {}

  // hardClusters: per window, the global cluster of each local speaker (anything outside the centroid
  // range means none). The result is sorted by start time.
  std::vector<TimedSpeakerSegment> buildSegments(const SegmentationOutput& segmentation,
                                                 const std::vector<std::vector<std::int64_t>>& hardClusters,
                                                 const std::vector<std::vector<double>>& centroids) const;
  std::map<std::string, std::vector<float>> buildSpeakerDatabase(
      const std::vector<TimedSpeakerSegment>& segments) const;

  std::vector<TimedSpeakerSegment> mergeSegments(std::vector<TimedSpeakerSegment> segments,
                                                 double gapThreshold) const;
  std::vector<TimedSpeakerSegment> sanitize(std::vector<TimedSpeakerSegment> segments) const;
  std::vector<TimedSpeakerSegment> excludeOverlaps(const std::vector<TimedSpeakerSegment>& segments) const;

 private:
  OfflineDiarizerConfig config_;
  AppLogger logger_;
};

}  // namespace Sonarch
