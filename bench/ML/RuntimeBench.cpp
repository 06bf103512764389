// Model runtime speed: the OpenBLAS sgemm rate on this machine, and the useful FLOP rate of a
// Whisper-tiny-size encoder graph (4 layers, width 384, 6 heads, 1500 positions) run by the executor, at
// 1 thread and at all threads, with and without graph fusion. Prints rates and their ratios from one run.
// On a shared machine best-of timings favour the short sgemm runs; the one-thread ratio is therefore also
// measured interleaved (sgemm, graph, sgemm, graph...) on the thread's own CPU time, and its median printed.
//
// Usage: RuntimeBench [layers] [width] [positions]

#include <cblas.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "Platform/ML/Onnx/Executor.hpp"
#include "Platform/ML/Onnx/Graph.hpp"
#include "Platform/ML/ThreadPool.hpp"

using namespace ml::onnx;

namespace {

// Runs `fn` once untimed, then returns the shortest wall-clock time of `repeats` further runs;
// with `repeats` of 0 it returns the 1e30 start value.
double seconds(const std::function<void()>& fn, int repeats) {
  fn();  // warm-up: pools, caches, page faults
  double best = 1e30;
  for (int i = 0; i < repeats; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    fn();
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  return best;
}

// Returns a float32 tensor of the given shape, filled from a normal distribution with mean 0 and
// standard deviation `scale`, drawn from the caller's generator.
Tensor randomTensor(Shape shape, std::mt19937& rng, float scale) {
  Tensor t(ElementType::float32, std::move(shape));
  std::normal_distribution<float> dist(0.0f, scale);
  for (auto& v : t.span<float>()) v = dist(rng);
  return t;
}

// Builds a 1-D int64 tensor from the values; the graph uses these as the target shapes of its
// Reshape nodes.
Tensor ints(std::vector<std::int64_t> values) {
  Tensor t(ElementType::int64, {static_cast<std::int64_t>(values.size())});
  std::copy(values.begin(), values.end(), t.data<std::int64_t>());
  return t;
}

// Wraps an integer list as a node attribute, as Transpose's "perm" needs.
Attribute intsAttr(std::vector<std::int64_t> v) {
  Attribute a;
  a.type = Attribute::Type::ints;
  a.ints = std::move(v);
  return a;
}
Attribute intAttr(std::int64_t v) {
  Attribute a;
  a.type = Attribute::Type::int_;
  a.i = v;
  return a;
}

// The encoder blocks as PyTorch 1.13 exports them at opset 17.
Graph encoderGraph(int layers, std::int64_t width, std::int64_t heads, std::int64_t positions) {
  // Each layer is a pre-norm block: layer norm, multi-head self-attention and a residual add, then
  // layer norm, a 4x-wide GELU MLP and a second residual add; "x" flows in and the last add
  // becomes "y".
  Graph g;
  g.opsets[""] = 17;
  std::mt19937 rng(7);
  // Weight spread 1/sqrt(width) keeps the products near unit scale; for width 384 it is about
  // 0.051.
  const float ws = 1.0f / std::sqrt(static_cast<float>(width));
  int counter = 0;
  // Appends a node and returns a reference into `g.nodes`; a later push_back may move the vector,
  // so each caller sets attributes or reads outputs before the next call. Unless outputs are
  // given, the only output is named "<name>:0".
  auto node = [&](std::string op, std::vector<std::string> in,
                  std::vector<std::string> out = {}) -> NodeInfo& {
    NodeInfo n;
    n.opType = std::move(op);
    n.name = n.opType + "_" + std::to_string(counter++);
    n.inputs = std::move(in);
    n.outputs = out.empty() ? std::vector<std::string>{n.name + ":0"} : std::move(out);
    g.nodes.push_back(std::move(n));
    return g.nodes.back();
  };
  auto weight = [&](const std::string& name, Shape shape, float scale) {
    g.initializers[name] = randomTensor(std::move(shape), rng, scale);
    return name;
  };
  // A MatMul with an [in, out] weight, plus an Add of an [out] bias when `bias` is set; the key
  // projection is built without one.
  auto linear = [&](const std::string& x, const std::string& prefix, std::int64_t in, std::int64_t out,
                    bool bias) {
    std::string y = node("MatMul", {x, weight(prefix + ".W", {in, out}, ws)}).outputs[0];
    if (bias) y = node("Add", {y, weight(prefix + ".b", {out}, 0.02f)}).outputs[0];
    return y;
  };
  // Head depth: 384 / 6 = 64 by default.
  const std::int64_t d = width / heads;
  g.initializers["split_shape"] = ints({1, positions, heads, d});
  g.initializers["merge_shape"] = ints({1, positions, width});
  // Scores are scaled by 1/sqrt(d), 0.125 for d = 64.
  g.initializers["scale"] =
      Tensor::scalar<float>(ElementType::float32, 1.0f / std::sqrt(static_cast<float>(d)));
  // Constants of the exact GELU, x * 0.5 * (1 + erf(x / sqrt 2)), built at the MLP below.
  g.initializers["sqrt2"] = Tensor::scalar<float>(ElementType::float32, 1.41421356f);
  g.initializers["one"] = Tensor::scalar<float>(ElementType::float32, 1.0f);
  g.initializers["half"] = Tensor::scalar<float>(ElementType::float32, 0.5f);
  // Reshapes [1, P, width] to [1, P, heads, d], then transposes to [1, heads, P, d] so each head
  // is a contiguous matrix.
  auto split = [&](const std::string& x) {
    auto& t = node("Transpose", {node("Reshape", {x, "split_shape"}).outputs[0]});
    t.attributes["perm"] = intsAttr({0, 2, 1, 3});
    return t.outputs[0];
  };
  std::string x = "x";
  for (int l = 0; l < layers; ++l) {
    const std::string p = "l" + std::to_string(l);
    std::string h = node("LayerNormalization",
                         {x, weight(p + ".ln1.g", {width}, 0.1f), weight(p + ".ln1.b", {width}, 0.1f)})
                        .outputs[0];
    const std::string q = split(linear(h, p + ".q", width, width, true));
    const std::string k = split(linear(h, p + ".k", width, width, false));
    const std::string v = split(linear(h, p + ".v", width, width, true));
    // Key to [1, heads, d, P], so q times it gives [1, heads, P, P] scores, softmaxed over the
    // last axis.
    auto& kt = node("Transpose", {k});
    kt.attributes["perm"] = intsAttr({0, 1, 3, 2});
    std::string s = node("Mul", {node("MatMul", {q, kt.outputs[0]}).outputs[0], "scale"}).outputs[0];
    auto& sm = node("Softmax", {s});
    sm.attributes["axis"] = intAttr(-1);
    // Weighted values [1, heads, P, d] go back to [1, P, heads, d], then merge_shape folds them to
    // [1, P, width].
    auto& merged = node("Transpose", {node("MatMul", {sm.outputs[0], v}).outputs[0]});
    merged.attributes["perm"] = intsAttr({0, 2, 1, 3});
    const std::string o =
        linear(node("Reshape", {merged.outputs[0], "merge_shape"}).outputs[0], p + ".o", width, width, true);
    x = node("Add", {x, o}).outputs[0];
    h = node("LayerNormalization",
             {x, weight(p + ".ln2.g", {width}, 0.1f), weight(p + ".ln2.b", {width}, 0.1f)})
            .outputs[0];
    std::string m = linear(h, p + ".fc1", width, 4 * width, true);
    const std::string erf = node("Erf", {node("Div", {m, "sqrt2"}).outputs[0]}).outputs[0];
    m = node("Mul", {node("Mul", {m, node("Add", {erf, "one"}).outputs[0]}).outputs[0], "half"}).outputs[0];
    m = linear(m, p + ".fc2", 4 * width, width, true);
    x = node("Add", {x, m}).outputs[0];
  }
  // The last node is the final residual Add; renaming its output makes it the graph output "y".
  g.nodes.back().outputs[0] = "y";
  GraphValue in{"x", ValueInfo{ElementType::float32, Shape{1, positions, width}}, {}};
  GraphValue out{"y", ValueInfo{ElementType::float32, Shape{1, positions, width}}, {}};
  g.inputs.push_back(in);
  g.outputs.push_back(out);
  return g;
}

// GFLOP/s of a best-of-5 sgemm of [m, k] by [k, n]: 2mnk FLOP, so 1536^3 is about 7.25 GFLOP per
// call.
double sgemmRate(std::int64_t m, std::int64_t n, std::int64_t k) {
  std::vector<float> a(static_cast<std::size_t>(m * k), 0.5f), b(static_cast<std::size_t>(k * n), 0.25f),
      c(static_cast<std::size_t>(m * n));
  const double s = seconds(
      [&] {
        cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, static_cast<int>(m), static_cast<int>(n),
                    static_cast<int>(k), 1.0f, a.data(), static_cast<int>(k), b.data(), static_cast<int>(n),
                    0.0f, c.data(), static_cast<int>(n));
      },
      5);
  return 2.0 * static_cast<double>(m) * static_cast<double>(n) * static_cast<double>(k) / s / 1e9;
}

// CPU time of the calling thread alone, so time it spends descheduled on a loaded machine is not
// counted.
double threadSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

}  // namespace

int main(int argc, char** argv) {
  const int layers = argc > 1 ? std::atoi(argv[1]) : 4;
  const std::int64_t width = argc > 2 ? std::atoll(argv[2]) : 384;
  const std::int64_t positions = argc > 3 ? std::atoll(argv[3]) : 1500;
  // Heads of depth 64, giving 6 heads at the default width of 384.
  const std::int64_t heads = width / 64;
  // hardware_concurrency may report 0; at least one thread is used.
  const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
  ml::ThreadPool::setThreadCount(cores);
  ml::ThreadPool::shared();  // sets OpenBLAS to one thread

  const double square = sgemmRate(1536, 1536, 1536);
  // Same shape as the first MLP product, [positions, width] by [width, 4 width].
  const double shaped = sgemmRate(positions, 4 * width, width);
  // Only matrix products count: per layer, four width-by-width projections and the two MLP
  // products make 24 P W^2 FLOP, and the scores and weighted sums make 4 P^2 W. Defaults: 5.31e9 +
  // 3.46e9 per layer, 35.1 GFLOP for four layers.
  const double flops = layers * (24.0 * positions * width * width + 4.0 * positions * positions * width);
  std::printf("sgemm 1 thread: %.1f GFLOP/s (1536^3), %.1f GFLOP/s (%lldx%lldx%lld)\n", square, shaped,
              static_cast<long long>(positions), static_cast<long long>(4 * width),
              static_cast<long long>(width));

  Tensor input(ElementType::float32, {1, positions, width});
  std::mt19937 rng(1);
  std::normal_distribution<float> dist(0.0f, 1.0f);
  for (auto& v : input.span<float>()) v = dist(rng);

  // Builds a fresh executor each call; the graph generator is always seeded 7, so the weights
  // repeat. It returns the GFLOP/s and best seconds of three runs at `threads`.
  auto rate = [&](bool fuse, std::size_t threads) {
    Executor::Options options;
    options.fuse = fuse;
    Executor executor(encoderGraph(layers, width, heads, positions), "Encoder", options);
    ml::ScopedThreadLimit limit(threads);
    const double s = seconds([&] { executor.run({input}); }, 3);
    return std::pair{flops / s / 1e9, s};
  };
  std::printf("encoder graph: %d layers, width %lld, %lld positions, %.1f GFLOP per run\n", layers,
              static_cast<long long>(width), static_cast<long long>(positions), flops / 1e9);
  const auto [fused1, fusedTime1] = rate(true, 1);
  const auto [plain1, plainTime1] = rate(false, 1);
  std::printf("  1 thread, fused:      %.1f GFLOP/s (%.3f s)\n", fused1, fusedTime1);
  std::printf("  1 thread, unfused:    %.1f GFLOP/s (%.3f s)\n", plain1, plainTime1);
  // Doubling thread counts below `cores` (for 12 cores: 2, 4, 8); the full count is measured next.
  for (std::size_t t = 2; t < cores; t *= 2) {
    const auto [r, s] = rate(true, t);
    std::printf("  %zu threads, fused:    %.1f GFLOP/s (%.3f s), %.2fx one thread\n", t, r, s, r / fused1);
  }
  const auto [fusedN, fusedTimeN] = rate(true, cores);
  std::printf("  %zu threads, fused:    %.1f GFLOP/s (%.3f s)\n", cores, fusedN, fusedTimeN);
  {
    Executor executor(encoderGraph(layers, width, heads, positions), "Encoder");
    ml::ScopedThreadLimit one(1);
    const std::int64_t m = positions, n = 4 * width, k = width;
    std::vector<float> a(static_cast<std::size_t>(m * k), 0.5f), b(static_cast<std::size_t>(k * n), 0.25f),
        c(static_cast<std::size_t>(m * n));
    // Untimed first run, so the rounds below start warm.
    executor.run({input});
    std::vector<double> ratios;
    // Nine rounds of four same-shape sgemm calls, then one graph run, each on thread CPU time, so
    // a change in load falls on both alike within a round.
    for (int i = 0; i < 9; ++i) {
      double t0 = threadSeconds();
      for (int r = 0; r < 4; ++r)
        cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, static_cast<int>(m), static_cast<int>(n),
                    static_cast<int>(k), 1.0f, a.data(), static_cast<int>(k), b.data(), static_cast<int>(n),
                    0.0f, c.data(), static_cast<int>(n));
      // FLOP per second, not GFLOP, matching `flops` below so the ratio has no unit.
      const double gemmRate = 4 * 2.0 * static_cast<double>(m * n * k) / (threadSeconds() - t0);
      t0 = threadSeconds();
      executor.run({input});
      ratios.push_back(flops / (threadSeconds() - t0) / gemmRate);
    }
    // Sorted so index 4 of 9 is the median and the ends give the range.
    std::sort(ratios.begin(), ratios.end());
    std::printf(
        "interleaved, thread CPU time: fused 1-thread / sgemm same-shape, median of 9 = %.2f (range "
        "%.2f-%.2f)\n",
        ratios[ratios.size() / 2], ratios.front(), ratios.back());
  }
  std::printf(
      "ratios: fused 1-thread / sgemm 1536^3 = %.2f; / sgemm same-shape = %.2f; fused / unfused = %.2f; %zu "
      "threads / 1 thread = %.2f\n",
      fused1 / square, fused1 / shaped, fused1 / plain1, cores, fusedN / fused1);
  return 0;
}
