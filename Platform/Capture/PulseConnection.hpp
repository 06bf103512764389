#pragma once
// One connection to the sound server on its own event thread (a libpulse threaded main loop).
// Shared by a PulseClient and the record streams it opened, so it lives as long as the last of them.
// Callbacks given to it run on the event thread with the loop locked: they must not call blocking
// operations of the client (those throw PulseError::wrongThread there).

#include <pulse/def.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "Platform/Capture/ChangeEvent.hpp"
#include "Platform/Capture/PulseError.hpp"

struct pa_context;
struct pa_sink_input_info;
struct pa_mainloop_api;
struct pa_time_event;
struct timeval;
struct pa_operation;
struct pa_threaded_mainloop;

namespace capture {

class PulseConnection {
 public:
  // Once set, a flag that its owner raises when it no longer waits for the server: every wait of this
  // connection (connecting, an operation, a stream's start) then gives up at once, as if timed out.
  using GiveUp = std::shared_ptr<const std::atomic<bool>>;

  // Connects (never starts a server) and waits until the connection is ready.
  PulseConnection(const std::string& clientName, const std::optional<std::string>& server,
                  std::chrono::milliseconds timeout, GiveUp giveUp = nullptr);
  ~PulseConnection();
  PulseConnection(const PulseConnection&) = delete;
  PulseConnection& operator=(const PulseConnection&) = delete;

  // A finished-or-not flag that an operation's callback sets on the event thread.
  struct Waiter {
    std::mutex mutex;
    std::condition_variable condition;
    bool done = false;
    bool failed = false;
    void finish(bool ok) {
      std::lock_guard lock(mutex);
      done = true;
      failed = !ok;
      condition.notify_all();
    }
  };

  // Starts an operation under the loop lock and waits (unlocked) for its callback to finish the waiter,
  // the connection to drop, or the timeout (which cancels it). Throws PulseError.
  void perform(Waiter& waiter, const std::function<pa_operation*(pa_context*)>& start,
               const std::string& what);

  // Runs the function with the loop locked (for set-up of streams). Throws wrongThread on the event thread.
  void withLock(const std::function<void(pa_context*)>& work);
  pa_threaded_mainloop* loop() const { return loop_; }
  pa_context* context() const { return context_; }
  bool isConnected() const { return connected_; }
  // The server this connection reached (as libpulse names it), for further connections to the same one.
  const std::string& serverAddress() const { return serverAddress_; }
  std::chrono::milliseconds timeout() const { return timeout_; }
  const GiveUp& giveUp() const { return giveUp_; }
  bool givenUp() const { return giveUp_ && giveUp_->load(); }
  // Wakes every waiter (used by streams waiting for their own state).
  void notifyAll();
  // Called (on the event thread) when a ready connection fails or ends.
  void setTerminationHandler(std::function<void(const PulseError&)> handler);
  // Called (on the event thread) for each change of sink inputs, sources, sinks or the server.
  void setChangeHandler(std::function<void(const ChangeEvent&)> handler);
  void subscribe();
  // Calls the handler (on the event thread, loop locked) when the playback stream with this index goes
  // away or moves to another sink than the one it plays to now. Call with the loop locked (inside withLock
  // or on the event thread); returns a key for unwatch.
  std::uint64_t watchSinkInput(std::uint32_t index, std::function<void()> handler);
  // Forgets a watch; call with the loop locked.
  void unwatchSinkInput(std::uint64_t key);
  // Calls the handler (on the event thread, loop locked) on each change of the source with this index.
  // Needs subscribe(); call with the loop locked; returns a key for unwatchSource.
  std::uint64_t watchSource(std::uint32_t index, std::function<void()> handler);
  void unwatchSource(std::uint64_t key);
  // Calls the handler (on the event thread, loop locked) every `interval`, until it is replaced; an empty
  // handler stops it. Not on the event thread.
  void setTicker(std::chrono::milliseconds interval, std::function<void()> handler);
  // Whether the server is PipeWire's pulse server rather than PulseAudio itself.
  bool servedByPipeWire() const { return servedByPipeWire_; }

  std::mutex& stateMutex() { return stateMutex_; }
  std::condition_variable& stateCondition() { return stateCondition_; }

 private:
  static void contextStateCallback(pa_context* context, void* userdata);
  static void subscribeCallback(pa_context* context, pa_subscription_event_type type, std::uint32_t index,
                                void* userdata);
  void checkThread(const std::string& what) const;

  std::string serverAddress_;
  bool servedByPipeWire_ = false;
  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  std::chrono::milliseconds timeout_;
  GiveUp giveUp_;
  std::atomic<bool> connected_{false};
  std::atomic<bool> ended_{false};
  std::mutex stateMutex_;
  std::condition_variable stateCondition_;
  std::function<void(const PulseError&)> terminationHandler_;
  std::function<void(const ChangeEvent&)> changeHandler_;
  struct SinkInputWatch {
    std::uint32_t sinkInput;
    std::optional<std::uint32_t> sink;  // where it played when first asked
    std::function<void()> handler;
  };
  // A sink query in flight for one watch; the server's answer comes on the event thread.
  struct SinkQuery {
    PulseConnection* connection;
    std::uint64_t key;
  };
  static void sinkInputInfoCallback(pa_context* context, const pa_sink_input_info* info, int eol,
                                    void* userdata);
  void querySink(std::uint64_t key);
  static void sinkPollCallback(pa_mainloop_api* api, pa_time_event* event, const struct timeval* time,
                               void* userdata);
  static constexpr std::uint64_t sinkPollMicroseconds = 250'000;
  static void tickCallback(pa_mainloop_api* api, pa_time_event* event, const struct timeval* time,
                           void* userdata);
  pa_time_event* ticker_ = nullptr;
  std::uint64_t tickMicroseconds_ = 0;
  std::function<void()> tickHandler_;
  pa_time_event* sinkPoll_ = nullptr;  // asks where watched streams play, while there are any
  // Touched only with the loop locked.
  std::map<std::uint64_t, SinkInputWatch> sinkInputWatches_;
  std::map<SinkQuery*, std::unique_ptr<SinkQuery>> sinkQueries_;
  struct SourceWatch {
    std::uint32_t source;
    std::function<void()> handler;
  };
  std::map<std::uint64_t, SourceWatch> sourceWatches_;
  std::uint64_t nextWatchKey_ = 1;
};

}  // namespace capture
