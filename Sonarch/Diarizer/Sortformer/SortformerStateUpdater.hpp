#pragma once
// After every model run: splits the probabilities into confirmed (the chunk's core) and tentative (its right
// context), appends the core to the FIFO, moves frames from an overflowing FIFO into the speaker cache,
// keeps the running mean of silent frames' embeddings, and compresses an overflowing cache back to its
// capacity by keeping, per speaker, the frames that characterise that speaker best, plus silence slots.
// Stateless; not synchronised (the diarizer calls it under its lock).

#include <utility>
#include <vector>

#include "Sonarch/Diarizer/Sortformer/SortformerTypes.hpp"
#include "Sonarch/Shared/AppLogger.hpp"

namespace Sonarch {

class SortformerStateUpdater {
 public:
  explicit SortformerStateUpdater(SortformerConfig config);

  // `chunk`: the chunk's embeddings (left context, core, right context; 512 per frame); `preds`: the model's
  // probabilities (cache, FIFO, then the chunk's frames). Throws insufficientPredsLength,
  // insufficientChunkLength, or configurationError for contexts that leave a negative core.
  StreamingUpdateResult streamingUpdate(SortformerStreamingState& state, const std::vector<float>& chunk,
                                        const std::vector<float>& preds, std::int64_t leftContext,
                                        std::int64_t rightContext) const;

  static std::vector<float> applySigmoid(const std::vector<float>& values);

  const SortformerConfig& config() const { return config_; }

  // The steps of the cache compression, exposed for tests: scores of L frames from their probabilities.
  std::vector<float> getLogPredScores(const std::vector<float>& preds, std::int64_t frameCount) const;
  // Per speaker, the k best frame indices (ties: earlier frame) get `delta` added.
  static void boostTopKScores(std::vector<float>& scores, std::int64_t frameCount, std::int64_t k,
                              float delta);
  // The k best entries over all speakers (ties: lower speaker, then earlier frame) as frame indices in
  // speaker order, with the positions that are silence slots flagged.
  std::pair<std::vector<std::int64_t>, std::vector<bool>> getTopKIndices(const std::vector<float>& scores,
                                                                         std::int64_t frameCount,
                                                                         std::int64_t k) const;
  // Only frames where the speaker is active (probability above 0.5) stay candidates; once a speaker has
  // `minPosScores` frames with a positive score, its frames scoring 0 or less are dropped too.
  void disableLowScores(const std::vector<float>& preds, std::vector<float>& scores, std::int64_t frameCount,
                        std::int64_t minPosScores) const;
  void compressSpkcache(SortformerStreamingState& state) const;

 private:
  void updateSilenceProfile(SortformerStreamingState& state, const std::vector<float>& embs,
                            const std::vector<float>& preds, std::int64_t frameCount) const;

  AppLogger logger_{"SortformerStateUpdater"};
  SortformerConfig config_;
};

}  // namespace Sonarch
