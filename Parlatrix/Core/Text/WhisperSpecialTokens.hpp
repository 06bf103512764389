#pragma once

namespace Parlatrix {

// Ids of Whisper's special tokens. Every id at or above specialTokenBegin is special; timestamps
// start at timeTokenBegin, one id per 0.02 s.
struct SpecialTokens {
  int endToken = 50257;
  int englishToken = 50259;
  int noSpeechToken = 50362;
  int noTimestampsToken = 50363;
  int specialTokenBegin = 50257;
  int startOfPreviousToken = 50361;
  int startOfTranscriptToken = 50258;
  int timeTokenBegin = 50364;
  int transcribeToken = 50359;
  int translateToken = 50358;
  int whitespaceToken = 220;

  friend bool operator==(const SpecialTokens&, const SpecialTokens&) = default;
};

}  // namespace Parlatrix
