// Published ONNX files run as they are: the Silero VAD files (tests/data/silero-vad, MIT licence) on spoken
// audio, against probabilities computed independently by tools/modelgen/silero_reference.py.
//
// The repository keeps one of the files; the others of the same release (v5, the 16 kHz opset-15 one, the
// opset-18 one without If, the "half" one and the legacy one with h/c states) are checked the same way
// when TONWICK_SILERO_VAD_DIR names a folder holding them: then every file of reference.json must be there.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "Platform/Foundation/Json.hpp"
#include "Platform/ML/Onnx/Executor.hpp"
#include "Platform/ML/Onnx/Graph.hpp"

namespace fs = std::filesystem;
using namespace ml::onnx;

namespace {

const fs::path kData = fs::path(TONWICK_SOURCE_DIR) / "tests" / "data" / "silero-vad";
constexpr std::size_t kWindow = 512, kContext = 64;

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The samples of a 16-bit mono WAV file, scaled to [-1, 1).
std::vector<float> readWav(const fs::path& p) {
  const std::string bytes = readFile(p);
  std::size_t at = 12;
  while (at + 8 <= bytes.size()) {
    std::uint32_t size;
    std::memcpy(&size, bytes.data() + at + 4, 4);
    if (bytes.compare(at, 4, "data") == 0) {
      std::vector<float> samples(std::min<std::size_t>(size, bytes.size() - at - 8) / 2);
      for (std::size_t i = 0; i < samples.size(); ++i) {
        std::int16_t v;
        std::memcpy(&v, bytes.data() + at + 8 + 2 * i, 2);
        samples[i] = static_cast<float>(v) / 32768.0f;
      }
      return samples;
    }
    at += 8 + size + (size & 1);
  }
  return {};
}

// Runs the audio through a file window by window, carrying the recurrent state as the model is used. With
// `fixedWindow`, a one-state file's inputs are declared with the window's shapes (as a caller that always
// passes one window may declare them), and `planned` receives the planned operators.
std::vector<float> speechProbabilities(const fs::path& file, const std::vector<float>& audio,
                                       bool fixedWindow = false,
                                       std::vector<std::string>* planned = nullptr) {
  Graph graph = loadGraph(file, file.filename().string());
  if (fixedWindow)
    for (auto& in : graph.inputs) {
      if (in.name == "input") in.info.shape = Shape{1, static_cast<std::int64_t>(kWindow + kContext)};
      if (in.name == "state") in.info.shape = Shape{2, 1, 128};
    }
  Executor executor(std::move(graph), file.filename().string());
  if (planned) *planned = executor.plannedOperators();
  const auto& inputs = executor.inputs();
  auto has = [&](const char* name) {
    return std::any_of(inputs.begin(), inputs.end(), [&](const GraphValue& v) { return v.name == name; });
  };
  const bool oneState = has("state");
  std::vector<Tensor> states = oneState
                                   ? std::vector<Tensor>{Tensor::zeros(ElementType::float32, {2, 1, 128})}
                                   : std::vector<Tensor>{Tensor::zeros(ElementType::float32, {2, 1, 64}),
                                                         Tensor::zeros(ElementType::float32, {2, 1, 64})};
  std::vector<float> context(kContext, 0.0f), result;
  for (std::size_t start = 0; start + kWindow <= audio.size(); start += kWindow) {
    const std::size_t extra = oneState ? kContext : 0;
    Tensor window(ElementType::float32, {1, static_cast<std::int64_t>(kWindow + extra)});
    std::copy(context.begin(), context.begin() + static_cast<std::ptrdiff_t>(extra), window.data<float>());
    std::copy(audio.begin() + static_cast<std::ptrdiff_t>(start),
              audio.begin() + static_cast<std::ptrdiff_t>(start + kWindow), window.data<float>() + extra);
    std::copy(audio.begin() + static_cast<std::ptrdiff_t>(start + kWindow - kContext),
              audio.begin() + static_cast<std::ptrdiff_t>(start + kWindow), context.begin());
    std::vector<Tensor> feed;
    std::size_t nextState = 0;
    for (auto& in : inputs) {
      if (in.name == "input")
        feed.push_back(window);
      else if (in.name == "sr")
        feed.push_back(Tensor::scalar<std::int64_t>(ElementType::int64, 16000));
      else
        feed.push_back(states.at(nextState++));
    }
    auto out = executor.run(std::move(feed));
    result.push_back(out.at(0).data<float>()[0]);
    for (std::size_t k = 0; k < states.size(); ++k) states[k] = out.at(1 + k);
  }
  return result;
}

std::vector<std::pair<std::string, fs::path>> filesToCheck(const foundation::Json& reference) {
  std::vector<std::pair<std::string, fs::path>> files;
  const char* extra = std::getenv("TONWICK_SILERO_VAD_DIR");
  for (auto& [name, _] : reference.at("files").items()) {
    if (fs::exists(kData / name))
      files.emplace_back(name, kData / name);
    else if (extra && *extra)
      files.emplace_back(name, fs::path(extra) / name);
  }
  return files;
}

TEST(PublishedModels, SileroVadFilesMatchTheirReferenceOnSpeech) {
  const auto reference = foundation::parseJson(readFile(kData / "reference.json"));
  const std::vector<float> audio = readWav(kData / "speech-16k.wav");
  ASSERT_GT(audio.size(), 16000u) << "tests/data/silero-vad/speech-16k.wav is missing or unreadable";
  const auto files = filesToCheck(reference);
  ASSERT_FALSE(files.empty()) << "no Silero VAD file in " << kData;
  for (auto& [name, path] : files) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(fs::exists(path)) << path << " is missing";
    const auto expected = reference.at("files").at(name).at("probabilities").get<std::vector<double>>();
    std::vector<float> actual;
    try {
      actual = speechProbabilities(path, audio);
    } catch (const std::exception& e) {
      FAIL() << e.what();
    }
    ASSERT_EQ(actual.size(), expected.size());
    double worst = 0;
    for (std::size_t i = 0; i < actual.size(); ++i)
      worst = std::max(worst, std::fabs(actual[i] - expected[i]));
    EXPECT_LE(worst, 1e-4);
    // The clip is silence, a spoken sentence, silence: the model must tell them apart.
    EXPECT_LT(actual.front(), 0.2f);
    EXPECT_GT(*std::max_element(actual.begin(), actual.end()), 0.9f);
  }
}

// With the window's shapes declared, the branches the file takes on its input's shape are decided at load and
// spliced into the graph: no If is left to run, and the probabilities are the same.
TEST(PublishedModels, SileroVadWithItsWindowDeclaredRunsWithoutBranches) {
  const auto reference = foundation::parseJson(readFile(kData / "reference.json"));
  const std::vector<float> audio = readWav(kData / "speech-16k.wav");
  const std::string name = "silero_vad_16k_op15.onnx";
  ASSERT_TRUE(fs::exists(kData / name));
  std::vector<std::string> planned;
  const auto actual = speechProbabilities(kData / name, audio, true, &planned);
  EXPECT_EQ(std::count(planned.begin(), planned.end(), "If"), 0);
  EXPECT_EQ(std::count(planned.begin(), planned.end(), "Shape"), 0);
  const auto expected = reference.at("files").at(name).at("probabilities").get<std::vector<double>>();
  ASSERT_EQ(actual.size(), expected.size());
  for (std::size_t i = 0; i < actual.size(); ++i) EXPECT_NEAR(actual[i], expected[i], 1e-4) << "window " << i;
}

}  // namespace
