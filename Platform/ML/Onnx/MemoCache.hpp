#pragma once
// Results of the parts of a graph (see MemoPlan) kept from earlier runs, keyed by the content of the inputs
// they were computed from.
//
// A run looks every part up by comparing its inputs, byte for byte, with the copies kept beside each set of
// results: callers rewrite their arrays in place, so neither the address nor the identity of an input says
// anything. A part found is not computed; its frontier values come from the kept set. A part not found is
// computed as usual and its frontier values are kept afterwards. Sets are keyed by content only, so runs on
// several threads with different inputs (chunked transcription decodes several windows at once) each find
// their own set and never another's.
//
// A part is recorded (its results kept) once it has shown that its inputs repeat: when the same inputs
// were seen in a recent run, or when its kept results have served often enough. A part whose inputs change
// at every run (a decoder's token) thus costs a comparison and nothing else.
//
// Memory is bounded: when a new set would pass the limit, the sets used least recently make room, but only
// sets idle for a while (a set some run is still stepping through stays; the new one is then not kept).
// Sets idle for a long time go by themselves.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Platform/ML/Onnx/MemoPlan.hpp"
#include "Platform/ML/Onnx/Tensor.hpp"

namespace ml::onnx {

struct MemoStatistics {
  std::size_t memoryLimit = 0;  // bytes the kept sets may take
  std::size_t keptBytes = 0;    // bytes they take now (results and input copies)
  std::size_t keptSets = 0;
  std::uint64_t reused = 0;    // parts taken from a kept set
  std::uint64_t computed = 0;  // parts computed because no kept set matched
  std::uint64_t evicted = 0;   // sets dropped to make room or because they went unused
  std::uint64_t notKept = 0;   // computed results not kept (over the limit, or every set still in use)
};

class MemoCache {
 public:
  // Sets not used within this many runs of the graph are dropped.
  static constexpr std::uint64_t kIdleRunsBeforeExpiry = 256;
  // Sets kept at most per part.
  static constexpr std::size_t kMaxSetsPerPart = 16;

  // `inputNames` (the graph's, in order) serve the log.
  MemoCache(MemoPlan plan, std::size_t memoryLimit, std::string modelName,
            const std::vector<std::string>& inputNames);
  ~MemoCache();
  MemoCache(const MemoCache&) = delete;
  MemoCache& operator=(const MemoCache&) = delete;

  const MemoPlan& plan() const { return plan_; }
  MemoStatistics statistics() const;
  // Drops every kept set.
  void clear();

  // One run's use of the cache. Created once the run's inputs are in `values` (by slot).
  class Run {
   public:
    Run(MemoCache& cache, std::vector<Tensor>& values, const std::vector<int>& inputSlots);
    Run(const Run&) = delete;
    Run& operator=(const Run&) = delete;
    // False for a step whose results are not needed this run (its part was found, or only found parts
    // read it). Called for every step in order: parts keyed by shape descriptions are looked up at their
    // first step.
    bool runs(std::size_t step);
    // After a step ran: keeps hold of the frontier values it made for the parts being recorded.
    void ran(std::size_t step);
    // After the last step: keeps the sets recorded.
    void finish();
    // True when the value in `slot` is also held by the cache: a caller receiving it must get a copy, as it
    // may write into what it receives.
    bool holds(int slot) const;

   private:
    // Looks part `g` up among the kept sets, by the run's values of its inputs and keys: takes its frontier
    // values from a set found, else may record it.
    void lookUp(std::size_t g);

    MemoCache& cache_;
    std::vector<Tensor>& values_;
    const std::vector<int>& inputSlots_;
    std::size_t nextKeyed_ = 0;  // into cache_.keyedParts_
    std::uint64_t tick_ = 0;
    std::vector<char> reused_, recording_;
    std::vector<std::vector<Tensor>> inputs_;    // by part, the run's inputs for the parts being recorded
    std::vector<std::vector<Tensor>> captured_;  // by part, frontier values made
    std::vector<char> toRun_;                    // by step; empty: every step runs
    std::vector<std::pair<const char*, const char*>> inputMemory_;  // byte ranges of the run's inputs
  };

 private:
  struct Set;
  struct Held {
    std::shared_ptr<const Set> set;
    std::uint64_t lastUse = 0;
  };
  // Summaries of a part's inputs: of their small ones (and every type and shape), and of their large ones
  // (0: not taken).
  struct Seen {
    std::uint64_t small = 0, large = 0;
  };
  struct PartState {
    std::vector<Held> held;      // most recently used first
    std::array<Seen, 8> seen{};  // of inputs recently computed for
    std::size_t nextSeen = 0;
    std::uint64_t reused = 0, computed = 0;
  };
  // Whether inputs with these small inputs were computed for recently (with the lock held).
  static bool seenSmall(const PartState& part, std::uint64_t small);
  // Whether results computed for inputs with this summary are worth keeping (with the lock held).
  bool worthRecording(PartState& part, Seen print);
  void store(std::size_t part, std::vector<Tensor> inputs, std::vector<Tensor> results);
  void dropIdle(std::uint64_t tick);                // with the lock held
  void evict(std::size_t part, std::size_t index);  // with the lock held

  MemoPlan plan_;
  // Parts keyed by shape descriptions, as (first step, part), in step order.
  std::vector<std::pair<std::size_t, std::size_t>> keyedParts_;
  std::size_t memoryLimit_;
  std::string modelName_;
  mutable std::mutex mutex_;
  std::vector<PartState> parts_;
  std::uint64_t clock_ = 0;  // runs begun
  MemoStatistics statistics_;
};

}  // namespace ml::onnx
