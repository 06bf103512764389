/*
 * Tests the ASR performance metrics record and the monitor that gathers such records. A record
 * formats a fixed-layout summary and round-trips through JSON; the optional GPU field is left out
 * when absent, and a missing required field raises JsonError. The monitor times sessions and
 * components and keeps the records of sessions that return. It averages those records until reset
 * empties it.
 */
#include <gtest/gtest.h>

#include "Sonarch/ASR/PerformanceMetrics.hpp"

using namespace Sonarch;

TEST(PerformanceMetricsTest, SummaryAndJson) {
  // Fields in order: stage times, total, RTFx, peak memory, GPU utilization; 512.25 MB shows as
  // 512.2 at one decimal.
  ASRPerformanceMetrics metrics{0.1, 0.2, 0.3, 0.6, 25.0f, 512.25f, std::nullopt};
  EXPECT_EQ(
      metrics.summary(),
      "Performance Metrics:\n- Preprocessor: 0.100s\n- Encoder: 0.200s\n- Decoder: 0.300s\n- Total: 0.600s\n"
      "- RTFx: 25.0x real-time\n- Peak Memory: 512.2 MB\n- GPU Utilization: N/A");
  const auto json = toJson(metrics);
  EXPECT_FALSE(json.contains("gpuUtilization"));
  EXPECT_EQ(performanceMetricsFromJson(json), metrics);
  metrics.gpuUtilization = 42.5f;
  EXPECT_TRUE(metrics.summary().ends_with("- GPU Utilization: 42.5%"));
  auto missing = toJson(metrics);
  // Dropping a required field must make parsing fail rather than fall back to a default.
  missing.erase("rtfx");
  EXPECT_THROW(performanceMetricsFromJson(missing), foundation::JsonError);
  // JSON has no infinity: an unmeasurable run is written as 0, which reads back as a number.
  metrics.rtfx = std::numeric_limits<float>::infinity();
  EXPECT_EQ(performanceMetricsFromJson(foundation::parseJson(foundation::dumpJson(toJson(metrics)))).rtfx,
            0.0f);
}

TEST(PerformanceMetricsTest, MonitorRecordsAndAggregates) {
  PerformanceMonitor monitor;
  EXPECT_FALSE(monitor.getAggregatedMetrics());
  const auto record = monitor.trackSession("run", 10.0f, [] {});
  EXPECT_TRUE(std::isfinite(record.rtfx));
  EXPECT_GT(record.peakMemoryMB, 0.0f);
  EXPECT_THROW(monitor.trackSession("failing", 1.0f, [] { throw std::runtime_error("x"); }),
               std::runtime_error);
  // The throwing session passed its exception on and left no record, so only the first session
  // counts.
  EXPECT_EQ(monitor.getAggregatedMetrics()->sampleCount, 1);
  EXPECT_GE(monitor.trackComponent("step", [] {}), 0.0);
  monitor.reset();
  EXPECT_FALSE(monitor.getAggregatedMetrics());
  const AggregatedMetrics aggregated{15.0f, 2.0, 100.0f, 2};
  EXPECT_EQ(
      aggregated.summary(),
      "Aggregated Metrics (2 samples):\n- Average RTFx: 15.0x real-time\n- Average Processing Time: 2.000s\n"
      "- Max Memory Usage: 100.0 MB");
}

// The averages are the sums over the kept records divided by their count; the memory is the largest.
TEST(PerformanceMetricsTest, AggregatesAverageTheKeptRecords) {
  const auto run = [](float rtfx, double seconds, float memory) {
    ASRPerformanceMetrics metrics;
    metrics.rtfx = rtfx;
    metrics.totalProcessingTime = seconds;
    metrics.peakMemoryMB = memory;
    return metrics;
  };
  // Second case traced: RTFx (10+20+0)/3 = 10, time (1+3+0.5)/3 = 1.5 s, memory the largest, 300
  // from the first record, so a zero RTFx still counts and order does not matter.
  const struct {
    std::vector<ASRPerformanceMetrics> records;
    AggregatedMetrics expected;
  } cases[] = {
      {{run(10, 1.0, 50), run(20, 3.0, 100)}, {15.0f, 2.0, 100.0f, 2}},
      {{run(10, 1.0, 300), run(20, 3.0, 100), run(0, 0.5, 200)}, {10.0f, 1.5, 300.0f, 3}},
      {{run(7.5f, 0.25, 12)}, {7.5f, 0.25, 12.0f, 1}},
  };
  for (const auto& c : cases) {
    PerformanceMonitor monitor;
    // record adds a prepared record directly, with no timing, so the expected values are exact.
    for (const auto& r : c.records) monitor.record(r);
    const auto aggregated = monitor.getAggregatedMetrics();
    ASSERT_TRUE(aggregated);
    EXPECT_FLOAT_EQ(aggregated->averageRTFx, c.expected.averageRTFx);
    EXPECT_DOUBLE_EQ(aggregated->averageProcessingTime, c.expected.averageProcessingTime);
    EXPECT_FLOAT_EQ(aggregated->maxMemoryMB, c.expected.maxMemoryMB);
    EXPECT_EQ(aggregated->sampleCount, c.expected.sampleCount);
    // After reset no records remain, so aggregation reports nothing again.
    monitor.reset();
    EXPECT_FALSE(monitor.getAggregatedMetrics());
  }
}
