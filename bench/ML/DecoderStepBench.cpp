// One Whisper text-decoder step at one thread against a 224-position cache, as ratios measured in one run:
//   - kept / computed: the step with the results of the encoder output kept from the window's earlier steps,
//     over the same step computing everything;
//   - float16 weights / float32 weights, both ways;
//   - the executor's fixed cost per node, and that cost times the nodes of a step over the step;
//   - the step over one pass of its output projection's weights through memory (the 384 x 51865 or
//     512 x 51865 matrix read once at this core's streaming rate), the floor a step cannot go under.
// Every figure is the CPU time of the measuring thread (the best of a few steps, after warm-up), so the
// time slices a shared machine gives to others do not count.
//
//   DecoderStepBench [--repeats N] [--variants tiny base]
//
// TONWICK_ML_PROFILE=1 prints the time per operator of every decoder when the bench ends. The bundles come
// from the modelgen_whisper_bench target (build-tree modelgen/whisper/{tiny,base}, and their half-weights/).

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "Platform/ML/FeatureProvider.hpp"
#include "Platform/ML/Model.hpp"
#include "Platform/ML/Onnx/Executor.hpp"
#include "Platform/ML/ThreadPool.hpp"
#include "bench/ML/DecoderInputs.hpp"
#include "bench/ML/FmaPeak.hpp"

namespace fs = std::filesystem;

namespace {

// Best CPU time of one step over `repeats` rounds of the last eight cache positions, after one round.
double stepSeconds(const ml::Model& decoder, int repeats) {
  const auto& cache = decoder.description().input("key_cache")->shape;
  const ml::MultiArray audio = bench::randomArray(*decoder.description().input("encoder_output_embeds"), 11);
  std::vector<ml::DictionaryFeatureProvider> steps;
  for (std::int64_t p = cache[3] - 8; p < cache[3]; ++p)
    steps.push_back(bench::decoderInputs(decoder, p, audio));
  for (auto& s : steps) decoder.prediction(s);
  double best = 1e30;
  for (int r = 0; r < repeats; ++r)
    for (auto& s : steps) {
      const double start = bench::threadSeconds();
      decoder.prediction(s);
      best = std::min(best, bench::threadSeconds() - start);
    }
  return best;
}

// Seconds to read `bytes` of memory once on this thread (a sum over a buffer far larger than the caches).
double streamSeconds(std::size_t bytes, int repeats) {
  std::vector<float> data(bytes / sizeof(float), 1.0f);
  volatile float sink = 0;
  double best = 1e30;
  for (int r = 0; r < std::max(repeats, 3); ++r) {
    const double start = bench::threadSeconds();
    float s0 = 0, s1 = 0, s2 = 0, s3 = 0;
    for (std::size_t i = 0; i + 4 <= data.size(); i += 4) {
      s0 += data[i];
      s1 += data[i + 1];
      s2 += data[i + 2];
      s3 += data[i + 3];
    }
    sink = sink + s0 + s1 + s2 + s3;
    best = std::min(best, bench::threadSeconds() - start);
  }
  return best;
}

// The executor's fixed cost per node: a chain of `nodes` additions of 4-element vectors (the arithmetic is
// nothing), CPU time per run over nodes.
double secondsPerNode(int nodes, int repeats) {
  using namespace ml::onnx;
  Graph g;
  g.opsets[""] = 17;
  g.inputs.push_back({"x", {ElementType::float32, Shape{1, 4}}, {}});
  Tensor one(ElementType::float32, {4});
  for (int i = 0; i < 4; ++i) one.data<float>()[i] = 1.0f;
  g.initializers["one"] = one;
  std::string last = "x";
  for (int i = 0; i < nodes; ++i) {
    NodeInfo n;
    n.opType = "Add";
    n.name = "add" + std::to_string(i);
    n.opset = 17;
    n.inputs = {last, "one"};
    n.outputs = {n.name};
    last = n.name;
    g.nodes.push_back(std::move(n));
  }
  g.outputs.push_back({last, {ElementType::float32, Shape{1, 4}}, {}});
  Executor e(std::move(g), "Chain");
  Tensor x = Tensor::zeros(ElementType::float32, {1, 4});
  for (int i = 0; i < 10; ++i) e.run({x});
  double best = 1e30;
  for (int r = 0; r < std::max(repeats, 3) * 10; ++r) {
    const double start = bench::threadSeconds();
    e.run({x});
    best = std::min(best, bench::threadSeconds() - start);
  }
  return best / nodes;
}

}  // namespace

int main(int argc, char** argv) {
  int repeats = 3;
  std::vector<std::string> variants = {"tiny", "base"};
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--repeats" && i + 1 < argc)
      repeats = std::max(1, std::atoi(argv[++i]));
    else if (arg == "--variants") {
      variants.clear();
      while (i + 1 < argc && argv[i + 1][0] != '-') variants.push_back(argv[++i]);
    }
  }
  const fs::path dir = fs::path(TONWICK_BINARY_DIR) / "modelgen" / "whisper";
  std::printf("load average: %s\n", bench::loadAverage().c_str());
  ml::ModelConfiguration keep, compute;
  compute.memoizesRepeatedInputs = false;
  ml::ScopedThreadLimit single(1);
  const double perNode = secondsPerNode(200, repeats);
  std::printf("executor, fixed cost per node (a chain of 200 four-element additions): %.2f us\n",
              perNode * 1e6);
  for (const std::string& variant : variants) {
    const fs::path full = dir / variant / "TextDecoder.mlmodelc",
                   half = dir / variant / "half-weights" / "TextDecoder.mlmodelc";
    if (!fs::is_directory(full) || !fs::is_directory(half)) {
      std::fprintf(stderr, "%s is missing: build the modelgen_whisper_bench target\n", full.c_str());
      return 1;
    }
    double t[2][2] = {};  // [half][memo]
    std::int64_t width = 0, vocabulary = 0;
    std::size_t nodes = 0;
    for (int h = 0; h < 2; ++h)
      for (int m = 0; m < 2; ++m) {
        auto decoder = ml::Model::load(h ? half : full, m ? keep : compute);
        width = decoder->description().input("encoder_output_embeds")->shape[1];
        vocabulary = decoder->description().output("logits")->shape.back();
        t[h][m] = stepSeconds(*decoder, repeats);
        if (h == 1 && m == 1) nodes = decoder->plannedOperators().size();
      }
    const double floor16 = streamSeconds(static_cast<std::size_t>(width * vocabulary) * 2, repeats);
    std::printf(
        "%s, one thread, step at cache position 216..223 (ms): float32 kept %.2f, computed %.2f; "
        "float16 kept %.2f, computed %.2f\n",
        variant.c_str(), t[0][1] * 1e3, t[0][0] * 1e3, t[1][1] * 1e3, t[1][0] * 1e3);
    std::printf("%s  kept / computed: float32 %.3f, float16 %.3f\n", variant.c_str(), t[0][1] / t[0][0],
                t[1][1] / t[1][0]);
    std::printf("%s  float16 / float32 weights: kept %.3f, computed %.3f\n", variant.c_str(),
                t[1][1] / t[0][1], t[1][0] / t[0][0]);
    std::printf("%s  fixed cost of its %zu planned nodes / float16 kept step: %.3f\n", variant.c_str(), nodes,
                perNode * static_cast<double>(nodes) / t[1][1]);
    std::printf("%s  float16 kept step / one read of its %lld x %lld output projection (%.2f ms): %.2f\n",
                variant.c_str(), static_cast<long long>(width), static_cast<long long>(vocabulary),
                floor16 * 1e3, t[1][1] / floor16);
  }
  std::printf("load average: %s\n", bench::loadAverage().c_str());
  return 0;
}
