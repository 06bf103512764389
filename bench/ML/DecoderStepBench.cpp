// One Whisper text-decoder step at one thread against a 224-position cache, as ratios measured in one run:
//   - kept / computed: the step with the results of the encoder output kept from the window's earlier steps,
//     over the same step computing everything (the encoder output read-only, as the engine hands it over,
//     and every timed step with a token the model has not had at its position, as in decoding);
//   - float16 weights / float32 weights, both ways (both bundles take float16 features, as the engine's
//     models do: the encoder output and the caches come in half precision);
//   - one step's cross-attention over 1500 encoder positions: as the step runs it (each head's query carried
//     back through its key projection, then one pass over the float16 encoder output for every head's
//     scores and weighted sums) over the same work on [1500, H, 64] keys and values with every head together
//     position by position, and that over head by head (each head's part of a row read with the row's
//     stride);
//   - the cross-attention's products with its key and value weights (the query carried back, the weighted
//     sums carried through), weights from memory: each head's row against its rows of the transposed key
//     weights and its columns of the value weights, as the step runs them, over the same work position by
//     position on the weights as stored, every head's dot products reduced across lanes;
//   - the executor's fixed cost per node, and that cost times the nodes of a step over the step;
//   - the step over one read of the bytes it must bring in (its weights, the bundle's model.onnx, and its
//     inputs: caches and encoder output) at this core's best streaming rate (bench::streamSum with
//     kBestStream on memory placed as weights are), the floor a step cannot go under; and over the same read
//     of its output projection's weights alone (the 384 x 51865 or 512 x 51865 float16 matrix), with the
//     plain four-chain sum earlier runs divided by beside it;
//   - the same read of 16 MB to 1 GB over the read of 1 GB (far beyond any cache): where this core's share
//     of the shared cache ends, and so whether a step's bytes come from the cache or from memory.
// Every figure is the CPU time of the measuring thread (the best of a few steps, after warm-up), so the
// time slices a shared machine gives to others do not count.
//
//   DecoderStepBench [--repeats N] [--variants tiny base] [--step-threads N]
//
// --step-threads N times the steps on N threads instead (wall time then; the other figures stay on one).
//
// TONWICK_ML_PROFILE=1 prints the time per operator of every decoder when the bench ends. The bundles come
// from the modelgen_whisper_bench target (build-tree modelgen/whisper/{tiny,base}, and their half-weights/).

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "Platform/ML/DataType.hpp"
#include "Platform/ML/FeatureProvider.hpp"
#include "Platform/ML/Half.hpp"
#include "Platform/ML/Model.hpp"
#include "Platform/ML/Onnx/Executor.hpp"
#include "Platform/ML/Onnx/Kernels/RowProduct.hpp"
#include "Platform/ML/Onnx/LargePages.hpp"
#include "Platform/ML/ThreadPool.hpp"
#include "bench/ML/DecoderInputs.hpp"
#include "bench/ML/FmaPeak.hpp"
#include "bench/ML/StreamRead.hpp"

namespace fs = std::filesystem;

namespace {

// Seconds on the calling thread's CPU clock, or on the wall clock when the steps run on several threads.
double clockSeconds(std::size_t threads) {
  return threads > 1
             ? std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count()
             : bench::threadSeconds();
}

// Best time of one step over `repeats` rounds of the last eight cache positions, after one round, on
// `threads` threads.
double stepSeconds(const ml::Model& decoder, int repeats, std::size_t threads) {
  ml::ScopedThreadLimit limit(threads);
  const auto& cache = decoder.description().input("key_cache")->shape;
  const ml::MultiArray audio = bench::randomArray(*decoder.description().input("encoder_output_embeds"), 11);
  audio.makeReadOnly();  // as the engine hands its encoder output to the steps
  std::vector<ml::DictionaryFeatureProvider> steps;
  const std::int64_t first = cache[3] - 8;
  for (std::int64_t p = first; p < cache[3]; ++p) steps.push_back(bench::decoderInputs(decoder, p, audio));
  for (auto& s : steps) decoder.prediction(s);
  double best = 1e30;
  // Every timed step new to the model, as in decoding (only the encoder output repeats).
  std::size_t next = 0;
  for (std::size_t i = 0; i < static_cast<std::size_t>(repeats) * steps.size(); ++i) {
    const double start = clockSeconds(threads);
    bench::runFreshStep(decoder, steps, first, next);
    best = std::min(best, clockSeconds(threads) - start);
  }
  return best;
}

// Seconds to read `bytes` of memory once on this thread, on memory placed as the runtime places weights
// (huge pages, Onnx/LargePages): the best streaming read, or (`plain`) the four-chain scalar sum.
double streamSeconds(std::size_t bytes, int repeats, bool plain) {
  const std::size_t n = bytes / sizeof(float);
  auto* data = static_cast<float*>(ml::onnx::allocateLarge(n * sizeof(float), 64));
  if (!data) std::abort();
  std::fill_n(data, n, 1.0f);
  volatile float sink = 0;
  double best = 1e30;
  for (int r = 0; r < std::max(repeats, 3) + 1; ++r) {
    const double start = bench::threadSeconds();
    sink = sink + (plain ? bench::scalarSum(data, n) : bench::streamSum(data, n, bench::kBestStream));
    if (r > 0) best = std::min(best, bench::threadSeconds() - start);
  }
  ml::onnx::releaseLarge(data);
  return best;
}

// What one step must bring in: the bundle's weights and every input array.
std::size_t stepBytes(const fs::path& bundle, const ml::ModelDescription& description) {
  std::size_t bytes = fs::file_size(bundle / "model.onnx");
  for (const auto& f : description.inputs) {
    std::size_t count = 1;
    for (std::int64_t d : f.shape) count *= static_cast<std::size_t>(d);
    bytes += count * ml::elementSize(f.dataType);
  }
  return bytes;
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

struct CrossAttentionSeconds {
  double onePass;   // over the encoder output itself, as the step runs it
  double together;  // over keys and values, every head together
  double apart;     // over keys and values, head by head
};

// CPU time of one query row of cross-attention over `positions` encoder positions, the three ways measured
// in turns: the scores and the weighted sum of the values over [positions, heads, 64] keys and values (as the
// projections of the encoder output lay them out), every head together and head by head (the softmax left
// out: it is the same either way); and one pass over the float16 encoder output [positions, heads * 64]
// with every head's query carried back to its width (the pass takes its softmax sums on the way; the
// products with the key and value projections before and after it are not timed).
CrossAttentionSeconds crossAttentionSeconds(std::int64_t heads, std::int64_t positions, int repeats) {
  namespace k = ml::onnx::kernels;
  constexpr std::int64_t depth = 64;
  const std::int64_t width = heads * depth;
  // Several layers' worth, so the operands come from memory as in a step (not from the core's caches).
  constexpr std::int64_t layers = 8;
  std::vector<float> keys(static_cast<std::size_t>(layers * positions * width), 0.01f), values = keys;
  std::vector<float> q(static_cast<std::size_t>(width), 0.5f);
  std::vector<float> scores(static_cast<std::size_t>(heads * positions)),
      out(static_cast<std::size_t>(width));
  const k::KernelLevel level = k::kernelLevel();
  std::vector<const float*> kp(static_cast<std::size_t>(heads)), vp = kp, qp = kp, wp = kp;
  std::vector<float*> sp(static_cast<std::size_t>(heads)), op = sp;
  // The one pass: the encoder output in half precision, one carried-back query of its width per head.
  std::vector<std::uint16_t> encoder(static_cast<std::size_t>(layers * positions * width),
                                     ml::floatToHalf(0.01f));
  std::vector<float> u(static_cast<std::size_t>(heads * width), 0.5f),
      maxima(static_cast<std::size_t>(heads)), totals = maxima, sums = u;
  auto onePass = [&](std::int64_t l) {
    k::sequenceAttention(level, heads, encoder.data() + l * positions * width, positions, width, width,
                         u.data(), scores.data(), maxima.data(), totals.data(), sums.data());
  };
  auto layer = [&](std::int64_t l, bool together) {
    for (std::int64_t h = 0; h < heads; ++h) {
      const auto u = static_cast<std::size_t>(h);
      kp[u] = keys.data() + l * positions * width + h * depth;
      vp[u] = values.data() + l * positions * width + h * depth;
      qp[u] = q.data() + h * depth;
      sp[u] = scores.data() + h * positions;
      wp[u] = sp[u];
      op[u] = out.data() + h * depth;
    }
    if (together) {
      k::headDots(level, heads, kp.data(), positions, depth, width, qp.data(), sp.data());
      k::headSums(level, heads, wp.data(), positions, vp.data(), width, depth, op.data());
      return;
    }
    for (std::size_t h = 0; h < kp.size(); ++h) {
      k::rowDotsAt(level, kp[h], positions, depth, width, qp[h], sp[h]);
      k::rowTimesMatrixAt(level, wp[h], positions, vp[h], width, depth, op[h]);
    }
  };
  double best[3] = {1e30, 1e30, 1e30};
  for (int r = 0; r < std::max(repeats, 3) + 1; ++r)
    for (int way = 0; way < 3; ++way) {
      const double start = bench::threadSeconds();
      for (std::int64_t l = 0; l < layers; ++l) {
        if (way == 2)
          onePass(l);
        else
          layer(l, way == 0);
      }
      // The first round only brings the pages in.
      if (r > 0) best[way] = std::min(best[way], (bench::threadSeconds() - start) / layers);
    }
  return {best[2], best[0], best[1]};
}

// CPU time of the cross-attention's two products with its weights for one query row (float16 weights of
// [heads * 64, heads * 64]: the query carried back through the key weights, the weighted sums through the
// value weights), the two ways measured in turns, every call on weights of its own among 256 MB of them
// (from memory, as in a step): each head's row against its rows of the transposed key weights and against its
// columns of the value weights (as the step runs them), and position by position over the weights as they
// are stored, every head's dot products reduced across lanes (as steps ran them before).
std::pair<double, double> weightProductSeconds(std::int64_t heads, int repeats) {
  namespace k = ml::onnx::kernels;
  constexpr std::int64_t d = 64;
  const std::int64_t width = heads * d;
  const std::int64_t copies = (std::int64_t{256} << 20) / (width * width * 2);
  std::vector<std::uint16_t> weights(static_cast<std::size_t>(copies * width * width));
  for (std::size_t i = 0; i < weights.size(); ++i)
    weights[i] = ml::floatToHalf(0.01f * static_cast<float>(static_cast<int>(i % 201) - 100));
  std::vector<float> q(static_cast<std::size_t>(width), 0.1f),
      sums(static_cast<std::size_t>(heads * width), 0.1f), u(sums.size()), out(q.size());
  std::vector<const std::uint16_t*> keys(static_cast<std::size_t>(heads)), transposed(keys.size()),
      values(keys.size());
  std::vector<const float*> qp(keys.size()), sp(keys.size());
  std::vector<float*> up(keys.size()), op(keys.size());
  const k::KernelLevel level = k::kernelLevel();
  double best[2] = {1e30, 1e30};
  const int rounds = std::max(repeats, 3) * 8;
  for (int r = 0; r < rounds + 2; ++r) {
    const int way = r % 2;
    // Key and value weights of their own at every call: a copy comes back 256 MB later, out of the caches.
    const std::uint16_t* w = weights.data() + (2 * r % copies) * width * width;
    const std::uint16_t* v = weights.data() + ((2 * r + 1) % copies) * width * width;
    for (std::int64_t h = 0; h < heads; ++h) {
      const auto uh = static_cast<std::size_t>(h);
      keys[uh] = w + h * d;                // [width, width] as stored: a head's columns
      transposed[uh] = w + h * d * width;  // the transposed key weights: a head's rows
      values[uh] = v + h * d;
      qp[uh] = q.data() + h * d;
      sp[uh] = sums.data() + h * width;
      up[uh] = u.data() + h * width;
      op[uh] = out.data() + h * d;
    }
    const double start = bench::threadSeconds();
    if (way == 0) {
      k::headRowsTimesMatrix(level, heads, qp.data(), d, transposed.data(), width, width, up.data());
      k::headRowsTimesMatrix(level, heads, sp.data(), width, values.data(), width, d, op.data());
    } else {
      k::headDots(level, heads, keys.data(), width, d, width, qp.data(), up.data());
      k::headSums(level, heads, sp.data(), width, values.data(), width, d, op.data());
    }
    if (r >= 2) best[way] = std::min(best[way], bench::threadSeconds() - start);
  }
  return {best[0], best[1]};
}

}  // namespace

int main(int argc, char** argv) {
  int repeats = 3;
  std::size_t stepThreads = 1;
  std::vector<std::string> variants = {"tiny", "base"};
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--repeats" && i + 1 < argc)
      repeats = std::max(1, std::atoi(argv[++i]));
    else if (arg == "--step-threads" && i + 1 < argc)
      stepThreads = static_cast<std::size_t>(std::max(1, std::atoi(argv[++i])));
    else if (arg == "--variants") {
      variants.clear();
      while (i + 1 < argc && argv[i + 1][0] != '-') variants.push_back(argv[++i]);
    }
  }
  const fs::path dir = fs::path(TONWICK_BINARY_DIR) / "modelgen" / "whisper";
  std::printf("load average: %s\n", bench::loadAverage().c_str());
  ml::ModelConfiguration keep, compute;
  compute.memoizesRepeatedInputs = false;
  // (0: no limit of its own, so that the steps' own limit holds; the other figures run single-threaded
  // kernels.)
  ml::ScopedThreadLimit single(stepThreads > 1 ? 0 : 1);
  const double perNode = secondsPerNode(200, repeats);
  std::printf("executor, fixed cost per node (a chain of 200 four-element additions): %.2f us\n",
              perNode * 1e6);
  {
    // Seconds per byte from memory, and the rate of each size over it.
    constexpr std::size_t kMiB = std::size_t{1} << 20;
    const double memory = streamSeconds(1024 * kMiB, 1, false) / static_cast<double>(1024 * kMiB);
    std::printf("best-rate read by size / of 1 GB (%.1f GB/s):", 1e-9 / memory);
    for (std::size_t mb : {16, 32, 64, 96, 128, 256}) {
      const double perByte = streamSeconds(mb * kMiB, repeats, false) / static_cast<double>(mb * kMiB);
      std::printf(" %zu MB %.2f", mb, memory / perByte);
    }
    std::printf("\n");
  }
  for (std::int64_t heads : {6, 8}) {
    const CrossAttentionSeconds c = crossAttentionSeconds(heads, 1500, repeats);
    std::printf(
        "cross-attention of one row over 1500 positions, %lld heads of 64: one pass over the encoder output "
        "%.1f us, heads together over keys and values %.1f us, head by head %.1f us; one pass / heads "
        "together %.3f, together / head by head %.3f\n",
        static_cast<long long>(heads), c.onePass * 1e6, c.together * 1e6, c.apart * 1e6,
        c.onePass / c.together, c.together / c.apart);
  }
  for (std::int64_t heads : {6, 8}) {
    const auto [rows, positions] = weightProductSeconds(heads, repeats);
    std::printf(
        "cross-attention's products with its %lld x %lld float16 key and value weights, from memory: each "
        "head's row against its rows and columns of them %.1f us, position by position %.1f us; rows / "
        "positions %.3f\n",
        static_cast<long long>(heads * 64), static_cast<long long>(heads * 64), rows * 1e6, positions * 1e6,
        rows / positions);
  }
  for (const std::string& variant : variants) {
    const fs::path full = dir / variant / "TextDecoder.mlmodelc",
                   half = dir / variant / "half-weights" / "TextDecoder.mlmodelc";
    if (!fs::is_directory(full) || !fs::is_directory(half)) {
      std::fprintf(stderr, "%s is missing: build the modelgen_whisper_bench target\n", full.c_str());
      return 1;
    }
    double t[2][2] = {};  // [half][memo]
    std::int64_t width = 0, vocabulary = 0;
    std::size_t nodes = 0, bytes = 0;
    for (int h = 0; h < 2; ++h)
      for (int m = 0; m < 2; ++m) {
        auto decoder = ml::Model::load(h ? half : full, m ? keep : compute);
        width = decoder->description().input("encoder_output_embeds")->shape[1];
        vocabulary = decoder->description().output("logits")->shape.back();
        t[h][m] = stepSeconds(*decoder, repeats, stepThreads);
        if (h == 1 && m == 1) {
          nodes = decoder->plannedOperators().size();
          bytes = stepBytes(half, decoder->description());
        }
      }
    const auto projectionBytes = static_cast<std::size_t>(width * vocabulary) * 2;
    const double projection = streamSeconds(projectionBytes, repeats, false);
    const double projectionPlain = streamSeconds(projectionBytes, repeats, true);
    const double step = streamSeconds(bytes, repeats, false);
    std::printf(
        "%s, %zu thread(s), step at cache position 216..223 (ms): float32 kept %.2f, computed %.2f; "
        "float16 kept %.2f, computed %.2f\n",
        variant.c_str(), stepThreads, t[0][1] * 1e3, t[0][0] * 1e3, t[1][1] * 1e3, t[1][0] * 1e3);
    std::printf("%s  kept / computed: float32 %.3f, float16 %.3f\n", variant.c_str(), t[0][1] / t[0][0],
                t[1][1] / t[1][0]);
    std::printf("%s  float16 / float32 weights: kept %.3f, computed %.3f\n", variant.c_str(),
                t[1][1] / t[0][1], t[1][0] / t[0][0]);
    std::printf("%s  fixed cost of its %zu planned nodes / float16 kept step: %.3f\n", variant.c_str(), nodes,
                perNode * static_cast<double>(nodes) / t[1][1]);
    std::printf(
        "%s  float16 kept step / one best-rate read of its %.1f MB of weights and inputs (%.2f ms, %.1f "
        "GB/s): "
        "%.2f\n",
        variant.c_str(), static_cast<double>(bytes) / 1e6, step * 1e3,
        static_cast<double>(bytes) / step / 1e9, t[1][1] / step);
    std::printf(
        "%s  float16 kept step / one best-rate read of its %lld x %lld output projection (%.2f ms): %.2f "
        "(/ the four-chain scalar read of it, %.2f ms: %.2f)\n",
        variant.c_str(), static_cast<long long>(width), static_cast<long long>(vocabulary), projection * 1e3,
        t[1][1] / projection, projectionPlain * 1e3, t[1][1] / projectionPlain);
  }
  std::printf("load average: %s\n", bench::loadAverage().c_str());
  return 0;
}
