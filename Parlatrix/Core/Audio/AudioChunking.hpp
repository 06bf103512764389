#pragma once
// The seam between the transcription pipeline and the splitter of long audio.

#include <span>
#include <vector>

#include "Parlatrix/Core/AudioChunk.hpp"
#include "Parlatrix/Core/DecodingOptions.hpp"
#include "Parlatrix/Utilities/TranscriptionUtilities.hpp"

namespace Parlatrix {

class AudioChunking {
 public:
  virtual ~AudioChunking() = default;
  // The chunks of the whole 16 kHz mono array in timeline order, none longer than maxChunkLength.
  // Options may be absent (default options).
  virtual std::vector<AudioChunk> chunkAll(std::span<const float> audioArray, int maxChunkLength,
                                           const DecodingOptions* decodeOptions) const = 0;

  // Moves each chunk's results onto the whole audio's timeline (one outcome per chunk, in chunk order);
  // failed chunks are logged and left out.
  TranscriptionResultList updateSeekOffsetsForResults(
      const std::vector<Outcome<TranscriptionResultList>>& chunkedResults,
      const std::vector<AudioChunk>& audioChunks) const {
    return ::Parlatrix::updateSeekOffsetsForResults(chunkedResults, audioChunks);
  }
};

}  // namespace Parlatrix
