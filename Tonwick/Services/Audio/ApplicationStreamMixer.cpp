/*
 * Keeps a queue of float samples per channel for each stream id, all behind one mutex, and cuts
 * mixed blocks from the front of the queues. push appends one stream's samples, then keeps calling
 * takeBlock while blockIsDue agrees. A removed stream keeps its queue until its frames have been
 * mixed, and only then leaves the map.
 */
#include "Tonwick/Services/Audio/ApplicationStreamMixer.hpp"

#include <algorithm>

namespace Tonwick {

ApplicationStreamMixer::ApplicationStreamMixer(double sampleRate, std::uint32_t channelCount,
                                               std::uint32_t blockFrames, std::uint32_t maxLagFrames)
    : sampleRate_(sampleRate),
      channelCount_(channelCount),
      blockFrames_(blockFrames),
      maxLagFrames_(maxLagFrames) {}

void ApplicationStreamMixer::addStream(std::uint32_t stream) {
  std::lock_guard lock(mutex_);
  // operator[] creates the queue for a new id. Adding a stream that is still draining clears its
  // removed mark and keeps the frames it has waiting.
  auto& queue = queues_[stream];
  queue.removed = false;
  queue.channels.resize(channelCount_);
}

void ApplicationStreamMixer::removeStream(std::uint32_t stream) {
  std::lock_guard lock(mutex_);
  auto it = queues_.find(stream);
  if (it == queues_.end()) return;
  // A queue with frames stays, marked as removed, so those frames still reach blocks; takeBlock
  // erases it once it is empty.
  if (it->second.frames() == 0) {
    queues_.erase(it);
  } else {
    it->second.removed = true;
  }
}

std::size_t ApplicationStreamMixer::streamCount() const {
  std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(
      std::count_if(queues_.begin(), queues_.end(), [](const auto& q) { return !q.second.removed; }));
}

std::vector<audio::PCMBuffer> ApplicationStreamMixer::push(std::uint32_t stream,
                                                           const audio::PCMBuffer& buffer) {
  std::vector<audio::PCMBuffer> blocks;
  std::lock_guard lock(mutex_);
  auto it = queues_.find(stream);
  // An unknown stream, another channel count or a non-standard layout is dropped silently: nothing
  // is queued and no block is returned.
  if (it == queues_.end() || buffer.channelCount() != channelCount_ || !buffer.format().isStandard())
    return blocks;
  for (std::uint32_t c = 0; c < channelCount_; ++c) {
    auto samples = buffer.floatChannel(c);
    it->second.channels[c].insert(it->second.channels[c].end(), samples.begin(), samples.end());
  }
  // One push can complete several blocks. With one active stream, blockFrames_ 1024 and a push of
  // 3000 frames, two blocks are cut and 952 frames wait.
  while (blockIsDue()) {
    if (auto block = takeBlock(blockFrames_)) blocks.push_back(std::move(*block));
  }
  return blocks;
}

// Example with blockFrames_ 1024 and maxLagFrames_ 4096: active A holds 5120 frames and active B
// holds 0. B is not ready, but 5120 ≥ 5120, so the block is due. Removed streams count only toward
// `most`.
bool ApplicationStreamMixer::blockIsDue() const {
  std::size_t most = 0;
  bool everyActiveStreamReady = true;
  bool anyActive = false;
  for (const auto& [id, queue] : queues_) {
    most = std::max(most, queue.frames());
    if (!queue.removed) {
      anyActive = true;
      everyActiveStreamReady = everyActiveStreamReady && queue.frames() >= blockFrames_;
    }
  }
  if (most < blockFrames_) return false;
  return (anyActive && everyActiveStreamReady) || most >= std::size_t(blockFrames_) + maxLagFrames_;
}

std::optional<audio::PCMBuffer> ApplicationStreamMixer::takeBlock(std::uint32_t frames) {
  // Runs under the mutex held by push or flush. Each queue gives min(frames, its length), so a
  // shorter queue leaves the rest of its part silent.
  if (frames == 0) return std::nullopt;
  audio::PCMBuffer block(audio::Format::standard(sampleRate_, channelCount_), frames);
  block.setFrameLength(frames);
  block.silence();
  for (auto it = queues_.begin(); it != queues_.end();) {
    auto& queue = it->second;
    const std::size_t n = std::min<std::size_t>(frames, queue.frames());
    for (std::uint32_t c = 0; c < channelCount_; ++c) {
      float* out = block.floatChannelData(c);
      auto& in = queue.channels[c];
      for (std::size_t i = 0; i < n; ++i) out[i] += in[i];
      in.erase(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(n));
    }
    if (queue.removed && queue.frames() == 0) {
      it = queues_.erase(it);
    } else {
      ++it;
    }
  }
  return block;
}

std::optional<audio::PCMBuffer> ApplicationStreamMixer::flush() {
  std::lock_guard lock(mutex_);
  std::size_t most = 0;
  for (const auto& [id, queue] : queues_) most = std::max(most, queue.frames());
  // With nothing waiting, `most` is 0 and takeBlock returns nullopt. Otherwise every queue is
  // emptied, so every removed stream leaves the map.
  return takeBlock(static_cast<std::uint32_t>(most));
}

}  // namespace Tonwick
