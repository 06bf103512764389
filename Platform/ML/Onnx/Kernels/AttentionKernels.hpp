#pragma once
// Products against a right-hand operand packed into column panels, by register-blocked micro-kernels for
// AVX-512 (12 rows by 32 columns), AVX2 with FMA (6 rows by 16 columns) and plain C++, picked at run time.
// The right-hand operand is packed into panels of 32 columns that stream contiguously (constant weights once,
// at load); the left-hand one is read in place through its row stride. Attention packs K as
// [d, S] and V as [S, dv] once per head: for head widths of 64, GEMM's packing of a 64-deep operand and of
// the [rows, S] probabilities for every tile of rows costs a large share of the arithmetic; this skips it.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <new>
#include <vector>

#include "Platform/ML/Onnx/Kernels/Gemm.hpp"
#include "Platform/ML/Onnx/Kernels/VectorMath.hpp"
#include "Platform/ML/Onnx/LargePages.hpp"

namespace ml::onnx::kernels {

// Whether attention's tiled kernel and products with a large unpacked right-hand operand use them (a vector
// level is in use: AVX2 with FMA or AVX-512; TONWICK_ML_KERNELS can cap it).
bool attentionKernelsAvailable();
// Whether the panel product has a vector micro-kernel at the level in use (AVX2 with FMA, or AVX-512).
bool panelProductsFast();

// A matrix of float16 values (their bits) inside some buffer, strides as in MatrixView.
struct HalfMatrixView {
  const std::uint16_t* data = nullptr;
  std::int64_t rows = 0, cols = 0;
  std::int64_t rowStride = 0, colStride = 1;
};

// Storage for packed panels, aligned to the cache line: a panel row's 16-value loads then never straddle two
// lines (a straddling load costs the core a second access; 3-7% of a product's time measured here). Large
// ones (packed weights) on huge pages (Onnx/LargePages.hpp).
template <class T>
struct PanelAllocator {
  using value_type = T;
  static constexpr std::align_val_t kAlignment{64};
  PanelAllocator() = default;
  template <class U>
  PanelAllocator(const PanelAllocator<U>&) {}  // rebinding, implicit as allocators need
  T* allocate(std::size_t n) {
    if (n > std::size_t(-1) / sizeof(T)) throw std::bad_alloc();
    void* p = allocateLarge(std::max<std::size_t>(1, n * sizeof(T)), static_cast<std::size_t>(kAlignment));
    if (!p) throw std::bad_alloc();
    return static_cast<T*>(p);
  }
  void deallocate(T* p, std::size_t) { releaseLarge(p); }
  friend bool operator==(const PanelAllocator&, const PanelAllocator&) { return true; }
};
template <class T>
using PanelVector = std::vector<T, PanelAllocator<T>>;

// Columns rounded up to whole panels.
std::int64_t panelColumns(std::int64_t cols);

// Packs m ([depth, cols], any strides) into panels: packed holds m.rows * panelColumns(m.cols) floats, the
// columns past m.cols set to 0.
void packPanels(const MatrixView& m, float* packed);

// The same layout for a weight kept in float16: the micro-kernels widen its values as they load them
// (vcvtph2ps on AVX-512, F16C with AVX2) and compute in float32, so the packed weight takes half the memory
// and the bandwidth.
void packHalfPanels(const HalfMatrixView& m, std::uint16_t* packed);

// out[i, c] = scale[i] * sum_k a[i, k] * b[k, c] for i < a.rows, c < cols, where b ([a.cols, >= cols]) was
// packed by packPanels. a needs a unit column stride. scale may be null (alpha for every row then).
void panelProduct(const MatrixView& a, const float* packedB, std::int64_t cols, const float* scale,
                  float alpha, float* out, std::int64_t ldo);

// The same as a plain product: out = alpha * a * b + bias (bias: `cols` values or null), each finished piece
// of an output row then passed to `finish` (may be empty) while it is still in cache.
using RowEpilogue = std::function<void(float* row, std::size_t count)>;
void panelProduct(const MatrixView& a, const float* packedB, std::int64_t cols, float alpha,
                  const float* bias, float* out, std::int64_t ldo, const RowEpilogue& finish);
void panelProduct(const MatrixView& a, const std::uint16_t* packedB, std::int64_t cols, float alpha,
                  const float* bias, float* out, std::int64_t ldo, const RowEpilogue& finish);
// The same with the micro-kernel of a given level (a level the processor lacks falls back to the next
// lower one), for tests and benchmarks.
void panelProductAt(KernelLevel level, const MatrixView& a, const float* packedB, std::int64_t cols,
                    float alpha, const float* bias, float* out, std::int64_t ldo, const RowEpilogue& finish);
void panelProductAt(KernelLevel level, const MatrixView& a, const std::uint16_t* packedB, std::int64_t cols,
                    float alpha, const float* bias, float* out, std::int64_t ldo, const RowEpilogue& finish);

}  // namespace ml::onnx::kernels
