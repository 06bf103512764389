// Einsum: labelled products and sums. Every operand is read through per-label strides and the result is
// accumulated by a walk over all labels: simple and general, meant for the small einsums exporters emit
// (large products in models come as MatMul).

#include <algorithm>
#include <cctype>
#include <map>

#include "Platform/ML/Onnx/Kernels/Dispatch.hpp"
#include "Platform/ML/Onnx/Operator.hpp"

namespace ml::onnx {
namespace {

// Holds the equation as written: one label string per operand, and output labels that only count
// when explicitOutput is set.
struct Equation {
  std::vector<std::string> inputs;  // per operand: labels (ellipsis expanded later)
  std::string output;
  bool explicitOutput = false;
};

// Drops all whitespace, splits at the first "->", then splits the left side at commas, so "ij,
// jk->ik" gives operands "ij" and "jk"; an empty left side or a trailing comma still yields an
// empty operand string.
Equation parse(const std::string& text) {
  std::string eq;
  for (char c : text)
    if (!std::isspace(static_cast<unsigned char>(c))) eq += c;
  Equation e;
  const auto arrow = eq.find("->");
  const std::string lhs = arrow == std::string::npos ? eq : eq.substr(0, arrow);
  if (arrow != std::string::npos) {
    e.output = eq.substr(arrow + 2);
    e.explicitOutput = true;
  }
  std::size_t start = 0;
  while (true) {
    const auto comma = lhs.find(',', start);
    e.inputs.push_back(lhs.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return e;
}

class EinsumKernel final : public Kernel {
 public:
  explicit EinsumKernel(std::string equation) : equation_(parse(equation)) {}
  void run(KernelContext& ctx) const override {
    if (ctx.inputCount() != equation_.inputs.size()) throw KernelError("equation and inputs differ in count");
    std::vector<Tensor> ops;
    for (std::size_t i = 0; i < ctx.inputCount(); ++i) {
      Tensor t = ctx.input(i);
      // float16 operands are widened so the arithmetic runs in float32; the result is narrowed
      // back at the end.
      if (t.type() == ElementType::float16) t = kernels::toFloat32(t);
      ops.push_back(t);
    }
    // The result takes the first operand's type, and every operand is read as that type in the
    // loop below.
    const ElementType type = ops[0].type();
    // Expand "..." into upper-case labels aligned to the right.
    std::size_t ellipsisRank = 0;
    for (std::size_t i = 0; i < ops.size(); ++i) {
      const std::string& s = equation_.inputs[i];
      if (s.find("...") == std::string::npos) continue;
      // s.size() - 3 is the count of explicit labels, so a rank-4 operand with "...ij" lets the
      // ellipsis cover 2 dimensions; the widest such count over all operands sets ellipsisRank.
      if (ops[i].rank() < s.size() - 3)
        throw KernelError("labels do not match the rank of operand " + std::to_string(i));
      ellipsisRank = std::max(ellipsisRank, ops[i].rank() - (s.size() - 3));
    }
    if (ellipsisRank > 26) throw KernelError("\"...\" stands for too many dimensions");
    std::string ellipsis;
    // Ellipsis dimensions get the labels 'A', 'B', ..., which is why at most 26 are allowed and
    // why upper case is left out of the implicit output below.
    for (std::size_t k = 0; k < ellipsisRank; ++k) ellipsis += static_cast<char>('A' + k);
    std::vector<std::string> labels;
    std::map<char, std::int64_t> dims;
    for (std::size_t i = 0; i < ops.size(); ++i) {
      std::string s = equation_.inputs[i];
      if (auto at = s.find("..."); at != std::string::npos) {
        const std::size_t own = ops[i].rank() - (s.size() - 3);
        // An operand whose ellipsis covers fewer dimensions takes the rightmost labels: with
        // ellipsisRank 3 and own 2 it gets "BC", aligning the ellipses to the right.
        s = s.substr(0, at) + ellipsis.substr(ellipsisRank - own) + s.substr(at + 3);
      }
      if (s.size() != ops[i].rank())
        throw KernelError("labels do not match the rank of operand " + std::to_string(i));
      for (std::size_t k = 0; k < s.size(); ++k) {
        const std::int64_t d = ops[i].dim(k);
        // Equal labels must agree in extent, except that 1 broadcasts: extents 1 then 5 leave 5
        // recorded.
        auto [it, inserted] = dims.emplace(s[k], d);
        if (!inserted && it->second != d) {
          if (it->second == 1)
            it->second = d;
          else if (d != 1)
            throw KernelError(std::string("dimension mismatch for label ") + s[k]);
        }
      }
      labels.push_back(s);
    }
    std::string out;
    if (equation_.explicitOutput) {
      out = equation_.output;
      if (auto at = out.find("..."); at != std::string::npos)
        out = out.substr(0, at) + ellipsis + out.substr(at + 3);
    } else {
      // The implicit output is the ellipsis followed by every label used exactly once, in the
      // map's alphabetical order, so "ij,jk" yields "ik".
      std::map<char, int> counts;
      for (auto& s : labels)
        for (char c : s) counts[c]++;
      out = ellipsis;
      for (auto& [c, n] : counts)
        if (n == 1 && !std::isupper(static_cast<unsigned char>(c))) out += c;
    }
    // The output labels come first in `all` and the summed labels follow; the index decoding below
    // depends on this split at out.size().
    std::string all = out;
    for (auto& [c, d] : dims)
      if (all.find(c) == std::string::npos) all += c;
    Shape outShape;
    for (char c : out) outShape.push_back(dims.at(c));
    // Per operand, the stride of every label of `all` (0 when absent or broadcast).
    std::vector<std::vector<std::int64_t>> strides(ops.size(), std::vector<std::int64_t>(all.size(), 0));
    for (std::size_t i = 0; i < ops.size(); ++i) {
      std::int64_t st = 1;
      // Row-major strides are built from the last label inward. Extent-1 dimensions keep stride 0
      // so they broadcast, and a repeated label adds its strides, so "ii" on a 3x3 operand gets
      // stride 4 and walks the diagonal.
      for (std::size_t k = labels[i].size(); k-- > 0;) {
        const auto pos = all.find(labels[i][k]);
        if (ops[i].dim(k) != 1) strides[i][pos] += st;
        st *= ops[i].dim(k);
      }
    }
    std::vector<std::int64_t> allDims;
    for (char c : all) allDims.push_back(dims.at(c));
    const std::int64_t outCount = shapeCount(outShape);
    std::int64_t sumCount = 1;
    // Product of the summed extents; it stays 1 when nothing is summed, giving one term per output
    // element.
    for (std::size_t k = out.size(); k < all.size(); ++k) sumCount *= allDims[k];
    Tensor result(type, outShape);
    kernels::dispatchNumeric(type, "Inputs", [&](auto tag) {
      using T = typename decltype(tag)::type;
      using Acc = std::conditional_t<std::is_floating_point_v<T>, double, std::int64_t>;
      T* o = result.data<T>();
      std::vector<std::int64_t> idx(all.size());
      for (std::int64_t oi = 0; oi < outCount; ++oi) {
        std::int64_t rem = oi;
        // Decodes the flat output index into the output labels, with the last label varying
        // fastest.
        for (std::size_t k = out.size(); k-- > 0;) {
          idx[k] = rem % allDims[k];
          rem /= allDims[k];
        }
        Acc acc = 0;
        for (std::int64_t si = 0; si < sumCount; ++si) {
          std::int64_t r2 = si;
          // Fills only the summed positions of idx, so the output positions decoded above stay
          // fixed.
          for (std::size_t k = all.size(); k-- > out.size();) {
            idx[k] = r2 % allDims[k];
            r2 /= allDims[k];
          }
          Acc prod = 1;
          for (std::size_t i = 0; i < ops.size(); ++i) {
            std::int64_t off = 0;
            for (std::size_t k = 0; k < all.size(); ++k) off += idx[k] * strides[i][k];
            prod *= static_cast<Acc>(ops[i].data<T>()[off]);
          }
          acc += prod;
        }
        o[oi] = static_cast<T>(acc);
      }
    });
    ctx.setOutput(0, ctx.input(0).type() == ElementType::float16 ? kernels::toFloat16(result) : result);
  }

 private:
  Equation equation_;
};

}  // namespace

void registerEinsumOperators(OperatorRegistry& r) {
  r.add("Einsum", [](const NodeInfo& n) {
    // The equation is required; an absent or empty one fails when the kernel is created rather
    // than when it runs.
    const std::string eq = n.getString("equation", "");
    if (eq.empty()) throw KernelError("missing equation");
    return std::make_unique<EinsumKernel>(eq);
  });
}

}  // namespace ml::onnx
