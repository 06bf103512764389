#pragma once
// 3x3 convolutions at stride 1 as Winograd F(2x2, 3x3) products: every 2x2 block of outputs comes from a 4x4
// patch of the input, transformed so that the patch and the filter meet in 16 element-wise products instead
// of 36 multiply-adds. Summed over the input channels, those products are 16 matrix products ([out channels,
// in channels] by [in channels, blocks]) run on the panel micro-kernels; the transforms around them only add
// and subtract (and halve, for the filters), so the results differ from the direct sum by rounding alone.
//
// The blocks are taken a cache-sized group at a time (their transformed patches and products stay in the
// core's cache from transform to product to output), groups in parallel on the shared pool, one to a thread
// at a time. Where a layer has few blocks for the threads (the deep, narrow layers of a network), the groups
// are made smaller and the output channels split into parts, each part's job making the group's patches
// itself: sizes chosen so that the jobs keep every thread busy to the end. The transforms run on vectors of
// blocks along a row (AVX-512 or AVX2, the level the panel products use).
//
// A larger tile, F(4x4, 3x3) (36 products per 4x4 outputs, 1.8 times fewer than here), was measured against
// the double-precision direct sum on random inputs and filters of 32 to 256 channels: its float32 error is
// 1.5 to 3.7 times the convolution tests' tolerance with the usual points (0, +-1, +-2) and still up to 0.9
// times it, over only 64 tiles, with the best points tried (0, +-1, 1/2, -2); it is not used.

#include <cstdint>
#include <vector>

namespace ml::onnx::kernels {

struct WinogradGeometry {
  std::int64_t batch = 0, inChannels = 0, outChannels = 0;
  std::int64_t inH = 0, inW = 0, outH = 0, outW = 0;
  std::int64_t padTop = 0, padLeft = 0;  // the input row/column of output (0, 0)'s first tap is -pad
};

// What is done to each output value once the product and its bias are in: a residual of the output's layout
// added (may be null), then the ReLU.
struct WinogradFinish {
  const float* addend = nullptr;
  bool relu = false;
};

// Whether the Winograd form pays here for a convolution of these channel counts (the panel micro-kernels run
// and both counts are large enough for the products to be efficient).
bool winogradWorthwhile(std::int64_t inChannels, std::int64_t outChannels, std::int64_t outPositions);

// The filters in the form the products read: 16 matrices [outChannels, inChannels] (U = G g G^T per filter).
// A kernel with constant weights makes them once, at load.
std::vector<float> winogradFilters(const float* w, std::int64_t outChannels, std::int64_t inChannels);

// y[n, m, oy, ox] = bias[m] + sum_c,kh,kw x[n, c, oy + kh - padTop, ox + kw - padLeft] w[m, c, kh, kw]
// (values outside the input are 0), then `finish`. x: [batch, inChannels, inH, inW]; w: [outChannels,
// inChannels, 3, 3]; bias may be null; y: [batch, outChannels, outH, outW].
// `filters` may be null: the call then makes them from w.
void winogradConvolution(const WinogradGeometry& g, const float* x, const float* w, const float* filters,
                         const float* bias, const WinogradFinish& finish, float* y);

}  // namespace ml::onnx::kernels
