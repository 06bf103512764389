#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <numeric>
#include <thread>

#include "Sonarch/Shared/AudioConverter.hpp"
#include "Sonarch/Shared/AudioStream.hpp"
#include "tests/support/SanitizerTime.hpp"

using namespace Sonarch;
using Chunking = AudioStreamChunkingStrategy;
using Startup = AudioStreamStartupStrategy;

namespace {

// Samples numbered from `first`, so a chunk tells which stream samples it holds.
std::vector<float> numbered(float first, std::size_t count) {
  std::vector<float> out(count);
  std::iota(out.begin(), out.end(), first);
  return out;
}

AudioStream stream(Chunking chunking, Startup startup) {
  return AudioStream(1.0, 0.5, 0.0, chunking, startup, 16000);
}

struct Expected {
  std::size_t size;
  float first;  // the chunk's first value; later values count up from it, zeros stay zeros
  std::size_t zeros;
  double start;
};

void expectChunk(AudioStream& s, const Expected& e) {
  const auto chunk = s.readChunkIfAvailable();
  ASSERT_TRUE(chunk.has_value());
  ASSERT_EQ(chunk->chunk.size(), e.size);
  EXPECT_DOUBLE_EQ(chunk->chunkStartTime, e.start);
  for (std::size_t i = 0; i < e.zeros; ++i) ASSERT_EQ(chunk->chunk[i], 0.0f) << i;
  for (std::size_t i = e.zeros; i < e.size; ++i)
    ASSERT_EQ(chunk->chunk[i], e.first + static_cast<float>(i - e.zeros)) << i;
  EXPECT_FALSE(s.readChunkIfAvailable());
}

}  // namespace

TEST(AudioStreamTest, StartUpStrategiesAndFixedSkips) {
  struct Step {
    std::size_t write;  // samples written next (numbered on from the last write)
    std::optional<Expected> chunk;
  };
  struct Case {
    Chunking chunking;
    Startup startup;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {Chunking::useFixedSkip,
       Startup::waitForFullChunk,
       {{8000, std::nullopt}, {8000, Expected{16000, 0, 0, 0.0}}, {8000, Expected{16000, 8000, 0, 0.5}}}},
      {Chunking::useFixedSkip,
       Startup::startSilent,
       {{8000, Expected{16000, 0, 8000, -0.5}}, {8000, Expected{16000, 0, 0, 0.0}}}},
      {Chunking::useFixedSkip,
       Startup::rampUpChunkSize,
       {{8000, Expected{8000, 0, 0, 0.0}},
        {8000, Expected{16000, 0, 0, 0.0}},
        {8000, Expected{16000, 8000, 0, 0.5}}}},
      {Chunking::useMostRecent,
       Startup::waitForFullChunk,
       {{16000, Expected{16000, 0, 0, 0.0}}, {40000, Expected{16000, 40000, 0, 2.5}}}},
  };
  for (const auto& c : cases) {
    auto s = stream(c.chunking, c.startup);
    EXPECT_EQ(s.chunkSize(), 16000);
    EXPECT_EQ(s.skipSize(), 8000);
    EXPECT_EQ(s.overlapSize(), 8000);
    float next = 0;
    for (const auto& step : c.steps) {
      s.write(numbered(next, step.write));
      next += static_cast<float>(step.write);
      if (step.chunk)
        expectChunk(s, *step.chunk);
      else
        EXPECT_FALSE(s.hasNewChunk());
    }
  }
}

TEST(AudioStreamTest, StampedWritesFillGapsAndOverwriteOverlaps) {
  auto s = stream(Chunking::useFixedSkip, Startup::waitForFullChunk);
  s.write(numbered(1, 4000), 0.25);       // ends where it would anyway
  s.write(numbered(4001, 4000), 0.75);    // 0.25 s later than its natural end: 4000 zeros first
  s.write(numbered(100001, 4000), 0.75);  // 0.25 s earlier: overwrites the newest 4000 samples
  s.write(numbered(200001, 8000), 1.25);
  const auto chunk = s.readChunkIfAvailable();
  ASSERT_TRUE(chunk);
  EXPECT_EQ(chunk->chunk[3999], 4000.0f);
  EXPECT_EQ(chunk->chunk[4000], 0.0f);
  EXPECT_EQ(chunk->chunk[7999], 0.0f);
  EXPECT_EQ(chunk->chunk[8000], 100001.0f);
  EXPECT_EQ(chunk->chunk[12000], 200001.0f);
  EXPECT_DOUBLE_EQ(chunk->chunkStartTime, 0.0);
}

TEST(AudioStreamTest, ImpossibleGeometriesAreRefused) {
  struct Case {
    double duration;
    std::optional<double> skip;
    std::optional<double> capacity;
    AudioStreamError::Case error;
  };
  const Case cases[] = {
      {0.00001, std::nullopt, std::nullopt, AudioStreamError::Case::invalidChunkDuration},
      {1.0, 2.0, std::nullopt, AudioStreamError::Case::invalidChunkSkip},
      {1.0, 0.00001, std::nullopt, AudioStreamError::Case::invalidChunkSkip},
      {1.0, 0.5, 0.5, AudioStreamError::Case::bufferTooSmall},
  };
  for (const auto& c : cases) {
    try {
      AudioStream(c.duration, c.skip, 0, Chunking::useFixedSkip, Startup::startSilent, 16000, c.capacity);
      ADD_FAILURE() << c.duration;
    } catch (const AudioStreamError& e) {
      EXPECT_EQ(e.errorCase(), c.error);
    }
  }
}

TEST(AudioStreamTest, BoundCallbacksReceiveChunksAsWritesMakeThem) {
  auto s = stream(Chunking::useFixedSkip, Startup::waitForFullChunk);
  std::vector<double> starts;
  s.bind([&](const std::vector<float>& chunk, double start) {
    EXPECT_EQ(chunk.size(), 16000u);
    starts.push_back(start);
  });
  s.write(std::vector<float>{});  // nothing, and no call
  EXPECT_TRUE(starts.empty());
  s.write(numbered(0, 32000));  // the ring drops its oldest samples and cuts what it holds
  s.write(numbered(32000, 8000));
  EXPECT_EQ(starts, (std::vector<double>{0.5, 1.0, 1.5}));
  s.bind([&](const std::vector<float>&, double) { throw std::runtime_error("receiver failed"); });
  EXPECT_THROW(s.write(numbered(40000, 8000)), std::runtime_error);
  EXPECT_FALSE(s.hasNewChunk());  // the chunk it received is consumed
  s.unbind();
  s.write(numbered(48000, 8000));
  const auto pulled = s.withChunkIfAvailable(
      [](const std::vector<float>& chunk, double start) { return std::make_pair(chunk.front(), start); });
  ASSERT_TRUE(pulled);
  EXPECT_EQ(pulled->first, 40000.0f);
  EXPECT_DOUBLE_EQ(pulled->second, 2.5);

  // A buffer at another rate and channel count: its conversion to the stream's rate is what the chunk holds.
  audio::PCMBuffer stereo(audio::Format::standard(48000, 2), 48000);
  stereo.setFrameLength(48000);
  for (std::uint32_t i = 0; i < 48000; ++i)
    for (std::uint32_t c = 0; c < 2; ++c)
      stereo.floatChannelData(c)[i] = 0.3f * std::sin(0.05f * static_cast<float>(i) + static_cast<float>(c));
  auto fresh = stream(Chunking::useFixedSkip, Startup::waitForFullChunk);
  fresh.write(stereo);
  const auto converted = fresh.readChunkIfAvailable();
  ASSERT_TRUE(converted);
  auto want = AudioConverter(audio::Format::standard(16000, 1)).resampleBuffer(stereo);
  ASSERT_GE(want.size(), 16000u);
  want.resize(16000);
  EXPECT_EQ(converted->chunk, want);
}

TEST(AudioStreamTest, ReadersOnSeveralThreadsNeverCutOneChunkTwice) {
  AudioStream s(1.0, 0.5, 0.0, Chunking::useFixedSkip, Startup::waitForFullChunk, 16000, 60.0);
  std::mutex mutex;
  std::vector<double> starts;
  std::atomic<bool> done{false};
  auto reader = [&] {
    while (true) {
      const bool finished = done.load();
      while (auto chunk = s.readChunkIfAvailable()) {
        std::lock_guard lock(mutex);
        starts.push_back(chunk->chunkStartTime);
      }
      if (finished) return;
    }
  };
  std::thread a(reader), b(reader);
  for (int i = 0; i < 100; ++i) s.write(numbered(static_cast<float>(i * 4000), 4000));
  done = true;
  a.join();
  b.join();
  std::sort(starts.begin(), starts.end());
  EXPECT_EQ(std::adjacent_find(starts.begin(), starts.end()), starts.end());
  EXPECT_EQ(starts.size(), 49u);  // 25 s of audio in chunks of 1 s every 0.5 s
}

// A write that makes many chunks at once hands them to one worker thread, in order, and does not wait for
// the callback; a failing callback does not stop the chunks after it.
TEST(AudioStreamTest, DetachedCallbacksRunOnOneWorkerInOrder) {
  std::mutex mutex;
  std::condition_variable changed;
  bool released = false;
  std::vector<std::thread::id> threads;
  std::vector<double> starts;
  {
    AudioStream s(0.1, 0.05, 0.0, Chunking::useFixedSkip, Startup::waitForFullChunk, 16000, 30.0);
    s.bindDetached([&](const std::vector<float>& chunk, double start) {
      std::unique_lock lock(mutex);
      changed.wait(lock, [&] { return released; });
      EXPECT_EQ(chunk.size(), 1600u);
      threads.push_back(std::this_thread::get_id());
      starts.push_back(start);
      changed.notify_all();
      if (starts.size() == 3) throw std::runtime_error("receiver failed");
    });
    s.write(numbered(0, 32000));  // 2 s: 39 chunks, every one waiting for the release
    {
      std::lock_guard lock(mutex);
      EXPECT_TRUE(starts.empty());
      released = true;
    }
    changed.notify_all();
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, testsupport::sanitizerScaled(std::chrono::seconds(30)),
                                 [&] { return starts.size() == 39; }))
        << starts.size() << " chunks";
  }
  ASSERT_EQ(starts.size(), 39u);
  for (std::size_t i = 0; i < starts.size(); ++i) EXPECT_NEAR(starts[i], 0.05 * static_cast<double>(i), 1e-9);
  EXPECT_EQ(std::count(threads.begin(), threads.end(), threads.front()), 39);
  EXPECT_NE(threads.front(), std::this_thread::get_id());
}

// A detached callback may hold the stream's last owner and let it go: the stream ends on its own worker,
// and the chunks already cut are still handed out, in order.
TEST(AudioStreamTest, AStreamReleasedByItsOwnCallbackEndsCleanly) {
  std::mutex mutex;
  std::condition_variable changed;
  bool released = false;
  std::vector<double> starts;
  auto owner = std::make_shared<AudioStream>(0.1, 0.05, 0.0, Chunking::useFixedSkip,
                                             Startup::waitForFullChunk, 16000, 30.0);
  const std::weak_ptr<AudioStream> watch = owner;
  owner->bindDetached([&](const std::vector<float>&, double start) {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return released; });
    starts.push_back(start);
    if (starts.size() == 1) owner.reset();  // the last owner: the stream is destroyed on its worker
    changed.notify_all();
  });
  owner->write(numbered(0, 3200));  // 0.2 s: 3 chunks, all waiting for the release
  {
    std::lock_guard lock(mutex);
    released = true;
  }
  changed.notify_all();
  std::unique_lock lock(mutex);
  ASSERT_TRUE(changed.wait_for(lock, testsupport::sanitizerScaled(std::chrono::seconds(30)),
                               [&] { return starts.size() == 3; }))
      << starts.size() << " chunks";
  EXPECT_TRUE(watch.expired());
  for (std::size_t i = 0; i < starts.size(); ++i) EXPECT_NEAR(starts[i], 0.05 * static_cast<double>(i), 1e-9);
}

// Sample buffers in a capture back-end's layouts are widened and converted like the same audio in 32-bit
// floats, without the same-format shortcut.
TEST(AudioStreamTest, SampleBuffersInAnyLayoutAreConverted) {
  audio::PCMBuffer integers(audio::Format(16000, 2, audio::CommonFormat::int16, true), 16000);
  integers.setFrameLength(16000);
  audio::PCMBuffer floats(audio::Format::standard(16000, 2), 16000);
  floats.setFrameLength(16000);
  auto* interleaved = integers.int16ChannelData(0);
  for (std::uint32_t i = 0; i < 16000; ++i)
    for (std::uint32_t c = 0; c < 2; ++c) {
      const auto v =
          static_cast<std::int16_t>((static_cast<int>(i) * 37 + static_cast<int>(c) * 1000) % 20000 - 10000);
      interleaved[2 * i + c] = v;
      floats.floatChannelData(c)[i] = static_cast<float>(v) / 32768.0f;
    }
  const AudioConverter converter(audio::Format::standard(16000, 1));
  const auto want = converter.resampleSampleBuffer(floats);
  ASSERT_EQ(want.size(), 16000u);

  auto s = stream(Chunking::useFixedSkip, Startup::waitForFullChunk);
  s.writeSampleBuffer(integers);
  const auto chunk = s.readChunkIfAvailable();
  ASSERT_TRUE(chunk);
  EXPECT_EQ(chunk->chunk, want);
}
