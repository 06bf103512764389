#pragma once
// Helpers shared by the engine's tests.

#include <openssl/evp.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <optional>
#include <string>
#include <vector>

namespace sonarchtest {

// The SHA-256 of the bytes in lower-case hexadecimal, as the hub lists large files.
inline std::string sha256Hex(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < length; ++i) {
    out.push_back(hex[digest[i] >> 4]);
    out.push_back(hex[digest[i] & 15]);
  }
  return out;
}

// Writes interleaved 32-bit float frames as a WAV file.
inline void writeFloatWav(const std::filesystem::path& path, int sampleRate, int channels,
                          const std::vector<float>& interleaved) {
  std::ofstream out(path, std::ios::binary);
  const auto put = [&](std::uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out.put(static_cast<char>((value >> (8 * i)) & 0xFF));
  };
  const auto dataBytes = static_cast<std::uint32_t>(interleaved.size() * sizeof(float));
  out.write("RIFF", 4);
  put(36 + dataBytes, 4);
  out.write("WAVEfmt ", 8);
  put(16, 4);
  put(3, 2);  // IEEE float
  put(static_cast<std::uint32_t>(channels), 2);
  put(static_cast<std::uint32_t>(sampleRate), 4);
  put(static_cast<std::uint32_t>(sampleRate * channels * 4), 4);
  put(static_cast<std::uint32_t>(channels * 4), 2);
  put(32, 2);
  out.write("data", 4);
  put(dataBytes, 4);
  out.write(reinterpret_cast<const char*>(interleaved.data()), dataBytes);
}

// `frames` frames of a sine of the given peak and frequency on every channel, interleaved.
inline std::vector<float> toneFrames(int sampleRate, int channels, std::int64_t frames, double frequency,
                                     double peak) {
  std::vector<float> out(static_cast<std::size_t>(frames * channels));
  for (std::int64_t i = 0; i < frames; ++i) {
    const auto v =
        static_cast<float>(peak * std::sin(2 * std::numbers::pi * frequency * static_cast<double>(i) /
                                           static_cast<double>(sampleRate)));
    for (int c = 0; c < channels; ++c) out[static_cast<std::size_t>(i * channels + c)] = v;
  }
  return out;
}

}  // namespace sonarchtest
