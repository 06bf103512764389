/*
 * Each path that ends a stream first swaps in the next session under the state's mutex and only
 * then ends the old stream, outside the lock.
 */
#include "Sonarch/ASR/ProgressEmitter.hpp"

#include <algorithm>
#include <cmath>

namespace Sonarch {

ProgressEmitter::Stream ProgressEmitter::startSessionLocked(const std::shared_ptr<State>& state) {
  // Returns an existing stream unchanged, so repeated ensureSession calls hand out the same
  // stream.
  if (state->stream) return state->stream;
  auto stream = std::make_shared<foundation::Channel<double>>();  // unbounded
  state->stream = stream;
  state->isActive = true;
  stream->send(0.0);
  // Any end of the stream that the emitter did not make itself (a consumer's cancellation) prepares the
  // next session. The handler holds neither the emitter's state nor the stream strongly.
  std::weak_ptr<State> weakState = state;
  // This raw pointer only identifies the stream; it is compared and never dereferenced.
  const auto* ended = stream.get();
  stream->setTerminationHandler([weakState, ended] {
    const auto alive = weakState.lock();
    if (!alive) return;
    std::lock_guard lock(alive->mutex);
    // Streams the emitter ends itself have already been replaced in state->stream by then, so this
    // check turns the handler into a no-op for them.
    if (alive->stream.get() != ended) return;
    alive->stream.reset();
    alive->isActive = false;
    startSessionLocked(alive);
  });
  return stream;
}

ProgressEmitter::Stream ProgressEmitter::takeAndPrepareNextSessionLocked(
    const std::shared_ptr<State>& state) {
  auto old = std::move(state->stream);
  state->stream.reset();
  state->isActive = false;
  startSessionLocked(state);
  return old;
}

ProgressEmitter::Stream ProgressEmitter::ensureSession() {
  std::lock_guard lock(state_->mutex);
  return startSessionLocked(state_);
}

void ProgressEmitter::report(double progress) {
  std::lock_guard lock(state_->mutex);
  // Before the first ensureSession there is no stream, so early reports are dropped.
  if (!state_->isActive || !state_->stream) return;
  state_->stream->send(std::isnan(progress) ? progress : std::clamp(progress, 0.0, 1.0));
}

void ProgressEmitter::finishSession() {
  Stream ended;
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->isActive) {
      startSessionLocked(state_);
      return;
    }
    ended = takeAndPrepareNextSessionLocked(state_);
  }
  if (ended) {
    ended->send(1.0);
    ended->finish();
  }
}

void ProgressEmitter::failSession(std::exception_ptr error) {
  Stream ended;
  {
    std::lock_guard lock(state_->mutex);
    // When no session was ever started there is nothing to fail, and no session is started.
    if (!state_->stream) return;
    ended = takeAndPrepareNextSessionLocked(state_);
  }
  ended->finish(error);
}

}  // namespace Sonarch
