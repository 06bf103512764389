#pragma once
// A client of the sound server (PulseAudio, or PipeWire's PulseAudio service): what plays, what can be
// recorded, change events, and record streams. Each client owns one connection with its own event thread.
// Queries block the caller (never for longer than the timeout) and throw PulseError; they must not be
// called from a handler (the event thread).

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Capture/ChangeEvent.hpp"
#include "Platform/Capture/PulseError.hpp"
#include "Platform/Capture/RecordStream.hpp"
#include "Platform/Capture/ServerInfo.hpp"
#include "Platform/Capture/SinkInfo.hpp"
#include "Platform/Capture/SinkInputInfo.hpp"
#include "Platform/Capture/SourceInfo.hpp"

namespace capture {

class PulseConnection;

class PulseClient {
 public:
  static constexpr std::chrono::milliseconds defaultTimeout{3000};

  // Connects to the given server, or to the one the environment names (PULSE_SERVER, the user's
  // runtime folder). Never starts a server. Throws PulseError (connectionFailed, timedOut). While
  // `giveUp` is raised, every wait of the client and of its streams ends at once (timedOut): an owner that
  // stops waits for no server.
  explicit PulseClient(const std::string& clientName = "Tonwick",
                       const std::optional<std::string>& server = std::nullopt,
                       std::chrono::milliseconds timeout = defaultTimeout,
                       std::shared_ptr<const std::atomic<bool>> giveUp = nullptr);
  ~PulseClient();
  PulseClient(const PulseClient&) = delete;
  PulseClient& operator=(const PulseClient&) = delete;

  bool isConnected() const;

  ServerInfo serverInfo();
  std::vector<SinkInputInfo> sinkInputs();
  // Every source, monitors included, in the server's order.
  std::vector<SourceInfo> sources();
  // The sources that are not monitors of a sink: microphones, line inputs, virtual inputs.
  std::vector<SourceInfo> inputDevices();
  std::vector<SinkInfo> sinks();
  std::optional<SinkInfo> sink(std::uint32_t index);

  // Change events of sink inputs, sources, sinks and the server, on the event thread.
  void subscribe(std::function<void(const ChangeEvent&)> handler);
  // Calls the handler on the event thread every `interval` (also while the server does not answer);
  // an empty handler stops it.
  void setTicker(std::chrono::milliseconds interval, std::function<void()> handler);
  // Called once, on the event thread, when the connection drops.
  void setTerminationHandler(std::function<void(const PulseError&)> handler);

  // Opens a record stream (see RecordStream). The stream keeps its connection alive. A stream restricted to
  // one playback stream gets a connection of its own, so that its buffers and failures arrive on a thread
  // of their own too: PipeWire's pulse server (0.3.65) feeds only the first of several such streams of one
  // connection while the graph's cycle is as long as their fragment, or longer (its default cycle of 1024
  // frames, or any floor a virtual machine or device sets), the others receiving nothing.
  std::unique_ptr<RecordStream> record(RecordStream::Options options, RecordStream::BufferHandler onBuffer,
                                       RecordStream::FailureHandler onFailure);

 private:
  std::string clientName_;
  std::optional<std::string> serverAddress_;  // where the first connection went
  std::chrono::milliseconds timeout_;
  std::shared_ptr<PulseConnection> connection_;
};

}  // namespace capture
