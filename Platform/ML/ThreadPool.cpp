#include "Platform/ML/ThreadPool.hpp"

#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define TONWICK_PAUSE() _mm_pause()
#else
#define TONWICK_PAUSE() std::this_thread::yield()
#endif

extern "C" void openblas_set_num_threads(int);

namespace ml {

std::int64_t threadCpuNanos() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return std::int64_t(t.tv_sec) * 1000000000 + t.tv_nsec;
}

namespace {

// How long a thread that ran out of work keeps looking before it sleeps (pause instructions, a few tens of
// microseconds): a model runs one parallel operator after another, each shorter than a sleep and a wake-up.
constexpr int kSpinRounds = 2000;

// Statistics (TONWICK_ML_PROFILE), in nanoseconds.
const bool countingEnabled = std::getenv("TONWICK_ML_PROFILE") != nullptr;
std::atomic<std::int64_t> countedLoops{0}, countedChunks{0}, loopNanos{0}, busyNanos{0}, busyCpuNanos{0};

std::int64_t wallNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

thread_local std::size_t threadLimit = 0;
// A limit another thread may change (ScopedSharedThreadLimit), read when a loop starts; null when none.
thread_local const std::atomic<std::size_t>* sharedLimit = nullptr;

// The limit in force on this thread: the tighter of both (0 = none).
std::size_t effectiveLimit() {
  std::size_t limit = threadLimit;
  if (sharedLimit) {
    const std::size_t shared = sharedLimit->load(std::memory_order_relaxed);
    if (shared) limit = limit ? std::min(limit, shared) : shared;
  }
  return limit;
}
thread_local bool insidePoolTask = false;
// Whether products started on this thread may run at reduced precision on the core's matrix unit
// (ScopedMatrixUnit).
thread_local bool matrixUnitAllowed = false;

std::mutex configurationMutex;
std::size_t configuredThreads = 0;
std::atomic<ThreadPool*> sharedPool{nullptr};

// One parallel loop: chunks are claimed by an atomic counter by whoever helps.
struct Loop {
  std::int64_t count = 0;
  std::int64_t chunk = 1;
  std::int64_t chunks = 0;
  // The thread limit of the thread that started the loop: kernels nested in its chunks split their work
  // the same way on whichever thread runs them, so results do not depend on who claimed which chunk.
  std::size_t limit = 0;
  // The matrix-unit setting of that thread, likewise.
  bool matrixUnit = false;
  const std::function<void(std::int64_t, std::int64_t)>* body = nullptr;
  std::atomic<std::int64_t> next{0};
  std::atomic<std::int64_t> done{0};
  std::mutex mutex;
  std::condition_variable finished;
  std::exception_ptr error;

  // Adds what this thread ran since `wall`/`cpu` to the statistics. A helper may add its share just after
  // the caller's loop returned.
  static void flush(std::int64_t ran, std::int64_t wall, std::int64_t cpu) {
    countedChunks.fetch_add(ran, std::memory_order_relaxed);
    busyNanos.fetch_add(wallNanos() - wall, std::memory_order_relaxed);
    busyCpuNanos.fetch_add(threadCpuNanos() - cpu, std::memory_order_relaxed);
  }

  // Runs chunks until none are left. Returns after the last chunk it ran.
  void work() {
    const bool wasInside = insidePoolTask;
    const std::size_t previousLimit = threadLimit;
    const auto* previousShared = sharedLimit;
    const bool previousMatrixUnit = matrixUnitAllowed;
    insidePoolTask = true;
    threadLimit = limit;
    matrixUnitAllowed = matrixUnit;
    sharedLimit = nullptr;  // the loop's limit was fixed when it started
    std::int64_t ran = 0, wall = 0, cpu = 0;
    if (countingEnabled) {
      wall = wallNanos();
      cpu = threadCpuNanos();
    }
    while (true) {
      const std::int64_t c = next.fetch_add(1, std::memory_order_relaxed);
      if (c >= chunks) break;
      const std::int64_t begin = c * chunk, end = std::min(count, begin + chunk);
      try {
        (*body)(begin, end);
      } catch (...) {
        std::lock_guard lock(mutex);
        if (!error) error = std::current_exception();
      }
      ++ran;
      if (done.fetch_add(1, std::memory_order_acq_rel) + 1 == chunks) {
        std::lock_guard lock(mutex);
        finished.notify_all();
      }
    }
    if (countingEnabled) flush(ran, wall, cpu);
    insidePoolTask = wasInside;
    threadLimit = previousLimit;
    sharedLimit = previousShared;
    matrixUnitAllowed = previousMatrixUnit;
  }
};

}  // namespace

struct ThreadPool::State {
  std::size_t threads = 1;
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<std::shared_ptr<Loop>> loops;  // one entry per helper requested
  std::atomic<std::size_t> queued{0};       // loops.size(), read without the lock by spinning workers
  bool stopping = false;
  std::vector<std::thread> workers;
};

ThreadPool& ThreadPool::shared() {
  ThreadPool* pool = sharedPool.load(std::memory_order_acquire);
  if (pool) return *pool;
  std::lock_guard lock(configurationMutex);
  pool = sharedPool.load(std::memory_order_relaxed);
  if (!pool) {
    // Explicit setting, else TONWICK_ML_THREADS, else the machine's cores.
    std::size_t n = configuredThreads;
    if (!n)
      if (const char* env = std::getenv("TONWICK_ML_THREADS"))
        n = static_cast<std::size_t>(std::max(0L, std::strtol(env, nullptr, 10)));
    if (!n) n = std::max(1u, std::thread::hardware_concurrency());
    // Deliberately never destroyed: worker threads must outlive every static that might still run a model.
    pool = new ThreadPool(n);  // NOLINT(cppcoreguidelines-owning-memory)
    sharedPool.store(pool, std::memory_order_release);
  }
  return *pool;
}

bool ThreadPool::setThreadCount(std::size_t threads) {
  std::lock_guard lock(configurationMutex);
  if (sharedPool.load()) return false;
  configuredThreads = threads;
  return true;
}

ThreadPool::ThreadPool(std::size_t threads) : state_(new State) {
  openblas_set_num_threads(1);
  state_->threads = std::max<std::size_t>(1, threads);
  for (std::size_t i = 1; i < state_->threads; ++i) {
    state_->workers.emplace_back([s = state_] {
      const auto take = [&] {
        std::shared_ptr<Loop> loop = std::move(s->loops.front());
        s->loops.pop_front();
        s->queued.store(s->loops.size(), std::memory_order_relaxed);
        return loop;
      };
      while (true) {
        std::shared_ptr<Loop> loop;
        // While looking, the lock is only tried: the threads that all see a new loop at once would otherwise
        // queue on it in the kernel and start one after another.
        for (int spin = 0; spin < kSpinRounds && !loop; ++spin) {
          if (s->queued.load(std::memory_order_relaxed) && s->mutex.try_lock()) {
            const std::lock_guard lock(s->mutex, std::adopt_lock);
            if (s->stopping) return;
            if (!s->loops.empty()) loop = take();
          } else {
            TONWICK_PAUSE();
          }
        }
        if (!loop) {
          std::unique_lock lock(s->mutex);
          s->wake.wait(lock, [&] { return s->stopping || !s->loops.empty(); });
          if (s->stopping) return;
          loop = take();
        }
        loop->work();
      }
    });
  }
}

ThreadPool::~ThreadPool() {
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
  }
  state_->wake.notify_all();
  for (auto& t : state_->workers) t.join();
  delete state_;
}

std::size_t ThreadPool::threadCount() const {
  return state_->threads;
}

void ThreadPool::parallelFor(std::int64_t count, std::int64_t grain,
                             const std::function<void(std::int64_t, std::int64_t)>& body) {
  if (count <= 0) return;
  grain = std::max<std::int64_t>(1, grain);
  std::size_t threads = state_->threads;
  const std::size_t limit = effectiveLimit();
  if (limit) threads = std::min(threads, limit);
  const std::int64_t maxChunks = (count + grain - 1) / grain;
  if (threads <= 1 || maxChunks <= 1) {
    if (!sharedLimit) {
      body(0, count);
      return;
    }
    // Work nested in the body keeps the limit this loop started with, as in a loop's chunks.
    struct Fixed {
      const std::atomic<std::size_t>* shared = sharedLimit;
      std::size_t limit = threadLimit;
      ~Fixed() {
        sharedLimit = shared;
        threadLimit = limit;
      }
    } restore;
    sharedLimit = nullptr;
    threadLimit = limit;
    body(0, count);
    return;
  }
  const std::int64_t forked = countingEnabled ? wallNanos() : 0;
  auto loop = std::make_shared<Loop>();
  loop->count = count;
  // A few chunks per thread balance uneven work without much claiming overhead.
  const std::int64_t wanted = std::min<std::int64_t>(maxChunks, static_cast<std::int64_t>(threads) * 4);
  loop->chunk = (count + wanted - 1) / wanted;
  loop->chunks = (count + loop->chunk - 1) / loop->chunk;
  loop->body = &body;
  loop->limit = limit;
  loop->matrixUnit = matrixUnitAllowed;
  const std::size_t helpers = std::min<std::size_t>(threads - 1, static_cast<std::size_t>(loop->chunks - 1));
  {
    std::lock_guard lock(state_->mutex);
    for (std::size_t i = 0; i < helpers; ++i) state_->loops.push_back(loop);
    state_->queued.store(state_->loops.size(), std::memory_order_relaxed);
  }
  if (helpers == 1)
    state_->wake.notify_one();
  else
    state_->wake.notify_all();
  loop->work();
  for (int spin = 0; spin < kSpinRounds && loop->done.load(std::memory_order_acquire) != loop->chunks; ++spin)
    TONWICK_PAUSE();
  {
    std::unique_lock lock(loop->mutex);
    loop->finished.wait(lock, [&] { return loop->done.load(std::memory_order_acquire) == loop->chunks; });
  }
  if (countingEnabled) {
    countedLoops.fetch_add(1, std::memory_order_relaxed);
    loopNanos.fetch_add(wallNanos() - forked, std::memory_order_relaxed);
  }
  if (loop->error) std::rethrow_exception(loop->error);
}

bool ThreadPool::counting() {
  return countingEnabled;
}

ThreadPool::Statistics ThreadPool::statistics() const {
  Statistics s;
  s.parallelLoops = countedLoops.load();
  s.chunks = countedChunks.load();
  s.loopSeconds = double(loopNanos.load()) * 1e-9;
  s.busySeconds = double(busyNanos.load()) * 1e-9;
  s.busyCpuSeconds = double(busyCpuNanos.load()) * 1e-9;
  return s;
}

void ThreadPool::resetStatistics() {
  for (auto* counter : {&countedLoops, &countedChunks, &loopNanos, &busyNanos, &busyCpuNanos})
    counter->store(0);
}

ScopedThreadLimit::ScopedThreadLimit(std::size_t threads) : previous_(threadLimit) {
  if (threads == 0) return;  // no limit of its own
  threadLimit = previous_ ? std::min(previous_, threads) : threads;
}

ScopedThreadLimit::~ScopedThreadLimit() {
  threadLimit = previous_;
}

std::size_t ScopedThreadLimit::current() {
  return effectiveLimit();
}

ScopedSharedThreadLimit::ScopedSharedThreadLimit(const std::atomic<std::size_t>& limit)
    : previous_(sharedLimit) {
  sharedLimit = &limit;
}

ScopedSharedThreadLimit::~ScopedSharedThreadLimit() {
  sharedLimit = previous_;
}

ScopedMatrixUnit::ScopedMatrixUnit(bool allowed) : previous_(matrixUnitAllowed) {
  matrixUnitAllowed = allowed;
}

ScopedMatrixUnit::~ScopedMatrixUnit() {
  matrixUnitAllowed = previous_;
}

bool ScopedMatrixUnit::allowed() {
  return matrixUnitAllowed;
}

}  // namespace ml
