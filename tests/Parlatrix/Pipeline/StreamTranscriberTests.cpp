#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <mutex>
#include <thread>

#include "Parlatrix/Core/Audio/AudioEncoder.hpp"
#include "Parlatrix/Core/Audio/AudioProcessor.hpp"
#include "Parlatrix/Core/Audio/FeatureExtractor.hpp"
#include "Parlatrix/Core/AudioStreamTranscriber.hpp"
#include "Parlatrix/Core/SegmentSeeker.hpp"
#include "Parlatrix/Core/Text/WhisperTokenizerWrapper.hpp"
#include "Parlatrix/Core/TextDecoder.hpp"
#include "Parlatrix/Core/WhisperError.hpp"
#include "Parlatrix/Utilities/Logging.hpp"
#include "Platform/Tokenizers/Tokenizer.hpp"
#include "tests/Parlatrix/Pipeline/PipelineFixture.hpp"
#include "tests/support/ChildProcess.hpp"
#include "tests/support/SanitizerTime.hpp"

using namespace Parlatrix;
using namespace pipelinetest;

namespace {

// Live input that has already captured a stretch of speech (no sound server needed): the capture calls
// are accepted and the samples and energies are there at once.
class RecordedInput : public AudioProcessor {
 public:
  explicit RecordedInput(std::vector<float> samples) : samples_(std::move(samples)) {}
  std::vector<float> audioSamples() const override { return samples_; }
  std::size_t audioSampleCount() const override { return samples_.size(); }
  std::vector<float> relativeEnergy() const override {
    return std::vector<float>(samples_.size() / 1600, 1.0f);
  }
  std::uint64_t startRecordingLive(std::optional<std::uint32_t>, AudioBufferCallback callback) override {
    const int number = ++starts;
    if (callback) callback(samples_);
    return static_cast<std::uint64_t>(number);
  }
  void stopRecording() override {}
  void stopCapture(std::uint64_t) override {}
  std::atomic<int> starts{0};

 private:
  std::vector<float> samples_;
};

TEST(StreamTranscriberTest, ConfirmsAllButTheNewestSegmentsAndReportsEveryChange) {
  foundation::TemporaryDirectory folder("stream-model");
  assembleModelFolder(folder.path(), "speech");
  auto extractor = std::make_shared<FeatureExtractor>();
  extractor->loadModel(folder.path() / "MelSpectrogram.mlmodelc", ml::ComputeUnits::cpuOnly);
  auto encoder = std::make_shared<AudioEncoder>();
  encoder->loadModel(folder.path() / "AudioEncoder.mlmodelc", ml::ComputeUnits::cpuOnly);
  auto decoder = std::make_shared<TextDecoder>();
  decoder->loadModel(folder.path() / "TextDecoder.mlmodelc", ml::ComputeUnits::cpuOnly);
  decoder->setIsModelMultilingual(true);
  auto tokenizer =
      std::make_shared<WhisperTokenizerWrapper>(tokenizers::Tokenizer::fromFolder(tokenizerData));
  decoder->setTokenizer(tokenizer);
  auto input = std::make_shared<RecordedInput>(speechLike(8.0));

  std::atomic<int> changes{0};
  auto transcriber = std::make_shared<AudioStreamTranscriber>(
      encoder, extractor, std::make_shared<SegmentSeeker>(), decoder, tokenizer, input, DecodingOptions(), 2,
      0.3f, 60, true,
      [&](const AudioStreamTranscriber::State& before, const AudioStreamTranscriber::State& after) {
        if (before != after) ++changes;
      },
      [] { return true; });

  // Bounds only, generous for slow builds (sanitizers) on loaded machines: each wait ends when its state is
  // reached.
  const auto waitFor = [&](const auto& reached) {
    const auto deadline =
        std::chrono::steady_clock::now() + testsupport::sanitizerScaled(std::chrono::seconds(120));
    while (!reached(transcriber->state()) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
  };
  std::thread loop([&] { transcriber->startStreamTranscription(); });
  waitFor([](const AudioStreamTranscriber::State& s) { return !s.confirmedSegments.empty(); });
  transcriber->startStreamTranscription();  // already running: returns at once
  // The loop looks at the (unchanged) buffer again: nothing new, so it waits.
  waitFor([](const AudioStreamTranscriber::State& s) { return s.currentText == "Waiting for speech..."; });
  transcriber->stopStreamTranscription();
  loop.join();

  const auto state = transcriber->state();
  EXPECT_EQ(input->starts.load(), 1);
  EXPECT_FALSE(state.isRecording);
  EXPECT_EQ(state.lastBufferSize, 128000);
  // Windows at 0, 2.5 and 5.0 s: six segments, the newest two stay unconfirmed.
  ASSERT_EQ(state.confirmedSegments.size(), 4u);
  EXPECT_NEAR(state.confirmedSegments.back().end, 5.0f, 1e-3);
  EXPECT_NEAR(state.lastConfirmedSegmentEndSeconds, 5.0f, 1e-3);
  ASSERT_EQ(state.unconfirmedSegments.size(), 2u);
  EXPECT_NEAR(state.unconfirmedSegments.back().end, 7.5f, 1e-3);
  EXPECT_EQ(state.currentText, "Waiting for speech...");
  EXPECT_FALSE(state.bufferEnergy.empty());
  EXPECT_GT(changes.load(), 4);
}

// The models of the "speech" script, loaded once.
struct SpeechModels {
  SpeechModels() {
    assembleModelFolder(folder.path(), "speech");
    extractor->loadModel(folder.path() / "MelSpectrogram.mlmodelc", ml::ComputeUnits::cpuOnly);
    encoder->loadModel(folder.path() / "AudioEncoder.mlmodelc", ml::ComputeUnits::cpuOnly);
    decoder->loadModel(folder.path() / "TextDecoder.mlmodelc", ml::ComputeUnits::cpuOnly);
    decoder->setIsModelMultilingual(true);
    decoder->setTokenizer(tokenizer);
  }
  foundation::TemporaryDirectory folder{"stream-models"};
  std::shared_ptr<FeatureExtractor> extractor = std::make_shared<FeatureExtractor>();
  std::shared_ptr<AudioEncoder> encoder = std::make_shared<AudioEncoder>();
  std::shared_ptr<TextDecoder> decoder = std::make_shared<TextDecoder>();
  std::shared_ptr<WhisperTokenizerWrapper> tokenizer =
      std::make_shared<WhisperTokenizerWrapper>(tokenizers::Tokenizer::fromFolder(tokenizerData));
};

// Live input driven by the test: each capture starts with the samples prepared for it, the test can
// replace them (with an energy per 0.1 s) and deliver a buffer to the capture's callback.
class LiveInput : public AudioProcessor {
 public:
  std::vector<float> audioSamples() const override {
    ++reads;
    std::lock_guard lock(mutex_);
    return samples_;
  }
  std::size_t audioSampleCount() const override {
    std::lock_guard lock(mutex_);
    return samples_.size();
  }
  std::vector<float> relativeEnergy() const override {
    std::lock_guard lock(mutex_);
    return energy_;
  }
  std::uint64_t startRecordingLive(std::optional<std::uint32_t>, AudioBufferCallback callback) override {
    ++starts;
    if (failStart) throw WhisperError::microphoneUnavailable("No input device is available");
    if (whileStarting) whileStarting();  // before the capture runs
    std::uint64_t number = 0;
    {
      std::lock_guard lock(mutex_);
      callback_ = std::move(callback);
      samples_ = nextSession;
      energy_.assign(samples_.size() / 1600, 1.0f);
      running = true;
      number = ++captures_;
    }
    if (const auto hook = std::exchange(afterStarting, nullptr)) hook();  // the capture runs
    return number;
  }
  void stopRecording() override {
    if (const auto hook = std::exchange(whileStopping, nullptr)) hook();
    running = false;
  }
  void stopCapture(std::uint64_t capture) override {
    if (const auto hook = std::exchange(whileStopping, nullptr)) hook();
    std::lock_guard lock(mutex_);
    if (capture == captures_) running = false;
  }

  void feed(std::vector<float> samples, float energy) {
    std::lock_guard lock(mutex_);
    samples_ = std::move(samples);
    energy_.assign(samples_.size() / 1600, energy);
  }
  void deliver() {
    AudioBufferCallback callback;
    std::vector<float> samples;
    {
      std::lock_guard lock(mutex_);
      callback = callback_;
      samples = samples_;
    }
    if (callback) callback(samples);
  }

  std::vector<float> nextSession;
  std::atomic<bool> failStart{false};
  std::function<void()> whileStarting;
  std::function<void()> afterStarting;  // once, when the next capture runs
  std::function<void()> whileStopping;  // once, in the next stop before the capture ends
  std::atomic<bool> running{false};     // a capture runs
  std::atomic<int> starts{0};
  mutable std::atomic<int> reads{0};

 private:
  mutable std::mutex mutex_;
  std::vector<float> samples_, energy_;
  AudioBufferCallback callback_;
  std::uint64_t captures_ = 0;
};

using State = AudioStreamTranscriber::State;

// Waits (with a generous bound) until the state satisfies `reached`; true when it did.
template <typename Reached>
bool waitFor(const AudioStreamTranscriber& transcriber, Reached reached, int seconds = 60) {
  const auto deadline =
      std::chrono::steady_clock::now() + testsupport::sanitizerScaled(std::chrono::seconds(seconds));
  while (!reached(transcriber.state())) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// Lets the loop look at the input a few more times.
void letTheLoopLook(const LiveInput& input) {
  const int from = input.reads.load();
  const auto deadline =
      std::chrono::steady_clock::now() + testsupport::sanitizerScaled(std::chrono::seconds(30));
  while (input.reads.load() < from + 3 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

class StreamSessions : public ::testing::Test {
 protected:
  static SpeechModels& models() {
    static SpeechModels loaded;  // by the first test that needs them
    return loaded;
  }
  std::shared_ptr<AudioStreamTranscriber> transcriber(
      std::function<bool()> permission = [] { return true; },
      AudioStreamTranscriber::StateChangeCallback onChange = {}, std::shared_ptr<AudioEncoder> encoder = {}) {
    auto& m = models();
    return std::make_shared<AudioStreamTranscriber>(
        encoder ? encoder : m.encoder, m.extractor, std::make_shared<SegmentSeeker>(), m.decoder, m.tokenizer,
        input, DecodingOptions(), 2, 0.3f, 60, true, std::move(onChange), std::move(permission));
  }
  std::shared_ptr<LiveInput> input = std::make_shared<LiveInput>();
};

// The speech encoder, holding its first encoding until the test lets it go.
class HeldEncoder : public AudioEncoder {
 public:
  using AudioEncoder::encodeFeatures;
  std::optional<ml::MultiArray> encodeFeatures(const ml::MultiArray& features,
                                               const foundation::CancellationToken* token) override {
    if (!held.exchange(true)) {
      entered.set_value();
      released.wait();
    }
    return AudioEncoder::encodeFeatures(features, token);
  }
  std::atomic<bool> held{false};
  std::promise<void> entered, release;
  std::shared_future<void> released = release.get_future().share();
};

TEST(StreamTranscriberTest, EarlyStopJudgesTheNewestTokensAndTheAverageLogProbability) {
  const std::vector<int> repeated(61, 264), distinct = [] {
    std::vector<int> t;
    for (int k = 0; k < 61; ++k) t.push_back(1000 + 37 * k);
    return t;
  }();
  struct Case {
    const char* name;
    std::optional<float> compressionRatioThreshold;
    std::optional<float> logProbThreshold;
    std::vector<int> tokens;
    std::optional<float> avgLogprob;
    std::optional<bool> verdict;
  };
  const std::vector<Case> cases = {
      {"repeating newest tokens", 2.4f, std::nullopt, repeated, std::nullopt, false},
      {"no more tokens than the window", 2.4f, std::nullopt,
       std::vector<int>(repeated.begin(), repeated.end() - 1), std::nullopt, std::nullopt},
      {"varied tokens", 2.4f, std::nullopt, distinct, std::nullopt, std::nullopt},
      {"no compression threshold: no ratio test", std::nullopt, std::nullopt, repeated, std::nullopt,
       std::nullopt},
      {"an average below the log-probability threshold", std::nullopt, -1.0f, {1, 2}, -2.0f, false},
      {"an average above it", std::nullopt, -1.0f, {1, 2}, -0.5f, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto transcriber = std::make_shared<AudioStreamTranscriber>(
        nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
        DecodingOptions({.compressionRatioThreshold = c.compressionRatioThreshold,
                         .logProbThreshold = c.logProbThreshold}),
        2, 0.3f, 60, true, AudioStreamTranscriber::StateChangeCallback{}, [] { return true; });
    TranscriptionProgress progress;
    progress.tokens = c.tokens;
    progress.avgLogprob = c.avgLogprob;
    EXPECT_EQ(transcriber->earlyStop(progress), c.verdict) << c.name;
  }
}

TEST_F(StreamSessions, ASecondOfNewAudioAndAVoiceAreNeededForAPass) {
  auto t = transcriber();
  input->nextSession = speechLike(1.0);  // 16 000 samples: exactly one second is not enough
  std::thread loop([&] { t->startStreamTranscription(); });
  letTheLoopLook(*input);
  EXPECT_EQ(t->state().lastBufferSize, 0);
  EXPECT_EQ(t->state().currentText, "Waiting for speech...");

  // One sample more, but quiet: the energy gate keeps the pass back and the samples count again later.
  auto more = speechLike(1.0);
  more.push_back(0.1f);
  input->feed(more, 0.0f);
  letTheLoopLook(*input);
  EXPECT_EQ(t->state().lastBufferSize, 0);

  // The same samples with a voice in them: transcribed.
  input->feed(more, 1.0f);
  EXPECT_TRUE(waitFor(*t, [](const State& s) { return s.lastBufferSize == 16001; }));
  t->stopStreamTranscription();
  loop.join();
}

TEST_F(StreamSessions, PassesConfirmOnceAndANewRecordingStartsAfresh) {
  auto t = transcriber();
  input->nextSession = speechLike(6.0);
  std::thread loop([&] { t->startStreamTranscription(); });
  // First pass (0 - 6 s): four segments, the first two confirmed.
  ASSERT_TRUE(waitFor(*t, [](const State& s) { return s.confirmedSegments.size() == 2; }));
  EXPECT_NEAR(t->state().lastConfirmedSegmentEndSeconds, 2.5f, 1e-3);
  // Second pass, from 2.5 s over 8 s: two more confirmed, none twice.
  input->feed(speechLike(8.0), 1.0f);
  ASSERT_TRUE(waitFor(*t, [](const State& s) { return s.confirmedSegments.size() >= 4; }));
  t->stopStreamTranscription();
  loop.join();
  auto state = t->state();
  ASSERT_EQ(state.confirmedSegments.size(), 4u);
  const std::vector<float> starts{0.0f, 1.0f, 2.5f, 3.5f};
  for (std::size_t i = 0; i < starts.size(); ++i)
    EXPECT_NEAR(state.confirmedSegments[i].start, starts[i], 1e-3);
  EXPECT_NEAR(state.lastConfirmedSegmentEndSeconds, 5.0f, 1e-3);

  // A new recording of 3 s: transcribed from its own start, with nothing of the last session.
  input->nextSession = speechLike(3.0);
  std::thread again([&] { t->startStreamTranscription(); });
  const bool transcribed = waitFor(
      *t, [](const State& s) { return s.lastBufferSize == 48000 && s.unconfirmedSegments.size() == 2; }, 30);
  t->stopStreamTranscription();
  again.join();
  ASSERT_TRUE(transcribed);
  state = t->state();
  EXPECT_TRUE(state.confirmedSegments.empty());
  EXPECT_NEAR(state.unconfirmedSegments.front().start, 0.0f, 1e-3);
  EXPECT_EQ(input->starts.load(), 2);
}

TEST_F(StreamSessions, StartsThatCannotRecordSayWhyAndLeaveItStopped) {
  std::mutex mutex;
  std::vector<std::string> lines;
  Logging::shared().setLoggingCallback([&](const std::string& line) {
    std::lock_guard lock(mutex);
    lines.push_back(line);
  });
  const auto level = Logging::shared().logLevel();
  Logging::shared().setLogLevel(Logging::LogLevel::info);
  const auto logged = [&](const std::string& text) {
    std::lock_guard lock(mutex);
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& l) { return l.find(text) != std::string::npos; });
  };

  // Refused permission: nothing starts.
  auto refused = transcriber([] { return false; });
  refused->startStreamTranscription();
  EXPECT_FALSE(refused->state().isRecording);
  EXPECT_EQ(input->starts.load(), 0);
  EXPECT_TRUE(logged("Microphone access was not granted."));

  // A capture that cannot start: the error reaches the caller, and a later start tries again.
  auto t = transcriber();
  input->failStart = true;
  EXPECT_THROW(t->startStreamTranscription(), WhisperError);
  EXPECT_FALSE(t->state().isRecording);
  input->failStart = false;
  input->nextSession = speechLike(3.0);
  std::thread loop([&] { t->startStreamTranscription(); });
  const bool started = waitFor(
      *t, [](const State& s) { return s.lastBufferSize == 48000; }, 30);
  t->stopStreamTranscription();
  loop.join();
  EXPECT_TRUE(started);
  EXPECT_EQ(input->starts.load(), 2);

  // A pass that fails ends the loop with its error.
  auto failing = transcriber([] { return true; }, {}, std::make_shared<AudioEncoder>());  // no model
  failing->startStreamTranscription();  // returns once the pass has failed
  EXPECT_EQ(failing->state().lastBufferSize, 48000);
  EXPECT_TRUE(logged("Error: Models are unavailable"));
  failing->stopStreamTranscription();

  Logging::shared().setLoggingCallback({});
  Logging::shared().setLogLevel(level);
}

TEST_F(StreamSessions, TwoStartsAtOnceStartOneCapture) {
  // The permission question waits (up to a second) for a second asker.
  std::atomic<int> asking{0};
  auto t = transcriber([&] {
    ++asking;
    const auto deadline =
        std::chrono::steady_clock::now() + testsupport::sanitizerScaled(std::chrono::seconds(1));
    while (asking.load() < 2 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return true;
  });
  input->nextSession = speechLike(0.5);
  auto first = std::async(std::launch::async, [&] { t->startStreamTranscription(); });
  auto second = std::async(std::launch::async, [&] { t->startStreamTranscription(); });
  // The start that finds the other running returns; the other runs its loop until stopped.
  const auto deadline =
      std::chrono::steady_clock::now() + testsupport::sanitizerScaled(std::chrono::seconds(10));
  while (first.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready &&
         second.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready &&
         std::chrono::steady_clock::now() < deadline) {
  }
  t->stopStreamTranscription();
  first.get();
  second.get();
  EXPECT_EQ(input->starts.load(), 1);
}

TEST_F(StreamSessions, TheLastOwnerMayLetGoWhileAStepRuns) {
  // The callback owns what it waits on: it still runs after the test has let go of the transcriber.
  struct Gate {
    std::promise<void> inside, release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> armed{false};
  };
  const auto gate = std::make_shared<Gate>();
  auto t = transcriber([] { return true; },
                       [gate](const State&, const State&) {
                         if (gate->armed.exchange(false)) {
                           gate->inside.set_value();
                           gate->released.wait();
                         }
                       });
  input->nextSession = speechLike(0.5);
  std::thread loop([&] { t->startStreamTranscription(); });
  letTheLoopLook(*input);
  t->stopStreamTranscription();
  loop.join();

  // The capture's last buffer arrives after the stop; its step is inside the state callback when the
  // owner lets go, so the step holds the last reference.
  std::weak_ptr<AudioStreamTranscriber> weak = t;
  gate->armed = true;
  input->deliver();
  gate->inside.get_future().wait();
  t.reset();
  gate->release.set_value();
  const auto deadline =
      std::chrono::steady_clock::now() + testsupport::sanitizerScaled(std::chrono::seconds(10));
  while (!weak.expired() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(weak.expired());
}

TEST_F(StreamSessions, AStopAndAStartDuringAPassLeaveOneLoopOnTheNewRecording) {
  auto encoder = std::make_shared<HeldEncoder>();
  encoder->loadModel(models().folder.path() / "AudioEncoder.mlmodelc", ml::ComputeUnits::cpuOnly);
  auto t = transcriber([] { return true; }, {}, encoder);

  // The first recording (6 s): its first pass is held inside the encoder.
  input->nextSession = speechLike(6.0);
  auto first = std::async(std::launch::async, [&] { t->startStreamTranscription(); });
  ASSERT_EQ(encoder->entered.get_future().wait_for(testsupport::sanitizerScaled(std::chrono::seconds(60))),
            std::future_status::ready);

  // Stopped and started again while that pass runs: a new recording of 3 s.
  t->stopStreamTranscription();
  input->nextSession = speechLike(3.0);
  auto second = std::async(std::launch::async, [&] { t->startStreamTranscription(); });
  const auto started =
      std::chrono::steady_clock::now() + testsupport::sanitizerScaled(std::chrono::seconds(30));
  while (!(input->starts.load() == 2 && t->state().isRecording) && std::chrono::steady_clock::now() < started)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  encoder->release.set_value();

  // The first loop ends on its own while the new recording goes on, and the new recording is transcribed
  // from its own start, with nothing of the first one.
  const bool firstEnded =
      first.wait_for(testsupport::sanitizerScaled(std::chrono::seconds(30))) == std::future_status::ready;
  const bool transcribed = waitFor(*t, [](const State& s) {
    return s.lastBufferSize == 48000 && s.currentText == "Waiting for speech..." &&
           s.unconfirmedSegments.size() == 2;
  });
  const auto state = t->state();
  t->stopStreamTranscription();
  second.get();
  first.get();
  EXPECT_TRUE(firstEnded);
  ASSERT_TRUE(transcribed);
  EXPECT_TRUE(state.isRecording);
  EXPECT_TRUE(state.confirmedSegments.empty());
  EXPECT_EQ(state.lastConfirmedSegmentEndSeconds, 0.0f);
  EXPECT_NEAR(state.unconfirmedSegments.front().start, 0.0f, 1e-3);
  EXPECT_NEAR(state.unconfirmedSegments.back().end, 2.5f, 1e-3);
  EXPECT_EQ(input->starts.load(), 2);
}

TEST_F(StreamSessions, AStopThatLandsDuringAStartWins) {
  struct Case {
    const char* name;
    bool whileAsking;  // the stop comes while the permission is asked, else while the capture starts
  };
  for (const Case c :
       {Case{"while the permission is asked", true}, Case{"while the capture starts", false}}) {
    input = std::make_shared<LiveInput>();
    input->nextSession = speechLike(3.0);
    std::weak_ptr<AudioStreamTranscriber> self;
    bool stopNow = true;
    const auto stop = [&] {
      if (std::exchange(stopNow, false))
        if (const auto t = self.lock()) t->stopStreamTranscription();
    };
    auto t = transcriber([&] {
      if (c.whileAsking) stop();
      return true;
    });
    self = t;
    if (!c.whileAsking) input->whileStarting = stop;

    auto start = std::async(std::launch::async, [&] { t->startStreamTranscription(); });
    const bool returned =
        start.wait_for(testsupport::sanitizerScaled(std::chrono::seconds(30))) == std::future_status::ready;
    const bool captureRan = input->running;
    const bool recording = t->state().isRecording;
    if (!returned) t->stopStreamTranscription();  // a loop that runs on would hold the test
    start.get();
    EXPECT_TRUE(returned) << c.name;
    EXPECT_FALSE(captureRan) << c.name;
    EXPECT_FALSE(recording) << c.name;

    // The stop counts against the start it met only: the next one records.
    stopNow = false;
    auto again = std::async(std::launch::async, [&] { t->startStreamTranscription(); });
    const bool transcribed = waitFor(
        *t, [](const State& s) { return s.isRecording && s.lastBufferSize == 48000; }, 30);
    EXPECT_TRUE(input->running) << c.name;
    t->stopStreamTranscription();
    again.get();
    EXPECT_TRUE(transcribed) << c.name;
    EXPECT_FALSE(input->running) << c.name;
  }
}

TEST_F(StreamSessions, AStopEndsTheCaptureOfTheRecordingItStoppedOnly) {
  // A recording runs. A stop on one thread ends it; a start on another thread begins a new recording
  // before the stop has come to the capture. The stop ends the first recording's capture, never the new
  // one's: the new recording goes on recording.
  auto t = transcriber();
  input->nextSession = speechLike(3.0);
  auto first = std::async(std::launch::async, [&] { t->startStreamTranscription(); });
  ASSERT_TRUE(waitFor(
      *t, [](const State& s) { return s.isRecording && s.lastBufferSize == 48000; }, 30));

  std::promise<void> atTheCapture, newCaptureRuns;
  input->whileStopping = [&] {
    atTheCapture.set_value();
    newCaptureRuns.get_future().wait();
  };
  auto stop = std::async(std::launch::async, [&] { t->stopStreamTranscription(); });
  ASSERT_EQ(atTheCapture.get_future().wait_for(testsupport::sanitizerScaled(std::chrono::seconds(30))),
            std::future_status::ready);
  ASSERT_EQ(first.wait_for(testsupport::sanitizerScaled(std::chrono::seconds(30))), std::future_status::ready)
      << "the first loop ran on";
  first.get();

  input->nextSession = speechLike(2.0);
  input->afterStarting = [&] { newCaptureRuns.set_value(); };
  auto second = std::async(std::launch::async, [&] { t->startStreamTranscription(); });
  const bool stopped =
      stop.wait_for(testsupport::sanitizerScaled(std::chrono::seconds(30))) == std::future_status::ready;
  if (!stopped) newCaptureRuns.set_value();  // the new recording never came to its capture
  stop.get();
  const bool transcribed = waitFor(
      *t, [](const State& s) { return s.isRecording && s.lastBufferSize == 32000; }, 30);
  const bool captureRuns = input->running;
  t->stopStreamTranscription();
  second.get();
  EXPECT_TRUE(stopped);
  EXPECT_EQ(input->starts.load(), 2);
  EXPECT_TRUE(transcribed);
  EXPECT_TRUE(captureRuns) << "the stop ended the capture of the recording started after it";
  EXPECT_FALSE(input->running);
}

// A static with a destructor, made before the transcriber below: when the program ends it is gone, and
// whatever still looks at it then finds it marked so.
struct Watched {
  std::atomic<bool> gone{false};
  std::atomic<bool> seen{false};  // the transcriber's end has looked at it
  ~Watched() {
    gone = true;
    // An end that still runs now (the exit did not wait for it) sees the mark at once.
    for (int i = 0; i < 30000 && !seen; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
};
Watched& watched() {
  static Watched w;
  return w;
}
std::atomic<bool> transcriberEnds{false};  // the transcriber's members go, on its queue's worker
std::atomic<bool> programEnds{false};      // the first exit hook has run

// Held by the transcriber's state callback only: it goes with the transcriber's members, and then waits for
// the program's end to look at the statics.
struct HeldByTheCallback {
  ~HeldByTheCallback() {
    transcriberEnds = true;
    for (int i = 0; i < 60000 && !programEnds; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    for (int i = 0; i < 2000 && !watched().gone; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (watched().gone) {
      std::fputs("the transcriber's end ran on after the program's statics were destroyed\n", stderr);
      std::_Exit(71);
    }
    std::puts("the transcriber's end finished while the program's statics lived");
    std::fflush(stdout);
    watched().seen = true;
  }
};

// Run in a child process by the test after it: the last owner of a transcriber lets go while one of its
// steps runs, so the transcriber ends on its own queue's worker, and the program returns from main while
// that end is still under way.
TEST(StreamTranscriberExit, DISABLED_LetGoInItsOwnStepAsTheProgramEnds) {
  watched();
  struct Gate {
    std::promise<void> inside, release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> armed{false};
  };
  const auto gate = std::make_shared<Gate>();
  auto input = std::make_shared<LiveInput>();
  input->nextSession = speechLike(0.5);  // too short for a pass: no model is needed
  auto t = std::make_shared<AudioStreamTranscriber>(
      nullptr, nullptr, nullptr, nullptr, nullptr, input, DecodingOptions(), 2, 0.3f, 60, true,
      [gate, held = std::make_shared<HeldByTheCallback>()](const State&, const State&) {
        if (gate->armed.exchange(false)) {
          gate->inside.set_value();
          gate->released.wait();
        }
      },
      [] { return true; });
  std::thread loop([&] { t->startStreamTranscription(); });
  const auto deadline =
      std::chrono::steady_clock::now() + testsupport::sanitizerScaled(std::chrono::seconds(30));
  while (!input->running && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  t->stopStreamTranscription();
  loop.join();

  // The capture's last buffer comes after the stop; its step holds the last reference when the test lets go.
  gate->armed = true;
  input->deliver();
  gate->inside.get_future().wait();
  t.reset();
  gate->release.set_value();
  for (int i = 0; i < 30000 && !transcriberEnds; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_TRUE(transcriberEnds);
  // Registered after the transcriber let go of its queue: the first hook to run when the program ends.
  std::atexit([] { programEnds = true; });
}

TEST(StreamTranscriberExit, ATranscriberLetGoInItsOwnStepEndsBeforeTheProgramsStatics) {
  const foundation::TemporaryDirectory dir("left-transcriber");
  const auto output = dir.path() / "output";
  testsupport::ChildProcess child(
      {std::filesystem::read_symlink("/proc/self/exe").string(), "--gtest_also_run_disabled_tests",
       "--gtest_filter=StreamTranscriberExit.DISABLED_LetGoInItsOwnStepAsTheProgramEnds"},
      {}, false, output);
  const auto status = child.waitFor(testsupport::sanitizerScaled(std::chrono::seconds(120)));
  ASSERT_TRUE(status.has_value()) << "the child program did not end";
  std::ifstream in(output);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "status " << *status << "\n" << text;
  EXPECT_NE(text.find("the transcriber's end finished while the program's statics lived"), std::string::npos)
      << text;
}

}  // namespace
