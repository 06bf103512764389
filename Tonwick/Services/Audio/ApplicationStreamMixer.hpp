#pragma once
// Sums the playback streams of one application, recorded as separate streams, into one signal of fixed
// blocks. A block is complete when every stream has delivered its part, or, when one stream falls silent
// (its application paused it), once the others are `maxLagFrames` ahead: the silent stream's missing part
// is then silence. Thread-safe.

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "Platform/Audio/PCMBuffer.hpp"

namespace Tonwick {

class ApplicationStreamMixer {
 public:
  ApplicationStreamMixer(double sampleRate, std::uint32_t channelCount, std::uint32_t blockFrames = 1024,
                         std::uint32_t maxLagFrames = 4096);

  void addStream(std::uint32_t stream);
  // The stream's waiting frames still reach later blocks; it is no longer waited for.
  void removeStream(std::uint32_t stream);
  std::size_t streamCount() const;

  // Appends one stream's buffer (same rate and channels); returns the blocks it completed, in order.
  std::vector<audio::PCMBuffer> push(std::uint32_t stream, const audio::PCMBuffer& buffer);
  // All frames still waiting, summed into one last, shorter block; nullopt when none wait.
  std::optional<audio::PCMBuffer> flush();

 private:
  struct Queue {
    std::vector<std::vector<float>> channels;
    bool removed = false;
    std::size_t frames() const { return channels.empty() ? 0 : channels[0].size(); }
  };
  std::optional<audio::PCMBuffer> takeBlock(std::uint32_t frames);
  bool blockIsDue() const;

  double sampleRate_;
  std::uint32_t channelCount_;
  std::uint32_t blockFrames_;
  std::uint32_t maxLagFrames_;
  mutable std::mutex mutex_;
  std::map<std::uint32_t, Queue> queues_;
};

}  // namespace Tonwick
