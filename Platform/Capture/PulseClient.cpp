/*
 * Wraps a PulseConnection to query the sound server and to open record streams. Each query fills a
 * state object derived from PulseConnection::Waiter: perform() is given that state and a lambda
 * that starts one pa_context operation, and the operation's C callback copies the server's data
 * into the state and calls finish() with success or failure. List queries collect one item per
 * callback until the end-of-list call. Change, tick and termination handlers are stored on the
 * connection, and the destructor clears them again.
 */
#include "Platform/Capture/PulseClient.hpp"

#include <pulse/context.h>
#include <pulse/introspect.h>
#include <pulse/proplist.h>

#include <cstdlib>

#include "Platform/Capture/PulseConnection.hpp"

namespace capture {

namespace {

// An absent list, an absent key and an empty value all give "", so callers cannot tell them apart.
std::string property(const pa_proplist* list, const char* key) {
  const char* value = list ? pa_proplist_gets(list, key) : nullptr;
  return value ? value : "";
}

// Items pile up across the repeated list callbacks; finish() is called only on the final
// end-of-list call.
template <typename T>
struct ListState : PulseConnection::Waiter {
  std::vector<T> items;
};

SinkInputInfo makeSinkInput(const pa_sink_input_info* i) {
  SinkInputInfo info;
  info.index = i->index;
  info.name = i->name ? i->name : "";
  info.applicationName = property(i->proplist, PA_PROP_APPLICATION_NAME);
  info.applicationId = property(i->proplist, PA_PROP_APPLICATION_ID);
  info.processBinary = property(i->proplist, PA_PROP_APPLICATION_PROCESS_BINARY);
  info.iconName = property(i->proplist, PA_PROP_APPLICATION_ICON_NAME);
  info.mediaRole = property(i->proplist, PA_PROP_MEDIA_ROLE);
  auto pid = property(i->proplist, PA_PROP_APPLICATION_PROCESS_ID);
  // strtol stops at the first non-digit, so "1234" gives 1234, and text with no leading digits
  // gives 0, the same as a missing property.
  info.processId = pid.empty() ? 0 : static_cast<std::int32_t>(std::strtol(pid.c_str(), nullptr, 10));
  info.sinkIndex = i->sink;
  info.corked = i->corked != 0;
  info.sampleRate = i->sample_spec.rate;
  info.channelCount = i->sample_spec.channels;
  return info;
}

SourceInfo makeSource(const pa_source_info* i) {
  SourceInfo info;
  info.index = i->index;
  info.name = i->name ? i->name : "";
  info.description = i->description ? i->description : "";
  info.vendor = property(i->proplist, PA_PROP_DEVICE_VENDOR_NAME);
  info.sampleRate = i->sample_spec.rate;
  info.channelCount = i->sample_spec.channels;
  info.monitorOfSink = i->monitor_of_sink;
  // The library marks a source that mirrors no sink with PA_INVALID_INDEX; otherwise monitorOfSink
  // holds that sink's index.
  info.isMonitor = i->monitor_of_sink != PA_INVALID_INDEX;
  return info;
}

SinkInfo makeSink(const pa_sink_info* i) {
  SinkInfo info;
  info.index = i->index;
  info.name = i->name ? i->name : "";
  info.description = i->description ? i->description : "";
  info.monitorSourceName = i->monitor_source_name ? i->monitor_source_name : "";
  info.sampleRate = i->sample_spec.rate;
  info.channelCount = i->sample_spec.channels;
  return info;
}

}  // namespace

PulseClient::PulseClient(const std::string& clientName, const std::optional<std::string>& server,
                         std::chrono::milliseconds timeout, std::shared_ptr<const std::atomic<bool>> giveUp)
    : clientName_(clientName),
      timeout_(timeout),
      connection_(std::make_shared<PulseConnection>(clientName, server, timeout, std::move(giveUp))) {
  // Prefers the address the connection reports, falling back to the caller's optional (possibly
  // nullopt); record() uses it to open a second connection to the same server.
  serverAddress_ = connection_->serverAddress().empty() ? server : connection_->serverAddress();
}

PulseClient::~PulseClient() {
  // Handlers may refer to their owner, which is going away; open streams keep the connection.
  try {
    connection_->setChangeHandler(nullptr);
    connection_->setTerminationHandler(nullptr);
    connection_->setTicker(std::chrono::milliseconds(0), nullptr);
  } catch (const PulseError&) {
  }
}

bool PulseClient::isConnected() const {
  return connection_->isConnected();
}

ServerInfo PulseClient::serverInfo() {
  struct State : PulseConnection::Waiter {
    ServerInfo info;
  } state;
  connection_->perform(
      state,
      [&state](pa_context* context) {
        return pa_context_get_server_info(
            context,
            [](pa_context*, const pa_server_info* i, void* userdata) {
              auto* s = static_cast<State*>(userdata);
              if (i) {
                s->info.serverName = i->server_name ? i->server_name : "";
                s->info.serverVersion = i->server_version ? i->server_version : "";
                s->info.defaultSinkName = i->default_sink_name ? i->default_sink_name : "";
                s->info.defaultSourceName = i->default_source_name ? i->default_source_name : "";
              }
              // A null info reports failure to the waiter; the fields then stay empty.
              s->finish(i != nullptr);
            },
            &state);
      },
      "Reading the sound server's information");
  // The default sink's monitor source takes a second round trip that lists every sink. If no sink
  // with that name is listed, the field stays empty; if several share it, the last one wins.
  if (!state.info.defaultSinkName.empty()) {
    for (const auto& s : sinks()) {
      if (s.name == state.info.defaultSinkName) state.info.defaultSinkMonitorSourceName = s.monitorSourceName;
    }
  }
  return state.info;
}

std::vector<SinkInputInfo> PulseClient::sinkInputs() {
  ListState<SinkInputInfo> state;
  connection_->perform(
      state,
      [&state](pa_context* context) {
        return pa_context_get_sink_input_info_list(
            context,
            [](pa_context*, const pa_sink_input_info* i, int eol, void* userdata) {
              auto* s = static_cast<ListState<SinkInputInfo>*>(userdata);
              // A positive eol marks the normal end of the list, and a negative one an error, so
              // finish() gets true only for the former. Entries pushed before an error stay in
              // items.
              if (eol) return s->finish(eol > 0);
              s->items.push_back(makeSinkInput(i));
            },
            &state);
      },
      "Listing the playback streams");
  return state.items;
}

std::vector<SourceInfo> PulseClient::sources() {
  ListState<SourceInfo> state;
  connection_->perform(
      state,
      [&state](pa_context* context) {
        return pa_context_get_source_info_list(
            context,
            [](pa_context*, const pa_source_info* i, int eol, void* userdata) {
              auto* s = static_cast<ListState<SourceInfo>*>(userdata);
              if (eol) return s->finish(eol > 0);
              s->items.push_back(makeSource(i));
            },
            &state);
      },
      "Listing the sources");
  return state.items;
}

std::vector<SourceInfo> PulseClient::inputDevices() {
  std::vector<SourceInfo> result;
  for (auto& s : sources()) {
    // Monitor sources only mirror a sink's output, so leaving them out keeps only real capture
    // devices.
    if (!s.isMonitor) result.push_back(std::move(s));
  }
  return result;
}

std::vector<SinkInfo> PulseClient::sinks() {
  ListState<SinkInfo> state;
  connection_->perform(
      state,
      [&state](pa_context* context) {
        return pa_context_get_sink_info_list(
            context,
            [](pa_context*, const pa_sink_info* i, int eol, void* userdata) {
              auto* s = static_cast<ListState<SinkInfo>*>(userdata);
              if (eol) return s->finish(eol > 0);
              s->items.push_back(makeSink(i));
            },
            &state);
      },
      "Listing the sinks");
  return state.items;
}

std::optional<SinkInfo> PulseClient::sink(std::uint32_t index) {
  // Each call fetches the full sink list again and searches it linearly; an unknown index gives
  // nullopt.
  for (auto& s : sinks()) {
    if (s.index == index) return s;
  }
  return std::nullopt;
}

void PulseClient::subscribe(std::function<void(const ChangeEvent&)> handler) {
  // The handler is stored before the subscription starts, so the events it reports are handed to
  // it.
  connection_->setChangeHandler(std::move(handler));
  connection_->subscribe();
}

void PulseClient::setTicker(std::chrono::milliseconds interval, std::function<void()> handler) {
  connection_->setTicker(interval, std::move(handler));
}

void PulseClient::setTerminationHandler(std::function<void(const PulseError&)> handler) {
  connection_->setTerminationHandler(std::move(handler));
}

std::unique_ptr<RecordStream> PulseClient::record(RecordStream::Options options,
                                                  RecordStream::BufferHandler onBuffer,
                                                  RecordStream::FailureHandler onFailure) {
  auto connection = connection_;
  // A stream that monitors a sink input gets its own new connection with the same client name,
  // server address, timeout and give-up flag; every other stream shares this client's connection.
  if (options.monitorSinkInput) {
    // Fails with connectionLost before a second connection is attempted.
    if (!connection_->isConnected()) {
      throw PulseError(PulseError::Code::connectionLost, "Not connected to the sound server");
    }
    connection =
        std::make_shared<PulseConnection>(clientName_, serverAddress_, timeout_, connection_->giveUp());
  }
  // The stream takes a share of the connection, so the connection outlives this client for as long
  // as the stream is open.
  return std::make_unique<RecordStream>(std::move(connection), std::move(options), std::move(onBuffer),
                                        std::move(onFailure));
}

}  // namespace capture
