/*
 * Checks that AudioProcessor turns WAV, FLAC, Ogg, M4A and MP3 files, at many rates and channel
 * counts, into 16 kHz mono floats. It also covers picking or summing channels through ChannelMode,
 * cutting by start and end times, reading in passes and across a long-file piece boundary, logging
 * buffer capacity rounding, and raising the designed errors for bad times and bad files. Fixtures
 * are written into temporary directories: sox run through the shell, FFmpeg's MP3 encoder, or the
 * project's own AudioFileSink. toneLevel measures one tone's amplitude in the middle of the
 * result, and DebugLog captures debug-level log lines for the duration of a test.
 */
#include <gtest/gtest.h>

// The AV* names are FFmpeg's own (libavcodec, libavformat), the library this reads and writes with.
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
}

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <sstream>

#include "Parlatrix/Core/Audio/AudioProcessor.hpp"
#include "Parlatrix/Core/WhisperError.hpp"
#include "Parlatrix/Utilities/Logging.hpp"
#include "Platform/Audio/AudioFileReader.hpp"
#include "Platform/Audio/AudioFileSink.hpp"
#include "Platform/Foundation/FileSystem.hpp"
#include "Platform/Foundation/Logging.hpp"
#include "tests/support/SignalAnalysis.hpp"

using namespace Parlatrix;
using testsupport::SignalAnalysis;

namespace {

// Frequencies of the channels of multichannel fixtures: channel c plays kTones[c].
constexpr double kTones[] = {300, 500, 700, 1100, 1300, 1700};

// The shell command must exit with 0. A failing ASSERT only returns from this helper, so the
// caller goes on and fails on the missing file.
void run(const std::string& command) {
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

// An MP3 file through FFmpeg's MP3 encoder (no writer of ours makes MP3): every channel the same sine.
void writeMp3(const std::string& path, int rate, int channels, double seconds, double frequency) {
  // Every ASSERT below returns early from writeMp3 and leaves a partial or missing file for the
  // caller to trip over.
  const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_MP3);
  ASSERT_NE(codec, nullptr) << "no MP3 encoder";
  AVFormatContext* format = nullptr;
  ASSERT_GE(avformat_alloc_output_context2(&format, nullptr, "mp3", path.c_str()), 0);
  AVStream* stream = avformat_new_stream(format, nullptr);
  AVCodecContext* context = avcodec_alloc_context3(codec);
  context->sample_rate = rate;
  // Takes the first sample format the encoder lists. The loop below writes int16, int32 or float
  // samples to match it.
  context->sample_fmt = codec->sample_fmts[0];
  context->bit_rate = 128000;
  av_channel_layout_default(&context->ch_layout, channels);
  // With a time base of one sample, a frame's pts is simply its first sample's index, as set
  // below.
  context->time_base = {1, rate};
  ASSERT_GE(avcodec_open2(context, codec, nullptr), 0);
  ASSERT_GE(avcodec_parameters_from_context(stream->codecpar, context), 0);
  ASSERT_GE(avio_open(&format->pb, path.c_str(), AVIO_FLAG_WRITE), 0);
  ASSERT_GE(avformat_write_header(format, nullptr), 0);
  AVFrame* frame = av_frame_alloc();
  AVPacket* packet = av_packet_alloc();
  // Pulls every packet the encoder has ready and rescales its timestamps from the codec's time
  // base to the stream's before writing it.
  auto drain = [&] {
    while (avcodec_receive_packet(context, packet) == 0) {
      av_packet_rescale_ts(packet, context->time_base, stream->time_base);
      av_write_frame(format, packet);
    }
  };
  const auto frames = static_cast<int>(seconds * rate);
  const bool planar = av_sample_fmt_is_planar(context->sample_fmt);
  // Steps by the encoder's frame size, and the last frame takes whatever is left. For example, 0.5
  // s at 44100 Hz is 22050 frames; with a frame size of 1152 that gives 19 full frames and a last
  // frame of 162.
  for (int at = 0; at < frames; at += context->frame_size) {
    frame->nb_samples = std::min(context->frame_size, frames - at);
    frame->format = context->sample_fmt;
    av_channel_layout_copy(&frame->ch_layout, &context->ch_layout);
    // A new buffer is allocated for every frame, because the frame is unreferenced after each
    // send.
    ASSERT_GE(av_frame_get_buffer(frame, 0), 0);
    for (int i = 0; i < frame->nb_samples; ++i) {
      const double v = 0.5 * std::sin(2 * M_PI * frequency * (at + i) / rate);
      for (int c = 0; c < channels; ++c) {
        // Planar formats give each channel its own plane, indexed by i. Packed formats interleave
        // all channels in plane 0 at i*channels+c.
        const int index = planar ? i : i * channels + c;
        auto* plane = frame->data[planar ? c : 0];
        switch (context->sample_fmt) {
          case AV_SAMPLE_FMT_S16P:
          case AV_SAMPLE_FMT_S16:
            reinterpret_cast<std::int16_t*>(plane)[index] = static_cast<std::int16_t>(v * 32767);
            break;
          case AV_SAMPLE_FMT_S32P:
          case AV_SAMPLE_FMT_S32:
            reinterpret_cast<std::int32_t*>(plane)[index] = static_cast<std::int32_t>(v * 2147483647.0);
            break;
          default:
            reinterpret_cast<float*>(plane)[index] = static_cast<float>(v);
        }
      }
    }
    frame->pts = at;
    avcodec_send_frame(context, frame);
    av_frame_unref(frame);
    drain();
  }
  // A null frame tells the encoder to flush. The drain that follows collects the packets it still
  // held, before the trailer is written.
  avcodec_send_frame(context, nullptr);
  drain();
  av_write_trailer(format);
  av_frame_free(&frame);
  av_packet_free(&packet);
  avcodec_free_context(&context);
  avio_closep(&format->pb);
  avformat_free_context(format);
}

// A sine per channel (channel c at `frequency` or kTones[c]), peak 0.5, written with sox or, for m4a,
// with our own AAC writer.
std::string makeTone(const foundation::TemporaryDirectory& dir, const std::string& extension, int rate,
                     int channels, double seconds, bool distinctChannels, double frequency = 440) {
  // The name carries rate, channel count and "d" for distinct tones, for example tone48000_6d.wav,
  // so each combination in a loop gets its own file.
  std::ostringstream name;
  name << (dir.path() / "tone").string() << rate << "_" << channels << (distinctChannels ? "d" : "") << "."
       << extension;
  const std::string path = name.str();
  // The MP3 path plays `frequency` on every channel, whatever distinctChannels says.
  if (extension == "mp3") {
    writeMp3(path, rate, channels, seconds, frequency);
    return path;
  }
  if (extension == "m4a") {
    const audio::AudioFileSpec spec{audio::AudioFileType::m4a, static_cast<double>(rate),
                                    static_cast<std::uint32_t>(channels), audio::SampleEncoding::float32,
                                    192000};
    audio::AudioFileSink sink(path, spec);
    // The whole tone goes out as a single buffer of seconds*rate frames.
    const auto frames = static_cast<std::uint32_t>(seconds * rate);
    audio::PCMBuffer buffer(audio::Format::standard(rate, static_cast<std::uint32_t>(channels)), frames);
    buffer.setFrameLength(frames);
    for (int c = 0; c < channels; ++c) {
      const double f = distinctChannels ? kTones[c] : frequency;
      float* data = buffer.floatChannelData(static_cast<std::uint32_t>(c));
      for (std::uint32_t i = 0; i < frames; ++i)
        data[i] = static_cast<float>(0.5 * std::sin(2 * M_PI * f * i / rate));
    }
    sink.write(buffer);
    EXPECT_EQ(sink.close(), 0);
    return path;
  }
  std::ostringstream command;
  // Makes a synthetic sine from sox's null input. Every type except ogg is asked for 16-bit
  // samples, and the path is quoted so spaces in it survive the shell.
  command << "sox -q -n -r " << rate << " -c " << channels << (extension == "ogg" ? "" : " -b 16") << " '"
          << path << "' synth " << seconds;
  for (int c = 0; c < channels; ++c) command << " sine " << (distinctChannels ? kTones[c] : frequency);
  command << " vol 0.5";
  run(command.str());
  return path;
}

// Assumes 16 kHz input, since the rate passed to the analysis is fixed. For 8000 samples it
// analyses samples 2000 to 5999.
double toneLevel(std::span<const float> samples, double frequency) {
  // The middle half: away from any filter's start and end.
  const auto quarter = samples.size() / 4;
  return SignalAnalysis::toneAmplitude(samples.subspan(quarter, samples.size() / 2), 16000, frequency);
}

// Installs a capturing log sink and raises the level to debug for the object's lifetime, then
// restores the previous level in the destructor. sink_ is declared before scoped_, so the sink
// already exists when scoped_ is constructed from it.
class DebugLog {
 public:
  DebugLog() : sink_(std::make_shared<foundation::CapturingLogSink>()), scoped_(sink_) {
    previous_ = Logging::shared().logLevel();
    Logging::shared().setLogLevel(Logging::LogLevel::debug);
  }
  ~DebugLog() { Logging::shared().setLogLevel(previous_); }
  foundation::CapturingLogSink& sink() { return *sink_; }

 private:
  std::shared_ptr<foundation::CapturingLogSink> sink_;
  foundation::ScopedLogSink scoped_;
  Logging::LogLevel previous_;
};

}  // namespace

// Tries every combination of five file types, six rates and three channel counts, skipping those
// the writers cannot make. Each file holds a 0.5 s tone at 440 Hz.
TEST(AudioLoading, EveryTypeRateAndChannelCountBecomes16kMono) {
  foundation::TemporaryDirectory dir;
  for (const std::string type : {"wav", "flac", "ogg", "m4a", "mp3"}) {
    for (const int rate : {8000, 16000, 22050, 44100, 48000, 96000}) {
      for (const int channels : {1, 2, 6}) {
        if (type == "m4a" && channels > 2) continue;  // our AAC writer makes mono and stereo files only
        if (type == "mp3" && (channels > 2 || rate > 48000)) continue;  // beyond what MP3 can hold
        SCOPED_TRACE(type + " " + std::to_string(rate) + " Hz " + std::to_string(channels) + " ch");
        const std::string path = makeTone(dir, type, rate, channels, 0.5, false);
        const auto samples = AudioProcessor::loadAudioAsFloatArray(path);
        const bool lossless = type == "wav" || type == "flac";
        // Every decoded frame is converted once: the count is the decoded length at 16 kHz.
        const auto decoded = audio::AudioFileReader(path).readAll().frameLength();
        // Lossless example: 22050 Hz gives 11025 decoded frames, so floor(11025*16000/22050) =
        // 8000 samples, with a tolerance of one.
        EXPECT_NEAR(static_cast<double>(samples.size()), std::floor(decoded * 16000.0 / rate), 1.0);
        // Lossy decoders may keep a little codec padding; MP3 keeps the most.
        EXPECT_NEAR(decoded, rate / 2.0, lossless ? 0.0 : type == "mp3" ? rate / 10.0 : rate / 100.0);
        EXPECT_NEAR(toneLevel(samples, 440), 0.5, lossless ? 0.01 : 0.05);
        // No energy may appear at 1000 Hz, which would betray aliasing or distortion from
        // resampling or mixing.
        EXPECT_LT(toneLevel(samples, 1000), 0.01);
      }
    }
  }
}

TEST(AudioLoading, ChannelModesPickOrSumTheDesignedChannels) {
  foundation::TemporaryDirectory dir;
  // A six-channel 48 kHz WAV where channel c plays kTones[c]. Each case lists the channels whose
  // tones must be heard.
  const std::string path = makeTone(dir, "wav", 48000, 6, 0.5, true);
  struct Case {
    ChannelMode mode;
    std::vector<int> present;  // channels whose tone must be in the mix
  };
  // An out-of-range specific channel, or a sum whose indices are all out of range, falls back to
  // channel 0. Invalid indices mixed with valid ones are dropped, as in {5, 8, 0}, which keeps 5
  // and 0. A repeated index leaves only that channel's tone. An absent or empty index list sums
  // all six channels.
  const std::vector<Case> cases = {
      {ChannelMode::specificChannel(2), {2}},
      {ChannelMode::specificChannel(9), {0}},
      {ChannelMode::sumChannels(std::vector<int>{1, 3}), {1, 3}},
      {ChannelMode::sumChannels(std::vector<int>{4, 4}), {4}},
      {ChannelMode::sumChannels(std::vector<int>{7, 9}), {0}},
      {ChannelMode::sumChannels(std::vector<int>{5, 8, 0}), {0, 5}},
      {ChannelMode::sumChannels(), {0, 1, 2, 3, 4, 5}},
      {ChannelMode::sumChannels(std::vector<int>{}), {0, 1, 2, 3, 4, 5}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(foundation::dumpJson(c.mode.toJson()));
    const auto samples = AudioProcessor::loadAudioAsFloatArray(path, c.mode);
    // 0.5 s at 48 kHz is 24000 frames, which is 8000 samples at 16 kHz.
    ASSERT_EQ(samples.size(), 8000u);
    float peak = 0;
    for (float s : samples) peak = std::max(peak, std::fabs(s));
    // The mix keeps the loudest chosen channel's peak (0.5), within the resampler's ripple.
    EXPECT_NEAR(peak, 0.5, 0.02);
    for (int channel = 0; channel < 6; ++channel) {
      const bool expected = std::find(c.present.begin(), c.present.end(), channel) != c.present.end();
      const double level = toneLevel(samples, kTones[channel]);
      if (expected) {
        // With n tones sharing a mix whose peak is 0.5, each tone may fall to about 0.5/n, so the
        // bound is half that. With all six channels it is about 0.042.
        EXPECT_GT(level, 0.5 / static_cast<double>(c.present.size()) * 0.5) << "channel " << channel;
      } else {
        EXPECT_LT(level, 0.01) << "channel " << channel;
      }
    }
  }
}

TEST(AudioLoading, DirectReadPassesAndPieces) {
  foundation::TemporaryDirectory dir;
  // A 16 kHz mono file comes back sample for sample.
  {
    const auto path = (dir.path() / "exact.wav").string();
    std::vector<float> written(16000);
    // The ramp runs from -0.25 to 0.2475 in steps of 1/400, so any change to a sample breaks the
    // exact comparison below.
    for (std::size_t i = 0; i < written.size(); ++i)
      written[i] = static_cast<float>(i % 200) / 400.0f - 0.25f;
    {
      audio::AudioFileSink sink(path,
                                {audio::AudioFileType::wav, 16000, 1, audio::SampleEncoding::float32, {}});
      audio::PCMBuffer buffer(audio::Format::standard(16000, 1), 16000);
      buffer.setFrameLength(16000);
      std::copy(written.begin(), written.end(), buffer.floatChannelData(0));
      sink.write(buffer);
    }
    EXPECT_EQ(AudioProcessor::loadAudioAsFloatArray(path), written);
    // Start 0.25 s and end 0.5 s at 16 kHz select samples 4000 to 7999.
    const auto buffer = AudioProcessor::loadAudio(path, ChannelMode(), 0.25, 0.5);
    const auto loaded = buffer.floatChannel(0);
    EXPECT_EQ(std::vector<float>(loaded.begin(), loaded.end()),
              std::vector<float>(written.begin() + 4000, written.begin() + 8000));
  }
  // The result does not depend on how the file is cut into read passes: each pass reaches the
  // converter once and the converter is flushed once at the end.
  const std::string stereo = makeTone(dir, "wav", 44100, 2, 2.0, false);
  const auto whole = AudioProcessor::loadAudio(stereo);
  // The same file read in passes of 4410 source frames, which is 20 passes over its 88200 frames.
  // 2 s of 44.1 kHz becomes 32000 samples at 16 kHz.
  const auto passes = AudioProcessor::loadAudio(stereo, ChannelMode(), 0.0, std::nullopt, 4410);
  EXPECT_EQ(whole.frameLength(), 32000u);
  ASSERT_EQ(passes.frameLength(), whole.frameLength());
  const auto a = whole.floatChannel(0);
  const auto b = passes.floatChannel(0);
  // (Each pass rescales its own mix to its own peak, so values may differ in the last digits.)
  for (std::size_t i = 0; i < a.size(); ++i) ASSERT_NEAR(a[i], b[i], 1e-4) << i;
  // The array form must equal channel 0 of the buffer form.
  EXPECT_EQ(AudioProcessor::loadAudioAsFloatArray(stereo), std::vector<float>(a.begin(), a.end()));

  // Times: a stretch, a start at or past the end.
  EXPECT_EQ(AudioProcessor::loadAudioAsFloatArray(stereo, ChannelMode(), 0.5, 1.25).size(), 12000u);
  // The file is 2 s long, so a start exactly at the end and a start past it both give nothing, in
  // both forms.
  EXPECT_TRUE(AudioProcessor::loadAudioAsFloatArray(stereo, ChannelMode(), 2.0).empty());
  EXPECT_TRUE(AudioProcessor::loadAudioAsFloatArray(stereo, ChannelMode(), 5.0).empty());
  EXPECT_EQ(AudioProcessor::loadAudio(stereo, ChannelMode(), 3.0).frameLength(), 0u);
}

TEST(AudioLoading, CapacityRoundingAndTheBufferHelpers) {
  foundation::TemporaryDirectory dir;
  DebugLog log;
  audio::PCMBuffer source(audio::Format::standard(44100, 1), 1000);
  source.setFrameLength(1000);
  for (std::uint32_t i = 0; i < 1000; ++i) source.floatChannelData(0)[i] = std::sin(i * 0.05f) * 0.3f;
  // Converts 1000 frames at 44.1 kHz to 16 kHz: 1000*16000/44100 = 362.81, and the capacity is
  // rounded up to 363. The log line records the unrounded value.
  const auto converted = AudioProcessor::resampleAudio(source, 16000, 1);
  ASSERT_TRUE(converted.has_value());
  EXPECT_EQ(converted->frameLength(), 363u);
  EXPECT_TRUE(log.sink().contains(
      "Rounding buffer frame capacity from 362.81179138321994 to 363.0 to better fit new sample rate"));

  // A whole file of those frames: the output buffer holds the truncated 362.
  const auto path = (dir.path() / "short.wav").string();
  {
    audio::AudioFileSink sink(path,
                              {audio::AudioFileType::wav, 44100, 1, audio::SampleEncoding::float32, {}});
    sink.write(source);
  }
  log.sink().clear();
  // Reading the same 1000 frames from a file gives 362, one fewer than the direct conversion, and
  // logs both the reduction and the source's details.
  const auto loaded = AudioProcessor::loadAudio(path);
  EXPECT_EQ(loaded.frameLength(), 362u);
  EXPECT_TRUE(log.sink().contains("Insufficient space in buffer, reducing frame count to fit"));
  EXPECT_TRUE(log.sink().contains(
      "Audio source details - Sample Rate: 44100.0 Hz, Channel Count: 1, Frame Length: 1000"));

  // Mixing: a one-channel buffer is returned as it is; [7, 9] on stereo copies channel 0 and says so.
  audio::PCMBuffer stereo(audio::Format::standard(16000, 2), 4);
  stereo.setFrameLength(4);
  const float left[] = {0.1f, -0.2f, 0.3f, 0.0f};
  const float right[] = {0.4f, 0.4f, -0.4f, 0.2f};
  std::copy(left, left + 4, stereo.floatChannelData(0));
  std::copy(right, right + 4, stereo.floatChannelData(1));
  log.sink().clear();
  // Both indices are invalid for a stereo buffer, so the left channel comes back unchanged.
  auto mono = AudioProcessor::convertToMono(stereo, ChannelMode::sumChannels(std::vector<int>{7, 9}));
  ASSERT_TRUE(mono.has_value());
  EXPECT_EQ(std::vector<float>(mono->floatChannel(0).begin(), mono->floatChannel(0).end()),
            std::vector<float>(left, left + 4));
  EXPECT_TRUE(log.sink().contains("No valid channel indices provided, defaulting to first channel"));
  // Sum of both, scaled so the mix's peak is the louder channel's (0.4): the sum's peak is 0.5.
  mono = AudioProcessor::convertToMono(stereo, ChannelMode::sumChannels());
  const auto mixed = mono->floatChannel(0);
  // The sums are 0.5, 0.2, -0.1 and 0.2. The right channel's peak of 0.4 over the sum's peak of
  // 0.5 gives a factor of 0.8, so index 1 becomes 0.16.
  EXPECT_NEAR(mixed[0], 0.5f * 0.8f, 1e-6);
  EXPECT_NEAR(mixed[1], 0.2f * 0.8f, 1e-6);
  EXPECT_NEAR(mixed[3], 0.2f * 0.8f, 1e-6);
  // A buffer that is already mono passes through with all four frames.
  EXPECT_EQ(AudioProcessor::convertToMono(*mono, ChannelMode())->frameLength(), 4u);

  // Besides returning channel 0's samples, the call leaves channel 0 of the source all zeros, as
  // the check below requires.
  std::vector<float> copied = AudioProcessor::convertBufferToArray(stereo, 3);
  EXPECT_EQ(copied, std::vector<float>(left, left + 4));
  EXPECT_TRUE(std::all_of(stereo.floatChannel(0).begin(), stereo.floatChannel(0).end(),
                          [](float v) { return v == 0; }));
}

TEST(AudioLoading, AFileLongerThanOnePieceComesBackWhole) {
  // 601 s of silence at 16 kHz with marks on both sides of the 600 s piece boundary and at the very end.
  foundation::TemporaryDirectory dir;
  const auto path = (dir.path() / "long.wav").string();
  // 600 s at 16 kHz is 9,600,000 samples. The file is one second longer, so reading it must cross
  // that boundary.
  constexpr std::int64_t rate = 16000, seconds = 601, boundary = 600 * rate;
  const std::vector<std::pair<std::int64_t, float>> marks = {
      {0, 0.125f}, {boundary - 1, 0.5f}, {boundary, -0.5f}, {seconds * rate - 1, 0.25f}};
  {
    audio::AudioFileSink sink(path,
                              {audio::AudioFileType::wav, 16000, 1, audio::SampleEncoding::float32, {}});
    // A single one-second buffer is reused: it is zeroed for each second, then any mark whose
    // index/rate equals that second is placed at index%rate. For example, boundary-1 lands in
    // second 599 at slot 15999.
    audio::PCMBuffer buffer(audio::Format::standard(16000, 1), rate);
    for (std::int64_t second = 0; second < seconds; ++second) {
      buffer.setFrameLength(rate);
      float* samples = buffer.floatChannelData(0);
      std::fill(samples, samples + rate, 0.0f);
      for (const auto& [index, value] : marks)
        if (index / rate == second) samples[index % rate] = value;
      sink.write(buffer);
    }
  }
  const auto loaded = AudioProcessor::loadAudioAsFloatArray(path);
  ASSERT_EQ(loaded.size(), static_cast<std::size_t>(seconds * rate));
  std::size_t nonZero = 0;
  for (float v : loaded) nonZero += v != 0.0f;
  // Exactly four non-zero samples means nothing at the boundary was duplicated, dropped or shifted
  // onto a neighbour.
  EXPECT_EQ(nonZero, marks.size());
  for (const auto& [index, value] : marks) EXPECT_EQ(loaded[static_cast<std::size_t>(index)], value) << index;
  // A stretch across the boundary.
  const auto across = AudioProcessor::loadAudioAsFloatArray(path, ChannelMode(), 599.5, 600.5);
  ASSERT_EQ(across.size(), static_cast<std::size_t>(rate));
  // Starting at 599.5 s puts sample 9,592,000 at index 0, so the marks on either side of the
  // boundary fall at indices 7999 and 8000.
  EXPECT_EQ(across[static_cast<std::size_t>(rate / 2 - 1)], 0.5f);
  EXPECT_EQ(across[static_cast<std::size_t>(rate / 2)], -0.5f);
}

TEST(AudioLoading, TimesThatAreNotFiniteAreRefusedByName) {
  foundation::TemporaryDirectory dir;
  const std::string tone = makeTone(dir, "wav", 16000, 1, 1.0, false);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    std::optional<double> start, end;
    const char* named;
  };
  // Each case names the time expected in the message: NaN or negative infinity as the start, NaN
  // or positive infinity as the end. Both the buffer and the array entry points must refuse it.
  for (const auto& c : std::vector<Case>{
           {nan, std::nullopt, "start"}, {0.0, nan, "end"}, {0.0, inf, "end"}, {-inf, 1.0, "start"}}) {
    for (const bool asArray : {false, true}) {
      try {
        if (asArray)
          AudioProcessor::loadAudioAsFloatArray(tone, ChannelMode(), c.start, c.end);
        else
          AudioProcessor::loadAudio(tone, ChannelMode(), c.start, c.end);
        // Reaching this line means no exception was thrown. Any exception type other than
        // WhisperError escapes and fails the test.
        ADD_FAILURE() << c.named << " accepted";
      } catch (const WhisperError& e) {
        EXPECT_EQ(e.errorCase(), WhisperError::Case::loadAudioFailed);
        EXPECT_NE(e.message().find(std::string("Invalid ") + c.named + " time"), std::string::npos)
            << e.message();
      }
    }
  }
  // A huge but finite end is the end of the file.
  EXPECT_EQ(AudioProcessor::loadAudio(tone, ChannelMode(), 0.0, 1e300).frameLength(), 16000u);
  // A finite start far past the end yields an empty buffer rather than an error.
  EXPECT_EQ(AudioProcessor::loadAudio(tone, ChannelMode(), 1e300, std::nullopt).frameLength(), 0u);
}

TEST(AudioLoading, BadFilesGiveTheDesignedErrors) {
  foundation::TemporaryDirectory dir;
  const std::string missing = (dir.path() / "missing.wav").string();
  try {
    // A missing path fails before any reading, with a WhisperError whose message ends in the path.
    AudioProcessor::loadAudioAsFloatArray(missing);
    FAIL();
  } catch (const WhisperError& e) {
    EXPECT_EQ(e.errorCase(), WhisperError::Case::loadAudioFailed);
    EXPECT_EQ(e.message(), "Resource path does not exist " + missing);
  }
  EXPECT_THROW(AudioProcessor::loadAudio(missing), WhisperError);

  const auto write = [&](const std::string& name, const std::string& bytes) {
    const auto path = (dir.path() / name).string();
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  };
  // Fixed bytes that the test expects the reader to reject.
  std::string garbage(4096, '\0');
  for (std::size_t i = 0; i < garbage.size(); ++i) garbage[i] = static_cast<char>((i * 7919) % 251);
  for (const auto& path : {write("empty.wav", ""), write("notes.txt", "These are not samples.\n"),
                           write("corrupt.flac", garbage)}) {
    SCOPED_TRACE(path);
    // Files that exist but cannot be decoded raise the reader's own error type, not WhisperError.
    EXPECT_THROW(AudioProcessor::loadAudioAsFloatArray(path), audio::AudioFileReaderError);
  }

  // A batch keeps each file's outcome in place.
  const std::string good = makeTone(dir, "wav", 22050, 1, 0.25, false);
  // Gives one result per input, in input order. A failure in the middle is stored as an
  // exception_ptr and does not stop the files after it. A quarter second at 22050 Hz comes to
  // about 4000 samples at 16 kHz.
  const auto results = AudioProcessor::loadAudioFiles({good, missing, good});
  ASSERT_EQ(results.size(), 3u);
  EXPECT_NEAR(static_cast<double>(std::get<std::vector<float>>(results[0]).size()), 4000.0, 1.0);
  ASSERT_TRUE(std::holds_alternative<std::exception_ptr>(results[1]));
  try {
    std::rethrow_exception(std::get<std::exception_ptr>(results[1]));
  } catch (const WhisperError& e) {
    EXPECT_EQ(e.message(), "Resource path does not exist " + missing);
  }
  // Loading the same file twice gives identical samples.
  EXPECT_EQ(std::get<std::vector<float>>(results[2]), std::get<std::vector<float>>(results[0]));
}
