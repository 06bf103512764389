// Real-time factor of the published Silero VAD file kept in tests/data/silero-vad on one thread: seconds
// of computing per second of 16 kHz audio, windows of 512 samples (plus 64 of context) with the state
// carried, as a stream is scanned. With TONWICK_SILERO_VAD_DIR naming a folder holding the other published
// files (see tests/data/silero-vad/README.md), those are timed too.
//
//   VadBench [--seconds S]

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "Platform/ML/Onnx/Executor.hpp"
#include "Platform/ML/Onnx/Graph.hpp"
#include "Platform/ML/ThreadPool.hpp"
#include "bench/ML/FmaPeak.hpp"

namespace fs = std::filesystem;
using namespace ml::onnx;

namespace {

// Times a scan of audioSeconds of synthetic sine through one model, feeding each window's state
// into the next, and returns seconds of computing per second of audio, so a value below 1 is
// faster than real time.
double realTimeFactor(const fs::path& file, double audioSeconds) {
  Executor executor(loadGraph(file, file.filename().string()), file.filename().string());
  // A model with an input named "state" gets one combined state and 64 samples of context per
  // window; any other gets two 64-wide states and no context.
  bool oneState = false;
  for (auto& in : executor.inputs()) oneState = oneState || in.name == "state";
  const std::int64_t window = 512, context = oneState ? 64 : 0;
  std::vector<Tensor> states = oneState
                                   ? std::vector<Tensor>{Tensor::zeros(ElementType::float32, {2, 1, 128})}
                                   : std::vector<Tensor>{Tensor::zeros(ElementType::float32, {2, 1, 64}),
                                                         Tensor::zeros(ElementType::float32, {2, 1, 64})};
  // Only whole windows are run: 60 s is 960000 samples, 1875 windows of 512.
  const auto windows = static_cast<std::int64_t>(audioSeconds * 16000 / static_cast<double>(window));
  Tensor input(ElementType::float32, {1, window + context});
  const auto start = std::chrono::steady_clock::now();
  for (std::int64_t w = 0; w < windows; ++w) {
    // The samples are filled inside the timed loop, so generating them counts in the result.
    for (std::int64_t i = 0; i < window + context; ++i)
      input.data<float>()[i] = 0.1f * std::sin(0.03f * static_cast<float>(w * window + i));
    std::vector<Tensor> feed;
    std::size_t next = 0;
    // Inputs are matched by name in the executor's order; each input that is neither "input" nor
    // "sr" takes the next carried state.
    for (auto& in : executor.inputs()) {
      if (in.name == "input")
        feed.push_back(input.clone());
      else if (in.name == "sr")
        feed.push_back(Tensor::scalar<std::int64_t>(ElementType::int64, 16000));
      else
        feed.push_back(states.at(next++));
    }
    auto out = executor.run(std::move(feed));
    // The outputs after the first become the next window's states, in the order the state inputs
    // were fed; output 0 is not read.
    for (std::size_t k = 0; k < states.size(); ++k) states[k] = out.at(1 + k);
  }
  const double spent = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // Divides by the audio actually scanned (windows × 512 / 16000 s), not by the seconds requested.
  return spent / (static_cast<double>(windows * window) / 16000.0);
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 60;
  for (int i = 1; i < argc; ++i)
    if (std::string(argv[i]) == "--seconds" && i + 1 < argc) seconds = std::atof(argv[++i]);
  ml::ScopedThreadLimit single(1);
  std::printf("load average: %s\n", bench::loadAverage().c_str());
  std::vector<fs::path> files = {fs::path(TONWICK_SOURCE_DIR) /
                                 "tests/data/silero-vad/silero_vad_16k_op15.onnx"};
  // An empty variable is ignored, and the bundled file is skipped by name so it is not timed
  // twice.
  if (const char* dir = std::getenv("TONWICK_SILERO_VAD_DIR"); dir && *dir)
    for (auto& entry : fs::directory_iterator(dir))
      if (entry.path().extension() == ".onnx" && entry.path().filename() != files[0].filename())
        files.push_back(entry.path());
  // Sorting from the second entry keeps the bundled file first in the table.
  std::sort(files.begin() + 1, files.end());
  std::printf("%-32s %14s %16s\n", "file (one thread)", "real-time factor", "x faster than real time");
  for (auto& f : files) {
    const double rtf = realTimeFactor(f, seconds);
    std::printf("%-32s %14.5f %16.0f\n", f.filename().c_str(), rtf, 1.0 / rtf);
  }
  return 0;
}
