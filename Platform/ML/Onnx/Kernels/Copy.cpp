#include "Platform/ML/Onnx/Kernels/Copy.hpp"

#include <algorithm>
#include <cstring>

#include "Platform/ML/ThreadPool.hpp"

namespace ml::onnx::kernels {
namespace {

template <class T>
void copyRuns(const T* in, T* out, const std::vector<std::int64_t>& dims,
              const std::vector<std::int64_t>& strides, std::int64_t begin, std::int64_t end) {
  const std::size_t r = dims.size();
  const std::int64_t len = dims[r - 1], st = strides[r - 1];
  for (std::int64_t outer = begin; outer < end; ++outer) {
    std::int64_t rem = outer, off = 0;
    for (std::size_t d = r - 1; d-- > 0;) {
      off += (rem % dims[d]) * strides[d];
      rem /= dims[d];
    }
    T* o = out + outer * len;
    const T* i = in + off;
    if (st == 1) {
      std::memcpy(o, i, static_cast<std::size_t>(len) * sizeof(T));
    } else if (st == 0) {
      const T v = *i;
      for (std::int64_t k = 0; k < len; ++k) o[k] = v;
    } else {
      for (std::int64_t k = 0; k < len; ++k) o[k] = i[k * st];
    }
  }
}

// The last two output dimensions form a transpose (the second-last is contiguous in the input, the last is
// not): square tiles, so that each tile's input rows and output rows stay in the core's first cache instead
// of every output value reading a cache line of its own. `begin`..`end` count tile rows over the outer
// dimensions.
template <class T>
void copyTiles(const T* in, T* out, const std::vector<std::int64_t>& dims,
               const std::vector<std::int64_t>& strides, std::int64_t begin, std::int64_t end) {
  constexpr std::int64_t kTile = 16;
  const std::size_t r = dims.size();
  const std::int64_t rows = dims[r - 2], cols = dims[r - 1], st = strides[r - 1];
  const std::int64_t tileRows = (rows + kTile - 1) / kTile;
  for (std::int64_t task = begin; task < end; ++task) {
    const std::int64_t outer = task / tileRows, r0 = (task % tileRows) * kTile;
    const std::int64_t r1 = std::min(rows, r0 + kTile);
    std::int64_t rem = outer, off = 0;
    for (std::size_t d = r - 2; d-- > 0;) {
      off += (rem % dims[d]) * strides[d];
      rem /= dims[d];
    }
    const T* i = in + off;
    T* o = out + outer * rows * cols;
    for (std::int64_t c0 = 0; c0 < cols; c0 += kTile) {
      const std::int64_t c1 = std::min(cols, c0 + kTile);
      for (std::int64_t row = r0; row < r1; ++row) {
        T* dst = o + row * cols;
        const T* src = i + row;
        for (std::int64_t c = c0; c < c1; ++c) dst[c] = src[c * st];
      }
    }
  }
}

template <class T>
void copyAll(const void* in, void* out, const std::vector<std::int64_t>& dims,
             const std::vector<std::int64_t>& strides, std::int64_t total) {
  const std::size_t r = dims.size();
  if (r >= 2 && strides[r - 2] == 1 && strides[r - 1] != 1 && strides[r - 1] != 0 && dims[r - 2] >= 8 &&
      dims[r - 1] >= 8) {
    const std::int64_t tileRows = (dims[r - 2] + 15) / 16,
                       tasks = total / (dims[r - 2] * dims[r - 1]) * tileRows;
    parallelForElements(
        tasks,
        [&](std::int64_t s, std::int64_t e) {
          copyTiles(static_cast<const T*>(in), static_cast<T*>(out), dims, strides, s, e);
        },
        std::max<std::int64_t>(1, 65536 / (16 * dims[r - 1])));
    return;
  }
  const std::int64_t len = dims.back();
  parallelForElements(
      total / len,
      [&](std::int64_t s, std::int64_t e) {
        copyRuns(static_cast<const T*>(in), static_cast<T*>(out), dims, strides, s, e);
      },
      std::max<std::int64_t>(1, 65536 / len));
}

}  // namespace

void stridedCopy(const void* in, void* out, const std::vector<std::int64_t>& shape,
                 const std::vector<std::int64_t>& inStrides, std::size_t elementSize) {
  std::int64_t total = 1;
  for (auto d : shape) total *= d;
  if (total == 0) return;
  // Merge dims: drop size-1 dims, merge where outer stride == inner stride * inner size.
  std::vector<std::int64_t> dims, strides;
  for (std::size_t i = 0; i < shape.size(); ++i) {
    if (shape[i] == 1) continue;
    if (!dims.empty() && strides.back() == inStrides[i] * shape[i]) {
      dims.back() *= shape[i];
      strides.back() = inStrides[i];
    } else {
      dims.push_back(shape[i]);
      strides.push_back(inStrides[i]);
    }
  }
  if (dims.empty()) {
    dims.push_back(1);
    strides.push_back(1);
  }
  switch (elementSize) {
    case 1:
      return copyAll<std::uint8_t>(in, out, dims, strides, total);
    case 2:
      return copyAll<std::uint16_t>(in, out, dims, strides, total);
    case 4:
      return copyAll<std::uint32_t>(in, out, dims, strides, total);
    default:
      return copyAll<std::uint64_t>(in, out, dims, strides, total);
  }
}

}  // namespace ml::onnx::kernels
