/*
 * Advances the streaming Sortformer state after each model run. streamingUpdate cuts the flat
 * probability vector (four values per frame, laid out as cache, FIFO, then chunk) into the core's
 * confirmed part and the right context's tentative part, and appends the core to the FIFO. When
 * the FIFO outgrows its capacity, its oldest frames move into the speaker cache, and the silent
 * ones among them update a running mean embedding. When the cache then overflows, compressSpkcache
 * scores its frames per speaker and getTopKIndices picks exactly the capacity's worth of frames
 * and silence slots to replace it.
 */
#include "Sonarch/Diarizer/Sortformer/SortformerStateUpdater.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace Sonarch {

namespace {

// Speakers per frame is the stride of every probability vector; embedding width is the stride of
// every embedding vector.
constexpr std::int64_t S = SortformerConfig::numSpeakers;
constexpr std::int64_t D = SortformerConfig::preEncoderDims;
constexpr float ln2 = 0.6931472f;
constexpr float ln4 = 1.3862944f;
constexpr float negativeInfinity = -std::numeric_limits<float>::infinity();

// Copies elements [begin, end) with no bounds check; callers check first.
template <class T>
std::vector<T> slice(const std::vector<T>& values, std::int64_t begin, std::int64_t end) {
  return std::vector<T>(values.begin() + begin, values.begin() + end);
}

}  // namespace

SortformerStateUpdater::SortformerStateUpdater(SortformerConfig config) : config_(config) {}

std::vector<float> SortformerStateUpdater::applySigmoid(const std::vector<float>& values) {
  std::vector<float> out(values.size());
  for (std::size_t i = 0; i < values.size(); ++i) out[i] = 1.0f / (1.0f + std::exp(-values[i]));
  return out;
}

StreamingUpdateResult SortformerStateUpdater::streamingUpdate(SortformerStreamingState& state,
                                                              const std::vector<float>& chunk,
                                                              const std::vector<float>& preds,
                                                              std::int64_t leftContext,
                                                              std::int64_t rightContext) const {
  const auto predCount = static_cast<std::int64_t>(preds.size());
  // Kept because, if the cache first overflows in this call, its probabilities are rebuilt from
  // this run's first cacheAtEntry frames.
  const auto cacheAtEntry = state.spkcacheLength;
  // The model predicts the FIFO frames again on every run, so their stored probabilities are
  // replaced. With 188 cache and 40 FIFO frames, they are preds[752, 912).
  if (state.fifoLength > 0) {
    const auto need = (state.spkcacheLength + state.fifoLength) * S;
    if (predCount < need)
      throw SortformerError::insufficientPredsLength(
          "Not enough predictions for FIFO in streaming update: " + std::to_string(need) + " > " +
          std::to_string(predCount));
    state.fifoPreds = slice(preds, state.spkcacheLength * S, need);
  }

  // Example: a 14-frame chunk with one context frame on each side leaves a core of 12.
  const auto frames = static_cast<std::int64_t>(chunk.size()) / D;
  const auto core = frames - leftContext - rightContext;
  if (leftContext < 0 || rightContext < 0 || core < 0)
    throw SortformerError::configurationError("the chunk's " + std::to_string(frames) +
                                              " frames leave no core after its context");
  const auto coreEnd = (leftContext + core) * D;
  if (static_cast<std::int64_t>(chunk.size()) < coreEnd)
    throw SortformerError::insufficientChunkLength(
        "Not enough chunk embeddings for streaming update: " + std::to_string(coreEnd) + " > " +
        std::to_string(chunk.size()));
  auto coreEmbs = slice(chunk, leftContext * D, coreEnd);

  // base is the first core frame within preds. With an empty cache and FIFO and the example above,
  // confirmed is values [4, 52) and tentative is [52, 56).
  const auto base = state.spkcacheLength + state.fifoLength + leftContext;
  const auto coreEndP = (base + core) * S;
  const auto tentEndP = (base + core + rightContext) * S;
  // The two messages tell a run lacking the core itself from one lacking only the right context.
  if (predCount < tentEndP) {
    if (predCount >= coreEndP)
      throw SortformerError::insufficientPredsLength(
          "Not enough predictions for tentative predictions in streaming update: " +
          std::to_string(tentEndP) + " > " + std::to_string(predCount));
    throw SortformerError::insufficientPredsLength(
        "Not enough predictions for chunk in streaming update: " + std::to_string(coreEndP) + " > " +
        std::to_string(predCount));
  }
  StreamingUpdateResult result;
  result.confirmed = slice(preds, base * S, coreEndP);
  result.tentative = slice(preds, coreEndP, tentEndP);

  state.fifo.insert(state.fifo.end(), coreEmbs.begin(), coreEmbs.end());
  state.fifoLength += core;
  if (state.fifoPreds)
    state.fifoPreds->insert(state.fifoPreds->end(), result.confirmed.begin(), result.confirmed.end());
  else
    state.fifoPreds = result.confirmed;

  // popLen is at least spkcacheUpdatePeriod and at most the whole FIFO. With fifoLen 40 and period
  // 12, a 45-frame FIFO pops 12 and a 60-frame one pops 20.
  if (state.fifoLength > config_.fifoLen) {
    const auto popLen = std::min(state.fifoLength,
                                 std::max(config_.spkcacheUpdatePeriod, state.fifoLength - config_.fifoLen));
    auto popEmbs = slice(state.fifo, 0, popLen * D);
    auto popPreds = slice(*state.fifoPreds, 0, popLen * S);
    updateSilenceProfile(state, popEmbs, popPreds, popLen);
    state.fifo.erase(state.fifo.begin(), state.fifo.begin() + popLen * D);
    state.fifoLength -= popLen;
    state.fifoPreds->erase(state.fifoPreds->begin(), state.fifoPreds->begin() + popLen * S);

    state.spkcache.insert(state.spkcache.end(), popEmbs.begin(), popEmbs.end());
    state.spkcacheLength += popLen;
    // Cache probabilities exist only after a first compression; until then only the embeddings
    // grow.
    if (state.spkcachePreds)
      state.spkcachePreds->insert(state.spkcachePreds->end(), popPreds.begin(), popPreds.end());
    if (state.spkcacheLength > config_.spkcacheLen) {
      // On the first overflow, the probabilities are this run's cache part followed by the popped
      // frames, giving one entry per cached frame.
      if (!state.spkcachePreds) {
        std::vector<float> cachePreds;
        if (cacheAtEntry >= 1) cachePreds = slice(preds, 0, cacheAtEntry * S);
        cachePreds.insert(cachePreds.end(), popPreds.begin(), popPreds.end());
        state.spkcachePreds = std::move(cachePreds);
      }
      compressSpkcache(state);
    }
  }
  return result;
}

void SortformerStateUpdater::updateSilenceProfile(SortformerStreamingState& state,
                                                  const std::vector<float>& embs,
                                                  const std::vector<float>& preds,
                                                  std::int64_t frameCount) const {
  for (std::int64_t f = 0; f < frameCount; ++f) {
    float sum = 0;
    for (std::int64_t s = 0; s < S; ++s)
      if (f * S + s < static_cast<std::int64_t>(preds.size()))
        sum += preds[static_cast<std::size_t>(f * S + s)];
    // A frame is silent when its probabilities sum below silenceThreshold; a NaN sum fails the
    // test and is skipped.
    if (!(sum < config_.silenceThreshold)) continue;
    const auto n = static_cast<float>(state.silenceFrameCount);
    for (std::int64_t j = 0; j < static_cast<std::int64_t>(state.meanSilenceEmbedding.size()); ++j) {
      const auto at = f * D + j;
      if (at >= static_cast<std::int64_t>(embs.size())) break;
      auto& mean = state.meanSilenceEmbedding[static_cast<std::size_t>(j)];
      // Running mean: with n = 3, mean 0.2 and value 0.6, the new mean is (0.6 + 0.6) / 4 = 0.3.
      mean = (mean * n + embs[static_cast<std::size_t>(at)]) / (n + 1);
    }
    ++state.silenceFrameCount;
  }
}

std::vector<float> SortformerStateUpdater::getLogPredScores(const std::vector<float>& preds,
                                                            std::int64_t frameCount) const {
  // Each score is log p for this speaker, plus log(1 − p) of every other speaker, plus ln 2. p is
  // raised to at least t inside log p and capped at 1 − t inside log(1 − p). With t = 0.25 and
  // probabilities (0.9, 0.1, 0.1, 0.1), speaker 0 scores about 0.27 and speaker 1 about −2.29.
  const float t = config_.predScoreThreshold;
  std::vector<float> scores(static_cast<std::size_t>(frameCount * S));
  std::vector<float> log1m(static_cast<std::size_t>(S));
  for (std::int64_t f = 0; f < frameCount; ++f) {
    float sum = 0;
    for (std::int64_t s = 0; s < S; ++s) {
      log1m[static_cast<std::size_t>(s)] =
          std::log1p(-std::min(preds[static_cast<std::size_t>(f * S + s)], 1 - t));
      sum += log1m[static_cast<std::size_t>(s)];
    }
    for (std::int64_t s = 0; s < S; ++s) {
      const float p = preds[static_cast<std::size_t>(f * S + s)];
      scores[static_cast<std::size_t>(f * S + s)] =
          std::log(std::max(p, t)) - log1m[static_cast<std::size_t>(s)] + ln2 + sum;
    }
  }
  return scores;
}

void SortformerStateUpdater::disableLowScores(const std::vector<float>& preds, std::vector<float>& scores,
                                              std::int64_t frameCount, std::int64_t minPosScores) const {
  // The per-speaker count of active frames with a positive score must be complete before the
  // second pass drops anything.
  std::vector<std::int64_t> positive(static_cast<std::size_t>(S), 0);
  for (std::int64_t f = 0; f < frameCount; ++f)
    for (std::int64_t s = 0; s < S; ++s) {
      const auto i = static_cast<std::size_t>(f * S + s);
      if (preds[i] > 0.5f && scores[i] > 0) ++positive[static_cast<std::size_t>(s)];
    }
  for (std::int64_t f = 0; f < frameCount; ++f)
    for (std::int64_t s = 0; s < S; ++s) {
      const auto i = static_cast<std::size_t>(f * S + s);
      // Inactive or NaN frames are always dropped. Non-positive active frames are dropped only for
      // speakers that already have minPosScores positive frames.
      if (!(preds[i] > 0.5f))
        scores[i] = negativeInfinity;
      else if (scores[i] <= 0 && positive[static_cast<std::size_t>(s)] >= minPosScores)
        scores[i] = negativeInfinity;
    }
}

void SortformerStateUpdater::boostTopKScores(std::vector<float>& scores, std::int64_t frameCount,
                                             std::int64_t k, float delta) {
  if (k < 1) return;
  for (std::int64_t s = 0; s < S; ++s) {
    // Bounded list of the best (score, frame), best first; a later frame displaces only with a larger score.
    std::vector<std::pair<float, std::int64_t>> best;
    for (std::int64_t f = 0; f < frameCount; ++f) {
      const float v = scores[static_cast<std::size_t>(f * S + s)];
      if (v == negativeInfinity) continue;
      if (static_cast<std::int64_t>(best.size()) == k && !(v > best.back().first)) continue;
      // Inserting before the first strictly smaller score, while a full list rejects ties, makes
      // the earlier frame win a tie.
      auto at = std::find_if(best.begin(), best.end(), [&](const auto& e) { return v > e.first; });
      best.insert(at, {v, f});
      if (static_cast<std::int64_t>(best.size()) > k) best.pop_back();
    }
    for (const auto& [v, f] : best) scores[static_cast<std::size_t>(f * S + s)] += delta;
  }
}

std::pair<std::vector<std::int64_t>, std::vector<bool>> SortformerStateUpdater::getTopKIndices(
    const std::vector<float>& scores, std::int64_t frameCount, std::int64_t k) const {
  const auto N = frameCount;
  // Inconsistent inputs give two empty vectors.
  if (k < 1 || N < 0 || static_cast<std::int64_t>(scores.size()) < N * S) return {};
  const auto m = std::min(N * S, k);
  std::vector<std::pair<float, std::int64_t>> kept;  // (value, flat index), best first
  kept.reserve(static_cast<std::size_t>(m + 1));
  for (std::int64_t s = 0; s < S; ++s)
    for (std::int64_t f = 0; f < N; ++f) {
      const float v = scores[static_cast<std::size_t>(f * S + s)];
      // Flat indices are speaker-major, so after sorting the picks group by speaker, then by
      // frame; one frame may be picked for several speakers.
      const auto flat = s * N + f;
      if (static_cast<std::int64_t>(kept.size()) == m && !(v > kept.back().first)) continue;
      auto at = std::find_if(kept.begin(), kept.end(), [&](const auto& e) { return v > e.first; });
      kept.insert(at, {v, flat});
      if (static_cast<std::int64_t>(kept.size()) > m) kept.pop_back();
    }
  std::vector<std::int64_t> result(static_cast<std::size_t>(k), SortformerConfig::maxIndex);
  for (std::size_t l = 0; l < kept.size(); ++l)
    result[l] = kept[l].first == negativeInfinity ? SortformerConfig::maxIndex : kept[l].second;
  std::sort(result.begin(), result.end());
  std::vector<bool> disabled(result.size());
  for (std::size_t l = 0; l < result.size(); ++l) {
    disabled[l] = result[l] == SortformerConfig::maxIndex;
    if (!disabled[l]) {
      // The modulo recovers the frame. The last spkcacheSilFramesPerSpk frames are the padding
      // added by compressSpkcache, so they become silence slots.
      result[l] %= N;
      if (result[l] >= N - config_.spkcacheSilFramesPerSpk) disabled[l] = true;
    }
    if (disabled[l]) result[l] = 0;
  }
  return {result, disabled};
}

void SortformerStateUpdater::compressSpkcache(SortformerStreamingState& state) const {
  // Without cache probabilities there is nothing to score, and the cache stays as it is.
  if (!state.spkcachePreds) return;
  const auto L = state.spkcacheLength;
  const auto K = config_.spkcacheLen;
  const auto Z = config_.spkcacheSilFramesPerSpk;
  // Candidate frames per speaker: a capacity of 188 with 3 silence frames gives 188 / 4 − 3 = 44.
  // The rates scale this number, truncated, into the boost counts and the positive-score minimum.
  const auto perSpk = static_cast<float>(K / S - Z);
  const auto strongCount = static_cast<std::int64_t>(config_.strongBoostRate * perSpk);
  const auto weakCount = static_cast<std::int64_t>(config_.weakBoostRate * perSpk);
  const auto minPos = static_cast<std::int64_t>(config_.minPosScoresRate * perSpk);
  const auto& preds = *state.spkcachePreds;

  auto scores = getLogPredScores(preds, L);
  disableLowScores(preds, scores, L, minPos);
  // Frames past the capacity are the ones just moved in from the FIFO.
  for (std::int64_t f = K; f < L; ++f)
    for (std::int64_t s = 0; s < S; ++s)
      scores[static_cast<std::size_t>(f * S + s)] += config_.scoresBoostLatest;
  if (L > 0) {
    // The boosts add up: a frame in both top lists gains ln 4 + ln 2.
    if (strongCount >= 1) boostTopKScores(scores, L, std::min(L, strongCount), ln4);
    if (weakCount >= 1) boostTopKScores(scores, L, std::min(L, weakCount), ln2);
  }
  // Z frames of +infinity per speaker always make the top K, which reserves Z silence slots per
  // speaker.
  scores.insert(scores.end(), static_cast<std::size_t>(Z * S), std::numeric_limits<float>::infinity());
  const auto [indices, disabled] = getTopKIndices(scores, L + Z, K);

  std::vector<float> cache;
  std::vector<float> cachePreds;
  cache.reserve(static_cast<std::size_t>(K * D));
  cachePreds.reserve(static_cast<std::size_t>(K * S));
  // The new cache holds exactly K frames, in the speaker order from getTopKIndices rather than in
  // time order.
  for (std::int64_t j = 0; j < K; ++j) {
    if (disabled[static_cast<std::size_t>(j)]) {
      // Silence slots take the mean silent embedding, padded or cut to D values, with zero
      // probabilities.
      cache.insert(cache.end(), state.meanSilenceEmbedding.begin(), state.meanSilenceEmbedding.end());
      cache.resize(static_cast<std::size_t>((j + 1) * D), 0.0f);
      cachePreds.insert(cachePreds.end(), static_cast<std::size_t>(S), 0.0f);
    } else {
      const auto i = indices[static_cast<std::size_t>(j)];
      cache.insert(cache.end(), state.spkcache.begin() + i * D, state.spkcache.begin() + (i + 1) * D);
      cachePreds.insert(cachePreds.end(), preds.begin() + i * S, preds.begin() + (i + 1) * S);
    }
  }
  state.spkcache = std::move(cache);
  state.spkcacheLength = K;
  state.spkcachePreds = std::move(cachePreds);
}

}  // namespace Sonarch
