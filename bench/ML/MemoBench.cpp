// What keeping the results of unchanged inputs gives a text decoder, as ratios measured in one run:
//   - the average decoder step over a 100-token window (cache positions 0..99, the encoder output fixed for
//     the window, new for every window), kept results on vs off, for the tiny and base random-weight
//     decoders at 1 thread and at all cores;
//   - one transcription window end to end (the encoder, then 100 decoder steps), on vs off;
//   - for scale, the share of a kept step taken by the product with the vocabulary's output matrix alone
//     (one OpenBLAS GEMV over the same number of 32-bit weights), which nothing kept can spare.
// Runs with and without alternate, so that the load of the machine weighs on both alike.
//
//   MemoBench [--repeats N] [--steps N] [--variants tiny base]
//
// The bundles come from the modelgen_whisper_bench target (build-tree modelgen/whisper/{tiny,base}).

#include <cblas.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "Platform/ML/FeatureProvider.hpp"
#include "Platform/ML/Model.hpp"
#include "Platform/ML/ThreadPool.hpp"
#include "bench/ML/DecoderInputs.hpp"

namespace fs = std::filesystem;

namespace {

using bench::randomArray;

double seconds(std::chrono::steady_clock::time_point a, std::chrono::steady_clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

// Decodes `steps` tokens of one window the way the engine does: one set of arrays, rewritten in place at
// every step, the cache updated from the step's outputs. Returns the seconds the decoder took.
double decodeWindow(const ml::Model& decoder, const ml::MultiArray& encoderOutput, int steps) {
  const auto& d = decoder.description();
  ml::MultiArray ids(d.input("input_ids")->shape, ml::DataType::Int32, 0);
  ml::MultiArray length(d.input("cache_length")->shape, ml::DataType::Int32, 0);
  ml::MultiArray keys(d.input("key_cache")->shape, d.input("key_cache")->dataType, 0);
  ml::MultiArray values(d.input("value_cache")->shape, d.input("value_cache")->dataType, 0);
  ml::MultiArray update(d.input("kv_cache_update_mask")->shape, ml::DataType::Int32, 0);
  ml::MultiArray padding(d.input("decoder_key_padding_mask")->shape,
                         d.input("decoder_key_padding_mask")->dataType, -10000);
  ml::DictionaryFeatureProvider inputs{{"input_ids", ids},
                                       {"cache_length", length},
                                       {"key_cache", keys},
                                       {"value_cache", values},
                                       {"kv_cache_update_mask", update},
                                       {"encoder_output_embeds", encoderOutput},
                                       {"decoder_key_padding_mask", padding}};
  const std::int64_t embedded = keys.shape()[1];
  double spent = 0;
  for (int p = 0; p < steps; ++p) {
    ids.setLinear(0, 50258 + (p * 7919) % 1000);
    length.setLinear(0, p);
    if (p > 0) update.setLinear(p - 1, 0);
    update.setLinear(p, 1);
    padding.setLinear(p, 0);
    const auto start = std::chrono::steady_clock::now();
    auto out = decoder.prediction(inputs);
    spent += seconds(start, std::chrono::steady_clock::now());
    const auto keyUpdates = out.featureValue("key_cache_updates")->multiArrayValue();
    const auto valueUpdates = out.featureValue("value_cache_updates")->multiArrayValue();
    for (std::int64_t e = 0; e < embedded; ++e) {
      keys.set({0, e, 0, p}, keyUpdates->getLinear(e));
      values.set({0, e, 0, p}, valueUpdates->getLinear(e));
    }
  }
  return spent;
}

// Seconds of one [rows, cols] float GEMV on this thread, best of a few.
double gemvSeconds(int rows, int cols) {
  std::vector<float> w(static_cast<std::size_t>(rows) * cols, 0.01f), x(static_cast<std::size_t>(cols), 1.0f),
      y(static_cast<std::size_t>(rows));
  double best = 1e30;
  for (int r = 0; r < 6; ++r) {
    const auto start = std::chrono::steady_clock::now();
    cblas_sgemv(CblasRowMajor, CblasNoTrans, rows, cols, 1.0f, w.data(), cols, x.data(), 1, 0.0f, y.data(),
                1);
    best = std::min(best, seconds(start, std::chrono::steady_clock::now()));
  }
  return best;
}

struct Pair {
  std::vector<double> on, off;
  double best(const std::vector<double>& v) const { return *std::min_element(v.begin(), v.end()); }
  double ratio() const { return best(on) / best(off); }
};

}  // namespace

int main(int argc, char** argv) {
  int repeats = 2, steps = 100;
  std::vector<std::string> variants = {"tiny", "base"};
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--repeats" && i + 1 < argc)
      repeats = std::max(1, std::atoi(argv[++i]));
    else if (arg == "--steps" && i + 1 < argc)
      steps = std::max(2, std::atoi(argv[++i]));
    else if (arg == "--variants") {
      variants.clear();
      while (i + 1 < argc && argv[i + 1][0] != '-') variants.push_back(argv[++i]);
    }
  }
  const fs::path dir = fs::path(TONWICK_BINARY_DIR) / "modelgen" / "whisper";
  const std::size_t cores = ml::ThreadPool::shared().threadCount();
  ml::ModelConfiguration keep, compute;
  compute.memoizesRepeatedInputs = false;

  std::printf("%-5s %7s %-22s %12s %12s %9s %9s\n", "size", "threads", "what", "kept (s)", "computed (s)",
              "ratio", "speedup");
  for (const std::string& variant : variants) {
    const fs::path folder = dir / variant;
    if (!fs::is_directory(folder / "TextDecoder.mlmodelc")) {
      std::fprintf(stderr, "%s is missing: build the modelgen_whisper_bench target\n", folder.c_str());
      return 1;
    }
    auto encoder = ml::Model::load(folder / "AudioEncoder.mlmodelc");
    auto withMemo = ml::Model::load(folder / "TextDecoder.mlmodelc", keep);
    auto without = ml::Model::load(folder / "TextDecoder.mlmodelc", compute);
    const auto& audioInfo = *withMemo->description().input("encoder_output_embeds");
    const ml::FeatureDescription& melInfo = encoder->description().inputs.at(0);
    std::uint32_t seed = 100;
    // Warm both decoders up (buffer pools, page faults) on a few steps of a window of their own.
    decodeWindow(*withMemo, randomArray(audioInfo, seed++), 4);
    decodeWindow(*without, randomArray(audioInfo, seed++), 4);

    for (std::size_t threads : {std::size_t{1}, cores}) {
      ml::ScopedThreadLimit limit(threads);
      Pair step, window;
      for (int r = 0; r < repeats; ++r) {
        // A new encoder output for every window: its first step computes everything in both cases.
        const ml::MultiArray audio = randomArray(audioInfo, seed++);
        audio.makeReadOnly();  // as the engine hands its encoder output to the steps
        step.off.push_back(decodeWindow(*without, audio, steps) / steps);
        step.on.push_back(decodeWindow(*withMemo, audio, steps) / steps);
      }
      for (int r = 0; r < repeats; ++r) {
        ml::DictionaryFeatureProvider mel;
        mel.set(melInfo.name, randomArray(melInfo, seed++));
        for (bool on : {false, true}) {
          const auto start = std::chrono::steady_clock::now();
          auto encoded = encoder->prediction(mel);
          const ml::MultiArray audio = *encoded.featureValue("encoder_output_embeds")->multiArrayValue();
          audio.makeReadOnly();
          decodeWindow(on ? *withMemo : *without, audio, steps);
          (on ? window.on : window.off).push_back(seconds(start, std::chrono::steady_clock::now()));
        }
      }
      std::printf("%-5s %7zu %-22s %12.5f %12.5f %9.3f %8.2fx\n", variant.c_str(), threads,
                  "decoder step (average)", step.best(step.on), step.best(step.off), step.ratio(),
                  1 / step.ratio());
      std::printf("%-5s %7zu %-22s %12.4f %12.4f %9.3f %8.2fx\n", variant.c_str(), threads,
                  ("window: encoder+" + std::to_string(steps)).c_str(), window.best(window.on),
                  window.best(window.off), window.ratio(), 1 / window.ratio());
      if (threads == 1) {
        const auto& logits = withMemo->description().output("logits")->shape;
        const double gemv =
            gemvSeconds(static_cast<int>(logits.back()), static_cast<int>(audioInfo.shape[1]));
        std::printf("%-5s %7zu %-22s %12.5f %12s %9.3f   (of the kept step)\n", variant.c_str(), threads,
                    "output projection GEMV", gemv, "-", gemv / step.best(step.on));
      }
    }
    const auto stats = withMemo->memoizationStatistics();
    std::printf(
        "%-5s kept results: %.1f MB in %zu set(s) (limit %.0f MB); parts reused %llu times, computed %llu "
        "times\n",
        variant.c_str(), static_cast<double>(stats.keptBytes) / 1e6, stats.keptSets,
        static_cast<double>(stats.memoryLimit) / 1e6, static_cast<unsigned long long>(stats.reused),
        static_cast<unsigned long long>(stats.computed));
  }
  std::printf(
      "(ratio = kept / computed, best of %d windows each; target for the tiny decoder step at 1 thread: <= "
      "0.125)\n",
      repeats);
  return 0;
}
