#include "Parlatrix/Core/Audio/VADAudioChunker.hpp"

#include <algorithm>
#include <cstdio>
#include <stdexcept>

#include "Parlatrix/Core/Audio/EnergyVAD.hpp"
#include "Parlatrix/Core/WhisperError.hpp"
#include "Parlatrix/Utilities/Logging.hpp"

namespace Parlatrix {

VADAudioChunker::VADAudioChunker(int windowPadding, std::shared_ptr<const VoiceActivityDetector> vad)
    : windowPadding_(std::max(windowPadding, 0)),
      vad_(vad ? std::move(vad) : std::make_shared<EnergyVAD>()) {}

std::int64_t VADAudioChunker::splitOnMiddleOfLongestSilence(std::span<const float> audioArray,
                                                            std::int64_t startIndex,
                                                            std::int64_t endIndex) const {
  const std::int64_t middle = startIndex + (endIndex - startIndex) / 2;
  const auto laterHalf =
      audioArray.subspan(static_cast<std::size_t>(middle), static_cast<std::size_t>(endIndex - middle));
  const auto silence = vad_->findLongestSilence(vad_->voiceActivity(laterHalf));
  if (!silence) return endIndex;
  const std::int64_t frame = silence->startIndex + (silence->endIndex - silence->startIndex) / 2;
  return std::min(endIndex, middle + frame * vad_->frameLengthSamples());
}

std::vector<AudioChunk> VADAudioChunker::chunkAll(std::span<const float> audioArray, int maxChunkLength,
                                                  const DecodingOptions* decodeOptions) const {
  const auto count = static_cast<std::int64_t>(audioArray.size());
  if (count <= maxChunkLength) {
    return {AudioChunk{0, std::vector<float>(audioArray.begin(), audioArray.end())}};
  }
  const DecodingOptions defaults;
  const DecodingOptions& options = decodeOptions ? *decodeOptions : defaults;
  return chunkClips(audioArray, maxChunkLength, options.prepareSeekClips(count));
}

std::vector<AudioChunk> VADAudioChunker::chunkClips(
    std::span<const float> audioArray, std::int64_t maxChunkLength,
    const std::vector<std::pair<std::int64_t, std::int64_t>>& clips) const {
  if (maxChunkLength <= 0) throw std::invalid_argument("chunk length must be positive");
  const auto count = static_cast<std::int64_t>(audioArray.size());
  if (count <= maxChunkLength)
    return {AudioChunk{0, std::vector<float>(audioArray.begin(), audioArray.end())}};

  std::vector<AudioChunk> chunks;
  for (const auto& [clipStart, clipEnd] : clips) {
    std::int64_t start = std::max<std::int64_t>(clipStart, 0);
    if (start >= count) {
      // Nothing of the audio lies in the clip. One that names no more than the padding beyond its start
      // (an open clip from a timestamp past the end ends with the audio, before its start) yields no chunk;
      // a longer one asks for audio that is not there.
      if (start < clipEnd - windowPadding_)
        throw WhisperError::audioProcessingFailed("startIndex is outside the buffer size");
      continue;
    }
    // A clip may name an end past the audio (a timestamp beyond its length): it ends with the audio.
    const std::int64_t end = std::min(clipEnd, count);
    while (start < end) {
      std::int64_t chunkEnd = end;
      if (start + maxChunkLength < end) {
        // Keep the cut out of the clip's last windowPadding samples, so the rest after it is long enough
        // to stand as a chunk of its own instead of being lost.
        std::int64_t searchEnd = std::min(start + maxChunkLength, count);
        if (end - windowPadding_ - 1 > start + 1) searchEnd = std::min(searchEnd, end - windowPadding_ - 1);
        chunkEnd = splitOnMiddleOfLongestSilence(audioArray, start, searchEnd);
      }
      if (chunkEnd <= start) break;
      if (Logging::isEnabled(Logging::LogLevel::debug)) {
        char line[96];
        std::snprintf(line, sizeof line, "Found chunk from %.2f to %.2f",
                      static_cast<double>(static_cast<float>(start) / 16000.0f),
                      static_cast<double>(static_cast<float>(chunkEnd) / 16000.0f));
        Logging::debug(line);
      }
      chunks.push_back(
          AudioChunk{start, std::vector<float>(audioArray.begin() + start, audioArray.begin() + chunkEnd)});
      start = chunkEnd;
    }
  }
  return chunks;
}

}  // namespace Parlatrix
