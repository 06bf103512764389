/*
 * Implements a tree of unit-count progresses. Each node guards its counts, children, parent link
 * and observer with its own mutex, copies what it needs and releases the lock before calling into
 * children, the parent or the observer. Changes flow upward: a setter calls changed(), which
 * notifies the observer and then the parent's childChanged(), and that folds a finished child's
 * pending units into the parent's completed count. Cancellation flows downward through cancel().
 */
#include "Platform/Foundation/Progress.hpp"

#include <algorithm>

namespace foundation {

std::shared_ptr<Progress> Progress::make(std::int64_t totalUnitCount) {
  // Uses new because the constructor is private; ownership by a shared_ptr is required for
  // weak_from_this in addChild.
  return std::shared_ptr<Progress>(new Progress(totalUnitCount));
}

std::int64_t Progress::totalUnitCount() const {
  std::lock_guard lock(mutex_);
  return total_;
}

void Progress::setTotalUnitCount(std::int64_t count) {
  {
    std::lock_guard lock(mutex_);
    total_ = count;
  }
  changed();
}

std::int64_t Progress::completedUnitCount() const {
  std::lock_guard lock(mutex_);
  return completed_;
}

void Progress::setCompletedUnitCount(std::int64_t count) {
  {
    std::lock_guard lock(mutex_);
    completed_ = count;
  }
  changed();
}

void Progress::addChild(const std::shared_ptr<Progress>& child, std::int64_t pendingUnitCount) {
  // A null child or the node itself is ignored, since a node must not become its own parent.
  if (!child || child.get() == this) return;
  bool cancelled;
  {
    std::lock_guard lock(mutex_);
    children_.push_back({child, pendingUnitCount});
    cancelled = cancelled_;
  }
  {
    std::lock_guard lock(child->mutex_);
    child->parent_ = weak_from_this();
  }
  // A child added to a parent that is already cancelled is cancelled at once.
  if (cancelled) child->cancel();
  childChanged(child.get());
}

double Progress::fractionCompleted() const {
  std::vector<Child> children;
  std::int64_t total, completed;
  {
    std::lock_guard lock(mutex_);
    children = children_;
    total = total_;
    completed = completed_;
  }
  // With no total, for example total 0 and completed 3, the result is 1.0, and it is 0.0 when
  // nothing is completed; children are not consulted.
  if (total <= 0) return completed > 0 ? 1.0 : 0.0;
  double units = static_cast<double>(completed);
  // Total 10, completed 4 and one half-done child with 4 pending units give (4 + 0.5 * 4) / 10 =
  // 0.6; the clamp caps counts above the total.
  for (const auto& c : children) units += c.progress->fractionCompleted() * static_cast<double>(c.pending);
  return std::clamp(units / static_cast<double>(total), 0.0, 1.0);
}

bool Progress::isFinished() const {
  std::lock_guard lock(mutex_);
  return total_ > 0 && completed_ >= total_;
}

void Progress::cancel() {
  std::vector<Child> children;
  {
    std::lock_guard lock(mutex_);
    if (cancelled_) return;
    cancelled_ = true;
    children = children_;
  }
  // Children are cancelled outside the lock, and the early return makes repeated calls do nothing.
  for (auto& c : children) c.progress->cancel();
}

bool Progress::isCancelled() const {
  std::lock_guard lock(mutex_);
  return cancelled_;
}

void Progress::setObserver(std::function<void(double)> observer) {
  std::lock_guard lock(mutex_);
  // Kept behind a shared_ptr so changed() can copy it under the lock and call it unlocked, even if
  // it is replaced meanwhile.
  observer_ = observer ? std::make_shared<std::function<void(double)>>(std::move(observer)) : nullptr;
}

void Progress::changed() {
  std::shared_ptr<std::function<void(double)>> observer;
  std::shared_ptr<Progress> parent;
  {
    std::lock_guard lock(mutex_);
    observer = observer_;
    parent = parent_.lock();
  }
  if (observer) (*observer)(fractionCompleted());
  if (parent) parent->childChanged(this);
}

void Progress::childChanged(const Progress* child) {
  // A finished child is removed only once, and its pending units move into completed_, so the
  // fraction stays the same when the child is let go.
  if (child->isFinished()) {
    std::lock_guard lock(mutex_);
    auto it = std::find_if(children_.begin(), children_.end(),
                           [&](const Child& c) { return c.progress.get() == child; });
    if (it != children_.end()) {
      completed_ += it->pending;
      children_.erase(it);
    }
  }
  changed();
}

}  // namespace foundation
