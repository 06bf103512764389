// How the products of a FastConformer encoder window (188 positions, width 1024, float16 weights widened
// inside the micro-kernels) scale over threads, as ratios from one run:
//   - a chain of feed-forward pairs (1024 -> 4096 with a bias, 4096 -> 1024 with a bias) whose weights
//     together are far larger than the caches, so they stream from memory as in the encoder, and
//   - one layer's pair run as many times, its weights then staying in the caches (one graph of one layer
//     run again and again: weights read by several nodes of one graph would stay unpacked),
// each at 1, 2, 4 and all threads: the rate per thread over the one-thread rate, and the weight bytes read
// per second. The streamed chain falling behind the cached pair at many threads says memory bandwidth bounds
// the products; both falling behind one thread's rate says the splitting or the hand-out does.
// Times are wall times (best of the repeats) with the process's CPU time beside them: read the load average
// it prints, other processes' time slices count here.
//
//   ConformerProductsBench [--layers N] [--rows N] [--repeats N]

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "Platform/ML/Half.hpp"
#include "Platform/ML/Onnx/Executor.hpp"
#include "Platform/ML/ThreadPool.hpp"
#include "bench/ML/FmaPeak.hpp"

using namespace ml::onnx;

namespace {

constexpr std::int64_t kWidth = 1024, kInner = 4096;

double processSeconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

Tensor halfWeight(std::int64_t rows, std::int64_t cols, std::mt19937& rng) {
  Tensor w(ElementType::float16, {rows, cols});
  std::normal_distribution<float> dist(0, 0.03f);
  for (auto& v : w.span<std::uint16_t>()) v = ml::floatToHalf(dist(rng));
  return w;
}

Tensor floatValues(Shape shape, float scale, std::mt19937& rng) {
  Tensor t(ElementType::float32, std::move(shape));
  std::normal_distribution<float> dist(0, scale);
  for (auto& v : t.span<float>()) v = dist(rng);
  return t;
}

// x [1, rows, 1024] through `layers` feed-forward pairs, each with its own weights.
Graph feedForwardChain(std::int64_t rows, int layers) {
  Graph g;
  g.opsets[""] = 17;
  std::mt19937 rng(5);
  std::string x = "x";
  const auto node = [&](std::string op, std::vector<std::string> in, std::string out) {
    NodeInfo n;
    n.opType = std::move(op);
    n.name = out + "_node";
    n.opset = 17;
    n.inputs = std::move(in);
    n.outputs = {std::move(out)};
    g.nodes.push_back(std::move(n));
    return g.nodes.back().outputs[0];
  };
  const auto cast = [&](const std::string& from, const std::string& to) {
    NodeInfo n;
    n.opType = "Cast";
    n.name = to + "_node";
    n.opset = 17;
    n.inputs = {from};
    n.outputs = {to};
    Attribute type;
    type.type = Attribute::Type::int_;
    type.i = 1;  // float32
    n.attributes["to"] = type;
    g.nodes.push_back(std::move(n));
    return to;
  };
  for (int l = 0; l < layers; ++l) {
    const std::string id = std::to_string(l);
    g.initializers["up16_" + id] = halfWeight(kWidth, kInner, rng);
    g.initializers["down16_" + id] = halfWeight(kInner, kWidth, rng);
    g.initializers["upBias_" + id] = floatValues({kInner}, 0.1f, rng);
    g.initializers["downBias_" + id] = floatValues({kWidth}, 0.1f, rng);
    cast("up16_" + id, "up_" + id);
    cast("down16_" + id, "down_" + id);
    const std::string l_ = std::to_string(l);
    const auto up =
        node("Add", {node("MatMul", {x, "up_" + id}, "upProduct" + l_), "upBias_" + id}, "up" + l_);
    x = node("Add", {node("MatMul", {up, "down_" + id}, "downProduct" + l_), "downBias_" + id}, "down" + l_);
  }
  g.nodes.back().outputs[0] = "y";
  g.inputs.push_back({"x", {ElementType::float32, Shape{1, rows, kWidth}}, {}});
  g.outputs.push_back({"y", {ElementType::float32, Shape{1, rows, kWidth}}, {}});
  return g;
}

}  // namespace

int main(int argc, char** argv) {
  int layers = 24, repeats = 3;
  std::int64_t rows = 188;
  for (int i = 1; i + 1 < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--layers") layers = std::max(1, std::atoi(argv[++i]));
    if (arg == "--rows") rows = std::max(1, std::atoi(argv[++i]));
    if (arg == "--repeats") repeats = std::max(1, std::atoi(argv[++i]));
  }
  auto& pool = ml::ThreadPool::shared();
  const auto all = static_cast<std::size_t>(pool.threadCount());
  std::printf("load average: %s; %zu threads in the pool\n", bench::loadAverage().c_str(), all);
  Executor::Options options;
  options.memoizeInputSubgraphs = false;
  const Executor streamed(feedForwardChain(rows, layers), "Streamed", options);
  const Executor cached(feedForwardChain(rows, 1), "Cached", options);
  std::mt19937 rng(9);
  const Tensor x = floatValues({1, rows, kWidth}, 1.0f, rng);
  const double flops = 2.0 * 2.0 * double(rows) * double(kWidth) * double(kInner) * layers;
  const double weightBytes = 2.0 * 2.0 * double(kWidth) * double(kInner) * layers;
  std::printf(
      "%d feed-forward pairs of %lldx%lld by %lldx%lld and back: %.1f GFLOP, %.0f MB of float16 "
      "weights read per run, all different (streamed) or %.0f MB read again and again (cached)\n",
      layers, static_cast<long long>(rows), static_cast<long long>(kWidth), static_cast<long long>(kWidth),
      static_cast<long long>(kInner), flops / 1e9, weightBytes / 1e6, weightBytes / layers / 1e6);
  std::vector<std::size_t> counts{1, 2, 4};
  if (all > 4) counts.push_back(all);
  // "per CPU s": the rate per second of CPU time the process got (spinning included) over one thread's: the
  // threads' own efficiency on a machine shared with other work, where they do not get every core.
  std::printf("%-8s %-9s %10s %12s %14s %12s %10s %16s\n", "threads", "weights", "GFLOP/s", "per thread",
              "/ one thread", "weight GB/s", "CPU/wall", "per CPU s / one");
  double single[2] = {0, 0}, singleCpu[2] = {0, 0};
  for (const std::size_t threads : counts) {
    if (threads > all) continue;
    const ml::ScopedThreadLimit limit(threads);
    for (int which = 0; which < 2; ++which) {
      const Executor& e = which == 0 ? streamed : cached;
      const int runs = which == 0 ? 1 : layers;
      (void)e.run({x});  // warm-up
      double best = 1e300, cpu = 0;
      for (int r = 0; r < repeats; ++r) {
        const double c0 = processSeconds();
        const auto t0 = std::chrono::steady_clock::now();
        for (int run = 0; run < runs; ++run) (void)e.run({x});
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        if (wall < best) {
          best = wall;
          cpu = processSeconds() - c0;
        }
      }
      const double rate = flops / best, cpuRate = flops / cpu;
      if (threads == 1) {
        single[which] = rate;
        singleCpu[which] = cpuRate;
      }
      std::printf("%-8zu %-9s %10.1f %12.1f %14.2f %12.1f %10.2f %16.2f\n", threads,
                  which == 0 ? "streamed" : "cached", rate / 1e9, rate / 1e9 / double(threads),
                  rate / double(threads) / single[which], weightBytes / best / 1e9, cpu / best,
                  cpuRate / singleCpu[which]);
    }
  }
  std::printf("load average after: %s\n", bench::loadAverage().c_str());
  return 0;
}
