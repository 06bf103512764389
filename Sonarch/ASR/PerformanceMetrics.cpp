/*
 * Formats, serialises and aggregates per-run recognition timing records.
 * PerformanceMonitor::trackSession times a caller's block with steady_clock and samples resident
 * memory before and after it. It turns the duration into a real-time factor and hands the record
 * to record(), which appends it under mutex_. getAggregatedMetrics averages the kept records under
 * the same lock, while summary, toJson and performanceMetricsFromJson convert single records for
 * logs and storage.
 */
#include "Sonarch/ASR/PerformanceMetrics.hpp"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>

namespace Sonarch {

namespace {
// snprintf truncates output beyond 63 characters and always terminates the buffer, so the buffer
// can be returned directly as a string.
std::string format(const char* pattern, double value) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, pattern, value);
  return buffer;
}
}  // namespace

std::string ASRPerformanceMetrics::summary() const {
  return "Performance Metrics:\n- Preprocessor: " + format("%.3f", preprocessorTime) +
         "s\n- Encoder: " + format("%.3f", encoderTime) + "s\n- Decoder: " + format("%.3f", decoderTime) +
         "s\n- Total: " + format("%.3f", totalProcessingTime) + "s\n- RTFx: " + format("%.1f", rtfx) +
         "x real-time\n- Peak Memory: " + format("%.1f", peakMemoryMB) + " MB\n- GPU Utilization: " +
         (gpuUtilization ? format("%.1f%%", *gpuUtilization) : std::string("N/A"));
}

std::string AggregatedMetrics::summary() const {
  return "Aggregated Metrics (" + std::to_string(sampleCount) +
         " samples):\n- Average RTFx: " + format("%.1f", averageRTFx) +
         "x real-time\n- Average Processing Time: " + format("%.3f", averageProcessingTime) +
         "s\n- Max Memory Usage: " + format("%.1f", maxMemoryMB) + " MB";
}

foundation::Json toJson(const ASRPerformanceMetrics& metrics) {
  foundation::Json json = foundation::Json::object();
  json["preprocessorTime"] = metrics.preprocessorTime;
  json["encoderTime"] = metrics.encoderTime;
  json["decoderTime"] = metrics.decoderTime;
  json["totalProcessingTime"] = metrics.totalProcessingTime;
  // Because of this, a record with an infinite rtfx reads back from JSON as 0 and then no longer
  // compares equal to the original.
  json["rtfx"] = std::isfinite(metrics.rtfx) ? metrics.rtfx : 0.0f;
  json["peakMemoryMB"] = metrics.peakMemoryMB;
  if (metrics.gpuUtilization) json["gpuUtilization"] = *metrics.gpuUtilization;
  return json;
}

ASRPerformanceMetrics performanceMetricsFromJson(const foundation::Json& json) {
  using foundation::requireValue;
  ASRPerformanceMetrics metrics;
  metrics.preprocessorTime = requireValue<double>(json, "preprocessorTime");
  metrics.encoderTime = requireValue<double>(json, "encoderTime");
  metrics.decoderTime = requireValue<double>(json, "decoderTime");
  metrics.totalProcessingTime = requireValue<double>(json, "totalProcessingTime");
  metrics.rtfx = requireValue<float>(json, "rtfx");
  metrics.peakMemoryMB = requireValue<float>(json, "peakMemoryMB");
  // gpuUtilization is the only field read as optional, matching toJson, which writes it only when
  // present.
  metrics.gpuUtilization = foundation::optionalValue<float>(json, "gpuUtilization");
  return metrics;
}

float residentMemoryMB() {
  std::ifstream statm("/proc/self/statm");
  long long pages = 0;
  long long resident = 0;
  // The first field of statm is the total program size and the second is the resident set, both
  // counted in pages. A missing file or an unreadable field yields 0.
  if (!(statm >> pages >> resident)) return 0;
  const long pageSize = ::sysconf(_SC_PAGESIZE);
  // Pages times page size gives bytes, and two divisions by 1024 give MiB: 25600 resident pages of
  // 4096 bytes give 100 MB.
  return static_cast<float>(resident * pageSize) / 1024.0f / 1024.0f;
}

PerformanceMonitor::PerformanceMonitor() : logger_("Performance") {}

ASRPerformanceMetrics PerformanceMonitor::trackSession(const std::string& operation, float audioLengthSeconds,
                                                       const std::function<void()>& block) {
  const auto start = std::chrono::steady_clock::now();
  // peakMemoryMB is the larger of two samples taken around the block, not a peak observed during
  // it, so memory taken and freed inside the block is not seen.
  const float before = residentMemoryMB();
  block();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const float after = residentMemoryMB();
  ASRPerformanceMetrics record;
  // Only the total is filled; the preprocessor, encoder and decoder times and the GPU use stay at
  // their defaults.
  record.totalProcessingTime = seconds;
  // Example: 10 s of audio processed in 0.5 s gives rtfx 20, and a zero duration gives 0 instead
  // of a division by zero.
  record.rtfx = seconds > 0 ? audioLengthSeconds / static_cast<float>(seconds) : 0.0f;
  record.peakMemoryMB = std::max(before, after);
  // this-> is needed because the local named record hides the member function.
  this->record(record);
  logger_.info(operation + " completed: " + record.summary());
  return record;
}

void PerformanceMonitor::record(const ASRPerformanceMetrics& metrics) {
  std::lock_guard lock(mutex_);
  metrics_.push_back(metrics);
}

double PerformanceMonitor::trackComponent(const std::string&, const std::function<void()>& block) {
  const auto start = std::chrono::steady_clock::now();
  block();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

std::optional<AggregatedMetrics> PerformanceMonitor::getAggregatedMetrics() const {
  std::lock_guard lock(mutex_);
  if (metrics_.empty()) return std::nullopt;
  AggregatedMetrics aggregated;
  float rtfx = 0;
  double time = 0;
  for (const auto& record : metrics_) {
    rtfx += record.rtfx;
    time += record.totalProcessingTime;
    aggregated.maxMemoryMB = std::max(aggregated.maxMemoryMB, record.peakMemoryMB);
  }
  const auto n = metrics_.size();
  // Example: two records with rtfx 20 and 10 and times of 0.5 s and 1.5 s give averageRTFx 15 and
  // averageProcessingTime 1.0 s.
  aggregated.averageRTFx = rtfx / static_cast<float>(n);
  aggregated.averageProcessingTime = time / static_cast<double>(n);
  aggregated.sampleCount = static_cast<int>(n);
  return aggregated;
}

void PerformanceMonitor::reset() {
  std::lock_guard lock(mutex_);
  metrics_.clear();
}

}  // namespace Sonarch
