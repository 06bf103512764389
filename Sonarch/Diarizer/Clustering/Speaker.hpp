#pragma once
// The records of the online diarizer's speaker registry: one known speaker with its main embedding, speech
// time and a bounded history of segment embeddings; one stored segment embedding; an immutable snapshot of a
// speaker for other threads; and the policy for importing known speakers.
//
// A Speaker is shared (std::shared_ptr) between the registry and whoever obtained it. It carries its own
// lock, so a holder that changes a record while the registry updates it does not race with it; every
// accessor returns a copy of the value it reads.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Foundation/Json.hpp"

namespace Sonarch {

using SpeakerDate = std::chrono::system_clock::time_point;

struct RawEmbedding {
  // Stores the embedding scaled to unit length.
  RawEmbedding(std::string segmentId, const std::vector<float>& embedding, SpeakerDate timestamp);

  std::string segmentId;  // upper-case UUID text
  std::vector<float> embedding;
  SpeakerDate timestamp;

  // Whether `id` names this entry's segment: the same UUID in either case (a stored file may hold it in
  // lower case).
  bool isSegment(const std::string& id) const;

  foundation::Json toJson() const;
  // Values are kept exactly as stored; a missing key or wrong type is a foundation::JsonError.
  static RawEmbedding fromJson(const foundation::Json& json);

 private:
  RawEmbedding() = default;
};

struct SendableSpeaker {
  std::int64_t id = 0;
  std::string name;
  float duration = 0;
  std::vector<float> mainEmbedding;
  SpeakerDate createdAt;
  SpeakerDate updatedAt;

  // The name, or "Speaker #<id>" when the name is empty.
  std::string label() const;
  bool operator==(const SendableSpeaker& other) const { return id == other.id && name == other.name; }

  // The snapshot id of a speaker id: its value when it is a decimal 64-bit integer (optional sign, digits
  // only), otherwise its FNV-1a 64-bit hash with the sign bit cleared, the same in every run.
  static std::int64_t snapshotId(const std::string& speakerId);
};

enum class SpeakerInitializationMode { reset, merge, overwrite, skip };

// Values of a speaker id as a decimal signed 64-bit integer: an optional sign, then at least one digit and
// nothing else; nullopt outside the 64-bit range.
std::optional<std::int64_t> numericSpeakerId(const std::string& id);

class Speaker {
 public:
  static constexpr std::size_t rawHistoryCapacity = 50;
  static constexpr float energyFloor = 0.01f;

  // A missing id is a fresh upper-case UUID; a missing name is the id; the embedding is stored at unit
  // length; missing dates are the same current time.
  Speaker(std::optional<std::string> id, std::optional<std::string> name,
          const std::vector<float>& currentEmbedding, float duration,
          std::optional<SpeakerDate> createdAt = std::nullopt,
          std::optional<SpeakerDate> updatedAt = std::nullopt, bool isPermanent = false);
  // A copy of another record's values (with a lock of its own).
  Speaker(const Speaker& other);
  Speaker& operator=(const Speaker&) = delete;

  const std::string& id() const { return id_; }
  std::string name() const;
  std::vector<float> currentEmbedding() const;
  float duration() const;
  SpeakerDate createdAt() const;
  SpeakerDate updatedAt() const;
  std::int64_t updateCount() const;
  std::vector<RawEmbedding> rawEmbeddings() const;
  bool isPermanent() const;

  // Plain stores (no normalisation, no trim).
  void setName(std::string name);
  void setCurrentEmbedding(std::vector<float> embedding);
  void setDuration(float duration);
  void setUpdatedAt(SpeakerDate date);
  void setUpdateCount(std::int64_t count);
  void setRawEmbeddings(std::vector<RawEmbedding> raw);
  void setIsPermanent(bool permanent);
  // Adds seconds of speech and marks the record updated now, leaving the embedding alone.
  void addDuration(float seconds);

  // Records a segment: an embedding whose sum of squares is not above the energy floor changes nothing;
  // otherwise it joins the history (which recomputes the main embedding as the history's mean), the main
  // embedding is blended with it (alpha weighs the old value), the duration grows and the count rises.
  void updateMainEmbedding(float duration, const std::vector<float>& embedding, const std::string& segmentId,
                           float alpha);
  // Appends to the history (dropping its first entry when full) and recomputes the main embedding; an
  // entry at or below the energy floor is ignored.
  void addRawEmbedding(const RawEmbedding& entry);
  std::optional<RawEmbedding> removeRawEmbedding(const std::string& segmentId);
  void recalculateMainEmbedding();
  // Absorbs the other record (left unchanged): the combined history, trimmed to the newest entries and
  // then stored oldest first so the capacity rule keeps dropping the oldest; summed duration and count.
  void mergeWith(const Speaker& other, const std::optional<std::string>& keepName = std::nullopt);

  SendableSpeaker toSendable() const;

  // Equality is by id alone.
  bool operator==(const Speaker& other) const { return id_ == other.id_; }

  // Keys "id", "name", "currentEmbedding", "duration", "createdAt", "updatedAt", "updateCount",
  // "rawEmbeddings", "isPermanent"; every key is required on decoding and values are stored as they stand.
  foundation::Json toJson() const;
  static std::shared_ptr<Speaker> fromJson(const foundation::Json& json);

 private:
  struct PlainTag {};
  Speaker(PlainTag, std::string id);
  void recalculateLocked(SpeakerDate now);
  void addRawLocked(const RawEmbedding& entry, SpeakerDate now);

  const std::string id_;
  mutable std::mutex mutex_;
  std::string name_;
  std::vector<float> currentEmbedding_;
  float duration_ = 0;
  SpeakerDate createdAt_;
  SpeakerDate updatedAt_;
  std::int64_t updateCount_ = 1;
  std::vector<RawEmbedding> rawEmbeddings_;
  bool isPermanent_ = false;
};

// Dates in the speaker files: seconds since 2001-01-01 00:00:00 UTC as a number, the representation the
// speaker files exchanged with peers use.
double speakerDateToJson(SpeakerDate date);
SpeakerDate speakerDateFromJson(double seconds);

// a + b for update counts, held at the 64-bit limits instead of wrapping.
std::int64_t saturatingAdd(std::int64_t a, std::int64_t b);

}  // namespace Sonarch
