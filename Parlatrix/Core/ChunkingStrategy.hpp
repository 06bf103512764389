#pragma once
// How long audio is cut before transcription. JSON: the bare string "none" or "vad".

#include <array>
#include <optional>
#include <string_view>

namespace Parlatrix {

enum class ChunkingStrategy { none, vad };

constexpr std::array<ChunkingStrategy, 2> allChunkingStrategies = {ChunkingStrategy::none,
                                                                   ChunkingStrategy::vad};

constexpr std::string_view rawValue(ChunkingStrategy strategy) {
  return strategy == ChunkingStrategy::none ? "none" : "vad";
}

// Exact, case-sensitive: "VAD" gives nothing.
constexpr std::optional<ChunkingStrategy> chunkingStrategyFromRawValue(std::string_view text) {
  if (text == "none") return ChunkingStrategy::none;
  if (text == "vad") return ChunkingStrategy::vad;
  return std::nullopt;
}

}  // namespace Parlatrix
