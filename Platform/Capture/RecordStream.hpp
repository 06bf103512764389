#pragma once
// A record stream on one source of the sound server, in 32-bit float at the asked rate and channel count,
// delivered as standard (non-interleaved float) buffers of a fixed frame count. The server converts the
// rate; for mono and stereo the channels are mixed here, from the source's own channels, because the sound
// servers mix differently (PulseAudio averages stereo into mono, PipeWire's pulse server adds the two at
// -3 dB, 1.4 times louder, and can clip): a recording sounds the same on either.
//
// Buffers and failures are delivered on the client's event thread, with the loop locked: handlers must be
// quick and must not call blocking client operations. The one exception is stop(), which hands the last,
// shorter buffer to the handler on the calling thread once the stream is closed (also after the server
// ended it: what arrived before the end is kept).

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Audio/PCMBuffer.hpp"
#include "Platform/Capture/PulseError.hpp"

struct pa_stream;
struct pa_context;
struct pa_channel_map;

namespace capture {

class PulseConnection;

class RecordStream {
 public:
  struct Options {
    std::string sourceName;                         // a device, or a sink's monitor source
    std::optional<std::uint32_t> monitorSinkInput;  // with a monitor source: record only this playback stream
    double sampleRate = 48000;
    std::uint32_t channelCount = 2;
    std::uint32_t framesPerBuffer = 1024;
    std::string streamName = "Recording";
  };
  using BufferHandler = std::function<void(audio::PCMBuffer&& buffer)>;
  // Called once when the server ends a running stream (device removed, monitored stream gone or moved,
  // server gone).
  using FailureHandler = std::function<void(const PulseError& error)>;

  // Opens the stream and waits until it records. Throws PulseError (noSuchEntity for an unknown source or
  // playback stream). The stream never follows its source to another device. A stream restricted to one
  // playback stream fails (streamKilled) when that stream ends or moves to another sink: PulseAudio fails
  // it by itself, PipeWire's pulse server would keep it open and send silence, so both are watched for here
  // as well. The owner opens a new stream on the new sink's monitor.
  RecordStream(std::shared_ptr<PulseConnection> connection, Options options, BufferHandler onBuffer,
               FailureHandler onFailure);
  ~RecordStream();
  RecordStream(const RecordStream&) = delete;
  RecordStream& operator=(const RecordStream&) = delete;

  // Closes the stream (idempotent); no handler runs after it returns.
  void stop();

  const Options& options() const { return options_; }

  // The weights (asked × server channels, row-major) that turn the server's channels, given by their
  // libpulse positions (pa_channel_position_t values), into the asked mono or stereo channels.
  static std::vector<float> channelMix(const std::vector<int>& serverPositions, std::uint32_t askedChannels);
  bool isRunning() const { return running_; }
  // Frames received from the server so far (gaps the server reports count as silence).
  std::uint64_t framesReceived() const { return framesReceived_; }
  // How often the stream was opened anew on its source (after the source was suspended, on PipeWire).
  std::uint32_t reconnections() const { return reconnections_; }

 private:
  static void stateCallback(pa_stream* stream, void* userdata);
  static void readCallback(pa_stream* stream, std::size_t bytes, void* userdata);
  void append(const float* interleaved, std::uint32_t frames);
  // Called when the stream is ready: the channels the server delivers and how they become the asked ones.
  void prepareChannelMix(const pa_channel_map& serverMap);
  // Ends a running stream with this error (on the event thread, loop locked).
  void fail(const PulseError& error);
  void startPendingBuffer();
  // Creates and connects a stream on the source with this object's handlers; nullptr when the server
  // refuses (pa_context_errno says why). Loop locked.
  pa_stream* connectStream(pa_context* context);
  static void closeStream(pa_stream* stream);
  // Opens the stream anew on the same source (event thread, loop locked).
  void reconnect();

  std::shared_ptr<PulseConnection> connection_;
  Options options_;
  BufferHandler onBuffer_;
  FailureHandler onFailure_;
  pa_stream* stream_ = nullptr;
  std::optional<audio::PCMBuffer> pending_;
  std::atomic<bool> running_{false};
  bool stopped_ = false;
  bool failed_ = false;
  std::atomic<std::uint64_t> framesReceived_{0};
  // The server's channel count and, when it differs from the asked one, the weights of each server channel
  // in each asked channel (asked × server, row-major); scratch_ holds the mixed frames.
  std::uint32_t serverChannels_ = 0;
  std::optional<std::uint64_t> sinkInputWatch_;
  std::optional<std::uint64_t> sourceWatch_;
  pa_stream* replacement_ = nullptr;  // opened anew, until it delivers its first data
  std::atomic<std::uint32_t> reconnections_{0};
  std::vector<float> mix_;
  std::vector<float> scratch_;
};

}  // namespace capture
