/*
 * Checks AudioFileReader in four areas: sample-exact seeking in WAV, FLAC and M4A; files from
 * other encoders (Ogg Vorbis from sox, MP3 from FFmpeg); a chained Ogg stream whose format
 * changes; and errors for missing, damaged or unreadable input. Test files come from AudioFileSink
 * through writeSink or from external tools. Sequentially decoded audio is the reference every seek
 * is compared against. The Ogg tests need the sox command, and the MP3 test needs an FFmpeg build
 * with an MP3 encoder. Failed reads are injected through FailingReads, and the tests judge them
 * only by the errors that follow.
 */
#include <gtest/gtest.h>

// The AV* names are FFmpeg's own (libavcodec, libavformat), the library this reads and writes with.
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
}

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <memory>
#include <thread>

#include "Platform/Audio/AudioFileReader.hpp"
#include "Platform/Audio/AudioFileSink.hpp"
#include "Platform/Foundation/FileSystem.hpp"
#include "ToneSupport.hpp"
#include "tests/support/FailingReads.hpp"

using namespace audio;

namespace {

// Writes the tone in blocks of up to 10000 frames. Passing the start frame at keeps the tone
// continuous across blocks.
void writeSink(const std::filesystem::path& path, const AudioFileSpec& spec, std::uint32_t frames) {
  AudioFileSink sink(path, spec);
  for (std::uint32_t at = 0; at < frames; at += 10000) {
    sink.write(tonetest::makeTone(spec.sampleRate, spec.channelCount, std::min(10000u, frames - at), at));
  }
}

// An MP3 file made with FFmpeg's MP3 encoder (our writers make no MP3).
bool writeMp3(const std::filesystem::path& path, int rate, std::uint32_t frames) {
  // Without an MP3 encoder the function returns false, and the caller's assertion fails.
  const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_MP3);
  if (!codec) return false;
  AVFormatContext* fmt = nullptr;
  avformat_alloc_output_context2(&fmt, nullptr, "mp3", path.c_str());
  AVStream* st = avformat_new_stream(fmt, nullptr);
  AVCodecContext* ctx = avcodec_alloc_context3(codec);
  ctx->sample_rate = rate;
  // The encoder's first listed sample format is used, and the loop below writes 16-bit, 32-bit or
  // float samples to match it.
  ctx->sample_fmt = codec->sample_fmts[0];
  ctx->bit_rate = 192000;
  // The output is mono, so each frame's only plane is data[0] whether the format is planar or
  // packed.
  av_channel_layout_default(&ctx->ch_layout, 1);
  ctx->time_base = {1, rate};
  // The setup steps run in order and stop at the first failure. A false ok also skips the encode
  // loop, while the cleanup below still runs.
  bool ok =
      avcodec_open2(ctx, codec, nullptr) >= 0 && avcodec_parameters_from_context(st->codecpar, ctx) >= 0 &&
      avio_open(&fmt->pb, path.c_str(), AVIO_FLAG_WRITE) >= 0 && avformat_write_header(fmt, nullptr) >= 0;
  AVFrame* frame = av_frame_alloc();
  AVPacket* packet = av_packet_alloc();
  // Pulls every finished packet, moves its timestamps from the codec's time base to the stream's,
  // and writes it.
  auto drain = [&] {
    while (avcodec_receive_packet(ctx, packet) == 0) {
      av_packet_rescale_ts(packet, ctx->time_base, st->time_base);
      av_write_frame(fmt, packet);
    }
  };
  // Frames have the encoder's frame size, with a shorter last one. With a size of 1152, 44100
  // frames make 38 full frames and one of 324.
  for (std::uint32_t at = 0; ok && at < frames; at += std::uint32_t(ctx->frame_size)) {
    frame->nb_samples = int(std::min<std::uint32_t>(std::uint32_t(ctx->frame_size), frames - at));
    frame->format = ctx->sample_fmt;
    av_channel_layout_copy(&frame->ch_layout, &ctx->ch_layout);
    av_frame_get_buffer(frame, 0);
    for (int i = 0; i < frame->nb_samples; ++i) {
      const float v = tonetest::toneSample(440, 0, at + std::uint32_t(i), rate);
      if (ctx->sample_fmt == AV_SAMPLE_FMT_S16P || ctx->sample_fmt == AV_SAMPLE_FMT_S16) {
        reinterpret_cast<int16_t*>(frame->data[0])[i] = int16_t(v * 32767);
      } else if (ctx->sample_fmt == AV_SAMPLE_FMT_S32P || ctx->sample_fmt == AV_SAMPLE_FMT_S32) {
        reinterpret_cast<int32_t*>(frame->data[0])[i] = int32_t(v * 2147483647.0);
      } else {
        reinterpret_cast<float*>(frame->data[0])[i] = v;
      }
    }
    // pts counts samples because the codec time base is 1/rate.
    frame->pts = at;
    avcodec_send_frame(ctx, frame);
    av_frame_unref(frame);
    drain();
  }
  // A null frame starts draining, so the encoder hands out its last packets.
  avcodec_send_frame(ctx, nullptr);
  drain();
  // The trailer is written only when the header was.
  if (ok) av_write_trailer(fmt);
  av_frame_free(&frame);
  av_packet_free(&packet);
  avcodec_free_context(&ctx);
  avio_closep(&fmt->pb);
  avformat_free_context(fmt);
  return ok;
}

}  // namespace

TEST(AudioFileReader, SeeksSampleExactlyInEveryFormat) {
  foundation::TemporaryDirectory dir;
  const struct {
    const char* name;
    AudioFileSpec spec;
    double tolerance;  // against the tone written (lossless only)
  } cases[] = {
      {"a.wav", {AudioFileType::wav, 48000, 2, SampleEncoding::int24, {}}, 1e-6},
      {"a.flac", {AudioFileType::flac, 44100, 2, SampleEncoding::int16, {}}, 1e-4},
      {"a32.flac", {AudioFileType::flac, 96000, 1, SampleEncoding::int32, {}}, 1e-7},
      {"a.m4a", {AudioFileType::m4a, 48000, 2, SampleEncoding::int16, 256000}, 0.05},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = dir.path() / c.name;
    const std::uint32_t frames = std::uint32_t(c.spec.sampleRate * 3);  // past the seek threshold
    writeSink(path, c.spec, frames);
    // Sequential decoding is the reference; lossless files must also equal the tone written.
    const PCMBuffer reference = AudioFileReader(path).readAll();
    // The written length must come back exactly, with no frames added or lost.
    ASSERT_EQ(reference.frameLength(), frames);
    // Lossy M4A is not compared with the tone. The other tolerances follow the sample width: a
    // 16-bit step is about 3e-5, under 1e-4.
    if (c.spec.type != AudioFileType::m4a) {
      double worst = 0;
      for (std::uint32_t ch = 0; ch < c.spec.channelCount; ++ch) {
        for (std::uint32_t i = 0; i < frames; ++i) {
          worst = std::max(worst, std::fabs(double(reference.floatChannelData(ch)[i]) -
                                            tonetest::toneSample(440, ch, i, c.spec.sampleRate)));
        }
      }
      EXPECT_LE(worst, c.tolerance);
    }
    AudioFileReader reader(path);
    EXPECT_EQ(reader.length(), frames);
    EXPECT_DOUBLE_EQ(reader.duration(), 3.0);
    PCMBuffer buffer(reader.processingFormat(), 1000);
    // The targets are a jump near the end, one back near the start, one in the middle, a forward
    // jump landing 250 frames past where the previous 1000-frame read stopped, and a return to 0.
    for (std::int64_t target :
         {std::int64_t(frames) - 5000, std::int64_t(100), std::int64_t(c.spec.sampleRate * 2 + 7),
          std::int64_t(c.spec.sampleRate * 2 + 7 + 1000 + 250), std::int64_t(0)}) {
      SCOPED_TRACE(target);
      reader.setFramePosition(target);
      EXPECT_EQ(reader.framePosition(), target);
      ASSERT_EQ(reader.read(buffer), 1000u);
      EXPECT_EQ(reader.framePosition(), target + 1000);
      double worst = 0;
      for (std::uint32_t ch = 0; ch < c.spec.channelCount; ++ch) {
        for (std::uint32_t i = 0; i < 1000; ++i) {
          worst = std::max(worst, std::fabs(double(buffer.floatChannelData(ch)[i] -
                                                   reference.floatChannelData(ch)[target + i])));
        }
      }
      // Even for M4A, seeked reads must equal the sequential decode to 1e-6, not just
      // approximately.
      EXPECT_LE(worst, 1e-6);
    }
    // Reading on to the end returns the rest, then 0.
    reader.setFramePosition(frames - 300);
    EXPECT_EQ(reader.read(buffer), 300u);
    EXPECT_EQ(reader.read(buffer), 0u);
    // A position past the end reads nothing.
    reader.setFramePosition(frames + 10);
    EXPECT_EQ(reader.read(buffer), 0u);
  }
}

TEST(AudioFileReader, ReadsFilesOfOtherEncoders) {
  foundation::TemporaryDirectory dir;
  const auto ogg = dir.path() / "sox.ogg";
  // sox writes one second of a 440 Hz stereo sine at half amplitude, at 32 kHz, as Ogg Vorbis.
  const std::string command =
      "sox -q -n -r 32000 -c 2 '" + ogg.string() + "' synth 1.0 sine 440 vol 0.5 2>/dev/null";
  // If sox fails, the failure is recorded and the MP3 part still runs.
  if (std::system(command.c_str()) == 0) {
    AudioFileReader reader(ogg);
    EXPECT_EQ(reader.codecName(), "vorbis");
    EXPECT_EQ(reader.processingFormat(), Format::standard(32000, 2));
    const auto audio = reader.readAll();
    EXPECT_NEAR(double(audio.frameLength()), 32000, 256);  // FFmpeg drops Vorbis' first half block
    // Fits the tone on the right channel, skipping 2048 frames at each end.
    const auto fit =
        tonetest::fitTone(audio.floatChannelData(1) + 2048, audio.frameLength() - 4096, 440, 32000);
    EXPECT_NEAR(fit.amplitude, 0.5, 0.03);
    EXPECT_GT(fit.purity, 0.99);
  } else {
    ADD_FAILURE() << "sox could not write Ogg Vorbis";
  }

  const auto mp3 = dir.path() / "a.mp3";
  ASSERT_TRUE(writeMp3(mp3, 44100, 44100));
  AudioFileReader reader(mp3);
  EXPECT_EQ(reader.codecName().substr(0, 3), "mp3");
  // This compressed format reports 0 bits per sample.
  EXPECT_EQ(reader.bitsPerSample(), 0);
  const auto audio = reader.readAll();
  // The length may differ from 44100 by up to two 1152-sample frames, 2304 frames.
  EXPECT_NEAR(double(audio.frameLength()), 44100, 1152 * 2);
  const auto fit =
      tonetest::fitTone(audio.floatChannelData(0) + 4096, audio.frameLength() - 8192, 440, 44100);
  EXPECT_NEAR(fit.amplitude, 0.5, 0.03);
  EXPECT_GT(fit.purity, 0.99);
}

TEST(AudioFileReader, AChainedStreamThatChangesItsChannelsIsReadWhole) {
  // Two Ogg files one after the other (a chained stream, as radio recordings are): stereo, then mono
  // at another rate. The second part comes in the first part's format.
  foundation::TemporaryDirectory dir;
  const auto stereo = dir.path() / "a.ogg", mono = dir.path() / "b.ogg", chained = dir.path() / "chained.ogg";
  // The stereo part is 0.3 s at 48 kHz (14400 frames); the mono part is 3 s at 24 kHz.
  const std::string command = "sox -q -n -r 48000 -c 2 '" + stereo.string() +
                              "' synth 0.3 sine 440 vol 0.5 2>/dev/null && sox -q -n -r 24000 -c 1 '" +
                              mono.string() + "' synth 3.0 sine 440 vol 0.5 2>/dev/null";
  ASSERT_EQ(std::system(command.c_str()), 0) << "sox could not write Ogg Vorbis";
  {
    // Concatenating the two files byte for byte makes the chained stream.
    std::ofstream out(chained, std::ios::binary);
    out << std::ifstream(stereo, std::ios::binary).rdbuf() << std::ifstream(mono, std::ios::binary).rdbuf();
  }
  AudioFileReader reader(chained);
  // The reader reports the first part's format for the whole stream.
  EXPECT_EQ(reader.processingFormat(), Format::standard(48000, 2));
  const auto audio = reader.readAll();
  // (How much of the second part is read follows the length the container declares.)
  ASSERT_GT(audio.frameLength(), 40000u);
  for (std::uint32_t c = 0; c < 2; ++c) {
    SCOPED_TRACE(c);
    // The mono part, brought to 48 kHz, on both sides at equal power.
    const auto fit = tonetest::fitTone(audio.floatChannelData(c) + 20000, 20000, 440, 48000);
    // Equal power on two channels puts 0.5·√0.5 ≈ 0.354 of amplitude on each side.
    EXPECT_NEAR(fit.amplitude, 0.5 * std::sqrt(0.5), 0.05);
    EXPECT_GT(fit.purity, 0.98);
  }
}

TEST(AudioFileReader, MissingDamagedAndMismatchedInputsAreErrors) {
  foundation::TemporaryDirectory dir;
  // Runs make and passes only if it throws AudioFileReaderError of the given kind; returning
  // normally is a failure.
  const auto expectKind = [](auto&& make, AudioFileReaderError::Kind kind) {
    try {
      make();
      ADD_FAILURE() << "no error";
    } catch (const AudioFileReaderError& e) {
      EXPECT_EQ(e.kind(), kind) << e.what();
    }
  };
  expectKind([&] { AudioFileReader r(dir.path() / "missing.wav"); }, AudioFileReaderError::Kind::notFound);
  // A directory counts as not found, like a missing file.
  expectKind([&] { AudioFileReader r(dir.path()); }, AudioFileReaderError::Kind::notFound);
  std::ofstream(dir.path() / "text.wav") << "this is not audio at all, just some words in a file";
  // A file holding text is unreadable rather than not found.
  expectKind([&] { AudioFileReader r(dir.path() / "text.wav"); }, AudioFileReaderError::Kind::unreadable);

  writeSink(dir.path() / "ok.wav", {AudioFileType::wav, 16000, 1, SampleEncoding::int16, {}}, 100);
  AudioFileReader reader(dir.path() / "ok.wav");
  PCMBuffer stereo(Format::standard(16000, 2), 10);
  // Reading a mono file into a stereo buffer is an invalid-buffer error.
  expectKind([&] { reader.read(stereo); }, AudioFileReaderError::Kind::invalidBuffer);

  // A WAV cut short mid-way (a crashed recorder) reads up to where the data ends.
  writeSink(dir.path() / "cut.wav", {AudioFileType::wav, 16000, 1, SampleEncoding::int16, {}}, 16000);
  // The new size leaves room for at most 8000 two-byte frames plus one stray byte, so the reader
  // returns between 7000 and 8000 frames instead of failing.
  std::filesystem::resize_file(dir.path() / "cut.wav", 44 + 2 * 8000 + 1);
  AudioFileReader cut(dir.path() / "cut.wav");
  const auto audio = cut.readAll();
  EXPECT_GE(audio.frameLength(), 7000u);
  EXPECT_LE(audio.frameLength(), 8000u);
}

using testsupport::FailingReads;

// A file that cannot be read to its end is an error that names it, never audio taken as shorter than it
// is. What is only damaged is read past where the format allows: a file cut short reads to its cut, a
// stretch of damaged FLAC frames is skipped and the rest is read.
TEST(AudioFileReader, AFileThatCannotBeReadToItsEndIsAnErrorAndDamageIsReadPast) {
  foundation::TemporaryDirectory dir;
  constexpr std::uint32_t frames = 480000;  // 10 s at 48 kHz
  const struct {
    const char* name;
    AudioFileSpec spec;
  } cases[] = {
      {"pcm.wav", {AudioFileType::wav, 48000, 2, SampleEncoding::int16, {}}},
      {"lossless.flac", {AudioFileType::flac, 48000, 2, SampleEncoding::int16, {}}},
      {"wide.flac", {AudioFileType::flac, 48000, 2, SampleEncoding::int32, {}}},  // decoded by libFLAC
      {"lossy.m4a", {AudioFileType::m4a, 48000, 2, SampleEncoding::float32, 256000}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = dir.path() / c.name;
    writeSink(path, c.spec, frames);
    std::unique_ptr<AudioFileReader> reader;
    std::uint32_t read = 0;
    try {
      // FailingReads is set up on the path before opening, and failAfter(1) is called only after
      // one buffer has been read.
      FailingReads failing(path);
      reader = std::make_unique<AudioFileReader>(path);
      PCMBuffer buffer(reader->processingFormat(), 4096);
      read += reader->read(buffer);
      // From here the loop must end in an error. Finishing normally would mean a failed read was
      // treated as the end of the file.
      failing.failAfter(1);
      while (std::uint32_t n = reader->read(buffer)) read += n;
      ADD_FAILURE() << "read " << read << " of " << frames << " frames without an error";
    } catch (const AudioFileReaderError& e) {
      // The error must be of kind unreadable, name the file's path, and come after the reader was
      // built, so the failure happened while reading.
      EXPECT_EQ(e.kind(), AudioFileReaderError::Kind::unreadable) << e.what();
      EXPECT_NE(std::string(e.what()).find(path.string()), std::string::npos) << e.what();
      EXPECT_TRUE(reader) << "the reads failed before the file was open: " << e.what();
    }
  }

  // Damage in the middle of a FLAC stream: its frames are skipped, the audio after it is read.
  const auto damaged = dir.path() / "lossless.flac";
  const auto size = std::filesystem::file_size(damaged);
  {
    std::fstream f(damaged, std::ios::in | std::ios::out | std::ios::binary);
    // 4000 bytes of junk overwrite the middle of the file.
    f.seekp(std::streamoff(size / 2));
    const std::string junk(4000, '\x5a');
    f.write(junk.data(), std::streamsize(junk.size()));
  }
  AudioFileReader reader(damaged);
  const auto audio = reader.readAll();
  // At least 90% of the 480000 frames (432000) must come back, and never more than were written.
  EXPECT_GT(audio.frameLength(), frames * 9 / 10);
  EXPECT_LE(audio.frameLength(), frames);
}
