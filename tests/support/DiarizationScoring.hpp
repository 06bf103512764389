#pragma once
// Diarization error rate of hypothesis speaker turns against reference turns: missed speech, false alarm
// and speaker confusion over the scored time (frames of 10 ms), under the one-to-one speaker mapping that
// matches the most time. A collar around every reference turn boundary is not scored.

#include <string>
#include <vector>

namespace testsupport {

struct SpeakerTurn {
  double start = 0;
  double end = 0;
  std::string speaker;
};

struct DiarizationScore {
  double scoredSpeech = 0;  // reference speaker-seconds scored
  double missed = 0;
  double falseAlarm = 0;
  double confusion = 0;
  double errorRate() const {
    return scoredSpeech > 0 ? (missed + falseAlarm + confusion) / scoredSpeech : 0.0;
  }
  DiarizationScore& operator+=(const DiarizationScore& other);
};

DiarizationScore scoreDiarization(const std::vector<SpeakerTurn>& reference,
                                  const std::vector<SpeakerTurn>& hypothesis, double collarSeconds = 0.25,
                                  double frameSeconds = 0.01);

}  // namespace testsupport
