#pragma once
// The words of one live transcription as they are made, where any thread can read them. The transcription's
// worker adds each segment as it places it on the recording's time line, before the segment is handed to the
// GUI thread; the recording manager reads them as the process ends, on whatever thread ends it, without
// waiting for the GUI thread (which may be busy, blocked, or the very thread that ends the process).

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Tonwick/Services/Transcription/TranscriptionResult.hpp"

namespace Tonwick {

class LiveTranscriptWords {
 public:
  // `language`: the one asked for ("auto": the model finds it); `modelName`: the model that transcribes.
  LiveTranscriptWords(std::string language, std::string modelName);

  // Any thread.
  void add(TranscriptionSegment segment);
  // The language the model found in most windows so far, when it was left to find it.
  void setFoundLanguage(std::string language);
  // The transcript so far, as the service's transcript of the live transcription reads; its length is
  // where the last words end. Absent while it holds no words.
  std::optional<TranscriptionResult> result() const;

 private:
  mutable std::mutex mutex_;
  std::vector<TranscriptionSegment> segments_;
  std::string language_;
  std::string foundLanguage_;
  std::string modelName_;
};

}  // namespace Tonwick
