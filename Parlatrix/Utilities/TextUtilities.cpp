/*
 * Measures how repetitive tokens or text are as raw bytes divided by DEFLATE-compressed bytes.
 * Both overloads turn their input into bytes and share ratioOf; every failure gives +infinity, the
 * largest possible ratio.
 */
#include "Parlatrix/Utilities/TextUtilities.hpp"

#include <cstdint>
#include <limits>

#include "Parlatrix/Utilities/Logging.hpp"
#include "Platform/Foundation/Deflate.hpp"
#include "Platform/Tokenizers/ByteLevel.hpp"

namespace Parlatrix {

namespace {
float ratioOf(std::span<const std::uint8_t> bytes) {
  try {
    // For example, 100 bytes that compress to 25 give 4.0. Exceptions are caught here, so neither
    // overload throws.
    auto compressed = foundation::Deflate::compress(bytes);
    return static_cast<float>(bytes.size()) / static_cast<float>(compressed.size());
  } catch (const std::exception& e) {
    Logging::debug(std::string("Compression error: ") + e.what());
    return std::numeric_limits<float>::infinity();
  }
}
}  // namespace

float TextUtilities::compressionRatio(std::span<const int> tokens) {
  std::vector<std::uint8_t> bytes;
  bytes.reserve(tokens.size() * 4);
  for (int token : tokens) {
    auto v = static_cast<std::uint32_t>(token);
    // Shifting from 0 upward writes the low byte first, which is little-endian on any host: token
    // 258 gives 02 01 00 00.
    for (int shift = 0; shift < 32; shift += 8) bytes.push_back(static_cast<std::uint8_t>(v >> shift));
  }
  return ratioOf(bytes);
}

float TextUtilities::compressionRatio(std::string_view text) {
  if (text.empty()) return std::numeric_limits<float>::infinity();
  if (!tokenizers::isValidUtf8(text)) {
    Logging::debug("String encoding error");
    return std::numeric_limits<float>::infinity();
  }
  return ratioOf(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

}  // namespace Parlatrix
