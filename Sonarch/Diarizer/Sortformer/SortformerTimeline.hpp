#pragma once
// Speaker turns from per-frame probabilities, with hysteresis (a turn starts above the onset threshold and
// ends below the offset threshold), optional padding, a minimum turn length and a minimum gap under which
// two turns join. Two layers: confirmed frames with their segments (mostly finalized) and the tentative
// frames of the latest chunk's right context, whose segments are rebuilt after every chunk. finalize()
// folds the tentative layer in at the end of a stream. Not synchronised.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Foundation/Uuid.hpp"
#include "Sonarch/Diarizer/Sortformer/SortformerTypes.hpp"

namespace Sonarch {

struct SortformerSegment {
  std::string id;  // a new random UUID per segment
  std::int64_t speakerIndex = 0;
  std::int64_t startFrame = 0;
  std::int64_t endFrame = 0;  // exclusive
  bool isFinalized = false;
  float frameDurationSeconds = 0.08f;

  SortformerSegment(std::int64_t speakerIndex, std::int64_t startFrame, std::int64_t endFrame, bool finalized,
                    float frameDurationSeconds = 0.08f);
  // Frames round(time / frame duration), halves away from zero.
  static SortformerSegment fromTimes(std::int64_t speakerIndex, float startTime, float endTime,
                                     bool finalized, float frameDurationSeconds = 0.08f);

  std::int64_t length() const { return endFrame - startFrame; }
  float startTime() const { return frameDurationSeconds * static_cast<float>(startFrame); }
  float endTime() const { return frameDurationSeconds * static_cast<float>(endFrame); }
  float duration() const { return frameDurationSeconds * static_cast<float>(endFrame - startFrame); }
  std::string speakerLabel() const { return "Speaker " + std::to_string(speakerIndex); }

  bool overlaps(const SortformerSegment& other) const {
    return endFrame >= other.startFrame && other.endFrame >= startFrame;
  }
  void absorb(const SortformerSegment& other) {
    startFrame = std::min(startFrame, other.startFrame);
    endFrame = std::max(endFrame, other.endFrame);
  }
  void extendEnd(std::int64_t frame) { endFrame = std::max(endFrame, frame); }
  void extendStart(std::int64_t frame) { startFrame = std::min(startFrame, frame); }
};

class SortformerTimeline {
 public:
  explicit SortformerTimeline(
      SortformerPostProcessingConfig config = SortformerPostProcessingConfig::defaultConfig());
  // The timeline of a whole recording in one pass (finalized when isComplete).
  SortformerTimeline(const std::vector<float>& allPredictions, SortformerPostProcessingConfig config,
                     bool isComplete);

  const SortformerPostProcessingConfig& config() const { return config_; }
  const std::vector<float>& framePredictions() const { return framePredictions_; }
  const std::vector<float>& tentativePredictions() const { return tentativePredictions_; }
  std::int64_t numFrames() const { return numFrames_; }
  std::int64_t numTentative() const { return static_cast<std::int64_t>(tentativePredictions_.size()) / S; }
  const std::vector<std::vector<SortformerSegment>>& segments() const { return segments_; }
  const std::vector<std::vector<SortformerSegment>>& tentativeSegments() const { return tentativeSegments_; }
  float duration() const { return config_.frameDurationSeconds * static_cast<float>(numFrames_); }
  float tentativeDuration() const {
    return config_.frameDurationSeconds * static_cast<float>(numFrames_ + numTentative());
  }

  void addChunk(const SortformerChunkResult& result);
  void reset();
  void finalize();

  // The stored probability of a stream frame: 0 beyond the confirmed frames, for an unknown speaker, and
  // for frames trimmed away by maxStoredFrames.
  float probability(std::int64_t speaker, std::int64_t frame) const;
  float tentativeProbability(std::int64_t speaker, std::int64_t frame) const;

 private:
  static constexpr std::int64_t S = SortformerPostProcessingConfig::numSpeakers;
  enum class Placement { none, confirmed, tentative };

  void updateSegments(const std::vector<float>& predictions, std::int64_t n, bool isFinalized,
                      bool addTrailingTentative);
  void trimPredictions();
  void finalizePending(std::int64_t speaker);

  SortformerPostProcessingConfig config_;
  std::vector<float> framePredictions_;
  std::vector<float> tentativePredictions_;
  std::int64_t numFrames_ = 0;
  std::int64_t trimmedFrames_ = 0;  // confirmed frames dropped from the front of framePredictions_
  std::vector<std::vector<SortformerSegment>> segments_;
  std::vector<std::vector<SortformerSegment>> tentativeSegments_;
  std::vector<bool> activeSpeakers_;
  std::vector<std::int64_t> activeStarts_;
  std::vector<std::pair<std::int64_t, std::int64_t>> recentSegments_;
  std::vector<Placement> recentPlacement_;  // where each speaker's most recent segment went
  std::vector<std::string> recentIds_;
  // Per speaker: a turn closed on confirmed frames too near their end to be final yet (a later onset may
  // still join it). It is shown in the tentative layer until decided, so no chunk boundary loses it.
  std::vector<std::optional<SortformerSegment>> pendingSegments_;
};

}  // namespace Sonarch
