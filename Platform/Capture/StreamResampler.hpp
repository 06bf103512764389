#pragma once
// Converts a continuous stream of standard buffers from one sample rate to another (libsoxr, high
// quality), keeping its state between buffers so block edges leave no clicks. The channel count stays.

#include <cstdint>
#include <memory>
#include <optional>

#include "Platform/Audio/PCMBuffer.hpp"

namespace capture {

class StreamResampler {
 public:
  // Throws std::invalid_argument for rates that are not positive or no channels.
  StreamResampler(double inputRate, double outputRate, std::uint32_t channelCount);
  ~StreamResampler();
  StreamResampler(const StreamResampler&) = delete;
  StreamResampler& operator=(const StreamResampler&) = delete;

  double inputRate() const { return inputRate_; }
  double outputRate() const { return outputRate_; }
  std::uint32_t channelCount() const { return channelCount_; }

  // The converted frames now available for this buffer (the first calls give fewer while the filter
  // fills). nullopt when the buffer's rate or channels differ, or the converter fails; an empty buffer
  // (length 0) when it holds back everything.
  std::optional<audio::PCMBuffer> process(const audio::PCMBuffer& input);

 private:
  struct State;
  double inputRate_;
  double outputRate_;
  std::uint32_t channelCount_;
  std::unique_ptr<State> state_;
};

}  // namespace capture
