// The speech pipeline over a ten-minute WAV file, tiny- and base-size encoders with random weights and a
// scripted decoder of thirty tokens a window: audio seconds per wall second, and the share of the wall
// time spent outside the model predictions (mel, encoder, decoder steps). One run each; ratios only.

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "Parlatrix/Core/Parlatrix.hpp"
#include "Platform/Foundation/FileSystem.hpp"

namespace fs = std::filesystem;
using namespace Parlatrix;

namespace {

constexpr int rate = 16000;

// Writes a mono 16-bit PCM WAV by hand: a 44-byte header, then one little int16 per sample. For
// 600 s, count is 9,600,000 samples and the data is 19,200,000 bytes, which still fits the 32-bit
// size fields.
void writeSpeechLikeWav(const fs::path& path, double seconds) {
  const auto count = static_cast<std::size_t>(seconds * rate);
  std::ofstream out(path, std::ios::binary);
  const auto put32 = [&](std::uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
  const auto put16 = [&](std::uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
  out.write("RIFF", 4);
  // The RIFF size counts everything after its own field: the 36 header bytes that follow plus the
  // data.
  put32(static_cast<std::uint32_t>(36 + count * 2));
  out.write("WAVEfmt ", 8);
  // The fmt chunk: 16 bytes long, format 1 (PCM), one channel, the rate, 32,000 bytes a second
  // (rate times 2), 2 bytes a frame, 16 bits a sample.
  put32(16);
  put16(1);
  put16(1);
  put32(rate);
  put32(rate * 2);
  put16(2);
  put16(16);
  out.write("data", 4);
  put32(static_cast<std::uint32_t>(count * 2));
  for (std::size_t i = 0; i < count; ++i) {
    const double t = static_cast<double>(i) / rate;
    // A 140 Hz tone with its 280 Hz harmonic, its level swung at 4 Hz between 0.2 and 1.0. The
    // peak is at most 0.25 × 1.0 × 1.5 = 0.375, so v × 32767 stays well inside int16.
    const double v = 0.25 * (0.6 + 0.4 * std::sin(2 * M_PI * 4 * t)) *
                     (std::sin(2 * M_PI * 140 * t) + 0.5 * std::sin(2 * M_PI * 280 * t));
    // Going through int16 first keeps the two's-complement bits of negative samples when the value
    // is written as uint16.
    put16(static_cast<std::uint16_t>(static_cast<std::int16_t>(std::lround(v * 32767))));
  }
}

// Each size gets its own temporary model folder: the test-size mel model, the encoder of that
// size, the scripted thirty-token decoder and the tokenizer files.
void run(const std::string& size, const fs::path& wav) {
  const fs::path generated = TONWICK_MODELGEN_DIR;
  const fs::path decoders = fs::path(TONWICK_BENCH_DECODERS) / size / "thirty";
  const fs::path tokenizer = fs::path(TONWICK_WHISPER_TOKENIZERS) / "multilingual";
  foundation::TemporaryDirectory folder("pipeline-bench");
  const auto copy = [&](const fs::path& from, const std::string& name) {
    fs::copy(from / name, folder.path() / name, fs::copy_options::recursive);
  };
  copy(generated / "whisper" / "test", "MelSpectrogram.mlmodelc");
  copy(generated / "whisper" / size, "AudioEncoder.mlmodelc");
  copy(decoders, "TextDecoder.mlmodelc");
  copy(tokenizer, "tokenizer.json");
  copy(tokenizer, "tokenizer_config.json");

  ParlatrixConfig config;
  config.modelFolder = folder.path().string();
  config.verbose = false;
  auto engine = Parlatrix::Parlatrix::create(config);
  // Only the transcription is timed; creating the engine and loading the models are left out.
  const auto start = std::chrono::steady_clock::now();
  const auto result = engine->transcribeFirst(wav.string());
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const auto t = result->timings();
  const double predictions = t.logmels + t.encoding + t.decodingPredictions;
  // Shares are taken against the pipeline time plus loading. For example, predictions of 9 s out
  // of 10 s print as 10% outside predictions.
  const double pipeline = t.fullPipeline + t.audioLoading;
  std::printf(
      "%-5s windows %3.0f  tokens %5.0f  audio s / wall s %7.1f  outside predictions %5.2f%% "
      "(loading %4.1f%%, mel %4.1f%%, encoder %4.1f%%, decoder steps %4.1f%%)\n",
      size.c_str(), t.totalDecodingWindows, t.totalDecodingLoops, t.inputAudioSeconds / wall,
      100.0 * (1.0 - predictions / pipeline), 100.0 * t.audioLoading / pipeline, 100.0 * t.logmels / pipeline,
      100.0 * t.encoding / pipeline, 100.0 * t.decodingPredictions / pipeline);
}

}  // namespace

int main() {
  foundation::TemporaryDirectory audio("pipeline-bench-audio");
  const auto wav = audio.path() / "ten-minutes.wav";
  writeSpeechLikeWav(wav, 600.0);
  // Both sizes transcribe the same file, so their rates can be compared directly.
  for (const char* size : {"tiny", "base"}) run(size, wav);
  return 0;
}
