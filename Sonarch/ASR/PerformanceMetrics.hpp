#pragma once
// Timing and memory of recognition runs: one run's record, a monitor that times work and keeps every
// record, and a summary over the kept records. Nothing in the engine calls the monitor; it is offered to
// callers (and the benchmark).
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Foundation/Json.hpp"
#include "Sonarch/Shared/AppLogger.hpp"

namespace Sonarch {

struct ASRPerformanceMetrics {
  double preprocessorTime = 0;
  double encoderTime = 0;
  double decoderTime = 0;
  double totalProcessingTime = 0;
  float rtfx = 0;  // seconds of audio per second of work; 0 when the work took no measurable time
  float peakMemoryMB = 0;
  std::optional<float> gpuUtilization;

  std::string summary() const;
  bool operator==(const ASRPerformanceMetrics&) const = default;
};

// A real-time factor that is not a finite number is written as 0: JSON has no infinity.
foundation::Json toJson(const ASRPerformanceMetrics& metrics);
ASRPerformanceMetrics performanceMetricsFromJson(const foundation::Json& json);

struct AggregatedMetrics {
  float averageRTFx = 0;
  double averageProcessingTime = 0;
  float maxMemoryMB = 0;
  int sampleCount = 0;
  std::string summary() const;
};

// Resident memory of this process in MiB (from /proc/self/statm), 0 when it cannot be read.
float residentMemoryMB();

class PerformanceMonitor {
 public:
  PerformanceMonitor();

  // Times `block` for audio of `audioLengthSeconds`, records and logs the run. An error of the block passes
  // on and records nothing.
  ASRPerformanceMetrics trackSession(const std::string& operation, float audioLengthSeconds,
                                     const std::function<void()>& block);
  // Seconds the block took; nothing recorded.
  double trackComponent(const std::string& name, const std::function<void()>& block);
  // Keeps the record of a run measured elsewhere, as trackSession keeps its own.
  void record(const ASRPerformanceMetrics& metrics);
  std::optional<AggregatedMetrics> getAggregatedMetrics() const;
  void reset();

 private:
  AppLogger logger_;
  mutable std::mutex mutex_;
  std::vector<ASRPerformanceMetrics> metrics_;
};

}  // namespace Sonarch
