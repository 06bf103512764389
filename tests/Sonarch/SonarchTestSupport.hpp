#pragma once
// Helpers shared by the engine's tests.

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

// Sets (or, with nullptr, removes) an environment variable for the lifetime of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
      ::setenv(name, value, 1);
    else
      ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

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
