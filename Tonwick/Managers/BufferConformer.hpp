#pragma once
// Brings captured buffers to the file's rate and channel count, whatever the source delivers: a device
// at 16 or 88.2 kHz, a four-channel interface, a mono source for a stereo file. Channels are mapped
// first (mono is copied to both sides, stereo is averaged to mono, extra channels are dropped), then
// the rate is converted with a continuous resampler, so block edges leave no clicks.
// Not thread-safe: one recording's buffers pass through one conformer in order.

#include <memory>
#include <optional>

#include "Platform/Audio/Format.hpp"
#include "Platform/Audio/PCMBuffer.hpp"

namespace capture {
class StreamResampler;
}

namespace Tonwick {

class BufferConformer {
 public:
  // `target`: non-interleaved float32 at the file's rate and channel count.
  explicit BufferConformer(audio::Format target);
  ~BufferConformer();
  BufferConformer(const BufferConformer&) = delete;
  BufferConformer& operator=(const BufferConformer&) = delete;

  const audio::Format& target() const { return target_; }
  static bool matches(const audio::Format& format, const audio::Format& target);

  // The buffer in the target format (possibly shorter while the resampler fills, possibly empty);
  // nullopt when the buffer is not float32 or cannot be converted.
  std::optional<audio::PCMBuffer> conform(const audio::PCMBuffer& input);

 private:
  audio::PCMBuffer mapChannels(const audio::PCMBuffer& input) const;

  audio::Format target_;
  std::unique_ptr<capture::StreamResampler> resampler_;
};

}  // namespace Tonwick
