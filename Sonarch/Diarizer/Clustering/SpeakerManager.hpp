#pragma once
// The online diarizer's speaker registry: speaker ids -> shared Speaker records. It assigns each segment
// embedding to its closest known speaker or founds a new one, numbers new speakers, imports known ones,
// curates the database (permanence, merges, removals, reset) and answers queries.
//
// Reads run in parallel and every change runs alone (a std::shared_mutex); the four thresholds are atomics
// and may be changed from any thread; the records handed out carry their own lock (Speaker).

#include <atomic>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "Sonarch/Diarizer/Clustering/Speaker.hpp"
#include "Sonarch/Shared/AppLogger.hpp"

namespace Sonarch {

class SpeakerManager {
 public:
  static constexpr std::size_t embeddingSize = 256;

  struct Match {
    std::optional<std::string> id;
    float distance = std::numeric_limits<float>::infinity();
  };
  struct MergeablePair {
    std::string speakerToMerge;
    std::string destination;
  };
  struct GlobalStats {
    std::int64_t totalSpeakers = 0;
    float totalDuration = 0;
    float averageConfidence = 0;
    std::int64_t speakersWithHistory = 0;
  };

  SpeakerManager(float speakerThreshold = 0.65f, float embeddingThreshold = 0.45f,
                 float minSpeechDuration = 1.0f, float minEmbeddingUpdateDuration = 2.0f);

  float speakerThreshold() const { return speakerThreshold_.load(); }
  void setSpeakerThreshold(float value) { speakerThreshold_.store(value); }
  float embeddingThreshold() const { return embeddingThreshold_.load(); }
  void setEmbeddingThreshold(float value) { embeddingThreshold_.store(value); }
  float minSpeechDuration() const { return minSpeechDuration_.load(); }
  void setMinSpeechDuration(float value) { minSpeechDuration_.store(value); }
  float minEmbeddingUpdateDuration() const { return minEmbeddingUpdateDuration_.load(); }
  void setMinEmbeddingUpdateDuration(float value) { minEmbeddingUpdateDuration_.store(value); }

  // Imported speakers are stored as copies of the given records. Speakers whose embedding is not 256 values
  // long, holds a value that is not finite, or whose numeric id is the largest 64-bit value (it would leave
  // no number for the next speaker) are skipped with a warning.
  void initializeKnownSpeakers(const std::vector<std::shared_ptr<Speaker>>& speakers,
                               SpeakerInitializationMode mode = SpeakerInitializationMode::skip,
                               bool preserveIfPermanent = true);

  // The matched or new speaker, or nullptr: wrong size, a value that is not finite, no match and too short,
  // or no speaker number left. `confidence` and `newName` take no part in any decision.
  std::shared_ptr<Speaker> assignSpeaker(const std::vector<float>& embedding, float speechDuration,
                                         float confidence = 1.0f,
                                         std::optional<float> speakerThreshold = std::nullopt,
                                         const std::optional<std::string>& newName = std::nullopt);

  Match findSpeaker(const std::vector<float>& embedding,
                    std::optional<float> speakerThreshold = std::nullopt) const;
  std::vector<std::pair<std::string, float>> findMatchingSpeakers(
      const std::vector<float>& embedding, std::optional<float> speakerThreshold = std::nullopt) const;
  // The predicate runs inside the read section and must not call the registry.
  std::vector<std::string> findSpeakers(const std::function<bool(const Speaker&)>& predicate) const;

  void makeSpeakerPermanent(const std::string& id);
  void revokePermanence(const std::string& id);
  void resetPermanentFlags();
  void mergeSpeaker(const std::string& source, const std::string& destination,
                    const std::optional<std::string>& mergedName = std::nullopt, bool stopIfPermanent = true);
  std::vector<MergeablePair> findMergeablePairs(std::optional<float> speakerThreshold = std::nullopt,
                                                bool excludeIfBothPermanent = true) const;
  void removeSpeaker(const std::string& id, bool keepIfPermanent = true);
  void removeSpeakersInactive(SpeakerDate since, bool keepIfPermanent = true);
  void removeSpeakersInactive(double seconds, bool keepIfPermanent = true);
  void removeSpeakers(const std::function<bool(const Speaker&)>& predicate, bool keepIfPermanent = true);
  void reset(bool keepIfPermanent = false);

  bool hasSpeaker(const std::string& id) const;
  std::size_t speakerCount() const;
  // Sorted by plain string comparison: "1", "10", "2".
  std::vector<std::string> speakerIds() const;
  std::vector<std::string> permanentSpeakerIds() const;
  std::map<std::string, std::shared_ptr<Speaker>> getAllSpeakers() const;
  std::vector<std::shared_ptr<Speaker>> getSpeakerList() const;
  std::shared_ptr<Speaker> getSpeaker(const std::string& id) const;

  // The given record's values are stored (its name is not, and the object itself never is).
  void upsertSpeaker(const Speaker& speaker);
  // An id whose numeric value is the largest 64-bit value is refused with a warning.
  void upsertSpeaker(const std::string& id, const std::vector<float>& currentEmbedding, float duration,
                     const std::vector<RawEmbedding>& rawEmbeddings, std::int64_t updateCount,
                     std::optional<SpeakerDate> createdAt = std::nullopt,
                     std::optional<SpeakerDate> updatedAt = std::nullopt, bool isPermanent = false);

  bool reassignSegment(const std::string& segmentId, const std::string& from, const std::string& to);
  std::vector<std::string> getCurrentSpeakerNames() const;
  GlobalStats getGlobalSpeakerStats() const;

  std::int64_t nextSpeakerId() const;
  std::int64_t highestSpeakerId() const;

 private:
  using Map = std::unordered_map<std::string, std::shared_ptr<Speaker>>;

  // Closest speaker in map order; the first of equal distances wins; +infinity never wins.
  std::pair<const Speaker*, float> closestLocked(const std::vector<float>& embedding) const;
  void updateExistingSpeakerLocked(Speaker& speaker, const std::vector<float>& embedding, float duration,
                                   float distance);
  std::shared_ptr<Speaker> createNewSpeakerLocked(const std::vector<float>& embedding, float duration,
                                                  float distanceToClosest);
  void raiseCountersLocked(std::int64_t numericId);
  std::vector<std::string> sortedIdsLocked(bool permanentOnly) const;
  void resetLocked(bool keepIfPermanent);

  AppLogger logger_;
  mutable std::shared_mutex mutex_;
  Map speakerDatabase_;
  std::int64_t nextSpeakerId_ = 1;
  std::int64_t highestSpeakerId_ = 0;
  std::atomic<float> speakerThreshold_;
  std::atomic<float> embeddingThreshold_;
  std::atomic<float> minSpeechDuration_;
  std::atomic<float> minEmbeddingUpdateDuration_;
};

}  // namespace Sonarch
