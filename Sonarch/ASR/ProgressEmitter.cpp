#include "Sonarch/ASR/ProgressEmitter.hpp"

#include <algorithm>
#include <cmath>

namespace Sonarch {

ProgressEmitter::Stream ProgressEmitter::startSessionLocked() {
  if (stream_) return stream_;
  stream_ = std::make_shared<foundation::Channel<double>>();  // unbounded
  isActive_ = true;
  stream_->send(0.0);
  return stream_;
}

void ProgressEmitter::prepareNextSessionLocked() {
  stream_.reset();
  isActive_ = false;
  startSessionLocked();
}

ProgressEmitter::Stream ProgressEmitter::ensureSession() {
  std::lock_guard lock(mutex_);
  return startSessionLocked();
}

void ProgressEmitter::report(double progress) {
  std::lock_guard lock(mutex_);
  if (!isActive_ || !stream_) return;
  stream_->send(std::isnan(progress) ? progress : std::clamp(progress, 0.0, 1.0));
}

void ProgressEmitter::finishSession() {
  std::lock_guard lock(mutex_);
  if (!isActive_) {
    startSessionLocked();
    return;
  }
  if (stream_) {
    stream_->send(1.0);
    stream_->finish();
  }
  prepareNextSessionLocked();
}

void ProgressEmitter::failSession(std::exception_ptr error) {
  std::lock_guard lock(mutex_);
  if (!stream_) return;
  stream_->finish(error);
  prepareNextSessionLocked();
}

}  // namespace Sonarch
