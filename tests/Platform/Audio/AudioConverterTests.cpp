/*
 * Checks AudioConverter, which changes the sample rate, channel count and layout of float PCM
 * buffers. convertAll handles a whole buffer in one call. convert pulls input through a callback
 * and reports a status on each call, and after end of stream it must be reset before reuse. The
 * tests check output lengths, samples against the generated tone, downmix arithmetic, channel
 * maps, and the errors for refused formats and buffers.
 */
#include <gtest/gtest.h>

#include "Platform/Audio/AudioConverter.hpp"
#include "ToneSupport.hpp"

using namespace audio;

namespace {

// The same tone on every channel.
PCMBuffer monoTone(double rate, std::uint32_t channels, std::uint32_t frames, double frequency = 440,
                   double amplitude = 0.5) {
  PCMBuffer buffer(Format::standard(rate, channels), frames);
  buffer.setFrameLength(frames);
  for (std::uint32_t c = 0; c < channels; ++c) {
    for (std::uint32_t i = 0; i < frames; ++i) {
      // Every channel gets the same samples because the second toneSample argument is always 0
      // here.
      buffer.floatChannelData(c)[i] = tonetest::toneSample(frequency, 0, i, rate, amplitude);
    }
  }
  return buffer;
}

}  // namespace

TEST(AudioConverter, ConvertAllResamplesToTheExactLengthAndKeepsTheTone) {
  const struct {
    double from, to;
    std::uint32_t inChannels, outChannels;
  } cases[] = {{48000, 16000, 2, 1},
               {44100, 16000, 1, 1},
               {16000, 48000, 1, 2},
               {44100, 48000, 2, 2},
               {96000, 44100, 2, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.from) + " -> " + std::to_string(c.to));
    AudioConverter converter(Format::standard(c.from, c.inChannels), Format::standard(c.to, c.outChannels));
    // Half a second plus 7 frames gives a fractional output length. For example, 48 kHz to 16 kHz
    // turns 24007 frames into round(8002.33) = 8002.
    const auto frames = std::uint32_t(c.from * 0.5) + 7;
    const PCMBuffer out = converter.convertAll(monoTone(c.from, c.inChannels, frames));
    EXPECT_EQ(out.frameLength(), std::uint32_t(std::llround(frames * c.to / c.from)));
    for (std::uint32_t ch = 0; ch < c.outChannels; ++ch) {
      // Away from the edges, where the filter starts and stops, the tone is clean and in phase.
      const std::uint32_t edge = std::uint32_t(c.to * 0.02);
      double worst = 0;
      for (std::uint32_t i = edge; i < out.frameLength() - edge; ++i) {
        worst = std::max(
            worst, std::fabs(double(out.floatChannelData(ch)[i]) - tonetest::toneSample(440, 0, i, c.to)));
      }
      EXPECT_LT(worst, 1e-3) << "channel " << ch;
    }
  }
}

TEST(AudioConverter, DownmixAveragesSoFullScaleNeverClips) {
  AudioConverter converter(Format::standard(48000, 2), Format::standard(48000, 1));
  PCMBuffer in(Format::standard(48000, 2), 3);
  in.setFrameLength(3);
  const float left[] = {1.0f, 1.0f, 0.5f}, right[] = {1.0f, -1.0f, 0.25f};
  std::copy(left, left + 3, in.floatChannelData(0));
  std::copy(right, right + 3, in.floatChannelData(1));
  // Two channels are averaged: (1+1)/2 = 1, (1−1)/2 = 0 and (0.5+0.25)/2 = 0.375. Two full-scale
  // channels therefore stay at 1.
  const PCMBuffer out = converter.convertAll(in);
  ASSERT_EQ(out.frameLength(), 3u);
  EXPECT_FLOAT_EQ(out.floatChannelData(0)[0], 1.0f);
  EXPECT_FLOAT_EQ(out.floatChannelData(0)[1], 0.0f);
  EXPECT_FLOAT_EQ(out.floatChannelData(0)[2], 0.375f);

  // Interleaved input, an explicit map (swap, silence) and a refused map.
  AudioConverter mapped(Format(48000, 2, CommonFormat::float32, true), Format::standard(48000, 3));
  // Output 0 takes input 1, output 1 takes input 0, and −1 leaves output 2 silent.
  mapped.setChannelMap({1, 0, -1});
  PCMBuffer inter(Format(48000, 2, CommonFormat::float32, true), 2);
  inter.setFrameLength(2);
  const float samples[] = {0.1f, 0.2f, 0.3f, 0.4f};  // L R L R
  std::copy(samples, samples + 4, inter.floatChannelData(0));
  const PCMBuffer m = mapped.convertAll(inter);
  // Frame 1 is L 0.3 and R 0.4, so the swap puts 0.4 on output 0 and 0.3 on output 1.
  EXPECT_FLOAT_EQ(m.floatChannelData(0)[1], 0.4f);
  EXPECT_FLOAT_EQ(m.floatChannelData(1)[1], 0.3f);
  EXPECT_FLOAT_EQ(m.floatChannelData(2)[0], 0.0f);
  // Two maps throw: one naming input channel 2 of a two-channel input, and one with two entries
  // for three outputs.
  EXPECT_THROW(mapped.setChannelMap({0, 2, 1}), AudioConverterError);
  EXPECT_THROW(mapped.setChannelMap({0, 1}), AudioConverterError);
  // Int16 input and a sample rate of 0 are refused when the converter is built.
  EXPECT_THROW(AudioConverter(Format(48000, 2, CommonFormat::int16), Format::standard(16000, 1)),
               AudioConverterError);
  EXPECT_THROW(AudioConverter(Format(0, 2), Format::standard(16000, 1)), AudioConverterError);
}

TEST(AudioConverter, PullModelReportsDryInputThenFlushesAtEndOfStream) {
  AudioConverter converter(Format::standard(44100, 1), Format::standard(16000, 1));
  const PCMBuffer source = monoTone(44100, 1, 44100);
  // The input arrives in pieces of 1000 frames with a pause (no data now) after every third piece.
  std::uint32_t offset = 0;
  int calls = 0;
  PCMBuffer piece(Format::standard(44100, 1), 1000);
  // Each call returns the next slice of up to 1000 frames. The counter rises only while data
  // remains, so every fourth such call reports no data now.
  const AudioConverter::InputBlock input = [&](std::uint32_t,
                                               ConverterInputStatus& status) -> const PCMBuffer* {
    if (offset >= source.frameLength()) {
      status = ConverterInputStatus::endOfStream;
      return nullptr;
    }
    if (++calls % 4 == 0) {
      status = ConverterInputStatus::noDataNow;
      return nullptr;
    }
    piece = source.slice(offset, std::min(1000u, source.frameLength() - offset));
    offset += piece.frameLength();
    status = ConverterInputStatus::haveData;
    return &piece;
  };
  // Output goes into a 512-frame buffer, so one call fills at most 512 frames.
  PCMBuffer out(Format::standard(16000, 1), 512);
  std::vector<float> collected;
  int dry = 0, full = 0;
  ConverterOutputStatus status;
  do {
    // When the input reports no data now, convert returns inputRanDry with what it has. The loop
    // keeps calling until endOfStream, which arrives with an empty buffer once the tail is
    // flushed.
    status = converter.convert(out, input);
    ASSERT_NE(status, ConverterOutputStatus::error);
    dry += status == ConverterOutputStatus::inputRanDry;
    full += status == ConverterOutputStatus::haveData && out.frameLength() == 512;
    collected.insert(collected.end(), out.floatChannelData(0), out.floatChannelData(0) + out.frameLength());
    if (status == ConverterOutputStatus::endOfStream) {
      EXPECT_EQ(out.frameLength(), 0u);
    }
  } while (status != ConverterOutputStatus::endOfStream);
  EXPECT_GT(dry, 0);
  EXPECT_GT(full, 0);
  // 44100 input frames at 16 kHz is exactly one second, 16000 frames.
  EXPECT_EQ(collected.size(), 16000u);  // flushed to the last frame
  // A stream converted in pieces equals the same stream converted at once.
  AudioConverter whole(Format::standard(44100, 1), Format::standard(16000, 1));
  const PCMBuffer reference = whole.convertAll(source);
  double worst = 0;
  for (std::size_t i = 0; i < collected.size(); ++i)
    worst = std::max(worst, std::fabs(double(collected[i] - reference.floatChannelData(0)[i])));
  EXPECT_LT(worst, 1e-6);

  // After the end it stays at the end until reset; a foreign buffer is an error.
  EXPECT_EQ(converter.convert(out, input), ConverterOutputStatus::endOfStream);
  converter.reset();
  PCMBuffer stereo = monoTone(44100, 2, 10);
  std::string error;
  // A two-channel buffer fed to a mono converter makes convert return error and write a message
  // naming the input buffer into the string passed.
  EXPECT_EQ(converter.convert(
                out,
                [&](std::uint32_t, ConverterInputStatus& s) -> const PCMBuffer* {
                  s = ConverterInputStatus::haveData;
                  return &stereo;
                },
                &error),
            ConverterOutputStatus::error);
  EXPECT_NE(error.find("input buffer"), std::string::npos);
}
