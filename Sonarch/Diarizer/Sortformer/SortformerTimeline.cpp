/*
 * Turns per-frame speaker probabilities into per-speaker segments for a stream fed chunk by chunk.
 * addChunk appends the confirmed frames, then runs updateSegments twice: once on the confirmed
 * frames, which saves each speaker's open turn, last turn and its placement, and once on the
 * tentative frames, which reads that saved state but never writes it. A turn closed too near the
 * end of the confirmed frames waits in pendingSegments_ and is shown in the tentative layer until
 * a later onset joins it or the frames seen rule that out. finalize then moves everything
 * tentative into the confirmed lists.
 */
#include "Sonarch/Diarizer/Sortformer/SortformerTimeline.hpp"

#include <algorithm>
#include <cmath>

namespace Sonarch {

SortformerSegment::SortformerSegment(std::int64_t speaker, std::int64_t start, std::int64_t end,
                                     bool finalized, float frameDuration)
    : id(foundation::makeUuid()),
      speakerIndex(speaker),
      startFrame(start),
      endFrame(end),
      isFinalized(finalized),
      frameDurationSeconds(frameDuration) {}

SortformerSegment SortformerSegment::fromTimes(std::int64_t speaker, float startTime, float endTime,
                                               bool finalized, float frameDuration) {
  // A frame index is round(seconds / frameDuration). Non-finite results and results at or past the
  // bound throw a configuration error instead of reaching the cast.
  const auto frames = [&](float seconds) {
    const double value = std::round(static_cast<double>(seconds) / frameDuration);
    if (!std::isfinite(value) || std::fabs(value) >= 9.2233720368547758e18)
      throw SortformerError::configurationError("a segment time must be finite");
    return static_cast<std::int64_t>(value);
  };
  return SortformerSegment(speaker, frames(startTime), frames(endTime), finalized, frameDuration);
}

SortformerTimeline::SortformerTimeline(SortformerPostProcessingConfig config) : config_(config) {
  // Every per-speaker vector must hold S entries before updateSegments indexes it by speaker.
  reset();
}

SortformerTimeline::SortformerTimeline(const std::vector<float>& allPredictions,
                                       SortformerPostProcessingConfig config, bool isComplete)
    : SortformerTimeline(config) {
  // numFrames_ is still 0 here, so the single pass starts at frame 0. Its trailing tentative turn
  // covers a turn still open at the end.
  const auto n = static_cast<std::int64_t>(allPredictions.size()) / S;
  updateSegments(allPredictions, n, true, true);
  framePredictions_ = allPredictions;
  numFrames_ = n;
  trimPredictions();
  // finalize adds no frames here because tentativePredictions_ is empty. It only moves the
  // tentative segments into segments_.
  if (isComplete) finalize();
}

void SortformerTimeline::reset() {
  framePredictions_.clear();
  tentativePredictions_.clear();
  numFrames_ = 0;
  trimmedFrames_ = 0;
  segments_.assign(S, {});
  tentativeSegments_.assign(S, {});
  activeSpeakers_.assign(S, false);
  activeStarts_.assign(S, 0);
  recentSegments_.assign(S, {0, 0});
  recentPlacement_.assign(S, Placement::none);
  recentIds_.assign(S, {});
  pendingSegments_.assign(S, std::nullopt);
}

void SortformerTimeline::updateSegments(const std::vector<float>& predictions, std::int64_t n,
                                        bool isFinalized, bool addTrailingTentative) {
  // A chunk without tentative frames (the last one of a stream) still shows the turns open at its end.
  if (n <= 0 && !(addTrailingTentative && !isFinalized)) return;
  // A negative count from a trailing-only call is treated as zero frames.
  n = std::max<std::int64_t>(n, 0);
  const auto base = numFrames_;
  // An end before horizon lies more than minFramesOff before the earliest start a later frame can
  // give, so nothing can join it. Example: base 100, n 10, pads 2 and 3, minFramesOff 4 give
  // horizon 101. A later onset starts at 108 or after, a gap of more than 7.
  const auto horizon = base + n - (config_.onsetPadFrames + config_.offsetPadFrames + config_.minFramesOff);
  // A turn still open after the last frame is shown ending at that frame plus the offset padding.
  const auto tentEnd = base + n + config_.offsetPadFrames;
  const auto removeById = [](std::vector<SortformerSegment>& list, const std::string& id) {
    // The search runs from the back because the segment to remove is the latest one, near the end
    // of the list.
    for (auto it = list.rbegin(); it != list.rend(); ++it)
      if (it->id == id) {
        list.erase(std::next(it).base());
        return;
      }
  };
  for (std::int64_t s = 0; s < S; ++s) {
    const auto k = static_cast<std::size_t>(s);
    // The state is worked on as local copies and written back only on a confirmed pass, so a
    // tentative pass leaves it untouched.
    bool active = activeSpeakers_[k];
    auto start = activeStarts_[k];
    auto previous = recentSegments_[k];
    auto placement = recentPlacement_[k];
    auto previousId = recentIds_[k];
    for (std::int64_t i = 0; i < n; ++i) {
      const auto at = static_cast<std::size_t>(i * S + s);
      // A missing value reads as 0. It never starts a turn and it ends an open one.
      const float p = at < predictions.size() ? predictions[at] : 0.0f;
      if (!active) {
        if (!(p > config_.onsetThreshold)) continue;
        // Example: an onset at stream frame 1 with onsetPadFrames 3 starts at 0, not at -2.
        start = std::max<std::int64_t>(0, base + i - config_.onsetPadFrames);
        // previous begins as {0, 0}, so a first turn starting within minFramesOff frames of 0 is
        // pulled back to frame 0.
        if (start - previous.second <= config_.minFramesOff) {
          // The new turn joins the previous one, which is taken back from wherever it still is.
          if (placement == Placement::confirmed) removeById(segments_[k], previousId);
          if (placement == Placement::tentative) {
            removeById(tentativeSegments_[k], previousId);
            // On a confirmed pass the merged turn stops waiting. On a tentative pass only its copy
            // in the view is removed.
            if (isFinalized) pendingSegments_[k].reset();
          }
          placement = Placement::none;
          start = previous.first;
        } else if (isFinalized && placement == Placement::tentative) {
          // A turn that does not join the previous one makes it final: only the latest turn can be joined.
          finalizePending(s);
          placement = Placement::confirmed;
        }
        active = true;
        continue;
      }
      // The turn stays open while p is at or above the offset threshold. The isnan test makes a
      // NaN end it, since the negated comparison alone would keep it open.
      if (!(p < config_.offsetThreshold) && !std::isnan(p)) continue;
      const auto end = base + i + config_.offsetPadFrames;
      // A turn of at most minFramesOn frames is dropped and leaves previous unchanged, so the next
      // gap is measured from the older turn.
      if (end - start > config_.minFramesOn) {
        const bool finalized = isFinalized && end < horizon;
        SortformerSegment segment(s, start, end, finalized, config_.frameDurationSeconds);
        previousId = segment.id;
        if (finalized) {
          segments_[k].push_back(std::move(segment));
          placement = Placement::confirmed;
        } else {
          // Closed too near the end of the frames seen to know whether the next turn joins it: it waits
          // (across chunks, when the frames are confirmed) until that is decided.
          if (isFinalized) pendingSegments_[k] = segment;
          tentativeSegments_[k].push_back(std::move(segment));
          placement = Placement::tentative;
        }
        previous = {start, end};
      }
      active = false;
    }
    // This check runs once per speaker after all frames of the chunk, against this chunk's
    // horizon.
    if (isFinalized && placement == Placement::tentative && pendingSegments_[k] &&
        pendingSegments_[k]->endFrame < horizon) {
      // Every onset that could still join the waiting turn lies within the frames seen: none did.
      finalizePending(s);
      placement = Placement::confirmed;
    }
    if (isFinalized) {
      activeSpeakers_[k] = active;
      activeStarts_[k] = start;
      recentSegments_[k] = previous;
      recentPlacement_[k] = placement;
      recentIds_[k] = previousId;
    }
    // After a tentative pass, active reflects the tentative frames too. A turn open at their end
    // is listed from its start to tentEnd.
    if (addTrailingTentative && active && start < tentEnd)
      tentativeSegments_[k].emplace_back(s, start, tentEnd, false, config_.frameDurationSeconds);
  }
}

void SortformerTimeline::finalizePending(std::int64_t speaker) {
  const auto k = static_cast<std::size_t>(speaker);
  // Nothing is waiting for this speaker, so the call does nothing.
  if (!pendingSegments_[k]) return;
  auto& view = tentativeSegments_[k];
  const auto id = pendingSegments_[k]->id;
  // The copy shown in the tentative layer is removed first, so the turn never shows up in both
  // layers.
  view.erase(std::remove_if(view.begin(), view.end(), [&](const auto& s) { return s.id == id; }), view.end());
  pendingSegments_[k]->isFinalized = true;
  segments_[k].push_back(std::move(*pendingSegments_[k]));
  pendingSegments_[k].reset();
}

void SortformerTimeline::addChunk(const SortformerChunkResult& result) {
  framePredictions_.insert(framePredictions_.end(), result.speakerPredictions.begin(),
                           result.speakerPredictions.end());
  tentativePredictions_ = result.tentativePredictions;
  for (std::int64_t s = 0; s < S; ++s) {
    // The tentative layer is rebuilt; a confirmed turn still waiting for its end to be decided stays in it.
    const auto k = static_cast<std::size_t>(s);
    // Each chunk brings a new right context, so the previous tentative segments are discarded.
    // Only the pending turn is carried back in.
    tentativeSegments_[k].clear();
    if (pendingSegments_[k]) tentativeSegments_[k].push_back(*pendingSegments_[k]);
  }
  // The confirmed pass must run before numFrames_ grows, so that its base is the stream index of
  // the chunk's first frame. The tentative pass then starts right after the confirmed frames.
  updateSegments(result.speakerPredictions, result.frameCount, true, false);
  numFrames_ += result.frameCount;
  updateSegments(result.tentativePredictions, result.tentativeFrameCount, false, true);
  trimPredictions();
}

void SortformerTimeline::finalize() {
  framePredictions_.insert(framePredictions_.end(), tentativePredictions_.begin(),
                           tentativePredictions_.end());
  // This must run before the clear, because numTentative() is derived from
  // tentativePredictions_.size().
  numFrames_ += numTentative();
  tentativePredictions_.clear();
  for (std::int64_t s = 0; s < S; ++s) {
    const auto k = static_cast<std::size_t>(s);
    auto& list = segments_[k];
    // The tentative list already holds the pending turn's copy, so resetting pendingSegments_
    // afterwards does not drop it. The segments are appended as they are.
    list.insert(list.end(), tentativeSegments_[k].begin(), tentativeSegments_[k].end());
    tentativeSegments_[k].clear();
    pendingSegments_[k].reset();
    if (recentPlacement_[k] == Placement::tentative) recentPlacement_[k] = Placement::confirmed;
    // Only the last segment of each speaker is checked here. It is dropped when it is strictly
    // shorter than minFramesOn.
    if (!list.empty() && list.back().length() < config_.minFramesOn) list.pop_back();
  }
  trimPredictions();
}

void SortformerTimeline::trimPredictions() {
  if (!config_.maxStoredFrames) return;
  // excess counts floats, not frames. Example: maxStoredFrames 1000 with 4040 stored floats and S
  // 4 gives excess 40, and trimmedFrames_ grows by 10.
  const auto excess = static_cast<std::int64_t>(framePredictions_.size()) - *config_.maxStoredFrames * S;
  if (excess < 1) return;
  framePredictions_.erase(framePredictions_.begin(), framePredictions_.begin() + excess);
  trimmedFrames_ += excess / S;
}

float SortformerTimeline::probability(std::int64_t speaker, std::int64_t frame) const {
  if (frame >= numFrames_ || speaker >= S || frame < trimmedFrames_ || speaker < 0) return 0;
  // The frame is a stream index, shifted by the frames trimmed from the front.
  const auto at = (frame - trimmedFrames_) * S + speaker;
  return at < static_cast<std::int64_t>(framePredictions_.size())
             ? framePredictions_[static_cast<std::size_t>(at)]
             : 0.0f;
}

float SortformerTimeline::tentativeProbability(std::int64_t speaker, std::int64_t frame) const {
  // Here the frame counts from the first tentative frame, that is from stream frame numFrames_.
  if (frame >= numTentative() || speaker >= S || frame < 0 || speaker < 0) return 0;
  return tentativePredictions_[static_cast<std::size_t>(frame * S + speaker)];
}

}  // namespace Sonarch
