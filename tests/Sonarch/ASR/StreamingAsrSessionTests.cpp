#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "Platform/Foundation/FileSystem.hpp"
#include "Sonarch/ASR/Streaming/StreamingAsrSession.hpp"
#include "Sonarch/Shared/DownloadUtils.hpp"
#include "Sonarch/Shared/ModelRegistry.hpp"
#include "tests/Sonarch/ASR/LiveRecognitionSupport.hpp"
#include "tests/Sonarch/SonarchTestSupport.hpp"
#include "tests/support/FakeHub.hpp"
#include "tests/support/ScopedEnv.hpp"

using namespace Sonarch;

namespace {

// A session on the scripted set that counts its loads.
struct CountingSession {
  std::atomic<int> loads{0};
  StreamingAsrSession session{[this] {
    ++loads;
    return livetest::loadScriptedSet();
  }};
};

}  // namespace

TEST(StreamingAsrSessionTest, OneRecognizerPerSourceOnSharedModels) {
  CountingSession s;
  EXPECT_FALSE(s.session.hasModels());
  auto microphone = s.session.createStream(AudioSource::microphone, StreamingAsrConfig::streamingPreset());
  EXPECT_EQ(s.loads, 1);
  // The second call returns the registered recognizer; its configuration is ignored.
  EXPECT_EQ(s.session.createStream(AudioSource::microphone, StreamingAsrConfig::custom(4, 0.5)), microphone);
  EXPECT_EQ(microphone->config(), StreamingAsrConfig::streamingPreset());
  auto system = s.session.createStream(AudioSource::system);
  EXPECT_NE(system, microphone);
  EXPECT_EQ(s.loads, 1);
  s.session.initialize();  // already loaded
  EXPECT_EQ(s.loads, 1);
  EXPECT_EQ(s.session.activeStreams().size(), 2u);
  EXPECT_EQ(s.session.getStream(AudioSource::system), system);

  // Removing stops the recognizer it removes: its input has ended.
  s.session.removeStream(AudioSource::microphone);
  EXPECT_EQ(s.session.getStream(AudioSource::microphone), nullptr);
  EXPECT_FALSE(microphone->streamAudio(livetest::buffersOf({0.1f})[0]));
  EXPECT_EQ(microphone->finish(), "");
  s.session.removeStream(AudioSource::microphone);  // nothing there: nothing happens

  s.session.cleanup();
  EXPECT_TRUE(s.session.activeStreams().empty());
  EXPECT_FALSE(s.session.hasModels());
  EXPECT_FALSE(system->streamAudio(livetest::buffersOf({0.1f})[0]));
  s.session.createStream(AudioSource::system);
  EXPECT_EQ(s.loads, 2);  // loaded again after cleanup
}

TEST(StreamingAsrSessionTest, ARemovedStreamStillGivesItsWholeText) {
  // Audio pushed at once, the stream removed before the worker decoded it: the queued buffers and the tail
  // (which no regular window covers) are still decoded, and finish() returns every token.
  CountingSession s;
  const auto plan = livetest::tokenPlan(3, 300, 9);
  auto stream = s.session.createStream(AudioSource::microphone, StreamingAsrConfig::streamingPreset());
  for (const auto& buffer : livetest::buffersOf(livetest::plannedAudio(plan, 25.0)))
    ASSERT_TRUE(stream->streamAudio(buffer));
  s.session.removeStream(AudioSource::microphone);
  EXPECT_EQ(s.session.getStream(AudioSource::microphone), nullptr);
  EXPECT_FALSE(stream->streamAudio(livetest::buffersOf({0.1f})[0])) << "the input has ended";
  EXPECT_EQ(stream->finish(), livetest::textOf(livetest::ids(plan)));
}

TEST(StreamingAsrSessionTest, ConcurrentCreationsShareOneRecognizer) {
  CountingSession s;
  std::vector<std::shared_ptr<StreamingAsrManager>> made(6);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < made.size(); ++i)
    threads.emplace_back([&, i] { made[i] = s.session.createStream(AudioSource::microphone); });
  for (auto& thread : threads) thread.join();
  for (const auto& stream : made) EXPECT_EQ(stream, made[0]);
  EXPECT_EQ(s.loads, 1);
  EXPECT_EQ(s.session.activeStreams().size(), 1u);
}

TEST(StreamingAsrSessionTest, MissingModelsAndFailedStarts) {
  // No set on disk and a hub that has none: the load error comes through and nothing is kept.
  foundation::TemporaryDirectory dir{"live-session"};
  testsupport::ScopedEnv noToken{"HF_TOKEN", nullptr};
  testsupport::FakeHub hub;
  hub.start();
  ModelRegistry::setBaseURL(hub.endpoint());
  DownloadUtils::configureSession({});
  DownloadUtils::setRetryPolicy(1, std::chrono::milliseconds(0));
  StreamingAsrSession session(
      [&] { return AsrModels::downloadAndLoad(dir.path(), ml::ComputeUnits::cpuOnly); });
  EXPECT_NE(
      sonarchtest::errorText([&] { session.createStream(AudioSource::microphone); }).find("HTTP status 404"),
      std::string::npos);
  EXPECT_FALSE(session.hasModels());
  EXPECT_TRUE(session.activeStreams().empty());
  ModelRegistry::resetBaseURL();

  CountingSession s;
  try {
    s.session.createStream(AudioSource::system, {0, 1, 1, 1, 1, 1});
    ADD_FAILURE() << "an invalid configuration was started";
  } catch (const StreamingAsrError& e) {
    EXPECT_EQ(e.errorCase(), StreamingAsrError::Case::invalidConfiguration);
  }
  EXPECT_EQ(s.session.getStream(AudioSource::system), nullptr);
}

// Both sources stream at once from threads that push faster than real time while readers take the updates:
// every token arrives once, in order, and the final texts are whole.
TEST(StreamingAsrSessionTest, TwoSourcesUnderLoad) {
  CountingSession s;
  const AudioSource sources[] = {AudioSource::microphone, AudioSource::system};
  std::vector<livetest::PlannedToken> plans[2] = {livetest::tokenPlan(3, 560, 7),
                                                  livetest::tokenPlan(5, 560, 11)};
  for (auto& token : plans[1]) token.id += 300;
  const int rounds = 3;
  for (int round = 0; round < rounds; ++round) {
    std::vector<int> received[2];
    std::string texts[2];
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i) {
      auto stream = s.session.createStream(sources[i], StreamingAsrConfig::streamingPreset());
      auto updates = stream->transcriptionUpdates();
      threads.emplace_back([&received, updates, i] {
        double lastTime = -1;
        while (auto update = updates->receive()) {
          for (const auto& timing : update->tokenTimings) {
            EXPECT_GT(timing.startTime, lastTime);
            lastTime = timing.startTime;
          }
          received[i].insert(received[i].end(), update->tokenIds.begin(), update->tokenIds.end());
        }
      });
      threads.emplace_back([&texts, &plans, stream, i] {
        for (const auto& buffer :
             livetest::buffersOf(livetest::plannedAudio(plans[i], 46.0), 16000, 1, 3000 + 500 * i))
          EXPECT_TRUE(stream->streamAudio(buffer));
        texts[i] = stream->finish();
      });
    }
    for (auto& thread : threads) thread.join();
    for (int i = 0; i < 2; ++i) {
      EXPECT_EQ(received[i], livetest::ids(plans[i])) << "round " << round << " source " << i;
      EXPECT_EQ(texts[i], livetest::textOf(livetest::ids(plans[i])));
      s.session.removeStream(sources[i]);
    }
  }
}

// Cancelling while both sources push and decode: the producers see the input end, the readers see their
// streams end, and nothing waits for ever.
TEST(StreamingAsrSessionTest, CleanupWhileStreamingShutsDownCleanly) {
  CountingSession s;
  const auto audio = livetest::plannedAudio(livetest::tokenPlan(3, 900, 5), 75.0);
  const auto buffers = livetest::buffersOf(audio, 16000, 1, 1600);
  std::atomic<int> started{0};
  std::vector<std::thread> threads;
  for (const auto source : {AudioSource::microphone, AudioSource::system}) {
    auto stream = s.session.createStream(source, StreamingAsrConfig::streamingPreset());
    auto updates = stream->transcriptionUpdates();
    threads.emplace_back([updates] {
      while (updates->receive()) {
      }
    });
    threads.emplace_back([&, stream] {
      ++started;
      for (const auto& buffer : buffers)
        if (!stream->streamAudio(buffer)) break;
      stream->finish();
    });
  }
  while (started < 2) std::this_thread::yield();
  s.session.cleanup();
  for (auto& thread : threads) thread.join();
  EXPECT_TRUE(s.session.activeStreams().empty());
}
