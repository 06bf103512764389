/*
 * Stateless helpers for speaker embeddings: cosine distance, quality checks, the closest-candidate
 * search, assignment decisions, creation, exponential blending and raw-history bookkeeping. Inputs
 * come by const reference and results go back as new values (optionals, variants or small
 * structs), leaving callers to apply them. Creation runs validateSpeakerCreation before building
 * the Speaker; updateSpeakerWithSegment chains validation, normalization, appended and
 * updateEmbedding; mergeSpeakers trims the combined histories and hands them to averageEmbeddings.
 * Every log line goes through one lazily built logger.
 */
#include "Sonarch/Diarizer/Clustering/SpeakerUtilities.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "Platform/Foundation/NumberFormatting.hpp"
#include "Sonarch/Diarizer/Offline/Utils/VDSPOperations.hpp"
#include "Sonarch/Shared/AppLogger.hpp"

namespace Sonarch {

namespace {

// Function-local static, built on first use; C++ guarantees it is initialized once even under
// concurrent calls.
const AppLogger& logger() {
  static const AppLogger shared("SpeakerUtilities");
  return shared;
}

constexpr float infinity = std::numeric_limits<float>::infinity();

// Drops at most one entry from the front, the oldest, before appending. Example: capacity 3, [a,
// b, c] plus d gives [b, c, d]; a list already above capacity stays above it by the same amount.
// An empty list always grows, even with capacity 0.
std::vector<RawEmbedding> appended(std::vector<RawEmbedding> list, RawEmbedding entry, std::size_t capacity) {
  if (!list.empty() && list.size() >= capacity) list.erase(list.begin());
  list.push_back(std::move(entry));
  return list;
}

}  // namespace

SpeakerUtilities::SpeakerCreationParams::SpeakerCreationParams(std::string id,
                                                               std::optional<std::string> name,
                                                               float duration, std::vector<float> embedding,
                                                               SpeakerDate createdAt, SpeakerDate updatedAt)
    : id(std::move(id)),
      duration(duration),
      embedding(std::move(embedding)),
      createdAt(createdAt),
      updatedAt(updatedAt) {
  // Reads this->id because the parameter id has already been moved from by the member initializer;
  // a missing name becomes "Speaker <id>".
  this->name = name ? std::move(*name) : "Speaker " + this->id;
}

// Returns 1 minus cosine similarity, in [0, 2]: identical directions give 0, orthogonal 1,
// opposite 2. Any input it cannot measure gives +infinity, which every search treats as no match.
float SpeakerUtilities::cosineDistance(const std::vector<float>& a, const std::vector<float>& b) {
  if (a.size() != b.size() || a.empty()) {
    logger().error("Invalid embeddings: a.count=" + std::to_string(a.size()) +
                   ", b.count=" + std::to_string(b.size()));
    return infinity;
  }
  float dot = 0, na = 0, nb = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    dot += a[i] * b[i];
    na += a[i] * a[i];
    nb += b[i] * b[i];
  }
  // Negated comparisons also catch NaN squared norms.
  if (!(na > 0) || !(nb > 0) || !std::isfinite(na) || !std::isfinite(nb)) {
    logger().warning("Zero magnitude embedding detected");
    return infinity;
  }
  float similarity = 0;
  // Squared norms within 0.001 of 1 mean unit-length inputs, whose dot product already is the
  // cosine; this skips two square roots.
  if (std::fabs(na - 1) <= 0.001f && std::fabs(nb - 1) <= 0.001f) {
    similarity = dot;
  } else {
    const float denominator = std::sqrt(na) * std::sqrt(nb);
    if (!(denominator > 0)) {
      logger().warning("Zero magnitude after normalization guard");
      return infinity;
    }
    similarity = dot / denominator;
  }
  if (std::isnan(similarity)) return infinity;
  // Rounding can push the similarity slightly past ±1; the clamp keeps the distance inside [0, 2].
  return 1.0f - std::clamp(similarity, -1.0f, 1.0f);
}

bool SpeakerUtilities::validateEmbedding(const std::vector<float>& embedding, float minMagnitude) {
  if (embedding.empty()) {
    logger().error("Empty embedding");
    return false;
  }
  // The magnitude test runs first, so a NaN element makes the magnitude NaN and fails with the
  // low-magnitude warning; an infinite element passes it and is caught by the element loop.
  float sum = 0;
  for (float v : embedding) sum += v * v;
  const float magnitude = std::sqrt(sum);
  // Strictly above minMagnitude; the callers in this file pass 0.1.
  if (!(magnitude > minMagnitude)) {
    logger().warning("Low magnitude embedding: " + foundation::formatFloat(magnitude));
    return false;
  }
  for (float v : embedding) {
    if (!std::isfinite(v)) {
      logger().error("Embedding contains NaN or Inf");
      return false;
    }
  }
  return true;
}

SpeakerUtilities::AssignmentDecision SpeakerUtilities::shouldAssignSpeaker(float distance, float duration,
                                                                           const AssignmentConfig& config) {
  // Confidence is simply 1 − distance and is negative for distances above 1.
  const float confidence = 1 - distance;
  // Below 0.2 a match is assigned whatever the segment length; the second flag then needs only
  // minSpeakerDuration.
  if (distance < 0.2f) {
    return {true, duration >= config.minSpeakerDuration, confidence, "Very high confidence match"};
  }
  // Example with maxDistanceForAssignment 0.65 and minSegmentDuration 1: distance 0.5 with 1.5 s
  // assigns, 0.5 with 0.5 s is "Duration too short", 0.7 is "Distance too far" whatever the
  // duration.
  if (distance < config.maxDistanceForAssignment && duration >= config.minSegmentDuration) {
    return {true, duration >= config.minSpeakerDuration && distance <= config.maxDistanceForUpdate,
            confidence, "Sufficient confidence and duration"};
  }
  if (distance >= config.maxDistanceForAssignment) return {false, false, confidence, "Distance too far"};
  return {false, false, confidence, "Duration too short"};
}

SpeakerUtilities::ClosestSpeaker SpeakerUtilities::findClosestSpeaker(
    const std::vector<float>& embedding, const std::vector<std::shared_ptr<Speaker>>& candidates) {
  // Null candidates are skipped; ties keep the earlier candidate and infinite distances never win,
  // so no usable candidate yields nullptr with +infinity.
  ClosestSpeaker best{nullptr, infinity};
  for (const auto& candidate : candidates) {
    if (!candidate) continue;
    const float d = cosineDistance(embedding, candidate->currentEmbedding());
    if (d < best.distance) best = {candidate, d};
  }
  return best;
}

SpeakerUtilities::SpeakerCreationResult SpeakerUtilities::validateSpeakerCreation(
    const std::string& id, const std::optional<std::string>& name, float duration,
    const std::vector<float>& embedding, const AssignmentConfig& config) {
  // Duration is checked before the embedding, so a short segment reports only the duration.
  if (duration < config.minSpeakerDuration) {
    return SpeakerCreationFailure{"Duration " + foundation::formatFloat(duration) + " < minimum " +
                                  foundation::formatFloat(config.minSpeakerDuration)};
  }
  if (!validateEmbedding(embedding, 0.1f))
    return SpeakerCreationFailure{"Invalid embedding: failed quality checks"};
  const auto now = std::chrono::system_clock::now();
  // The stored embedding is the unit-length form, and both dates are the same instant.
  return SpeakerCreationParams(id, name, duration, VDSPOperations::l2Normalize(embedding), now, now);
}

std::shared_ptr<Speaker> SpeakerUtilities::createSpeaker(const std::string& id,
                                                         const std::optional<std::string>& name,
                                                         float duration, const std::vector<float>& embedding,
                                                         const AssignmentConfig& config) {
  auto result = validateSpeakerCreation(id, name, duration, embedding, config);
  if (const auto* failure = std::get_if<SpeakerCreationFailure>(&result)) {
    logger().error("Failed to create speaker: " + failure->reason);
    return nullptr;
  }
  const auto& p = std::get<SpeakerCreationParams>(result);
  return std::make_shared<Speaker>(p.id, p.name, p.embedding, p.duration, p.createdAt, p.updatedAt, false);
}

std::optional<std::vector<float>> SpeakerUtilities::updateEmbedding(const std::vector<float>& current,
                                                                    const std::vector<float>& newEmbedding,
                                                                    float alpha) {
  // Only the new embedding's quality is checked; the current one only has to be non-empty and the
  // same size.
  if (current.empty() || current.size() != newEmbedding.size() || !validateEmbedding(newEmbedding, 0.1f)) {
    logger().error("Invalid embeddings for update");
    return std::nullopt;
  }
  const auto c = VDSPOperations::l2Normalize(current);
  const auto n = VDSPOperations::l2Normalize(newEmbedding);
  std::vector<float> r(c.size());
  // Exponential blend of the unit-length forms, renormalized. Example: alpha 0.9 keeps 90% of the
  // current direction and takes 10% from the new one.
  for (std::size_t i = 0; i < r.size(); ++i) r[i] = alpha * c[i] + (1 - alpha) * n[i];
  return VDSPOperations::l2Normalize(r);
}

std::optional<SpeakerUtilities::RawEmbeddingAppend> SpeakerUtilities::addRawEmbedding(
    const std::vector<RawEmbedding>& list, const std::string& segmentId, const std::vector<float>& embedding,
    SpeakerDate timestamp, std::int64_t maxCapacity) {
  // Validation runs before the capacity check, so an invalid embedding logs a warning even when
  // capacity is 0.
  if (!validateEmbedding(embedding, 0.1f)) {
    logger().warning("Invalid embedding for segment " + segmentId);
    return std::nullopt;
  }
  if (maxCapacity < 1) return std::nullopt;
  // The flag reflects the list before appending: true only when it already held two or more
  // entries.
  const bool recalculate = list.size() > 1;
  return RawEmbeddingAppend{
      appended(list, RawEmbedding(segmentId, embedding, timestamp), static_cast<std::size_t>(maxCapacity)),
      recalculate};
}

SpeakerUtilities::RawEmbeddingRemoval SpeakerUtilities::removeRawEmbedding(
    const std::vector<RawEmbedding>& list, const std::string& segmentId) {
  auto updated = list;
  const auto it = std::find_if(updated.begin(), updated.end(),
                               [&](const RawEmbedding& r) { return r.isSegment(segmentId); });
  // Not found returns an unchanged copy, no removed entry and no recalculation.
  if (it == updated.end()) return {std::move(updated), std::nullopt, false};
  RawEmbedding removed = *it;
  updated.erase(it);
  // Recalculation is asked for only if something remains to recompute from.
  const bool recalculate = !updated.empty();
  return {std::move(updated), std::move(removed), recalculate};
}

std::optional<SpeakerUtilities::SpeakerUpdateResult> SpeakerUtilities::updateSpeakerWithSegment(
    const std::vector<float>& currentMainEmbedding, const std::vector<RawEmbedding>& currentRawEmbeddings,
    float currentDuration, float segmentDuration, const std::vector<float>& segmentEmbedding,
    const std::string& segmentId, float alpha, float minSegmentDuration) {
  // The negated comparison also rejects a NaN duration.
  if (!(segmentDuration >= minSegmentDuration)) return std::nullopt;
  if (!validateEmbedding(segmentEmbedding, 0.1f)) return std::nullopt;
  const auto normalized = VDSPOperations::l2Normalize(segmentEmbedding);
  const auto now = std::chrono::system_clock::now();
  if (!validateEmbedding(normalized, 0.1f)) {
    logger().warning("Invalid embedding for segment " + segmentId);
    return std::nullopt;
  }
  SpeakerUpdateResult result;
  result.shouldRecalculate = currentRawEmbeddings.size() > 1;
  // The raw history keeps the normalized embedding, stamped now and capped at
  // Speaker::rawHistoryCapacity.
  result.updatedRawEmbeddings =
      appended(currentRawEmbeddings, RawEmbedding(segmentId, normalized, now), Speaker::rawHistoryCapacity);
  // May be empty when the current embedding is empty or of another size; the history and duration
  // are still returned.
  result.updatedMainEmbedding = updateEmbedding(currentMainEmbedding, normalized, alpha);
  result.updatedDuration = currentDuration + segmentDuration;
  return result;
}

SpeakerUtilities::SpeakerMerge SpeakerUtilities::mergeSpeakers(const std::vector<RawEmbedding>& speaker1Raw,
                                                               float speaker1Duration,
                                                               const std::vector<RawEmbedding>& speaker2Raw,
                                                               float speaker2Duration,
                                                               std::int64_t maxCapacity) {
  std::vector<RawEmbedding> combined = speaker1Raw;
  combined.insert(combined.end(), speaker2Raw.begin(), speaker2Raw.end());
  const auto capacity = static_cast<std::size_t>(std::max<std::int64_t>(0, maxCapacity));
  // Over capacity, the newest entries are kept. Example: capacity 3, timestamps [1, 4] and [2, 3]
  // combine to [1, 4, 2, 3], sort to [4, 3, 2, 1], trim to [4, 3, 2] and reverse to [2, 3, 4].
  // Under capacity the order stays speaker 1's entries then speaker 2's. A negative capacity
  // counts as 0 and empties a non-empty list.
  if (combined.size() > capacity) {
    // Stable sort: equal timestamps keep speaker 1's entries ahead of speaker 2's.
    std::stable_sort(combined.begin(), combined.end(),
                     [](const RawEmbedding& a, const RawEmbedding& b) { return a.timestamp > b.timestamp; });
    combined.erase(combined.begin() + static_cast<std::ptrdiff_t>(capacity), combined.end());
    // Stored oldest first, so that the capacity rule of a later append drops the oldest.
    std::reverse(combined.begin(), combined.end());
  }
  std::vector<std::vector<float>> embeddings;
  for (const auto& r : combined) embeddings.push_back(r.embedding);
  SpeakerMerge merge;
  // The main embedding is the plain unweighted average of the kept raw entries, or empty if none
  // remain; the durations are summed from the inputs, not from the kept entries.
  merge.newMainEmbedding = averageEmbeddings(embeddings);
  merge.mergedRaw = std::move(combined);
  merge.mergedDuration = speaker1Duration + speaker2Duration;
  return merge;
}

std::optional<std::vector<float>> SpeakerUtilities::averageEmbeddings(
    const std::vector<std::vector<float>>& embeddings) {
  // The first embedding fixes the dimension, so used is at least 1 and the division below never
  // divides by zero; entries of another size are skipped.
  if (embeddings.empty() || embeddings.front().empty()) return std::nullopt;
  const std::size_t d = embeddings.front().size();
  std::vector<float> sum(d, 0.0f);
  std::size_t used = 0;
  for (const auto& e : embeddings) {
    if (e.size() != d) continue;
    for (std::size_t i = 0; i < d; ++i) sum[i] += e[i];
    ++used;
  }
  for (auto& v : sum) v /= static_cast<float>(used);
  return VDSPOperations::l2Normalize(sum);
}

}  // namespace Sonarch
