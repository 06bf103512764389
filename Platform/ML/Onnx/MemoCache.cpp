#include "Platform/ML/Onnx/MemoCache.hpp"

#include <algorithm>
#include <cstring>
#include <set>

#include "Platform/Foundation/Logging.hpp"

namespace ml::onnx {
namespace {

const foundation::Logger& logger() {
  static const foundation::Logger log("ml", "Memo");
  return log;
}

std::string megabytes(std::size_t bytes) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f MB", static_cast<double>(bytes) / 1e6);
  return text;
}

bool sameContent(const Tensor& a, const Tensor& b) {
  if (a.type() != b.type() || a.shape() != b.shape()) return false;
  const std::size_t n = a.byteSize();
  return n == 0 || a.rawData() == b.rawData() || std::memcmp(a.rawData(), b.rawData(), n) == 0;
}

bool sameContent(const std::vector<Tensor>& a, const std::vector<Tensor>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (!sameContent(a[i], b[i])) return false;
  return true;
}

// Inputs up to this size are summarised first (a token, a position, a mask row): they are cheap to read, and
// a part whose small inputs are new this run is not repeating, whatever its large ones hold.
constexpr std::size_t kSmallInputBytes = 4096;

bool isSmall(const Tensor& t) {
  return t.byteSize() <= kSmallInputBytes;
}

// A cheap summary of a part's inputs, to notice that they repeat (not to decide equality: a set is reused
// only after a full comparison): of every input's type and shape and the small inputs' values (`large`
// false), or of the large inputs' values, at most a few thousand words of each (`large` true).
std::uint64_t fingerprint(const std::vector<Tensor>& inputs, bool large) {
  std::uint64_t h = 0xcbf29ce484222325ull;
  auto mix = [&](std::uint64_t v) {
    h ^= v + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2);
    h *= 0x100000001b3ull;
  };
  for (const Tensor& t : inputs) {
    if (!large) {
      mix(static_cast<std::uint64_t>(t.type()));
      for (auto d : t.shape()) mix(static_cast<std::uint64_t>(d));
    }
    if (isSmall(t) == large) continue;
    const auto* bytes = static_cast<const unsigned char*>(t.rawData());
    const std::size_t words = t.byteSize() / 8;
    const std::size_t stride = std::max<std::size_t>(1, words / 2048);
    for (std::size_t w = 0; w < words; w += stride) {
      std::uint64_t v;
      std::memcpy(&v, bytes + w * 8, 8);
      mix(v);
    }
    for (std::size_t b = words * 8; b < t.byteSize(); ++b) mix(bytes[b]);
  }
  return h | 1;  // never 0, which stands for a summary not taken
}

// Bytes held by tensors, each buffer counted once (frontier values may be views of one another).
std::size_t heldBytes(const std::vector<Tensor>& tensors) {
  std::set<const Buffer*> seen;
  std::size_t bytes = 0;
  for (const Tensor& t : tensors) {
    if (t.buffer() && seen.insert(t.buffer().get()).second)
      bytes += t.buffer()->bytes();
    else if (!t.buffer())
      bytes += t.byteSize();
  }
  return bytes;
}

}  // namespace

struct MemoCache::Set {
  std::vector<Tensor> inputs;   // the part's inputs: copies, or memory its owner promised not to change
  std::vector<Tensor> results;  // its frontier values, in the order of Part::frontier
  std::size_t bytes = 0;
};

MemoCache::MemoCache(MemoPlan plan, std::size_t memoryLimit, std::string modelName,
                     const std::vector<std::string>& inputNames)
    : plan_(std::move(plan)),
      memoryLimit_(memoryLimit),
      modelName_(std::move(modelName)),
      parts_(plan_.parts().size()) {
  statistics_.memoryLimit = memoryLimit;
  for (std::size_t g = 0; g < plan_.parts().size(); ++g)
    if (!plan_.parts()[g].keys.empty())
      keyedParts_.emplace_back(static_cast<std::size_t>(plan_.parts()[g].steps.front()), g);
  std::sort(keyedParts_.begin(), keyedParts_.end());
  for (const auto& part : plan_.parts()) {
    std::string names;
    for (int i : part.inputs)
      names += (names.empty() ? "\"" : ", \"") + inputNames.at(static_cast<std::size_t>(i)) + "\"";
    if (!part.keys.empty())
      names += (names.empty() ? "" : ", ") + std::to_string(part.keys.size()) + " shape(s)";
    logger().debug(modelName_ + ": " + std::to_string(part.steps.size()) + " steps depend on " + names +
                   " alone; " + std::to_string(part.frontier.size()) + " of their values may be kept");
  }
}

MemoCache::~MemoCache() = default;

MemoStatistics MemoCache::statistics() const {
  std::lock_guard lock(mutex_);
  return statistics_;
}

void MemoCache::clear() {
  std::lock_guard lock(mutex_);
  for (std::size_t part = 0; part < parts_.size(); ++part)
    while (!parts_[part].held.empty()) evict(part, parts_[part].held.size() - 1);
}

bool MemoCache::seenSmall(const PartState& part, std::uint64_t small) {
  return std::any_of(part.seen.begin(), part.seen.end(), [&](const Seen& s) { return s.small == small; });
}

bool MemoCache::worthRecording(PartState& part, Seen print) {
  if (part.reused > 0 && part.reused * 4 >= part.computed) return true;
  if (print.large != 0 && std::any_of(part.seen.begin(), part.seen.end(), [&](const Seen& s) {
        return s.small == print.small && s.large == print.large;
      }))
    return true;
  part.seen[part.nextSeen] = print;
  part.nextSeen = (part.nextSeen + 1) % part.seen.size();
  return false;
}

void MemoCache::evict(std::size_t part, std::size_t index) {
  auto& list = parts_[part].held;
  statistics_.keptBytes -= list[index].set->bytes;
  statistics_.keptSets -= 1;
  statistics_.evicted += 1;
  list.erase(list.begin() + static_cast<std::ptrdiff_t>(index));
}

void MemoCache::dropIdle(std::uint64_t tick) {
  for (std::size_t part = 0; part < parts_.size(); ++part)
    for (std::size_t i = parts_[part].held.size(); i-- > 0;)
      if (tick - parts_[part].held[i].lastUse > kIdleRunsBeforeExpiry) evict(part, i);
}

void MemoCache::store(std::size_t part, std::vector<Tensor> inputs, std::vector<Tensor> results) {
  auto set = std::make_shared<Set>();
  set->bytes = heldBytes(results);
  for (const Tensor& t : inputs) set->bytes += t.byteSize();
  std::lock_guard lock(mutex_);
  const std::uint64_t now = clock_;  // runs overlap: later runs may have used sets since this one began
  auto& list = parts_[part].held;
  // Another run with the same inputs may have kept its results meanwhile.
  for (const Held& h : list)
    if (sameContent(h.set->inputs, inputs)) return;
  auto refuse = [&](const char* why) {
    statistics_.notKept += 1;
    logger().debug("Not keeping " + megabytes(set->bytes) + " of results of " + modelName_ + ": " + why);
  };
  if (set->bytes > memoryLimit_) return refuse("more than the memory limit");
  // Make room from the least recently used sets, provided they have been idle for a while: a set used in
  // the last few runs belongs to a run still stepping through it, and giving it up would gain nothing.
  const std::uint64_t idleEnough = std::max<std::uint64_t>(4, 2 * statistics_.keptSets);
  std::vector<std::pair<std::uint64_t, std::pair<std::size_t, const Set*>>> byAge;  // lastUse -> (part, set)
  for (std::size_t p = 0; p < parts_.size(); ++p)
    for (const Held& h : parts_[p].held) byAge.push_back({h.lastUse, {p, h.set.get()}});
  std::sort(byAge.begin(), byAge.end(), [](auto& a, auto& b) { return a.first < b.first; });
  std::vector<const Set*> victims;
  std::size_t bytes = statistics_.keptBytes, sets = list.size();
  for (auto& [lastUse, where] : byAge) {
    if (bytes + set->bytes <= memoryLimit_ && sets < kMaxSetsPerPart) break;
    if (bytes + set->bytes <= memoryLimit_ && where.first != part)
      continue;  // only this part's count is over
    if (now - lastUse < idleEnough) return refuse("the kept results are all in use");
    victims.push_back(where.second);
    bytes -= where.second->bytes;
    if (where.first == part) --sets;
  }
  if (bytes + set->bytes > memoryLimit_ || sets >= kMaxSetsPerPart)
    return refuse("the kept results are all in use");
  for (const Set* victim : victims)
    for (std::size_t p = 0; p < parts_.size(); ++p)
      for (std::size_t i = 0; i < parts_[p].held.size(); ++i)
        if (parts_[p].held[i].set.get() == victim) {
          evict(p, i);
          break;
        }
  set->inputs = std::move(inputs);
  set->results = std::move(results);
  statistics_.keptBytes += set->bytes;
  statistics_.keptSets += 1;
  logger().debug("Keeping " + megabytes(set->bytes) + " of results of " + modelName_ + " (" +
                 std::to_string(statistics_.keptSets) + " sets, " + megabytes(statistics_.keptBytes) +
                 " of " + megabytes(memoryLimit_) + ")");
  list.insert(list.begin(), Held{std::move(set), now});
}

MemoCache::Run::Run(MemoCache& cache, std::vector<Tensor>& values, const std::vector<int>& inputSlots)
    : cache_(cache), values_(values), inputSlots_(inputSlots) {
  const auto& parts = cache.plan_.parts();
  reused_.assign(parts.size(), 0);
  recording_.assign(parts.size(), 0);
  inputs_.resize(parts.size());
  captured_.resize(parts.size());
  for (int s : inputSlots) {
    const Tensor& t = values[static_cast<std::size_t>(s)];
    if (!t.isNull() && t.byteSize() > 0) {
      const char* begin = static_cast<const char*>(t.rawData());
      inputMemory_.emplace_back(begin, begin + t.byteSize());
    }
  }
  {
    std::lock_guard lock(cache.mutex_);
    tick_ = ++cache.clock_;
    cache.dropIdle(tick_);
  }
  bool anyReused = false;
  for (std::size_t g = 0; g < parts.size(); ++g) {
    if (!parts[g].keys.empty()) continue;  // at its first step
    lookUp(g);
    anyReused = anyReused || reused_[g];
  }
  if (anyReused) toRun_ = cache.plan_.stepsToRun(reused_);
}

bool MemoCache::Run::runs(std::size_t step) {
  const auto& keyed = cache_.keyedParts_;
  bool anyReused = false;
  for (; nextKeyed_ < keyed.size() && keyed[nextKeyed_].first <= step; ++nextKeyed_) {
    lookUp(keyed[nextKeyed_].second);
    anyReused = anyReused || reused_[keyed[nextKeyed_].second];
  }
  // Steps before this one have run already: dropping what only fed the part found changes nothing for them.
  if (anyReused) toRun_ = cache_.plan_.stepsToRun(reused_);
  return toRun_.empty() || toRun_[step];
}

void MemoCache::Run::lookUp(std::size_t g) {
  MemoCache& cache = cache_;
  const MemoPlan::Part& part = cache.plan_.parts()[g];
  std::vector<Tensor> inputs;
  bool complete = true;
  for (int i : part.inputs) {
    const Tensor& t = values_[static_cast<std::size_t>(inputSlots_[static_cast<std::size_t>(i)])];
    complete = complete && !t.isNull();
    inputs.push_back(t);
  }
  for (int slot : part.keys) {
    const Tensor& t = values_[static_cast<std::size_t>(slot)];
    complete = complete && !t.isNull();
    inputs.push_back(t);
  }
  if (!complete) return;  // a left-out input: computed as usual, nothing kept
  std::vector<Held> candidates;
  {
    std::lock_guard lock(cache.mutex_);
    candidates = cache.parts_[g].held;
  }
  // The comparisons run without the lock; kept sets never change once made.
  const Set* found = nullptr;
  for (const Held& h : candidates)
    if (sameContent(h.set->inputs, inputs)) {
      found = h.set.get();
      break;
    }
  // The large inputs are sampled only when the small ones repeat an earlier run's, or when there are no small
  // ones (or no large ones): scattered reads of a decoder's caches cost a tenth of a millisecond per step.
  Seen print;
  if (!found) {
    print.small = fingerprint(inputs, false);
    bool sampleLarge = std::all_of(inputs.begin(), inputs.end(), isSmall) ||
                       std::none_of(inputs.begin(), inputs.end(), isSmall);
    if (!sampleLarge) {
      std::lock_guard lock(cache.mutex_);
      sampleLarge = seenSmall(cache.parts_[g], print.small);
    }
    if (sampleLarge) print.large = fingerprint(inputs, true);
  }
  std::lock_guard lock(cache.mutex_);
  PartState& state = cache.parts_[g];
  if (!found) {
    cache.statistics_.computed += 1;
    state.computed += 1;
    if (cache.worthRecording(state, print)) {
      recording_[g] = 1;
      inputs_[g] = std::move(inputs);
      captured_[g].resize(part.frontier.size());
    }
    return;
  }
  cache.statistics_.reused += 1;
  state.reused += 1;
  auto& list = state.held;
  for (std::size_t i = 0; i < list.size(); ++i)
    if (list[i].set.get() == found) {
      list[i].lastUse = std::max(list[i].lastUse, tick_);
      std::rotate(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(i),
                  list.begin() + static_cast<std::ptrdiff_t>(i) + 1);
      break;
    }
  // `found` stays alive through `candidates` even if another run evicts it now.
  for (std::size_t k = 0; k < part.frontier.size(); ++k)
    values_[static_cast<std::size_t>(part.frontier[k])] = found->results[k];
  reused_[g] = 1;
}

void MemoCache::Run::ran(std::size_t step) {
  const int g = cache_.plan_.partOf(step);
  if (g < 0 || !recording_[static_cast<std::size_t>(g)]) return;
  const auto& frontier = cache_.plan_.parts()[static_cast<std::size_t>(g)].frontier;
  auto& captured = captured_[static_cast<std::size_t>(g)];
  for (std::size_t k = 0; k < frontier.size(); ++k) {
    const Tensor& t = values_[static_cast<std::size_t>(frontier[k])];
    if (!captured[k].isNull() || t.isNull()) continue;
    // A view of a caller's input (a reshape of it, say) would change when the caller rewrites the input.
    const char* begin = static_cast<const char*>(t.rawData());
    const char* end = begin + t.byteSize();
    const bool aliasesInput = std::any_of(inputMemory_.begin(), inputMemory_.end(), [&](auto& range) {
      return begin < range.second && range.first < end;
    });
    captured[k] = aliasesInput ? t.clone() : t;
  }
}

void MemoCache::Run::finish() {
  const auto& parts = cache_.plan_.parts();
  for (std::size_t g = 0; g < parts.size(); ++g) {
    if (!recording_[g]) continue;
    // A part whose steps did not all run (only found parts needed some of them) has nothing whole to keep.
    if (std::any_of(captured_[g].begin(), captured_[g].end(), [](const Tensor& t) { return t.isNull(); }))
      continue;
    // Inputs are kept as copies, since a caller may rewrite its arrays between runs; memory its owner
    // promised not to change is kept as it is (the kept set then holds it alive, so its address cannot come
    // back with other values), and the same memory given again matches without comparing its values.
    std::vector<Tensor> copies;
    for (const Tensor& t : inputs_[g])
      copies.push_back(t.buffer() && t.buffer()->unchanging() ? t : t.clone());
    cache_.store(g, std::move(copies), std::move(captured_[g]));
    captured_[g].clear();
  }
}

bool MemoCache::Run::holds(int slot) const {
  const auto& parts = cache_.plan_.parts();
  for (std::size_t g = 0; g < parts.size(); ++g)
    if ((reused_[g] || recording_[g]) &&
        std::binary_search(parts[g].frontier.begin(), parts[g].frontier.end(), slot))
      return true;
  return false;
}

}  // namespace ml::onnx
