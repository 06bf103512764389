/*
 * Collects a live transcription's segments under one mutex and builds the transcript on request
 * from a copy taken under that lock. The joining and trimming run after the lock is released.
 */
#include "Tonwick/Services/Transcription/LiveTranscriptWords.hpp"

#include <utility>

namespace Tonwick {

LiveTranscriptWords::LiveTranscriptWords(std::string language, std::string modelName)
    : language_(std::move(language)), modelName_(std::move(modelName)) {}

void LiveTranscriptWords::add(TranscriptionSegment segment) {
  std::lock_guard lock(mutex_);
  segments_.push_back(std::move(segment));
}

void LiveTranscriptWords::setFoundLanguage(std::string language) {
  std::lock_guard lock(mutex_);
  foundLanguage_ = std::move(language);
}

std::optional<TranscriptionResult> LiveTranscriptWords::result() const {
  TranscriptionResult r;
  {
    std::lock_guard lock(mutex_);
    if (segments_.empty()) return std::nullopt;
    r.segments = segments_;
    // The found language replaces the requested one only when "auto" was asked for and a language
    // has been set.
    r.language = language_ == "auto" && !foundLanguage_.empty() ? foundLanguage_ : language_;
    r.modelName = modelName_;
  }
  std::string joined;
  for (std::size_t i = 0; i < r.segments.size(); ++i) joined += (i ? " " : "") + r.segments[i].text;
  r.text = trimSpacesKeepingLineBreaks(joined);
  // This is the end of the last segment added, which may not be the largest end among the
  // segments.
  r.audioDuration = r.segments.back().endTime;
  r.transcriptionDate = std::chrono::system_clock::now();
  return r;
}

}  // namespace Tonwick
