#pragma once
// One transcription: text, timed segments, language, stage timings and, for a chunk of long audio,
// the chunk's start. Shared between tasks; every field has its own lock. A change made through
// modify...() runs wholly under the field's lock.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Parlatrix/Core/TranscriptionSegment.hpp"
#include "Parlatrix/Core/TranscriptionTimings.hpp"
#include "Parlatrix/Utilities/TranscriptionPropertyLock.hpp"
#include "Platform/Foundation/Json.hpp"

namespace Parlatrix {

class TranscriptionResult {
 public:
  TranscriptionResult(std::string text = {}, std::vector<TranscriptionSegment> segments = {},
                      std::string language = {}, TranscriptionTimings timings = {},
                      std::optional<float> seekTime = std::nullopt);
  virtual ~TranscriptionResult() = default;

  template <typename... Args>
  static std::shared_ptr<TranscriptionResult> make(Args&&... args) {
    return std::make_shared<TranscriptionResult>(std::forward<Args>(args)...);
  }

  virtual std::string text() const { return text_.wrappedValue(); }
  virtual void setText(std::string value) { text_.setWrappedValue(std::move(value)); }
  template <typename F>
  decltype(auto) modifyText(F&& f) {
    return text_.modify(std::forward<F>(f));
  }

  virtual std::vector<TranscriptionSegment> segments() const { return segments_.wrappedValue(); }
  virtual void setSegments(std::vector<TranscriptionSegment> value) {
    segments_.setWrappedValue(std::move(value));
  }
  template <typename F>
  decltype(auto) modifySegments(F&& f) {
    return segments_.modify(std::forward<F>(f));
  }

  virtual std::string language() const { return language_.wrappedValue(); }
  virtual void setLanguage(std::string value) { language_.setWrappedValue(std::move(value)); }
  template <typename F>
  decltype(auto) modifyLanguage(F&& f) {
    return language_.modify(std::forward<F>(f));
  }

  virtual TranscriptionTimings timings() const { return timings_.wrappedValue(); }
  virtual void setTimings(TranscriptionTimings value) { timings_.setWrappedValue(value); }
  template <typename F>
  decltype(auto) modifyTimings(F&& f) {
    return timings_.modify(std::forward<F>(f));
  }

  virtual std::optional<float> seekTime() const { return seekTime_.wrappedValue(); }
  virtual void setSeekTime(std::optional<float> value) { seekTime_.setWrappedValue(value); }
  template <typename F>
  decltype(auto) modifySeekTime(F&& f) {
    return seekTime_.modify(std::forward<F>(f));
  }

  // Why this result holds nothing: set on the stand-in for a chunk of long audio that could not be
  // transcribed (its seekTime is the chunk's start). Not part of the JSON form.
  virtual std::optional<std::string> failure() const { return failure_.wrappedValue(); }
  virtual void setFailure(std::optional<std::string> value) { failure_.setWrappedValue(std::move(value)); }

  // The word timings of all segments, in order.
  std::vector<WordTiming> allWords() const;

  // One debug line per segment: "[Segment i] [start --> end] text".
  virtual void logSegments() const;
  // The timing report, logged at info level.
  virtual void logTimings() const;
  std::string timingsReport() const;

  // Keys "text", "segments", "language", "timings", "seekTime" (null when absent).
  virtual foundation::Json toJson() const;
  // All five keys are required; "seekTime" may be null.
  static std::shared_ptr<TranscriptionResult> fromJson(const foundation::Json& json);

 private:
  TranscriptionPropertyLock<std::string> text_;
  TranscriptionPropertyLock<std::vector<TranscriptionSegment>> segments_;
  TranscriptionPropertyLock<std::string> language_;
  TranscriptionPropertyLock<TranscriptionTimings> timings_;
  TranscriptionPropertyLock<std::optional<float>> seekTime_;
  TranscriptionPropertyLock<std::optional<std::string>> failure_;
};

using TranscriptionResultList = std::vector<std::shared_ptr<TranscriptionResult>>;

// The same content as a plain value; "seekTime" is left out of its JSON when absent.
struct TranscriptionResultStruct {
  std::string text;
  std::vector<TranscriptionSegment> segments;
  std::string language;
  TranscriptionTimings timings;
  std::optional<float> seekTime;

  foundation::Json toJson() const;
  static TranscriptionResultStruct fromJson(const foundation::Json& json);
  friend bool operator==(const TranscriptionResultStruct&, const TranscriptionResultStruct&) = default;
};

}  // namespace Parlatrix
