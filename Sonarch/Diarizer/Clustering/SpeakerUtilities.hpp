#pragma once
// Pure operations on speaker embeddings and records: the cosine distance the registry compares with, the
// quality check of an embedding, the assignment rule, speaker creation, the exponential embedding update,
// the bounded raw-embedding history and the merge of two histories. Nothing here keeps state; messages go
// to one shared logger (category "SpeakerUtilities").

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "Sonarch/Diarizer/Clustering/Speaker.hpp"

namespace Sonarch {

struct SpeakerUtilities {
  struct AssignmentConfig {
    float maxDistanceForAssignment = 0.65f;
    float maxDistanceForUpdate = 0.45f;
    float minSpeakerDuration = 4.0f;
    float minSegmentDuration = 1.0f;

    // Desktop and handheld presets; `current` is the desktop one.
    static AssignmentConfig desktop() { return {0.65f, 0.45f, 4.0f, 1.0f}; }
    static AssignmentConfig handheld() { return {0.55f, 0.45f, 4.0f, 1.0f}; }
    static AssignmentConfig current() { return desktop(); }
  };

  struct AssignmentDecision {
    bool shouldAssign = false;
    bool shouldUpdate = false;
    float confidence = 0;
    std::string reason;
  };

  struct SpeakerCreationParams {
    SpeakerCreationParams(std::string id, std::optional<std::string> name, float duration,
                          std::vector<float> embedding, SpeakerDate createdAt, SpeakerDate updatedAt);
    std::string id;
    std::string name;
    float duration = 0;
    std::vector<float> embedding;
    SpeakerDate createdAt;
    SpeakerDate updatedAt;
  };

  struct SpeakerCreationFailure {
    std::string reason;
  };
  using SpeakerCreationResult = std::variant<SpeakerCreationParams, SpeakerCreationFailure>;

  struct SpeakerUpdateResult {
    std::optional<std::vector<float>> updatedMainEmbedding;
    std::vector<RawEmbedding> updatedRawEmbeddings;
    float updatedDuration = 0;
    bool shouldRecalculate = false;
  };

  struct RawEmbeddingAppend {
    std::vector<RawEmbedding> updated;
    bool shouldRecalculate = false;
  };
  struct RawEmbeddingRemoval {
    std::vector<RawEmbedding> updated;
    std::optional<RawEmbedding> removed;
    bool shouldRecalculate = false;
  };
  struct SpeakerMerge {
    std::vector<RawEmbedding> mergedRaw;
    float mergedDuration = 0;
    std::optional<std::vector<float>> newMainEmbedding;
  };
  struct ClosestSpeaker {
    std::shared_ptr<Speaker> speaker;
    float distance = 0;
  };

  // 1 - cosine similarity, in [0, 2]; +infinity (with a log line) for different or zero lengths, a zero or
  // non-finite magnitude.
  static float cosineDistance(const std::vector<float>& a, const std::vector<float>& b);
  // Not empty, magnitude above minMagnitude, every value finite.
  static bool validateEmbedding(const std::vector<float>& embedding, float minMagnitude = 0.1f);
  static AssignmentDecision shouldAssignSpeaker(float distance, float duration,
                                                const AssignmentConfig& config);
  static ClosestSpeaker findClosestSpeaker(const std::vector<float>& embedding,
                                           const std::vector<std::shared_ptr<Speaker>>& candidates);
  static SpeakerCreationResult validateSpeakerCreation(const std::string& id,
                                                       const std::optional<std::string>& name, float duration,
                                                       const std::vector<float>& embedding,
                                                       const AssignmentConfig& config);
  static std::shared_ptr<Speaker> createSpeaker(const std::string& id, const std::optional<std::string>& name,
                                                float duration, const std::vector<float>& embedding,
                                                const AssignmentConfig& config);
  // alpha weighs the old embedding; nullopt for an empty or mismatched current or an invalid new one.
  static std::optional<std::vector<float>> updateEmbedding(const std::vector<float>& current,
                                                           const std::vector<float>& newEmbedding,
                                                           float alpha);
  // nullopt for an invalid embedding or a capacity below 1.
  static std::optional<RawEmbeddingAppend> addRawEmbedding(const std::vector<RawEmbedding>& list,
                                                           const std::string& segmentId,
                                                           const std::vector<float>& embedding,
                                                           SpeakerDate timestamp, std::int64_t maxCapacity);
  static RawEmbeddingRemoval removeRawEmbedding(const std::vector<RawEmbedding>& list,
                                                const std::string& segmentId);
  static std::optional<SpeakerUpdateResult> updateSpeakerWithSegment(
      const std::vector<float>& currentMainEmbedding, const std::vector<RawEmbedding>& currentRawEmbeddings,
      float currentDuration, float segmentDuration, const std::vector<float>& segmentEmbedding,
      const std::string& segmentId, float alpha, float minSegmentDuration);
  // Beyond the capacity the newest entries are kept, stored oldest first; a negative capacity counts as 0.
  static SpeakerMerge mergeSpeakers(const std::vector<RawEmbedding>& speaker1Raw, float speaker1Duration,
                                    const std::vector<RawEmbedding>& speaker2Raw, float speaker2Duration,
                                    std::int64_t maxCapacity);
  static std::optional<std::vector<float>> averageEmbeddings(
      const std::vector<std::vector<float>>& embeddings);
};

}  // namespace Sonarch
