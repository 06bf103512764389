// The 3x3 convolutions of the speaker-embedding network (its four widths at their feature-map sizes, one
// 10 s crop) through the Winograd products: the useful FLOP rate (direct-convolution FLOPs) as a ratio of the
// core's register-only FMA rate, on one thread (its CPU time, best of the repeats) and on N threads (wall
// clock, best of the repeats), and how many times faster N threads are than one.
//
//   WinogradBench [--threads N] [--repeats N] [--batch N]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "Platform/ML/Onnx/Kernels/Winograd.hpp"
#include "Platform/ML/ThreadPool.hpp"
#include "bench/ML/FmaPeak.hpp"

namespace {

struct Layer {
  const char* name;
  std::int64_t channels, height, width;
};

struct Times {
  double cpu = 1e300;   // one thread, its CPU time
  double wall = 1e300;  // N threads, wall clock
};

}  // namespace

int main(int argc, char** argv) {
  std::size_t threads = 8;
  int repeats = 5;
  std::int64_t batch = 1;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--threads")) threads = std::stoul(argv[i + 1]);
    if (!std::strcmp(argv[i], "--repeats")) repeats = std::stoi(argv[i + 1]);
    if (!std::strcmp(argv[i], "--batch")) batch = std::stol(argv[i + 1]);
  }
  ml::ThreadPool::setThreadCount(threads);
  const auto peak = bench::measureFmaPeak(3);
  std::printf("load average %s; one core's FMA rate %.0f GFLOP/s; batch %lld\n", bench::loadAverage().c_str(),
              peak.wide / 1e9, static_cast<long long>(batch));
  const Layer layers[] = {{"32 channels, 80 x 998", 32, 80, 998},
                          {"64 channels, 40 x 499", 64, 40, 499},
                          {"128 channels, 20 x 250", 128, 20, 250},
                          {"256 channels, 10 x 125", 256, 10, 125}};
  std::mt19937 rng(7);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  for (const Layer& l : layers) {
    const std::int64_t C = l.channels, plane = l.height * l.width;
    std::vector<float> x(static_cast<std::size_t>(batch * C * plane)), w(static_cast<std::size_t>(C * C * 9));
    std::vector<float> bias(static_cast<std::size_t>(C)), y(x.size());
    for (float& v : x) v = normal(rng);
    for (float& v : w) v = normal(rng) * 0.05f;
    for (float& v : bias) v = normal(rng);
    const auto filters = ml::onnx::kernels::winogradFilters(w.data(), C, C);
    const ml::onnx::kernels::WinogradGeometry g{batch, C, C, l.height, l.width, l.height, l.width, 1, 1};
    const double flops = 2.0 * 9 * static_cast<double>(C * C * plane * batch);
    Times t;
    const auto run = [&] {
      ml::onnx::kernels::winogradConvolution(g, x.data(), w.data(), filters.data(), bias.data(),
                                             {nullptr, true}, y.data());
    };
    {
      const ml::ScopedThreadLimit one(1);
      for (int r = -1; r < repeats; ++r) {
        const double a = bench::threadSeconds();
        run();
        if (r >= 0) t.cpu = std::min(t.cpu, bench::threadSeconds() - a);
      }
    }
    for (int r = -1; r < repeats; ++r) {
      const auto a = std::chrono::steady_clock::now();
      run();
      if (r >= 0)
        t.wall =
            std::min(t.wall, std::chrono::duration<double>(std::chrono::steady_clock::now() - a).count());
    }
    std::printf(
        "%-24s 1 thread %.2f ms, %.2f of the FMA rate; %zu threads %.2f ms, %.2f of %zu cores' rate "
        "(%.1fx)\n",
        l.name, t.cpu * 1e3, flops / t.cpu / peak.wide, threads, t.wall * 1e3,
        flops / t.wall / peak.wide / static_cast<double>(threads), threads, t.cpu / t.wall);
  }
  std::printf("load average %s\n", bench::loadAverage().c_str());
  return 0;
}
