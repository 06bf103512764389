#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <numeric>
#include <thread>
#include <vector>

#include "Parlatrix/Core/Audio/AudioProcessor.hpp"
#include "Parlatrix/Core/WhisperError.hpp"
#include "tests/support/PrivateSoundServer.hpp"
#include "tests/support/SignalAnalysis.hpp"

using namespace Parlatrix;
using testsupport::PrivateSoundServer;

namespace {

// Waits (bounded) until the processor holds at least `count` samples.
bool waitForSamples(const AudioProcessor& processor, std::size_t count,
                    std::chrono::seconds timeout = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (processor.audioSampleCount() < count) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

class LiveInput : public ::testing::Test {
 protected:
  void SetUp() override {
    TONWICK_REQUIRE_SOUND_SERVER();
    server_ = std::make_unique<PrivateSoundServer>();
  }
  std::unique_ptr<testsupport::TonePlayer> toneIntoMicrophone(double frequency = 440) {
    testsupport::ToneOptions options;
    options.applicationName = "Speaker";
    options.sink = PrivateSoundServer::feedSink;
    options.frequency = frequency;
    options.amplitude = 0.5;
    options.channels = 1;
    return server_->playTone(options);
  }
  std::unique_ptr<PrivateSoundServer> server_;
};

}  // namespace

TEST_F(LiveInput, EnergyRisesWithAToneAndFallsInSilence) {
  AudioProcessor processor;
  std::mutex sizesMutex;
  std::vector<std::size_t> bufferSizes;
  processor.startRecordingLive(std::nullopt, [&](const std::vector<float>& b) {
    std::lock_guard lock(sizesMutex);
    bufferSizes.push_back(b.size());
  });
  ASSERT_TRUE(waitForSamples(processor, 8000));
  const std::size_t silentBuffers = processor.audioEnergy().size();

  auto tone = toneIntoMicrophone();
  ASSERT_TRUE(waitForSamples(processor, processor.audioSampleCount() + 16000));
  tone->kill();
  const std::size_t toneEnd = processor.audioEnergy().size();
  ASSERT_TRUE(waitForSamples(processor, processor.audioSampleCount() + 24000));
  processor.stopRecording();

  const auto energy = processor.audioEnergy();
  const auto relative = processor.relativeEnergy();
  ASSERT_EQ(energy.size(), relative.size());
  // 0.1 s buffers; the one that stopping flushes may be shorter.
  ASSERT_EQ(bufferSizes.size(), energy.size());
  for (std::size_t i = 0; i + 1 < bufferSizes.size(); ++i) EXPECT_EQ(bufferSizes[i], 1600u) << i;
  EXPECT_EQ(energy.front().rel, 0.0f);  // nothing to compare the first buffer with
  for (std::size_t i = 0; i < silentBuffers; ++i) EXPECT_LT(energy[i].avg, 1e-3f) << i;

  // The tone's onset stands far above the quiet before it; its level is that of a 0.5 sine.
  const auto loudest = std::max_element(energy.begin() + silentBuffers, energy.begin() + toneEnd,
                                        [](auto& a, auto& b) { return a.rel < b.rel; });
  EXPECT_GT(loudest->rel, 0.8f);
  // The peak of a 0.5 sine, read as the median over the tone's buffers: a single buffer's peak can ring
  // above it where the sound server slipped a few samples and the resampler smoothed the step.
  std::vector<float> peaks;
  for (auto at = loudest; at != energy.begin() + toneEnd; ++at) peaks.push_back(at->max);
  std::nth_element(peaks.begin(), peaks.begin() + std::ptrdiff_t(peaks.size() / 2), peaks.end());
  EXPECT_NEAR(peaks[peaks.size() / 2], 0.5f, 0.05f);
  // After the tone the input falls back to silence: low level, no relative energy.
  for (std::size_t i = energy.size() - 5; i + 1 < energy.size(); ++i) {
    EXPECT_LT(energy[i].avg, 1e-3f) << i;
    EXPECT_LT(energy[i].rel, 0.2f) << i;
  }
  // The samples are 16 kHz: the tone reads at 440 Hz.
  const auto samples = processor.audioSamples();
  EXPECT_EQ(samples.size(), std::accumulate(bufferSizes.begin(), bufferSizes.end(), std::size_t{0}));
  const std::span<const float> toneStretch(samples.data() + (toneEnd - 5) * 1600, 6400);
  EXPECT_NEAR(testsupport::SignalAnalysis::toneLevel(toneStretch, 16000, 440), 0.5, 0.05);

  processor.purgeAudioSamples(16000);
  EXPECT_EQ(processor.audioSampleCount(), 16000u);
  processor.purgeAudioSamples(50000);
  EXPECT_EQ(processor.audioSampleCount(), 16000u);
  EXPECT_EQ(processor.audioEnergy().size(), energy.size());
}

TEST_F(LiveInput, DevicesAndDeviceErrors) {
  const auto devices = AudioProcessor::getAudioDevices();
  const auto microphone =
      std::find_if(devices.begin(), devices.end(), [](const AudioDevice& d) { return !d.name.empty(); });
  ASSERT_NE(microphone, devices.end());
  for (const auto& d : devices) EXPECT_EQ(d.name.find("Monitor"), std::string::npos) << d.name;
  EXPECT_TRUE(AudioProcessor::requestRecordPermission());

  AudioProcessor processor;
  processor.startRecordingLive(microphone->id);
  ASSERT_TRUE(waitForSamples(processor, 3200));
  // A device that is not there is an error; the capture before it has ended and none replaced it.
  try {
    processor.startRecordingLive(987654);
    FAIL() << "expected an error";
  } catch (const WhisperError& e) {
    EXPECT_EQ(e.errorCase(), WhisperError::Case::audioProcessingFailed);
  }
  EXPECT_FALSE(processor.isCapturing());
  const auto count = processor.audioSampleCount();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(processor.audioSampleCount(), count);

  // The same for a stream: it ends at once with the error.
  const auto stream = processor.startStreamingRecordingLive(987654);
  EXPECT_THROW(stream.samples->receive(), WhisperError);
}

TEST_F(LiveInput, StreamPauseResumeAndStop) {
  AudioProcessor processor;
  auto stream = processor.startStreamingRecordingLive();
  const auto first = stream.samples->receive();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->size(), 1600u);

  processor.pauseRecording();
  EXPECT_FALSE(processor.isCapturing());
  const auto paused = processor.audioSampleCount();
  processor.resumeRecordingLive();  // same device: the paused capture goes on
  EXPECT_TRUE(processor.isCapturing());
  ASSERT_TRUE(waitForSamples(processor, paused + 3200));

  stream.finish();  // the consumer stops listening: the capture ends
  EXPECT_FALSE(processor.isCapturing());
  stream.finish();
  // The finished stream has ended: its reader gets the buffers it had and then the end.
  while (stream.samples->receive()) {
  }
  // A stream also ends when its processor goes away, so a reader never waits forever.
  LiveAudioStream orphan;
  {
    AudioProcessor other;
    orphan = other.startStreamingRecordingLive();
    ASSERT_TRUE(orphan.samples->receive().has_value());
  }
  while (orphan.samples->receive()) {
  }
  orphan.finish();  // harmless once its processor is gone

  // After a stop, resuming the same device starts nothing; another device starts a new capture.
  processor.resumeRecordingLive();
  EXPECT_FALSE(processor.isCapturing());
  const auto devices = AudioProcessor::getAudioDevices();
  ASSERT_FALSE(devices.empty());
  processor.resumeRecordingLive(devices.front().id);
  EXPECT_TRUE(processor.isCapturing());

  // A stream resumed on another device goes on there: it ends when its reader finishes it, not before.
  processor.stopRecording();
  auto moving = processor.startStreamingRecordingLive();
  ASSERT_TRUE(moving.samples->receive().has_value());
  processor.pauseRecording();
  processor.resumeRecordingLive(devices.front().id);
  EXPECT_FALSE(moving.samples->isFinished());
  ASSERT_TRUE(waitForSamples(processor, processor.audioSampleCount() + 3200));
  EXPECT_FALSE(moving.samples->isFinished());
  moving.finish();
  EXPECT_FALSE(processor.isCapturing());
}

// A stop names the capture it ends: once another start has replaced that capture (paused and resumed on
// another device or not), the stop leaves the new one running.
TEST_F(LiveInput, AStopOfAReplacedCaptureLeavesTheNewOneRunning) {
  AudioProcessor processor;
  const auto first = processor.startRecordingLive();
  ASSERT_TRUE(waitForSamples(processor, 1600));
  const auto second = processor.startRecordingLive();
  EXPECT_NE(second, first);
  processor.stopCapture(first);
  EXPECT_TRUE(processor.isCapturing());
  ASSERT_TRUE(waitForSamples(processor, 3200)) << "the new capture did not go on";

  const auto devices = AudioProcessor::getAudioDevices();
  ASSERT_FALSE(devices.empty());
  processor.pauseRecording();
  processor.resumeRecordingLive(devices.front().id);
  processor.stopCapture(second);  // the same capture, now on another device
  EXPECT_FALSE(processor.isCapturing());
}

// A reader that finishes its stream after another start has replaced the stream's capture ends only its own
// stream: the newer start's capture and buffer handler go on, whether that start is a stream or not.
TEST_F(LiveInput, FinishingAReplacedStreamLeavesTheNewCaptureRunning) {
  for (const bool newerIsStream : {false, true}) {
    SCOPED_TRACE(newerIsStream ? "the newer start is a stream" : "the newer start has a buffer handler");
    const auto handled = std::make_shared<std::atomic<int>>(0);
    AudioProcessor processor;
    auto older = processor.startStreamingRecordingLive();
    ASSERT_TRUE(older.samples->receive().has_value());
    LiveAudioStream newer;
    if (newerIsStream)
      newer = processor.startStreamingRecordingLive();
    else
      processor.startRecordingLive(std::nullopt, [handled](const std::vector<float>&) { ++*handled; });
    older.finish();
    EXPECT_TRUE(processor.isCapturing()) << "finishing the older stream stopped the newer capture";
    EXPECT_TRUE(waitForSamples(processor, processor.audioSampleCount() + 3200))
        << "the newer capture stopped";
    if (newerIsStream) {
      EXPECT_TRUE(newer.samples->receive().has_value());
      newer.finish();
      EXPECT_FALSE(processor.isCapturing());
    } else {
      EXPECT_GT(handled->load(), 0) << "the newer start's buffer handler was taken away";
      processor.stopRecording();
    }
  }
}
