/*
 * Checks AudioFileSink against independent decoders. It writes a known tone, reads the result back
 * with libsndfile (or with libFLAC for 32-bit FLAC), and compares every sample to
 * `tonetest::toneSample`. The tests also cover clipping, rejection of impossible specs before any
 * folder is created, rejection of mismatched buffers and of writes after close, creation errors,
 * and the exit hook. Each test works in its own `TemporaryDirectory`, and a sink's file is judged
 * only after the sink is closed or destroyed.
 */
#include <FLAC/stream_decoder.h>
#include <gtest/gtest.h>
#include <sndfile.h>

#include <cerrno>
#include <fstream>

#include "Platform/Audio/AudioFileError.hpp"
#include "Platform/Audio/AudioFileReader.hpp"
#include "Platform/Audio/AudioFileSink.hpp"
#include "Platform/Audio/WriterExitHook.hpp"
#include "Platform/Foundation/FileSystem.hpp"
#include "ToneSupport.hpp"

using namespace audio;

namespace {

struct SndInfo {
  SF_INFO info{};
  std::vector<float> samples;  // interleaved
};

// Throws on open failure so a missing or unreadable file fails the test instead of yielding empty
// data; the sample vector is sized frames × channels because libsndfile returns interleaved
// frames, e.g. 10000 × 2 = 20000 floats.
SndInfo readWithSndfile(const std::filesystem::path& path) {
  SndInfo result;
  SNDFILE* f = sf_open(path.c_str(), SFM_READ, &result.info);
  if (!f) throw std::runtime_error(std::string("libsndfile: ") + sf_strerror(nullptr));
  result.samples.resize(std::size_t(result.info.frames * result.info.channels));
  sf_readf_float(f, result.samples.data(), result.info.frames);
  sf_close(f);
  return result;
}

// Passes `at` as the start frame so the sine's phase runs on across chunks; with 10000 frames in
// chunks of 4096 the writes are 4096, 4096 and 1808 frames.
void writeTone(AudioFileSink& sink, std::uint32_t totalFrames, std::uint32_t chunk) {
  const auto& format = sink.processingFormat();
  for (std::uint32_t at = 0; at < totalFrames; at += chunk) {
    sink.write(tonetest::makeTone(format.sampleRate(), format.channelCount(),
                                  std::min(chunk, totalFrames - at), at));
  }
}

}  // namespace

TEST(AudioFileSink, LosslessFilesHoldTheExactSamples) {
  foundation::TemporaryDirectory dir;
  struct Case {
    AudioFileType type;
    SampleEncoding encoding;
    int sndfileFormat;  // 0: not readable by libsndfile (32-bit FLAC)
    double tolerance;
  };
  // Each integer tolerance is one quantization step: 1/32768 for 16 bits, 1/8388608 (2^23) for 24
  // bits. The 32-bit FLAC bound of 1e-7 is below a 24-bit step (about 1.19e-7), so that case needs
  // more than 24 bits of precision.
  const Case cases[] = {
      {AudioFileType::wav, SampleEncoding::int16, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1.0 / 32768},
      {AudioFileType::wav, SampleEncoding::int24, SF_FORMAT_WAV | SF_FORMAT_PCM_24, 1.0 / 8388608},
      {AudioFileType::wav, SampleEncoding::float32, SF_FORMAT_WAV | SF_FORMAT_FLOAT, 0},
      {AudioFileType::flac, SampleEncoding::int16, SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 1.0 / 32768},
      {AudioFileType::flac, SampleEncoding::int24, SF_FORMAT_FLAC | SF_FORMAT_PCM_24, 1.0 / 8388608},
      {AudioFileType::flac, SampleEncoding::int32, 0, 1e-7},
  };
  for (const Case& c : cases) {
    AudioFileSpec spec{c.type, 44100, 2, c.encoding, std::nullopt};
    SCOPED_TRACE(spec.description());
    // Every case reuses this extensionless path, so only the spec chooses the container, and each
    // case overwrites the previous file.
    const auto path = dir.path() / "tone";
    {
      AudioFileSink sink(path, spec);
      writeTone(sink, 10000, 4096);
      EXPECT_EQ(sink.framesWritten(), 10000);
    }  // destruction finishes the file
    if (c.sndfileFormat) {
      const SndInfo read = readWithSndfile(path);
      // For WAV only the sample subformat is compared, with the container checked by its header
      // bytes; FLAC must match libsndfile's full format code.
      if (c.type == AudioFileType::wav) {
        // Plain RIFF/WAVE below 4 GiB; libsndfile names such a file by its reserved RF64 space.
        std::ifstream in(path, std::ios::binary);
        char magic[12] = {};
        in.read(magic, 12);
        EXPECT_EQ(std::string(magic, 4), "RIFF");
        EXPECT_EQ(std::string(magic + 8, 4), "WAVE");
        EXPECT_EQ(read.info.format & SF_FORMAT_SUBMASK, c.sndfileFormat & SF_FORMAT_SUBMASK);
      } else {
        EXPECT_EQ(read.info.format, c.sndfileFormat);
      }
      EXPECT_EQ(read.info.samplerate, 44100);
      EXPECT_EQ(read.info.channels, 2);
      // Assert rather than expect, because the loop below indexes all 10000 frames of `samples`.
      ASSERT_EQ(read.info.frames, 10000);
      double worst = 0;
      for (std::int64_t i = 0; i < 10000; ++i) {
        for (std::uint32_t ch = 0; ch < 2; ++ch) {
          // Samples are interleaved, so frame i of channel ch sits at i*2+ch (frame 3, right
          // channel → index 7), and channel 1 is checked against the 880 Hz tone.
          worst = std::max(worst, std::fabs(double(read.samples[std::size_t(i * 2 + ch)]) -
                                            tonetest::toneSample(440, ch, i, 44100)));
        }
      }
      EXPECT_LE(worst, c.tolerance);
    } else {
      // libsndfile cannot read 32-bit FLAC: ask libFLAC itself.
      FLAC__StreamDecoder* decoder = FLAC__stream_decoder_new();
      // Shared with the callbacks through the `user` pointer: the metadata callback fills the
      // stream info, and the write callback accumulates frames decoded and worst error.
      struct State {
        unsigned bits = 0, rate = 0, channels = 0;
        std::uint64_t total = 0, decoded = 0;
        double worst = 0;
      } state;
      auto write = [](const FLAC__StreamDecoder*, const FLAC__Frame* frame, const FLAC__int32* const buffer[],
                      void* user) {
        auto* s = static_cast<State*>(user);
        for (unsigned i = 0; i < frame->header.blocksize; ++i) {
          for (unsigned ch = 0; ch < frame->header.channels; ++ch) {
            // Dividing by 2^31 maps a full-scale 32-bit sample onto [-1, 1) to match the float
            // reference.
            const double v = double(buffer[ch][i]) / 2147483648.0;
            s->worst = std::max(
                s->worst, std::fabs(v - tonetest::toneSample(440, ch, std::int64_t(s->decoded + i), 44100)));
          }
        }
        // Advanced after the frame is checked, so `decoded + i` stays the absolute frame index
        // across FLAC frames.
        s->decoded += frame->header.blocksize;
        return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
      };
      auto meta = [](const FLAC__StreamDecoder*, const FLAC__StreamMetadata* m, void* user) {
        auto* s = static_cast<State*>(user);
        if (m->type == FLAC__METADATA_TYPE_STREAMINFO) {
          s->bits = m->data.stream_info.bits_per_sample;
          s->rate = m->data.stream_info.sample_rate;
          s->channels = m->data.stream_info.channels;
          s->total = m->data.stream_info.total_samples;
        }
      };
      // Errors are ignored here; a bad stream still shows up in the frame and sample counts
      // checked below.
      auto error = [](const FLAC__StreamDecoder*, FLAC__StreamDecoderErrorStatus, void*) {};
      ASSERT_EQ(FLAC__stream_decoder_init_file(decoder, path.c_str(), write, meta, error, &state),
                FLAC__STREAM_DECODER_INIT_STATUS_OK);
      EXPECT_TRUE(FLAC__stream_decoder_process_until_end_of_stream(decoder));
      FLAC__stream_decoder_delete(decoder);
      EXPECT_EQ(state.bits, 32u);
      EXPECT_EQ(state.rate, 44100u);
      EXPECT_EQ(state.channels, 2u);
      EXPECT_EQ(state.total, 10000u);
      EXPECT_EQ(state.decoded, 10000u);
      EXPECT_LE(state.worst, c.tolerance);
    }
  }
}

// 1.5 and -1.5 lie beyond full scale. Clipping must leave each sample with its own sign near full
// scale, while wrapping would flip it. The bound is 0.99 rather than 1 because the largest
// positive integer code sits just under 1.0.
TEST(AudioFileSink, OutOfRangeSamplesClipInsteadOfWrapping) {
  foundation::TemporaryDirectory dir;
  for (auto [type, encoding] : {std::pair{AudioFileType::wav, SampleEncoding::int16},
                                std::pair{AudioFileType::flac, SampleEncoding::int24}}) {
    const auto path = dir.path() / "loud";
    {
      AudioFileSink sink(path, {type, 48000, 1, encoding, std::nullopt});
      PCMBuffer loud(Format::standard(48000, 1), 4);
      // A new buffer's frame length is 0, so it must be set to 4 before the samples count as
      // content.
      loud.setFrameLength(4);
      const float values[] = {1.5f, -1.5f, 1.0f, -1.0f};
      std::copy(values, values + 4, loud.floatChannelData(0));
      sink.write(loud);
    }
    const SndInfo read = readWithSndfile(path);
    ASSERT_EQ(read.samples.size(), 4u);
    EXPECT_GT(read.samples[0], 0.99f);
    EXPECT_LT(read.samples[1], -0.99f);
    EXPECT_GT(read.samples[2], 0.99f);
    EXPECT_LT(read.samples[3], -0.99f);
  }
}

// Covers m4a rates and channel counts, float FLAC, a fractional rate, a zero rate and zero
// channels. Each must throw `unsupported`, and the target's `sub` folder must not exist
// afterwards, which shows the spec is checked before any directory is made.
TEST(AudioFileSink, RefusesImpossibleFilesBeforeTouchingTheDisk) {
  foundation::TemporaryDirectory dir;
  const AudioFileSpec impossible[] = {
      {AudioFileType::m4a, 192000, 2, SampleEncoding::int16, std::nullopt},
      {AudioFileType::m4a, 176400, 1, SampleEncoding::int16, std::nullopt},
      {AudioFileType::m4a, 48000, 6, SampleEncoding::int16, std::nullopt},
      {AudioFileType::flac, 48000, 2, SampleEncoding::float32, std::nullopt},
      {AudioFileType::wav, 44100.5, 2, SampleEncoding::int16, std::nullopt},
      {AudioFileType::wav, 0, 2, SampleEncoding::int16, std::nullopt},
      {AudioFileType::flac, 48000, 0, SampleEncoding::int16, std::nullopt},
  };
  for (const auto& spec : impossible) {
    SCOPED_TRACE(spec.description());
    const auto path = dir.path() / "sub" / "never.out";
    try {
      AudioFileSink sink(path, spec);
      ADD_FAILURE() << "opened";
    } catch (const AudioFileError& e) {
      EXPECT_EQ(e.kind(), AudioFileError::Kind::unsupported);
    }
    EXPECT_FALSE(std::filesystem::exists(path.parent_path()));
  }
}

TEST(AudioFileSink, RejectsForeignBuffersAndWritesAfterClose) {
  foundation::TemporaryDirectory dir;
  AudioFileSink sink(dir.path() / "a.wav",
                     {AudioFileType::wav, 48000, 2, SampleEncoding::int16, std::nullopt});
  // Each buffer differs from the sink's 48000 Hz, 2-channel planar float input in one way: rate,
  // channel count, interleaving, or sample type.
  const PCMBuffer wrong[] = {tonetest::makeTone(44100, 2, 16), tonetest::makeTone(48000, 1, 16),
                             PCMBuffer(Format(48000, 2, CommonFormat::float32, true), 16),
                             PCMBuffer(Format(48000, 2, CommonFormat::int16, false), 16)};
  for (const auto& buffer : wrong) {
    SCOPED_TRACE(buffer.format().description());
    try {
      sink.write(buffer);
      ADD_FAILURE();
    } catch (const AudioFileError& e) {
      EXPECT_EQ(e.kind(), AudioFileError::Kind::invalidBuffer);
    }
  }
  EXPECT_EQ(sink.framesWritten(), 0);
  // Closing twice returns 0 both times, and the frame count stays 0 because every rejected write
  // added nothing.
  EXPECT_EQ(sink.close(), 0);
  EXPECT_EQ(sink.close(), 0);
  try {
    sink.write(tonetest::makeTone(48000, 2, 16));
    ADD_FAILURE();
  } catch (const AudioFileError& e) {
    EXPECT_EQ(e.kind(), AudioFileError::Kind::notOpen);
  }
}

TEST(AudioFileSink, UnwritableFolderIsACreationError) {
  // A file in the way of the folder fails for every user, root included.
  foundation::TemporaryDirectory dir;
  // A regular file occupies the folder name, so making the folder or the file inside it fails
  // whatever the permissions; the test accepts either errno.
  std::ofstream(dir.path() / "plain-file") << "x";
  try {
    AudioFileSink sink(dir.path() / "plain-file" / "rec.flac",
                       {AudioFileType::flac, 48000, 2, SampleEncoding::int16, std::nullopt});
    ADD_FAILURE();
  } catch (const AudioFileError& e) {
    EXPECT_EQ(e.kind(), AudioFileError::Kind::creation);
    EXPECT_TRUE(e.status() == ENOTDIR || e.status() == EEXIST) << e.status();
  }
}

// Only `open` is still open when the hook runs: `closed` was closed explicitly and `gone` was
// destroyed. The count of 1 and the 4800 readable frames show the hook finished exactly that file,
// and the second call finds nothing left.
TEST(AudioFileSink, ExitHookFinishesOpenFilesAndOnlyThose) {
  foundation::TemporaryDirectory dir;
  AudioFileSink open(dir.path() / "open.flac",
                     {AudioFileType::flac, 48000, 1, SampleEncoding::int16, std::nullopt});
  AudioFileSink closed(dir.path() / "closed.wav",
                       {AudioFileType::wav, 48000, 1, SampleEncoding::int16, std::nullopt});
  closed.close();
  {
    AudioFileSink gone(dir.path() / "gone.wav",
                       {AudioFileType::wav, 48000, 1, SampleEncoding::int16, std::nullopt});
  }
  open.write(tonetest::makeTone(48000, 1, 4800));
  EXPECT_EQ(finishOpenWritersForExit(), 1);
  EXPECT_FALSE(open.isOpen());
  EXPECT_EQ(readWithSndfile(dir.path() / "open.flac").info.frames, 4800);
  EXPECT_THROW(open.write(tonetest::makeTone(48000, 1, 10)), AudioFileError);
  EXPECT_EQ(finishOpenWritersForExit(), 0);
}
