// What limits one core reading a decoder's weights once: the same 40 MB (a Whisper-tiny-size output
// projection in float16, 384 x 51865, rounded up) read by
//   - a plain sum in four scalar chains (the read earlier decoder figures divided by);
//   - a sum in sixteen-lane vectors, one sequential stream without software prefetch (the reference);
//   - the vector sum over 1, 2, 4 or 8 parts read side by side, with a software prefetch at several
//     distances ahead and into either cache level or past it (bench::streamSum): the best of these is the
//     core's streaming rate, kept in StreamRead.hpp for the other benchmarks;
//   - our row dot products (rowDots, the output projection's kernel) over the matrix the bytes make, and
//     one-row products against float16 panels (fewRowProduct, a decoder layer's products) of every
//     Whisper tiny and base shape, over enough copies of the weight that they come from memory;
// each on memory given as 4 KiB pages and as 2 MiB pages (madvise), ratios to the reference on 4 KiB pages
// and to the best streaming read on the same pages. Every figure is the best CPU time of the measuring thread
// over a few reads.
//
//   StreamBench [--repeats N] [--megabytes M] [--sweep]   (--sweep: every stream shape, not only the best)

#include <immintrin.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "Platform/ML/Half.hpp"
#include "Platform/ML/Onnx/Kernels/AttentionKernels.hpp"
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

const char* hintName(bench::PrefetchHint h) {
  return h == bench::PrefetchHint::first ? "L1" : h == bench::PrefetchHint::second ? "L2" : "NTA";
}

std::string shapeName(const bench::StreamShape& s) {
  if (!s.ahead) return std::to_string(s.streams) + " stream(s), no prefetch";
  return std::to_string(s.streams) + " stream(s), prefetch " + std::to_string(s.ahead) +
         " bytes ahead into " + hintName(s.hint);
}

// Seconds of one one-row product against a [depth, cols] float16 weight packed into panels, over copies
// of the weight filling at least `bytes`, each copy read once per pass (so the weights come from memory, as
// in a decoder step), per copy; and (second) of the fastest read of as many bytes as all the copies, on huge
// pages, per copy, the two measured in turns: how much of the caches a working set of that size finds
// changes the rate, so a product is compared with a read of the same size.
std::pair<double, double> oneRowSeconds(std::int64_t depth, std::int64_t cols, std::size_t bytes,
                                        int repeats) {
  namespace k = ml::onnx::kernels;
  const auto size = static_cast<std::size_t>(depth * k::panelColumns(cols));
  const std::size_t copies = std::max<std::size_t>(2, bytes / (size * 2));
  std::vector<std::uint16_t> plain(static_cast<std::size_t>(depth * cols));
  for (std::size_t i = 0; i < plain.size(); ++i)
    plain[i] = ml::floatToHalf(static_cast<float>(i % 7) * 0.01f);
  std::vector<k::PanelVector<std::uint16_t>> weights(copies);
  for (auto& w : weights) {
    w.resize(size);
    k::packHalfPanels(k::HalfMatrixView{plain.data(), depth, cols, cols, 1}, w.data());
  }
  const Mapping same(copies * size * 2, true);
  std::vector<float> x(static_cast<std::size_t>(depth), 0.5f), out(static_cast<std::size_t>(cols));
  const k::MatrixView a{x.data(), 1, depth, depth, 1};
  volatile float sink = 0;
  double product = 1e30, read = 1e30;
  for (int r = 0; r < repeats + 1; ++r) {
    double start = bench::threadSeconds();
    for (const auto& w : weights) {
      k::fewRowProduct(a, w.data(), cols, 1.0f, nullptr, out.data(), cols, {});
      sink = sink + out[0];
    }
    if (r > 0) product = std::min(product, bench::threadSeconds() - start);
    start = bench::threadSeconds();
    sink =
        sink + bench::streamSum(static_cast<const float*>(same.base), copies * size / 2, bench::kBestStream);
    if (r > 0) read = std::min(read, bench::threadSeconds() - start);
  }
  return {product / static_cast<double>(copies), read / static_cast<double>(copies)};
}

}  // namespace

int main(int argc, char** argv) {
  int repeats = 5;
  std::size_t megabytes = 40;
  bool sweep = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--repeats" && i + 1 < argc) repeats = std::max(1, std::atoi(argv[++i]));
    if (arg == "--megabytes" && i + 1 < argc)
      megabytes = static_cast<std::size_t>(std::max(4, std::atoi(argv[++i])));
    if (arg == "--sweep") sweep = true;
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
    // The stream shapes, measured in turns round after round so a change in the machine's load falls on
    // all of them alike.
    std::vector<bench::StreamShape> shapes;
    for (int streams : {1, 2, 4, 8}) {
      shapes.push_back({streams, 0, bench::PrefetchHint::first});
      if (!sweep && streams != bench::kBestStream.streams) continue;
      for (std::size_t ahead : {1024u, 4096u, 8192u, 16384u, 32768u})
        for (auto hint :
             {bench::PrefetchHint::first, bench::PrefetchHint::second, bench::PrefetchHint::nonTemporal})
          if (sweep || (ahead == bench::kBestStream.ahead && hint == bench::kBestStream.hint))
            shapes.push_back({streams, ahead, hint});
    }
    std::vector<double> times(shapes.size(), 1e30);
    for (int r = 0; r < repeats + 1; ++r)
      for (std::size_t s = 0; s < shapes.size(); ++s) {
        const double start = bench::threadSeconds();
        sink = sink + bench::streamSum(floats, n, shapes[s]);
        if (r > 0) times[s] = std::min(times[s], bench::threadSeconds() - start);
      }
    std::size_t fastest = 0;
    for (std::size_t s = 0; s < shapes.size(); ++s) {
      if (times[s] < times[fastest]) fastest = s;
      if (sweep)
        std::printf("%s  %s / vector sum %.3f\n", pages, shapeName(shapes[s]).c_str(), times[s] / vector);
    }
    const double stream = times[fastest];
    std::printf("%s  fastest read: %s, %.2f ms (%.1f GB/s); / vector sum %.3f\n", pages,
                shapeName(shapes[fastest]).c_str(), stream * 1e3, static_cast<double>(bytes) / stream / 1e9,
                stream / vector);
    const auto* halves = static_cast<const std::uint16_t*>(m.base);
    const double dots = best(repeats, [&] {
      ml::onnx::kernels::rowDots(halves, rows, depth, depth, x.data(), out.data());
      sink = sink + out[0];
    });
    std::printf("%s  rowDots over %lld x %lld halves / vector sum %.3f, / fastest read %.3f\n", pages,
                static_cast<long long>(rows), static_cast<long long>(depth), dots / vector, dots / stream);
    if (!huge) continue;
    // Packed weights live on huge pages (Onnx/LargePages): the one-row products against them, over the
    // fastest read of as many bytes.
    const std::pair<std::int64_t, std::int64_t> products[] = {{384, 384},   {384, 1536}, {1536, 384},
                                                              {512, 512},   {512, 2048}, {2048, 512},
                                                              {384, 51865}, {512, 51865}};
    for (auto [d, c] : products) {
      const auto [t, read] = oneRowSeconds(d, c, std::size_t{64} << 20, repeats);
      const double weightBytes = static_cast<double>(d * ml::onnx::kernels::panelColumns(c) * 2);
      std::printf(
          "%s  one row x float16 panels %lld x %lld: %.1f us (%.1f GB/s); / fastest read of as many "
          "bytes %.3f\n",
          pages, static_cast<long long>(d), static_cast<long long>(c), t * 1e6, weightBytes / t / 1e9,
          t / read);
    }
  }
  std::printf("load average: %s\n", bench::loadAverage().c_str());
  return 0;
}
