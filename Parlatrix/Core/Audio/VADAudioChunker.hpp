#pragma once
// Cuts audio longer than one model window into chunks that end in silences, so no word is split and the
// chunks can be transcribed on their own.

#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "Parlatrix/Core/Audio/AudioChunking.hpp"
#include "Parlatrix/Core/Audio/VoiceActivityDetector.hpp"

namespace Parlatrix {

class VADAudioChunker : public AudioChunking {
 public:
  // windowPadding: samples at the end of a seek clip that never start a chunk of their own. A missing
  // detector means the default energy detector.
  explicit VADAudioChunker(int windowPadding = 16000,
                           std::shared_ptr<const VoiceActivityDetector> vad = nullptr);

  int windowPadding() const { return windowPadding_; }
  const VoiceActivityDetector& vad() const { return *vad_; }

  // Audio no longer than maxChunkLength is one chunk at offset 0. Longer audio is cut clip by clip (the
  // options' clip timestamps; the whole audio without them): a chunk that would run past maxChunkLength
  // ends in the middle of the longest silence of its later half. Every sample of a clip lands in exactly one
  // chunk; a clip's end beyond the audio is clamped to it. A clip starting at or past the end of the audio
  // yields no chunk when it ends within windowPadding samples of its start (an open clip from a timestamp
  // past the end ends with the audio, so it yields none); a longer one throws
  // WhisperError.audioProcessingFailed("startIndex is outside the buffer size").
  std::vector<AudioChunk> chunkAll(std::span<const float> audioArray, int maxChunkLength,
                                   const DecodingOptions* decodeOptions) const override;

  // The same over explicit (start, end) sample clips.
  std::vector<AudioChunk> chunkClips(std::span<const float> audioArray, std::int64_t maxChunkLength,
                                     const std::vector<std::pair<std::int64_t, std::int64_t>>& clips) const;

 private:
  // Where a chunk starting at startIndex should end, at most endIndex: the middle of the longest silence in
  // the later half of [startIndex, endIndex), or endIndex when there is none.
  std::int64_t splitOnMiddleOfLongestSilence(std::span<const float> audioArray, std::int64_t startIndex,
                                             std::int64_t endIndex) const;

  int windowPadding_;
  std::shared_ptr<const VoiceActivityDetector> vad_;
};

}  // namespace Parlatrix
