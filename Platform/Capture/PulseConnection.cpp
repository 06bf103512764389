/*
 * Keeps one libpulse context on a threaded main loop and turns its asynchronous callbacks into
 * blocking calls and event handlers. The constructor connects and polls the context state until it
 * is ready, failed or out of time; afterwards perform() issues an operation under the loop lock
 * and waits outside it on a Waiter that the operation's callback finishes. Callbacks and timers
 * run on the loop's thread with the loop locked, so every map and handler here is read or changed
 * only under that lock. connected_ and ended_ are atomics because waiters on other threads poll
 * them. Playback streams are watched both through subscription events and a timer that asks which
 * sink each one plays to.
 */
#include "Platform/Capture/PulseConnection.hpp"

#include <pulse/context.h>
#include <pulse/error.h>
#include <pulse/introspect.h>
#include <pulse/mainloop-api.h>
#include <pulse/rtclock.h>
#include <pulse/subscribe.h>
#include <pulse/thread-mainloop.h>

#include <algorithm>
#include <vector>

namespace capture {

namespace {

// Wakes waiters regularly so a dropped connection or a deadline is noticed.
constexpr auto pollSlice = std::chrono::milliseconds(50);

struct LoopLock {
  explicit LoopLock(pa_threaded_mainloop* loop) : loop(loop) { pa_threaded_mainloop_lock(loop); }
  ~LoopLock() { pa_threaded_mainloop_unlock(loop); }
  pa_threaded_mainloop* loop;
};

}  // namespace

PulseConnection::PulseConnection(const std::string& clientName, const std::optional<std::string>& server,
                                 std::chrono::milliseconds timeout, GiveUp giveUp)
    : timeout_(timeout), giveUp_(std::move(giveUp)) {
  loop_ = pa_threaded_mainloop_new();
  if (!loop_)
    throw PulseError(PulseError::Code::connectionFailed, "Cannot create the sound client's event loop");
  context_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), clientName.c_str());
  if (!context_) {
    pa_threaded_mainloop_free(loop_);
    throw PulseError(PulseError::Code::connectionFailed, "Cannot create the sound client");
  }
  pa_context_set_state_callback(context_, &PulseConnection::contextStateCallback, this);
  pa_context_set_subscribe_callback(context_, &PulseConnection::subscribeCallback, this);

  // Undoes everything made so far and throws; after the loop has started it stops the thread
  // first, so the context is not freed while the loop still runs it.
  auto fail = [this](PulseError error) {
    pa_threaded_mainloop_stop(loop_);
    pa_context_unref(context_);
    pa_threaded_mainloop_free(loop_);
    throw error;
  };

  // An address libpulse cannot parse fails here as PA_ERR_INVALID; it becomes PA_ERR_INVALIDSERVER
  // so fromPulseErrno reports connectionFailed rather than operationFailed.
  if (pa_context_connect(context_, server ? server->c_str() : nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
    int error = pa_context_errno(context_);
    fail(PulseError::fromPulseErrno(error == PA_ERR_INVALID ? PA_ERR_INVALIDSERVER : error,
                                    "Cannot connect to the sound server"));
  }
  if (pa_threaded_mainloop_start(loop_) < 0) {
    fail(PulseError(PulseError::Code::connectionFailed, "Cannot start the sound client's event loop"));
  }

  auto deadline = std::chrono::steady_clock::now() + timeout_;
  std::optional<PulseError> error;
  for (;;) {
    pa_context_state_t state;
    int errnum;
    {
      LoopLock lock(loop_);
      state = pa_context_get_state(context_);
      errnum = pa_context_errno(context_);
    }
    if (state == PA_CONTEXT_READY) {
      LoopLock lock(loop_);
      const char* address = pa_context_get_server(context_);
      serverAddress_ = address ? address : "";
      break;
    }
    if (!PA_CONTEXT_IS_GOOD(state)) {
      // A failed state with no error number is treated as refused; terminated or bad-state numbers
      // would map to connectionLost, which is renamed connectionFailed because this connection was
      // never ready.
      error = PulseError::fromPulseErrno(errnum == PA_OK ? PA_ERR_CONNECTIONREFUSED : errnum,
                                         "Cannot connect to the sound server");
      if (error->code() == PulseError::Code::connectionLost) {
        error = PulseError(PulseError::Code::connectionFailed, error->what());
      }
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline || givenUp()) {
      error = PulseError(PulseError::Code::timedOut, "The sound server did not answer in time");
      break;
    }
    // Never hold this mutex while taking the loop lock: the state callback takes them the other way.
    std::unique_lock lock(stateMutex_);
    // Waits at most 5 ms; the state callback's notifyAll wakes it earlier, and the short slice
    // still catches the deadline or a raised give-up flag.
    stateCondition_.wait_for(lock, std::chrono::milliseconds(5));
  }
  // The callbacks are detached before disconnecting so that none of them runs with this half-built
  // object, which the throw abandons.
  if (error) {
    {
      LoopLock lock(loop_);
      pa_context_set_state_callback(context_, nullptr, nullptr);
      pa_context_set_subscribe_callback(context_, nullptr, nullptr);
      pa_context_disconnect(context_);
    }
    fail(*error);
  }
  // Only from here on does the state callback report a drop through the termination handler;
  // failures before this point reach the caller as the exception above.
  connected_ = true;

  struct NameQuery : Waiter {
    std::string serverName;
  } query;
  try {
    // perform() requires connected_, hence this query comes after it is set; if it fails,
    // serverName stays empty and the server is taken for PulseAudio.
    perform(
        query,
        [&query](pa_context* context) {
          return pa_context_get_server_info(
              context,
              [](pa_context*, const pa_server_info* info, void* userdata) {
                auto* q = static_cast<NameQuery*>(userdata);
                if (info && info->server_name) q->serverName = info->server_name;
                q->finish(info != nullptr);
              },
              &query);
        },
        "Reading the sound server's name");
  } catch (const PulseError&) {
    // Taken for PulseAudio; a connection that drops is reported by its own handlers.
  }
  // The server's name is searched for "PipeWire"; any other name, or none, leaves
  // servedByPipeWire_ false.
  servedByPipeWire_ = query.serverName.find("PipeWire") != std::string::npos;
}

// Callbacks and timers are removed with the loop locked so that disconnecting reports no
// termination and no timer fires into a destroyed object; the loop is stopped only after the lock
// is released, as libpulse requires.
PulseConnection::~PulseConnection() {
  {
    LoopLock lock(loop_);
    pa_context_set_state_callback(context_, nullptr, nullptr);
    pa_context_set_subscribe_callback(context_, nullptr, nullptr);
    if (sinkPoll_) {
      pa_threaded_mainloop_get_api(loop_)->time_free(sinkPoll_);
      sinkPoll_ = nullptr;
    }
    if (ticker_) {
      pa_threaded_mainloop_get_api(loop_)->time_free(ticker_);
      ticker_ = nullptr;
    }
    pa_context_disconnect(context_);
  }
  pa_threaded_mainloop_stop(loop_);
  pa_context_unref(context_);
  pa_threaded_mainloop_free(loop_);
}

void PulseConnection::contextStateCallback(pa_context* context, void* userdata) {
  auto* self = static_cast<PulseConnection*>(userdata);
  auto state = pa_context_get_state(context);
  // ended_ is exchanged so that the handler runs once even when the context passes through several
  // bad states, for example failed and then terminated.
  if (!PA_CONTEXT_IS_GOOD(state) && self->connected_ && !self->ended_.exchange(true)) {
    self->connected_ = false;
    int error = pa_context_errno(context);
    if (self->terminationHandler_) {
      self->terminationHandler_(
          PulseError(PulseError::Code::connectionLost,
                     std::string("The connection to the sound server was lost: ") +
                         pa_strerror(error == PA_OK ? PA_ERR_CONNECTIONTERMINATED : error)));
    }
  }
  // Wakes all waiters on every state change, good ones included, so the constructor sees READY
  // without waiting out its slice.
  self->notifyAll();
}

void PulseConnection::subscribeCallback(pa_context*, pa_subscription_event_type type, std::uint32_t index,
                                        void* userdata) {
  auto* self = static_cast<PulseConnection*>(userdata);
  // Removal fires the watch's handler at once; a change only starts a sink query, whose answer
  // decides whether the stream moved.
  if ((type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) == PA_SUBSCRIPTION_EVENT_SINK_INPUT) {
    const auto kind = type & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
    // Handlers may unwatch themselves: collect them first.
    std::vector<std::function<void()>> due;
    std::vector<std::uint64_t> changed;
    for (const auto& [key, watch] : self->sinkInputWatches_) {
      if (watch.sinkInput != index) continue;
      if (kind == PA_SUBSCRIPTION_EVENT_REMOVE) {
        due.push_back(watch.handler);
      } else if (kind == PA_SUBSCRIPTION_EVENT_CHANGE) {
        changed.push_back(key);  // perhaps moved: ask where it plays now
      }
    }
    // Handlers run only after the loop over the map ends, because a handler may erase its own
    // watch; querySink looks each key up again, so a watch removed meanwhile is skipped.
    for (auto& handler : due) handler();
    for (auto key : changed) self->querySink(key);
  }
  if ((type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) == PA_SUBSCRIPTION_EVENT_SOURCE &&
      (type & PA_SUBSCRIPTION_EVENT_TYPE_MASK) == PA_SUBSCRIPTION_EVENT_CHANGE) {
    std::vector<std::function<void()>> due;
    for (const auto& [key, watch] : self->sourceWatches_) {
      if (watch.source == index) due.push_back(watch.handler);
    }
    for (auto& handler : due) handler();
  }
  if (!self->changeHandler_) return;
  ChangeEvent event;
  event.index = index;
  switch (type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) {
    case PA_SUBSCRIPTION_EVENT_SINK_INPUT:
      event.facility = ChangeEvent::Facility::sinkInput;
      break;
    case PA_SUBSCRIPTION_EVENT_SOURCE:
      event.facility = ChangeEvent::Facility::source;
      break;
    case PA_SUBSCRIPTION_EVENT_SINK:
      event.facility = ChangeEvent::Facility::sink;
      break;
    case PA_SUBSCRIPTION_EVENT_SERVER:
      event.facility = ChangeEvent::Facility::server;
      break;
    default:
      event.facility = ChangeEvent::Facility::other;
      break;
  }
  switch (type & PA_SUBSCRIPTION_EVENT_TYPE_MASK) {
    case PA_SUBSCRIPTION_EVENT_NEW:
      event.kind = ChangeEvent::Kind::added;
      break;
    case PA_SUBSCRIPTION_EVENT_REMOVE:
      event.kind = ChangeEvent::Kind::removed;
      break;
    // Any type other than new or remove, change included, is reported as changed.
    default:
      event.kind = ChangeEvent::Kind::changed;
      break;
  }
  self->changeHandler_(event);
}

void PulseConnection::notifyAll() {
  std::lock_guard lock(stateMutex_);
  stateCondition_.notify_all();
}

void PulseConnection::checkThread(const std::string& what) const {
  // On the loop's own thread, taking the loop lock or waiting for an answer would block the very
  // thread that must deliver it.
  if (pa_threaded_mainloop_in_thread(loop_)) {
    throw PulseError(PulseError::Code::wrongThread, what + ": called on the sound client's own thread");
  }
}

void PulseConnection::withLock(const std::function<void(pa_context*)>& work) {
  checkThread("Sound server request");
  LoopLock lock(loop_);
  work(context_);
}

void PulseConnection::setTerminationHandler(std::function<void(const PulseError&)> handler) {
  checkThread("Setting the termination handler");
  LoopLock lock(loop_);
  terminationHandler_ = std::move(handler);
}

void PulseConnection::setChangeHandler(std::function<void(const ChangeEvent&)> handler) {
  checkThread("Setting the change handler");
  LoopLock lock(loop_);
  changeHandler_ = std::move(handler);
}

std::uint64_t PulseConnection::watchSinkInput(std::uint32_t index, std::function<void()> handler) {
  // Sink-input and source watches draw keys from one counter, starting at 1, so no key is shared
  // between the two maps.
  const std::uint64_t key = nextWatchKey_++;
  sinkInputWatches_.emplace(key, SinkInputWatch{index, std::nullopt, std::move(handler)});
  // The first answer records the sink the stream plays to now; later answers are compared with it.
  querySink(key);  // where it plays now
  // PipeWire's pulse server announces no change when a playback stream moves: it is asked for, while
  // anything is watched.
  if (!sinkPoll_) {
    // A single timer serves every watch; it frees itself once no sink-input watch remains, and the
    // next watch creates it again.
    sinkPoll_ = pa_context_rttime_new(context_, pa_rtclock_now() + sinkPollMicroseconds,
                                      &PulseConnection::sinkPollCallback, this);
  }
  return key;
}

void PulseConnection::sinkPollCallback(pa_mainloop_api* api, pa_time_event* event, const struct timeval*,
                                       void* userdata) {
  auto* self = static_cast<PulseConnection*>(userdata);
  if (self->sinkInputWatches_.empty()) {
    api->time_free(event);
    self->sinkPoll_ = nullptr;
    return;
  }
  std::vector<std::uint64_t> keys;
  for (const auto& [key, watch] : self->sinkInputWatches_) keys.push_back(key);
  for (auto key : keys) self->querySink(key);
  // Re-armed 250 ms from now, so polling repeats for as long as any watch exists.
  pa_context_rttime_restart(self->context_, event, pa_rtclock_now() + sinkPollMicroseconds);
}

void PulseConnection::setTicker(std::chrono::milliseconds interval, std::function<void()> handler) {
  checkThread("Setting the ticker");
  LoopLock lock(loop_);
  tickHandler_ = std::move(handler);
  // The interval is clamped to at least 1 ms and turned into microseconds: 0 ms gives 1000 µs, 20
  // ms gives 20000 µs.
  tickMicroseconds_ = static_cast<std::uint64_t>(std::max<std::int64_t>(interval.count(), 1)) * 1000;
  // Replacing the timer restarts the count, so the first tick of a new interval comes one full
  // interval after this call.
  if (ticker_) {
    pa_threaded_mainloop_get_api(loop_)->time_free(ticker_);
    ticker_ = nullptr;
  }
  if (tickHandler_) {
    ticker_ = pa_context_rttime_new(context_, pa_rtclock_now() + tickMicroseconds_,
                                    &PulseConnection::tickCallback, this);
  }
}

void PulseConnection::tickCallback(pa_mainloop_api*, pa_time_event* event, const struct timeval*,
                                   void* userdata) {
  auto* self = static_cast<PulseConnection*>(userdata);
  // Re-armed before the handler runs, so the period is measured from when the timer fired; being a
  // local timer, it ticks whether or not the server answers.
  pa_context_rttime_restart(self->context_, event, pa_rtclock_now() + self->tickMicroseconds_);
  if (self->tickHandler_) self->tickHandler_();
}

void PulseConnection::unwatchSinkInput(std::uint64_t key) {
  sinkInputWatches_.erase(key);
}

std::uint64_t PulseConnection::watchSource(std::uint32_t index, std::function<void()> handler) {
  const std::uint64_t key = nextWatchKey_++;
  sourceWatches_.emplace(key, SourceWatch{index, std::move(handler)});
  return key;
}

void PulseConnection::unwatchSource(std::uint64_t key) {
  sourceWatches_.erase(key);
}

void PulseConnection::querySink(std::uint64_t key) {
  auto watch = sinkInputWatches_.find(key);
  if (watch == sinkInputWatches_.end()) return;
  // The query is owned by sinkQueries_, keyed by its own address, so the answer's callback can
  // find and free it; if no operation starts, the unique_ptr frees it here.
  auto query = std::make_unique<SinkQuery>(SinkQuery{this, key});
  pa_operation* operation = pa_context_get_sink_input_info(
      context_, watch->second.sinkInput, &PulseConnection::sinkInputInfoCallback, query.get());
  if (!operation) return;  // the connection is going; its end is reported by itself
  pa_operation_unref(operation);
  SinkQuery* raw = query.get();
  sinkQueries_.emplace(raw, std::move(query));
}

void PulseConnection::sinkInputInfoCallback(pa_context*, const pa_sink_input_info* info, int eol,
                                            void* userdata) {
  auto* query = static_cast<SinkQuery*>(userdata);
  PulseConnection* self = query->connection;
  // libpulse ends each answer with a call carrying eol set, or reports an error with no info;
  // either way this query is finished and freed.
  if (eol != 0 || !info) {
    self->sinkQueries_.erase(query);  // the answer is complete (or the stream is gone: its removal says so)
    return;
  }
  auto watch = self->sinkInputWatches_.find(query->key);
  // A stream being moved reports PA_INVALID_INDEX as its sink; such an answer neither records nor
  // compares anything.
  if (watch == self->sinkInputWatches_.end() || info->sink == PA_INVALID_INDEX) return;  // between sinks
  if (!watch->second.sink) {
    watch->second.sink = info->sink;
  } else if (*watch->second.sink != info->sink) {
    // Moved. PulseAudio ends the monitor of a moved stream by itself; PipeWire keeps it open but silent.
    auto handler = watch->second.handler;
    handler();
  }
}

void PulseConnection::subscribe() {
  Waiter waiter;
  perform(
      waiter,
      [&waiter](pa_context* context) {
        // Only these four facilities are subscribed, matching the facilities the change event
        // names.
        auto mask = static_cast<pa_subscription_mask_t>(
            PA_SUBSCRIPTION_MASK_SINK_INPUT | PA_SUBSCRIPTION_MASK_SOURCE | PA_SUBSCRIPTION_MASK_SINK |
            PA_SUBSCRIPTION_MASK_SERVER);
        return pa_context_subscribe(
            context, mask,
            [](pa_context*, int success, void* userdata) {
              static_cast<Waiter*>(userdata)->finish(success != 0);
            },
            &waiter);
      },
      "Subscribing to the sound server's changes");
}

void PulseConnection::perform(Waiter& waiter, const std::function<pa_operation*(pa_context*)>& start,
                              const std::string& what) {
  // The request starts under the loop lock, and the wait happens with the lock released, so the
  // event thread can run the callback that finishes the waiter.
  checkThread(what);
  pa_operation* operation = nullptr;
  {
    LoopLock lock(loop_);
    if (!connected_)
      throw PulseError(PulseError::Code::connectionLost, what + ": not connected to the sound server");
    operation = start(context_);
    if (!operation) throw PulseError::fromPulseErrno(pa_context_errno(context_), what);
  }
  // The deadline counts from after the request was issued; with the default 3000 ms it spans up to
  // 60 slices of 50 ms.
  auto deadline = std::chrono::steady_clock::now() + timeout_;
  bool finished = false;
  bool lost = false;
  {
    std::unique_lock lock(waiter.mutex);
    while (!waiter.done) {
      if (!connected_) {
        lost = true;
        break;
      }
      if (std::chrono::steady_clock::now() >= deadline || givenUp()) break;
      // Waiting in 50 ms slices notices a dropped connection or a raised give-up flag, since
      // neither notifies this waiter.
      waiter.condition.wait_for(lock, pollSlice);
    }
    finished = waiter.done;
  }
  int error = PA_OK;
  {
    LoopLock lock(loop_);
    // An unfinished operation is cancelled so that its callback never runs later with the waiter,
    // which lives on the caller's stack.
    if (!finished) pa_operation_cancel(operation);
    pa_operation_unref(operation);
    error = pa_context_errno(context_);
  }
  // A lost connection takes precedence over the timeout when the waiter was left unfinished.
  if (!finished && lost)
    throw PulseError(PulseError::Code::connectionLost, what + ": the sound server went away");
  if (!finished)
    throw PulseError(PulseError::Code::timedOut, what + ": the sound server did not answer in time");
  // A refusal without an error number is reported as PA_ERR_UNKNOWN, which fromPulseErrno turns
  // into operationFailed.
  if (waiter.failed) throw PulseError::fromPulseErrno(error == PA_OK ? PA_ERR_UNKNOWN : error, what);
}

}  // namespace capture
