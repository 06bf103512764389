#include "Platform/Capture/RecordStream.hpp"

#include <pulse/context.h>
#include <pulse/error.h>
#include <pulse/stream.h>
#include <pulse/thread-mainloop.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "Platform/Capture/PulseConnection.hpp"
#include "Platform/Capture/SampleConverter.hpp"

namespace capture {

namespace {
constexpr std::uint32_t maxServerFragmentFrames = 1024;
}  // namespace

RecordStream::RecordStream(std::shared_ptr<PulseConnection> connection, Options options,
                           BufferHandler onBuffer, FailureHandler onFailure)
    : connection_(std::move(connection)),
      options_(std::move(options)),
      onBuffer_(std::move(onBuffer)),
      onFailure_(std::move(onFailure)) {
  if (options_.channelCount == 0 || options_.channelCount > PA_CHANNELS_MAX || !(options_.sampleRate > 0) ||
      options_.sampleRate > PA_RATE_MAX || options_.framesPerBuffer == 0) {
    throw PulseError(PulseError::Code::streamFailed, "Invalid record stream format");
  }
  serverChannels_ = options_.channelCount;

  startPendingBuffer();
  // The end or move of a monitored playback stream comes as a change event, and so does a suspended source.
  if (options_.monitorSinkInput || connection_->servedByPipeWire()) connection_->subscribe();
  connection_->withLock([&](pa_context* context) {
    if (!connection_->isConnected()) {
      throw PulseError(PulseError::Code::connectionLost, "Not connected to the sound server");
    }
    stream_ = connectStream(context);
    if (!stream_) {
      throw PulseError::fromPulseErrno(pa_context_errno(context),
                                       "Cannot record from \"" + options_.sourceName + "\"");
    }
    if (options_.monitorSinkInput) {
      sinkInputWatch_ = connection_->watchSinkInput(*options_.monitorSinkInput, [this] {
        fail(PulseError::fromPulseErrno(PA_ERR_KILLED,
                                        "Recording from \"" + options_.sourceName + "\" stopped"));
      });
    }
  });

  auto deadline = std::chrono::steady_clock::now() + connection_->timeout();
  std::optional<PulseError> error;
  for (;;) {
    pa_stream_state_t state;
    int errnum = PA_OK;
    connection_->withLock([&](pa_context* context) {
      state = pa_stream_get_state(stream_);
      errnum = pa_context_errno(context);
    });
    if (state == PA_STREAM_READY) break;
    if (!PA_STREAM_IS_GOOD(state)) {
      error = PulseError::fromPulseErrno(errnum == PA_OK ? PA_ERR_UNKNOWN : errnum,
                                         "Cannot record from \"" + options_.sourceName + "\"");
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline || connection_->givenUp()) {
      error = PulseError(PulseError::Code::timedOut, "The record stream did not start in time");
      break;
    }
    std::unique_lock lock(connection_->stateMutex());
    connection_->stateCondition().wait_for(lock, std::chrono::milliseconds(5));
  }
  if (error) {
    stop();
    throw *error;
  }
  running_ = true;
  if (connection_->servedByPipeWire() && !options_.monitorSinkInput) {
    // PipeWire's pulse server (0.3.65) leaves a record stream unlinked, receiving silence, once its source
    // has been suspended, although the source runs on (a new stream hears it at once), and it reports no
    // resume. The suspend comes as a change of the source: the stream is then opened anew.
    connection_->withLock([&](pa_context*) {
      if (stream_ && !stopped_) {
        sourceWatch_ = connection_->watchSource(pa_stream_get_device_index(stream_), [this] { reconnect(); });
      }
    });
  }
}

pa_stream* RecordStream::connectStream(pa_context* context) {
  pa_sample_spec spec{};
  spec.format = PA_SAMPLE_FLOAT32NE;
  spec.rate = static_cast<std::uint32_t>(options_.sampleRate);
  spec.channels = static_cast<std::uint8_t>(options_.channelCount);
  pa_channel_map map;
  pa_channel_map_init_extend(&map, spec.channels, PA_CHANNEL_MAP_DEFAULT);
  const std::uint32_t frameBytes = 4 * options_.channelCount;
  // Mono and stereo are mixed here from the source's own channels (see the header); other layouts are left
  // to the server.
  const bool mixesHere = options_.channelCount <= 2;
  pa_stream* stream = pa_stream_new(context, options_.streamName.c_str(), &spec, &map);
  if (!stream) return nullptr;
  pa_stream_set_state_callback(stream, &RecordStream::stateCallback, this);
  pa_stream_set_read_callback(stream, &RecordStream::readCallback, this);
  if (options_.monitorSinkInput) pa_stream_set_monitor_stream(stream, *options_.monitorSinkInput);
  pa_buffer_attr attributes;
  std::memset(&attributes, 0xff, sizeof attributes);  // server defaults for everything but the fragment
  // The server's own fragments stay short whatever our buffers hold (they are put together here):
  // PipeWire's pulse server otherwise sends two asked fragments at once, a microphone's 4096-frame
  // buffers in pairs every 170 ms, which a mix clocked by the other input hears as gaps.
  attributes.fragsize = std::min(options_.framesPerBuffer, maxServerFragmentFrames) * frameBytes;
  auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE |
                                              (mixesHere ? PA_STREAM_FIX_CHANNELS : 0));
  if (pa_stream_connect_record(stream, options_.sourceName.c_str(), &attributes, flags) < 0) {
    closeStream(stream);
    return nullptr;
  }
  return stream;
}

void RecordStream::closeStream(pa_stream* stream) {
  pa_stream_set_state_callback(stream, nullptr, nullptr);
  pa_stream_set_read_callback(stream, nullptr, nullptr);
  if (PA_STREAM_IS_GOOD(pa_stream_get_state(stream))) pa_stream_disconnect(stream);
  pa_stream_unref(stream);
}

void RecordStream::reconnect() {
  // On the event thread. The old stream goes on (keeping time with its silence) until the new one delivers.
  if (!running_ || stopped_ || failed_ || replacement_) return;
  replacement_ = connectStream(connection_->context());
  if (replacement_) ++reconnections_;
}

RecordStream::~RecordStream() {
  stop();
}

void RecordStream::startPendingBuffer() {
  pending_.emplace(audio::Format::standard(options_.sampleRate, options_.channelCount),
                   options_.framesPerBuffer);
}

void RecordStream::stop() {
  std::optional<audio::PCMBuffer> last;
  bool inLoopThread = pa_threaded_mainloop_in_thread(connection_->loop());
  auto close = [&] {
    if (stopped_) return;
    stopped_ = true;
    running_ = false;
    if (sinkInputWatch_) connection_->unwatchSinkInput(*sinkInputWatch_);
    sinkInputWatch_.reset();
    if (sourceWatch_) connection_->unwatchSource(*sourceWatch_);
    sourceWatch_.reset();
    if (replacement_) closeStream(replacement_);
    replacement_ = nullptr;
    if (stream_) closeStream(stream_);
    stream_ = nullptr;
    // What arrived before the stream ended (or failed) is part of the recording too.
    if (pending_ && pending_->frameLength() > 0) last = std::move(pending_);
    pending_.reset();
  };
  if (inLoopThread) {
    close();  // from a handler: the loop is already locked
  } else {
    pa_threaded_mainloop_lock(connection_->loop());
    close();
    pa_threaded_mainloop_unlock(connection_->loop());
  }
  if (last && onBuffer_) onBuffer_(std::move(*last));
}

void RecordStream::stateCallback(pa_stream* stream, void* userdata) {
  auto* self = static_cast<RecordStream*>(userdata);
  auto state = pa_stream_get_state(stream);
  if (stream == self->replacement_) {
    // A new stream that cannot start leaves the old one as it was.
    if (!PA_STREAM_IS_GOOD(state)) {
      self->closeStream(stream);
      self->replacement_ = nullptr;
    }
    return;
  }
  if (state == PA_STREAM_READY) {
    if (const pa_channel_map* map = pa_stream_get_channel_map(stream)) self->prepareChannelMix(*map);
  }
  if (state == PA_STREAM_FAILED && self->running_ && !self->failed_) {
    pa_context* context = pa_stream_get_context(stream);
    int error = pa_context_errno(context);
    bool serverGone = !PA_CONTEXT_IS_GOOD(pa_context_get_state(context));
    self->fail(
        serverGone
            ? PulseError(PulseError::Code::connectionLost, "The connection to the sound server was lost")
            : PulseError::fromPulseErrno(error == PA_OK ? PA_ERR_KILLED : error,
                                         "Recording from \"" + self->options_.sourceName + "\" stopped"));
  }
  self->connection_->notifyAll();
}

void RecordStream::fail(const PulseError& error) {
  if (!running_ || failed_ || stopped_) return;
  failed_ = true;
  running_ = false;
  if (onFailure_) onFailure_(error);
}

void RecordStream::readCallback(pa_stream* stream, std::size_t, void* userdata) {
  auto* self = static_cast<RecordStream*>(userdata);
  if (stream == self->replacement_) {
    // The new stream has data: it takes over from here, the old one is closed.
    if (pa_stream_readable_size(stream) == 0) return;
    if (self->stream_) self->closeStream(self->stream_);
    self->stream_ = stream;
    self->replacement_ = nullptr;
  }
  const std::uint32_t frameBytes = 4 * self->serverChannels_;
  std::vector<float> silence;
  // A handler may stop the stream; keep it alive until this callback is done with it.
  pa_stream_ref(stream);
  for (;;) {
    const void* data = nullptr;
    std::size_t bytes = 0;
    if (pa_stream_peek(stream, &data, &bytes) < 0 || bytes == 0) break;
    auto frames = static_cast<std::uint32_t>(bytes / frameBytes);
    if (self->failed_) {
      // Ended (its playback stream went away): what still arrives is dropped.
    } else if (data) {
      self->append(static_cast<const float*>(data), frames);
    } else {
      // A gap in the stream: keep time with silence.
      silence.assign(std::size_t(frames) * self->serverChannels_, 0.0f);
      self->append(silence.data(), frames);
    }
    if (self->stopped_) break;
    pa_stream_drop(stream);
  }
  pa_stream_unref(stream);
}

namespace {

enum class Side { left, right, both };

Side sideOf(pa_channel_position_t position) {
  switch (position) {
    case PA_CHANNEL_POSITION_FRONT_LEFT:
    case PA_CHANNEL_POSITION_REAR_LEFT:
    case PA_CHANNEL_POSITION_SIDE_LEFT:
    case PA_CHANNEL_POSITION_FRONT_LEFT_OF_CENTER:
    case PA_CHANNEL_POSITION_TOP_FRONT_LEFT:
    case PA_CHANNEL_POSITION_TOP_REAR_LEFT:
      return Side::left;
    case PA_CHANNEL_POSITION_FRONT_RIGHT:
    case PA_CHANNEL_POSITION_REAR_RIGHT:
    case PA_CHANNEL_POSITION_SIDE_RIGHT:
    case PA_CHANNEL_POSITION_FRONT_RIGHT_OF_CENTER:
    case PA_CHANNEL_POSITION_TOP_FRONT_RIGHT:
    case PA_CHANNEL_POSITION_TOP_REAR_RIGHT:
      return Side::right;
    default:
      return Side::both;
  }
}

}  // namespace

std::vector<float> RecordStream::channelMix(const std::vector<int>& serverPositions,
                                            std::uint32_t askedChannels) {
  const auto n = static_cast<std::uint32_t>(serverPositions.size());
  std::vector<float> weights(std::size_t(askedChannels) * n, 0.0f);
  if (n == 0 || askedChannels == 0) return weights;
  for (std::uint32_t out = 0; out < askedChannels; ++out) {
    // Mono takes the average of every channel; stereo the average of each side's channels, with the
    // centre, mono and low-frequency channels in both. A channel with no partner (mono into stereo) is
    // copied to both sides.
    std::vector<std::uint32_t> inputs;
    for (std::uint32_t in = 0; in < n; ++in) {
      const Side side = sideOf(static_cast<pa_channel_position_t>(serverPositions[in]));
      if (askedChannels == 1 || side == Side::both || (out == 0) == (side == Side::left))
        inputs.push_back(in);
    }
    if (inputs.empty()) {
      for (std::uint32_t in = 0; in < n; ++in) inputs.push_back(in);
    }
    for (auto in : inputs) weights[std::size_t(out) * n + in] = 1.0f / float(inputs.size());
  }
  return weights;
}

void RecordStream::prepareChannelMix(const pa_channel_map& serverMap) {
  serverChannels_ = serverMap.channels;
  mix_.clear();
  if (serverChannels_ == options_.channelCount) return;
  std::vector<int> positions(serverMap.map, serverMap.map + serverMap.channels);
  mix_ = channelMix(positions, options_.channelCount);
}

void RecordStream::append(const float* interleaved, std::uint32_t frames) {
  if (!mix_.empty()) {
    const std::uint32_t n = serverChannels_, m = options_.channelCount;
    scratch_.assign(std::size_t(frames) * m, 0.0f);
    for (std::uint32_t f = 0; f < frames; ++f) {
      const float* in = interleaved + std::size_t(f) * n;
      float* out = scratch_.data() + std::size_t(f) * m;
      for (std::uint32_t o = 0; o < m; ++o) {
        const float* w = mix_.data() + std::size_t(o) * n;
        float sum = 0.0f;
        for (std::uint32_t i = 0; i < n; ++i) sum += w[i] * in[i];
        out[o] = sum;
      }
    }
    interleaved = scratch_.data();
  }
  const audio::Format layout(options_.sampleRate, options_.channelCount, audio::CommonFormat::float32, true);
  std::uint32_t done = 0;
  framesReceived_ += frames;
  while (done < frames && pending_) {
    std::uint32_t room = pending_->frameCapacity() - pending_->frameLength();
    std::uint32_t n = std::min(room, frames - done);
    std::span<const std::byte> block(
        reinterpret_cast<const std::byte*>(interleaved + std::size_t(done) * options_.channelCount),
        std::size_t(n) * options_.channelCount * sizeof(float));
    std::span<const std::byte> blocks[] = {block};
    SampleConverter::convert(blocks, layout, n, *pending_, pending_->frameLength());
    pending_->setFrameLength(pending_->frameLength() + n);
    done += n;
    if (pending_->frameLength() == pending_->frameCapacity()) {
      audio::PCMBuffer full = std::move(*pending_);
      startPendingBuffer();
      if (onBuffer_) onBuffer_(std::move(full));
    }
  }
}

}  // namespace capture
