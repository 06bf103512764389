#pragma once
// Random operands for the panel product's tests: A [rows, depth] in rows padded to `lda`, B [depth, cols]
// (kept row-major for the reference) and B packed into panels, read either as stored or through a transposed
// view of a [cols, depth] copy.

#include <cstdint>
#include <random>
#include <vector>

#include "Platform/ML/Onnx/Kernels/AttentionKernels.hpp"

namespace mltest {

struct PanelOperands {
  std::int64_t rows = 0, depth = 0, cols = 0, lda = 0;
  std::vector<float> a, b, packed;

  PanelOperands(std::int64_t r, std::int64_t d, std::int64_t c, std::int64_t padding, bool transposedB,
                std::mt19937& rng)
      : rows(r), depth(d), cols(c), lda(d + padding) {
    std::normal_distribution<float> dist(0, 1);
    a.resize(static_cast<std::size_t>(rows * lda));
    b.resize(static_cast<std::size_t>(depth * cols));
    for (auto& x : a) x = dist(rng);
    for (auto& x : b) x = dist(rng);
    ml::onnx::kernels::MatrixView view{b.data(), depth, cols, cols, 1};
    std::vector<float> bt;
    if (transposedB) {
      bt.resize(b.size());
      for (std::int64_t k = 0; k < depth; ++k)
        for (std::int64_t j = 0; j < cols; ++j)
          bt[static_cast<std::size_t>(j * depth + k)] = b[static_cast<std::size_t>(k * cols + j)];
      view = ml::onnx::kernels::MatrixView{bt.data(), depth, cols, 1, depth};
    }
    packed.resize(static_cast<std::size_t>(depth * ml::onnx::kernels::panelColumns(cols)));
    ml::onnx::kernels::packPanels(view, packed.data());
  }

  ml::onnx::kernels::MatrixView aView() const { return {a.data(), rows, depth, lda, 1}; }

  // sum_k a[i, k] * b[k, j] in double precision.
  double plainProduct(std::int64_t i, std::int64_t j) const {
    double sum = 0;
    for (std::int64_t k = 0; k < depth; ++k)
      sum += static_cast<double>(a[static_cast<std::size_t>(i * lda + k)]) *
             b[static_cast<std::size_t>(k * cols + j)];
    return sum;
  }
};

}  // namespace mltest
