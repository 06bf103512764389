/*
 * Keeps a registry of speakers keyed by string id, each a shared Speaker record, and decides for
 * each valid 256-value embedding whether it belongs to the closest stored speaker or founds a new
 * numbered one. assignSpeaker normalizes the embedding and asks closestLocked for the nearest
 * record; then either updateExistingSpeakerLocked or createNewSpeakerLocked runs, all under one
 * exclusive lock. Two counters, the next number to hand out and the highest number seen, are
 * raised whenever a numeric id enters the map and are recomputed on reset. Methods ending in
 * Locked expect mutex_ to be held already; the public ones take it themselves, shared for reads
 * and exclusive for changes.
 */
#include "Sonarch/Diarizer/Clustering/SpeakerManager.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <stdexcept>

#include "Platform/Foundation/NumberFormatting.hpp"
#include "Platform/Foundation/Uuid.hpp"
#include "Sonarch/Diarizer/Clustering/SpeakerUtilities.hpp"
#include "Sonarch/Diarizer/Offline/Utils/VDSPOperations.hpp"

namespace Sonarch {

namespace {

// An id with this numeric value is refused on import and upsert, because a speaker numbered so
// would leave nextSpeakerId_ no higher value to move to.
constexpr std::int64_t largestId = std::numeric_limits<std::int64_t>::max();
constexpr float infinity = std::numeric_limits<float>::infinity();

// True for an empty vector as well; used to refuse NaN or Inf before any distance is computed.
bool allFinite(const std::vector<float>& values) {
  return std::all_of(values.begin(), values.end(), [](float v) { return std::isfinite(v); });
}

// snprintf cuts output longer than 63 characters; the fixed formats used here stay far below that.
std::string formatFixed(const char* format, double value) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, format, value);
  return buffer;
}

}  // namespace

// The four limits live in atomics, so their setters and readers need not take mutex_.
SpeakerManager::SpeakerManager(float speakerThreshold, float embeddingThreshold, float minSpeechDuration,
                               float minEmbeddingUpdateDuration)
    : logger_("SpeakerManager"),
      speakerThreshold_(speakerThreshold),
      embeddingThreshold_(embeddingThreshold),
      minSpeechDuration_(minSpeechDuration),
      minEmbeddingUpdateDuration_(minEmbeddingUpdateDuration) {}

// The counters are plain integers guarded by mutex_, so even a read takes the shared lock.
std::int64_t SpeakerManager::nextSpeakerId() const {
  std::shared_lock lock(mutex_);
  return nextSpeakerId_;
}

std::int64_t SpeakerManager::highestSpeakerId() const {
  std::shared_lock lock(mutex_);
  return highestSpeakerId_;
}

// Only ever raises: next becomes at least numericId + 1 and highest at least numericId. Example:
// with next 3, importing id "7" gives next 8 and highest 7, and a later "5" changes neither. At
// largestId the +1 is skipped, so the counter cannot overflow.
void SpeakerManager::raiseCountersLocked(std::int64_t numericId) {
  highestSpeakerId_ = std::max(highestSpeakerId_, numericId);
  if (numericId < largestId) nextSpeakerId_ = std::max(nextSpeakerId_, numericId + 1);
}

// ------------------------------------------------------------------------------------------------- import

void SpeakerManager::initializeKnownSpeakers(const std::vector<std::shared_ptr<Speaker>>& speakers,
                                             SpeakerInitializationMode mode, bool preserveIfPermanent) {
  // Reset runs under its own exclusive lock before this one is taken; with preserveIfPermanent
  // only permanent entries survive it, and those are then protected from being overwritten below.
  if (mode == SpeakerInitializationMode::reset) reset(preserveIfPermanent);
  std::unique_lock lock(mutex_);
  // Highest numeric id among the speakers actually stored, overwritten or merged in this call.
  std::int64_t m = 0;
  for (const auto& s : speakers) {
    if (!s) continue;
    // Both checks use the record's current embedding; its raw history is not inspected.
    const auto embedding = s->currentEmbedding();
    const auto& id = s->id();
    if (embedding.size() != embeddingSize) {
      logger_.warning("Skipping speaker " + id +
                      " - invalid embedding size: " + std::to_string(embedding.size()));
      continue;
    }
    if (!allFinite(embedding)) {
      logger_.warning("Skipping speaker " + id + " - embedding contains NaN or Inf");
      continue;
    }
    // Non-numeric ids are accepted but never affect the counters.
    const auto numeric = numericSpeakerId(id);
    if (numeric && *numeric == largestId) {
      logger_.warning("Skipping speaker " + id + " - id leaves no number for new speakers");
      continue;
    }
    const auto existing = speakerDatabase_.find(id);
    if (existing == speakerDatabase_.end()) {
      speakerDatabase_[id] = s;  // the caller's record itself: the registry shares its records
    } else {
      Speaker& old = *existing->second;
      // The incoming record's permanence plays no part; only the stored one counts, and only when
      // preserveIfPermanent is set.
      const bool protectedOld = old.isPermanent() && preserveIfPermanent;
      switch (mode) {
        case SpeakerInitializationMode::reset:
        case SpeakerInitializationMode::overwrite:
          if (protectedOld) {
            logger_.warning("Failed to overwrite Speaker " + id + " because it is permanent. Skipping");
            continue;
          }
          logger_.warning("Speaker " + id + " is already initialized. Overwriting old speaker.");
          // The old record leaves the map; anyone still holding it keeps an object the registry no
          // longer updates.
          existing->second = s;
          break;
        case SpeakerInitializationMode::merge:
          if (protectedOld) {
            logger_.warning("Failed to merge Speaker " + id + " into Speaker " + old.id() +
                            " because the existing speaker is permanent. Skipping");
            continue;
          }
          logger_.warning("Speaker " + id + " is already initialized. Merging with old speaker.");
          // The incoming record is folded into the stored one, which stays in the map under the
          // same id; the incoming name is offered for the merged speaker.
          old.mergeWith(*s, s->name());
          break;
        case SpeakerInitializationMode::skip:
          logger_.warning("Speaker " + id + " is already initialized. Skipping new speaker.");
          continue;
      }
    }
    // Reached only by stored, overwritten or merged speakers, because every skip continues the
    // loop first, so the counters follow what the map holds.
    if (numeric) m = std::max(m, *numeric);
    // In merge mode this counts the incoming record's raw embeddings, not the merged result.
    logger_.info("Initialized known speaker: " + id + " with " + std::to_string(s->rawEmbeddings().size()) +
                 " raw embeddings");
  }
  // With no numeric ids m stays 0, which leaves highest unchanged and keeps next at least 1.
  raiseCountersLocked(m);
  logger_.info("Initialized with " + std::to_string(speakerDatabase_.size()) +
               " known speakers, next ID will be: " + std::to_string(nextSpeakerId_));
}

// --------------------------------------------------------------------------------------------- assignment

std::pair<const Speaker*, float> SpeakerManager::closestLocked(const std::vector<float>& embedding) const {
  // An empty map returns nullptr paired with +infinity, which callers treat as no match.
  const Speaker* best = nullptr;
  float bestDistance = infinity;
  for (const auto& [id, speaker] : speakerDatabase_) {
    const float d = SpeakerUtilities::cosineDistance(embedding, speaker->currentEmbedding());
    if (d < bestDistance) {
      bestDistance = d;
      best = speaker.get();
    }
  }
  return {best, bestDistance};
}

std::shared_ptr<Speaker> SpeakerManager::assignSpeaker(const std::vector<float>& embedding,
                                                       float speechDuration, float /*confidence*/,
                                                       std::optional<float> speakerThreshold,
                                                       const std::optional<std::string>& /*newName*/) {
  // Checked before locking; this nullptr differs from the other nullptr results only in the error
  // log.
  if (embedding.size() != embeddingSize) {
    logger_.error("Invalid embedding size: " + std::to_string(embedding.size()));
    return nullptr;
  }
  if (!allFinite(embedding)) {
    logger_.error("Embedding contains NaN or Inf");
    return nullptr;
  }
  // Normalized outside the lock so the exclusive section stays short; distances then take the
  // dot-product path of cosineDistance when stored embeddings are unit length too.
  const auto e = VDSPOperations::l2Normalize(embedding);
  // A per-call threshold overrides the stored one for this call only; the atomic is read once, so
  // a concurrent setter cannot change it mid-decision.
  const float t = speakerThreshold.value_or(speakerThreshold_.load());
  // Search, update and creation share one exclusive section, so the closest match cannot go stale
  // before it is acted on.
  std::unique_lock lock(mutex_);
  const auto [best, distance] = closestLocked(e);
  // Strictly below the threshold: with the default 0.65, a distance of 0.5 matches while exactly
  // 0.65 does not. An empty map gives infinity and falls through.
  if (best && distance < t) {
    // closestLocked hands back a raw pointer; the map lookup recovers the shared pointer to
    // return, and the entry still exists because the lock has been held throughout.
    const auto stored = speakerDatabase_.at(best->id());
    updateExistingSpeakerLocked(*stored, e, speechDuration, distance);
    return stored;
  }
  // Unmatched segments shorter than minSpeechDuration found no speaker; with the default 1.0, an
  // unmatched 0.8 s segment yields nullptr.
  if (speechDuration >= minSpeechDuration_.load()) return createNewSpeakerLocked(e, speechDuration, distance);
  logger_.debug("Audio segment too short (" + foundation::formatFloat(speechDuration) +
                "s) to create new speaker");
  return nullptr;
}

void SpeakerManager::updateExistingSpeakerLocked(Speaker& speaker, const std::vector<float>& embedding,
                                                 float duration, float distance) {
  // Two tiers: a close match (below embeddingThreshold, default 0.45) also refines the stored
  // embedding, tagged with a fresh UUID as its segment id; a looser one only adds its duration.
  // Example with defaults: distance 0.3 refines, 0.5 only counts time.
  if (distance < embeddingThreshold_.load()) {
    speaker.updateMainEmbedding(duration, embedding, foundation::makeUuid(), 0.9f);
  } else {
    speaker.addDuration(duration);
  }
}

std::shared_ptr<Speaker> SpeakerManager::createNewSpeakerLocked(const std::vector<float>& embedding,
                                                                float duration, float distanceToClosest) {
  // Both the stored main embedding and the first raw entry use this normalized copy.
  const auto normalized = VDSPOperations::l2Normalize(embedding);
  // Ids are the decimal form of the next counter value: next 3 gives id "3" and name "Speaker 3".
  const std::string id = std::to_string(nextSpeakerId_);
  if (speakerDatabase_.count(id)) {
    // Only when the numbers ran out at the 64-bit limit.
    logger_.error("No speaker number left for a new speaker");
    return nullptr;
  }
  // Raising with the id just used moves next to 4 and highest to at least 3 in that example; at
  // largestId next stays where it is.
  raiseCountersLocked(nextSpeakerId_);
  auto speaker =
      std::make_shared<Speaker>(id, "Speaker " + id, normalized, duration, std::nullopt, std::nullopt, false);
  speaker->addRawEmbedding(
      RawEmbedding(foundation::makeUuid(), normalized, std::chrono::system_clock::now()));
  speakerDatabase_[id] = speaker;
  logger_.info("Created new speaker " + id +
               " (distance to closest: " + foundation::formatFloat(distanceToClosest) + ")");
  return speaker;
}

// ------------------------------------------------------------------------------------------------ lookups

SpeakerManager::Match SpeakerManager::findSpeaker(const std::vector<float>& embedding,
                                                  std::optional<float> speakerThreshold) const {
  // Unlike assignSpeaker this does not normalize the input and accepts a distance equal to the
  // threshold; cosineDistance divides by the norms when either side is not unit length.
  const float t = speakerThreshold.value_or(speakerThreshold_.load());
  std::shared_lock lock(mutex_);
  const auto [best, distance] = closestLocked(embedding);
  // A default Match (no id, infinite distance) means nothing was close enough, including when the
  // map is empty.
  if (best && distance <= t) return {best->id(), distance};
  return {};
}

std::vector<std::pair<std::string, float>> SpeakerManager::findMatchingSpeakers(
    const std::vector<float>& embedding, std::optional<float> speakerThreshold) const {
  // Every speaker within the threshold (inclusive) is listed, not only the closest one.
  const float t = speakerThreshold.value_or(speakerThreshold_.load());
  std::vector<std::pair<std::string, float>> matches;
  std::shared_lock lock(mutex_);
  for (const auto& [id, speaker] : speakerDatabase_) {
    const float d = SpeakerUtilities::cosineDistance(embedding, speaker->currentEmbedding());
    // Malformed stored embeddings give infinity and stay out unless the threshold itself is
    // infinite.
    if (d <= t) matches.emplace_back(id, d);
  }
  // Closest first; the stable sort keeps equal distances in the map's unspecified iteration order.
  std::stable_sort(matches.begin(), matches.end(),
                   [](const auto& a, const auto& b) { return a.second < b.second; });
  return matches;
}

std::vector<std::string> SpeakerManager::findSpeakers(
    const std::function<bool(const Speaker&)>& predicate) const {
  // Result order follows the unordered map and is not sorted.
  std::vector<std::string> ids;
  std::shared_lock lock(mutex_);
  for (const auto& [id, speaker] : speakerDatabase_) {
    if (predicate(*speaker)) ids.push_back(id);
  }
  return ids;
}

bool SpeakerManager::hasSpeaker(const std::string& id) const {
  std::shared_lock lock(mutex_);
  return speakerDatabase_.count(id) > 0;
}

std::size_t SpeakerManager::speakerCount() const {
  std::shared_lock lock(mutex_);
  return speakerDatabase_.size();
}

// Plain string order, shared by speakerIds and permanentSpeakerIds.
std::vector<std::string> SpeakerManager::sortedIdsLocked(bool permanentOnly) const {
  std::vector<std::string> ids;
  for (const auto& [id, speaker] : speakerDatabase_) {
    if (!permanentOnly || speaker->isPermanent()) ids.push_back(id);
  }
  std::sort(ids.begin(), ids.end());
  return ids;
}

std::vector<std::string> SpeakerManager::speakerIds() const {
  std::shared_lock lock(mutex_);
  return sortedIdsLocked(false);
}

std::vector<std::string> SpeakerManager::permanentSpeakerIds() const {
  std::shared_lock lock(mutex_);
  return sortedIdsLocked(true);
}

// The std::map orders by id string; its shared pointers refer to the registry's live records, so
// changes made through them reach the registry.
std::map<std::string, std::shared_ptr<Speaker>> SpeakerManager::getAllSpeakers() const {
  std::shared_lock lock(mutex_);
  return {speakerDatabase_.begin(), speakerDatabase_.end()};
}

// Same live records as getAllSpeakers, in unordered map order.
std::vector<std::shared_ptr<Speaker>> SpeakerManager::getSpeakerList() const {
  std::vector<std::shared_ptr<Speaker>> list;
  std::shared_lock lock(mutex_);
  for (const auto& [id, speaker] : speakerDatabase_) list.push_back(speaker);
  return list;
}

// A missing id yields nullptr rather than throwing.
std::shared_ptr<Speaker> SpeakerManager::getSpeaker(const std::string& id) const {
  std::shared_lock lock(mutex_);
  const auto it = speakerDatabase_.find(id);
  return it == speakerDatabase_.end() ? nullptr : it->second;
}

// ------------------------------------------------------------------------------------------------- upsert

void SpeakerManager::upsertSpeaker(const Speaker& speaker) {
  upsertSpeaker(speaker.id(), speaker.currentEmbedding(), speaker.duration(), speaker.rawEmbeddings(),
                speaker.updateCount(), speaker.createdAt(), speaker.updatedAt(), speaker.isPermanent());
}

void SpeakerManager::upsertSpeaker(const std::string& id, const std::vector<float>& currentEmbedding,
                                   float duration, const std::vector<RawEmbedding>& rawEmbeddings,
                                   std::int64_t updateCount, std::optional<SpeakerDate> createdAt,
                                   std::optional<SpeakerDate> updatedAt, bool isPermanent) {
  // Checked before locking, because refusing needs no access to the map.
  const auto numeric = numericSpeakerId(id);
  if (numeric && *numeric == largestId) {
    logger_.warning("Refusing speaker " + id + " - id leaves no number for new speakers");
    return;
  }
  std::unique_lock lock(mutex_);
  const auto now = std::chrono::system_clock::now();
  const auto existing = speakerDatabase_.find(id);
  // An existing record is changed in place, so every holder of its shared pointer sees the new
  // values; createdAt is ignored for it.
  if (existing != speakerDatabase_.end()) {
    Speaker& s = *existing->second;
    s.setCurrentEmbedding(currentEmbedding);
    s.setDuration(duration);
    s.setRawEmbeddings(rawEmbeddings);
    s.setUpdateCount(updateCount);
    // A missing updatedAt means the update happened now.
    s.setUpdatedAt(updatedAt.value_or(now));
    // Permanence can be granted here but not revoked: a stored true survives an incoming false.
    s.setIsPermanent(s.isPermanent() || isPermanent);
    logger_.info("Updated existing speaker: " + id);
    return;
  }
  // New records take the given dates or now, and no name is passed.
  auto s = std::make_shared<Speaker>(id, std::nullopt, currentEmbedding, duration, createdAt.value_or(now),
                                     updatedAt.value_or(now), isPermanent);
  s->setRawEmbeddings(rawEmbeddings);
  s->setUpdateCount(updateCount);
  speakerDatabase_[id] = std::move(s);
  // Counters move only on insertion; updating an existing id leaves them as they were.
  if (numeric) raiseCountersLocked(*numeric);
  logger_.info("Inserted new speaker: " + id);
}

// -------------------------------------------------------------------------------------------- maintenance

void SpeakerManager::makeSpeakerPermanent(const std::string& id) {
  // Permanence shields a speaker from the keep, preserve and stop options of removal, reset,
  // merging and import; it does not stop assignSpeaker from updating it.
  std::unique_lock lock(mutex_);
  const auto it = speakerDatabase_.find(id);
  if (it == speakerDatabase_.end()) {
    logger_.warning("Failed to mark speaker " + id + " as permanent (speaker not found).");
    return;
  }
  logger_.info("Marking speaker " + id + " as permanent.");
  it->second->setIsPermanent(true);
}

void SpeakerManager::revokePermanence(const std::string& id) {
  std::unique_lock lock(mutex_);
  const auto it = speakerDatabase_.find(id);
  if (it == speakerDatabase_.end()) {
    logger_.warning("Failed to revoke permanence from speaker " + id + " (speaker not found).");
    return;
  }
  logger_.info("Revoking permanence from speaker " + id + ".");
  it->second->setIsPermanent(false);
}

// Afterwards every speaker can be removed, reset away or merged, since none is permanent.
void SpeakerManager::resetPermanentFlags() {
  std::unique_lock lock(mutex_);
  for (auto& [id, speaker] : speakerDatabase_) speaker->setIsPermanent(false);
}

void SpeakerManager::mergeSpeaker(const std::string& source, const std::string& destination,
                                  const std::optional<std::string>& mergedName, bool stopIfPermanent) {
  // Merging a speaker into itself would erase it after the merge, so equal ids return at once.
  if (source == destination) return;
  std::unique_lock lock(mutex_);
  const auto from = speakerDatabase_.find(source);
  const auto to = speakerDatabase_.find(destination);
  // A missing id on either side is ignored without a log.
  if (from == speakerDatabase_.end() || to == speakerDatabase_.end()) return;
  // Only the source's permanence can stop the merge; a permanent destination still absorbs the
  // source.
  if (stopIfPermanent && from->second->isPermanent()) return;
  to->second->mergeWith(*from->second, mergedName);
  // The source leaves the map; holders of its shared pointer keep an object the registry no longer
  // tracks. The counters are not lowered.
  speakerDatabase_.erase(from);
}

std::vector<SpeakerManager::MergeablePair> SpeakerManager::findMergeablePairs(
    std::optional<float> speakerThreshold, bool excludeIfBothPermanent) const {
  const float t = speakerThreshold.value_or(speakerThreshold_.load());
  std::vector<MergeablePair> pairs;
  std::shared_lock lock(mutex_);
  // Raw pointers stay valid for the loop because the shared lock blocks every removal meanwhile.
  std::vector<const Speaker*> speakers;
  for (const auto& [id, speaker] : speakerDatabase_) speakers.push_back(speaker.get());
  // Each unordered pair is tested once, n(n-1)/2 distance computations; pair order follows map
  // iteration.
  for (std::size_t i = 0; i < speakers.size(); ++i) {
    for (std::size_t j = i + 1; j < speakers.size(); ++j) {
      const Speaker& a = *speakers[i];
      const Speaker& b = *speakers[j];
      if (excludeIfBothPermanent && a.isPermanent() && b.isPermanent()) {
        logger_.info("findMergeablePairs: Skipping " + a.id() + " and " + b.id() + " as both are permanent");
        continue;
      }
      // Strict threshold, as in assignSpeaker.
      if (SpeakerUtilities::cosineDistance(a.currentEmbedding(), b.currentEmbedding()) < t) {
        // The permanent side, if any, becomes the destination: b permanent means a merges into b;
        // otherwise b merges into a, so with a permanent and b not, b goes into a, and with
        // neither permanent, b goes into a as well.
        if (b.isPermanent()) {
          pairs.push_back({a.id(), b.id()});
        } else {
          pairs.push_back({b.id(), a.id()});
        }
      }
    }
  }
  return pairs;
}

void SpeakerManager::removeSpeaker(const std::string& id, bool keepIfPermanent) {
  std::unique_lock lock(mutex_);
  const auto it = speakerDatabase_.find(id);
  // The permanence check comes first, so a protected speaker is reported as permanent; a missing
  // id falls through to the not-found warning.
  if (keepIfPermanent && it != speakerDatabase_.end() && it->second->isPermanent()) {
    logger_.warning("Failed to remove speaker: " + id + " (Speaker is permanent)");
    return;
  }
  if (it == speakerDatabase_.end()) {
    logger_.warning("Failed to remove speaker: " + id + " (Speaker not found)");
    return;
  }
  speakerDatabase_.erase(it);
  logger_.info("Removing speaker: " + id);
}

void SpeakerManager::removeSpeakersInactive(SpeakerDate since, bool keepIfPermanent) {
  std::unique_lock lock(mutex_);
  // Iterating a snapshot lets entries be erased from the live map without invalidating the loop's
  // iterators; the snapshot copies only shared pointers.
  const Map snapshot = speakerDatabase_;
  for (const auto& [id, speaker] : snapshot) {
    if (keepIfPermanent && speaker->isPermanent()) continue;
    // Only speakers strictly older than since are removed; one updated exactly at since stays.
    if (speaker->updatedAt() < since) {
      speakerDatabase_.erase(id);
      logger_.info("Removing speaker " + id + " due to inactivity");
    }
  }
}

void SpeakerManager::removeSpeakersInactive(double seconds, bool keepIfPermanent) {
  // NaN would make every comparison below false, so it is refused outright.
  if (std::isnan(seconds))
    throw std::invalid_argument("the inactivity to remove speakers after must be a number of seconds");
  using Ticks = std::chrono::system_clock::duration;
  const auto now = std::chrono::system_clock::now();
  // Clock ticks per second from the clock's period, e.g. 1e9 for a nanosecond clock.
  constexpr double ticksPerSecond = static_cast<double>(Ticks::period::den) / Ticks::period::num;
  SpeakerDate cutoff;
  // 4e18 stays below the roughly 9.2e18 limit of 64-bit ticks, so the duration cast cannot
  // overflow. Example: 3600 s gives a cutoff one hour ago, and speakers untouched for an hour go;
  // a negative value puts the cutoff in the future, so all unprotected speakers go.
  if (std::fabs(seconds) * ticksPerSecond < 4e18) {
    cutoff = now - std::chrono::duration_cast<Ticks>(std::chrono::duration<double>(seconds));
  } else {
    // Beyond a century either way the cutoff leaves the clock's range: the earliest date (nothing is that
    // old) or the latest (everything is older), never an overflowing conversion.
    const double ticks = static_cast<double>(now.time_since_epoch().count()) - seconds * ticksPerSecond;
    // Negated comparisons also clamp values equal to the limits; an infinite seconds value lands
    // here too, +inf giving the earliest date and -inf the latest.
    if (!(ticks > static_cast<double>(Ticks::min().count())))
      cutoff = SpeakerDate::min();
    else if (!(ticks < static_cast<double>(Ticks::max().count())))
      cutoff = SpeakerDate::max();
    else
      cutoff = SpeakerDate(Ticks(static_cast<Ticks::rep>(ticks)));
  }
  removeSpeakersInactive(cutoff, keepIfPermanent);
}

void SpeakerManager::removeSpeakers(const std::function<bool(const Speaker&)>& predicate,
                                    bool keepIfPermanent) {
  std::unique_lock lock(mutex_);
  const Map snapshot = speakerDatabase_;
  for (const auto& [id, speaker] : snapshot) {
    // The predicate is called for every speaker, permanent ones included, and runs under the
    // exclusive lock, so it must not call back into the registry.
    if (predicate(*speaker) && !(keepIfPermanent && speaker->isPermanent())) {
      speakerDatabase_.erase(id);
      logger_.info("Removing speaker " + id + " based on predicate");
    }
  }
}

void SpeakerManager::reset(bool keepIfPermanent) {
  std::unique_lock lock(mutex_);
  resetLocked(keepIfPermanent);
}

// Expects mutex_ held exclusively.
void SpeakerManager::resetLocked(bool keepIfPermanent) {
  if (keepIfPermanent) {
    std::int64_t m = 0;
    // Counters are recomputed from the survivors and may drop, so numbers of removed speakers can
    // be handed out again. Example: survivors "2" and "7" give highest 7 and next 8; no numeric
    // survivors give highest 0 and next 1.
    for (auto it = speakerDatabase_.begin(); it != speakerDatabase_.end();) {
      if (!it->second->isPermanent()) {
        it = speakerDatabase_.erase(it);
        continue;
      }
      if (const auto value = numericSpeakerId(it->first)) m = std::max(m, *value);
      ++it;
    }
    highestSpeakerId_ = m;
    // A surviving largestId leaves next equal to it, so createNewSpeakerLocked then finds that id
    // taken and refuses.
    nextSpeakerId_ = m < largestId ? m + 1 : m;
  } else {
    speakerDatabase_.clear();
    nextSpeakerId_ = 1;
    highestSpeakerId_ = 0;
  }
  logger_.info("Speaker database reset");
}

// ---------------------------------------------------------------------------- reassignment and statistics

bool SpeakerManager::reassignSegment(const std::string& segmentId, const std::string& from,
                                     const std::string& to) {
  std::unique_lock lock(mutex_);
  const auto source = speakerDatabase_.find(from);
  const auto target = speakerDatabase_.find(to);
  if (source == speakerDatabase_.end() || target == speakerDatabase_.end()) {
    logger_.warning("One or both speakers not found: from=" + from + ", to=" + to);
    return false;
  }
  // Both raw lists are copied, edited and written back through the setters; only the first entry
  // with this segment id moves.
  auto sourceRaw = source->second->rawEmbeddings();
  const auto it = std::find_if(sourceRaw.begin(), sourceRaw.end(),
                               [&](const RawEmbedding& r) { return r.isSegment(segmentId); });
  if (it == sourceRaw.end()) {
    logger_.warning("Segment " + segmentId + " not found in speaker " + from);
    return false;
  }
  // Copied before the erase, which invalidates it.
  const RawEmbedding moved = *it;
  sourceRaw.erase(it);
  source->second->setRawEmbeddings(std::move(sourceRaw));
  // The entry is appended to the target's history; neither main embedding nor either duration
  // changes.
  auto targetRaw = target->second->rawEmbeddings();
  targetRaw.push_back(moved);
  target->second->setRawEmbeddings(std::move(targetRaw));
  logger_.info("✅ Reassigned segment " + segmentId + " from " + from + " to " + to);
  return true;
}

std::vector<std::string> SpeakerManager::getCurrentSpeakerNames() const {
  // Returns the sorted ids, not display names.
  return speakerIds();
}

SpeakerManager::GlobalStats SpeakerManager::getGlobalSpeakerStats() const {
  std::shared_lock lock(mutex_);
  // An empty registry gives all-zero stats and logs nothing.
  if (speakerDatabase_.empty()) return {};
  GlobalStats stats;
  stats.totalSpeakers = static_cast<std::int64_t>(speakerDatabase_.size());
  std::int64_t updates = 0;
  for (const auto& [id, speaker] : speakerDatabase_) {
    stats.totalDuration += speaker->duration();
    // Update counts are added through saturatingAdd rather than plain +.
    updates = saturatingAdd(updates, speaker->updateCount());
    if (!speaker->rawEmbeddings().empty()) ++stats.speakersWithHistory;
  }
  // Mean update count per speaker divided by 10, then capped at 1. Example: three speakers with 5,
  // 10 and 15 updates give 30 / 3 / 10 = 1.0; two with 4 and 6 give 0.5. The log shows the value
  // before the cap.
  const float average = static_cast<float>(updates) / static_cast<float>(stats.totalSpeakers) / 10.0f;
  logger_.info("Global stats - Speakers: " + std::to_string(stats.totalSpeakers) +
               ", Duration: " + formatFixed("%.1f", stats.totalDuration) + "s, Avg confidence: " +
               formatFixed("%.2f", average) + ", With history: " + std::to_string(stats.speakersWithHistory));
  stats.averageConfidence = std::min(average, 1.0f);
  return stats;
}

}  // namespace Sonarch
