// What limits one core reading a decoder's weights once: the same 40 MB (a Whisper-tiny-size output
// projection in float16, 384 x 51865, rounded up) read by
//   - a plain sum in four scalar chains (the read DecoderStepBench divides by);
//   - a sum in sixteen-lane vectors (the core's read rate, the additions no longer the limit);
//   - the same vector sum with a software prefetch at several distances ahead;
//   - our row dot products (rowDots, the output projection's kernel) over the matrix the bytes make;
// each on memory given as 4 KiB pages and as 2 MiB pages (madvise), ratios to the vector sum on 4 KiB pages.
// Every figure is the best CPU time of the measuring thread over a few reads.
//
//   StreamBench [--repeats N] [--megabytes M]

#include <immintrin.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "Platform/ML/Onnx/Kernels/RowProduct.hpp"
#include "Platform/ML/ThreadPool.hpp"
#include "bench/ML/FmaPeak.hpp"
#include "bench/ML/StreamRead.hpp"

namespace {

constexpr std::size_t kHugePage = std::size_t{2} << 20;

// Anonymous memory aligned to 2 MiB, advised to be backed by huge pages or not.
struct Mapping {
  void* raw = nullptr;
  void* base = nullptr;
  std::size_t bytes = 0;
  Mapping(std::size_t size, bool huge) : bytes((size + kHugePage - 1) / kHugePage * kHugePage) {
    raw = mmap(nullptr, bytes + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED) {
      std::perror("mmap");
      std::exit(1);
    }
    const auto start = (reinterpret_cast<std::uintptr_t>(raw) + kHugePage - 1) / kHugePage * kHugePage;
    base = reinterpret_cast<void*>(start);
    madvise(base, bytes, huge ? MADV_HUGEPAGE : MADV_NOHUGEPAGE);
    std::memset(base, 0x3c, bytes);  // touched: the pages exist before the reads (0x3c3c is a small half)
  }
  ~Mapping() { munmap(raw, bytes + kHugePage); }
  Mapping(const Mapping&) = delete;
  Mapping& operator=(const Mapping&) = delete;
};

// Eight vector chains; `ahead` bytes prefetched ahead of the reads (0: none).
__attribute__((target("avx512f"))) float vectorSum(const float* p, std::size_t n, std::size_t ahead) {
  __m512 acc[8];
  for (auto& a : acc) a = _mm512_setzero_ps();
  const char* bytes = reinterpret_cast<const char*>(p);
  for (std::size_t i = 0; i + 128 <= n; i += 128) {
    if (ahead)
      for (int line = 0; line < 8; ++line)
        _mm_prefetch(bytes + i * 4 + ahead + static_cast<std::size_t>(line) * 64, _MM_HINT_T0);
    for (int v = 0; v < 8; ++v) acc[v] = _mm512_add_ps(acc[v], _mm512_load_ps(p + i + 16 * v));
  }
  for (int v = 1; v < 8; ++v) acc[0] = _mm512_add_ps(acc[0], acc[v]);
  alignas(64) float lanes[16];
  _mm512_store_ps(lanes, acc[0]);
  float s = 0;
  for (float x : lanes) s += x;
  return s;
}

template <class Fn>
double best(int repeats, Fn&& fn) {
  double t = 1e30;
  fn();  // the first read brings nothing in from disk but settles the frequency
  for (int r = 0; r < repeats; ++r) {
    const double start = bench::threadSeconds();
    fn();
    t = std::min(t, bench::threadSeconds() - start);
  }
  return t;
}

}  // namespace

int main(int argc, char** argv) {
  int repeats = 5;
  std::size_t megabytes = 40;
  for (int i = 1; i + 1 < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--repeats") repeats = std::max(1, std::atoi(argv[++i]));
    if (arg == "--megabytes") megabytes = static_cast<std::size_t>(std::max(4, std::atoi(argv[++i])));
  }
  if (!__builtin_cpu_supports("avx512f")) {
    std::fprintf(stderr, "this benchmark reads with AVX-512 vectors, which this processor lacks\n");
    return 1;
  }
  ml::ScopedThreadLimit single(1);
  std::printf("load average: %s\n", bench::loadAverage().c_str());
  const std::size_t bytes = megabytes << 20;
  constexpr std::int64_t depth = 384;
  const std::int64_t rows = static_cast<std::int64_t>(bytes / (depth * 2));
  std::vector<float> x(depth, 0.01f), out(static_cast<std::size_t>(rows));
  volatile float sink = 0;
  double reference = 0;
  for (bool huge : {false, true}) {
    Mapping m(bytes, huge);
    const auto* floats = static_cast<const float*>(m.base);
    const std::size_t n = bytes / 4;
    const char* pages = huge ? "2 MiB pages" : "4 KiB pages";
    const double vector = best(repeats, [&] { sink = sink + vectorSum(floats, n, 0); });
    if (!huge) reference = vector;
    const double scalar = best(repeats, [&] { sink = sink + bench::scalarSum(floats, n); });
    std::printf("%s: vector sum %.2f ms (%.1f GB/s); / vector sum on 4 KiB pages %.3f\n", pages, vector * 1e3,
                static_cast<double>(bytes) / vector / 1e9, vector / reference);
    std::printf("%s  scalar sum in four chains / vector sum %.3f\n", pages, scalar / vector);
    for (std::size_t ahead : {256u, 1024u, 4096u, 16384u}) {
      const double t = best(repeats, [&] { sink = sink + vectorSum(floats, n, ahead); });
      std::printf("%s  vector sum with prefetch %zu bytes ahead / without %.3f\n", pages, ahead, t / vector);
    }
    const auto* halves = static_cast<const std::uint16_t*>(m.base);
    const double dots = best(repeats, [&] {
      ml::onnx::kernels::rowDots(halves, rows, depth, depth, x.data(), out.data());
      sink = sink + out[0];
    });
    std::printf("%s  rowDots over %lld x %lld halves / vector sum %.3f\n", pages,
                static_cast<long long>(depth), static_cast<long long>(rows), dots / vector);
  }
  std::printf("load average: %s\n", bench::loadAverage().c_str());
  return 0;
}
