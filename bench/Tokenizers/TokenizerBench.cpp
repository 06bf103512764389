// Tokenizer speed on a real Whisper vocabulary: loading tokenizer.json, and encoding a 10 kB text
// (cold: a fresh tokenizer each time, so no word is cached; warm: the shared word cache filled).
// Prints ratios measured in this one run after the benchmark table.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <vector>

#include "Platform/Tokenizers/Tokenizer.hpp"

namespace {

// Every benchmark and printRatios load the tokenizer from this folder under the source tree, so
// its files must be present when the binary runs, wherever it was built.
const std::filesystem::path vocabularyFolder =
    std::filesystem::path(TONWICK_SOURCE_DIR) / "tests" / "data" / "whisper" / "multilingual";

// Appends whole copies of the paragraph until the text reaches 10000 bytes, so the result is
// slightly over 10 kB. The paragraph mixes Latin, CJK and accented text, an emoji, digits, runs of
// spaces, blank lines and English contractions.
std::string tenKilobytes() {
  const std::string paragraph =
      " The quick brown fox jumps over the lazy dog. Trascrizione in italiano, grazie mille! "
      "Transcripción en español; 1234567 numbers and   spaces\n\n こんにちは世界 你好，世界！ Über schöne "
      "Grüße — "
      "naïve café 🎙️. It's what we'll do, they're sure I'd agree.";
  std::string text;
  while (text.size() < 10000) text += paragraph;
  return text;
}

void BM_Load(benchmark::State& state) {
  // Each iteration builds a complete tokenizer from the folder, so this measures parsing and
  // setup, not encoding.
  for (auto _ : state) benchmark::DoNotOptimize(tokenizers::Tokenizer::fromFolder(vocabularyFolder));
}
BENCHMARK(BM_Load)->Unit(benchmark::kMillisecond);

// One tokenizer encodes the same text on every iteration, so anything it caches is warm after the
// first pass. SetBytesProcessed turns the timing into a throughput figure.
void BM_EncodeWarm(benchmark::State& state) {
  auto tokenizer = tokenizers::Tokenizer::fromFolder(vocabularyFolder);
  std::string text = tenKilobytes();
  for (auto _ : state) benchmark::DoNotOptimize(tokenizer->encode(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_EncodeWarm)->Unit(benchmark::kMicrosecond);

void BM_Decode(benchmark::State& state) {
  auto tokenizer = tokenizers::Tokenizer::fromFolder(vocabularyFolder);
  // The text is encoded once, outside the timed loop, so only decode is measured.
  auto ids = tokenizer->encode(tenKilobytes());
  for (auto _ : state) benchmark::DoNotOptimize(tokenizer->decode(ids));
}
BENCHMARK(BM_Decode)->Unit(benchmark::kMicrosecond);

// Returns the mean wall time of one call, taken over `repeats` calls.
template <typename F>
double seconds(F&& f, int repeats) {
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < repeats; ++i) f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / repeats;
}

void printRatios() {
  std::string text = tenKilobytes();
  double load =
      seconds([] { benchmark::DoNotOptimize(tokenizers::Tokenizer::fromFolder(vocabularyFolder)); }, 3);
  auto tokenizer = tokenizers::Tokenizer::fromFolder(vocabularyFolder);
  // Cold encodes use three tokenizers that have never encoded anything, one per repeat, advanced
  // by `next`. The repeat count below must not exceed fresh.size().
  std::vector<std::shared_ptr<const tokenizers::Tokenizer>> fresh;
  for (int i = 0; i < 3; ++i) fresh.push_back(tokenizers::Tokenizer::fromFolder(vocabularyFolder));
  std::size_t next = 0;
  double cold = seconds([&] { benchmark::DoNotOptimize(fresh[next++]->encode(text)); }, 3);
  // An untimed encode fills the shared tokenizer before the warm measurement begins.
  tokenizer->encode(text);
  double warm = seconds([&] { benchmark::DoNotOptimize(tokenizer->encode(text)); }, 200);
  std::printf("\nload of tokenizer.json: %.3f of one second\n", load);
  std::printf("10 kB encodes per second: %.0f warm, %.0f cold (warm/cold %.1fx)\n", 1.0 / warm, 1.0 / cold,
              cold / warm);
  std::printf("load time / one warm 10 kB encode: %.0fx\n", load / warm);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // Runs after the benchmark table and makes its own measurements, so the ratios come from this
  // process alone.
  printRatios();
  return 0;
}
