/*
 * Implements the speaker registry records and their JSON form. Each Speaker guards its fields with
 * its own mutex: members that touch the fields lock it once, the private *Locked helpers expect it
 * held, and fromJson fills a record that is not yet shared. The main embedding follows the bounded
 * history of unit-length segment embeddings: adding, removing or merging entries recomputes it as
 * their normalised mean. Dates are stored as seconds from the 2001 reference, speaker ids become
 * 64-bit snapshot ids, and update counts add without wrapping.
 */
#include "Sonarch/Diarizer/Clustering/Speaker.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <limits>

#include "Platform/Foundation/Uuid.hpp"
#include "Sonarch/Diarizer/Offline/Utils/VDSPOperations.hpp"

namespace Sonarch {

namespace {

// 2001-01-01 00:00:00 UTC in seconds since 1970.
constexpr double referenceDateOffset = 978307200.0;

// Squared length, compared with energyFloor to reject near-zero embeddings.
float sumOfSquares(const std::vector<float>& v) {
  float sum = 0;
  for (float x : v) sum += x * x;
  return sum;
}

// The kept part of a combined history: unchanged up to the capacity; beyond it the newest entries, stored
// oldest first so that the next append drops the oldest of them.
std::vector<RawEmbedding> trimmedHistory(std::vector<RawEmbedding> combined, std::size_t capacity) {
  // Example: capacity 50 and 70 entries: sorted newest first, the first 50 kept, then reversed so
  // the oldest survivor sits at the front, where addRawLocked drops from.
  if (combined.size() <= capacity) return combined;
  std::stable_sort(combined.begin(), combined.end(),
                   [](const RawEmbedding& a, const RawEmbedding& b) { return a.timestamp > b.timestamp; });
  combined.erase(combined.begin() + static_cast<std::ptrdiff_t>(capacity), combined.end());
  std::reverse(combined.begin(), combined.end());
  return combined;
}

}  // namespace

std::int64_t saturatingAdd(std::int64_t a, std::int64_t b) {
  std::int64_t result = 0;
  // Overflow can only go in the direction of b's sign, so that sign picks the limit: the maximum
  // plus 1 stays the maximum.
  if (__builtin_add_overflow(a, b, &result)) {
    return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  }
  return result;
}

double speakerDateToJson(SpeakerDate date) {
  // Example: the 2001 reference instant itself maps to 0.
  return std::chrono::duration<double>(date.time_since_epoch()).count() - referenceDateOffset;
}

SpeakerDate speakerDateFromJson(double seconds) {
  // Non-finite seconds cannot become a clock duration, so they are rejected before the cast.
  if (!std::isfinite(seconds)) throw foundation::JsonError("invalid date value");
  return SpeakerDate(std::chrono::duration_cast<SpeakerDate::duration>(
      std::chrono::duration<double>(seconds + referenceDateOffset)));
}

std::optional<std::int64_t> numericSpeakerId(const std::string& id) {
  std::size_t start = 0;
  bool negative = false;
  // A lone sign fails the next check; "+12" and "-12" parse, while " 12" and "12a" do not.
  if (!id.empty() && (id[0] == '+' || id[0] == '-')) {
    negative = id[0] == '-';
    start = 1;
  }
  if (start >= id.size()) return std::nullopt;
  for (std::size_t i = start; i < id.size(); ++i) {
    if (id[i] < '0' || id[i] > '9') return std::nullopt;
  }
  // Parse with the sign so that the smallest 64-bit value is in range.
  const std::string text = (negative ? "-" : "") + id.substr(start);
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Digits beyond the 64-bit range make from_chars report an error, which gives nullopt.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// ---------------------------------------------------------------------------------------------- RawEmbedding

bool RawEmbedding::isSegment(const std::string& id) const {
  // The four-iterator std::equal also requires equal lengths, so a prefix of the id never matches.
  return std::equal(segmentId.begin(), segmentId.end(), id.begin(), id.end(), [](char a, char b) {
    return std::toupper(static_cast<unsigned char>(a)) == std::toupper(static_cast<unsigned char>(b));
  });
}

RawEmbedding::RawEmbedding(std::string segmentId, const std::vector<float>& embedding, SpeakerDate timestamp)
    : segmentId(std::move(segmentId)),
      embedding(VDSPOperations::l2Normalize(embedding)),
      timestamp(timestamp) {}

foundation::Json RawEmbedding::toJson() const {
  foundation::Json json = foundation::Json::object();
  json["segmentId"] = segmentId;
  json["embedding"] = embedding;
  json["timestamp"] = speakerDateToJson(timestamp);
  return json;
}

RawEmbedding RawEmbedding::fromJson(const foundation::Json& json) {
  RawEmbedding raw;
  raw.segmentId = foundation::requireValue<std::string>(json, "segmentId");
  // A segmentId that is not UUID text is a JsonError even when every key is present.
  if (!foundation::isUuid(raw.segmentId)) throw foundation::JsonError("invalid value for \"segmentId\"");
  raw.embedding = foundation::requireValue<std::vector<float>>(json, "embedding");
  raw.timestamp = speakerDateFromJson(foundation::requireValue<double>(json, "timestamp"));
  return raw;
}

// ------------------------------------------------------------------------------------------- SendableSpeaker

std::string SendableSpeaker::label() const {
  return name.empty() ? "Speaker #" + std::to_string(id) : name;
}

std::int64_t SendableSpeaker::snapshotId(const std::string& speakerId) {
  // Numeric ids keep their value, so "42" becomes 42; any other id is hashed byte by byte.
  if (const auto value = numericSpeakerId(speakerId)) return *value;
  std::uint64_t hash = 0xcbf29ce484222325ull;
  for (unsigned char c : speakerId) {
    hash ^= c;
    hash *= 0x100000001b3ull;
  }
  // Clearing the top bit keeps hashed ids non-negative.
  return static_cast<std::int64_t>(hash & 0x7fffffffffffffffull);
}

// --------------------------------------------------------------------------------------------------- Speaker

Speaker::Speaker(std::optional<std::string> id, std::optional<std::string> name,
                 const std::vector<float>& currentEmbedding, float duration,
                 std::optional<SpeakerDate> createdAt, std::optional<SpeakerDate> updatedAt, bool isPermanent)
    : id_(id ? std::move(*id) : foundation::makeUuid()) {
  // The fallback name is id_, which the initialiser list has already set.
  name_ = name ? std::move(*name) : id_;
  currentEmbedding_ = VDSPOperations::l2Normalize(currentEmbedding);
  duration_ = duration;
  const auto now = std::chrono::system_clock::now();
  createdAt_ = createdAt.value_or(now);
  updatedAt_ = updatedAt.value_or(now);
  isPermanent_ = isPermanent;
}

// Leaves every field but the id at its default, for fromJson to fill.
Speaker::Speaker(PlainTag, std::string id) : id_(std::move(id)) {}

// id_ is const, so it is copied in the initialiser; the rest is read under the other record's
// lock, and the copy gets a mutex of its own.
Speaker::Speaker(const Speaker& other) : id_(other.id_) {
  std::lock_guard lock(other.mutex_);
  name_ = other.name_;
  currentEmbedding_ = other.currentEmbedding_;
  duration_ = other.duration_;
  createdAt_ = other.createdAt_;
  updatedAt_ = other.updatedAt_;
  updateCount_ = other.updateCount_;
  rawEmbeddings_ = other.rawEmbeddings_;
  isPermanent_ = other.isPermanent_;
}

// Each generated getter copies the field under the lock, so no caller holds a reference into
// guarded state.
#define SPEAKER_GETTER(type, name, field) \
  type Speaker::name() const {            \
    std::lock_guard lock(mutex_);         \
    return field;                         \
  }
SPEAKER_GETTER(std::string, name, name_)
SPEAKER_GETTER(std::vector<float>, currentEmbedding, currentEmbedding_)
SPEAKER_GETTER(float, duration, duration_)
SPEAKER_GETTER(SpeakerDate, createdAt, createdAt_)
SPEAKER_GETTER(SpeakerDate, updatedAt, updatedAt_)
SPEAKER_GETTER(std::int64_t, updateCount, updateCount_)
SPEAKER_GETTER(std::vector<RawEmbedding>, rawEmbeddings, rawEmbeddings_)
SPEAKER_GETTER(bool, isPermanent, isPermanent_)
#undef SPEAKER_GETTER

#define SPEAKER_SETTER(setter, type, field) \
  void Speaker::setter(type value) {        \
    std::lock_guard lock(mutex_);           \
    field = std::move(value);               \
  }
SPEAKER_SETTER(setName, std::string, name_)
SPEAKER_SETTER(setCurrentEmbedding, std::vector<float>, currentEmbedding_)
SPEAKER_SETTER(setDuration, float, duration_)
SPEAKER_SETTER(setUpdatedAt, SpeakerDate, updatedAt_)
SPEAKER_SETTER(setUpdateCount, std::int64_t, updateCount_)
SPEAKER_SETTER(setRawEmbeddings, std::vector<RawEmbedding>, rawEmbeddings_)
SPEAKER_SETTER(setIsPermanent, bool, isPermanent_)
#undef SPEAKER_SETTER

void Speaker::addDuration(float seconds) {
  std::lock_guard lock(mutex_);
  duration_ += seconds;
  updatedAt_ = std::chrono::system_clock::now();
}

void Speaker::updateMainEmbedding(float duration, const std::vector<float>& embedding,
                                  const std::string& segmentId, float alpha) {
  // Checked before locking: an embedding at or below energyFloor, or one whose sum is NaN, returns
  // before anything changes.
  if (!(sumOfSquares(embedding) > energyFloor)) return;
  const auto normalized = VDSPOperations::l2Normalize(embedding);
  std::lock_guard lock(mutex_);
  // addRawLocked already recomputes currentEmbedding_ as the history mean; the blend below then
  // mixes that mean with the new embedding, e.g. alpha 0.9 keeps 90 % of the mean before
  // renormalising.
  addRawLocked(RawEmbedding(segmentId, normalized, std::chrono::system_clock::now()),
               std::chrono::system_clock::now());
  // A size mismatch skips the blend but keeps the history entry and the duration and count
  // changes.
  if (currentEmbedding_.size() == normalized.size()) {
    std::vector<float> blended(normalized.size());
    for (std::size_t i = 0; i < blended.size(); ++i) {
      blended[i] = alpha * currentEmbedding_[i] + (1 - alpha) * normalized[i];
    }
    currentEmbedding_ = VDSPOperations::l2Normalize(blended);
  }
  duration_ += duration;
  updatedAt_ = std::chrono::system_clock::now();
  updateCount_ = saturatingAdd(updateCount_, 1);
}

void Speaker::addRawEmbedding(const RawEmbedding& entry) {
  std::lock_guard lock(mutex_);
  addRawLocked(entry, std::chrono::system_clock::now());
}

void Speaker::addRawLocked(const RawEmbedding& entry, SpeakerDate now) {
  if (!(sumOfSquares(entry.embedding) > energyFloor)) return;
  // At capacity the front entry is removed before appending, so a full history keeps its size.
  if (rawEmbeddings_.size() >= rawHistoryCapacity) rawEmbeddings_.erase(rawEmbeddings_.begin());
  rawEmbeddings_.push_back(entry);
  recalculateLocked(now);
}

std::optional<RawEmbedding> Speaker::removeRawEmbedding(const std::string& segmentId) {
  std::lock_guard lock(mutex_);
  // Only the first entry with that segment id, compared case-insensitively, is removed.
  const auto it = std::find_if(rawEmbeddings_.begin(), rawEmbeddings_.end(),
                               [&](const RawEmbedding& r) { return r.isSegment(segmentId); });
  if (it == rawEmbeddings_.end()) return std::nullopt;
  RawEmbedding removed = *it;
  rawEmbeddings_.erase(it);
  // When the history becomes empty, recalculateLocked returns early and currentEmbedding_ keeps
  // its last value.
  recalculateLocked(std::chrono::system_clock::now());
  return removed;
}

void Speaker::recalculateMainEmbedding() {
  std::lock_guard lock(mutex_);
  recalculateLocked(std::chrono::system_clock::now());
}

void Speaker::recalculateLocked(SpeakerDate now) {
  if (rawEmbeddings_.empty()) return;
  const std::size_t d = rawEmbeddings_.front().embedding.size();
  if (d == 0) return;
  std::vector<float> sum(d, 0.0f);
  std::size_t used = 0;
  for (const auto& raw : rawEmbeddings_) {
    // Entries whose size differs from the first entry's are left out of the mean; used is at least
    // 1 because the first entry always counts.
    if (raw.embedding.size() != d) continue;
    for (std::size_t i = 0; i < d; ++i) sum[i] += raw.embedding[i];
    ++used;
  }
  for (auto& v : sum) v /= static_cast<float>(used);
  // Example: [1, 0] and [0, 1] average to [0.5, 0.5] and normalise to about [0.707, 0.707].
  currentEmbedding_ = VDSPOperations::l2Normalize(sum);
  updatedAt_ = now;
}

void Speaker::mergeWith(const Speaker& other, const std::optional<std::string>& keepName) {
  // Read the other record first (it may be this one) and then change this one.
  std::vector<RawEmbedding> otherRaw;
  float otherDuration = 0;
  std::int64_t otherCount = 0;
  {
    // This lock is released before the own lock is taken, so the two are never held together and a
    // self-merge does not lock one mutex twice.
    std::lock_guard lock(other.mutex_);
    otherRaw = other.rawEmbeddings_;
    otherDuration = other.duration_;
    otherCount = other.updateCount_;
  }
  std::lock_guard lock(mutex_);
  std::vector<RawEmbedding> combined = rawEmbeddings_;
  combined.insert(combined.end(), otherRaw.begin(), otherRaw.end());
  // Both histories together can exceed capacity; the trim keeps the 50 newest.
  rawEmbeddings_ = trimmedHistory(std::move(combined), rawHistoryCapacity);
  duration_ += otherDuration;
  if (keepName) name_ = *keepName;
  const auto now = std::chrono::system_clock::now();
  recalculateLocked(now);
  updatedAt_ = now;
  updateCount_ = saturatingAdd(updateCount_, otherCount);
}

SendableSpeaker Speaker::toSendable() const {
  std::lock_guard lock(mutex_);
  // The snapshot carries no history, update count or permanence flag.
  return SendableSpeaker{
      SendableSpeaker::snapshotId(id_), name_, duration_, currentEmbedding_, createdAt_, updatedAt_};
}

foundation::Json Speaker::toJson() const {
  std::lock_guard lock(mutex_);
  foundation::Json json = foundation::Json::object();
  json["id"] = id_;
  json["name"] = name_;
  json["currentEmbedding"] = currentEmbedding_;
  json["duration"] = duration_;
  json["createdAt"] = speakerDateToJson(createdAt_);
  json["updatedAt"] = speakerDateToJson(updatedAt_);
  json["updateCount"] = updateCount_;
  foundation::Json raw = foundation::Json::array();
  for (const auto& r : rawEmbeddings_) raw.push_back(r.toJson());
  json["rawEmbeddings"] = std::move(raw);
  json["isPermanent"] = isPermanent_;
  return json;
}

std::shared_ptr<Speaker> Speaker::fromJson(const foundation::Json& json) {
  if (!json.is_object()) throw foundation::JsonError("a speaker is a JSON object");
  // std::make_shared cannot reach the private constructor, hence new inside the shared_ptr.
  auto speaker =
      std::shared_ptr<Speaker>(new Speaker(PlainTag{}, foundation::requireValue<std::string>(json, "id")));
  speaker->name_ = foundation::requireValue<std::string>(json, "name");
  speaker->currentEmbedding_ = foundation::requireValue<std::vector<float>>(json, "currentEmbedding");
  speaker->duration_ = foundation::requireValue<float>(json, "duration");
  speaker->createdAt_ = speakerDateFromJson(foundation::requireValue<double>(json, "createdAt"));
  speaker->updatedAt_ = speakerDateFromJson(foundation::requireValue<double>(json, "updatedAt"));
  speaker->updateCount_ = foundation::requireValue<std::int64_t>(json, "updateCount");
  const auto& raw = foundation::requireKey(json, "rawEmbeddings");
  if (!raw.is_array()) throw foundation::JsonError("invalid value for \"rawEmbeddings\"");
  // Raw entries load as stored: the list is not trimmed to capacity and the main embedding is not
  // recomputed.
  for (const auto& r : raw) speaker->rawEmbeddings_.push_back(RawEmbedding::fromJson(r));
  speaker->isPermanent_ = foundation::requireValue<bool>(json, "isPermanent");
  return speaker;
}

}  // namespace Sonarch
