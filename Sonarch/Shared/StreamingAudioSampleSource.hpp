#pragma once
// Random access to mono 32-bit float samples: a count and a copy of any range into the caller's buffer.

#include <algorithm>
#include <cstdint>
#include <vector>

namespace Sonarch {

class StreamingAudioSampleSource {
 public:
  virtual ~StreamingAudioSampleSource() = default;
  virtual std::int64_t sampleCount() const = 0;
  // Copies min(count, sampleCount - offset) samples from `offset` (a negative offset counts as 0) to the
  // start of the destination; places after them are left untouched.
  virtual void copySamples(float* destination, std::int64_t offset, std::int64_t count) const = 0;
};

class ArrayAudioSampleSource : public StreamingAudioSampleSource {
 public:
  explicit ArrayAudioSampleSource(std::vector<float> samples_) : samples(std::move(samples_)) {}
  std::int64_t sampleCount() const override { return static_cast<std::int64_t>(samples.size()); }
  void copySamples(float* destination, std::int64_t offset, std::int64_t count) const override {
    const std::int64_t total = sampleCount();
    offset = std::max<std::int64_t>(0, offset);
    if (count < 1 || total == 0 || offset >= total) return;
    const std::int64_t n = std::min(count, total - offset);
    std::copy_n(samples.begin() + offset, n, destination);
  }
  std::vector<float> samples;
};

}  // namespace Sonarch
