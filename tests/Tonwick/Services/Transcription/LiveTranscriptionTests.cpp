// The live resampler and live transcription, fed with buffers as the capture threads deliver them.

// clang-format off
// First: the engine's headers must come before Qt's.
#include "tests/Tonwick/Services/Transcription/TranscriptionFixture.hpp"
// clang-format on

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <cmath>
#include <cstring>
#include <thread>

#include "Platform/Audio/AudioFileSink.hpp"
#include "Tonwick/Services/Diagnostics/SessionLogger.hpp"
#include "Tonwick/Services/Transcription/AudioResampler.hpp"
#include "tests/support/SanitizerTime.hpp"
#include "tests/support/SignalAnalysis.hpp"

using namespace Tonwick;
using namespace transcriptiontest;
using testsupport::SignalAnalysis;

namespace {

// `seconds` of a tone (or speech-like sound) in the given format, in buffers of 0.1 s.
std::vector<audio::PCMBuffer> buffers(const audio::Format& format, double seconds, double tone = 0) {
  const auto speech = pipelinetest::speechLike(seconds + 1);
  std::vector<audio::PCMBuffer> out;
  const auto frames = static_cast<std::uint32_t>(format.sampleRate() / 10);
  const auto count = static_cast<std::size_t>(std::lround(seconds * 10));
  for (std::size_t b = 0; b < count; ++b) {
    audio::PCMBuffer buffer(format, frames);
    buffer.setFrameLength(frames);
    for (std::uint32_t i = 0; i < frames; ++i) {
      const double t = double(b * frames + i) / format.sampleRate();
      const float v = tone > 0 ? float(0.5 * std::sin(2 * M_PI * tone * t))
                               : speech[std::min<std::size_t>(std::size_t(t * 16000), speech.size() - 1)];
      for (std::uint32_t c = 0; c < format.channelCount(); ++c) {
        const std::size_t at = format.isInterleaved() ? std::size_t(i) * format.channelCount() + c : i;
        if (format.commonFormat() == audio::CommonFormat::int16)
          buffer.int16ChannelData(format.isInterleaved() ? 0 : c)[at] = std::int16_t(std::lround(v * 32767));
        else
          buffer.floatChannelData(format.isInterleaved() ? 0 : c)[at] = v;
      }
    }
    out.push_back(std::move(buffer));
  }
  return out;
}

// The sample counts of the engine calls logged from entry `from` on.
std::vector<long> transcribedCounts(std::size_t from) {
  std::vector<long> counts;
  const auto entries = SessionLogger::shared().entries();
  for (std::size_t i = from; i < entries.size(); ++i)
    if (entries[i].message.starts_with("Transcribing "))
      counts.push_back(std::stol(entries[i].message.substr(std::strlen("Transcribing "))));
  return counts;
}

bool loggedFrom(std::size_t from, const std::string& start) {
  const auto entries = SessionLogger::shared().entries();
  for (std::size_t i = from; i < entries.size(); ++i)
    if (entries[i].message.starts_with(start)) return true;
  return false;
}

struct Window {
  std::vector<float> samples;
  std::int64_t start;
};

class Collector : public AudioResamplerDelegate {
 public:
  void audioResamplerDidProduceSamples(std::vector<float> samples, double, std::int64_t start,
                                       std::uint64_t) override {
    windows.push_back({std::move(samples), start});
  }
  std::vector<Window> windows;
};

}  // namespace

TEST(AudioResampler, WindowsOfTheChunkDurationWithTheirPlaceInTheStream) {
  AudioResampler resampler;
  Collector collector;
  resampler.setDelegate(&collector);
  resampler.setChunkDuration(2.0);
  // Before any format: dropped.
  const auto first = buffers(audio::Format::standard(48000, 2), 3.0, 1000);
  resampler.receiveBuffer(first[0]);
  EXPECT_TRUE(collector.windows.empty());

  resampler.clearBuffer();
  // Float stereo, then 16-bit interleaved stereo at 44.1 kHz: the converter follows every change.
  for (const auto& b : first) {
    resampler.configureInputFormat(b.format());
    resampler.receiveBuffer(b);
  }
  for (const auto& b : buffers(audio::Format(44100, 2, audio::CommonFormat::int16, true), 2.0, 1000)) {
    resampler.configureInputFormat(b.format());
    resampler.receiveBuffer(b);
  }
  ASSERT_EQ(collector.windows.size(), 2u);
  EXPECT_EQ(collector.windows[0].start, 0);
  EXPECT_GE(collector.windows[0].samples.size(), 32000u);
  EXPECT_EQ(collector.windows[1].start, std::int64_t(collector.windows[0].samples.size()));
  const auto [rest, restStart] = resampler.takeRemainder();
  std::vector<float> all;
  for (const auto& w : collector.windows) all.insert(all.end(), w.samples.begin(), w.samples.end());
  EXPECT_EQ(restStart, std::int64_t(all.size()));
  all.insert(all.end(), rest.begin(), rest.end());
  // Every second of input, less the filter's delay at the very end.
  EXPECT_NEAR(double(all.size()), 5.0 * 16000, 400);
  // The tone in both stretches, away from their edges.
  for (const auto& [from, to] : {std::pair{0.3, 2.7}, std::pair{3.3, 4.7}}) {
    const std::span<const float> part(all.data() + std::size_t(from * 16000),
                                      std::size_t((to - from) * 16000));
    EXPECT_NEAR(SignalAnalysis::toneAmplitude(part, 16000, 1000), 0.5, 0.02) << from;
  }
  resampler.setDelegate(nullptr);
}

TEST(AudioResampler, LoadsWholeFilesAs16kMono) {
  foundation::TemporaryDirectory dir("resampler-files");
  struct Case {
    double seconds;
  } cases[] = {{0.0}, {0.3}, {31.0}};  // empty, short, longer than one 30-second piece
  for (const auto& c : cases) {
    const fs::path file = dir.path() / "f.wav";
    std::vector<float> audio(std::size_t(c.seconds * 16000));
    for (std::size_t i = 0; i < audio.size(); ++i)
      audio[i] = float(0.5 * std::sin(2 * M_PI * 440 * i / 16000.0));
    pipelinetest::writeWav(file, audio);
    const auto samples = AudioResampler::loadAudioFile(file);
    EXPECT_EQ(samples.size(), audio.size()) << c.seconds;
    if (samples.size() > 8000) {
      EXPECT_NEAR(
          SignalAnalysis::toneAmplitude(std::span(samples).subspan(1000, samples.size() - 2000), 16000, 440),
          0.5, 0.01);
    }
  }
  EXPECT_ANY_THROW(AudioResampler::loadAudioFile(dir.path() / "missing.wav"));
}

// A file at another rate, longer than one 30-second piece of the loader: resampled whole, with no gap,
// repeat or click where the pieces meet.
TEST(AudioResampler, LoadsLongFilesAtOtherRatesWithoutASeam) {
  foundation::TemporaryDirectory dir("resampler-rates");
  const fs::path file = dir.path() / "stereo-44k.wav";
  {
    audio::AudioFileSink sink(file, {audio::AudioFileType::wav, 44100, 2, audio::SampleEncoding::int16, {}});
    for (const auto& b : buffers(audio::Format::standard(44100, 2), 31.0, 440)) sink.write(b);
    sink.close();
  }
  const auto samples = AudioResampler::loadAudioFile(file);
  EXPECT_NEAR(double(samples.size()), 31.0 * 16000, 16);
  for (const double from : {1.0, 29.6, 30.0}) {
    const std::span<const float> part(samples.data() + std::size_t(from * 16000), 8000);
    EXPECT_NEAR(SignalAnalysis::toneAmplitude(part, 16000, 440), 0.5, 0.01) << from;
  }
  // No step between neighbouring samples beyond what a 440 Hz tone of amplitude 0.5 makes.
  const double largestStep = 2 * M_PI * 440 / 16000 * 0.5;
  for (std::size_t i = 16000; i + 16000 < samples.size(); ++i)
    ASSERT_LE(std::abs(samples[i] - samples[i - 1]), largestStep * 1.05) << double(i) / 16000;
}

class LiveTranscriptionTest : public testing::Test {
 protected:
  void SetUp() override {
    auto options = folders.options(hub.hub.endpoint());
    // A clock that, when asked to, leaps an hour at every reading.
    options.clock = [this] {
      if (clockLeaps) clockOffset += std::chrono::hours(1);
      return std::chrono::steady_clock::now() + clockOffset;
    };
    options.stopPollInterval = std::chrono::milliseconds(1);
    service = std::make_unique<TranscriptionService>(options);
    service->setSelectedModel("tiny");
    service->setLanguage("en");
    service->setLiveTranscriptionEnabled(true);
    ASSERT_TRUE(testsupport::waitUntil([&] { return service->isModelLoaded(); },
                                       testsupport::sanitizerScaled(std::chrono::seconds(120))))
        << service->state().message;
  }
  // Feeds the buffers from another thread, as a capture thread does.
  void feed(const std::vector<audio::PCMBuffer>& list) {
    std::thread([&] {
      for (const auto& b : list) service->receiveAudioBuffer(b);
    }).join();
  }

  SpeechHub hub;
  ServiceFolders folders;
  std::chrono::steady_clock::duration clockOffset{};
  bool clockLeaps = false;
  std::unique_ptr<TranscriptionService> service;
};

TEST_F(LiveTranscriptionTest, TheStopTranscribesTheLastStretchAndTimesFollowTheRecording) {
  EXPECT_FALSE(service->getResult());
  // Audio that arrives before the start is not part of the transcript.
  feed(buffers(audio::Format::standard(48000, 2), 3.0));
  await([&](auto done) { service->startLiveTranscription(done); });
  ASSERT_EQ(service->state().kind, TranscriptionState::Kind::transcribing);

  feed(buffers(audio::Format::standard(48000, 2), 12.5));
  await([&](auto done) { service->stopLiveTranscription(done); });
  EXPECT_EQ(service->state().kind, TranscriptionState::Kind::ready);
  const auto result = service->getResult();
  ASSERT_TRUE(result);
  // The full window (four scripted steps) and the last 2.5 s (one step), placed where they were recorded.
  ASSERT_EQ(result->segments.size(), 10u);
  EXPECT_NEAR(result->segments[0].startTime, 1.0, 0.01);
  EXPECT_GE(result->segments[8].startTime, 10.9);
  EXPECT_LE(result->segments[8].startTime, 11.1);
  EXPECT_EQ(result->language, "en");
  EXPECT_EQ(result->modelName, "tiny");
  EXPECT_NEAR(result->audioDuration, 12.5, 0.1);
  EXPECT_NE(result->text.find("How are you"), std::string::npos);

  // A second stop does nothing; switched off, a start leaves everything as it was.
  await([&](auto done) { service->stopLiveTranscription(done); });
  service->setLiveTranscriptionEnabled(false);
  await([&](auto done) { service->startLiveTranscription(done); });
  EXPECT_EQ(service->state().kind, TranscriptionState::Kind::ready);
  EXPECT_EQ(service->segments().size(), 10u);
}

// The words of a live transcription are kept, as the worker makes them, where any thread reads them: there
// before the GUI thread (busy here) has them, and the same words, times, language and model as the
// transcript it has once it runs again.
TEST_F(LiveTranscriptionTest, ItsWordsAreReadableOnAnyThreadBeforeTheGuiThreadHasThem) {
  std::optional<std::uint64_t> session;
  await([&](auto done) { session = service->startLiveTranscription(done); });
  ASSERT_TRUE(session);
  const auto words = service->liveWords(*session);
  ASSERT_TRUE(words);
  EXPECT_FALSE(words->result());
  feed(buffers(audio::Format::standard(48000, 2), 10.5));
  // The window goes to the worker; once its first words are made, this thread handles no event until the
  // worker is done.
  const auto count = [&] { return words->result() ? words->result()->segments.size() : 0; };
  auto until = std::chrono::steady_clock::now() + testsupport::sanitizerScaled(std::chrono::seconds(120));
  while (count() == 0 && std::chrono::steady_clock::now() < until) {
    QCoreApplication::processEvents();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  const std::size_t arrived = service->segments().size();
  until = std::chrono::steady_clock::now() + testsupport::sanitizerScaled(std::chrono::seconds(120));
  while (count() < 8 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(count(), 8u) << "the window's words were not kept as they were made";
  EXPECT_LT(arrived, 8u);
  EXPECT_EQ(service->segments().size(), arrived) << "the GUI thread ran no event meanwhile";

  await([&](auto done) { service->stopLiveTranscription(done); });
  const auto kept = words->result();
  const auto result = service->getResult(*session);
  ASSERT_TRUE(kept && result);
  ASSERT_EQ(kept->segments.size(), result->segments.size());
  for (std::size_t i = 0; i < kept->segments.size(); ++i) {
    EXPECT_EQ(kept->segments[i].text, result->segments[i].text) << i;
    EXPECT_EQ(kept->segments[i].startTime, result->segments[i].startTime) << i;
    EXPECT_EQ(kept->segments[i].endTime, result->segments[i].endTime) << i;
  }
  EXPECT_EQ(kept->text, result->text);
  EXPECT_EQ(kept->language, "en");
  EXPECT_EQ(kept->modelName, "tiny");
  // A later live transcription keeps its own words.
  await([&](auto done) { session = service->startLiveTranscription(done); });
  ASSERT_TRUE(session);
  EXPECT_NE(service->liveWords(*session), words);
  EXPECT_FALSE(service->liveWords(*session)->result());
  EXPECT_EQ(service->liveWords(*session - 1), nullptr);
  await([&](auto done) { service->stopLiveTranscription(done); });
}

TEST_F(LiveTranscriptionTest, AStopThatGivesUpKeepsLateSegmentsOutOfTheNextRecording) {
  await([&](auto done) { service->startLiveTranscription(done); });
  feed(buffers(audio::Format::standard(48000, 1), 10.0));
  // The clock leaps ahead: the stop gives up at its first look at the window in flight.
  clockLeaps = true;
  await([&](auto done) { service->stopLiveTranscription(done); });
  clockLeaps = false;
  await([&](auto done) { service->startLiveTranscription(done); });
  EXPECT_TRUE(service->segments().empty());
  testsupport::spinFor(std::chrono::milliseconds(1500));  // the earlier window ends meanwhile
  EXPECT_TRUE(service->segments().empty());
  EXPECT_EQ(service->state().kind, TranscriptionState::Kind::transcribing);
  // The new recording is transcribed as usual.
  feed(buffers(audio::Format::standard(48000, 1), 10.0));
  await([&](auto done) { service->stopLiveTranscription(done); });
  ASSERT_TRUE(service->getResult());
  EXPECT_NEAR(service->getResult()->segments.front().startTime, 1.0, 0.01);
}

TEST_F(LiveTranscriptionTest, AStartWhileTheModelLoadsWaitsForIt) {
  service->setSelectedModel("large-v3_turbo");
  service->ensureModelLoaded({});
  EXPECT_EQ(service->state().kind, TranscriptionState::Kind::loadingModel);
  await([&](auto done) { service->startLiveTranscription(done); });
  EXPECT_EQ(service->state().kind, TranscriptionState::Kind::transcribing);
  EXPECT_EQ(service->manager().loadedModelVariant(), "large-v3_turbo");
  await([&](auto done) { service->stopLiveTranscription(done); });

  // A model that cannot be had: the recording goes on without live transcription.
  service->setSelectedModel("small");
  await([&](auto done) { service->startLiveTranscription(done); });
  EXPECT_EQ(service->state(), TranscriptionState::error("Modello non disponibile"));
}

TEST_F(LiveTranscriptionTest, WindowsThatArriveDuringATranscriptionAreMergedIntoOneCall) {
  await([&](auto done) { service->startLiveTranscription(done); });
  const std::size_t from = SessionLogger::shared().entries().size();
  // Three windows at once: the first is transcribed, the second waits, the third joins the second. The
  // last 0.3 s are too short to hold words.
  feed(buffers(audio::Format::standard(48000, 2), 30.3));
  await([&](auto done) { service->stopLiveTranscription(done); });
  const auto counts = transcribedCounts(from);
  ASSERT_EQ(counts.size(), 2u);
  EXPECT_NEAR(double(counts[0]), 160000, 1600);
  EXPECT_NEAR(double(counts[1]), 320000, 3200);
  // The merged call's words sit where they were heard, 10 s into the recording and later.
  const auto result = service->getResult();
  ASSERT_TRUE(result);
  ASSERT_EQ(result->segments.size(), 8u + 16u);
  EXPECT_NEAR(result->segments[8].startTime, 11.0, 0.15);
  // The length of what was heard, not the end of the last words.
  EXPECT_NEAR(result->audioDuration, 30.3, 0.05);
  EXPECT_LT(result->segments.back().endTime, 30.2);
}

TEST_F(LiveTranscriptionTest, AWindowThatFailsIsLostAndTheNextOneIsTranscribed) {
  await([&](auto done) { service->startLiveTranscription(done); });
  const std::size_t from = SessionLogger::shared().entries().size();
  service->manager().unloadModel();  // the engine is gone for the first window
  feed(buffers(audio::Format::standard(48000, 1), 10.5));
  ASSERT_TRUE(testsupport::waitUntil([&] { return loggedFrom(from, "Chunk error: "); }));
  EXPECT_EQ(service->state().kind, TranscriptionState::Kind::transcribing);
  EXPECT_TRUE(service->segments().empty());

  service->manager().loadModel("tiny");
  feed(buffers(audio::Format::standard(48000, 1), 10.0));
  await([&](auto done) { service->stopLiveTranscription(done); });
  const auto result = service->getResult();
  ASSERT_TRUE(result);
  ASSERT_EQ(result->segments.size(), 8u);  // the second window only, at its place
  EXPECT_NEAR(result->segments[0].startTime, 11.0, 0.15);
}

// A stop that gave up leaves a window running; a file transcribed meanwhile shows only its own words,
// not the late words of the recording before it.
TEST_F(LiveTranscriptionTest, LateWordsOfAnAbandonedStopStayOutOfAFilesTranscript) {
  await([&](auto done) { service->startLiveTranscription(done); });
  feed(buffers(audio::Format::standard(48000, 1), 10.0));
  const std::size_t from = SessionLogger::shared().entries().size();
  clockLeaps = true;  // the stop gives up at its first look at the window in flight
  await([&](auto done) { service->stopLiveTranscription(done); });
  clockLeaps = false;
  const fs::path file = folders.root.path() / "short.wav";
  pipelinetest::writeWav(file, pipelinetest::speechLike(2.5));  // one scripted step: two segments
  std::optional<TranscriptionResult> result;
  await([&](auto done) {
    service->transcribeFile(file, [&, done](std::optional<TranscriptionResult> r, std::exception_ptr) {
      result = std::move(r);
      done();
    });
  });
  ASSERT_TRUE(result);
  // The earlier window ends meanwhile (or after the file: its words must not come then either).
  ASSERT_TRUE(testsupport::waitUntil([&] { return loggedFrom(from, "Chunk processed: "); },
                                     testsupport::sanitizerScaled(std::chrono::seconds(120))));
  testsupport::spinFor(std::chrono::milliseconds(200));
  EXPECT_EQ(service->segments().size(), result->segments.size()) << service->currentText();
  EXPECT_EQ(service->segments().size(), 2u);
}
