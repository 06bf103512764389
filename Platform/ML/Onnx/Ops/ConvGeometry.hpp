#pragma once
// Window geometry shared by the convolution and pooling kernels: kernel, strides, dilations and the padding
// of every spatial dimension, resolved from a node's attributes and an input shape.

#include <cstdint>
#include <string>
#include <vector>

#include "Platform/ML/Onnx/Operator.hpp"

namespace ml::onnx {

struct WindowAttributes {
  std::vector<std::int64_t> kernel;     // empty: from the weights (convolutions)
  std::vector<std::int64_t> strides;    // empty: all 1
  std::vector<std::int64_t> dilations;  // empty: all 1
  std::vector<std::int64_t> pads;       // empty: all 0; else begin values then end values
  std::string autoPad = "NOTSET";
  bool ceilMode = false;

  static WindowAttributes fromNode(const NodeInfo& node) {
    WindowAttributes a;
    a.kernel = node.getInts("kernel_shape");
    a.strides = node.getInts("strides");
    a.dilations = node.getInts("dilations");
    a.pads = node.getInts("pads");
    a.autoPad = node.getString("auto_pad", "NOTSET");
    a.ceilMode = node.getInt("ceil_mode", 0) != 0;
    if (a.autoPad != "NOTSET" && a.autoPad != "VALID" && a.autoPad != "SAME_UPPER" &&
        a.autoPad != "SAME_LOWER")
      throw UnsupportedError("attribute auto_pad=" + a.autoPad);
    for (auto s : a.strides)
      if (s <= 0) throw KernelError("strides must be positive");
    for (auto d : a.dilations)
      if (d <= 0) throw KernelError("dilations must be positive");
    // Bounded so that the window arithmetic below cannot overflow; no real window comes near.
    constexpr std::int64_t kLimit = std::int64_t{1} << 32;
    for (auto* list : {&a.kernel, &a.strides, &a.dilations, &a.pads})
      for (auto v : *list)
        if (v > kLimit || v < -kLimit) throw KernelError("window attributes out of range");
    return a;
  }
};

struct WindowGeometry {
  std::vector<std::int64_t> input;  // spatial extents of the input
  std::vector<std::int64_t> kernel;
  std::vector<std::int64_t> strides;
  std::vector<std::int64_t> dilations;
  std::vector<std::int64_t> padBegin;
  std::vector<std::int64_t> padEnd;
  std::vector<std::int64_t> output;  // spatial extents of the output

  std::size_t rank() const { return input.size(); }
  std::int64_t inputCount() const { return product(input); }
  std::int64_t outputCount() const { return product(output); }
  std::int64_t kernelCount() const { return product(kernel); }
  // The extent a dilated kernel covers.
  std::int64_t span(std::size_t i) const { return (kernel[i] - 1) * dilations[i] + 1; }
  bool isPointwise() const {
    for (std::size_t i = 0; i < rank(); ++i)
      if (kernel[i] != 1 || strides[i] != 1 || padBegin[i] != 0 || padEnd[i] != 0) return false;
    return true;
  }

  static std::int64_t product(const std::vector<std::int64_t>& v) {
    std::int64_t p = 1;
    for (auto x : v) p *= x;
    return p;
  }

  // Resolves the geometry of a convolution or pooling window over `input` (spatial extents only).
  static WindowGeometry resolve(const WindowAttributes& a, std::vector<std::int64_t> input,
                                std::vector<std::int64_t> kernel) {
    const std::size_t n = input.size();
    WindowGeometry g;
    g.input = std::move(input);
    g.kernel = std::move(kernel);
    if (g.kernel.size() != n)
      throw KernelError("kernel rank " + std::to_string(g.kernel.size()) + " does not match the input's " +
                        std::to_string(n) + " spatial dimensions");
    g.strides = a.strides.empty() ? std::vector<std::int64_t>(n, 1) : a.strides;
    g.dilations = a.dilations.empty() ? std::vector<std::int64_t>(n, 1) : a.dilations;
    if (g.strides.size() != n || g.dilations.size() != n)
      throw KernelError("strides or dilations of the wrong rank");
    g.padBegin.assign(n, 0);
    g.padEnd.assign(n, 0);
    g.output.assign(n, 0);
    if (a.autoPad == "NOTSET" && !a.pads.empty()) {
      if (a.pads.size() != 2 * n) throw KernelError("pads must have two values per spatial dimension");
      for (std::size_t i = 0; i < n; ++i) {
        g.padBegin[i] = a.pads[i];
        g.padEnd[i] = a.pads[i + n];
        if (g.padBegin[i] < 0 || g.padEnd[i] < 0) throw KernelError("negative pads");
      }
    }
    for (std::size_t i = 0; i < n; ++i) {
      if (g.kernel[i] <= 0) throw KernelError("kernel extents must be positive");
      const std::int64_t in = g.input[i], s = g.strides[i], k = g.span(i);
      if (a.autoPad == "SAME_UPPER" || a.autoPad == "SAME_LOWER") {
        const std::int64_t out = (in + s - 1) / s;
        const std::int64_t total = std::max<std::int64_t>(0, (out - 1) * s + k - in);
        const std::int64_t small = total / 2;
        g.padBegin[i] = a.autoPad == "SAME_UPPER" ? small : total - small;
        g.padEnd[i] = total - g.padBegin[i];
        g.output[i] = out;
      } else if (a.autoPad == "VALID") {
        g.output[i] = in >= k ? (in - k) / s + 1 : 0;
      } else {
        const std::int64_t room = in + g.padBegin[i] + g.padEnd[i] - k;
        if (room < 0) {
          g.output[i] = 0;
        } else if (a.ceilMode) {
          std::int64_t out = (room + s - 1) / s + 1;
          // The last window must start inside the input or its leading padding.
          if ((out - 1) * s >= in + g.padBegin[i]) --out;
          g.output[i] = out;
        } else {
          g.output[i] = room / s + 1;
        }
      }
      if (g.output[i] <= 0)
        throw KernelError("the window (" + std::to_string(k) + ") is larger than the padded input (" +
                          std::to_string(in + g.padBegin[i] + g.padEnd[i]) + ")");
    }
    return g;
  }
};

}  // namespace ml::onnx
