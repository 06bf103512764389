// Times live recognition: the sliding-window recognizer (streaming preset) and the end-of-utterance
// recognizer, each fed a minute of audio. Reports the real-time factor of pushing the audio as fast as it
// can be taken, and the latency from the buffer that completes a window to that window's update (the
// recognizer otherwise idle), as a ratio of the audio the window advances by. Prints the load average.
// Usage: sonarch_live_bench [threads] [transducer set folder] [end-of-utterance folder] [chunk: 160|320|1600]
//                           [seconds of audio]
//   (defaults: 1 thread, build/modelgen/tdt-small/parakeet-tdt-0.6b-v2-coreml,
//   build/modelgen/eou/small/<chunk>, 160)
#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Platform/ML/ThreadPool.hpp"
#include "Sonarch/ASR/Streaming/StreamingAsrManager.hpp"
#include "Sonarch/ASR/Streaming/StreamingEouAsrManager.hpp"

namespace fs = std::filesystem;
using namespace Sonarch;
using Clock = std::chrono::steady_clock;

namespace {

// Reads the first three whitespace-separated fields of /proc/loadavg (the 1, 5 and 15 minute
// averages); if the file cannot be read, the fields stay empty and the result is just two spaces.
std::string loadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

// Builds a repeatable 16 kHz test signal: a tone near 180 Hz whose phase term (180 + 40 sin t)·t
// wobbles with time, a 720 Hz tone at half that amplitude, and uniform noise of ±0.005. Reseeding
// with srand(5) makes every call return the same samples; the peak stays under 0.2 + 0.1 + 0.005 =
// 0.305.
std::vector<float> material(std::size_t samples) {
  std::vector<float> out(samples);
  std::srand(5);
  for (std::size_t i = 0; i < samples; ++i) {
    const double t = double(i) / 16000.0;
    out[i] = float(0.2 * std::sin(2 * M_PI * (180 + 40 * std::sin(t)) * t) +
                   0.1 * std::sin(2 * M_PI * 720 * t) + 0.01 * (std::rand() / double(RAND_MAX) - 0.5));
  }
  return out;
}

// Cuts the samples into mono 16 kHz buffers of `piece` frames, with a shorter last buffer: 17000
// samples in pieces of 1600 give 11 buffers, the last of 1000 frames. No samples give no buffers.
std::vector<audio::PCMBuffer> buffers(const std::vector<float>& samples, std::size_t piece) {
  std::vector<audio::PCMBuffer> out;
  for (std::size_t at = 0; at < samples.size(); at += piece) {
    const auto count = static_cast<std::uint32_t>(std::min(piece, samples.size() - at));
    audio::PCMBuffer buffer(audio::Format::standard(16000, 1), count);
    buffer.setFrameLength(count);
    std::copy_n(samples.begin() + static_cast<long>(at), count, buffer.floatChannelData(0));
    out.push_back(std::move(buffer));
  }
  return out;
}

// Takes the vector by value so sorting leaves the caller's copy alone. For an even count this
// picks the upper middle element ({1,2,3,4} gives 3), and it returns 0 when there are no values.
double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// Loads the models for the CPU only, with the version inferred from the folder and v3 when nothing
// can be inferred. Throughput and latency each use a fresh manager, so the latency pass starts
// with an idle recognizer.
void slidingWindow(const fs::path& set, double seconds) {
  const auto models = AsrModels::load(set, ml::ComputeUnits::cpuOnly,
                                      AsrModels::inferredVersion(set).value_or(AsrModelVersion::v3));
  const auto config = StreamingAsrConfig::streamingPreset();
  // One minute gives 960000 samples, that is 600 buffers of 1600.
  const auto audio = buffers(material(static_cast<std::size_t>(seconds * 16000)), 1600);  // 100 ms buffers

  {  // Throughput: everything pushed at once, then finish.
    StreamingAsrManager manager(config);
    manager.start(models, AudioSource::microphone);
    const auto start = Clock::now();
    for (const auto& buffer : audio) manager.streamAudio(buffer);
    // Timing runs through finish so that windows still queued when the last buffer is pushed are
    // counted.
    manager.finish();
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf("sliding window: %.0f s of audio, %d windows: %.1fx faster than real time\n", seconds,
                manager.decodedWindows(), seconds / elapsed);
  }
  {  // Latency: push until a window is complete, then wait for its update.
    StreamingAsrManager manager(config);
    manager.start(models, AudioSource::microphone);
    auto updates = manager.transcriptionUpdates();
    std::vector<double> latencies;
    std::int64_t pushed = 0;
    // The first window needs its chunk plus the right context before it can be decoded; each later
    // window needs one more chunk.
    std::int64_t nextWindowEnd = config.chunkSamples() + config.rightContextSamples();
    for (const auto& buffer : audio) {
      const auto pushedAt = Clock::now();
      manager.streamAudio(buffer);
      pushed += buffer.frameLength();
      // Waits only after the buffer that reaches a window's end, so each latency covers exactly
      // that window.
      if (pushed < nextWindowEnd) continue;
      // Blocks until the next update arrives; a false return ends the measurement early.
      if (!updates->receive()) break;
      // Measured from before the push, so the time spent inside streamAudio counts toward the
      // latency.
      latencies.push_back(std::chrono::duration<double>(Clock::now() - pushedAt).count());
      nextWindowEnd += config.chunkSamples();
    }
    manager.finish();
    const double shift = config.chunkSeconds;
    std::printf(
        "sliding window: push-to-update latency median %.3f s, max %.3f s over %zu windows = %.3f / %.3f of "
        "the %.0f s a window advances by\n",
        median(latencies), latencies.empty() ? 0 : *std::max_element(latencies.begin(), latencies.end()),
        latencies.size(), median(latencies) / shift,
        latencies.empty() ? 0 : *std::max_element(latencies.begin(), latencies.end()) / shift, shift);
  }
}

// A single manager serves both figures, so the throughput time also includes the per-buffer
// bookkeeping of the latency pass.
void endOfUtterance(const fs::path& folder, StreamingChunkSize size, double seconds) {
  const auto& geometry = chunkGeometry(size);
  ml::ModelConfiguration configuration;
  configuration.computeUnits = ml::ComputeUnits::cpuOnly;
  StreamingEouAsrManager manager(configuration, size);
  manager.loadModels(folder);
  // Buffers are one shift long, so a push completes at most one window, and a latency is only
  // recorded when processedChunks grows.
  const auto audio = buffers(material(static_cast<std::size_t>(seconds * 16000)),
                             static_cast<std::size_t>(geometry.shiftSamples));
  std::vector<double> latencies;
  const auto start = Clock::now();
  for (const auto& buffer : audio) {
    const auto pushedAt = Clock::now();
    const int before = manager.processedChunks();
    manager.process(buffer);  // decodes the window this buffer completes, callbacks included
    if (manager.processedChunks() > before)
      latencies.push_back(std::chrono::duration<double>(Clock::now() - pushedAt).count());
  }
  manager.finish();
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  // Converts the shift to seconds at 16 kHz: 2560 samples would be 0.16 s.
  const double shift = geometry.shiftSamples / 16000.0;
  std::printf(
      "end of utterance (%s): %.0f s of audio, %d windows: %.1fx faster than real time; push-to-update "
      "latency median %.4f s = %.3f of the %.2f s shift\n",
      geometry.modelSubdirectory, seconds, manager.processedChunks(), seconds / elapsed, median(latencies),
      median(latencies) / shift, shift);
}

}  // namespace

int main(int argc, char** argv) {
  // A non-numeric argument makes atoi return 0; the pool is then clamped to one thread, but the
  // printed count still shows the raw value.
  const int threads = argc > 1 ? std::atoi(argv[1]) : 1;
  // An empty argument falls back to the default folder, the same as a missing one.
  const fs::path set = argc > 2 && *argv[2]
                           ? fs::path(argv[2])
                           : fs::path(TONWICK_BINARY_DIR) / "modelgen/tdt-small/parakeet-tdt-0.6b-v2-coreml";
  const int chunk = argc > 4 ? std::atoi(argv[4]) : 160;
  // Any chunk value other than 1600 or 320 selects 160 ms.
  const auto size = chunk == 1600  ? StreamingChunkSize::ms1600
                    : chunk == 320 ? StreamingChunkSize::ms320
                                   : StreamingChunkSize::ms160;
  // The default end-of-utterance folder follows the chosen chunk size, so argv[4] also decides
  // which models load.
  const fs::path eou = argc > 3 && *argv[3] ? fs::path(argv[3])
                                            : fs::path(TONWICK_BINARY_DIR) / "modelgen/eou/small" /
                                                  chunkGeometry(size).modelSubdirectory;
  const double seconds = argc > 5 ? std::atof(argv[5]) : 60.0;
  ml::ThreadPool::setThreadCount(static_cast<std::size_t>(std::max(1, threads)));
  std::printf("threads %d, load average %s\n", threads, loadAverage().c_str());
  std::printf("transducer set %s\nend-of-utterance set %s\n", set.c_str(), eou.c_str());
  // Passing "-" as a folder skips that half of the benchmark.
  if (set != "-") slidingWindow(set, seconds);
  if (eou != "-") endOfUtterance(eou, size, seconds);
  std::printf("load average after %s\n", loadAverage().c_str());
  return 0;
}
