// The centroid-linkage core on speaker-embedding-like data (unit vectors of 256 values around a few voices,
// and the tight bundle that random-weight networks give): time of the first one-distance-at-a-time core
// against the production core at one thread and at the runtime's threads, for a growing number of
// embeddings (an hour of speech gives about 5400). Rows of the two must be equal; a difference is an error.
//
//   CentroidLinkageBench [--sizes 1350,2700,5400] [--threads 8] [--points FILE]
// --points times one set of embeddings read from FILE instead (raw doubles, 256 per embedding).

#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "FastClusterWrapper/FastClusterWrapper.h"
#include "Platform/ML/ThreadPool.hpp"
#include "tests/support/ReferenceCentroidLinkage.hpp"

namespace {

// Every 7 consecutive embeddings share a centre, and the groups cycle through the voices. With 4
// voices, i = 0..6 use centre 0, i = 7..13 centre 1, and i = 28 is back on centre 0. Spread scales
// the noise around each centre, so 0.05 around one voice gives the tight bundle. Each vector is
// scaled to unit length.
std::vector<double> embeddings(std::size_t n, std::size_t dim, double spread, std::size_t voices,
                               std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> normal;
  std::vector<std::vector<double>> centres(voices, std::vector<double>(dim));
  for (auto& c : centres)
    for (auto& x : c) x = normal(rng);
  std::vector<double> points;
  points.reserve(n * dim);
  for (std::size_t i = 0; i < n; ++i) {
    std::vector<double> e(dim);
    double norm = 0;
    for (std::size_t k = 0; k < dim; ++k) {
      e[k] = centres[(i / 7) % voices][k] + spread * normal(rng);
      norm += e[k] * e[k];
    }
    for (auto x : e) points.push_back(x / std::sqrt(norm));
  }
  return points;
}

// Process CPU time adds up all threads, so it stands for one thread's time only under a one-thread
// limit.
template <typename F>
double cpuSeconds(F&& body) {
  timespec a{}, b{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &a);
  body();
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &b);
  return static_cast<double>(b.tv_sec - a.tv_sec) + 1e-9 * static_cast<double>(b.tv_nsec - a.tv_nsec);
}

template <typename F>
double wallSeconds(F&& body) {
  const auto start = std::chrono::steady_clock::now();
  body();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::size_t> sizes = {1350, 2700, 5400};
  std::size_t threads = 8;
  std::string pointsFile;
  // Flags are read in flag/value pairs; a last flag with no value is ignored.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i], value = argv[i + 1];
    if (flag == "--threads") threads = std::stoul(value);
    if (flag == "--points") pointsFile = value;
    if (flag == "--sizes") {
      sizes.clear();
      std::stringstream list(value);
      // For example, "1350,2700" gives the sizes {1350, 2700}.
      for (std::string item; std::getline(list, item, ',');) sizes.push_back(std::stoul(item));
    }
  }
  ml::ThreadPool::setThreadCount(threads);
  const std::size_t dim = 256;
  struct Kind {
    const char* name;
    double spread;
    std::size_t voices;
  };
  struct Set {
    std::string name;
    std::size_t n;
    std::vector<double> points;
  };
  std::vector<Set> sets;
  if (!pointsFile.empty()) {
    // The file is opened at its end so that tellg gives its byte size. That size divided by 8 is
    // the number of doubles, and that number divided by 256 is the number of embeddings.
    std::ifstream file(pointsFile, std::ios::binary | std::ios::ate);
    std::vector<double> points(static_cast<std::size_t>(file.tellg()) / sizeof(double));
    file.seekg(0);
    file.read(reinterpret_cast<char*>(points.data()),
              static_cast<std::streamsize>(points.size() * sizeof(double)));
    sets.push_back({pointsFile, points.size() / dim, std::move(points)});
  } else {
    // The seed is n, so a given size gets the same data on every run.
    for (const Kind& kind : {Kind{"four voices", 0.8, 4}, Kind{"one tight bundle", 0.05, 1}}) {
      for (std::size_t n : sizes)
        sets.push_back(
            {kind.name, n, embeddings(n, dim, kind.spread, kind.voices, static_cast<std::uint32_t>(n))});
    }
  }
  int status = 0;
  for (const auto& set : sets) {
    const std::size_t n = set.n;
    const auto& points = set.points;
    // There are n − 1 merges, each a row of 4 values. For n = 5400 that is 21,596 doubles.
    std::vector<double> expected(4 * (n - 1)), rows(4 * (n - 1));
    const double reference = cpuSeconds([&] {
      testsupport::referenceCentroidLinkage(points.data(), static_cast<int>(n), static_cast<int>(dim),
                                            expected.data());
    });
    double one = 0;
    {
      // The production core runs on one thread only inside this scope.
      const ml::ScopedThreadLimit limit(1);
      one = cpuSeconds(
          [&] { fastcluster_compute_centroid_linkage(points.data(), n, dim, rows.data(), rows.size()); });
    }
    // The rows must match the first core exactly, with no tolerance.
    const bool sameOne = rows == expected;
    // The limit has ended, so this run uses all the threads; it overwrites the rows from the
    // one-thread run.
    const double all = wallSeconds(
        [&] { fastcluster_compute_centroid_linkage(points.data(), n, dim, rows.data(), rows.size()); });
    const bool sameAll = rows == expected;
    std::printf(
        "%-16s n=%5zu: first core %.3f s CPU; now %.3f s CPU at 1 thread (%.1fx), %.3f s wall at %zu threads "
        "(%.1fx)%s\n",
        set.name.c_str(), n, reference, one, reference / one, all, threads, reference / all,
        sameOne && sameAll ? "" : "  ROWS DIFFER");
    // Any row difference makes the program exit with status 1.
    if (!sameOne || !sameAll) status = 1;
  }
  return status;
}
