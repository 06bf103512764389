#include "Platform/ML/Onnx/Kernels/Copy.hpp"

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
  const std::int64_t len = dims.back();
  const std::int64_t outer = total / len;
  parallelForElements(
      outer,
      [&](std::int64_t s, std::int64_t e) {
        switch (elementSize) {
          case 1:
            copyRuns(static_cast<const std::uint8_t*>(in), static_cast<std::uint8_t*>(out), dims, strides, s,
                     e);
            break;
          case 2:
            copyRuns(static_cast<const std::uint16_t*>(in), static_cast<std::uint16_t*>(out), dims, strides,
                     s, e);
            break;
          case 4:
            copyRuns(static_cast<const std::uint32_t*>(in), static_cast<std::uint32_t*>(out), dims, strides,
                     s, e);
            break;
          default:
            copyRuns(static_cast<const std::uint64_t*>(in), static_cast<std::uint64_t*>(out), dims, strides,
                     s, e);
            break;
        }
      },
      std::max<std::int64_t>(1, 65536 / len));
}

}  // namespace ml::onnx::kernels
