/*
 * Drives RecordingPipeline with a shared AudioFileWriter, a factory that may return a
 * transcription service, and a failure handler taking the exception and a fatal flag. Buffers go
 * in through submit with an origin, and finish returns the number of frames written. Each test
 * then reads the file back to confirm that count. The cases are a transcriber that throws, one
 * write the file refuses, and a worker stalled long enough that the queue overflows.
 */
#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <stdexcept>
#include <utility>

#include "Platform/Audio/AudioFileReader.hpp"
#include "Platform/Foundation/FileSystem.hpp"
#include "Tonwick/Managers/RecordingPipeline.hpp"
#include "Tonwick/Services/Audio/AudioFileWriter.hpp"
#include "tests/Tonwick/Managers/FakeTranscriptionService.hpp"

using namespace Tonwick;

namespace {

// A resampler that accepts any input format and throws on every buffer.
class RefusingResampler : public LiveAudioResampling {
 public:
  void configureInputFormat(const audio::Format&) override {}
  void receiveBuffer(const audio::PCMBuffer&) override { throw std::runtime_error("transcriber is gone"); }
};

// A service whose live input fails on every buffer.
class RefusingService : public fakes::FakeTranscriptionService {
 public:
  LiveAudioResampling& audioResampler() override { return refusing; }
  RefusingResampler refusing;
};

}  // namespace

// A failing live transcriber must not reach the failure handler or cost the file any audio: 10
// buffers of 4800 frames give 48000.
TEST(RecordingPipeline, AFailingTranscriberNeverCostsTheFile) {
  foundation::TemporaryDirectory dir;
  const auto file = dir.path() / "take.wav";
  const AudioFormatConfig format{AudioFileFormat::wav, SampleRate::rate48000, BitDepth::bit16,
                                 ChannelConfig::stereo, std::nullopt};
  auto writer = std::make_shared<AudioFileWriter>(file, format);
  writer->open();
  auto service = std::make_shared<RefusingService>();
  int failures = 0;
  std::int64_t frames = 0;
  {
    RecordingPipeline pipeline(
        writer, [service]() -> std::shared_ptr<TranscriptionServicing> { return service; },
        [&failures](std::exception_ptr, bool) { ++failures; });
    // At 48 kHz, 4800 frames is 0.1 s of audio.
    audio::PCMBuffer buffer(audio::Format::standard(48000, 2), 4800);
    buffer.setFrameLength(4800);
    buffer.silence();
    for (int i = 0; i < 10; ++i) pipeline.submit(buffer, RecordingPipeline::Origin::capture);
    frames = pipeline.finish();
  }
  EXPECT_EQ(frames, 48000);
  EXPECT_EQ(failures, 0);  // the file's writes all went well
  EXPECT_EQ(audio::AudioFileReader(file).readAll().frameLength(), 48000u);
}

namespace {

// Builds a silent 48 kHz two-channel buffer with the given sample type, float32 unless told
// otherwise.
audio::PCMBuffer silence(std::uint32_t frames, audio::CommonFormat samples = audio::CommonFormat::float32) {
  audio::PCMBuffer buffer(audio::Format(48000, 2, samples, false), frames);
  buffer.setFrameLength(frames);
  buffer.silence();
  return buffer;
}

// Counts failures and the fatal ones; the mutex is there because the handler can be called from
// the pipeline's worker rather than the test thread.
struct Failures {
  std::mutex mutex;
  int count = 0, fatal = 0;
  RecordingPipeline::FailureHandler handler() {
    return [this](std::exception_ptr, bool isFatal) {
      std::lock_guard lock(mutex);
      ++count;
      fatal += isFatal ? 1 : 0;
    };
  }
};

}  // namespace

// The int16 buffer is refused and reported once as non-fatal; the two float buffers around it are
// written, giving 9600 frames.
TEST(RecordingPipeline, OneFailedWriteIsReportedAndTheNextBufferIsWritten) {
  foundation::TemporaryDirectory dir;
  const auto file = dir.path() / "take.flac";
  auto writer = std::make_shared<AudioFileWriter>(file, formatConfig(QualityPreset::music));
  writer->open();
  Failures failures;
  std::int64_t frames = 0;
  {
    RecordingPipeline pipeline(writer, nullptr, failures.handler());
    pipeline.submit(silence(4800), RecordingPipeline::Origin::capture);
    // Samples the file cannot take: refused.
    pipeline.submit(silence(4800, audio::CommonFormat::int16), RecordingPipeline::Origin::capture);
    pipeline.submit(silence(4800), RecordingPipeline::Origin::capture);
    frames = pipeline.finish();
  }
  EXPECT_EQ(failures.count, 1);
  EXPECT_EQ(failures.fatal, 0);  // one failure does not end the recording
  EXPECT_EQ(frames, 9600);
  EXPECT_EQ(audio::AudioFileReader(file).readAll().frameLength(), 9600u);
}

TEST(RecordingPipeline, ADiskThatFallsThirtySecondsBehindDropsNewBuffers) {
  foundation::TemporaryDirectory dir;
  const auto file = dir.path() / "take.flac";
  auto writer = std::make_shared<AudioFileWriter>(file, formatConfig(QualityPreset::music));
  writer->open();
  Failures failures;
  // The worker is held up on its first buffer, as a stalled disk would hold it.
  std::promise<void> entered, release;
  auto held = release.get_future().share();
  bool first = true;
  std::int64_t frames = 0;
  {
    // The factory call is used as a hook. std::exchange makes only the first call block, holding
    // the worker on its first buffer until release.
    RecordingPipeline pipeline(
        writer,
        [&]() -> std::shared_ptr<TranscriptionServicing> {
          if (std::exchange(first, false)) {
            entered.set_value();
            held.wait();
          }
          return nullptr;
        },
        failures.handler());
    pipeline.submit(silence(4800), RecordingPipeline::Origin::capture);
    // The test waits until the worker is stuck, so that all 320 buffers queue up behind it and the
    // drop count comes out the same on every run.
    entered.get_future().wait();
    // 30 s of 48 kHz audio wait (300 buffers of 0.1 s); the 20 after them are dropped.
    for (int i = 0; i < 320; ++i) pipeline.submit(silence(4800), RecordingPipeline::Origin::mixer);
    release.set_value();
    frames = pipeline.finish();
  }
  // The first buffer plus the 300 queued ones: 301 × 4800 = 1,444,800 frames.
  EXPECT_EQ(frames, 301 * 4800);
  EXPECT_EQ(failures.count, 20);
  EXPECT_EQ(failures.fatal, 1);  // they keep failing: the recording is to be given up, once
  EXPECT_EQ(audio::AudioFileReader(file).readAll().frameLength(), 301u * 4800u);
}
