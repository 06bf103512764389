// The sound-server client against a private PulseAudio server.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>

#include "Platform/Capture/PulseClient.hpp"
#include "tests/support/PrivateSoundServer.hpp"
#include "tests/support/SanitizerTime.hpp"
#include "tests/support/SignalAnalysis.hpp"

using capture::ChangeEvent;
using capture::PulseClient;
using capture::PulseError;
using capture::RecordStream;
using testsupport::PrivateSoundServer;
using testsupport::SignalAnalysis;
using namespace std::chrono_literals;

namespace {

// Collects what a record stream delivers.
struct Collector {
  // The stream's thread calls the handlers while the test thread waits and reads, so every field
  // below is read and written only while this mutex is held.
  std::mutex mutex;
  std::condition_variable changed;
  // There is one growing sample vector per channel, resized to each buffer's channel count and
  // appended to in delivery order.
  std::vector<std::vector<float>> channels;
  std::size_t buffers = 0;
  std::uint32_t bufferFrames = 0;
  double bufferRate = 0;
  std::optional<PulseError> failure;

  // The handler captures this, so the Collector must outlive any stream that delivers to it. The
  // tests declare each Collector before its stream for this reason.
  RecordStream::BufferHandler bufferHandler() {
    return [this](audio::PCMBuffer&& b) {
      std::lock_guard lock(mutex);
      channels.resize(b.channelCount());
      for (std::uint32_t c = 0; c < b.channelCount(); ++c) {
        auto s = b.floatChannel(c);
        channels[c].insert(channels[c].end(), s.begin(), s.end());
      }
      ++buffers;
      bufferFrames = b.frameLength();
      bufferRate = b.sampleRate();
      changed.notify_all();
    };
  }
  RecordStream::FailureHandler failureHandler() {
    return [this](const PulseError& e) {
      std::lock_guard lock(mutex);
      failure = e;
      changed.notify_all();
    };
  }
  // Only channel 0 is counted. It returns false if the time-out passes first, and the time-out is
  // stretched under sanitizers.
  bool waitForFrames(std::size_t frames,
                     std::chrono::milliseconds timeout = testsupport::sanitizerScaled(5s)) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, timeout, [&] { return !channels.empty() && channels[0].size() >= frames; });
  }
  bool waitForFailure(std::chrono::milliseconds timeout = testsupport::sanitizerScaled(5s)) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, timeout, [&] { return failure.has_value(); });
  }
  // The frame count and rate of the latest buffer; the stream's thread may be delivering the next one.
  std::pair<std::uint32_t, double> lastBuffer() {
    std::lock_guard lock(mutex);
    return {bufferFrames, bufferRate};
  }
  bool failed() {
    std::lock_guard lock(mutex);
    return failure.has_value();
  }
  // The last `frames` samples of a channel (after the stream settled).
  std::vector<float> tail(std::uint32_t channel, std::size_t frames) {
    std::lock_guard lock(mutex);
    const auto& c = channels.at(channel);
    // A request longer than the channel returns the whole channel. at() throws if no buffer has
    // ever created that channel.
    return {c.end() - std::ptrdiff_t(std::min(frames, c.size())), c.end()};
  }
};

class PulseClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TONWICK_REQUIRE_SOUND_SERVER();
    // Each test gets a new private server, so device names and stream counts start from the same
    // state every time.
    server_ = std::make_unique<PrivateSoundServer>();
  }
  std::unique_ptr<PrivateSoundServer> server_;
};

}  // namespace

TEST_F(PulseClientTest, ReportsServerDevicesAndApplicationStreams) {
  PulseClient client;
  auto info = client.serverInfo();
  EXPECT_EQ(info.defaultSinkName, "speaker");
  EXPECT_EQ(info.defaultSinkMonitorSourceName, "speaker.monitor");
  EXPECT_EQ(info.defaultSourceName, "microphone");

  auto devices = client.inputDevices();
  ASSERT_EQ(devices.size(), 1u);  // the two monitors are not input devices
  EXPECT_EQ(devices[0].name, "microphone");
  EXPECT_EQ(devices[0].description, "Test-Microphone");
  EXPECT_EQ(devices[0].channelCount, 1u);
  EXPECT_EQ(devices[0].sampleRate, 48000);
  // The source list adds the two monitors that inputDevices() leaves out, which makes three with
  // the microphone.
  EXPECT_EQ(client.sources().size(), 3u);

  auto player = server_->playTone({.applicationName = "Alpha Player",
                                   .applicationId = "org.test.alpha",
                                   .iconName = "alpha-icon",
                                   .frequency = 440});
  auto streams = client.sinkInputs();
  ASSERT_EQ(streams.size(), 1u);
  EXPECT_EQ(streams[0].applicationName, "Alpha Player");
  EXPECT_EQ(streams[0].applicationId, "org.test.alpha");
  EXPECT_EQ(streams[0].iconName, "alpha-icon");
  // The player runs as a pacat process, and its pid must match the one the server reports for the
  // stream.
  EXPECT_EQ(streams[0].processBinary, "pacat");
  EXPECT_EQ(streams[0].processId, player->processId());
  // The stream's sinkIndex resolves through sink() to the speaker the player was routed to.
  auto sink = client.sink(streams[0].sinkIndex);
  ASSERT_TRUE(sink);
  EXPECT_EQ(sink->name, "speaker");
}

TEST_F(PulseClientTest, RecordsOneApplicationTheWholeOutputAndTheMicrophone) {
  auto alpha = server_->playTone(
      {.applicationName = "Alpha", .applicationId = "org.test.alpha", .frequency = 440, .amplitude = 0.5});
  auto beta = server_->playTone(
      {.applicationName = "Beta", .applicationId = "org.test.beta", .frequency = 1000, .amplitude = 0.5});
  // The voice tone goes to the feed sink, which is heard through the microphone and not through
  // the speaker's monitor.
  auto feed = server_->playTone({.applicationName = "Voice",
                                 .sink = PrivateSoundServer::feedSink,
                                 .frequency = 700,
                                 .amplitude = 0.4,
                                 .channels = 1});
  PulseClient client;
  std::optional<std::uint32_t> alphaStream;
  // Alpha's stream is found by its player's process id, because two streams are playing.
  for (const auto& s : client.sinkInputs()) {
    if (s.processId == alpha->processId()) alphaStream = s.index;
  }
  ASSERT_TRUE(alphaStream);

  Collector app, system, mic;
  auto appStream = client.record({.sourceName = "speaker.monitor",
                                  .monitorSinkInput = alphaStream,
                                  .sampleRate = 48000,
                                  .channelCount = 2,
                                  .framesPerBuffer = 1024},
                                 app.bufferHandler(), app.failureHandler());
  auto systemStream = client.record({.sourceName = "speaker.monitor", .sampleRate = 44100, .channelCount = 1},
                                    system.bufferHandler(), system.failureHandler());
  auto micStream = client.record(
      {.sourceName = "microphone", .sampleRate = 48000, .channelCount = 2, .framesPerBuffer = 4096},
      mic.bufferHandler(), mic.failureHandler());
  // Half a second settles the streams; the last second is measured. A long stretch, read as the median of
  // short blocks, outvotes the few gaps a busy machine's sound server leaves just after the streams start.
  ASSERT_TRUE(app.waitForFrames(72000, testsupport::sanitizerScaled(10s)));
  // 72000 and 66150 are 1.5 s at 48000 and 44100 Hz, the half second of settling plus the measured
  // second. The whole-output stream asks for 44100.
  ASSERT_TRUE(system.waitForFrames(66150, testsupport::sanitizerScaled(10s)));
  ASSERT_TRUE(mic.waitForFrames(72000, testsupport::sanitizerScaled(10s)));

  // Each latest buffer matches the framesPerBuffer and sampleRate asked for. The whole-output
  // stream sets no framesPerBuffer, so only its rate is checked.
  EXPECT_EQ(app.lastBuffer(), std::make_pair(1024u, 48000.0));
  EXPECT_EQ(mic.lastBuffer().first, 4096u);
  EXPECT_EQ(system.lastBuffer().second, 44100);

  // The per-application stream carries only Alpha's 440 Hz tone, in both channels. Beta's 1000 Hz
  // stays below -50 dB.
  for (std::uint32_t c = 0; c < 2; ++c) {
    auto samples = app.tail(c, 48000);
    EXPECT_NEAR(SignalAnalysis::toneLevel(samples, 48000, 440), 0.5, 0.05);
    EXPECT_LT(SignalAnalysis::decibels(SignalAnalysis::toneLevel(samples, 48000, 1000)), -50);
  }
  // The whole output holds both players' tones at their own 0.5 amplitude, so they are not
  // averaged down.
  auto whole = system.tail(0, 44100);
  EXPECT_NEAR(SignalAnalysis::toneLevel(whole, 44100, 440), 0.5, 0.05);
  EXPECT_NEAR(SignalAnalysis::toneLevel(whole, 44100, 1000), 0.5, 0.05);
  EXPECT_LT(SignalAnalysis::toneLevel(whole, 44100, 700), 0.01);  // the microphone feed is not output

  for (std::uint32_t c = 0; c < 2; ++c) {  // mono device widened by the server to the two asked channels
    auto voice = mic.tail(c, 48000);
    EXPECT_NEAR(SignalAnalysis::toneLevel(voice, 48000, 700), 0.4, 0.04);
    EXPECT_LT(SignalAnalysis::toneLevel(voice, 48000, 440), 0.01);
  }
  EXPECT_FALSE(app.failed());
  // framesReceived() counts at least the frames already waited for.
  EXPECT_GE(appStream->framesReceived(), 72000u);

  // stop() hands on the frames still held and nothing after.
  appStream->stop();
  std::size_t stoppedAt;
  {
    std::lock_guard lock(app.mutex);
    // The size is read under the lock right after stop() returns. If it equals framesReceived(),
    // every counted frame was handed over before stop() returned.
    stoppedAt = app.channels[0].size();
  }
  EXPECT_EQ(stoppedAt, appStream->framesReceived());
  // After 100 ms the count must not have grown, so nothing is delivered after stop.
  std::this_thread::sleep_for(100ms);
  std::lock_guard lock(app.mutex);
  EXPECT_EQ(app.channels[0].size(), stoppedAt);
}

TEST_F(PulseClientTest, UnknownSourceOrStreamIsRefused) {
  PulseClient client;
  Collector c;
  try {
    // An unknown source name is refused when record() is called, with noSuchEntity, instead of
    // failing later through the failure handler.
    client.record({.sourceName = "no-such-device"}, c.bufferHandler(), c.failureHandler());
    FAIL() << "expected a PulseError";
  } catch (const PulseError& e) {
    EXPECT_EQ(e.code(), PulseError::Code::noSuchEntity);
  }
  // Sink input 4711 does not exist on the private server, so monitoring it also throws. Only the
  // exception type is checked here.
  EXPECT_THROW(client.record({.sourceName = "speaker.monitor", .monitorSinkInput = 4711}, c.bufferHandler(),
                             c.failureHandler()),
               PulseError);
}

TEST_F(PulseClientTest, NoServerIsAConnectionFailure) {
  try {
    // The client is pointed at a socket path inside the server's directory where nothing listens,
    // so the constructor itself throws connectionFailed.
    PulseClient client("Tonwick", "unix:" + (server_->directory() / "nothing-here").string());
    FAIL() << "expected a PulseError";
  } catch (const PulseError& e) {
    EXPECT_EQ(e.code(), PulseError::Code::connectionFailed);
  }
}

TEST_F(PulseClientTest, SubscriptionSeesPlayersAndDevicesComeAndGo) {
  PulseClient client;
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<ChangeEvent> events;
  client.subscribe([&](const ChangeEvent& e) {
    std::lock_guard lock(mutex);
    events.push_back(e);
    changed.notify_all();
  });
  // waitFor clears the collected events whether or not the awaited one arrived. Each later wait
  // therefore sees only events that came after it.
  auto waitFor = [&](ChangeEvent::Facility f, ChangeEvent::Kind k) {
    std::unique_lock lock(mutex);
    bool seen = changed.wait_for(lock, testsupport::sanitizerScaled(5s), [&] {
      for (const auto& e : events)
        if (e.facility == f && e.kind == k) return true;
      return false;
    });
    events.clear();
    return seen;
  };
  auto player = server_->playTone({.applicationName = "Gamma"});
  EXPECT_TRUE(waitFor(ChangeEvent::Facility::sinkInput, ChangeEvent::Kind::added));
  player->kill();
  EXPECT_TRUE(waitFor(ChangeEvent::Facility::sinkInput, ChangeEvent::Kind::removed));
  int module = server_->addInputDevice("usbmic");
  EXPECT_TRUE(waitFor(ChangeEvent::Facility::source, ChangeEvent::Kind::added));
  // The new device joins the microphone, so inputDevices() now lists two.
  EXPECT_EQ(client.inputDevices().size(), 2u);
  server_->unloadModule(module);
  EXPECT_TRUE(waitFor(ChangeEvent::Facility::source, ChangeEvent::Kind::removed));
}

TEST_F(PulseClientTest, RunningStreamsFailWhenTheirSourceGoes) {
  PulseClient client;
  auto player = server_->playTone({.applicationName = "Delta"});
  auto device = server_->addInputDevice("usbmic");
  std::uint32_t playerStream = 0;
  for (const auto& s : client.sinkInputs()) {
    if (s.processId == player->processId()) playerStream = s.index;
  }
  Collector app, removed;
  // Buffers of a size the servers' own chunks never fill exactly: each stream holds a part of one when
  // it ends.
  auto appStream = client.record(
      {.sourceName = "speaker.monitor", .monitorSinkInput = playerStream, .framesPerBuffer = 1500},
      app.bufferHandler(), app.failureHandler());
  auto deviceStream = client.record({.sourceName = "usbmic", .framesPerBuffer = 1500},
                                    removed.bufferHandler(), removed.failureHandler());
  // The stream waits for several 1500-frame buffers' worth before the player is killed, so capture
  // was really running.
  ASSERT_TRUE(app.waitForFrames(4800));

  player->kill();  // the captured application quits
  ASSERT_TRUE(app.waitForFailure());
  EXPECT_EQ(app.failure->code(), PulseError::Code::streamKilled);
  // A stream that has failed reports itself as no longer running without stop() being called.
  EXPECT_FALSE(appStream->isRunning());

  server_->unloadModule(device);  // the device is removed
  ASSERT_TRUE(removed.waitForFailure());
  EXPECT_EQ(removed.failure->code(), PulseError::Code::streamKilled);

  // Whatever arrived before the end reaches the owner, the last shorter buffer too, once it stops them.
  appStream->stop();
  deviceStream->stop();
  // For each stream, channel 0's length must equal framesReceived(). This includes the final
  // partial buffer that stop() hands on. A stream that delivered nothing counts as 0, and the
  // source name labels the failing pair.
  for (auto [collector, stream] :
       {std::pair{&app, appStream.get()}, std::pair{&removed, deviceStream.get()}}) {
    std::lock_guard lock(collector->mutex);
    EXPECT_EQ(collector->channels.empty() ? 0 : collector->channels[0].size(), stream->framesReceived())
        << stream->options().sourceName;
  }
}

TEST_F(PulseClientTest, ServerGoingAwayFailsStreamsAndQueries) {
  PulseClient client;
  std::mutex mutex;
  std::condition_variable changed;
  std::optional<PulseError> terminated;
  client.setTerminationHandler([&](const PulseError& e) {
    std::lock_guard lock(mutex);
    terminated = e;
    changed.notify_all();
  });
  Collector c;
  auto stream = client.record({.sourceName = "microphone"}, c.bufferHandler(), c.failureHandler());
  ASSERT_TRUE(c.waitForFrames(4800));
  // Stopping the server makes three things happen: the running stream fails, the termination
  // handler fires, and later queries throw. All are checked below.
  server_->stop();
  ASSERT_TRUE(c.waitForFailure());
  EXPECT_EQ(c.failure->code(), PulseError::Code::connectionLost);
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(
        changed.wait_for(lock, testsupport::sanitizerScaled(5s), [&] { return terminated.has_value(); }));
    EXPECT_EQ(terminated->code(), PulseError::Code::connectionLost);
  }
  // After termination the client stays disconnected, and queries throw instead of reconnecting.
  EXPECT_FALSE(client.isConnected());
  EXPECT_THROW(client.sinkInputs(), PulseError);
  stream.reset();  // closing a failed stream is quiet
}

namespace {

TEST_F(PulseClientTest, CaptureGoesOnWhenItsSinkIsSuspendedAndResumed) {
  // Desktops suspend idle sinks and resume them; a recording on a sink's monitor, of one application or
  // of the whole output, must neither fail nor stop when that happens.
  auto player = server_->playTone({.applicationName = "Epsilon", .frequency = 440, .amplitude = 0.5});
  PulseClient client;
  std::optional<std::uint32_t> stream;
  for (const auto& s : client.sinkInputs()) {
    if (s.processId == player->processId()) stream = s.index;
  }
  ASSERT_TRUE(stream);
  Collector app, system;
  auto appStream = client.record({.sourceName = "speaker.monitor", .monitorSinkInput = stream},
                                 app.bufferHandler(), app.failureHandler());
  auto systemStream =
      client.record({.sourceName = "speaker.monitor"}, system.bufferHandler(), system.failureHandler());
  ASSERT_TRUE(app.waitForFrames(9600));
  ASSERT_TRUE(system.waitForFrames(9600));

  // The speaker is suspended for 200 ms and then resumed through pactl, while both monitor streams
  // keep recording.
  server_->pactl({"suspend-sink", PrivateSoundServer::speakerSink, "1"});
  std::this_thread::sleep_for(200ms);
  server_->pactl({"suspend-sink", PrivateSoundServer::speakerSink, "0"});
  // Counts are taken after the resume. Waiting for 24000 more frames shows that capture really
  // went on past the suspension.
  const auto appAfter = appStream->framesReceived(), systemAfter = systemStream->framesReceived();
  ASSERT_TRUE(app.waitForFrames(appAfter + 24000));
  ASSERT_TRUE(system.waitForFrames(systemAfter + 24000));
  EXPECT_FALSE(app.failed());
  EXPECT_FALSE(system.failed());
  EXPECT_TRUE(appStream->isRunning());
  // The most recent samples still carry the 440 Hz tone at 0.5 on both streams, so neither is left
  // recording silence.
  EXPECT_NEAR(SignalAnalysis::toneLevel(app.tail(0, 4800), 48000, 440), 0.5, 0.05);
  EXPECT_NEAR(SignalAnalysis::toneLevel(system.tail(0, 4800), 48000, 440), 0.5, 0.05);
  // PipeWire keeps the sink running but leaves the whole output's stream unlinked, in silence, after the
  // suspend: that stream was opened anew. An application's stream reads the player itself and goes on.
  if (server_->kind() == PrivateSoundServer::Kind::pipewire) {
    EXPECT_GE(systemStream->reconnections(), 1u);
  } else {
    EXPECT_EQ(systemStream->reconnections(), 0u);
  }
  EXPECT_EQ(appStream->reconnections(), 0u);
}

}  // namespace

// A client's waits on a server that no longer answers (a query, a connection of a stream's own, a stream
// that starts) end as soon as its owner gives up on the server, not after the time-out; a client whose
// owner waits again works as before once the server answers.
struct HungWait {
  const char* name;
  // Each case runs one blocking call against the client. playing is the index of the player's
  // stream, found while the server still answered.
  std::function<void(PulseClient&, std::uint32_t playing)> wait;
};

// With this, gtest prints a parameter by its name instead of its bytes.
void PrintTo(const HungWait& w, std::ostream* out) {
  *out << w.name;
}

class GivingUpOnAHungServer : public PulseClientTest, public ::testing::WithParamInterface<HungWait> {};

TEST_P(GivingUpOnAHungServer, EndsTheWaitAtOnce) {
  auto player = server_->playTone({.applicationName = "Alpha", .frequency = 440});
  ASSERT_TRUE(server_->waitForSinkInput(player->processId()));
  // The flag is shared between the client and the owner thread. Setting it ends any wait the
  // client is in.
  auto giveUp = std::make_shared<std::atomic<bool>>(false);
  PulseClient client("Test", std::nullopt, PulseClient::defaultTimeout, giveUp);
  // The index is looked up before the server stops answering, since a query afterwards would hang.
  std::uint32_t playing = 0;
  for (const auto& input : client.sinkInputs())
    if (input.processId == player->processId()) playing = input.index;

  server_->setAnswering(false);
  // The owner gives up after 300 ms, well inside the 3 s time-out, so a quick end shows the flag
  // was honoured.
  std::thread owner([&] {
    std::this_thread::sleep_for(300ms);
    giveUp->store(true);
  });
  // Only the blocking call is timed, not the client's setup.
  const auto began = std::chrono::steady_clock::now();
  std::optional<PulseError> error;
  try {
    GetParam().wait(client, playing);
  } catch (const PulseError& e) {
    error = e;
  }
  const auto waited = std::chrono::steady_clock::now() - began;
  // The thread is joined and answering is restored before any ASSERT can return early. A joinable
  // std::thread that is destroyed calls std::terminate, and the restore step returns the server to
  // answering before the test ends.
  owner.join();
  server_->setAnswering(true);
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->code(), PulseError::Code::timedOut);
  EXPECT_LT(waited, 1500ms);  // the time-out is 3 s

  // The flag is cleared first, or the new stream's waits would end at once. The same client must
  // then record normally.
  giveUp->store(false);
  Collector c;
  auto stream = client.record({.sourceName = "speaker.monitor", .monitorSinkInput = playing},
                              c.bufferHandler(), c.failureHandler());
  EXPECT_TRUE(c.waitForFrames(4800));
}

// There are three blocking paths: a query, a stream of one application, and a stream of the whole
// output. The record calls pass null handlers because each is expected to throw before any audio
// arrives.
INSTANTIATE_TEST_SUITE_P(
    Waits, GivingUpOnAHungServer,
    ::testing::Values(HungWait{"Query", [](PulseClient& client, std::uint32_t) { client.sinkInputs(); }},
                      HungWait{"StreamOfOneApplication",
                               [](PulseClient& client, std::uint32_t playing) {
                                 client.record({.sourceName = "speaker.monitor", .monitorSinkInput = playing},
                                               nullptr, nullptr);
                               }},
                      HungWait{"StreamOfTheWholeOutput",
                               [](PulseClient& client, std::uint32_t) {
                                 client.record({.sourceName = "speaker.monitor"}, nullptr, nullptr);
                               }}),
    [](const ::testing::TestParamInfo<HungWait>& info) { return info.param.name; });
