// The 3x3 convolutions of the speaker-embedding network (its four widths at their feature-map sizes, one
// 10 s crop) through the Winograd products, under each schedule: the useful FLOP rate (direct-convolution
// FLOPs) as a ratio of the core's register-only FMA rate, on one thread (its CPU time) and on N threads (wall
// clock, best of the repeats), and the ratio of the two schedules' times.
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

using ml::onnx::kernels::WinogradSchedule;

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
    Times t[2];
    const WinogradSchedule schedules[2] = {WinogradSchedule::byGroups, WinogradSchedule::byElement};
    // The schedules alternate, so that a change in the machine's load falls on both alike.
    const auto run = [&](int s) {
      ml::onnx::kernels::winogradConvolution(g, x.data(), w.data(), filters.data(), bias.data(),
                                             {nullptr, true}, y.data(), schedules[s]);
    };
    {
      const ml::ScopedThreadLimit one(1);
      for (int r = -1; r < repeats; ++r)
        for (int s = 0; s < 2; ++s) {
          const double a = bench::threadSeconds();
          run(s);
          if (r >= 0) t[s].cpu = std::min(t[s].cpu, bench::threadSeconds() - a);
        }
    }
    for (int r = -1; r < repeats; ++r)
      for (int s = 0; s < 2; ++s) {
        const auto a = std::chrono::steady_clock::now();
        run(s);
        if (r >= 0)
          t[s].wall = std::min(t[s].wall,
                               std::chrono::duration<double>(std::chrono::steady_clock::now() - a).count());
      }
    const double n = static_cast<double>(threads);
    std::printf(
        "%-24s 1 thread: groups %.2f, element %.2f of the FMA rate (element/groups time %.2f); %zu threads: "
        "groups %.2f, element %.2f of %zu cores' rate (%.2f)\n",
        l.name, flops / t[0].cpu / peak.wide, flops / t[1].cpu / peak.wide, t[1].cpu / t[0].cpu, threads,
        flops / t[0].wall / peak.wide / n, flops / t[1].wall / peak.wide / n, threads, t[1].wall / t[0].wall);
  }
  std::printf("load average %s\n", bench::loadAverage().c_str());
  return 0;
}
