#pragma once
// Converts PCM audio between rates and channel layouts, pulling its input on demand.
// Input: float32 buffers (non-interleaved or interleaved) in the input format. Output: float32,
// non-interleaved. Channels are mapped first (several to one: their average; one to several: copies;
// otherwise an explicit map), then the rate is changed with libsoxr at high quality.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "Platform/Audio/Format.hpp"
#include "Platform/Audio/PCMBuffer.hpp"

namespace audio {

class AudioConverterError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// What the input block says about the buffer it returns.
enum class ConverterInputStatus { haveData, noDataNow, endOfStream };

// haveData: the output buffer is full, or holds the last flushed frames; inputRanDry: the input block had
// nothing for now, the output holds what could be converted; endOfStream: everything has been delivered,
// the output holds nothing; error: see the error text.
enum class ConverterOutputStatus { haveData, inputRanDry, endOfStream, error };

class AudioConverter {
 public:
  // Asked for input whenever the converter needs more: return a buffer and set the status to haveData,
  // or set noDataNow / endOfStream (the buffer is then ignored). The buffer must stay valid until the
  // block is called again or convert() returns; `framesWanted` is a hint.
  using InputBlock =
      std::function<const PCMBuffer*(std::uint32_t framesWanted, ConverterInputStatus& status)>;

  // Throws AudioConverterError when the formats cannot be converted (invalid, or not float32).
  AudioConverter(Format inputFormat, Format outputFormat);
  ~AudioConverter();
  AudioConverter(const AudioConverter&) = delete;
  AudioConverter& operator=(const AudioConverter&) = delete;

  const Format& inputFormat() const { return input_; }
  const Format& outputFormat() const { return output_; }

  // Output channel c takes input channel map[c]; -1 leaves it silent. Replaces the default mapping.
  // Throws AudioConverterError for a map of the wrong size or with channels the input lacks.
  void setChannelMap(std::vector<int> map);
  // Empty while the default mapping (average / copy / identity) is in force.
  const std::vector<int>& channelMap() const { return channelMap_; }

  // Fills `output` (output format) up to its capacity, calling `input` as needed. After the input reports
  // endOfStream, the converter flushes what it holds and then answers endOfStream.
  ConverterOutputStatus convert(PCMBuffer& output, const InputBlock& input, std::string* error = nullptr);

  // Converts a whole buffer and flushes: the result holds all of it at the output rate
  // (round(frames * outRate / inRate) frames). Leaves the converter reset. Throws AudioConverterError.
  PCMBuffer convertAll(const PCMBuffer& input);

  // Forgets buffered input and filter state, ready for an unrelated stream.
  void reset();

 private:
  void appendInput(const PCMBuffer& buffer);
  std::size_t pendingFrames() const { return pending_.empty() ? 0 : pending_[0].size() - pendingOffset_; }

  Format input_;
  Format output_;
  std::vector<int> channelMap_;
  struct Resampler;
  std::unique_ptr<Resampler> resampler_;  // absent when the rates are equal
  // Channel-mapped input at the input rate not yet handed to the resampler.
  std::vector<std::vector<float>> pending_;
  std::size_t pendingOffset_ = 0;
  bool inputEnded_ = false;
  bool drained_ = false;
};

}  // namespace audio
