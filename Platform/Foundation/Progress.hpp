#pragma once
// A unit-count progress that can carry child progresses, each standing for a number of the parent's
// units. Thread-safe: counts may change on any thread; observers run on the thread that made the
// change, outside every lock.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace foundation {

class Progress : public std::enable_shared_from_this<Progress> {
 public:
  static std::shared_ptr<Progress> make(std::int64_t totalUnitCount);

  std::int64_t totalUnitCount() const;
  void setTotalUnitCount(std::int64_t count);
  std::int64_t completedUnitCount() const;
  void setCompletedUnitCount(std::int64_t count);

  // The child's fraction counts for `pendingUnitCount` of this progress's units; when the child
  // finishes, those units are added to the completed count and the child is let go.
  void addChild(const std::shared_ptr<Progress>& child, std::int64_t pendingUnitCount);

  // 0...1; a progress without units is 0 until it has completed units of its own.
  double fractionCompleted() const;
  bool isFinished() const;

  // Cancels this progress and its children.
  void cancel();
  bool isCancelled() const;

  // Called with the new fraction after every change of this progress or of a descendant.
  void setObserver(std::function<void(double)> observer);

  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

 private:
  explicit Progress(std::int64_t total) : total_(total) {}
  void changed();
  void childChanged(const Progress* child);

  struct Child {
    std::shared_ptr<Progress> progress;
    std::int64_t pending;
  };
  mutable std::mutex mutex_;
  std::int64_t total_;
  std::int64_t completed_ = 0;
  bool cancelled_ = false;
  std::vector<Child> children_;
  std::weak_ptr<Progress> parent_;
  std::shared_ptr<std::function<void(double)>> observer_;
};

}  // namespace foundation
