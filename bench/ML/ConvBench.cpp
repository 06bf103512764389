// The speaker-embedding network's convolutions that do not take the Winograd products (its first layer over
// one input channel, the 3x3 convolutions at stride 2 and the pointwise shortcuts at stride 2, each followed
// by a ReLU and run by the executor as one fused node), at their sizes for one 10 s crop: the useful FLOP
// rate as a ratio of the core's register-only FMA rate; and a Whisper-size encoder's one-dimensional front
// end (80 mel bands over a 30 s window to a width of 384 and 512, height 0 below, followed by a GELU and read
// time-major; then the whole front end with its second layer at stride 2, as the encoder runs it), on one
// thread (its CPU time, best of the repeats) and on N threads (wall clock, best of the repeats).
//
//   ConvBench [--threads N] [--repeats N]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "Platform/ML/Onnx/Executor.hpp"
#include "Platform/ML/ThreadPool.hpp"
#include "bench/ML/FmaPeak.hpp"
#include "tests/Platform/ML/GraphNodes.hpp"

namespace {

using namespace ml::onnx;

struct Layer {
  const char* name;
  std::int64_t inChannels, outChannels, height, width, kernel, stride;
};

Tensor randomTensor(Shape shape, std::mt19937& rng, float scale) {
  Tensor t(ElementType::float32, std::move(shape));
  std::normal_distribution<float> d(0.0f, scale);
  for (auto& v : t.span<float>()) v = d(rng);
  return t;
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t threads = 8;
  int repeats = 10;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--threads")) threads = std::stoul(argv[i + 1]);
    if (!std::strcmp(argv[i], "--repeats")) repeats = std::stoi(argv[i + 1]);
  }
  ml::ThreadPool::setThreadCount(threads);
  const auto peak = bench::measureFmaPeak(3);
  std::printf("load average %s; one core's FMA rate %.0f GFLOP/s\n", bench::loadAverage().c_str(),
              peak.wide / 1e9);
  const Layer layers[] = {{"first layer, 1 -> 32", 1, 32, 80, 998, 3, 1},
                          {"3x3 stride 2, 32 -> 64", 32, 64, 80, 998, 3, 2},
                          {"3x3 stride 2, 64 -> 128", 64, 128, 40, 499, 3, 2},
                          {"3x3 stride 2, 128 -> 256", 128, 256, 20, 250, 3, 2},
                          {"1x1 stride 2, 32 -> 64", 32, 64, 80, 998, 1, 2},
                          {"1x1 stride 2, 64 -> 128", 64, 128, 40, 499, 1, 2},
                          {"1x1 stride 2, 128 -> 256", 128, 256, 20, 250, 1, 2},
                          {"1-D k3, 80 -> 384 (tiny)", 80, 384, 0, 3000, 3, 1},
                          {"1-D k3, 80 -> 512 (base)", 80, 512, 0, 3000, 3, 1}};
  std::mt19937 rng(11);
  for (const Layer& l : layers) {
    const std::int64_t pad = l.kernel / 2;
    Graph g;
    g.opsets[""] = 17;
    auto& conv = mltest::addNode(g, "Conv", {"x", "w", "b"}, "c");
    const bool oneDim = l.height == 0;
    const Shape xShape = oneDim ? Shape{1, l.inChannels, l.width} : Shape{1, l.inChannels, l.height, l.width};
    conv.attributes["strides"] = oneDim ? mltest::ints({l.stride}) : mltest::ints({l.stride, l.stride});
    conv.attributes["pads"] = oneDim ? mltest::ints({pad, pad}) : mltest::ints({pad, pad, pad, pad});
    // The one-dimensional layers as an encoder reads them: GELU, then time-major.
    if (oneDim) {
      mltest::addNode(g, "Gelu", {"c"}, "g");
      mltest::addNode(g, "Transpose", {"g"}, "y").attributes["perm"] = mltest::ints({0, 2, 1});
      g.opsets[""] = 20;
    } else {
      mltest::addNode(g, "Relu", {"c"}, "y");
    }
    g.inputs.push_back({"x", {ElementType::float32, xShape}, {}});
    g.initializers["w"] = randomTensor(oneDim ? Shape{l.outChannels, l.inChannels, l.kernel}
                                              : Shape{l.outChannels, l.inChannels, l.kernel, l.kernel},
                                       rng, 0.1f);
    g.initializers["b"] = randomTensor({l.outChannels}, rng, 0.1f);
    g.outputs.push_back({"y", {}, {}});
    Executor::Options unfused;
    unfused.fuse = false;
    const Executor executor(g, "conv"), plain(std::move(g), "conv", unfused);
    const Tensor x = randomTensor(xShape, rng, 1.0f);
    const std::int64_t outH = oneDim ? 1 : (l.height + 2 * pad - l.kernel) / l.stride + 1;
    const std::int64_t outW = (l.width + 2 * pad - l.kernel) / l.stride + 1;
    const double flops = 2.0 * static_cast<double>(l.inChannels * l.outChannels * l.kernel *
                                                   (oneDim ? 1 : l.kernel) * outH * outW);
    double cpu = 1e300, wall = 1e300;
    {
      const ml::ScopedThreadLimit one(1);
      for (int r = -1; r < repeats; ++r) {
        const double a = bench::threadSeconds();
        (void)executor.run({x});
        if (r >= 0) cpu = std::min(cpu, bench::threadSeconds() - a);
      }
    }
    for (int r = -1; r < repeats; ++r) {
      const auto a = std::chrono::steady_clock::now();
      (void)executor.run({x});
      if (r >= 0)
        wall = std::min(wall, std::chrono::duration<double>(std::chrono::steady_clock::now() - a).count());
    }
    std::printf("%-26s 1 thread %.2f ms, %.2f of the FMA rate; %zu threads %.2f ms (%.1fx)", l.name,
                cpu * 1e3, flops / cpu / peak.wide, threads, wall * 1e3, cpu / wall);
    if (oneDim) {
      // The same nodes run one by one (the convolution, the GELU and the transpose as the graph spells them).
      double plainCpu = 1e300;
      const ml::ScopedThreadLimit one(1);
      for (int r = -1; r < repeats; ++r) {
        const double a = bench::threadSeconds();
        (void)plain.run({x});
        if (r >= 0) plainCpu = std::min(plainCpu, bench::threadSeconds() - a);
      }
      std::printf("; unfused nodes 1 thread %.2f ms (fused / unfused %.2f)", plainCpu * 1e3, cpu / plainCpu);
    }
    std::printf("\n");
  }
  // Whole front ends as the encoder runs them: 80 bands -> width (k3), GELU, -> width at stride 2 (k3), GELU,
  // read time-major.
  for (const auto& [name, width] :
       {std::pair<const char*, std::int64_t>{"1-D front end (tiny), 80 -> 384", 384},
        std::pair<const char*, std::int64_t>{"1-D front end (base), 80 -> 512", 512}}) {
    Graph g;
    g.opsets[""] = 20;
    std::string in = "x";
    for (int layer = 0; layer < 2; ++layer) {
      const std::string id = std::to_string(layer);
      auto& conv = mltest::addNode(g, "Conv", {in, "w" + id, "b" + id}, "c" + id);
      conv.attributes["strides"] = mltest::ints({layer + 1});
      conv.attributes["pads"] = mltest::ints({1, 1});
      mltest::addNode(g, "Gelu", {"c" + id}, "g" + id);
      g.initializers["w" + id] = randomTensor({width, layer ? width : 80, 3}, rng, 0.1f);
      g.initializers["b" + id] = randomTensor({width}, rng, 0.1f);
      in = "g" + id;
    }
    mltest::addNode(g, "Transpose", {in}, "y").attributes["perm"] = mltest::ints({0, 2, 1});
    g.inputs.push_back({"x", {ElementType::float32, Shape{1, 80, 3000}}, {}});
    g.outputs.push_back({"y", {}, {}});
    Executor::Options unfused;
    unfused.fuse = false;
    const Executor executor(g, "front end"), plain(std::move(g), "front end", unfused);
    const Tensor x = randomTensor({1, 80, 3000}, rng, 1.0f);
    const double flops = 2.0 * 3 * (80.0 * width * 3000 + static_cast<double>(width * width) * 1500);
    auto best = [&](const Executor& e) {
      const ml::ScopedThreadLimit one(1);
      double cpu = 1e300;
      for (int r = -1; r < repeats; ++r) {
        const double a = bench::threadSeconds();
        (void)e.run({x});
        if (r >= 0) cpu = std::min(cpu, bench::threadSeconds() - a);
      }
      return cpu;
    };
    const double cpu = best(executor), plainCpu = best(plain);
    std::printf(
        "%-34s 1 thread %.2f ms, %.2f of the FMA rate; unfused nodes %.2f ms (fused / unfused %.2f)\n", name,
        cpu * 1e3, flops / cpu / peak.wide, plainCpu * 1e3, cpu / plainCpu);
  }
  std::printf("load average %s\n", bench::loadAverage().c_str());
  return 0;
}
