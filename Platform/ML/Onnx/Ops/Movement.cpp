// Data movement: Transpose, Concat, Split, Slice, Gather, GatherElements, GatherND, Tile, ScatterND,
// ScatterElements, CumSum, Trilu. Type-agnostic where possible (elements moved by their byte size).

#include <algorithm>
#include <cstring>
#include <numeric>

#include "Platform/ML/Onnx/Kernels/Copy.hpp"
#include "Platform/ML/Onnx/Kernels/Dispatch.hpp"
#include "Platform/ML/Onnx/Operator.hpp"

namespace ml::onnx {
namespace {

std::vector<std::int64_t> denseStridesOf(const Shape& shape) {
  std::vector<std::int64_t> s(shape.size(), 1);
  // Builds the row-major element strides by walking from the last dimension backwards, so each
  // stride is the product of all later dimensions: shape {2,3,4} gives {12,4,1}. A rank-0 shape
  // yields an empty vector.
  for (std::size_t i = shape.size(); i-- > 1;) s[i - 1] = s[i] * shape[i];
  return s;
}

// Reorders dimensions by perm, either by reinterpreting the input's shape or by a strided copy of
// elements treated as raw bytes.
class TransposeKernel final : public Kernel {
 public:
  // An empty perm stands for reversing every dimension; it is resolved in run because the input
  // rank is only known there.
  explicit TransposeKernel(std::vector<std::int64_t> perm) : perm_(std::move(perm)) {}
  void run(KernelContext& ctx) const override {
    const Tensor& x = ctx.input(0);
    // Copied so the default reversal can be filled in while run stays const; for rank 3 it becomes
    // {2,1,0}.
    std::vector<std::int64_t> perm = perm_;
    if (perm.empty()) {
      perm.resize(x.rank());
      for (std::size_t i = 0; i < perm.size(); ++i) perm[i] = static_cast<std::int64_t>(x.rank() - 1 - i);
    }
    if (perm.size() != x.rank())
      throw KernelError("perm of rank " + std::to_string(perm.size()) + " for input " +
                        shapeString(x.shape()));
    // Output dimension d takes input dimension perm[d] and reads with that dimension's dense
    // stride, so walking the output in row-major order with inStrides visits the input in
    // transposed order. seen rejects repeated and out-of-range entries.
    const auto strides = denseStridesOf(x.shape());
    Shape shape;
    std::vector<std::int64_t> inStrides;
    std::vector<bool> seen(x.rank(), false);
    for (auto p : perm) {
      if (p < 0 || p >= static_cast<std::int64_t>(x.rank()) || seen[static_cast<std::size_t>(p)])
        throw KernelError("invalid perm");
      seen[static_cast<std::size_t>(p)] = true;
      shape.push_back(x.dim(static_cast<std::size_t>(p)));
      inStrides.push_back(strides[static_cast<std::size_t>(p)]);
    }
    // A permutation that only moves size-1 dimensions keeps the data order: alias.
    std::vector<std::int64_t> moved;
    // Size-1 dimensions are ignored because they do not affect memory order. For shape {1,5,1,3}
    // and perm {2,1,3,0}, moved is {1,3}, which is sorted, so the output is x reshaped and nothing
    // is copied.
    for (auto p : perm)
      if (x.dim(static_cast<std::size_t>(p)) != 1) moved.push_back(p);
    if (std::is_sorted(moved.begin(), moved.end())) {
      ctx.setOutput(0, x.reshaped(shape));
      return;
    }
    // The output is allocated only on the copying path; the reshaped path returns before this
    // line.
    Tensor& out = ctx.output(0, x.type(), shape);
    // stridedCopy fills the output densely, reading each element from the input through the
    // permuted strides and moving elementByteSize bytes per element whatever the type.
    kernels::stridedCopy(x.rawData(), out.rawData(), shape, inStrides, elementByteSize(x.type()));
  }

 private:
  std::vector<std::int64_t> perm_;
};

// Joins its inputs along one axis by viewing every tensor as outer rows and laying each input's
// row side by side inside the output row.
class ConcatKernel final : public Kernel {
 public:
  explicit ConcatKernel(std::int64_t axis) : axis_(axis) {}
  void run(KernelContext& ctx) const override {
    std::vector<const Tensor*> parts;
    // Optional inputs that are absent are skipped instead of rejected; at least one input must
    // remain.
    for (std::size_t i = 0; i < ctx.inputCount(); ++i)
      if (ctx.hasInput(i)) parts.push_back(&ctx.input(i));
    if (parts.empty()) throw KernelError("no inputs");
    const Tensor& first = *parts[0];
    const auto rank = static_cast<std::int64_t>(first.rank());
    // The axis is normalized against the first input's rank, and every other input must have that
    // same rank and type.
    const std::int64_t axis = normalizeAxis(axis_, rank);
    Shape shape = first.shape();
    // The concat dimension is reset to zero and rebuilt as the sum over all inputs; every other
    // dimension must equal the first input's.
    shape[static_cast<std::size_t>(axis)] = 0;
    for (auto* p : parts) {
      if (p->type() != first.type()) throw KernelError("input types differ");
      if (static_cast<std::int64_t>(p->rank()) != rank) throw KernelError("input ranks differ");
      for (std::int64_t d = 0; d < rank; ++d)
        if (d != axis && p->dim(static_cast<std::size_t>(d)) != first.dim(static_cast<std::size_t>(d)))
          throw KernelError("shapes " + shapeString(first.shape()) + " and " + shapeString(p->shape()) +
                            " do not concatenate on axis " + std::to_string(axis));
      shape[static_cast<std::size_t>(axis)] += p->dim(static_cast<std::size_t>(axis));
    }
    Tensor& out = ctx.output(0, first.type(), shape);
    const std::size_t es = elementByteSize(first.type());
    // outer is the product of dimensions before the axis and inner the product after it, both
    // taken from the output shape, which matches every input outside the axis.
    std::int64_t outer = 1;
    for (std::int64_t d = 0; d < axis; ++d) outer *= shape[static_cast<std::size_t>(d)];
    std::int64_t inner = 1;
    for (std::size_t d = static_cast<std::size_t>(axis) + 1; d < shape.size(); ++d) inner *= shape[d];
    // Example: inputs {2,3,4} and {2,5,4} on axis 1 give outer 2, inner 4 and an output row of
    // (3+5)*4 elements. In each row the first input fills elements 0 to 11 and the second elements
    // 12 to 31.
    const std::size_t outRow = static_cast<std::size_t>(shape[static_cast<std::size_t>(axis)] * inner) * es;
    auto* o = static_cast<char*>(out.rawData());
    std::size_t offset = 0;
    for (auto* p : parts) {
      const std::size_t row = static_cast<std::size_t>(p->dim(static_cast<std::size_t>(axis)) * inner) * es;
      const auto* src = static_cast<const char*>(p->rawData());
      // An input with length zero on the axis contributes nothing; skipping it also keeps the
      // grain computation below from dividing by zero.
      if (row)
        parallelForElements(
            outer,
            [&](std::int64_t s, std::int64_t e) {
              for (std::int64_t i = s; i < e; ++i)
                std::memcpy(o + static_cast<std::size_t>(i) * outRow + offset,
                            src + static_cast<std::size_t>(i) * row, row);
            },
            std::max<std::int64_t>(1, static_cast<std::int64_t>(262144 / row)));
      // offset is where the next input's piece begins inside every output row, in bytes.
      offset += row;
    }
  }

 private:
  std::int64_t axis_;
};

// Copies x[..., start:start+len, ...] along axis into a new tensor.
Tensor sliceAxis(KernelContext& ctx, std::size_t outputIndex, const Tensor& x, std::int64_t axis,
                 std::int64_t start, std::int64_t len) {
  // Precondition: axis is already normalized and start + len does not exceed the dimension; no
  // range check happens here.
  Shape shape = x.shape();
  shape[static_cast<std::size_t>(axis)] = len;
  Tensor& out = ctx.output(outputIndex, x.type(), shape);
  const std::size_t es = elementByteSize(x.type());
  std::int64_t outer = 1, inner = 1;
  for (std::int64_t d = 0; d < axis; ++d) outer *= x.dim(static_cast<std::size_t>(d));
  for (std::size_t d = static_cast<std::size_t>(axis) + 1; d < x.rank(); ++d) inner *= x.dim(d);
  // Each outer row spans the full axis in the input but only len entries in the output; skip is
  // the byte offset of entry start within an input row.
  const std::size_t inRow = static_cast<std::size_t>(x.dim(static_cast<std::size_t>(axis)) * inner) * es;
  const std::size_t outRow = static_cast<std::size_t>(len * inner) * es;
  const std::size_t skip = static_cast<std::size_t>(start * inner) * es;
  const auto* src = static_cast<const char*>(x.rawData());
  auto* dst = static_cast<char*>(out.rawData());
  // When len or inner is zero the output is still allocated but nothing is copied.
  for (std::int64_t i = 0; i < outer; ++i)
    if (outRow)
      std::memcpy(dst + static_cast<std::size_t>(i) * outRow,
                  src + static_cast<std::size_t>(i) * inRow + skip, outRow);
  return out;
}

// Cuts the input along one axis into consecutive pieces, one per output, sized by a list or split
// evenly.
class SplitKernel final : public Kernel {
 public:
  SplitKernel(std::int64_t axis, std::vector<std::int64_t> split, bool splitFromInput,
              std::int64_t numOutputs)
      : axis_(axis), split_(std::move(split)), fromInput_(splitFromInput), numOutputs_(numOutputs) {}
  void run(KernelContext& ctx) const override {
    const Tensor& x = ctx.input(0);
    const std::int64_t axis = normalizeAxis(axis_, static_cast<std::int64_t>(x.rank()));
    const std::int64_t dim = x.dim(static_cast<std::size_t>(axis));
    // When fromInput_ is set, sizes come from the optional second input; otherwise, or when that
    // input is absent, from the attribute.
    std::vector<std::int64_t> split = fromInput_ && ctx.hasInput(1) ? ctx.input(1).toInt64Vector() : split_;
    const auto outputs = static_cast<std::int64_t>(ctx.outputCount());
    if (split.empty()) {
      // Without explicit sizes the dimension is cut into pieces of ceil(dim / parts), the last
      // taking what remains and clamped at zero. dim 7 with 3 parts gives {3,3,1}; dim 2 with 3
      // parts gives {1,1,0}.
      const std::int64_t parts = numOutputs_ > 0 ? numOutputs_ : outputs;
      const std::int64_t each = (dim + parts - 1) / parts;
      for (std::int64_t i = 0; i < parts; ++i)
        split.push_back(std::max<std::int64_t>(0, std::min(each, dim - i * each)));
    }
    // This check applies to computed sizes too, so num_outputs must agree with the node's actual
    // output count.
    if (static_cast<std::int64_t>(split.size()) != outputs)
      throw KernelError("split sizes do not match the outputs");
    if (std::accumulate(split.begin(), split.end(), std::int64_t{0}) != dim)
      throw KernelError("split sizes do not add up to the dimension");
    std::int64_t start = 0;
    for (std::size_t i = 0; i < split.size(); ++i) {
      // Outputs nobody reads are skipped, but start still advances so later pieces land at the
      // right offset.
      if (ctx.wantsOutput(i)) sliceAxis(ctx, i, x, axis, start, split[i]);
      start += split[i];
    }
  }

 private:
  std::int64_t axis_;
  std::vector<std::int64_t> split_;
  bool fromInput_;
  std::int64_t numOutputs_;
};

// Selects a strided sub-box along any subset of axes and copies it through a base offset and
// scaled strides.
class SliceKernel final : public Kernel {
 public:
  // Opset < 10: starts/ends/axes are attributes.
  SliceKernel(std::vector<std::int64_t> starts, std::vector<std::int64_t> ends,
              std::vector<std::int64_t> axes, bool fromAttributes)
      : starts_(std::move(starts)),
        ends_(std::move(ends)),
        axes_(std::move(axes)),
        attributes_(fromAttributes) {}
  void run(KernelContext& ctx) const override {
    const Tensor& x = ctx.input(0);
    // From opset 10 starts and ends are required inputs 1 and 2, while axes (input 3) and steps
    // (input 4) are optional.
    std::vector<std::int64_t> starts = attributes_ ? starts_ : ctx.input(1).toInt64Vector();
    std::vector<std::int64_t> ends = attributes_ ? ends_ : ctx.input(2).toInt64Vector();
    std::vector<std::int64_t> axes =
        attributes_ ? axes_ : (ctx.hasInput(3) ? ctx.input(3).toInt64Vector() : std::vector<std::int64_t>{});
    std::vector<std::int64_t> steps =
        !attributes_ && ctx.hasInput(4) ? ctx.input(4).toInt64Vector() : std::vector<std::int64_t>{};
    const auto rank = static_cast<std::int64_t>(x.rank());
    // Missing axes default to 0, 1, ..., one per start; missing steps default to 1.
    if (axes.empty())
      for (std::size_t i = 0; i < starts.size(); ++i) axes.push_back(static_cast<std::int64_t>(i));
    if (steps.empty()) steps.assign(starts.size(), 1);
    if (starts.size() != ends.size() || axes.size() != starts.size() || steps.size() != starts.size())
      throw KernelError("starts, ends, axes and steps differ in length");
    std::vector<std::int64_t> begin(x.rank(), 0), step(x.rank(), 1);
    Shape shape = x.shape();
    std::vector<bool> seen(x.rank(), false);
    for (std::size_t i = 0; i < axes.size(); ++i) {
      const std::int64_t a = normalizeAxis(axes[i], rank);
      if (seen[static_cast<std::size_t>(a)]) throw KernelError("repeated axis");
      seen[static_cast<std::size_t>(a)] = true;
      const std::int64_t dim = x.dim(static_cast<std::size_t>(a));
      const std::int64_t st = steps[i];
      if (st == 0) throw KernelError("step is zero");
      std::int64_t s = starts[i], e = ends[i];
      // Negative bounds count from the end of the dimension before clamping.
      if (s < 0) s += dim;
      if (e < 0) e += dim;
      std::int64_t count;
      if (st > 0) {
        // With a positive step both bounds clamp into [0, dim] and count is ceil((e - s) / st).
        // Example: dim 10, start 1, end -1, step 3 gives e = 9 and count (8 + 2) / 3 = 3, picking
        // 1, 4 and 7.
        s = std::clamp<std::int64_t>(s, 0, dim);
        e = std::clamp<std::int64_t>(e, 0, dim);
        count = e > s ? (e - s + st - 1) / st : 0;
      } else {
        // With a negative step the bounds clamp into [-1, dim - 1], where -1 means past the first
        // element. Example: dim 5, start -1, end -10, step -2 gives s = 4, e = -1 and count (5 +
        // 1) / 2 = 3, picking 4, 2 and 0.
        s = std::clamp<std::int64_t>(s, -1, dim - 1);
        e = std::clamp<std::int64_t>(e, -1, dim - 1);
        count = s > e ? (s - e + (-st) - 1) / (-st) : 0;
      }
      // An empty selection uses begin 0 so the base offset stays inside the input.
      begin[static_cast<std::size_t>(a)] = count ? s : 0;
      step[static_cast<std::size_t>(a)] = st;
      shape[static_cast<std::size_t>(a)] = count;
    }
    const auto strides = denseStridesOf(x.shape());
    std::int64_t offset = 0;
    std::vector<std::int64_t> inStrides(x.rank());
    // offset is the flat position of the first selected element; multiplying each dense stride by
    // the step lets stridedCopy walk the selection, backwards where the step is negative.
    for (std::size_t d = 0; d < x.rank(); ++d) {
      offset += begin[d] * strides[d];
      inStrides[d] = strides[d] * step[d];
    }
    Tensor& out = ctx.output(0, x.type(), shape);
    // An empty result returns before any pointer arithmetic on the input.
    if (out.count() == 0) return;
    const std::size_t es = elementByteSize(x.type());
    kernels::stridedCopy(static_cast<const char*>(x.rawData()) + static_cast<std::size_t>(offset) * es,
                         out.rawData(), shape, inStrides, es);
  }

 private:
  std::vector<std::int64_t> starts_, ends_, axes_;
  bool attributes_;
};

// Accepts indices in [-dim, dim) and wraps negatives, so -1 with dim 4 becomes 3. A zero-length
// dimension rejects every index.
std::int64_t checkedIndex(std::int64_t i, std::int64_t dim) {
  if (i < -dim || i >= dim)
    throw KernelError("index " + std::to_string(i) + " is out of range for a dimension of " +
                      std::to_string(dim));
  return i < 0 ? i + dim : i;
}

// Picks whole sub-blocks of the input along one axis by index, copying each as one memcpy.
class GatherKernel final : public Kernel {
 public:
  explicit GatherKernel(std::int64_t axis) : axis_(axis) {}
  void run(KernelContext& ctx) const override {
    const Tensor& x = ctx.input(0);
    const Tensor& idx = ctx.input(1);
    const std::int64_t axis = normalizeAxis(axis_, static_cast<std::int64_t>(x.rank()));
    const std::int64_t dim = x.dim(static_cast<std::size_t>(axis));
    // The output shape is x's dimensions before the axis, then the index shape, then x's
    // dimensions after the axis: x {3,4,5}, indices {2} and axis 1 give {3,2,5}.
    Shape shape(x.shape().begin(), x.shape().begin() + axis);
    shape.insert(shape.end(), idx.shape().begin(), idx.shape().end());
    shape.insert(shape.end(), x.shape().begin() + axis + 1, x.shape().end());
    std::vector<std::int64_t> indices = idx.toInt64Vector();
    // Every index is validated and wrapped before the output is allocated, so the copy loop needs
    // no checks.
    for (auto& i : indices) i = checkedIndex(i, dim);
    Tensor& out = ctx.output(0, x.type(), shape);
    const std::size_t es = elementByteSize(x.type());
    std::int64_t outer = 1, inner = 1;
    for (std::int64_t d = 0; d < axis; ++d) outer *= x.dim(static_cast<std::size_t>(d));
    for (std::size_t d = static_cast<std::size_t>(axis) + 1; d < x.rank(); ++d) inner *= x.dim(d);
    // block is one contiguous run of inner elements, the unit taken per index.
    const std::size_t block = static_cast<std::size_t>(inner) * es;
    const auto* src = static_cast<const char*>(x.rawData());
    auto* dst = static_cast<char*>(out.rawData());
    const auto n = static_cast<std::int64_t>(indices.size());
    parallelForElements(
        outer * n,
        [&](std::int64_t s, std::int64_t e) {
          for (std::int64_t k = s; k < e; ++k) {
            // Output block k belongs to outer slice o = k / n and index position j = k % n; its
            // source is row o * dim + indices[j]. With n = 2 and dim 4, k = 3 is o = 1, j = 1,
            // read from row 4 + indices[1].
            const std::int64_t o = k / n, j = k % n;
            std::memcpy(
                dst + static_cast<std::size_t>(k) * block,
                src + static_cast<std::size_t>(o * dim + indices[static_cast<std::size_t>(j)]) * block,
                block);
          }
        },
        std::max<std::int64_t>(1, static_cast<std::int64_t>(262144 / std::max<std::size_t>(block, 1))));
  }

 private:
  std::int64_t axis_;
};

// Walks every index of a shape, calling fn(linear, index vector).
template <class Fn>
void forEachIndex(const Shape& shape, Fn&& fn) {
  // Advances like an odometer, last dimension fastest, so the linear position matches row-major
  // order. Rank 0 calls fn once with an empty index; any zero dimension makes total zero and fn is
  // never called.
  const std::int64_t total = shapeCount(shape);
  std::vector<std::int64_t> index(shape.size(), 0);
  for (std::int64_t i = 0; i < total; ++i) {
    fn(i, index);
    for (std::size_t d = shape.size(); d-- > 0;) {
      if (++index[d] < shape[d]) break;
      index[d] = 0;
    }
  }
}

// For each position of the index tensor, copies the input element at that same position except
// that the axis coordinate is replaced by the stored index value.
class GatherElementsKernel final : public Kernel {
 public:
  explicit GatherElementsKernel(std::int64_t axis) : axis_(axis) {}
  void run(KernelContext& ctx) const override {
    const Tensor& x = ctx.input(0);
    const Tensor& idx = ctx.input(1);
    if (idx.rank() != x.rank()) throw KernelError("indices rank differs from data rank");
    const auto axis = static_cast<std::size_t>(normalizeAxis(axis_, static_cast<std::int64_t>(x.rank())));
    const auto strides = denseStridesOf(x.shape());
    // The output takes the index tensor's shape, not the input's.
    Tensor& out = ctx.output(0, x.type(), idx.shape());
    const std::size_t es = elementByteSize(x.type());
    const auto* src = static_cast<const char*>(x.rawData());
    auto* dst = static_cast<char*>(out.rawData());
    forEachIndex(idx.shape(), [&](std::int64_t i, const std::vector<std::int64_t>& index) {
      std::int64_t off = 0;
      for (std::size_t d = 0; d < index.size(); ++d) {
        // idx is walked in row-major order, so its i-th flat value is the index for this position.
        std::int64_t v = d == axis ? checkedIndex(idx.valueAsInt64(i), x.dim(d)) : index[d];
        // Coordinates off the axis come from the index tensor's own position, so its shape may be
        // smaller than the input's on those dimensions but not larger.
        if (v >= x.dim(d)) throw KernelError("indices shape exceeds the data shape");
        off += v * strides[d];
      }
      std::memcpy(dst + static_cast<std::size_t>(i) * es, src + static_cast<std::size_t>(off) * es, es);
    });
  }

 private:
  std::int64_t axis_;
};

// Uses each tuple in the last index dimension as leading coordinates into the input and copies the
// addressed contiguous slice.
class GatherNDKernel final : public Kernel {
 public:
  explicit GatherNDKernel(std::int64_t batchDims) : batchDims_(batchDims) {}
  void run(KernelContext& ctx) const override {
    const Tensor& x = ctx.input(0);
    const Tensor& idx = ctx.input(1);
    const auto b = static_cast<std::size_t>(batchDims_);
    // A negative batch_dims turns into a huge unsigned value here and is rejected by these
    // comparisons, as is one that leaves no index or data dimension.
    if (idx.rank() < 1 || b >= idx.rank() || b >= x.rank()) throw KernelError("invalid batch_dims");
    const auto k = static_cast<std::size_t>(idx.shape().back());
    if (b + k > x.rank()) throw KernelError("index tuples are longer than the data rank");
    // The output is the index shape without its last dimension, followed by the input dimensions
    // the tuple does not address: x {2,3,4}, indices {5,2} and batch_dims 0 give {5,4}, each tuple
    // picking four elements.
    Shape shape(idx.shape().begin(), idx.shape().end() - 1);
    shape.insert(shape.end(), x.shape().begin() + static_cast<std::ptrdiff_t>(b + k), x.shape().end());
    Tensor& out = ctx.output(0, x.type(), shape);
    const auto strides = denseStridesOf(x.shape());
    std::int64_t slice = 1;
    for (std::size_t d = b + k; d < x.rank(); ++d) slice *= x.dim(d);
    std::int64_t batchCount = 1;
    for (std::size_t d = 0; d < b; ++d) batchCount *= idx.dim(d);
    // tuples counts every index tuple, batch dimensions included; perBatch is how many fall in one
    // batch entry, and dataBatch is the number of input elements per batch entry.
    const std::int64_t tuples = shapeCount(Shape(idx.shape().begin(), idx.shape().end() - 1));
    const std::int64_t perBatch = batchCount ? tuples / batchCount : 0;
    const std::size_t es = elementByteSize(x.type());
    const std::int64_t dataBatch = b ? strides[b - 1] : x.count();
    for (std::int64_t t = 0; t < tuples; ++t) {
      // Tuple t belongs to batch t / perBatch. Example: batch_dims 1, x {2,3,4}, indices {2,5,1}
      // gives perBatch 5 and dataBatch 12, so tuple 7 starts at 12 + index * 4.
      std::int64_t off = (perBatch ? t / perBatch : 0) * (b ? dataBatch : 0);
      for (std::size_t j = 0; j < k; ++j)
        off += checkedIndex(idx.valueAsInt64(t * static_cast<std::int64_t>(k) + static_cast<std::int64_t>(j)),
                            x.dim(b + j)) *
               strides[b + j];
      std::memcpy(static_cast<char*>(out.rawData()) + static_cast<std::size_t>(t * slice) * es,
                  static_cast<const char*>(x.rawData()) + static_cast<std::size_t>(off) * es,
                  static_cast<std::size_t>(slice) * es);
    }
  }

 private:
  std::int64_t batchDims_;
};

// Repeats the input along every dimension by mapping each output coordinate back to the input.
class TileKernel final : public Kernel {
 public:
  void run(KernelContext& ctx) const override {
    const Tensor& x = ctx.input(0);
    const auto repeats = ctx.input(1).toInt64Vector();
    if (repeats.size() != x.rank()) throw KernelError("repeats must have one entry per dimension");
    Shape shape = x.shape();
    for (std::size_t i = 0; i < shape.size(); ++i) {
      if (repeats[i] < 0) throw KernelError("negative repeat");
      // A zero repeat makes that dimension empty, and the output then has no elements.
      shape[i] *= repeats[i];
    }
    Tensor& out = ctx.output(0, x.type(), shape);
    const auto strides = denseStridesOf(x.shape());
    const std::size_t es = elementByteSize(x.type());
    forEachIndex(shape, [&](std::int64_t i, const std::vector<std::int64_t>& index) {
      std::int64_t off = 0;
      // Each output coordinate maps back with a modulo per dimension: a dimension of 3 repeated
      // twice gives 6 positions, and position 4 reads input position 1. A zero input dimension
      // makes the output empty, so the modulo never runs with zero.
      for (std::size_t d = 0; d < index.size(); ++d) off += (index[d] % x.dim(d)) * strides[d];
      std::memcpy(static_cast<char*>(out.rawData()) + static_cast<std::size_t>(i) * es,
                  static_cast<const char*>(x.rawData()) + static_cast<std::size_t>(off) * es, es);
    });
  }
};

enum class Reduction { none, add, mul, max, min };

// Unknown reduction names fail when the kernel is created, not when it runs.
Reduction reductionOf(const NodeInfo& n) {
  const std::string r = n.getString("reduction", "none");
  if (r == "none") return Reduction::none;
  if (r == "add") return Reduction::add;
  if (r == "mul") return Reduction::mul;
  if (r == "max") return Reduction::max;
  if (r == "min") return Reduction::min;
  throw UnsupportedError("reduction=" + r);
}

template <class T>
void combine(T& dst, T v, Reduction r) {
  switch (r) {
    case Reduction::none:
      dst = v;
      break;
    // Integers wrap around (unsigned arithmetic: signed overflow is undefined).
    case Reduction::add:
      if constexpr (std::is_integral_v<T>)
        dst = static_cast<T>(static_cast<std::uint64_t>(dst) + static_cast<std::uint64_t>(v));
      else
        dst = static_cast<T>(dst + v);
      break;
    case Reduction::mul:
      if constexpr (std::is_integral_v<T>)
        dst = static_cast<T>(static_cast<std::uint64_t>(dst) * static_cast<std::uint64_t>(v));
      else
        dst = static_cast<T>(dst * v);
      break;
    case Reduction::max:
      dst = std::max(dst, v);
      break;
    case Reduction::min:
      dst = std::min(dst, v);
      break;
  }
}

// Copies the input, then writes update slices at positions named by index tuples, optionally
// folding them into the existing values.
class ScatterNDKernel final : public Kernel {
 public:
  explicit ScatterNDKernel(Reduction r) : reduction_(r) {}
  void run(KernelContext& ctx) const override {
    const Tensor& x = ctx.input(0);
    const Tensor& idx = ctx.input(1);
    const Tensor& updates = ctx.input(2);
    Tensor& out = ctx.output(0, x.type(), x.shape());
    // The output starts as a full copy of the input; tuples are then applied in order, so with
    // repeated tuples the last wins under none and all accumulate under the reductions.
    std::memcpy(out.rawData(), x.rawData(), x.byteSize());
    // k is the tuple length; each tuple addresses a slice over the remaining k..rank-1 dimensions
    // of slice elements.
    const auto k = static_cast<std::size_t>(idx.shape().back());
    if (k > x.rank()) throw KernelError("index tuples are longer than the data rank");
    const auto strides = denseStridesOf(x.shape());
    std::int64_t slice = 1;
    for (std::size_t d = k; d < x.rank(); ++d) slice *= x.dim(d);
    const std::int64_t tuples = shapeCount(Shape(idx.shape().begin(), idx.shape().end() - 1));
    // Only the total update count is compared with tuples * slice, not the updates shape.
    if (updates.count() != tuples * slice) throw KernelError("updates do not match the indices");
    auto apply = [&](auto tag) {
      using T = typename decltype(tag)::type;
      T* o = out.data<T>();
      const T* u = updates.data<T>();
      for (std::int64_t t = 0; t < tuples; ++t) {
        std::int64_t off = 0;
        for (std::size_t j = 0; j < k; ++j)
          off +=
              checkedIndex(idx.valueAsInt64(t * static_cast<std::int64_t>(k) + static_cast<std::int64_t>(j)),
                           x.dim(j)) *
              strides[j];
        // Slice s of tuple t reads update t * slice + s and writes output off + s, both flat.
        for (std::int64_t s = 0; s < slice; ++s) combine(o[off + s], u[t * slice + s], reduction_);
      }
    };
    // Plain assignment only moves values, so the dispatch by size suffices; the reductions do
    // arithmetic and go through the numeric dispatch.
    if (reduction_ == Reduction::none)
      kernels::dispatchBySize(x.type(), "data", apply);
    else
      kernels::dispatchNumeric(x.type(), "data", apply);
  }

 private:
  Reduction reduction_;
};

// Writes each update into the input copy at its own position with the axis coordinate replaced by
// the stored index, optionally folding it into the existing value.
class ScatterElementsKernel final : public Kernel {
 public:
  ScatterElementsKernel(std::int64_t axis, Reduction r) : axis_(axis), reduction_(r) {}
  void run(KernelContext& ctx) const override {
    const Tensor& x = ctx.input(0);
    const Tensor& idx = ctx.input(1);
    const Tensor& updates = ctx.input(2);
    // Indices and updates must have identical shapes and the input's rank, so one flat position i
    // addresses both.
    if (idx.shape() != updates.shape() || idx.rank() != x.rank())
      throw KernelError("indices and updates must match in shape");
    const auto axis = static_cast<std::size_t>(normalizeAxis(axis_, static_cast<std::int64_t>(x.rank())));
    Tensor& out = ctx.output(0, x.type(), x.shape());
    std::memcpy(out.rawData(), x.rawData(), x.byteSize());
    const auto strides = denseStridesOf(x.shape());
    auto apply = [&](auto tag) {
      using T = typename decltype(tag)::type;
      T* o = out.data<T>();
      const T* u = updates.data<T>();
      forEachIndex(idx.shape(), [&](std::int64_t i, const std::vector<std::int64_t>& index) {
        std::int64_t off = 0;
        for (std::size_t d = 0; d < index.size(); ++d) {
          // As in GatherElements, coordinates off the axis come from the position itself and may
          // not exceed the input shape.
          const std::int64_t v = d == axis ? checkedIndex(idx.valueAsInt64(i), x.dim(d)) : index[d];
          if (v >= x.dim(d)) throw KernelError("indices shape exceeds the data shape");
          off += v * strides[d];
        }
        // Elements are combined in row-major order of the index tensor, which decides the result
        // when several indices hit the same element.
        combine(o[off], u[i], reduction_);
      });
    };
    if (reduction_ == Reduction::none)
      kernels::dispatchBySize(x.type(), "data", apply);
    else
      kernels::dispatchNumeric(x.type(), "data", apply);
  }

 private:
  std::int64_t axis_;
  Reduction reduction_;
};

// Running sum along one axis, optionally excluding the current element and optionally running from
// the end.
class CumSumKernel final : public Kernel {
 public:
  CumSumKernel(bool exclusive, bool reverse) : exclusive_(exclusive), reverse_(reverse) {}
  void run(KernelContext& ctx) const override {
    const Tensor& x = ctx.input(0);
    // The axis comes from the first value of input 1 at run time, not from an attribute.
    const auto axis = static_cast<std::size_t>(
        normalizeAxis(ctx.input(1).valueAsInt64(0), static_cast<std::int64_t>(x.rank())));
    Tensor& out = ctx.output(0, x.type(), x.shape());
    std::int64_t outer = 1, inner = 1;
    for (std::size_t d = 0; d < axis; ++d) outer *= x.dim(d);
    for (std::size_t d = axis + 1; d < x.rank(); ++d) inner *= x.dim(d);
    const std::int64_t n = x.dim(axis);
    kernels::dispatchNumeric(x.type(), "x", [&](auto tag) {
      using T = typename decltype(tag)::type;
      const T* in = x.data<T>();
      T* o = out.data<T>();
      for (std::int64_t a = 0; a < outer; ++a)
        for (std::int64_t c = 0; c < inner; ++c) {
          // Each line along the axis starts its own sum at zero. For {1,2,3}: inclusive {1,3,6},
          // exclusive {0,1,3}, reverse {6,5,3}, reverse exclusive {5,3,0}.
          T acc = 0;
          for (std::int64_t j = 0; j < n; ++j) {
            const std::int64_t jj = reverse_ ? n - 1 - j : j;
            // Flat position of outer slice a, axis position jj and inner offset c in a row-major
            // layout.
            const std::int64_t at = (a * n + jj) * inner + c;
            // Exclusive mode stores the sum before adding the current element; inclusive mode
            // stores it after.
            if (exclusive_) {
              o[at] = acc;
              acc = static_cast<T>(acc + in[at]);
            } else {
              acc = static_cast<T>(acc + in[at]);
              o[at] = acc;
            }
          }
        }
    });
  }

 private:
  bool exclusive_, reverse_;
};

// Keeps the upper or lower triangle of each matrix in the last two dimensions and zeroes
// everything else.
class TriluKernel final : public Kernel {
 public:
  explicit TriluKernel(bool upper) : upper_(upper) {}
  void run(KernelContext& ctx) const override {
    const Tensor& x = ctx.input(0);
    if (x.rank() < 2) throw KernelError("input must have rank >= 2");
    // k shifts the kept diagonal; without input 1 it is 0, the main diagonal.
    const std::int64_t k = ctx.hasInput(1) ? ctx.input(1).valueAsInt64(0) : 0;
    Tensor& out = ctx.output(0, x.type(), x.shape());
    const std::int64_t rows = x.dim(x.rank() - 2), cols = x.dim(x.rank() - 1);
    // mats is the number of matrices in the batch; zero rows or columns give zero so the division
    // never sees zero.
    const std::int64_t mats = (rows != 0 && cols != 0) ? x.count() / (rows * cols) : 0;
    const std::size_t es = elementByteSize(x.type());
    // Starts from a full copy so only discarded elements need touching.
    std::memcpy(out.rawData(), x.rawData(), x.byteSize());
    auto* o = static_cast<char*>(out.rawData());
    for (std::int64_t m = 0; m < mats; ++m)
      for (std::int64_t i = 0; i < rows; ++i)
        for (std::int64_t j = 0; j < cols; ++j) {
          // Upper keeps elements with j - i >= k, so k = 1 also drops the main diagonal; lower
          // keeps j - i <= k, so k = -1 drops it.
          const bool keep = upper_ ? j - i >= k : j - i <= k;
          // Discarded elements are set to all-zero bytes, whatever the element type.
          if (!keep) std::memset(o + static_cast<std::size_t>((m * rows + i) * cols + j) * es, 0, es);
        }
  }

 private:
  bool upper_;
};

}  // namespace

// Each factory reads the node's attributes once, and the kernel keeps them for every run.
void registerMovementOperators(OperatorRegistry& r) {
  r.add("Transpose", [](const NodeInfo& n) { return std::make_unique<TransposeKernel>(n.getInts("perm")); });
  r.add("Concat", [](const NodeInfo& n) { return std::make_unique<ConcatKernel>(n.requireInt("axis")); });
  r.add("Split", [](const NodeInfo& n) {
    // From opset 13 Split may take its sizes from an input; earlier only the attribute is used.
    return std::make_unique<SplitKernel>(n.getInt("axis", 0), n.getInts("split"), n.opset >= 13,
                                         n.getInt("num_outputs", 0));
  });
  r.add("Slice", [](const NodeInfo& n) {
    // Below opset 10 the slice bounds are attributes; from 10 they are read from inputs, and the
    // attribute lists are still passed but unused.
    return std::make_unique<SliceKernel>(n.getInts("starts"), n.getInts("ends"), n.getInts("axes"),
                                         n.opset < 10);
  });
  r.add("Gather", [](const NodeInfo& n) { return std::make_unique<GatherKernel>(n.getInt("axis", 0)); });
  r.add("GatherElements",
        [](const NodeInfo& n) { return std::make_unique<GatherElementsKernel>(n.getInt("axis", 0)); });
  r.add("GatherND",
        [](const NodeInfo& n) { return std::make_unique<GatherNDKernel>(n.getInt("batch_dims", 0)); });
  r.add("Tile", [](const NodeInfo&) { return std::make_unique<TileKernel>(); });
  // The reduction attribute is parsed here, so an unsupported name fails when the node is built.
  r.add("ScatterND", [](const NodeInfo& n) { return std::make_unique<ScatterNDKernel>(reductionOf(n)); });
  r.add("ScatterElements", [](const NodeInfo& n) {
    return std::make_unique<ScatterElementsKernel>(n.getInt("axis", 0), reductionOf(n));
  });
  // Scatter is ScatterElements under its first name (opsets 9 and 10).
  r.add(
      "Scatter",
      [](const NodeInfo& n) {
        return std::make_unique<ScatterElementsKernel>(n.getInt("axis", 0), reductionOf(n));
      },
      9, 10);
  r.add("CumSum", [](const NodeInfo& n) {
    return std::make_unique<CumSumKernel>(n.getInt("exclusive", 0) != 0, n.getInt("reverse", 0) != 0);
  });
  // Trilu keeps the upper triangle unless the upper attribute is 0.
  r.add("Trilu", [](const NodeInfo& n) { return std::make_unique<TriluKernel>(n.getInt("upper", 1) != 0); });
}

}  // namespace ml::onnx
