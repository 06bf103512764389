// Speed of the Whisper-size models on the runtime, reported as ratios measured in one run:
//   - the audio encoder (tiny: 4 layers, width 384; base: 6 layers, width 512) on one 30 s window, and one
//     decoder step against a 224-position cache, at 1 thread and at all cores (successive steps of one
//     window: the encoder output stays, token, position and cache change);
//   - useful FLOP rate / the OpenBLAS sgemm rate of this machine (measured here, one thread);
//   - speedup over PyTorch eager on the same models (timed by bench/ML/whisper_torch_timing.py, run from
//     here), and thread scaling;
//   - resident memory added by loading a model, over the bytes of its weights;
//   - the encoder and a decoder step with weights packed at load over the same with weights left unpacked;
//   - a decoder step (and, with --encoder-only, the encoder) with the weights stored in float16 (the
//     half-weights/ bundles) over the same with float32 weights, at one thread;
//   - with --encoder-only, where the processor has a matrix unit: the encoder loaded for every compute unit
//     (its large products on the unit, as in the table) over the same loaded for the CPU alone (float32
//     vector kernels), at each thread count.
//
// One-thread figures are the CPU time of the measuring thread (see bestTime).
//
//   WhisperBench [--repeats N] [--no-torch] [--encoder-only] [--variant tiny|base] [--threads N]
//
// --encoder-only times the encoders alone (at 1, 4 and all threads), for quick comparisons of kernel work;
// --threads N times the models at N threads alone (with TONWICK_ML_PROFILE: the operators' shares there).
//
// The bundles come from the modelgen_whisper_bench target (build-tree modelgen/whisper/{tiny,base}).

#include <cblas.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Platform/Foundation/Json.hpp"
#include "Platform/ML/FeatureProvider.hpp"
#include "Platform/ML/Model.hpp"
#include "Platform/ML/Onnx/Kernels/MatrixUnit.hpp"
#include "Platform/ML/ThreadPool.hpp"
#include "bench/ML/DecoderInputs.hpp"
#include "bench/ML/FmaPeak.hpp"

namespace fs = std::filesystem;

namespace {

using bench::decoderInputs;
using bench::randomArray;
using bench::runFreshStep;

double seconds(std::chrono::steady_clock::time_point a, std::chrono::steady_clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

// Best of `repeats` runs after one warm-up run. On one thread it is that thread's CPU time (the time slices
// a shared machine gives to others do not count), otherwise the wall clock.
double bestTime(int repeats, const std::function<void()>& body) {
  body();
  const bool oneThread = ml::ScopedThreadLimit::current() == 1;
  double best = 1e30;
  for (int i = 0; i < repeats; ++i) {
    const auto start = std::chrono::steady_clock::now();
    const double cpu = bench::threadSeconds();
    body();
    best = std::min(
        best, oneThread ? bench::threadSeconds() - cpu : seconds(start, std::chrono::steady_clock::now()));
  }
  return best;
}

// OpenBLAS sgemm rate (FLOP/s) on one thread for a row-major product [m, k] x [k, n].
double sgemmRate(int m, int n, int k, int repeats) {
  std::vector<float> a(static_cast<std::size_t>(m) * k), b(static_cast<std::size_t>(k) * n),
      c(static_cast<std::size_t>(m) * n);
  std::mt19937 rng(1);
  std::uniform_real_distribution<float> u(-1, 1);
  for (auto& x : a) x = u(rng);
  for (auto& x : b) x = u(rng);
  ml::ScopedThreadLimit single(1);
  const double t = bestTime(repeats, [&] {
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, m, n, k, 1.0f, a.data(), k, b.data(), n, 0.0f,
                c.data(), n);
  });
  return 2.0 * m * n * k / t;
}

long residentKilobytes(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::strlen(field)));
  return 0;
}

struct LoadedModel {
  std::shared_ptr<ml::Model> model;
  std::size_t weightBytes = 0;
  double loadSeconds = 0;
  double residentRatio = 0;  // resident memory added by loading / weight bytes
};

LoadedModel load(const fs::path& bundle, ml::ComputeUnits units = ml::ComputeUnits::all) {
  LoadedModel m;
  m.weightBytes = fs::file_size(bundle / "model.onnx");
  const long before = residentKilobytes("VmRSS:");
  const auto start = std::chrono::steady_clock::now();
  ml::ModelConfiguration configuration;
  configuration.computeUnits = units;
  m.model = ml::Model::load(bundle, configuration);
  m.loadSeconds = seconds(start, std::chrono::steady_clock::now());
  const long after = residentKilobytes("VmRSS:");
  m.residentRatio = (after - before) * 1024.0 / static_cast<double>(m.weightBytes);
  return m;
}

// The encoder as loaded (every compute unit: its large products on the matrix unit where the processor has
// one) against the same bundle loaded for the CPU alone (float32 vector kernels throughout), alternating,
// at each thread count.
void compareWithVectorKernels(const char* variant, const fs::path& bundle, const LoadedModel& encoder,
                              const ml::DictionaryFeatureProvider& mel, int repeats,
                              const std::vector<std::size_t>& threadCounts) {
  if (!ml::onnx::kernels::matrixUnitAvailable()) {
    std::printf("%s: no matrix unit here: every product on the vector kernels\n", variant);
    return;
  }
  LoadedModel vector = load(bundle, ml::ComputeUnits::cpuOnly);
  std::printf("%s: encoder on the matrix unit / on the vector kernels (loaded for the CPU alone):", variant);
  for (std::size_t threads : threadCounts) {
    ml::ScopedThreadLimit limit(threads);
    double unit = 1e30, plain = 1e30;
    for (int round = 0; round < 3; ++round) {
      unit = std::min(unit, bestTime(repeats, [&] { encoder.model->prediction(mel); }));
      plain = std::min(plain, bestTime(repeats, [&] { vector.model->prediction(mel); }));
    }
    std::printf(" %.2f of the time at %zu thread%s;", unit / plain, threads, threads == 1 ? "" : "s");
  }
  std::printf("\n");
}

foundation::Json torchTimings(int repeats, std::size_t threads) {
  const std::string command = std::string(TONWICK_MODELGEN_PYTHON) + " " + TONWICK_SOURCE_DIR +
                              "/bench/ML/whisper_torch_timing.py --variants tiny base --repeats " +
                              std::to_string(repeats) + " --threads 1 " + std::to_string(threads);
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  if (!pipe) return {};
  std::string out;
  char buffer[4096];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe.get())) out.append(buffer, n);
  try {
    return foundation::parseJson(out);
  } catch (const std::exception&) {
    std::fprintf(stderr, "PyTorch timing failed:\n%s\n", out.c_str());
    return {};
  }
}

// FLOPs of the useful arithmetic, as whisper_models.py counts them.
double encoderFlops(double width, double layers, double mels) {
  const double t = 1500;
  const double conv = 2 * (3000 * mels * width * 3 + t * width * width * 3);
  return conv + layers * 2 * (4 * t * width * width + 2 * t * t * width + 8 * t * width * width);
}

double decoderStepFlops(double width, double layers, double vocab, double cache) {
  const double a = 1500;
  return layers * 2 *
             (4 * width * width + 2 * cache * width + 2 * width * width + 2 * a * width * width +
              2 * a * width + 8 * width * width) +
         2 * width * vocab;
}

}  // namespace

int main(int argc, char** argv) {
  int repeats = 3;
  bool withTorch = true, encoderOnly = false;
  std::string only;
  std::size_t onlyThreads = 0;
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--repeats" && i + 1 < argc)
      repeats = std::atoi(argv[++i]);
    else if (std::string(argv[i]) == "--no-torch")
      withTorch = false;
    else if (std::string(argv[i]) == "--encoder-only")
      encoderOnly = true;
    else if (std::string(argv[i]) == "--variant" && i + 1 < argc)
      only = argv[++i];
    else if (std::string(argv[i]) == "--threads" && i + 1 < argc)
      onlyThreads = static_cast<std::size_t>(std::atoi(argv[++i]));
  }
  if (encoderOnly) withTorch = false;
  const fs::path dir = fs::path(TONWICK_BINARY_DIR) / "modelgen" / "whisper";
  const std::size_t cores = ml::ThreadPool::shared().threadCount();

  std::printf("load average: %s\n", bench::loadAverage().c_str());
  const bench::FmaPeak peak = bench::measureFmaPeak(repeats);
  std::printf("FMA peak of one core (register-only loop, widest vectors): %.1f GFLOP/s\n", peak.wide / 1e9);
  std::printf("OpenBLAS sgemm, 1 thread:\n");
  const double square = sgemmRate(2048, 2048, 2048, repeats);
  const double encoderShape = sgemmRate(1500, 1536, 384, repeats);
  const double reference = std::max(square, encoderShape);
  std::printf("  2048^3: %.1f GFLOP/s; 1500x384 by 384x1536: %.1f GFLOP/s; reference rate %.1f GFLOP/s\n",
              square / 1e9, encoderShape / 1e9, reference / 1e9);

  struct Row {
    std::string variant, what;
    std::size_t threads;
    double seconds, flops;
  };
  std::vector<Row> rows;
  struct Variant {
    const char* name;
    double width, layers;
  };
  // Thread counts of the table: one, four (a laptop's share) and every core.
  std::vector<std::size_t> threadCounts{1};
  for (std::size_t t : {std::size_t{4}, cores})
    if (t > threadCounts.back() && t <= cores) threadCounts.push_back(t);
  if (onlyThreads > 0) threadCounts = {std::min(onlyThreads, cores)};
  for (const Variant v : {Variant{"tiny", 384, 4}, Variant{"base", 512, 6}}) {
    if (!only.empty() && only != v.name) continue;
    if (encoderOnly) {
      LoadedModel encoder = load(dir / v.name / "AudioEncoder.mlmodelc");
      const ml::FeatureDescription& melInfo = encoder.model->description().inputs.at(0);
      ml::DictionaryFeatureProvider mel;
      mel.set(melInfo.name, randomArray(melInfo, 7));
      const double encFlops = encoderFlops(v.width, v.layers, static_cast<double>(melInfo.shape.at(1)));
      for (std::size_t threads : threadCounts) {
        ml::ScopedThreadLimit limit(threads);
        rows.push_back({v.name, "encoder", threads,
                        bestTime(repeats, [&] { encoder.model->prediction(mel); }), encFlops});
      }
      if (const fs::path half = dir / v.name / "half-weights" / "AudioEncoder.mlmodelc";
          onlyThreads == 0 && fs::exists(half)) {
        // The encoder with its weights kept in float16, against the float32 one, alternating at one thread.
        LoadedModel halfEncoder = load(half);
        ml::DictionaryFeatureProvider halfMel;
        halfMel.set(melInfo.name, randomArray(halfEncoder.model->description().inputs.at(0), 7));
        ml::ScopedThreadLimit limit(1);
        double full = 1e30, halved = 1e30;
        for (int round = 0; round < 3; ++round) {
          full = std::min(full, bestTime(repeats, [&] { encoder.model->prediction(mel); }));
          halved = std::min(halved, bestTime(repeats, [&] { halfEncoder.model->prediction(halfMel); }));
        }
        std::printf("%s: encoder at one thread, float16 weights / float32 weights: %.2f of the time\n",
                    v.name, halved / full);
      }
      compareWithVectorKernels(v.name, dir / v.name / "AudioEncoder.mlmodelc", encoder, mel, repeats,
                               threadCounts);
      continue;
    }
    LoadedModel encoder = load(dir / v.name / "AudioEncoder.mlmodelc");
    LoadedModel decoder = load(dir / v.name / "TextDecoder.mlmodelc");
    std::printf(
        "%s: loaded encoder in %.2f s (resident +%.2fx its %.0f MB model file), decoder in %.2f s (+%.2fx of "
        "%.0f MB)\n",
        v.name, encoder.loadSeconds, encoder.residentRatio, encoder.weightBytes / 1e6, decoder.loadSeconds,
        decoder.residentRatio, decoder.weightBytes / 1e6);
    const ml::FeatureDescription& melInfo = encoder.model->description().inputs.at(0);
    ml::DictionaryFeatureProvider mel;
    mel.set(melInfo.name, randomArray(melInfo, 7));
    const auto& logitsShape = decoder.model->description().output("logits")->shape;
    const auto& cacheShape = decoder.model->description().input("key_cache")->shape;
    // Consecutive steps at the end of the cache (the costliest positions), as one window's decoding runs
    // them.
    const ml::MultiArray audio =
        randomArray(*decoder.model->description().input("encoder_output_embeds"), 11);
    audio.makeReadOnly();  // as the engine hands its encoder output to the steps
    std::vector<ml::DictionaryFeatureProvider> steps;
    const std::int64_t first = cacheShape[3] - 8;
    for (std::int64_t p = first; p < cacheShape[3]; ++p)
      steps.push_back(decoderInputs(*decoder.model, p, audio));
    std::size_t next = 0;  // steps of `decoder` run so far: each brings a token it has not had
    const double encFlops = encoderFlops(v.width, v.layers, static_cast<double>(melInfo.shape.at(1)));
    const double decFlops = decoderStepFlops(v.width, v.layers, static_cast<double>(logitsShape[2]),
                                             static_cast<double>(cacheShape[3]));
    if (const fs::path half = dir / v.name / "half-weights" / "TextDecoder.mlmodelc"; fs::exists(half)) {
      LoadedModel halfDecoder = load(half);
      // Its features are float32 (the weights are what differs): its own inputs, same values.
      const ml::MultiArray halfAudio =
          randomArray(*halfDecoder.model->description().input("encoder_output_embeds"), 11);
      halfAudio.makeReadOnly();
      std::vector<ml::DictionaryFeatureProvider> halfSteps;
      for (std::int64_t p = first; p < cacheShape[3]; ++p)
        halfSteps.push_back(decoderInputs(*halfDecoder.model, p, halfAudio));
      ml::ScopedThreadLimit limit(1);
      std::size_t b = 0;
      const double full =
          bestTime(std::max(repeats, 5), [&] { runFreshStep(*decoder.model, steps, first, next); });
      const double halved =
          bestTime(std::max(repeats, 5), [&] { runFreshStep(*halfDecoder.model, halfSteps, first, b); });
      std::printf(
          "%s: decoder step at one thread, float16 weights / float32 weights: %.2f of the time (%.2f ms / "
          "%.2f ms); resident +%.2fx of its %.0f MB file\n",
          v.name, halved / full, halved * 1e3, full * 1e3, halfDecoder.residentRatio,
          halfDecoder.weightBytes / 1e6);
    }
    {
      // The same models with their weights left unpacked (products through OpenBLAS or packed per call).
      setenv("TONWICK_ML_NO_PACKING", "1", 1);
      LoadedModel plainEncoder = load(dir / v.name / "AudioEncoder.mlmodelc");
      LoadedModel plainDecoder = load(dir / v.name / "TextDecoder.mlmodelc");
      unsetenv("TONWICK_ML_NO_PACKING");
      ml::ScopedThreadLimit limit(1);
      std::size_t b = 0;
      const double packedEncoder = bestTime(repeats, [&] { encoder.model->prediction(mel); });
      const double unpackedEncoder = bestTime(repeats, [&] { plainEncoder.model->prediction(mel); });
      const double packedStep =
          bestTime(std::max(repeats, 5), [&] { runFreshStep(*decoder.model, steps, first, next); });
      const double unpackedStep =
          bestTime(std::max(repeats, 5), [&] { runFreshStep(*plainDecoder.model, steps, first, b); });
      std::printf(
          "%s: one thread, weights packed at load / unpacked: encoder %.2f of the time, decoder step %.2f "
          "(%.2f ms / %.2f ms); packed decoder resident +%.2fx, unpacked +%.2fx of its file\n",
          v.name, packedEncoder / unpackedEncoder, packedStep / unpackedStep, packedStep * 1e3,
          unpackedStep * 1e3, decoder.residentRatio, plainDecoder.residentRatio);
    }
    for (std::size_t threads : threadCounts) {
      ml::ScopedThreadLimit limit(threads);
      rows.push_back(
          {v.name, "encoder", threads, bestTime(repeats, [&] { encoder.model->prediction(mel); }), encFlops});
      rows.push_back(
          {v.name, "decoder step", threads,
           bestTime(std::max(repeats, 5), [&] { runFreshStep(*decoder.model, steps, first, next); }),
           decFlops});
    }
  }

  std::map<std::string, double> torch;  // "variant/what/threads" -> seconds
  if (withTorch) {
    const foundation::Json timings = torchTimings(repeats, cores);
    if (timings.contains("results"))
      for (const auto& r : timings["results"]) {
        const std::string key =
            r["variant"].get<std::string>() + "/" + std::to_string(r["threads"].get<int>());
        torch[key + "/encoder"] = r["encoderSeconds"].get<double>();
        torch[key + "/decoder step"] = r["decoderStepSeconds"].get<double>();
      }
  }

  std::printf("\n%-5s %-13s %7s %10s %9s %12s %12s %11s %12s\n", "size", "model", "threads", "seconds",
              "GFLOP/s", "of sgemm", "of FMA peak", "PyTorch s", "vs PyTorch");
  for (const Row& r : rows) {
    const double rate = r.flops / r.seconds;
    const auto it = torch.find(r.variant + "/" + std::to_string(r.threads) + "/" + r.what);
    char torchText[64] = "-", speedText[64] = "-";
    if (it != torch.end()) {
      std::snprintf(torchText, sizeof torchText, "%.4f", it->second);
      std::snprintf(speedText, sizeof speedText, "%.2fx", it->second / r.seconds);
    }
    std::printf("%-5s %-13s %7zu %10.4f %9.1f %11.0f%% %11.0f%% %11s %12s\n", r.variant.c_str(),
                r.what.c_str(), r.threads, r.seconds, rate / 1e9,
                100.0 * rate / reference / static_cast<double>(r.threads),
                100.0 * rate / peak.wide / static_cast<double>(r.threads), torchText, speedText);
  }
  std::printf("\nThread scaling (1 thread time / N threads time):\n");
  for (std::size_t i = 0; i + 1 < rows.size(); ++i)
    for (std::size_t j = i + 1; j < rows.size(); ++j)
      if (rows[i].variant == rows[j].variant && rows[i].what == rows[j].what && rows[i].threads == 1 &&
          rows[j].threads > 1)
        std::printf("  %s %s at %zu threads: %.2fx\n", rows[i].variant.c_str(), rows[i].what.c_str(),
                    rows[j].threads, rows[i].seconds / rows[j].seconds);
  std::printf(
      "(\"of sgemm\" and \"of FMA peak\" divide by the thread count: at N threads it is the share of N times "
      "the one-thread "
      "rate.\n"
      " A decoder step's FLOPs include the cross-attention keys and values of the audio, which depend on "
      "the\n"
      " encoder output alone; reused across the steps of a window they make its rate an effective "
      "figure.)\n");
  return 0;
}
