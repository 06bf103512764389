#include <gtest/gtest.h>

#include <stdexcept>

#include "Platform/Audio/AudioFileReader.hpp"
#include "Platform/Foundation/FileSystem.hpp"
#include "Tonwick/Managers/RecordingPipeline.hpp"
#include "Tonwick/Services/Audio/AudioFileWriter.hpp"
#include "tests/Tonwick/Managers/FakeTranscriptionService.hpp"

using namespace Tonwick;

namespace {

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
