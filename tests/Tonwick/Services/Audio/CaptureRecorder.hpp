/*
 * Each of the three delegate callbacks appends under one mutex, and frames, failureCount and tail
 * read under it. Tests may instead lock mutex themselves and read the public vectors directly.
 * Each buffer adds one entry to bufferFrames, bufferRates, times and threads, so those four stay
 * index-aligned.
 */
#pragma once
// A capture delegate for tests: keeps every sample, level and failure it receives, from any thread.

#include <mutex>
#include <thread>
#include <vector>

#include "Tonwick/Services/Audio/AudioCaptureDelegate.hpp"
#include "Tonwick/Services/Audio/AudioLevels.hpp"

namespace Tonwick::testing {

class CaptureRecorder : public AudioCaptureDelegate {
 public:
  void audioCaptureDidReceive(const audio::PCMBuffer& buffer, const AudioTime& time) override {
    std::lock_guard lock(mutex);
    // Grows to the widest buffer seen; a narrower later buffer leaves the higher channels as they
    // were.
    channels.resize(std::max<std::size_t>(channels.size(), buffer.channelCount()));
    for (std::uint32_t c = 0; c < buffer.channelCount(); ++c) {
      auto s = buffer.floatChannel(c);
      channels[c].insert(channels[c].end(), s.begin(), s.end());
    }
    bufferFrames.push_back(buffer.frameLength());
    bufferRates.push_back(buffer.sampleRate());
    times.push_back(time);
    threads.push_back(std::this_thread::get_id());
    // Stays true only while, at each buffer, exactly one level report has followed every earlier
    // buffer; once false it stays false.
    receivedBeforeLevels = receivedBeforeLevels && levels.size() + 1 == bufferFrames.size();
  }
  void audioCaptureDidUpdateLevels(float left, float right) override {
    std::lock_guard lock(mutex);
    levels.push_back({left, right});
  }
  void audioCaptureDidFail(std::exception_ptr error) override {
    std::lock_guard lock(mutex);
    failures.push_back(error);
  }

  std::size_t frames() {
    std::lock_guard lock(mutex);
    return channels.empty() ? 0 : channels[0].size();
  }
  std::size_t failureCount() {
    std::lock_guard lock(mutex);
    return failures.size();
  }
  std::vector<float> tail(std::uint32_t channel, std::size_t count) {
    std::lock_guard lock(mutex);
    const auto& c = channels.at(channel);
    // Returns at most count samples, or all of them when fewer exist; at throws for a channel that
    // no buffer has carried.
    return {c.end() - std::ptrdiff_t(std::min(count, c.size())), c.end()};
  }

  std::mutex mutex;
  std::vector<std::vector<float>> channels;
  std::vector<std::uint32_t> bufferFrames;
  std::vector<double> bufferRates;
  std::vector<AudioTime> times;
  std::vector<std::thread::id> threads;
  std::vector<AudioLevels> levels;
  std::vector<std::exception_ptr> failures;
  bool receivedBeforeLevels = true;
};

}  // namespace Tonwick::testing
