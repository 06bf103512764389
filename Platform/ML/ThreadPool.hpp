#pragma once
// The process-wide pool of compute threads the model runtime runs its kernels on.
//
// Its size is fixed on first use: setThreadCount() before any model runs (default: the environment variable
// TONWICK_ML_THREADS when set, else the machine's cores).
// parallelFor may be called from any thread, concurrently, and from inside a task: the caller always works
// on its own loop too, so nested or concurrent loops cannot starve. OpenBLAS is kept single-threaded; the
// runtime splits work itself.

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>

namespace ml {

// Processor time the calling thread has used, in nanoseconds (profiles and pool statistics).
std::int64_t threadCpuNanos();

class ThreadPool {
 public:
  // The shared pool (created on first call).
  static ThreadPool& shared();
  // Sets the size of the shared pool; only has an effect before the pool is first used. Returns whether it
  // took effect. 0 = the machine's cores.
  static bool setThreadCount(std::size_t threads);
  // Threads including the caller.
  std::size_t threadCount() const;

  // Runs body(begin, end) over [0, count) split into chunks of at least `grain` items, on at most the
  // current thread limit's threads. Returns when every chunk is done; rethrows the first exception.
  void parallelFor(std::int64_t count, std::int64_t grain,
                   const std::function<void(std::int64_t, std::int64_t)>& body);

  // What the pool did since the last reset, counted only while TONWICK_ML_PROFILE is set (for benchmarks and
  // profiles: the cost of handing work out, and how much of the threads' time it used).
  struct Statistics {
    std::int64_t parallelLoops = 0;  // loops handed to other threads (a fork and a join each)
    std::int64_t chunks = 0;         // pieces run by any thread in those loops
    double loopSeconds = 0;          // wall time from fork to join, summed over the loops
    double busySeconds = 0;          // wall time threads spent running chunks, summed over threads
    double busyCpuSeconds = 0;       // CPU time threads spent running chunks (without time slices lost to
                                     // other processes)
  };
  static bool counting();
  Statistics statistics() const;
  void resetStatistics();

  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

 private:
  explicit ThreadPool(std::size_t threads);
  struct State;
  State* state_;
};

// Limits the threads parallelFor uses for work started on this thread while the object lives (nests; the
// tighter limit wins); the chunks of such a loop run under the same limit on whichever pool thread takes
// them. ScopedThreadLimit(1) runs everything on the calling thread; 0 adds no limit.
class ScopedThreadLimit {
 public:
  explicit ScopedThreadLimit(std::size_t threads);
  ~ScopedThreadLimit();
  ScopedThreadLimit(const ScopedThreadLimit&) = delete;
  ScopedThreadLimit& operator=(const ScopedThreadLimit&) = delete;
  // The limit in force on this thread (0 = none), a shared one (below) included.
  static std::size_t current();

 private:
  std::size_t previous_;
};

// Limits the threads parallelFor uses for work started on this thread, while the object lives, to what
// `limit` holds when each loop starts (0 = no limit of its own; a ScopedThreadLimit in force still applies,
// the tighter wins). Another thread may change `limit` meanwhile: stages of a pipeline hand threads to each
// other (a recording's encoder takes every thread while its decoder waits, all but one while it decodes).
// A loop's chunks keep the limit it started with. Only one shared limit is in force on a thread at a time.
class ScopedSharedThreadLimit {
 public:
  explicit ScopedSharedThreadLimit(const std::atomic<std::size_t>& limit);
  ~ScopedSharedThreadLimit();
  ScopedSharedThreadLimit(const ScopedSharedThreadLimit&) = delete;
  ScopedSharedThreadLimit& operator=(const ScopedSharedThreadLimit&) = delete;

 private:
  const std::atomic<std::size_t>* previous_;
};

// Whether products started on this thread while the object lives may run on the core's matrix unit, at a
// precision a little below float32's (Onnx/Kernels/MatrixUnit.hpp): set for a model that may use an
// accelerator, off by default. The chunks of a loop keep the setting of the thread that started it.
class ScopedMatrixUnit {
 public:
  explicit ScopedMatrixUnit(bool allowed);
  ~ScopedMatrixUnit();
  ScopedMatrixUnit(const ScopedMatrixUnit&) = delete;
  ScopedMatrixUnit& operator=(const ScopedMatrixUnit&) = delete;
  // The setting in force on this thread.
  static bool allowed();

 private:
  bool previous_;
};

// Convenience: ThreadPool::shared().parallelFor(...).
inline void parallelFor(std::int64_t count, std::int64_t grain,
                        const std::function<void(std::int64_t, std::int64_t)>& body) {
  ThreadPool::shared().parallelFor(count, grain, body);
}

// For memory-bound loops over n elements: split only when the loop is big enough to pay for handing work to
// other threads (a few tens of microseconds of work per chunk), in chunks of at least `minChunk`. Chunks of
// elements (a `minChunk` of 1024 or more) start at multiples of 16, so vector kernels see the same lanes
// however the loop is split, and threads do not write into one cache line.
inline void parallelForElements(std::int64_t count,
                                const std::function<void(std::int64_t, std::int64_t)>& body,
                                std::int64_t minChunk = 1 << 15) {
  if (count < 2 * minChunk) {
    if (count > 0) body(0, count);
    return;
  }
  if (minChunk < 1024) {
    ThreadPool::shared().parallelFor(count, minChunk, body);
    return;
  }
  constexpr std::int64_t align = 16;
  ThreadPool::shared().parallelFor(
      (count + align - 1) / align, minChunk / align,
      [&](std::int64_t begin, std::int64_t end) { body(begin * align, std::min(count, end * align)); });
}

}  // namespace ml
