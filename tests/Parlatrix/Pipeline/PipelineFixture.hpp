#pragma once
// Shared pieces of the pipeline tests: model folders assembled from the generated bundles, a fake hub
// serving them and a real tokenizer, speech-like signals and WAV files.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "Parlatrix/Core/Parlatrix.hpp"
#include "Platform/Foundation/FileSystem.hpp"
#include "tests/support/FakeHub.hpp"
#include "tests/support/ScopedEnvironment.hpp"

namespace pipelinetest {

namespace fs = std::filesystem;

inline const fs::path whisperBundles = fs::path(TONWICK_WHISPER_BUNDLES) / "test";
inline const fs::path pipelineDecoders = TONWICK_PIPELINE_DECODERS;
inline const fs::path tokenizerData = fs::path(TONWICK_WHISPER_TOKENIZERS) / "multilingual";
inline constexpr const char* modelRepo = "corvaneco/parlatrix-coreml";
inline constexpr int rate = 16000;

// Mel and encoder of the Whisper test model with a scripted decoder ("speech" or "repetition").
inline void assembleModelFolder(const fs::path& folder, const std::string& script, bool withEncoder = true) {
  fs::create_directories(folder);
  const auto copy = [&](const fs::path& from, const std::string& name) {
    fs::copy(from / name, folder / name, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
  };
  copy(whisperBundles, "MelSpectrogram.mlmodelc");
  if (withEncoder) copy(whisperBundles, "AudioEncoder.mlmodelc");
  copy(pipelineDecoders / script, "TextDecoder.mlmodelc");
}

// Voiced stretches (harmonics under a syllable-rate envelope) with silences between them.
inline std::vector<float> speechLike(double seconds, std::vector<std::pair<double, double>> silences = {}) {
  std::vector<float> samples(static_cast<std::size_t>(seconds * rate));
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const double t = static_cast<double>(i) / rate;
    bool silent = false;
    for (const auto& [from, to] : silences) silent = silent || (t >= from && t < to);
    if (silent) continue;
    const double envelope = 0.6 + 0.4 * std::sin(2 * M_PI * 4.0 * t);
    const double voice = std::sin(2 * M_PI * 140 * t) + 0.5 * std::sin(2 * M_PI * 280 * t) +
                         0.25 * std::sin(2 * M_PI * 420 * t);
    samples[i] = static_cast<float>(0.25 * envelope * voice);
  }
  return samples;
}

inline void writeWav(const fs::path& path, const std::vector<float>& samples) {
  std::ofstream out(path, std::ios::binary);
  const auto put32 = [&](std::uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
  const auto put16 = [&](std::uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
  const auto bytes = static_cast<std::uint32_t>(samples.size() * 2);
  out.write("RIFF", 4);
  put32(36 + bytes);
  out.write("WAVEfmt ", 8);
  put32(16);
  put16(1);
  put16(1);
  put32(rate);
  put32(rate * 2);
  put16(2);
  put16(16);
  out.write("data", 4);
  put32(bytes);
  for (float s : samples)
    put16(static_cast<std::uint16_t>(
        static_cast<std::int16_t>(std::lround(std::clamp(s, -1.0f, 1.0f) * 32767))));
}

// The hub: the pipeline model (and a same-named model of another maker) and the tokenizer of the variant
// the test model is recognised as (vocabulary 51865, width 64: base).
class PipelineHub {
 public:
  explicit PipelineHub(const std::string& script = "speech") {
    assembleModelFolder(models.path() / "model", script);
    hub.addFolder(modelRepo, models.path() / "model", "openai_whisper-pipeline");
    hub.addFile(modelRepo, "distil_whisper-pipeline/README.txt", "another maker's model");
    hub.addFile("openai/whisper-base", "tokenizer.json",
                foundation::readFile(tokenizerData / "tokenizer.json"));
    hub.addFile("openai/whisper-base", "tokenizer_config.json",
                foundation::readFile(tokenizerData / "tokenizer_config.json"));
    hub.start();
    endpoint.emplace("HF_ENDPOINT", hub.endpoint());
  }

  // Downloads the model into `downloadBase`; the tokenizer comes from the hub as well.
  Parlatrix::ParlatrixConfig config(const fs::path& downloadBase) const {
    Parlatrix::ParlatrixConfig c;
    c.model = "pipeline";
    c.downloadBase = downloadBase;
    c.modelRepo = modelRepo;
    c.modelEndpoint = hub.endpoint();
    c.verbose = false;
    c.computeOptions =
        Parlatrix::ModelComputeOptions::make(ml::ComputeUnits::cpuOnly, ml::ComputeUnits::cpuOnly,
                                             ml::ComputeUnits::cpuOnly, ml::ComputeUnits::cpuOnly);
    return c;
  }

  foundation::TemporaryDirectory models{"pipeline-models"};
  testsupport::FakeHub hub;
  std::optional<testsupport::ScopedEnvironment> endpoint;
  testsupport::ScopedEnvironment noProxy{"http_proxy", std::nullopt};
};

}  // namespace pipelinetest
