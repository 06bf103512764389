/*
 * Drives a converter over a file reader and passes channel 0 of each converted block to a sink,
 * returning the frame count. The converter pulls input through the block lambda, which fills
 * `input`. A read exception is caught there, stored and turned into end of input, then rethrown
 * after convert returns.
 */
#include "Sonarch/Shared/ConverterPump.hpp"

#include <optional>
#include <string>

namespace Sonarch {

std::int64_t pumpFileThroughConverter(audio::AudioFileReader& reader, audio::AudioConverter& converter,
                                      audio::PCMBuffer& input, audio::PCMBuffer& output,
                                      const std::function<void(const float*, std::size_t)>& sink,
                                      const BlockReader& readBlock) {
  bool inputEnded = false;
  std::optional<std::string> readFailure;
  // The container's length may be an estimate: reading goes on until the reader delivers nothing.
  const audio::AudioConverter::InputBlock block =
      [&](std::uint32_t, audio::ConverterInputStatus& status) -> const audio::PCMBuffer* {
    if (inputEnded) {
      status = audio::ConverterInputStatus::endOfStream;
      return nullptr;
    }
    try {
      if (readBlock) {
        readBlock(reader, input);
      } else {
        reader.read(input, input.frameCapacity());
      }
    } catch (const std::exception& e) {
      // The text is kept for the check after convert, and zero frames make this call report the
      // end.
      readFailure = e.what();
      input.setFrameLength(0);
    }
    if (input.frameLength() > 0) {
      status = audio::ConverterInputStatus::haveData;
      return &input;
    }
    inputEnded = true;
    status = audio::ConverterInputStatus::endOfStream;
    return nullptr;
  };

  std::int64_t total = 0;
  while (true) {
    // Reset so that the frames counted below are only those of this call.
    output.setFrameLength(0);
    std::string error;
    const auto status = converter.convert(output, block, &error);
    if (status == audio::ConverterOutputStatus::error)
      throw ConverterPumpError(ConverterPumpError::Kind::conversion, error.empty() ? "Unknown error" : error);
    // Checked before the sink, so frames converted during a failed read are never handed on.
    if (readFailure) throw ConverterPumpError(ConverterPumpError::Kind::reading, *readFailure);
    const std::uint32_t frames = output.frameLength();
    if (frames > 0) {
      const float* channel = output.floatChannelData(0);
      if (channel == nullptr)
        throw ConverterPumpError(ConverterPumpError::Kind::missingChannelData,
                                 "Missing channel data during conversion");
      sink(channel, frames);
      total += frames;
    }
    // For example, calls yielding 4096, 4096 and 1200 frames return 9392.
    if (status == audio::ConverterOutputStatus::endOfStream) return total;
  }
}

}  // namespace Sonarch
