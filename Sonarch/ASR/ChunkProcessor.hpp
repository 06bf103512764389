#pragma once
// Transcription of audio longer than one model window: overlapping windows aligned to encoder frames, each
// decoded from a fresh decoder state, their token streams merged where neighbouring windows heard the same
// tokens. Audio is read one window at a time from a sample source, so a recording is never held whole.
//
// Windows are independent until the merge, so while one window is decoded (the prediction and joint
// networks, one token after another) the next one is read and encoded on a second thread. At most one
// encoded window waits for the decoder; tokens, timings, progress and errors come in the same order as
// when the windows run one after another.
#include <chrono>
#include <functional>
#include <vector>

#include "Sonarch/ASR/AsrManager.hpp"
#include "Sonarch/ASR/AsrTypes.hpp"
#include "Sonarch/Shared/AppLogger.hpp"
#include "Sonarch/Shared/StreamingAudioSampleSource.hpp"

namespace Sonarch {

class ChunkProcessor {
 public:
  struct TimedToken {
    int token = 0;
    int timestamp = 0;  // encoder frame on the whole audio's timeline
    float confidence = 0;
    bool operator==(const TimedToken&) const = default;
  };
  using TokenList = std::vector<TimedToken>;
  using ProgressHandler = std::function<void(double)>;

  ChunkProcessor(const StreamingAudioSampleSource& sampleSource, std::int64_t totalSamples,
                 int sampleRate = 16000, double overlapSeconds = 2.0, int melContextSamples = 1280);

  // Whether the next window is encoded while the current one is decoded (the default, when the runtime may
  // use more than one thread), or every window runs whole before the next is read.
  void setPipelined(bool pipelined) { pipelined_ = pipelined; }
  bool isPipelined() const { return pipelined_; }

  // Throws the source's and the inference's errors, and ASRError for misaligned token lists.
  ASRResult process(AsrManager& manager, std::chrono::steady_clock::time_point startTime,
                    const ProgressHandler& progressHandler = {}) const;

  std::int64_t chunkSamples() const;
  std::int64_t overlapSamples() const;
  std::int64_t strideSamples() const;

  // The merge of two neighbouring token lists (public for its tests).
  TokenList mergeChunks(const TokenList& left, const TokenList& right) const;

 private:
  struct Window {
    std::int64_t start = 0;
    std::int64_t end = 0;
    std::int64_t clippedEnd = 0;
    std::int64_t context = 0;
    bool isLast = false;
  };
  std::vector<Window> windows() const;
  AsrManager::EncodedBlock encode(const AsrManager& manager, const Window& window, PredictionTimes& times,
                                  const foundation::CancellationToken* token) const;
  TokenList decode(AsrManager& manager, const Window& window, const AsrManager::EncodedBlock& block) const;
  std::vector<TokenList> processSerially(AsrManager& manager, const std::vector<Window>& windows,
                                         const ProgressHandler& progressHandler) const;
  // `threads`: what the caller allows the runtime (at least 2).
  std::vector<TokenList> processPipelined(AsrManager& manager, const std::vector<Window>& windows,
                                          std::size_t threads, const ProgressHandler& progressHandler) const;

  struct IndexedToken {
    std::size_t index;
    TimedToken token;
    double start;
    double end;
  };
  using Pairs = std::vector<std::pair<std::size_t, std::size_t>>;
  bool matches(const IndexedToken& a, const IndexedToken& b, double tolerance) const;
  Pairs findBestContiguousPairs(const std::vector<IndexedToken>& left, const std::vector<IndexedToken>& right,
                                double tolerance) const;
  Pairs findLongestCommonSubsequencePairs(const std::vector<IndexedToken>& left,
                                          const std::vector<IndexedToken>& right, double tolerance) const;
  TokenList mergeUsingMatches(const Pairs& pairs, const std::vector<IndexedToken>& overlapLeft,
                              const std::vector<IndexedToken>& overlapRight, const TokenList& left,
                              const TokenList& right) const;

  const StreamingAudioSampleSource& sampleSource_;
  std::int64_t totalSamples_;
  AppLogger logger_;
  int sampleRate_;
  double overlapSeconds_;
  int melContextSamples_;
  bool pipelined_ = true;
};

}  // namespace Sonarch
