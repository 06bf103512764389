#pragma once
// Streams an audio file through a sample-rate and channel converter, one input buffer at a time, so that
// memory stays bounded whatever the file's length.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <stdexcept>

#include "Platform/Audio/AudioConverter.hpp"
#include "Platform/Audio/AudioFileReader.hpp"
#include "Platform/Audio/PCMBuffer.hpp"

namespace Sonarch {

class ConverterPumpError : public std::runtime_error {
 public:
  enum class Kind { conversion, reading, missingChannelData };
  ConverterPumpError(Kind kind, const std::string& message) : std::runtime_error(message), kind_(kind) {}
  Kind kind() const { return kind_; }

 private:
  Kind kind_;
};

// Reads one block of `reader` into the buffer (up to its capacity) and returns the frames read, 0 at the end.
using BlockReader = std::function<std::uint32_t(audio::AudioFileReader& reader, audio::PCMBuffer& buffer)>;

// Reads `reader` from its position to its end into `input` (the reader's processing format), converts into
// `output` (the converter's output format) and hands every converted block's channel 0 to `sink`. Returns
// the number of frames handed over. Throws ConverterPumpError: a conversion error (also one the converter
// reports without a text), a read failure, or a block without channel data; sink failures pass out. The
// blocks are read by `readBlock` when one is given (the reader's own read otherwise).
std::int64_t pumpFileThroughConverter(audio::AudioFileReader& reader, audio::AudioConverter& converter,
                                      audio::PCMBuffer& input, audio::PCMBuffer& output,
                                      const std::function<void(const float*, std::size_t)>& sink,
                                      const BlockReader& readBlock = {});

}  // namespace Sonarch
