#pragma once
// Memory for large arrays that are read end to end at every run (weights above all, the packed panels and
// the tied embeddings a decoder step streams once): from kLargeBytes up it is aligned to 2 MiB and advised
// to be backed by the kernel's transparent huge pages (their mode is "madvise" on these machines). One core
// then reads it with far fewer address-translation misses: 40 MB read by one core measured 0.6-0.7 of the
// time on 4 KiB pages (bench/ML/StreamBench). Smaller blocks come from the ordinary allocator.
// TONWICK_ML_NO_HUGE_PAGES leaves the advice out, for comparisons.

#include <cstddef>

namespace ml::onnx {

inline constexpr std::size_t kLargeBytes = std::size_t{4} << 20;

// `bytes` (not 0) aligned to `alignment` (a power of two up to 2 MiB); null when there is no memory.
// Free with releaseLarge.
void* allocateLarge(std::size_t bytes, std::size_t alignment);
void releaseLarge(void* data);

}  // namespace ml::onnx
