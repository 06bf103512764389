#pragma once
// A client of the sound server (PulseAudio, or PipeWire's PulseAudio service): what plays, what can be
// recorded, change events, and record streams. Each client owns one connection with its own event thread.
// Queries block the caller (never for longer than the timeout) and throw PulseError; they must not be
// called from a handler (the event thread).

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
  // runtime folder). Never starts a server. Throws PulseError (connectionFailed, timedOut).
  explicit PulseClient(const std::string& clientName = "Tonwick",
                       const std::optional<std::string>& server = std::nullopt,
                       std::chrono::milliseconds timeout = defaultTimeout);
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
  // Called once, on the event thread, when the connection drops.
  void setTerminationHandler(std::function<void(const PulseError&)> handler);

  // Opens a record stream (see RecordStream). The stream keeps the connection alive.
  std::unique_ptr<RecordStream> record(RecordStream::Options options, RecordStream::BufferHandler onBuffer,
                                       RecordStream::FailureHandler onFailure);

 private:
  std::shared_ptr<PulseConnection> connection_;
};

}  // namespace capture
