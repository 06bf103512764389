#pragma once
// Raw DEFLATE (RFC 1951: no zlib header or checksum) at one fixed level, so that sizes and the
// ratios computed from them are the same from run to run.

#include <cstdint>
#include <span>
#include <stdexcept>
#include <vector>

namespace foundation {

class DeflateError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class Deflate {
 public:
  static constexpr int level = 5;

  // Throws DeflateError when zlib fails.
  static std::vector<std::uint8_t> compress(std::span<const std::uint8_t> bytes);
  static std::vector<std::uint8_t> decompress(std::span<const std::uint8_t> compressed);
};

}  // namespace foundation
