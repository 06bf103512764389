// Vector helpers, the centroid-linkage core, agglomerative and VBx clustering, speaker-count bounds and
// k-means.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <random>
#include <thread>

#include "FastClusterWrapper/FastClusterWrapper.h"
#include "Platform/ML/ThreadPool.hpp"
#include "Sonarch/Diarizer/Offline/Clustering/AHCClustering.hpp"
#include "Sonarch/Diarizer/Offline/Clustering/KMeansClustering.hpp"
#include "Sonarch/Diarizer/Offline/Clustering/SpeakerCountConstraints.hpp"
#include "Sonarch/Diarizer/Offline/Clustering/VBxClustering.hpp"
#include "Sonarch/Diarizer/Offline/Utils/VDSPOperations.hpp"
#include "tests/support/ReferenceCentroidLinkage.hpp"
#include "tests/support/SanitizerTime.hpp"

namespace {

using namespace Sonarch;

// The {3, 4} case has norm 5, so the unit vector is (0.6, 0.8).
TEST(VDSPOperations, NormalisesLogSumsAndMultiplies) {
  const auto unit = VDSPOperations::l2Normalize({3, 4});
  EXPECT_FLOAT_EQ(unit[0], 0.6f);
  EXPECT_FLOAT_EQ(unit[1], 0.8f);
  // A zero vector comes back as zeros rather than NaNs from dividing by a zero norm.
  EXPECT_EQ(VDSPOperations::l2Normalize({0, 0, 0}), (std::vector<float>{0, 0, 0}));
  // The norm is floored: 1e-13 divided by a floor of 1e-12 gives the expected 0.1.
  EXPECT_NEAR(VDSPOperations::l2Normalize({1e-13f, 0})[0], 0.1f, 1e-6);
  EXPECT_TRUE(VDSPOperations::l2Normalize({}).empty());

  // An empty input gives the log of an empty sum, minus infinity.
  EXPECT_EQ(VDSPOperations::logSumExp({}), -std::numeric_limits<float>::infinity());
  EXPECT_NEAR(VDSPOperations::logSumExp({0, 0}), 0.6931472f, 1e-6);
  // exp(1000) overflows a float, so getting 1000 + ln 2 shows the sum is computed without
  // exponentiating the raw values.
  EXPECT_NEAR(VDSPOperations::logSumExp({1000, 1000}), 1000.6931f, 1e-3);
  // A minus-infinity term adds nothing, so the result is log(exp(0)) = 0.
  EXPECT_NEAR(VDSPOperations::logSumExp({-std::numeric_limits<float>::infinity(), 0}), 0.0f, 1e-7);

  // Each output is a row's dot product with the vector: 1 + 2 = 3 and 3 + 4 = 7.
  EXPECT_EQ(VDSPOperations::matrixVectorMultiply({{1, 2}, {3, 4}}, {1, 1}), (std::vector<float>{3, 7}));
  EXPECT_TRUE(VDSPOperations::matrixVectorMultiply({}, {}).empty());
  // Rows of length zero give one zero per row rather than an empty result.
  EXPECT_EQ(VDSPOperations::matrixVectorMultiply({{}, {}}, {}), (std::vector<float>{0, 0}));
  // A ragged matrix, with a second row shorter than the vector, is refused with invalid_argument.
  EXPECT_THROW(VDSPOperations::matrixVectorMultiply({{1, 2}, {3}}, {1, 1}), std::invalid_argument);
}

TEST(CentroidLinkage, StatusesFollowTheChecksInOrder) {
  double points[4] = {0, 0, 1, 1};
  double out[8];
  struct Row {
    const double* points;
    size_t n, dim;
    double* out;
    size_t capacity;
    int32_t status;
  };
  // Order of checks, as the rows show: null pointers give 1 even when n is 0, then n = 0 succeeds
  // with nothing written, then zero or oversized dimensions (1, 2), then too little capacity for 4
  // * (n - 1) values (3). One point needs no capacity at all.
  const std::vector<Row> rows = {
      {nullptr, 0, 2, out, 8, 1},
      {points, 2, 2, nullptr, 8, 1},
      {points, 0, 2, out, 8, 0},
      {points, 2, 0, out, 8, 1},
      {points, size_t{1} << 31, 2, out, 8, 2},
      // node ids up to 2n - 2 must fit an int: 2^30 points are refused before anything is read
      {points, size_t{1} << 30, 2, out, 4 * ((size_t{1} << 30) - 1), 2},
      {points, 2, size_t{1} << 31, out, 8, 2},
      {points, 2, 2, out, 3, 3},
      {points, 1, 2, out, 0, 0},
      {points, 2, 2, out, 4, 0},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(fastcluster_compute_centroid_linkage(r.points, r.n, r.dim, r.out, r.capacity), r.status)
        << r.n << "x" << r.dim << " capacity " << r.capacity;
  }
  // Each merge row holds the two joined ids in increasing order, their centroid distance and the
  // merged size: (0,0) and (1,1) are sqrt 2 apart and form a cluster of 2.
  fastcluster_compute_centroid_linkage(points, 2, 2, out, 4);
  EXPECT_EQ(out[0], 0);
  EXPECT_EQ(out[1], 1);
  EXPECT_DOUBLE_EQ(out[2], std::sqrt(2.0));
  EXPECT_EQ(out[3], 2);
  double nanPoints[4] = {0, NAN, 1, 1};
  // A NaN coordinate is reported with status 5.
  EXPECT_EQ(fastcluster_compute_centroid_linkage(nanPoints, 2, 2, out, 4), 5);
}

// The plain O(n^3) centroid method: merge the closest pair of current clusters, again and again.
std::vector<std::pair<double, double>> bruteForceMerges(const std::vector<double>& points, std::size_t n,
                                                        std::size_t dim) {
  // Merged clusters are appended after the n originals, so ids grow as in the linkage rows; dead
  // clusters are skipped through the alive flags.
  std::vector<std::vector<double>> centroid;
  std::vector<double> size;
  for (std::size_t i = 0; i < n; ++i) {
    centroid.emplace_back(points.begin() + i * dim, points.begin() + (i + 1) * dim);
    size.push_back(1);
  }
  std::vector<bool> alive(n, true);
  std::vector<std::pair<double, double>> merges;
  for (std::size_t step = 0; step + 1 < n; ++step) {
    double best = INFINITY;
    std::size_t a = 0, b = 0;
    for (std::size_t i = 0; i < centroid.size(); ++i) {
      for (std::size_t j = i + 1; j < centroid.size(); ++j) {
        if (!alive[i] || !alive[j]) continue;
        double d = 0;
        for (std::size_t k = 0; k < dim; ++k)
          d += (centroid[i][k] - centroid[j][k]) * (centroid[i][k] - centroid[j][k]);
        // A strict comparison keeps the first pair found among equal distances.
        if (d < best) {
          best = d;
          a = i;
          b = j;
        }
      }
    }
    std::vector<double> merged(dim);
    for (std::size_t k = 0; k < dim; ++k)
      merged[k] = (centroid[a][k] * size[a] + centroid[b][k] * size[b]) / (size[a] + size[b]);
    alive[a] = alive[b] = false;
    centroid.push_back(merged);
    size.push_back(size[a] + size[b]);
    alive.push_back(true);
    merges.emplace_back(std::sqrt(best), size.back());
  }
  // Merges are sorted by (distance, size) so the comparison does not depend on cluster ids or on
  // which of several equal pairs merged first.
  std::sort(merges.begin(), merges.end());
  return merges;
}

TEST(CentroidLinkage, AgreesWithTheBruteForceMethodOnRandomPoints) {
  std::mt19937 rng(14);
  std::normal_distribution<double> normal;
  for (std::size_t n : {3u, 7u, 25u, 60u}) {
    const std::size_t dim = 5;
    std::vector<double> points(n * dim);
    for (auto& p : points) p = normal(rng);
    // The buffer holds exactly 4 * (n - 1) values, the smallest capacity the core accepts.
    std::vector<double> rows(4 * (n - 1));
    ASSERT_EQ(fastcluster_compute_centroid_linkage(points.data(), n, dim, rows.data(), rows.size()), 0);
    std::vector<std::pair<double, double>> merges;
    for (std::size_t s = 0; s + 1 < n; ++s) {
      // Within a row the smaller id always comes first.
      EXPECT_LT(rows[4 * s], rows[4 * s + 1]);
      merges.emplace_back(rows[4 * s + 2], rows[4 * s + 3]);
    }
    std::sort(merges.begin(), merges.end());
    const auto expected = bruteForceMerges(points, n, dim);
    ASSERT_EQ(merges.size(), expected.size());
    for (std::size_t i = 0; i < merges.size(); ++i) {
      // Distances may differ in rounding from the brute force's sqrt of a sum, so they are
      // compared within 1e-9 while sizes must match exactly.
      EXPECT_NEAR(merges[i].first, expected[i].first, 1e-9) << n << " points, merge " << i;
      EXPECT_EQ(merges[i].second, expected[i].second) << n << " points, merge " << i;
    }
  }
}

// Point sets where the order of merges hangs on exact values: equal distances everywhere (a lattice and
// repeated points), inversions (points on a circle), speaker-like groups of unit vectors and one far outlier.
struct PointSet {
  const char* name;
  std::size_t n, dim;
  std::vector<double> points;
};

std::vector<PointSet> linkageCases() {
  std::mt19937 rng(61);
  std::normal_distribution<double> normal;
  std::vector<PointSet> sets;
  {
    // A 6 x 6 x 5 grid of integer points, so n becomes 180 and many distances are exactly equal.
    PointSet lattice{"lattice", 0, 3, {}};
    for (int x = 0; x < 6; ++x)
      for (int y = 0; y < 6; ++y)
        for (int z = 0; z < 5; ++z)
          lattice.points.insert(lattice.points.end(), {double(x), double(y), double(z)});
    lattice.n = lattice.points.size() / 3;
    sets.push_back(std::move(lattice));
  }
  {
    PointSet repeated{"repeated points", 90, 4, {}};
    // Ninety points with coordinates drawn from only six integers in four dimensions, so many
    // points are identical.
    std::uniform_int_distribution<int> pick(0, 5);
    for (std::size_t i = 0; i < repeated.n * repeated.dim; ++i) repeated.points.push_back(pick(rng));
    sets.push_back(std::move(repeated));
  }
  {
    PointSet circle{"circle", 40, 2, {}};
    for (std::size_t i = 0; i < circle.n; ++i) {
      const double angle = 2 * M_PI * static_cast<double>(i) / static_cast<double>(circle.n);
      circle.points.insert(circle.points.end(), {std::cos(angle), std::sin(angle)});
    }
    sets.push_back(std::move(circle));
  }
  {
    // Wide points, each of 25 repeated 12 times: long searches are split over threads, and equal distances
    // fall in different pieces.
    PointSet wide{"wide repeated points", 300, 4096, {}};
    std::vector<std::vector<double>> distinct(25, std::vector<double>(wide.dim));
    for (auto& p : distinct)
      for (auto& x : p) x = normal(rng);
    std::vector<std::size_t> order(wide.n);
    for (std::size_t i = 0; i < wide.n; ++i) order[i] = i % distinct.size();
    std::shuffle(order.begin(), order.end(), rng);
    for (auto i : order) wide.points.insert(wide.points.end(), distinct[i].begin(), distinct[i].end());
    sets.push_back(std::move(wide));
  }
  // Two embedding-like sets of 257 and 1100 points in 256 dimensions, drawn around four voices.
  for (std::size_t n : {257u, 1100u}) {
    PointSet speakers{n == 257 ? "speakers" : "many speakers", n, 256, {}};
    std::vector<std::vector<double>> voices(4, std::vector<double>(256));
    for (auto& v : voices)
      for (auto& x : v) x = normal(rng);
    for (std::size_t i = 0; i < n; ++i) {
      std::vector<double> e(256);
      double norm = 0;
      for (std::size_t k = 0; k < 256; ++k) {
        // Point i belongs to voice i % 4, with noise of standard deviation 0.8 on each coordinate.
        e[k] = voices[i % 4][k] + 0.8 * normal(rng);
        norm += e[k] * e[k];
      }
      // Each embedding is scaled to unit length.
      for (auto x : e) speakers.points.push_back(x / std::sqrt(norm));
    }
    // Point 3 is overwritten with alternating ±50 values and left unnormalised, making it the one
    // far outlier.
    for (std::size_t k = 0; k < 256; ++k) speakers.points[3 * 256 + k] = 50.0 * (k % 2 ? 1 : -1);
    sets.push_back(std::move(speakers));
  }
  return sets;
}

TEST(CentroidLinkage, RowsEqualTheOneDistanceAtATimeCore) {
  for (const auto& set : linkageCases()) {
    std::vector<double> expected(4 * (set.n - 1));
    ASSERT_TRUE(testsupport::referenceCentroidLinkage(set.points.data(), static_cast<int>(set.n),
                                                      static_cast<int>(set.dim), expected.data()));
    for (std::size_t threads : {1u, 0u}) {
      const ml::ScopedThreadLimit limit(threads);
      // Prefilled with -1 so any row the core fails to write shows up as a difference.
      std::vector<double> rows(expected.size(), -1.0);
      ASSERT_EQ(
          fastcluster_compute_centroid_linkage(set.points.data(), set.n, set.dim, rows.data(), rows.size()),
          0);
      std::size_t differing = 0;
      // Rows must equal the reference bit for bit, not within a tolerance, both with one thread
      // and with the limit set to 0, which the message reports as all threads.
      for (std::size_t i = 0; i < rows.size(); ++i) differing += rows[i] == expected[i] ? 0 : 1;
      EXPECT_EQ(differing, 0u) << set.name << (threads == 1 ? ", one thread" : ", all threads");
    }
  }
  // A NaN far down the rows still ends the run with its status.
  auto sets = linkageCases();
  // The last set is "many speakers": 1100 points of 256 values.
  auto& big = sets.back();
  // Point 900, coordinate 7, so the NaN sits far into the input.
  big.points[900 * 256 + 7] = NAN;
  std::vector<double> rows(4 * (big.n - 1));
  EXPECT_EQ(fastcluster_compute_centroid_linkage(big.points.data(), big.n, big.dim, rows.data(), rows.size()),
            5);
}

TEST(AHCClustering, ThresholdsBecomeDistancesOnTheUnitSphere) {
  AHCClustering ahc;
  // A cosine threshold t becomes the chord length sqrt(2 - 2t) between unit vectors: 0.6 gives
  // sqrt(0.8) ≈ 0.8944.
  EXPECT_NEAR(ahc.convertThresholdToDistance(0.6), 0.894427191, 1e-9);
  // Thresholds at or below -1 are capped at distance 2, the largest possible between unit vectors,
  // and a NaN threshold becomes an infinite distance.
  EXPECT_EQ(ahc.convertThresholdToDistance(-1), 2);
  EXPECT_EQ(ahc.convertThresholdToDistance(-3), 2);
  EXPECT_EQ(ahc.convertThresholdToDistance(1), 0);
  EXPECT_EQ(ahc.convertThresholdToDistance(NAN), INFINITY);
}

TEST(AHCClustering, LabelsComeInOrderOfFirstAppearance) {
  AHCClustering ahc;
  const std::vector<std::vector<double>> points = {{1, 0}, {1, 0.01}, {0, 1}, {1, 0.02}, {-1, 0}};
  // The three points near (1, 0) join while (0, 1) and (-1, 0) lie further than 0.894 away, giving
  // three labels numbered by first appearance.
  EXPECT_EQ(ahc.cluster(points, 0.6), (std::vector<std::int64_t>{0, 0, 1, 0, 2}));
  // A NaN threshold means an infinite distance, so everything joins one cluster.
  EXPECT_EQ(ahc.cluster(points, NAN), (std::vector<std::int64_t>{0, 0, 0, 0, 0}));
  // Threshold 1 gives distance 0, yet identical points still merge, so a merge happens at a
  // distance equal to the cutoff.
  EXPECT_EQ(ahc.cluster({{1, 0}, {1, 0}, {0, 1}}, 1.0), (std::vector<std::int64_t>{0, 0, 1}));
  // Zero-length embeddings land in a single cluster.
  EXPECT_EQ(ahc.cluster({{}, {}}, 0.6), (std::vector<std::int64_t>{0, 0}));
  EXPECT_EQ(ahc.cluster({{1, 2}}, 0.6), (std::vector<std::int64_t>{0}));
  EXPECT_TRUE(ahc.cluster({}, 0.6).empty());
  // Ids are renumbered by first appearance: 3 becomes 0, 1 becomes 1 and 7 becomes 2.
  EXPECT_EQ(AHCClustering::remapClusterIds({3, 3, 1, 3, 7}), (std::vector<std::int64_t>{0, 0, 1, 0, 2}));
}

// The clustering of a long recording's embeddings (its cost grows as their square) stops at its token: a
// token cancelled before it starts stops it before any work, one cancelled while it runs within a second.
TEST(AHCClustering, StopsAtItsToken) {
  std::mt19937 rng(5);
  std::normal_distribution<double> normal;
  // Random voices: no two embeddings alike, so no merge comes cheap.
  std::vector<std::vector<double>> features(16000, std::vector<double>(256));
  for (auto& f : features)
    for (auto& x : f) x = normal(rng);
  // The allowed delay is one second, stretched by the sanitizer slowdown factor.
  const auto bound = std::chrono::milliseconds(int(1000 * testsupport::sanitizerSlowdown));
  // -1 cancels before the call starts, 0 cancels from another thread at once, and 500 cancels half
  // a second into the run.
  for (const int after : {-1, 0, 500}) {
    SCOPED_TRACE(after < 0 ? "cancelled before" : "cancelled " + std::to_string(after) + " ms in");
    const foundation::CancellationToken token;
    if (after < 0) token.cancel(foundation::CancellationReason::ending);
    std::atomic<bool> cancelled{after < 0};
    // Set now so that, in the pre-cancelled case, the delay is measured from before the call.
    std::chrono::steady_clock::time_point cancelledAt = std::chrono::steady_clock::now();
    std::thread canceller([&] {
      if (after < 0) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(after));
      cancelledAt = std::chrono::steady_clock::now();
      token.cancel(foundation::CancellationReason::ending);
      cancelled = true;
    });
    EXPECT_THROW(AHCClustering().cluster(features, 0.6, &token), foundation::CancellationError);
    const auto ended = std::chrono::steady_clock::now();
    // cancelledAt is written by the canceller thread, so it is read only after the join.
    canceller.join();
    // Fails if the canceller never fired, so the time check below always measures from a real
    // cancellation.
    ASSERT_TRUE(cancelled);
    EXPECT_LE(ended - cancelledAt, bound) << "the clustering ran on after its token";
  }
  // The C core answers a stop with its status, and writes nothing.
  double points[6] = {0, 0, 1, 1, 3, 3};
  double out[8] = {-1, -1, -1, -1, -1, -1, -1, -1};
  // A stop callback that returns nonzero gives status 6 and leaves the output untouched.
  EXPECT_EQ(fastcluster_compute_centroid_linkage_stoppable(
                points, 3, 2, out, 8, [](void*) { return 1; }, nullptr),
            6);
  EXPECT_EQ(out[0], -1);
  // A callback that always returns 0 lets the run finish, and the first merge of (0,0) and (1,1)
  // has size 2.
  EXPECT_EQ(fastcluster_compute_centroid_linkage_stoppable(
                points, 3, 2, out, 8, [](void*) { return 0; }, nullptr),
            0);
  EXPECT_EQ(out[3], 2);
}

TEST(SpeakerCountConstraints, RequestsResolveToFirmBounds) {
  struct Row {
    std::int64_t n;
    std::optional<std::int64_t> exact, min, max;
    std::optional<std::int64_t> num;
    std::int64_t low, high;
  };
  // Each row gives n, the exact, minimum and maximum requests, then the expected count and bounds.
  // Rows in order: an exact count overrides the bounds; an exact count is capped at n; a minimum
  // above the maximum collapses to the maximum and fixes the count; a lone minimum leaves the
  // maximum at n; a minimum of 0 is raised to 1; n = 0 still yields 1.
  const std::vector<Row> rows = {{10, 3, 1, 8, 3, 3, 3},
                                 {2, 5, std::nullopt, std::nullopt, 2, 2, 2},
                                 {10, std::nullopt, 4, 2, 2, 2, 2},
                                 {10, std::nullopt, 2, std::nullopt, std::nullopt, 2, 10},
                                 {10, std::nullopt, 0, std::nullopt, std::nullopt, 1, 10},
                                 {0, std::nullopt, 3, std::nullopt, 1, 1, 1}};
  for (const auto& r : rows) {
    const auto c = SpeakerCountConstraints::resolve(r.n, r.exact, r.min, r.max);
    EXPECT_EQ(c.numSpeakers, r.num) << r.n;
    EXPECT_EQ(c.minSpeakers, r.low) << r.n;
    EXPECT_EQ(c.maxSpeakers, r.high) << r.n;
  }
}

TEST(KMeansClustering, SeededStreamAndDegenerateInputs) {
  KMeansClustering::SeededRNG rng(0);
  // Seed 0 must always yield this same first value, so the stream is the same on every platform.
  EXPECT_EQ(rng.next(), 1442695040888963407ULL);
  const std::vector<std::vector<double>> five = {{1, 0}, {0.9, 0.1}, {0, 1}, {0.1, 0.9}, {-1, 0}};
  // With k equal to the number of points, each point is its own cluster and its own centroid.
  const auto all = KMeansClustering::clusterWithCentroids(five, 5, 100, 1);
  EXPECT_EQ(all.clusters, (std::vector<std::int64_t>{0, 1, 2, 3, 4}));
  EXPECT_EQ(all.centroids, five);
  // k = 0, and below zero iterations, both give every point label 0.
  EXPECT_EQ(KMeansClustering::clusterWithCentroids(five, 0, 100, 1).clusters,
            std::vector<std::int64_t>(5, 0));
  EXPECT_EQ(KMeansClustering::clusterWithCentroids(five, 2, 0, 1).clusters, std::vector<std::int64_t>(5, 0));
  // The same seed must give the same labels, and the near pairs must share a cluster apart from
  // (-1, 0).
  const auto a = KMeansClustering::clusterWithCentroids(five, 3, 100, 42);
  const auto b = KMeansClustering::clusterWithCentroids(five, 3, 100, 42);
  EXPECT_EQ(a.clusters, b.clusters);
  EXPECT_EQ(a.clusters[0], a.clusters[1]);
  EXPECT_EQ(a.clusters[2], a.clusters[3]);
  EXPECT_NE(a.clusters[0], a.clusters[4]);
}

TEST(VBxClustering, RefinesAndForcesCountsIntoBounds) {
  VBxClustering vbx(OfflineDiarizerConfig::defaultConfig(), std::vector<double>(2, 1.0));
  const auto single = vbx.refine({{1, 0}}, {0});
  // A single embedding gets full responsibility and weight in one cluster.
  EXPECT_EQ(single.gamma, (std::vector<std::vector<double>>{{1.0}}));
  EXPECT_EQ(single.pi, (std::vector<double>{1.0}));
  EXPECT_EQ(single.hardClusters, (std::vector<std::vector<std::int64_t>>{{0}}));

  const auto same = vbx.refine({{1, 0}, {0.9, 0.1}, {1, 0.1}}, {0, 0, 0});
  // Three embeddings in one cluster end after two ELBO values; with no count adjustment, no
  // centroids are returned.
  EXPECT_EQ(same.elbos.size(), 2u);
  EXPECT_FALSE(same.wasAdjusted);
  EXPECT_TRUE(same.centroids.empty());

  // Labels 0 and 5 are compacted into clusters 0 and 1.
  const auto sparse = vbx.refine({{5, 0}, {-5, 0}}, {0, 5});
  EXPECT_EQ(sparse.numClusters, 2);
  EXPECT_EQ(sparse.hardClusters[0], (std::vector<std::int64_t>{0, 1}));

  auto once = OfflineDiarizerConfig::defaultConfig();
  once.vbx.maxIterations = 1;
  // maxIterations = 1 allows exactly one ELBO value.
  EXPECT_EQ(VBxClustering(once, {1, 1}).refine({{1, 0}, {0, 1}}, {0, 1}).elbos.size(), 1u);
  // A psi of the wrong length falls back to unit variances and still refines.
  EXPECT_EQ(VBxClustering(once, {1, 1, 1}).refine({{1, 0}, {0, 1}}, {0, 1}).numClusters, 2);

  const std::vector<std::vector<double>> embeddings = {{1, 0}, {0.9, 0.1}, {0, 1}, {0.1, 0.9}};
  // VBx keeps all four embeddings in one cluster, but a minimum of 2 forces a split. The output
  // records the original count of 1 and two new centroids, while gamma keeps its single column
  // from the VBx run.
  const auto adjusted = vbx.refineWithConstraints({{1, 0}, {1, 0}, {1, 0}, {1, 0}}, embeddings, {0, 0, 0, 0},
                                                  SpeakerCountConstraints::resolve(4, std::nullopt, 2, 4));
  EXPECT_TRUE(adjusted.wasAdjusted);
  EXPECT_EQ(adjusted.originalClusterCount, 1);
  EXPECT_EQ(adjusted.numClusters, 2);
  EXPECT_EQ(adjusted.centroids.size(), 2u);
  EXPECT_EQ(adjusted.gamma[0].size(), 1u);
  // Two clusters already lie within the bounds 1 to 2, so nothing is adjusted.
  const auto kept = vbx.refineWithConstraints({{1, 0}, {-1, 0}}, embeddings, {0, 1},
                                              SpeakerCountConstraints::resolve(2, std::nullopt, 1, 2));
  EXPECT_FALSE(kept.wasAdjusted);
}

}  // namespace
