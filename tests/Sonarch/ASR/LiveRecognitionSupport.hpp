#pragma once
// Audio for the scripted live transducer set (modelgen/tdt-streaming): token k is a run of k / 2048 over one
// encoder frame (1280 samples) that starts a quarter frame past a frame boundary, so every window sees it
// exactly once whichever half-frame grid it samples on; everything else is silence (the blank).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "Platform/Audio/PCMBuffer.hpp"
#include "Sonarch/ASR/AsrModels.hpp"

namespace livetest {

inline const std::filesystem::path& scriptedSetDirectory() {
  static const auto path =
      std::filesystem::path(TONWICK_BINARY_DIR) / "modelgen/tdt-streaming/parakeet-tdt-0.6b-v2-coreml";
  return path;
}

inline Sonarch::AsrModels loadScriptedSet() {
  if (!std::filesystem::exists(scriptedSetDirectory())) {
    ADD_FAILURE() << "missing " << scriptedSetDirectory()
                  << ": build the modelgen_tdt_streaming target (python3-onnx, python3-numpy)";
    return {};
  }
  return Sonarch::AsrModels::load(scriptedSetDirectory(), ml::ComputeUnits::cpuOnly,
                                  Sonarch::AsrModelVersion::v2);
}

struct PlannedToken {
  int id;
  std::int64_t frame;  // the token's run starts at 1280 * frame + 320
};

// `seconds` of audio holding the planned tokens.
inline std::vector<float> plannedAudio(const std::vector<PlannedToken>& plan, double seconds) {
  std::vector<float> audio(static_cast<std::size_t>(seconds * 16000), 0.0f);
  for (const auto& token : plan) {
    // The last frames stay silent: the final window looks at them again.
    if ((token.frame + 4) * 1280 > static_cast<std::int64_t>(audio.size()))
      ADD_FAILURE() << "token " << token.id << " at frame " << token.frame << " is too close to the end";
    const auto start = static_cast<std::size_t>(token.frame * 1280 + 320);
    for (std::size_t i = start; i < std::min(audio.size(), start + 1280); ++i)
      audio[i] = static_cast<float>(token.id) / 2048.0f;
  }
  return audio;
}

// Distinct ids every `spacing` frames from `firstFrame` until `lastFrame`, plus the frames on both sides of
// each given seam (sample positions), so that window edges are crossed by tokens.
inline std::vector<PlannedToken> tokenPlan(std::int64_t firstFrame, std::int64_t lastFrame,
                                           std::int64_t spacing,
                                           const std::vector<std::int64_t>& seams = {}) {
  std::vector<std::int64_t> frames;
  for (std::int64_t f = firstFrame; f <= lastFrame; f += spacing) frames.push_back(f);
  for (const auto seam : seams) {
    const std::int64_t frame = seam / 1280;
    for (const auto f : {frame - 2, frame - 1, frame, frame + 1}) frames.push_back(f);
  }
  std::sort(frames.begin(), frames.end());
  frames.erase(std::unique(frames.begin(), frames.end()), frames.end());
  // Tokens need a silent frame between them (a run seen by two grid points would be two tokens).
  std::vector<PlannedToken> plan;
  int id = 1;
  for (const auto f : frames) {
    if (!plan.empty() && f - plan.back().frame < 2) continue;
    plan.push_back({id++, f});
  }
  return plan;
}

inline std::vector<int> ids(const std::vector<PlannedToken>& plan) {
  std::vector<int> out;
  for (const auto& token : plan) out.push_back(token.id);
  return out;
}

// "w1 w2 ..." as the scripted vocabulary spells the ids.
inline std::string textOf(const std::vector<int>& tokenIds) {
  std::string text;
  for (const int id : tokenIds) text += (text.empty() ? "w" : " w") + std::to_string(id);
  return text;
}

// Buffers of the given format holding the samples (every channel the same), cut into pieces of varying
// length.
inline std::vector<audio::PCMBuffer> buffersOf(const std::vector<float>& samples, double rate = 16000,
                                               std::uint32_t channels = 1, std::size_t piece = 7001) {
  std::vector<audio::PCMBuffer> buffers;
  std::size_t at = 0;
  std::size_t n = piece;
  while (at < samples.size()) {
    const std::size_t count = std::min(n, samples.size() - at);
    audio::PCMBuffer buffer(audio::Format::standard(rate, channels), static_cast<std::uint32_t>(count));
    buffer.setFrameLength(static_cast<std::uint32_t>(count));
    for (std::uint32_t c = 0; c < channels; ++c)
      std::copy(samples.begin() + static_cast<long>(at), samples.begin() + static_cast<long>(at + count),
                buffer.floatChannelData(c));
    buffers.push_back(std::move(buffer));
    at += count;
    n = n % 3 == 0 ? piece / 2 : piece + 999;  // uneven sizes
  }
  return buffers;
}

}  // namespace livetest
