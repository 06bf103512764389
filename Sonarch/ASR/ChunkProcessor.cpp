/*
 * Splits long audio into frame-aligned overlapping windows, encodes and decodes each one, then
 * stitches their token lists together. windows() fixes the plan from chunkSamples() and
 * strideSamples(). process() runs the plan either serially or pipelined, where one encoder thread
 * feeds the calling thread through a one-block slot. It then folds the chunk lists left to right
 * with mergeChunks, sorts the tokens by frame and hands them to the manager to assemble. For each
 * pair of lists, mergeChunks tries a contiguous run of matching tokens, then a longest common
 * subsequence, and finally a cut at the middle of the overlap.
 */
#include "Sonarch/ASR/ChunkProcessor.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>

#include "Platform/ML/ThreadPool.hpp"
#include "Sonarch/ASR/ASRConstants.hpp"

namespace Sonarch {

namespace {
constexpr std::int64_t frame = ASRConstants::samplesPerEncoderFrame;
constexpr std::int64_t modelWindow = AsrManager::blockSamples;
// Subtracted from the model window, together with the mel context, when sizing a chunk.
constexpr std::int64_t reserve = 160;

std::int64_t floorToFrames(std::int64_t samples) {
  // Integer division rounds a non-negative count down to whole frames. For a frame of 100 samples,
  // 3050 becomes 3000.
  return samples / frame * frame;
}
}  // namespace

ChunkProcessor::ChunkProcessor(const StreamingAudioSampleSource& sampleSource, std::int64_t totalSamples,
                               int sampleRate, double overlapSeconds, int melContextSamples)
    : sampleSource_(sampleSource),
      totalSamples_(totalSamples),
      logger_("ChunkProcessor"),
      sampleRate_(sampleRate),
      overlapSeconds_(overlapSeconds),
      melContextSamples_(melContextSamples) {}

std::int64_t ChunkProcessor::chunkSamples() const {
  // The context that is read before a window and the reserve are taken out, so context plus chunk
  // fits in one model window. The chunk is never smaller than one frame.
  return floorToFrames(std::max(modelWindow - melContextSamples_ - reserve, frame));
}

std::int64_t ChunkProcessor::overlapSamples() const {
  // The product is truncated, so 2.0 s at 16000 gives 32000. It is then capped at half a chunk,
  // which keeps the stride at least half a chunk.
  const auto wanted = static_cast<std::int64_t>(overlapSeconds_ * sampleRate_);
  return floorToFrames(std::min(wanted, chunkSamples() / 2));
}

std::int64_t ChunkProcessor::strideSamples() const {
  // Consecutive windows start this far apart. The stride is at least one frame, so the loop in
  // windows() always advances.
  return floorToFrames(std::max(chunkSamples() - overlapSamples(), frame));
}

std::vector<ChunkProcessor::Window> ChunkProcessor::windows() const {
  std::vector<Window> list;
  const std::int64_t chunk = chunkSamples();
  const std::int64_t stride = strideSamples();
  // The condition never changes; the loop ends only through its breaks. Audio with zero samples
  // gives an empty list.
  for (std::int64_t start = 0; totalSamples_ >= 1;) {
    Window window;
    window.start = start;
    window.end = start + chunk;
    window.clippedEnd = std::min(window.end, totalSamples_);
    if (start >= window.clippedEnd) break;
    // The first window has nothing before sample 0 to use as context. Later windows read
    // melContextSamples_ samples before their start.
    window.context = list.empty() ? 0 : melContextSamples_;
    // Uses the unclipped end, so the first window to reach the end of the audio is the last. For
    // example, with a chunk of 40000, a stride of 30000 and 100000 samples, the starts are 0,
    // 30000 and 60000, and the third is last.
    window.isLast = window.end >= totalSamples_;
    list.push_back(window);
    if (window.isLast) break;
    start += stride;
    if (start >= totalSamples_) break;
  }
  return list;
}

AsrManager::EncodedBlock ChunkProcessor::encode(const AsrManager& manager, const Window& window,
                                                PredictionTimes& times,
                                                const foundation::CancellationToken* token) const {
  // The read covers the context plus the window, and count includes both.
  const std::int64_t readStart = window.start - window.context;
  const std::int64_t count = window.clippedEnd - readStart;
  std::vector<float> buffer(static_cast<std::size_t>(count), 0.0f);
  sampleSource_.copySamples(buffer.data(), readStart, count);
  // A short read, such as the final window, is zero-padded to the model window. The real count is
  // still passed so that the padding is not taken as audio.
  if (count < modelWindow) buffer.resize(static_cast<std::size_t>(modelWindow), 0.0f);
  return manager.encodeBlock(buffer, static_cast<int>(count), times, token);
}

ChunkProcessor::TokenList ChunkProcessor::decode(AsrManager& manager, const Window& window,
                                                 const AsrManager::EncodedBlock& block) const {
  const std::int64_t readStart = window.start - window.context;
  const std::int64_t count = window.clippedEnd - readStart;
  // The window's own samples, without context, divided by frame and rounded up. For example, 2500
  // samples with a frame of 1000 give 3 frames.
  const auto frames = static_cast<int>((count - window.context + frame - 1) / frame);
  // Every window is decoded from a fresh state. The decoder counts frames from the start of what it was
  // given, the context frame included: the buffer's first frame is the global frame of the read start, so
  // timings of later chunks are not one frame late.
  TdtDecoderState state;
  const auto inference = manager.decodeBlock(block, frames, state, static_cast<int>(window.context / frame),
                                             window.isLast, static_cast<int>(readStart / frame));
  const auto& hypothesis = inference.hypothesis;
  TokenList tokens;
  // An empty hypothesis or a zero encoder length yields no tokens. Otherwise the three arrays must
  // have equal lengths, or the call throws.
  if (!hypothesis.ySequence.empty() && inference.encoderSequenceLength != 0) {
    if (hypothesis.timestamps.size() != hypothesis.ySequence.size() ||
        hypothesis.tokenConfidences.size() != hypothesis.ySequence.size()) {
      throw ASRError::processingFailed("Token, timestamp, and confidence arrays are misaligned");
    }
    tokens.reserve(hypothesis.ySequence.size());
    for (std::size_t i = 0; i < hypothesis.ySequence.size(); ++i) {
      tokens.push_back({hypothesis.ySequence[i], hypothesis.timestamps[i], hypothesis.tokenConfidences[i]});
    }
  }
  return tokens;
}

namespace {
void reportProgress(const ChunkProcessor::ProgressHandler& handler, std::int64_t done, std::int64_t total) {
  if (!handler) return;
  // The fraction is clamped to 0..1. Callers skip the last window, so 1.0 is never reported from
  // here.
  handler(std::clamp(static_cast<double>(done) / static_cast<double>(total), 0.0, 1.0));
}
}  // namespace

std::vector<ChunkProcessor::TokenList> ChunkProcessor::processSerially(
    AsrManager& manager, const std::vector<Window>& windows, const ProgressHandler& progressHandler) const {
  std::vector<TokenList> chunks;
  for (const auto& window : windows) {
    PredictionTimes times;
    // No cancellation token is passed, and each window's times are added as soon as it is encoded.
    const auto block = encode(manager, window, times, nullptr);
    manager.addPredictionTimes(times);
    chunks.push_back(decode(manager, window, block));
    if (!window.isLast) reportProgress(progressHandler, window.clippedEnd, totalSamples_);
  }
  return chunks;
}

std::vector<ChunkProcessor::TokenList> ChunkProcessor::processPipelined(
    AsrManager& manager, const std::vector<Window>& windows, std::size_t threads,
    const ProgressHandler& progressHandler) const {
  // One slot between the encoding thread and the decoder: the encoder starts a window only when the slot
  // is free, so besides the window being decoded at most one more is encoded or waiting.
  struct Slot {
    std::mutex mutex;
    std::condition_variable changed;
    std::optional<AsrManager::EncodedBlock> block;
    std::exception_ptr error;
    bool stop = false;
  } slot;
  // Cancelled only by Join's destructor, which ends an encode still running when decoding stops
  // early.
  const foundation::CancellationToken cancellation;
  // Written only by the encoder thread. It is read after that thread is joined.
  PredictionTimes encodeTimes;
  // The decoder's calls are small and sequential: while it decodes it keeps one thread and the encoder gets
  // the others; while it waits for the next window the encoder has them all. The two together use the
  // threads the caller allows.
  std::atomic<std::size_t> encoderThreads{threads};
  std::thread encoder([&] {
    // encoderThreads caps the encoder's runtime threads. The decoder lowers it while it decodes
    // and restores it afterwards.
    const ml::ScopedThreadLimit callers(threads);
    const ml::ScopedSharedThreadLimit limit(encoderThreads);
    for (const auto& window : windows) {
      {
        std::unique_lock lock(slot.mutex);
        // Waits until the decoder has taken the previous block, or until stop is set.
        slot.changed.wait(lock, [&] { return slot.stop || !slot.block; });
        if (slot.stop) return;
      }
      std::optional<AsrManager::EncodedBlock> block;
      std::exception_ptr error;
      try {
        // Runs outside the lock, so the decoder and Join can take the mutex meanwhile.
        block = encode(manager, window, encodeTimes, &cancellation);
      } catch (...) {
        error = std::current_exception();
      }
      const std::lock_guard lock(slot.mutex);
      slot.block = std::move(block);
      // A failure leaves the block empty and stores the error. The thread then returns, so no
      // later window is encoded.
      slot.error = error;
      slot.changed.notify_all();
      if (error) return;
    }
  });
  // Whatever ends the decoding, the encoder stops at its next graph node and is joined before the
  // windows' memory goes.
  struct Join {
    Slot& slot;
    const foundation::CancellationToken& cancellation;
    std::thread& thread;
    // Runs on every exit, including a rethrow or a throwing decode. It sets stop under the lock
    // and notifies, which wakes an encoder waiting for the slot.
    ~Join() {
      {
        const std::lock_guard lock(slot.mutex);
        slot.stop = true;
        slot.changed.notify_all();
      }
      cancellation.cancel();
      // On normal completion the thread was already joined at the end of the loop, so it is no
      // longer joinable.
      if (thread.joinable()) thread.join();
    }
  } join{slot, cancellation, encoder};

  std::vector<TokenList> chunks;
  for (const auto& window : windows) {
    AsrManager::EncodedBlock block;
    {
      std::unique_lock lock(slot.mutex);
      // The encoder fills the slot in window order, so the block taken here belongs to this
      // window.
      slot.changed.wait(lock, [&] { return slot.block.has_value() || slot.error; });
      if (slot.error) std::rethrow_exception(slot.error);
      // Emptying the slot and notifying lets the encoder start the next window while this one
      // decodes.
      block = std::move(*slot.block);
      slot.block.reset();
      slot.changed.notify_all();
    }
    {
      const ml::ScopedThreadLimit decoderThreads(1);
      // threads is at least 2, so the encoder keeps at least one thread. Release restores the full
      // count even when decode throws.
      encoderThreads.store(threads - 1, std::memory_order_relaxed);
      struct Release {
        std::atomic<std::size_t>& limit;
        std::size_t threads;
        ~Release() { limit.store(threads, std::memory_order_relaxed); }
      } release{encoderThreads, threads};
      chunks.push_back(decode(manager, window, block));
    }
    if (!window.isLast) reportProgress(progressHandler, window.clippedEnd, totalSamples_);
  }
  // By now the encoder has produced every window and returned, so encodeTimes can be read.
  encoder.join();
  // Encode times are added only when the whole run succeeds.
  manager.addPredictionTimes(encodeTimes);
  return chunks;
}

ASRResult ChunkProcessor::process(AsrManager& manager, std::chrono::steady_clock::time_point startTime,
                                  const ProgressHandler& progressHandler) const {
  const auto list = windows();
  // With one compute thread allowed, a second thread for the encoder would take a core the caller did not
  // give.
  std::size_t threads = ml::ThreadPool::shared().threadCount();
  if (const auto limit = ml::ScopedThreadLimit::current(); limit != 0) threads = std::min(threads, limit);
  // Pipelining needs the flag set, more than one window and at least two allowed threads.
  const auto chunks = pipelined_ && list.size() > 1 && threads > 1
                          ? processPipelined(manager, list, threads, progressHandler)
                          : processSerially(manager, list, progressHandler);

  TokenList merged;
  if (!chunks.empty()) {
    merged = chunks.front();
    // Each list is merged into the running result, and mergeChunks looks only at the result's
    // tail.
    for (std::size_t i = 1; i < chunks.size(); ++i) merged = mergeChunks(merged, chunks[i]);
    // The stable sort keeps tokens on the same frame in merge order.
    std::stable_sort(merged.begin(), merged.end(),
                     [](const TimedToken& a, const TimedToken& b) { return a.timestamp < b.timestamp; });
  }
  TdtHypothesis hypothesis;
  for (const auto& token : merged) {
    hypothesis.ySequence.push_back(token.token);
    hypothesis.timestamps.push_back(token.timestamp);
    hypothesis.tokenConfidences.push_back(token.confidence);
  }
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - startTime).count();
  return manager.assembleResult(hypothesis, static_cast<std::size_t>(totalSamples_), elapsed);
}

bool ChunkProcessor::matches(const IndexedToken& a, const IndexedToken& b, double tolerance) const {
  // The token ids must be equal and the start times less than tolerance seconds apart.
  return a.token.token == b.token.token && std::abs(a.start - b.start) < tolerance;
}

ChunkProcessor::TokenList ChunkProcessor::mergeChunks(const TokenList& left, const TokenList& right) const {
  if (left.empty()) return right;
  if (right.empty()) return left;
  const double fd = static_cast<double>(frame) / sampleRate_;
  // fd is the number of seconds per frame. The left list ends one frame after its last token's
  // start: with fd 0.08 and a last token at frame 100, it ends at 8.08 s.
  const double leftEnd = fd + fd * left.back().timestamp;
  const double rightStart = fd * right.front().timestamp;
  // When the lists do not overlap in time, they are simply concatenated.
  if (leftEnd <= rightStart) {
    TokenList joined = left;
    joined.insert(joined.end(), right.begin(), right.end());
    return joined;
  }
  std::vector<IndexedToken> overlapLeft;
  std::vector<IndexedToken> overlapRight;
  for (std::size_t i = 0; i < left.size(); ++i) {
    const double start = fd * left[i].timestamp;
    // Left candidates end after rightStart minus the overlap. Right candidates start before
    // leftEnd plus the overlap.
    if (start + fd > rightStart - overlapSeconds_) overlapLeft.push_back({i, left[i], start, start + fd});
  }
  for (std::size_t i = 0; i < right.size(); ++i) {
    const double start = fd * right[i].timestamp;
    if (start < leftEnd + overlapSeconds_) overlapRight.push_back({i, right[i], start, start + fd});
  }
  // Matching is tried only with at least two candidates on each side. Otherwise the lists are cut
  // at the midpoint.
  if (overlapLeft.size() >= 2 && overlapRight.size() >= 2) {
    const double tolerance = overlapSeconds_ / 2;
    auto pairs = findBestContiguousPairs(overlapLeft, overlapRight, tolerance);
    // A contiguous run is enough if it covers half of the left candidates, rounded down. With 5
    // candidates, 2 pairs suffice. This also guarantees at least one pair.
    if (pairs.size() >= overlapLeft.size() / 2) {
      return mergeUsingMatches(pairs, overlapLeft, overlapRight, left, right);
    }
    pairs = findLongestCommonSubsequencePairs(overlapLeft, overlapRight, tolerance);
    if (!pairs.empty()) return mergeUsingMatches(pairs, overlapLeft, overlapRight, left, right);
  }
  // A token exactly at the midpoint is kept from both sides.
  const double mid = (leftEnd + rightStart) / 2;
  TokenList result;
  for (const auto& token : left) {
    if (fd * token.timestamp <= mid) result.push_back(token);
  }
  for (const auto& token : right) {
    if (fd * token.timestamp >= mid) result.push_back(token);
  }
  return result;
}

ChunkProcessor::Pairs ChunkProcessor::findBestContiguousPairs(const std::vector<IndexedToken>& left,
                                                              const std::vector<IndexedToken>& right,
                                                              double tolerance) const {
  Pairs best;
  // Every matching start is tried. The strict comparison keeps the first of several runs of equal
  // length.
  for (std::size_t i = 0; i < left.size(); ++i) {
    for (std::size_t j = 0; j < right.size(); ++j) {
      if (!matches(left[i], right[j], tolerance)) continue;
      Pairs run;
      for (std::size_t a = i, b = j;
           a < left.size() && b < right.size() && matches(left[a], right[b], tolerance); ++a, ++b) {
        run.emplace_back(a, b);
      }
      if (run.size() > best.size()) best = std::move(run);
    }
  }
  return best;
}

ChunkProcessor::Pairs ChunkProcessor::findLongestCommonSubsequencePairs(
    const std::vector<IndexedToken>& left, const std::vector<IndexedToken>& right, double tolerance) const {
  const std::size_t rows = left.size();
  const std::size_t columns = right.size();
  if (rows == 0 || columns == 0) return {};
  // The most matches; among as many, the smallest sum of time differences of the matched tokens. A token
  // said several times within the tolerance ("the the the") is then paired with the occurrence heard at the
  // same time in the other window, not with a later one: pairing it later would drop the tokens between.
  struct Cell {
    int count = 0;
    double distance = 0;
    bool betterThan(const Cell& other) const {
      // The 1e-9 slack stops rounding noise in the summed distances from counting as better.
      return count != other.count ? count > other.count : distance < other.distance - 1e-9;
    }
  };
  enum class Step : unsigned char { diagonal, up, left };
  std::vector<std::vector<Cell>> table(rows + 1, std::vector<Cell>(columns + 1));
  std::vector<std::vector<Step>> steps(rows + 1, std::vector<Step>(columns + 1, Step::left));
  for (std::size_t a = 1; a <= rows; ++a) {
    for (std::size_t b = 1; b <= columns; ++b) {
      const Cell& up = table[a - 1][b];
      const Cell& side = table[a][b - 1];
      Cell best = up.betterThan(side) ? up : side;
      Step step = up.betterThan(side) ? Step::up : Step::left;
      if (matches(left[a - 1], right[b - 1], tolerance)) {
        const Cell diagonal{table[a - 1][b - 1].count + 1,
                            table[a - 1][b - 1].distance + std::abs(left[a - 1].start - right[b - 1].start)};
        // On equal cells the diagonal wins, so a match is preferred over a skip.
        if (!best.betterThan(diagonal)) {
          best = diagonal;
          step = Step::diagonal;
        }
      }
      table[a][b] = best;
      steps[a][b] = step;
    }
  }
  Pairs pairs;
  std::size_t a = rows;
  std::size_t b = columns;
  // Walking back from the bottom-right collects pairs in reverse. After the reverse, both indices
  // strictly increase.
  while (a > 0 && b > 0) {
    switch (steps[a][b]) {
      case Step::diagonal:
        pairs.emplace_back(a - 1, b - 1);
        --a;
        --b;
        break;
      case Step::up:
        --a;
        break;
      case Step::left:
        --b;
        break;
    }
  }
  std::reverse(pairs.begin(), pairs.end());
  return pairs;
}

ChunkProcessor::TokenList ChunkProcessor::mergeUsingMatches(const Pairs& pairs,
                                                            const std::vector<IndexedToken>& overlapLeft,
                                                            const std::vector<IndexedToken>& overlapRight,
                                                            const TokenList& left,
                                                            const TokenList& right) const {
  std::vector<std::size_t> leftIdx;
  std::vector<std::size_t> rightIdx;
  for (const auto& [l, r] : pairs) {
    leftIdx.push_back(overlapLeft[l].index);
    rightIdx.push_back(overlapRight[r].index);
  }
  // Both callers pass at least one pair. The result keeps the left tokens before the first match.
  TokenList result(left.begin(), left.begin() + static_cast<std::ptrdiff_t>(leftIdx.front()));
  for (std::size_t m = 0; m < pairs.size(); ++m) {
    result.push_back(left[leftIdx[m]]);
    if (m + 1 < pairs.size()) {
      const auto gap = [](const TokenList& list, std::size_t from, std::size_t to) {
        return from < to ? TokenList(list.begin() + static_cast<std::ptrdiff_t>(from),
                                     list.begin() + static_cast<std::ptrdiff_t>(to))
                         : TokenList{};
      };
      const auto leftGap = gap(left, leftIdx[m] + 1, leftIdx[m + 1]);
      const auto rightGap = gap(right, rightIdx[m] + 1, rightIdx[m + 1]);
      // Between two matches, the right gap is used only when strictly longer. For example, a left
      // gap of 1 token and a right gap of 2 use the right's 2.
      const auto& chosen = rightGap.size() > leftGap.size() ? rightGap : leftGap;
      result.insert(result.end(), chosen.begin(), chosen.end());
    }
  }
  // After the last match, every remaining token comes from the right list.
  result.insert(result.end(), right.begin() + static_cast<std::ptrdiff_t>(rightIdx.back()) + 1, right.end());
  return result;
}

}  // namespace Sonarch
