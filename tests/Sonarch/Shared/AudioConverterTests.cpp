/*
 * Tests the audio converter, which reduces files, arrays, PCM buffers and capture sample buffers
 * to 16 kHz mono floats, together with the streaming converter and the 16-bit WAV image writer.
 * Several tests compare two routes to the same audio exactly: file against array, streamed file
 * against whole buffer, and widened sample buffer against float buffer. Any divergence between the
 * conversion paths therefore fails. As the tests show, three or more channels are averaged and
 * linearly interpolated. One or two channels go through a filtering resampler, whose start and end
 * are left out when tones are measured.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "Platform/Audio/AudioFileReader.hpp"
#include "Platform/Foundation/FileSystem.hpp"
#include "Platform/Foundation/Logging.hpp"
#include "Sonarch/Shared/AudioConverter.hpp"
#include "Sonarch/Shared/AudioWAV.hpp"
#include "tests/Sonarch/SonarchTestSupport.hpp"
#include "tests/support/SignalAnalysis.hpp"

using namespace Sonarch;
using testsupport::SignalAnalysis;

namespace {

// Builds a buffer in the standard float format with each channel's frames reached through
// floatChannelData, filled from value(channel, frame).
audio::PCMBuffer buffer(double rate, std::uint32_t channels, std::uint32_t frames,
                        const std::function<float(std::uint32_t channel, std::uint32_t frame)>& value) {
  audio::PCMBuffer b(audio::Format::standard(rate, channels), frames);
  // Capacity alone leaves the frame length at zero, as the empty sample buffer case further down
  // relies on, so it is set here.
  b.setFrameLength(frames);
  for (std::uint32_t c = 0; c < channels; ++c)
    for (std::uint32_t i = 0; i < frames; ++i) b.floatChannelData(c)[i] = value(c, i);
  return b;
}

// Each channel gets its own frequency and an amplitude of 0.1 + 0.1·c, so an average that dropped
// or misweighted a channel would show.
float channelValue(std::uint32_t c, std::uint32_t i) {
  return std::sin(0.001f * static_cast<float>(i * (c + 1))) * (0.1f + 0.1f * static_cast<float>(c));
}

// The expected length of a conversion: linear interpolation for three or more channels, else what the
// rate ratio gives, rounded.
std::int64_t expectedLength(std::int64_t frames, int rate, int channels) {
  if (rate == 16000) return frames;
  // At 44100 Hz, frames = 33075 + 7 = 33082, and 33082 · 16000 / 44100 ≈ 12002.54. Six channels
  // truncate this to 12002, while one or two round it to 12003.
  if (channels >= 3) return static_cast<std::int64_t>(static_cast<double>(frames) / (rate / 16000.0));
  return std::llround(static_cast<double>(frames) * 16000.0 / rate);
}

// Returns the case of the AudioConverterError that f throws. If f returns normally, a failure is
// recorded and conversionFailed is returned; other exception types pass through.
AudioConverterError::Case caseOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const AudioConverterError& e) {
    return e.errorCase();
  }
  ADD_FAILURE() << "no AudioConverterError";
  return AudioConverterError::Case::conversionFailed;
}

}  // namespace

TEST(AudioConverterTest, FilesAndArraysAtEveryRateAndLayoutKeepTheTone) {
  foundation::TemporaryDirectory dir("sonarch-convert");
  const AudioConverter converter;
  for (int rate : {8000, 16000, 22050, 44100, 48000, 96000, 192000}) {
    for (int channels : {1, 2, 6}) {
      SCOPED_TRACE(std::to_string(rate) + " Hz, " + std::to_string(channels) + " channels");
      const std::int64_t frames = rate * 3 / 4 + 7;  // not a whole number of blocks
      const auto path =
          dir.path() / ("tone-" + std::to_string(rate) + "-" + std::to_string(channels) + ".wav");
      sonarchtest::writeFloatWav(path, rate, channels,
                                 sonarchtest::toneFrames(rate, channels, frames, 440.0, 0.5));
      const auto samples = converter.resampleAudioFile(path);
      EXPECT_EQ(static_cast<std::int64_t>(samples.size()), expectedLength(frames, rate, channels));
      // The first and last 1000 output samples are excluded so the resampler's start and end do
      // not enter the measurements.
      const std::span<const float> middle(samples.data() + 1000, samples.size() - 2000);
      EXPECT_NEAR(SignalAnalysis::toneAmplitude(middle, 16000, 440.0), 0.5, 0.01);
      EXPECT_LT(SignalAnalysis::toneAmplitude(middle, 16000, 1000.0), 0.01);
      // A sine of amplitude 0.5 has an RMS of 0.5/√2 ≈ 0.354, so any gain, loss or extra energy
      // shows here.
      EXPECT_NEAR(SignalAnalysis::rms(middle), 0.5 / std::sqrt(2.0), 0.01);
      if (channels == 1) {
        const auto mono = sonarchtest::toneFrames(rate, 1, frames, 440.0, 0.5);
        EXPECT_EQ(converter.resample(mono, rate), samples);  // an array converts as its file does
      }
    }
  }
}

TEST(AudioConverterTest, ThreeOrMoreChannelsAreAveragedAndInterpolatedExactly) {
  const AudioConverter converter(std::nullopt, true);
  auto sink = std::make_shared<foundation::CapturingLogSink>();
  foundation::ScopedLogSink scoped(sink);
  const auto six = buffer(48000, 6, 48000, channelValue);
  const auto out = converter.resampleBuffer(six);
  ASSERT_EQ(out.size(), 16000u);
  const auto mono = [&](const audio::PCMBuffer& b, std::uint32_t i) {
    float sum = 0;
    for (std::uint32_t c = 0; c < b.channelCount(); ++c) sum += b.floatChannelData(c)[i];
    return sum * (1.0f / static_cast<float>(b.channelCount()));
  };
  // 48000 to 16000 is an exact ratio of 3, so output i is the channel average at frame 3i with no
  // interpolation. The exact comparison needs mono() to sum first and then multiply by 1/n.
  for (std::uint32_t i = 0; i < 16000; ++i) ASSERT_EQ(out[i], mono(six, 3 * i)) << i;
  EXPECT_TRUE(sink->contains("Manual resampling: 6 channels \u2192 mono, 48000.0Hz \u2192 16000.0Hz",
                             foundation::LogLevel::debug));

  const std::uint32_t n = 1000;
  const auto three = buffer(8000, 3, n, channelValue);
  const auto up = converter.resampleBuffer(three);
  // 8000 to 16000 doubles the length: 1000 frames give 2000 samples.
  ASSERT_EQ(up.size(), 2 * n);
  for (std::uint32_t i = 0; i + 1 < 2 * n; ++i) {
    const std::uint32_t k = i / 2;
    const float frac = (i % 2) ? 0.5f : 0.0f;
    const float next = frac > 0.0f ? mono(three, k + 1) : 0.0f;  // an even position reads no neighbour
    // Position i reads frame i/2 at fraction 0 or 0.5. For example, i = 5 gives 0.5·mono(2) +
    // 0.5·mono(3).
    ASSERT_EQ(up[i], (1.0f - frac) * mono(three, k) + next * frac) << i;
  }
  // The last output lies half a frame past the last frame, which has no neighbour, and it equals
  // that frame's average.
  EXPECT_EQ(up.back(), mono(three, n - 1));

  sink->clear();
  // At 16 kHz with three channels only the averaging happens, and the empty sink shows that no
  // resampling message is logged.
  const auto same = converter.resampleBuffer(buffer(16000, 3, 50, channelValue));
  ASSERT_EQ(same.size(), 50u);
  EXPECT_EQ(same[7], mono(buffer(16000, 3, 50, channelValue), 7));
  EXPECT_TRUE(sink->records().empty());
}

TEST(AudioConverterTest, BuffersInTheTargetFormatAreTakenAsTheyAre) {
  const AudioConverter converter(std::nullopt, true);
  auto sink = std::make_shared<foundation::CapturingLogSink>();
  foundation::ScopedLogSink scoped(sink);
  const auto target = buffer(16000, 1, 300, channelValue);
  // A buffer already mono at 16 kHz comes back sample for sample, an empty one gives an empty
  // result, and neither is logged.
  const auto out = converter.resampleBuffer(target);
  EXPECT_EQ(out, std::vector<float>(target.floatChannelData(0), target.floatChannelData(0) + 300));
  EXPECT_TRUE(converter.resampleBuffer(buffer(16000, 1, 0, channelValue)).empty());
  EXPECT_TRUE(sink->records().empty());

  // Stereo at 48 kHz goes through the converter: 4800 frames give 1600, and the debug message
  // prints the ratio 16000/48000 at full precision.
  const auto stereo = converter.resampleBuffer(buffer(48000, 2, 4800, channelValue));
  EXPECT_EQ(stereo.size(), 1600u);
  EXPECT_TRUE(sink->contains("Audio conversion: 4800 samples \u2192 1600 samples, ratio: 0.3333333333333333",
                             foundation::LogLevel::debug));
}

TEST(AudioConverterTest, ArraysAtTheTargetRateOrEmptyComeBackUnchanged) {
  const AudioConverter converter;
  const std::vector<float> samples{0.1f, -0.2f, 0.3f};
  EXPECT_EQ(converter.resample(samples, 16000), samples);
  // Empty input returns empty before the rate is checked, so even a rate of -1 is not an error.
  EXPECT_TRUE(converter.resample({}, 44100).empty());
  EXPECT_TRUE(converter.resample({}, -1).empty());
  // 441 samples at 44.1 kHz give 441 · 16000 / 44100 = 160.
  EXPECT_EQ(converter.resample(std::vector<float>(441, 0.25f), 44100).size(), 160u);
}

TEST(AudioConverterTest, BadInputGivesTheDesignedErrors) {
  const AudioConverter converter;
  using C = AudioConverterError::Case;
  const std::vector<float> samples(10, 0.1f);
  // Zero, negative, NaN and infinite rates all fail when the source format is built.
  for (double rate : {0.0, -8000.0, std::nan(""), HUGE_VAL})
    EXPECT_EQ(caseOf([&] { converter.resample(samples, rate); }), C::failedToCreateSourceFormat) << rate;
  audio::PCMBuffer integers(audio::Format(44100, 2, audio::CommonFormat::int16), 10);
  integers.setFrameLength(10);
  // Integer stereo fails when the converter is made, whereas integer six-channel input takes the
  // many-channel route and fails at buffer creation instead.
  EXPECT_EQ(caseOf([&] { converter.resampleBuffer(integers); }), C::failedToCreateConverter);
  audio::PCMBuffer integersSix(audio::Format(44100, 6, audio::CommonFormat::int16), 10);
  integersSix.setFrameLength(10);
  EXPECT_EQ(caseOf([&] { converter.resampleBuffer(integersSix); }), C::failedToCreateBuffer);
  // A converter whose target is an integer format or a default-constructed format is rejected at
  // construction.
  EXPECT_EQ(caseOf([] { AudioConverter(audio::Format(16000, 1, audio::CommonFormat::int16)); }),
            C::failedToCreateConverter);
  EXPECT_EQ(caseOf([] { AudioConverter(audio::Format()); }), C::failedToCreateConverter);
  EXPECT_EQ(AudioConverterError::conversionFailed(std::nullopt).what(),
            std::string("Audio conversion failed: Unknown error"));

  foundation::TemporaryDirectory dir("sonarch-bad-audio");
  // File errors come through as the reader's own error type, not wrapped as converter errors, and
  // a valid but empty file gives no samples.
  EXPECT_THROW(converter.resampleAudioFile(dir.path() / "missing.wav"), audio::AudioFileReaderError);
  foundation::writeFileAtomically(dir.path() / "noise.wav", std::string_view("RIFF this is not audio"));
  EXPECT_THROW(converter.resampleAudioFile(dir.path() / "noise.wav"), audio::AudioFileReaderError);
  sonarchtest::writeFloatWav(dir.path() / "empty.wav", 44100, 2, {});
  EXPECT_TRUE(converter.resampleAudioFile(dir.path() / "empty.wav").empty());
}

TEST(AudioWAVTest, ImageHeaderAndValues) {
  // Reads n bytes at the given offset as a little-endian unsigned value, the byte order of WAV
  // header fields.
  const auto bytes = [](const std::string& s, std::size_t at, int n) {
    std::uint32_t v = 0;
    for (int i = n - 1; i >= 0; --i)
      v = (v << 8) | static_cast<unsigned char>(s[at + static_cast<std::size_t>(i)]);
    return v;
  };
  const float samples[] = {0.5f, -0.25f};
  // Two samples make 44 header bytes plus 4 data bytes.
  const auto image = AudioWAV::data(samples, 16000);
  ASSERT_EQ(image.size(), 48u);
  EXPECT_EQ(image.substr(0, 4), "RIFF");
  EXPECT_EQ(image.substr(8, 8), "WAVEfmt ");
  EXPECT_EQ(image.substr(36, 4), "data");
  // Each entry is an offset with a width and a value. They are: RIFF size 40 = 48 − 8, fmt size
  // 16, PCM format 1, one channel, 16000 Hz, byte rate 32000 = 16000·2, block align 2, 16 bits,
  // data size 4, then the two samples.
  const std::pair<std::size_t, std::pair<int, std::uint32_t>> fields[] = {
      {4, {4, 40}},
      {16, {4, 16}},
      {20, {2, 1}},
      {22, {2, 1}},
      {24, {4, 16000}},
      {28, {4, 32000}},
      {32, {2, 2}},
      {34, {2, 16}},
      {40, {4, 4}},
      {44, {2, 32767}},
      {46, {2, 0x10000 - 16383}},
  };
  // 0.5 is the peak, so it scales to 32767. −0.25 scales to −16383.5, truncated to −16383 and
  // stored in two's complement.
  for (const auto& [offset, field] : fields)
    EXPECT_EQ(bytes(image, offset, field.first), field.second) << offset;

  const auto empty = AudioWAV::data({}, 16000);
  ASSERT_EQ(empty.size(), 44u);
  EXPECT_EQ(bytes(empty, 4, 4), 36u);
  EXPECT_EQ(bytes(empty, 40, 4), 0u);
  const float loud[] = {2.0f, -4.0f, 0.0f};
  // With a peak of 4, the sample 2 becomes 0.5·32767 = 16383.5, truncated to 16383, and −4 becomes
  // −32767. The rate 8000.5 is truncated to 8000 in its field, while the byte rate 16001 uses the
  // unrounded rate times 2.
  const auto normalised = AudioWAV::data(loud, 8000.5);
  EXPECT_EQ(bytes(normalised, 24, 4), 8000u);
  EXPECT_EQ(bytes(normalised, 28, 4), 16001u);
  EXPECT_EQ(bytes(normalised, 44, 2), 16383u);            // 0.5
  EXPECT_EQ(bytes(normalised, 46, 2), 0x10000u - 32767);  // -1.0
  const float silent[] = {0.0f, 0.0f};
  // All-zero input has no peak to scale by and is written as zeros.
  EXPECT_EQ(bytes(AudioWAV::data(silent, 16000), 44, 2), 0u);
}

// Sample buffers in each layout a capture back-end delivers are widened to 32-bit floats as the capture layer
// widens them, then converted like the same audio handed over in floats.
TEST(AudioConverterTest, SampleBuffersOfEveryLayoutConvertLikeTheirFloats) {
  // The layouts differ in sample type, interleaving or channel count; the float32 16 kHz mono case
  // is the target format itself.
  const struct {
    audio::Format layout;
    std::uint32_t frames;
  } cases[] = {
      {audio::Format(48000, 2, audio::CommonFormat::int16, true), 4800},
      {audio::Format(44100, 1, audio::CommonFormat::int32, false), 4410},
      {audio::Format(48000, 6, audio::CommonFormat::float64, true), 4800},
      {audio::Format(8000, 3, audio::CommonFormat::float32, true), 800},
      {audio::Format(16000, 1, audio::CommonFormat::float32, false), 1600},
  };
  const AudioConverter converter;
  for (const auto& c : cases) {
    const auto name = c.layout.description();
    audio::PCMBuffer sample(c.layout, c.frames);
    sample.setFrameLength(c.frames);
    const auto want = buffer(c.layout.sampleRate(), c.layout.channelCount(), c.frames,
                             [&](std::uint32_t channel, std::uint32_t i) {
                               const float v = channelValue(channel, i);
                               // Interleaved data places frame i's channels side by side, while
                               // planar data stores each channel's frames in one run of c.frames.
                               const std::size_t at = c.layout.isInterleaved()
                                                          ? std::size_t(i) * c.layout.channelCount() + channel
                                                          : std::size_t(channel) * c.frames + i;
                               switch (c.layout.commonFormat()) {
                                 case audio::CommonFormat::int16: {
                                   // Integers are quantised with 32767 but widened back by
                                   // dividing by 32768, so the expected float is the widened
                                   // value, not v itself.
                                   const auto q = static_cast<std::int16_t>(std::lround(v * 32767.0f));
                                   reinterpret_cast<std::int16_t*>(sample.data())[at] = q;
                                   return static_cast<float>(q) / 32768.0f;
                                 }
                                 case audio::CommonFormat::int32: {
                                   // The same holds for 32-bit integers, quantised with 2^31 − 1
                                   // and widened by dividing by 2^31 in double precision before
                                   // narrowing to float.
                                   const auto q = static_cast<std::int32_t>(std::lround(v * 2147483647.0));
                                   reinterpret_cast<std::int32_t*>(sample.data())[at] = q;
                                   return static_cast<float>(static_cast<double>(q) / 2147483648.0);
                                 }
                                 case audio::CommonFormat::float64:
                                   reinterpret_cast<double*>(sample.data())[at] = v;
                                   return v;
                                 case audio::CommonFormat::float32:
                                   reinterpret_cast<float*>(sample.data())[at] = v;
                                   return v;
                               }
                               return 0.0f;
                             });
    const auto extracted = converter.extractPCMBuffer(sample);
    // Widening must give the standard float format at the same rate and channel count, sample for
    // sample.
    ASSERT_EQ(extracted.format(), audio::Format::standard(c.layout.sampleRate(), c.layout.channelCount()))
        << name;
    ASSERT_EQ(extracted.frameLength(), c.frames) << name;
    for (std::uint32_t channel = 0; channel < c.layout.channelCount(); ++channel)
      for (std::uint32_t i = 0; i < c.frames; ++i)
        ASSERT_EQ(extracted.floatChannelData(channel)[i], want.floatChannelData(channel)[i])
            << name << ", channel " << channel << ", frame " << i;
    const auto converted = converter.resampleSampleBuffer(sample);
    if (c.layout.isStandard() && c.layout.channelCount() == 1 && c.layout.sampleRate() == 16000) {
      // The target format itself still goes through the converter, which keeps the samples.
      ASSERT_EQ(converted.size(), c.frames);
      for (std::uint32_t i = 0; i < c.frames; ++i)
        EXPECT_NEAR(converted[i], want.floatChannelData(0)[i], 1e-4) << i;
    } else {
      // Every other layout must convert exactly as its widened float buffer does.
      EXPECT_EQ(converted, converter.resampleBuffer(want)) << name;
    }
  }
  // An empty sample buffer gives nothing; the error texts name the sample buffer.
  audio::PCMBuffer empty(audio::Format(48000, 2, audio::CommonFormat::int16, true), 16);
  // This buffer has a capacity of 16 but its frame length was never set, so it holds no frames.
  EXPECT_TRUE(converter.resampleSampleBuffer(empty).empty());
  EXPECT_STREQ(AudioConverterError::sampleBufferCopyFailed(-50).what(),
               "Failed to copy samples from the sample buffer (status: -50)");
  EXPECT_STREQ(AudioConverterError::sampleBufferFormatMissing().what(),
               "Sample buffer is missing a valid audio format description.");
}

// Samples that are not numbers, or infinite, give defined values and leave the others' scale alone.
TEST(AudioWAVTest, NonFiniteSamplesGiveDefinedValues) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const struct {
    std::vector<float> samples;
    std::vector<std::int16_t> values;
  } cases[] = {
      {{nan, 0.5f, -0.25f}, {0, 32767, -16383}},
      {{inf, 0.5f, -0.25f}, {32767, 32767, -16383}},
      {{-inf, 0.25f, nan}, {-32767, 32767, 0}},
      {{nan, nan}, {0, 0}},
      {{inf, -inf}, {32767, -32767}},
  };
  // NaN writes 0 and ±infinity writes ±32767, while the finite samples scale by the finite peak
  // only: with infinity present, 0.5 still becomes 32767.
  for (const auto& c : cases) {
    const auto image = AudioWAV::data(c.samples, 16000);
    ASSERT_EQ(image.size(), 44 + 2 * c.samples.size());
    for (std::size_t i = 0; i < c.values.size(); ++i) {
      const auto low = static_cast<unsigned char>(image[44 + 2 * i]);
      const auto high = static_cast<unsigned char>(image[45 + 2 * i]);
      // Rebuilds the little-endian 16-bit value and reinterprets it as signed.
      EXPECT_EQ(static_cast<std::int16_t>(static_cast<std::uint16_t>(low | (high << 8))), c.values[i])
          << "sample " << i << " of case starting " << c.samples[0];
    }
  }
}

TEST(AudioConverterTest, StreamedFilesOfManyChannelsMatchTheWholeBufferExactly) {
  foundation::TemporaryDirectory dir("sonarch-many");
  const AudioConverter converter;
  for (const auto& [rate, channels] : {std::pair{48000, 6}, std::pair{8000, 3}, std::pair{44100, 4}}) {
    const std::uint32_t frames = 50'001;  // several reading blocks and a part of one
    const auto b = buffer(rate, static_cast<std::uint32_t>(channels), frames, channelValue);
    // WAV frames are interleaved, so the channels are woven frame by frame before writing.
    std::vector<float> interleaved(static_cast<std::size_t>(frames) * static_cast<std::size_t>(channels));
    for (std::uint32_t i = 0; i < frames; ++i)
      for (int c = 0; c < channels; ++c)
        interleaved[static_cast<std::size_t>(i) * static_cast<std::size_t>(channels) +
                    static_cast<std::size_t>(c)] = b.floatChannelData(static_cast<std::uint32_t>(c))[i];
    const auto path = dir.path() / ("many-" + std::to_string(channels) + ".wav");
    sonarchtest::writeFloatWav(path, rate, channels, interleaved);
    // Reading in blocks must not change the exact many-channel result, including the non-integer
    // 44100 Hz ratio.
    EXPECT_EQ(converter.resampleAudioFile(path), converter.resampleBuffer(b)) << rate << " Hz, " << channels;
  }
}

// A live stream converted buffer by buffer equals the whole stream converted at once: the resampler's state
// carries across the buffers, so no seam is left at each one.
TEST(AudioConverterTest, StreamedBuffersCarryTheResamplerAcrossTheirSeams) {
  // 480 frames is 10 ms at 48 kHz, so 100 pushes cover the whole second.
  constexpr std::uint32_t frames = 48000, piece = 480;
  const auto tone = [](std::uint32_t, std::uint32_t i) {
    return 0.5f * std::sin(2.0f * 3.14159265f * 440.0f * static_cast<float>(i) / 48000.0f);
  };
  const auto whole = AudioConverter().resampleBuffer(buffer(48000, 2, frames, tone));
  StreamConverter stream;
  std::vector<float> streamed;
  for (std::uint32_t at = 0; at < frames; at += piece) {
    const auto part = stream.push(
        buffer(48000, 2, piece, [&](std::uint32_t c, std::uint32_t i) { return tone(c, at + i); }));
    streamed.insert(streamed.end(), part.begin(), part.end());
  }
  // finish() ends the stream and returns its remaining output, which is appended before the
  // lengths are compared.
  const auto tail = stream.finish();
  streamed.insert(streamed.end(), tail.begin(), tail.end());
  ASSERT_EQ(streamed.size(), whole.size());
  float largest = 0;
  for (std::size_t i = 0; i < whole.size(); ++i)
    largest = std::max(largest, std::abs(streamed[i] - whole[i]));
  EXPECT_LT(largest, 1e-4f);

  // Each buffer converted on its own, by contrast, starts and ends its filter afresh.
  std::vector<float> separate;
  for (std::uint32_t at = 0; at < frames; at += piece) {
    const auto part = AudioConverter().resampleBuffer(
        buffer(48000, 2, piece, [&](std::uint32_t c, std::uint32_t i) { return tone(c, at + i); }));
    separate.insert(separate.end(), part.begin(), part.end());
  }
  float seam = 0;
  for (std::size_t i = 0; i < std::min(separate.size(), whole.size()); ++i)
    seam = std::max(seam, std::abs(separate[i] - whole[i]));
  // A gap above 0.01 shows that independent conversions do leave seams, so the streamed match
  // above is not trivial.
  EXPECT_GT(seam, 1e-2f);

  // Buffers already at 16 kHz pass as they are.
  const auto same = stream.push(buffer(16000, 1, 160, tone));
  EXPECT_EQ(same.size(), 160u);
}
