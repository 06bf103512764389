// Matrix products: MatMul (numpy semantics, batched with broadcasting), Gemm, and the executor's fused
// tonwick.FusedMatMul: op(A) x op(B) * alpha (+ bias) (+ activation), where each operand may be a permuted
// view of its input (a Transpose folded into the product: GEMM reads through strides instead of a copy).

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "Platform/ML/Onnx/Kernels/AttentionKernels.hpp"
#include "Platform/ML/Onnx/Kernels/Broadcast.hpp"
#include "Platform/ML/Onnx/Kernels/Copy.hpp"
#include "Platform/ML/Onnx/Kernels/Dispatch.hpp"
#include "Platform/ML/Onnx/Kernels/Gemm.hpp"
#include "Platform/ML/Onnx/Kernels/HalfProduct.hpp"
#include "Platform/ML/Onnx/Kernels/MatrixUnit.hpp"
#include "Platform/ML/Onnx/Kernels/RowProduct.hpp"
#include "Platform/ML/Onnx/Kernels/VectorMath.hpp"
#include "Platform/ML/Onnx/Operator.hpp"

namespace ml::onnx {
namespace {

using kernels::MatrixView;

// The logical view of an operand: shape and element strides after an optional permutation.
struct OperandView {
  Shape shape;
  std::vector<std::int64_t> strides;
};

OperandView viewOf(const Tensor& t, const std::vector<std::int64_t>& perm) {
  OperandView v;
  std::vector<std::int64_t> dense(t.rank(), 1);
  for (std::size_t i = t.rank(); i-- > 1;) dense[i - 1] = dense[i] * t.shape()[i];
  if (perm.empty()) {
    v.shape = t.shape();
    v.strides = dense;
    return v;
  }
  if (perm.size() != t.rank())
    throw KernelError("permutation of rank " + std::to_string(perm.size()) + " for an operand of rank " +
                      std::to_string(t.rank()));
  for (auto p : perm) {
    if (p < 0 || p >= static_cast<std::int64_t>(t.rank())) throw KernelError("invalid permutation");
    v.shape.push_back(t.shape()[static_cast<std::size_t>(p)]);
    v.strides.push_back(dense[static_cast<std::size_t>(p)]);
  }
  return v;
}

enum class Activation { none, relu, gelu, silu };

struct ProductSpec {
  std::vector<std::int64_t> permA, permB;
  bool transA = false, transB = false;  // swap the last two (logical) dims of the operand
  float alpha = 1.0f;
  Activation activation = Activation::none;
};

// A constant right-hand operand (a weight) packed at load into the panel kernels' layout, [rows, cols] as the
// product reads it (after its permutation and transpose), and reused by every run.
// A weight stored in float16 stays in float16 (the micro-kernels widen it as they load it).
struct PackedWeight {
  kernels::PanelVector<float> panels;
  kernels::PanelVector<std::uint16_t> halfPanels;
  std::int64_t rows = 0, cols = 0;
  bool half() const { return !halfPanels.empty(); }
};

// The right-hand operand of a panel product: float32 panels or float16 ones (exactly one is set).
struct Panels {
  const float* full = nullptr;
  const std::uint16_t* half = nullptr;
};

// Whether one product goes to the panel path, B packed in the call: one matrix pair, A read in place, and
// enough rows to amortise packing B. The AVX-512 micro-kernel beats OpenBLAS's AVX2 kernels by 1.3-1.6x on
// one thread, the AVX2 one matches them (bench/ML/GemmBench), and several threads share one packing of B.
bool sharedPanelProduct(const MatrixView& a, const MatrixView& b, std::int64_t batches, double flops) {
  return kernels::attentionKernelsAvailable() && batches == 1 && a.colStride == 1 && a.rows >= 96 &&
         b.cols >= 32 && a.cols >= 16 && flops >= 1e7 && (b.colStride == 1 || b.rowStride == 1);
}

std::size_t usableThreads() {
  const std::size_t pool = ThreadPool::shared().threadCount(), limit = ScopedThreadLimit::current();
  return limit ? std::min(limit, pool) : pool;
}

// The panels per piece when a product is split by columns alone: pieces of at most `widest` panels, two to
// four per thread, so that the threads finish together (26 pieces on 8 threads leave most of them idle for
// the last round) and, where possible, of an even width (the widest micro-kernel takes panels in pairs).
std::int64_t columnGroupWidth(std::int64_t panels, std::int64_t threads, std::int64_t widest) {
  std::int64_t best = widest;
  double bestScore = -1;
  for (std::int64_t width = 1; width <= widest; ++width) {
    const std::int64_t pieces = (panels + width - 1) / width;
    if (pieces < 2 * threads) break;
    if (pieces > 4 * threads && width < widest) continue;
    // The busiest thread's panels against an even share.
    const std::int64_t rounds = (pieces + threads - 1) / threads;
    double score = static_cast<double>(panels) / static_cast<double>(threads * rounds * width);
    if (width % 2) score *= 0.95;
    // Ties go to the smaller width: more pieces to hand to whichever thread comes free.
    if (score > bestScore + 1e-9) {
      best = width;
      bestScore = score;
    }
  }
  return best;
}

// out[rows(a), n] (row stride n) = alpha * a * packed + bias, each finished piece of a row then passed to
// `finish`. The work is cut into tiles of rows by groups of panels: a group's panels (about half a core's L2
// cache) are read from memory once per tile of rows, so the tiles take as many rows as still leave every
// thread a few tiles. When the columns give too few groups (a narrow output, a decoder's few positions), the
// groups shrink and the rows are split.
void runPanels(const MatrixView& a, Panels packed, std::int64_t n, float alpha, const float* bias, float* c,
               const kernels::RowEpilogue& finish) {
  // A decoder step's few rows: each weight streams through once for all of them.
  if (a.rows <= kernels::kFewRows) {
    if (packed.half)
      kernels::fewRowProduct(a, packed.half, n, alpha, bias, c, n, finish);
    else
      kernels::fewRowProduct(a, packed.full, n, alpha, bias, c, n, finish);
    return;
  }
  constexpr std::int64_t panel = 32;
  const std::int64_t m = a.rows, k = std::max<std::int64_t>(a.cols, 1);
  // Row tiles in whole blocks of the micro-kernel: 12 rows, or 32 on the matrix unit.
  const bool unit =
      kernels::matrixUnitInUse() && k >= kernels::kMatrixMinDepth && m >= kernels::kMatrixMinRows;
  const std::int64_t rowAlign = unit ? 32 : 12;
  const std::int64_t panels = kernels::panelColumns(n) / panel;
  const auto threads = static_cast<std::int64_t>(usableThreads());
  const double flops = 2.0 * static_cast<double>(m) * static_cast<double>(n) * static_cast<double>(a.cols);
  const bool parallel = threads > 1 && flops >= 4e6;
  const std::int64_t elementBytes = packed.half ? 2 : 4;
  std::int64_t perGroup = std::clamp<std::int64_t>((1 << 20) / (k * panel * elementBytes), 1, panels);
  if (perGroup > 1 && perGroup < panels) perGroup -= perGroup & 1;  // the widest kernel takes panels in pairs
  // The matrix unit splits a piece's rows into its own form on every call and keeps its own chunks of
  // panels in L2: one group of every panel, so that the rows are split once (threads then share the rows).
  if (unit) perGroup = panels;
  std::int64_t rowBlock = std::max<std::int64_t>(m, 1);
  // Few rows against a weight much larger than them (a speech encoder's 190 frames against its feed-forward
  // layers): every row block reads all the weight again from memory, while the rows stay in the shared cache
  // for every group. Then the columns alone are split, as long as that still gives every thread a few pieces.
  const bool weightBound = n * elementBytes >= 2 * m * 4 && m <= 512;
  if (parallel && weightBound && panels >= 2 * threads) {
    perGroup = columnGroupWidth(panels, threads, perGroup);
  } else if (parallel) {
    const std::int64_t wanted = 3 * threads;
    std::int64_t groups = (panels + perGroup - 1) / perGroup;
    const std::int64_t rowTiles = (m + rowAlign - 1) / rowAlign;
    // Split the rows first (while the tiles stay at least 48 rows), then the columns more finely.
    std::int64_t rowBlocks =
        std::min<std::int64_t>((wanted + groups - 1) / groups, std::max<std::int64_t>(1, rowTiles / 4));
    if (rowBlocks * groups < wanted) {
      groups = std::min(panels, (wanted + rowBlocks - 1) / rowBlocks);
      perGroup = (panels + groups - 1) / groups;
      groups = (panels + perGroup - 1) / perGroup;
      if (rowBlocks * groups < wanted) rowBlocks = std::min(rowTiles, (wanted + groups - 1) / groups);
    }
    rowBlock = ((m + rowBlocks - 1) / rowBlocks + rowAlign - 1) / rowAlign * rowAlign;
  }
  const std::int64_t groups = (panels + perGroup - 1) / perGroup;
  const std::int64_t rowBlocks = (m + rowBlock - 1) / rowBlock;
  auto piece = [&](std::int64_t t) {
    const std::int64_t r0 = (t / groups) * rowBlock, p0 = (t % groups) * perGroup;
    const std::int64_t c0 = p0 * panel, c1 = std::min(n, (p0 + perGroup) * panel);
    MatrixView rows = a;
    rows.data += r0 * a.rowStride;
    rows.rows = std::min(m - r0, rowBlock);
    const float* b = bias ? bias + c0 : nullptr;
    if (packed.half)
      kernels::panelProduct(rows, packed.half + p0 * panel * a.cols, c1 - c0, alpha, b, c + r0 * n + c0, n,
                            finish);
    else
      kernels::panelProduct(rows, packed.full + p0 * panel * a.cols, c1 - c0, alpha, b, c + r0 * n + c0, n,
                            finish);
  };
  if (!parallel) {
    for (std::int64_t t = 0; t < rowBlocks * groups; ++t) piece(t);
    return;
  }
  parallelFor(rowBlocks * groups, 1, [&](std::int64_t s, std::int64_t e) {
    for (std::int64_t t = s; t < e; ++t) piece(t);
  });
}

// Batched float32 product with broadcasting over leading dims. bias (may be null) has N elements. addend
// (may be null; a residual connection) is added to the result when it is float32 and of the result's
// shape; otherwise nothing is done and false returned, for the caller to add it another way.
// Packs input 1 of a product node when it is a float32 or float16 constant, as the product reads it: viewed
// through permB (empty: as stored) and transposed when transB is set. A float16 weight stays in float16. Null
// when the panel kernels are not in use, the weight is not one matrix, or TONWICK_ML_NO_PACKING is set (for
// comparisons).
std::shared_ptr<const PackedWeight> packConstantWeight(const NodeInfo& node,
                                                       const std::vector<std::int64_t>& permB, bool transB) {
  const Tensor* w = node.constantInput(1);
  if (!w || (w->type() != ElementType::float32 && w->type() != ElementType::float16) || w->rank() < 2 ||
      !kernels::panelProductsFast() || std::getenv("TONWICK_ML_NO_PACKING"))
    return nullptr;
  // A float16 weight that other nodes read as well (a token embedding tied to the output projection) is
  // read in place: a packed copy beside it would double its memory.
  if (w->type() == ElementType::float16 && node.constantIsShared(1)) return nullptr;
  OperandView v = viewOf(*w, permB);
  const std::size_t r = v.shape.size();
  for (std::size_t d = 0; d + 2 < r; ++d)
    if (v.shape[d] != 1) return nullptr;
  if (transB) {
    std::swap(v.shape[r - 1], v.shape[r - 2]);
    std::swap(v.strides[r - 1], v.strides[r - 2]);
  }
  auto packed = std::make_shared<PackedWeight>();
  packed->rows = v.shape[r - 2];
  packed->cols = v.shape[r - 1];
  if (packed->rows == 0 || packed->cols == 0) return nullptr;
  const auto size = static_cast<std::size_t>(packed->rows * kernels::panelColumns(packed->cols));
  if (w->type() == ElementType::float16) {
    packed->halfPanels.resize(size);
    kernels::packHalfPanels(kernels::HalfMatrixView{w->data<std::uint16_t>(), packed->rows, packed->cols,
                                                    v.strides[r - 2], v.strides[r - 1]},
                            packed->halfPanels.data());
    return packed;
  }
  packed->panels.resize(size);
  kernels::packPanels(
      MatrixView{w->data<float>(), packed->rows, packed->cols, v.strides[r - 2], v.strides[r - 1]},
      packed->panels.data());
  return packed;
}

// packedB (may be null) is b packed at load; it is used when the product's shapes let the panel kernels read
// A in place.
bool floatProduct(KernelContext& ctx, const Tensor& a, const Tensor& b, const float* bias,
                  std::int64_t biasCount, const ProductSpec& spec, const Tensor* addend = nullptr,
                  const PackedWeight* packedB = nullptr) {
  OperandView va = viewOf(a, spec.permA), vb = viewOf(b, spec.permB);
  const bool aVector = va.shape.size() == 1, bVector = vb.shape.size() == 1;
  if (aVector) {
    va.shape.insert(va.shape.begin(), 1);
    va.strides.insert(va.strides.begin(), 0);
  }
  if (bVector) {
    vb.shape.push_back(1);
    vb.strides.push_back(0);
  }
  if (va.shape.size() < 2 || vb.shape.size() < 2) throw KernelError("MatMul operands must have rank >= 1");
  if (spec.transA) {
    std::swap(va.shape[va.shape.size() - 1], va.shape[va.shape.size() - 2]);
    std::swap(va.strides[va.strides.size() - 1], va.strides[va.strides.size() - 2]);
  }
  if (spec.transB) {
    std::swap(vb.shape[vb.shape.size() - 1], vb.shape[vb.shape.size() - 2]);
    std::swap(vb.strides[vb.strides.size() - 1], vb.strides[vb.strides.size() - 2]);
  }
  const std::int64_t m = va.shape[va.shape.size() - 2], k = va.shape.back();
  const std::int64_t k2 = vb.shape[vb.shape.size() - 2], n = vb.shape.back();
  if (k != k2)
    throw KernelError("operand shapes " + shapeString(a.shape()) + " and " + shapeString(b.shape()) +
                      " do not multiply");
  if (bias && biasCount != n && biasCount != 1)
    throw KernelError("bias of " + std::to_string(biasCount) + " values for " + std::to_string(n) +
                      " columns");
  Shape batchA(va.shape.begin(), va.shape.end() - 2), batchB(vb.shape.begin(), vb.shape.end() - 2);
  Shape batch = kernels::broadcastShapes(batchA, batchB);
  Shape outShape = batch;
  if (!aVector) outShape.push_back(m);
  if (!bVector) outShape.push_back(n);
  if (addend && (addend->type() != ElementType::float32 || addend->shape() != outShape)) return false;
  // B in float16 is read only through its packed form.
  const bool bFloat = b.type() == ElementType::float32;
  if (!bFloat && !(packedB && packedB->half())) return false;
  const float* add = addend ? addend->data<float>() : nullptr;
  const std::int64_t batches = shapeCount(batch);
  if (batches == 0 || m == 0 || n == 0) {
    ctx.output(0, ElementType::float32, outShape);
    return true;
  }

  // Per-batch base offsets of A and B (broadcast dims have stride 0).
  auto batchOffsets = [&](const Shape& own, const std::vector<std::int64_t>& strides) {
    std::vector<std::int64_t> offsets(static_cast<std::size_t>(batches), 0);
    const std::size_t rank = batch.size(), ownRank = own.size();
    for (std::int64_t bi = 0; bi < batches; ++bi) {
      std::int64_t rem = bi, off = 0;
      for (std::size_t d = rank; d-- > 0;) {
        const std::int64_t idx = rem % batch[d];
        rem /= batch[d];
        const std::size_t od = d + ownRank - rank;
        if (d + ownRank >= rank && own[od] != 1) off += idx * strides[od];
      }
      offsets[static_cast<std::size_t>(bi)] = off;
    }
    return offsets;
  };
  const auto offA = batchOffsets(batchA, va.strides);
  const auto offB = batchOffsets(batchB, vb.strides);

  MatrixView ma{a.data<float>(), m, k, va.strides[va.strides.size() - 2], va.strides.back()};
  MatrixView mb{bFloat ? b.data<float>() : nullptr, k, n, vb.strides[vb.strides.size() - 2],
                vb.strides.back()};
  // Views GEMM cannot read directly are copied once into a dense layout.
  Tensor denseA, denseB;
  auto densify = [&](const Tensor& t, const OperandView& v, MatrixView& mv, Tensor& holder) {
    holder = ctx.temporary(ElementType::float32, v.shape);
    float* dst = holder.data<float>();
    kernels::stridedCopy(t.rawData(), dst, v.shape, v.strides, sizeof(float));
    mv.data = dst;
    mv.rowStride = v.shape.back();
    mv.colStride = 1;
    return;
  };
  std::vector<std::int64_t> offA2 = offA, offB2 = offB;
  // Rows read through a permutation meet a packed weight once copied dense (a small copy beside the product).
  const bool packedFits = packedB && packedB->rows == k && packedB->cols == n && kernels::panelProductsFast();
  if (!kernels::isBlasCompatible(ma) || (packedFits && ma.colStride != 1)) {
    densify(a, va, ma, denseA);
    Shape dense(va.shape);
    std::vector<std::int64_t> ds(dense.size(), 1);
    for (std::size_t i = dense.size(); i-- > 1;) ds[i - 1] = ds[i] * dense[i];
    OperandView dv{dense, ds};
    offA2 = batchOffsets(batchA, dv.strides);
  }
  if (bFloat && !kernels::isBlasCompatible(mb)) {
    densify(b, vb, mb, denseB);
    Shape dense(vb.shape);
    std::vector<std::int64_t> ds(dense.size(), 1);
    for (std::size_t i = dense.size(); i-- > 1;) ds[i - 1] = ds[i] * dense[i];
    offB2 = batchOffsets(batchB, ds);
  }

  // One column against a matrix stored by rows (a token embedding read as the output projection): dot
  // products of A's rows with it, A streamed once.
  if (n == 1 && batches == 1 && ma.colStride == 1 && spec.activation == Activation::none && !add) {
    Tensor column;
    const float* x = mb.data;
    if (mb.rowStride != 1) {
      column = ctx.temporary(ElementType::float32, {k});
      for (std::int64_t p = 0; p < k; ++p) column.data<float>()[p] = mb.data[p * mb.rowStride];
      x = column.data<float>();
    }
    float* c = ctx.output(0, ElementType::float32, outShape).data<float>();
    kernels::rowDots(ma.data, m, k, ma.rowStride, x, c);
    if (spec.alpha != 1.0f || bias)
      for (std::int64_t i = 0; i < m; ++i) c[i] = spec.alpha * c[i] + (bias ? bias[0] : 0.0f);
    return true;
  }
  // A few rows against an operand that is no weight (attention's keys or values in a decoder step): each
  // row as dot products with B's columns, or as a sum of B's rows, B read once per row.
  if (m <= kernels::kFewRows && bFloat && !packedFits && !add && spec.activation == Activation::none &&
      ma.colStride == 1 && (mb.rowStride == 1 || mb.colStride == 1)) {
    float* c = ctx.output(0, ElementType::float32, outShape).data<float>();
    const kernels::KernelLevel level = kernels::kernelLevel();
    // The batch entries (heads) go together, B's rows in order: entries whose rows interleave in one
    // tensor ([S, H, d]) stream through memory once.
    auto entries = [&](std::int64_t b0, std::int64_t b1) {
      thread_local std::vector<const float*> rows, operands;
      thread_local std::vector<float*> outs;
      const auto count = static_cast<std::size_t>(b1 - b0);
      rows.resize(count);
      operands.resize(count);
      outs.resize(count);
      for (std::int64_t bi = b0; bi < b1; ++bi)
        operands[static_cast<std::size_t>(bi - b0)] = mb.data + offB2[static_cast<std::size_t>(bi)];
      for (std::int64_t i = 0; i < m; ++i) {
        for (std::int64_t bi = b0; bi < b1; ++bi) {
          rows[static_cast<std::size_t>(bi - b0)] =
              ma.data + offA2[static_cast<std::size_t>(bi)] + i * ma.rowStride;
          outs[static_cast<std::size_t>(bi - b0)] = c + (bi * m + i) * n;
        }
        if (mb.colStride == 1)
          kernels::headSums(level, b1 - b0, rows.data(), k, operands.data(), mb.rowStride, n, outs.data());
        else
          kernels::headDots(level, b1 - b0, operands.data(), n, k, mb.colStride, rows.data(), outs.data());
        if (spec.alpha != 1.0f || bias)
          for (float* o : outs)
            for (std::int64_t j = 0; j < n; ++j)
              o[j] = spec.alpha * o[j] + (bias ? bias[biasCount == 1 ? 0 : j] : 0.0f);
      }
    };
    if (batches > 1 && static_cast<double>(batches * m) * static_cast<double>(n * k) >= 1 << 20)
      parallelFor(batches, 1, entries);
    else
      entries(0, batches);
    return true;
  }
  const std::size_t threads = usableThreads();
  const double batchFlops = 2.0 * static_cast<double>(m) * static_cast<double>(n) * static_cast<double>(k);
  // A weight packed at load: every batch entry's rows against it as one product when A's entries follow
  // each other in memory and B is the same for all of them.
  bool prepacked = packedFits && ma.colStride == 1;
  for (std::int64_t bi = 0; prepacked && bi < batches; ++bi)
    prepacked = offB2[static_cast<std::size_t>(bi)] == 0 &&
                offA2[static_cast<std::size_t>(bi)] == bi * m * ma.rowStride;
  if (!prepacked && !bFloat) return false;
  Tensor& out = ctx.output(0, ElementType::float32, outShape);
  float* c = out.data<float>();
  if (prepacked || sharedPanelProduct(ma, mb, batches, batchFlops)) {
    // One big product: B packed once for all threads (GEMM split by rows would pack it again in every
    // thread), rows handed out in small blocks as threads come free, and bias and activation applied to
    // each finished piece of a row while it is in cache.
    thread_local kernels::PanelVector<float> packed;
    Panels pb;
    if (prepacked && packedB->half())
      pb.half = packedB->halfPanels.data();
    else if (prepacked)
      pb.full = packedB->panels.data();
    else {
      const std::int64_t paddedN = kernels::panelColumns(n), panels = paddedN / 32;
      packed.resize(static_cast<std::size_t>(k * paddedN));
      float* dst = packed.data();
      parallelFor(panels, std::max<std::int64_t>(1, 65536 / std::max<std::int64_t>(k * 32, 1)),
                  [&](std::int64_t p0, std::int64_t p1) {
                    MatrixView part = mb;
                    part.data += p0 * 32 * mb.colStride;
                    part.cols = std::min(n, p1 * 32) - p0 * 32;
                    kernels::packPanels(part, dst + p0 * 32 * k);
                  });
      pb.full = dst;
    }
    std::vector<float> biasRow;
    const float* biasData = bias;
    if (bias && biasCount == 1) {
      biasRow.assign(static_cast<std::size_t>(n), bias[0]);
      biasData = biasRow.data();
    }
    kernels::RowEpilogue finish;
    if (spec.activation != Activation::none || add)
      finish = [&](float* row, std::size_t count) {
        if (spec.activation == Activation::gelu)
          kernels::geluArray(row, row, count);
        else if (spec.activation == Activation::silu)
          kernels::mulSigmoidArrays(row, row, row, count);
        else if (spec.activation == Activation::relu)
          for (std::size_t i = 0; i < count; ++i) row[i] = row[i] > 0 ? row[i] : 0;
        if (add) kernels::addArrays(row, add + (row - c), row, count);
      };
    MatrixView rows = ma;
    rows.rows = prepacked ? batches * m : m;
    runPanels(rows, pb, n, spec.alpha, biasData, c, finish);
    return true;
  }
  float beta = 0.0f;
  // The addend goes in first (GEMM adds the product to it) unless an activation must come between.
  const bool addFirst = add && spec.activation == Activation::none;
  if (bias || addFirst) {
    beta = 1.0f;
    const std::int64_t rows = batches * m;
    parallelForElements(
        rows,
        [&](std::int64_t s, std::int64_t e) {
          for (std::int64_t r = s; r < e; ++r) {
            float* row = c + r * n;
            if (addFirst && bias && biasCount != 1)
              kernels::addArrays(add + r * n, bias, row, static_cast<std::size_t>(n));
            else if (addFirst) {
              std::memcpy(row, add + r * n, static_cast<std::size_t>(n) * sizeof(float));
              if (bias)
                for (std::int64_t j = 0; j < n; ++j) row[j] += bias[0];
            } else if (biasCount == 1)
              std::fill_n(row, n, bias[0]);
            else
              std::memcpy(row, bias, static_cast<std::size_t>(n) * sizeof(float));
          }
        },
        std::max<std::int64_t>(1, 65536 / n));
  }
  auto one = [&](std::int64_t bi, bool parallel) {
    MatrixView pa = ma, pb = mb;
    pa.data += offA2[static_cast<std::size_t>(bi)];
    pb.data += offB2[static_cast<std::size_t>(bi)];
    kernels::gemm(pa, pb, c + bi * m * n, n, spec.alpha, beta, parallel);
  };
  if (batches >= static_cast<std::int64_t>(threads) && batches > 1 &&
      batchFlops * static_cast<double>(batches) >= 4e6) {
    parallelFor(batches, 1, [&](std::int64_t s, std::int64_t e) {
      for (std::int64_t bi = s; bi < e; ++bi) one(bi, false);
    });
  } else {
    for (std::int64_t bi = 0; bi < batches; ++bi) one(bi, true);
  }
  if (spec.activation != Activation::none) {
    const std::int64_t total = out.count();
    parallelForElements(
        total,
        [&](std::int64_t s, std::int64_t e) {
          if (spec.activation == Activation::gelu) {
            kernels::geluArray(c + s, c + s, static_cast<std::size_t>(e - s));
          } else if (spec.activation == Activation::silu) {
            kernels::mulSigmoidArrays(c + s, c + s, c + s, static_cast<std::size_t>(e - s));
          } else {
            for (std::int64_t i = s; i < e; ++i) c[i] = c[i] > 0 ? c[i] : 0;
          }
          if (add) kernels::addArrays(c + s, add + s, c + s, static_cast<std::size_t>(e - s));
        },
        1 << 14);
  }
  return true;
}

// Runs a product into a tensor of its own (for kernels that post-process a product).
struct Capture final : KernelContext {
  KernelContext& inner;
  Tensor result;
  explicit Capture(KernelContext& c) : inner(c) {}
  std::size_t inputCount() const override { return inner.inputCount(); }
  bool hasInput(std::size_t i) const override { return inner.hasInput(i); }
  const Tensor& input(std::size_t i) const override { return inner.input(i); }
  std::size_t outputCount() const override { return 1; }
  bool wantsOutput(std::size_t) const override { return true; }
  Tensor& output(std::size_t, ElementType type, Shape shape) override {
    return result = inner.temporary(type, std::move(shape));
  }
  void setOutput(std::size_t, Tensor t) override { result = std::move(t); }
  Tensor temporary(ElementType type, Shape shape) override { return inner.temporary(type, std::move(shape)); }
  Tensor* reuseInputAsOutput(std::size_t, std::size_t, Shape) override { return nullptr; }
};

// Plain loops for the types BLAS does not cover (integers), numpy semantics without permutations.
template <class T>
void naiveProduct(KernelContext& ctx, const Tensor& a, const Tensor& b) {
  Shape sa = a.shape(), sb = b.shape();
  const bool aVector = sa.size() == 1, bVector = sb.size() == 1;
  if (aVector) sa.insert(sa.begin(), 1);
  if (bVector) sb.push_back(1);
  const std::int64_t m = sa[sa.size() - 2], k = sa.back(), n = sb.back();
  if (sb[sb.size() - 2] != k)
    throw KernelError("operand shapes " + shapeString(a.shape()) + " and " + shapeString(b.shape()) +
                      " do not multiply");
  Shape ba(sa.begin(), sa.end() - 2), bb(sb.begin(), sb.end() - 2);
  Shape batch = kernels::broadcastShapes(ba, bb);
  Shape outShape = batch;
  if (!aVector) outShape.push_back(m);
  if (!bVector) outShape.push_back(n);
  Tensor& out = ctx.output(0, a.type(), outShape);
  Shape fa = ba, fb = bb;
  fa.push_back(m * k);
  fb.push_back(k * n);
  Shape full = batch;
  full.push_back(1);
  kernels::BroadcastPlan<2> plan(batch.empty() ? Shape{1} : batch, {&ba, &bb});
  const T* pa = a.data<T>();
  const T* pb = b.data<T>();
  T* pc = out.data<T>();
  const std::int64_t batches = shapeCount(batch);
  std::int64_t bi = 0;
  plan.forRuns(0, plan.outerCount(),
               [&](std::int64_t, const std::array<std::int64_t, 2>& off,
                   const std::array<std::int64_t, 2>& st, std::int64_t len) {
                 for (std::int64_t r = 0; r < len && bi < batches; ++r, ++bi) {
                   const T* x = pa + (off[0] + r * st[0]) * m * k;
                   const T* y = pb + (off[1] + r * st[1]) * k * n;
                   T* z = pc + bi * m * n;
                   for (std::int64_t i = 0; i < m; ++i)
                     for (std::int64_t j = 0; j < n; ++j) {
                       T s = 0;
                       for (std::int64_t q = 0; q < k; ++q)
                         s = static_cast<T>(s + x[i * k + q] * y[q * n + j]);
                       z[i * n + j] = s;
                     }
                 }
               });
}

class MatMulKernel final : public Kernel {
 public:
  MatMulKernel(const NodeInfo& node, ProductSpec spec, bool fused)
      : spec_(std::move(spec)),
        fused_(fused),
        packedB_(packConstantWeight(node, spec_.permB, spec_.transB)),
        // Float32 rows always meet the packed weight: nothing else reads the original.
        holdsWeight_(packedB_ && node.inputType(0) == ElementType::float32) {
    // A scale folded in after the bias ((x W + b) * s): the bias is scaled once here, the product by alpha.
    const float biasScale = node.getFloat("biasScale", 1.0f);
    if (biasScale != 1.0f) {
      const Tensor* bias = node.constantInput(2);
      if (!bias) throw KernelError("a bias scale needs a constant bias");
      scaledBias_ = kernels::castTensor(*bias, ElementType::float32).clone();
      float* values = scaledBias_.data<float>();
      for (std::int64_t i = 0; i < scaledBias_.count(); ++i) values[i] *= biasScale;
    }
  }
  bool holdsConstantInput(std::size_t i) const override { return i == 1 && holdsWeight_; }
  void run(KernelContext& ctx) const override {
    const Tensor* addend = fused_ ? ctx.optionalInput(3) : nullptr;
    if (!addend) return product(ctx);
    const Tensor& a = ctx.input(0);
    const Tensor* bias = biasOf(ctx);
    const ElementType bType = ctx.input(1).type();
    if (a.type() == ElementType::float32 &&
        (bType == ElementType::float32 || (bType == ElementType::float16 && packedB_ && packedB_->half())) &&
        (!bias || bias->type() == ElementType::float32) && addend->type() == ElementType::float32 &&
        floatProduct(ctx, a, ctx.input(1), bias ? bias->data<float>() : nullptr, bias ? bias->count() : 0,
                     spec_, addend, packedB_.get()))
      return;
    // An addend of another type or shape (it may broadcast, even widen the result): the sum after the
    // product.
    Capture captured(ctx);
    product(captured);
    const Tensor p = kernels::castTensor(captured.result, ElementType::float32);
    const Tensor q = kernels::castTensor(*addend, ElementType::float32);
    Tensor sum(ElementType::float32, kernels::broadcastShapes(p.shape(), q.shape()));
    kernels::BroadcastPlan<2> plan(sum.shape(), {&p.shape(), &q.shape()});
    const float* x = p.data<float>();
    const float* y = q.data<float>();
    float* o = sum.data<float>();
    plan.forRuns(0, plan.outerCount(),
                 [&](std::int64_t at, const std::array<std::int64_t, 2>& off,
                     const std::array<std::int64_t, 2>& st, std::int64_t len) {
                   for (std::int64_t i = 0; i < len; ++i)
                     o[at + i] = x[off[0] + i * st[0]] + y[off[1] + i * st[1]];
                 });
    ctx.setOutput(0, captured.result.type() == ElementType::float32
                         ? sum
                         : kernels::castTensor(sum, captured.result.type()));
  }

 private:
  void product(KernelContext& ctx) const {
    Tensor a = ctx.input(0), b = ctx.input(1);
    const Tensor* bias = fused_ ? biasOf(ctx) : nullptr;
    if (b.count() > 0 && !b.rawData()) {
      // The weight lives only in its packed form.
      const Tensor fbias = bias ? kernels::castTensor(*bias, ElementType::float32) : Tensor();
      if (a.type() != ElementType::float32 ||
          !floatProduct(ctx, a, b, bias ? fbias.data<float>() : nullptr, bias ? fbias.count() : 0, spec_,
                        nullptr, packedB_.get()))
        throw KernelError("the packed weight cannot serve operands of shape " + shapeString(a.shape()));
      return;
    }
    if (halfWeightProduct(ctx, a, b, bias)) return;
    if (a.type() != b.type()) throw KernelError("operand types differ");
    if (a.type() == ElementType::float32) {
      floatProduct(ctx, a, b, bias ? bias->data<float>() : nullptr, bias ? bias->count() : 0, spec_, nullptr,
                   packedB_.get());
      return;
    }
    if (a.type() == ElementType::float16) {
      // Compute in float32; the result goes back to float16.
      Tensor fa = kernels::toFloat32(a), fb = kernels::toFloat32(b);
      Tensor fbias = bias ? kernels::castTensor(*bias, ElementType::float32) : Tensor();
      Capture capture(ctx);
      floatProduct(capture, fa, fb, bias ? fbias.data<float>() : nullptr, bias ? fbias.count() : 0, spec_);
      ctx.setOutput(0, kernels::toFloat16(capture.result));
      return;
    }
    if (!spec_.permA.empty() || !spec_.permB.empty() || spec_.transA || spec_.transB || bias ||
        spec_.alpha != 1.0f)
      throw UnsupportedError("fused product of type " + elementTypeName(a.type()));
    switch (a.type()) {
      case ElementType::float64:
        return doubleProduct(ctx, a, b);
      case ElementType::int32:
        return naiveProduct<std::int32_t>(ctx, a, b);
      case ElementType::int64:
        return naiveProduct<std::int64_t>(ctx, a, b);
      case ElementType::uint32:
        return naiveProduct<std::uint32_t>(ctx, a, b);
      case ElementType::uint64:
        return naiveProduct<std::uint64_t>(ctx, a, b);
      default:
        throw UnsupportedError("type " + elementTypeName(a.type()));
    }
  }

  // float32 values by float16 weights (either side), computed in float32. Few rows against a weight go to
  // the kernels that widen the halves as they stream; other shapes widen the weight for this call.
  bool halfWeightProduct(KernelContext& ctx, const Tensor& a, const Tensor& b, const Tensor* bias) const {
    const bool right = a.type() == ElementType::float32 && b.type() == ElementType::float16;
    const bool left = a.type() == ElementType::float16 && b.type() == ElementType::float32;
    if (!right && !left) return false;
    Tensor fbias = bias ? kernels::castTensor(*bias, ElementType::float32) : Tensor();
    // A weight packed at load: its halves are widened inside the micro-kernels.
    if (right && packedB_ && packedB_->half() &&
        floatProduct(ctx, a, b, bias ? fbias.data<float>() : nullptr, bias ? fbias.count() : 0, spec_,
                     nullptr, packedB_.get()))
      return true;
    const bool plain = spec_.permA.empty() && spec_.permB.empty() && !spec_.transA && !spec_.transB &&
                       spec_.alpha == 1.0f && spec_.activation == Activation::none;
    auto addBias = [&](Tensor& out, std::int64_t n) {
      if (!bias) return;
      if (fbias.count() != n && fbias.count() != 1) throw KernelError("bias does not match the columns");
      float* o = out.data<float>();
      for (std::int64_t i = 0; i < out.count(); ++i)
        o[i] += fbias.data<float>()[fbias.count() == 1 ? 0 : i % n];
    };
    constexpr std::int64_t kFewRows = 16;
    if (plain && right && b.rank() == 2 && a.rank() >= 1 && a.dim(a.rank() - 1) == b.dim(0) &&
        a.count() / std::max<std::int64_t>(b.dim(0), 1) <= kFewRows) {
      const std::int64_t k = b.dim(0), n = b.dim(1), rows = k ? a.count() / k : 0;
      Shape shape(a.shape().begin(), a.shape().end() - 1);
      shape.push_back(n);
      Tensor& out = ctx.output(0, ElementType::float32, shape);
      kernels::productHalfRight(a.data<float>(), rows, k, b.data<std::uint16_t>(), k, n, n, out.data<float>(),
                                n);
      addBias(out, n);
      return true;
    }
    if (plain && left && a.rank() == 2 && b.rank() == 2 && b.dim(0) == a.dim(1) && b.dim(1) <= kFewRows) {
      const std::int64_t m = a.dim(0), k = a.dim(1), n = b.dim(1);
      Tensor& out = ctx.output(0, ElementType::float32, {m, n});
      if (n == 1) {
        // One column (a tied token embedding as the output projection): the embedding streamed once.
        kernels::rowDots(a.data<std::uint16_t>(), m, k, k, b.data<float>(), out.data<float>());
        addBias(out, n);
        return true;
      }
      kernels::productHalfLeft(a.data<std::uint16_t>(), m, k, k, b.data<float>(), n, n, out.data<float>(), n);
      addBias(out, n);
      return true;
    }
    const Tensor fa = left ? kernels::toFloat32(a) : a, fb = right ? kernels::toFloat32(b) : b;
    floatProduct(ctx, fa, fb, bias ? fbias.data<float>() : nullptr, bias ? fbias.count() : 0, spec_);
    return true;
  }

  static void doubleProduct(KernelContext& ctx, const Tensor& a, const Tensor& b) {
    if (a.rank() == 2 && b.rank() == 2) {
      const std::int64_t m = a.dim(0), k = a.dim(1), n = b.dim(1);
      if (b.dim(0) != k) throw KernelError("operand shapes do not multiply");
      Tensor& out = ctx.output(0, ElementType::float64, {m, n});
      kernels::dgemm(false, false, m, n, k, 1.0, a.data<double>(), k, b.data<double>(), n, 0.0,
                     out.data<double>(), n);
      return;
    }
    naiveProduct<double>(ctx, a, b);
  }
  const Tensor* biasOf(KernelContext& ctx) const {
    return scaledBias_.isNull() ? ctx.optionalInput(2) : &scaledBias_;
  }
  ProductSpec spec_;
  bool fused_;
  std::shared_ptr<const PackedWeight> packedB_;
  bool holdsWeight_;
  Tensor scaledBias_;  // the bias times the node's biasScale, when that is not 1
};

// Gemm: Y = alpha * op(A) op(B) + beta * C (C broadcast to [M, N]).
class GemmKernel final : public Kernel {
 public:
  GemmKernel(const NodeInfo& node, bool transA, bool transB, float alpha, float beta)
      : transA_(transA),
        transB_(transB),
        alpha_(alpha),
        beta_(beta),
        packedB_(packConstantWeight(node, {}, transB)),
        holdsWeight_(packedB_ && !transA && node.inputType(0) == ElementType::float32 &&
                     biasFitsPanels(node, beta, packedB_->cols)) {}
  bool holdsConstantInput(std::size_t i) const override { return i == 1 && holdsWeight_; }
  void run(KernelContext& ctx) const override {
    Tensor a = ctx.input(0), b = ctx.input(1);
    const Tensor* c = ctx.optionalInput(2);
    const bool half = a.type() == ElementType::float16;
    const bool packedHalf = packedB_ && packedB_->half();
    if (half) {
      a = kernels::toFloat32(a);
      b = kernels::toFloat32(b);
    } else if (b.type() == ElementType::float16 && !packedHalf) {
      b = kernels::toFloat32(b);  // a float16 weight against float32 rows, not packed: widened for this call
    }
    if (a.rank() != 2 || b.rank() != 2) throw KernelError("Gemm operands must be matrices");
    const std::int64_t m = transA_ ? a.dim(1) : a.dim(0), k = transA_ ? a.dim(0) : a.dim(1);
    const std::int64_t n = transB_ ? b.dim(0) : b.dim(1);
    if ((transB_ ? b.dim(1) : b.dim(0)) != k) throw KernelError("operand shapes do not multiply");
    if (a.type() == ElementType::float64) {
      Tensor& out = ctx.output(0, ElementType::float64, {m, n});
      fillC<double>(c, out, m, n);
      kernels::dgemm(transA_, transB_, m, n, k, alpha_, a.data<double>(), a.dim(1), b.data<double>(),
                     b.dim(1), c ? beta_ : 0.0, out.data<double>(), n);
      return;
    }
    requireType(a, ElementType::float32, "A");
    Tensor result = half ? Tensor(ElementType::float32, {m, n}) : Tensor();
    Tensor& out = half ? result : ctx.output(0, ElementType::float32, {m, n});
    // The weight packed at load, with C (when it is one row, or one value) as the bias. A beta of 0 leaves C
    // unread, as GEMM does.
    const Tensor* cRow = c && beta_ != 0.0f ? c : nullptr;
    if (packedB_ && !half && a.type() == ElementType::float32 && !transA_ && packedB_->rows == k &&
        packedB_->cols == n && (!cRow || biasFits(*cRow, n))) {
      std::vector<float> bias;
      if (cRow) {
        bias.resize(static_cast<std::size_t>(n));
        for (std::int64_t j = 0; j < n; ++j)
          bias[static_cast<std::size_t>(j)] = beta_ * cRow->data<float>()[cRow->count() == 1 ? 0 : j];
      }
      Panels panels;
      if (packedHalf)
        panels.half = packedB_->halfPanels.data();
      else
        panels.full = packedB_->panels.data();
      if (m > 0 && n > 0)
        runPanels(MatrixView{a.data<float>(), m, k, k, 1}, panels, n, alpha_, cRow ? bias.data() : nullptr,
                  out.data<float>(), {});
      return;
    }
    if (b.count() > 0 && !b.rawData())
      throw KernelError("the packed weight cannot serve operands of shape " + shapeString(a.shape()));
    if (b.type() == ElementType::float16) b = kernels::toFloat32(b);
    Tensor cf = c && c->type() == ElementType::float16 ? kernels::toFloat32(*c) : (c ? *c : Tensor());
    fillC<float>(c ? &cf : nullptr, out, m, n);
    MatrixView va{a.data<float>(), m, k, transA_ ? 1 : a.dim(1), transA_ ? a.dim(1) : 1};
    MatrixView vb{b.data<float>(), k, n, transB_ ? 1 : b.dim(1), transB_ ? b.dim(1) : 1};
    kernels::gemm(va, vb, out.data<float>(), n, alpha_, c ? beta_ : 0.0f, true);
    if (half) ctx.setOutput(0, kernels::toFloat16(result));
  }

 private:
  template <class T>
  static void fillC(const Tensor* c, Tensor& out, std::int64_t m, std::int64_t n) {
    T* o = out.data<T>();
    if (!c) {
      std::fill_n(o, m * n, T(0));
      return;
    }
    Shape target{m, n};
    kernels::broadcastShapes(target, c->shape());
    const Shape& cs = c->shape();
    const std::int64_t rows = cs.size() == 2 ? cs[0] : 1, cols = cs.empty() ? 1 : cs.back();
    const T* pc = c->data<T>();
    for (std::int64_t i = 0; i < m; ++i)
      for (std::int64_t j = 0; j < n; ++j)
        o[i * n + j] = pc[(rows == 1 ? 0 : i) * cols + (cols == 1 ? 0 : j)];
  }
  // C as the product's bias: one float32 value, or one row of n.
  static bool biasFits(const Tensor& c, std::int64_t n) {
    return c.type() == ElementType::float32 &&
           (c.count() == 1 || (c.count() == n && !c.shape().empty() && c.shape().back() == n));
  }
  // Whether C always goes in as the bias of the packed product: absent, unread, or a constant that fits.
  static bool biasFitsPanels(const NodeInfo& node, float beta, std::int64_t n) {
    if (node.inputs.size() < 3 || node.inputs[2].empty() || beta == 0.0f) return true;
    const Tensor* c = node.constantInput(2);
    return c && biasFits(*c, n);
  }
  bool transA_, transB_;
  float alpha_, beta_;
  std::shared_ptr<const PackedWeight> packedB_;
  bool holdsWeight_;
};

// tonwick.Attention(Q, K, V [, mask]): softmax(alpha * Q K + mask) V per batch entry, where K is already the
// [.., d, S] operand of the first product (permK/transK describe it as for FusedMatMul) and V is [.., S, dv].
// Rows of Q are processed in tiles so the scores of a tile stay in cache; no [T, S] score tensor is made.
class AttentionKernel final : public Kernel {
 public:
  AttentionKernel(std::vector<std::int64_t> permQ, std::vector<std::int64_t> permK, bool transK,
                  std::vector<std::int64_t> permV, float alpha, bool mergeHeads)
      : permQ_(std::move(permQ)),
        permK_(std::move(permK)),
        transK_(transK),
        permV_(std::move(permV)),
        alpha_(alpha),
        mergeHeads_(mergeHeads) {}

  void run(KernelContext& ctx) const override {
    Tensor q = ctx.input(0), k = ctx.input(1), v = ctx.input(2);
    Tensor mask = ctx.hasInput(3) ? ctx.input(3) : Tensor();
    const bool half = q.type() == ElementType::float16;
    if (half) {
      q = kernels::toFloat32(q);
      k = kernels::castTensor(k, ElementType::float32);
      v = kernels::castTensor(v, ElementType::float32);
    }
    if (!mask.isNull() && mask.type() != ElementType::float32)
      mask = kernels::castTensor(mask, ElementType::float32);
    requireType(q, ElementType::float32, "Q");
    if (k.type() != ElementType::float32 || v.type() != ElementType::float32)
      throw KernelError("operand types differ");
    OperandView vq = viewOf(q, permQ_), vk = viewOf(k, permK_), vv = viewOf(v, permV_);
    if (vq.shape.size() < 2 || vk.shape.size() != vq.shape.size() || vv.shape.size() != vq.shape.size())
      throw KernelError("attention operands of ranks " + std::to_string(vq.shape.size()) + ", " +
                        std::to_string(vk.shape.size()) + ", " + std::to_string(vv.shape.size()));
    const std::size_t r = vq.shape.size();
    if (transK_) {
      std::swap(vk.shape[r - 1], vk.shape[r - 2]);
      std::swap(vk.strides[r - 1], vk.strides[r - 2]);
    }
    const std::int64_t t = vq.shape[r - 2], d = vq.shape[r - 1], s = vk.shape[r - 1], dv = vv.shape[r - 1];
    if (vk.shape[r - 2] != d || vv.shape[r - 2] != s)
      throw KernelError("attention operand shapes do not multiply");
    const Shape batch(vq.shape.begin(), vq.shape.end() - 2);
    if (Shape(vk.shape.begin(), vk.shape.end() - 2) != batch ||
        Shape(vv.shape.begin(), vv.shape.end() - 2) != batch)
      return runStepByStep(ctx, q, k, v, mask, half);
    Shape outShape = batch;
    outShape.push_back(t);
    outShape.push_back(dv);
    // mergeHeads: the output is written as [.., T, H, dv] (the heads' transpose folded in).
    const bool merge = mergeHeads_ && batch.size() >= 1;
    if (merge) std::swap(outShape[outShape.size() - 3], outShape[outShape.size() - 2]);
    const std::int64_t heads = merge ? batch.back() : 1;
    Shape full = batch;
    full.push_back(t);
    full.push_back(s);
    // Mask strides over [batch..., T, S] (0 where it broadcasts).
    std::vector<std::int64_t> maskStrides(full.size(), 0);
    if (!mask.isNull()) {
      // A mask that widens the scores' shape is handled the unfused way.
      if (mask.rank() > full.size() || kernels::broadcastShapes(full, mask.shape()) != full)
        return runStepByStep(ctx, q, k, v, mask, half);
      std::int64_t stride = 1;
      for (std::size_t i = mask.rank(); i-- > 0;) {
        const std::size_t o = full.size() - mask.rank() + i;
        maskStrides[o] = mask.dim(i) == 1 ? 0 : stride;
        stride *= mask.dim(i);
      }
    }
    Tensor result = half ? Tensor(ElementType::float32, outShape) : Tensor();
    Tensor& out = half ? result : ctx.output(0, ElementType::float32, outShape);
    float* o = out.data<float>();
    const std::int64_t batches = shapeCount(batch);
    if (batches == 0 || t == 0 || dv == 0) {
      if (half) ctx.setOutput(0, kernels::toFloat16(result));
      return;
    }
    auto offsetOf = [&](const std::vector<std::int64_t>& strides, std::int64_t bi) {
      std::int64_t rem = bi, off = 0;
      for (std::size_t i = batch.size(); i-- > 0;) {
        off += (rem % batch[i]) * strides[i];
        rem /= batch[i];
      }
      return off;
    };
    MatrixView mq{q.data<float>(), t, d, vq.strides[r - 2], vq.strides[r - 1]};
    MatrixView mk{k.data<float>(), d, s, vk.strides[r - 2], vk.strides[r - 1]};
    MatrixView mv{v.data<float>(), s, dv, vv.strides[r - 2], vv.strides[r - 1]};
    if (!kernels::isBlasCompatible(mq) || !kernels::isBlasCompatible(mk) || !kernels::isBlasCompatible(mv))
      return runStepByStep(ctx, q, k, v, mask, half);
    const float* maskData = mask.isNull() ? nullptr : mask.data<float>();
    auto outputAt = [&](std::int64_t bi, std::int64_t t0, std::int64_t& ldo) {
      if (merge) {
        const std::int64_t outer = bi / heads, h = bi % heads;
        ldo = heads * dv;
        return o + ((outer * t + t0) * heads + h) * dv;
      }
      ldo = dv;
      return o + (bi * t + t0) * dv;
    };
    // exp(scores + mask - max) per row of a tile; gives 1 / the row sums, applied to the (much smaller)
    // product with V instead of to the scores. A fully masked row gives zeros.
    auto softmaxTile = [&](float* scores, std::int64_t ld, std::int64_t bi, std::int64_t t0,
                           std::int64_t rows, std::vector<float>& inv) {
      thread_local std::vector<float> maskRow;
      inv.resize(static_cast<std::size_t>(rows));
      const std::int64_t maskBase = maskData ? offsetOf(maskStrides, bi) : 0;
      for (std::int64_t i = 0; i < rows; ++i) {
        const float* m = nullptr;
        if (maskData) {
          m = maskData + maskBase + (t0 + i) * maskStrides[full.size() - 2];
          const std::int64_t ms = maskStrides[full.size() - 1];
          if (ms != 1) {
            maskRow.resize(static_cast<std::size_t>(s));
            for (std::int64_t j = 0; j < s; ++j) maskRow[static_cast<std::size_t>(j)] = m[j * ms];
            m = maskRow.data();
          }
        }
        const float sum = kernels::softmaxExpRow(scores + i * ld, m, static_cast<std::size_t>(s));
        inv[static_cast<std::size_t>(i)] = sum > 0 ? 1.0f / sum : 0.0f;
      }
    };
    const std::size_t limit = ScopedThreadLimit::current();
    const auto threads = static_cast<std::int64_t>(limit ? std::min(limit, ThreadPool::shared().threadCount())
                                                         : ThreadPool::shared().threadCount());
    // Small problems (a decoder step's few rows) run on the calling thread: waking others costs more.
    const double flops = 2.0 * static_cast<double>(batches) * static_cast<double>(t) *
                         static_cast<double>(s) * static_cast<double>(d + dv);
    ScopedThreadLimit serial(flops < 4e6 ? 1 : 0);
    if (t <= kernels::kFewRows && mq.colStride == 1 && (mk.rowStride == 1 || mk.colStride == 1) &&
        (mv.colStride == 1 || mv.rowStride == 1) && d > 0 && s > 0) {
      // A decoder step's few rows: per row the scores as dot products with the keys, then the values summed
      // by their weights; keys and values are read once, in place. Keys and values stored by dimension (a
      // cache of [H, d, S], positions contiguous) are read along their rows as well.
      // The batch entries (heads) of a piece go together, position by position: keys and values whose
      // heads interleave stream through once in order.
      const kernels::KernelLevel level = kernels::kernelLevel();
      parallelFor(batches, 1, [&](std::int64_t begin, std::int64_t end) {
        thread_local std::vector<float> scores, inv, sums;
        thread_local std::vector<const float*> keys, values, rows, weights;
        thread_local std::vector<float*> scoreRows, dsts;
        const std::int64_t n = end - begin;
        const auto un = static_cast<std::size_t>(n);
        scores.resize(un * static_cast<std::size_t>(s));
        sums.resize(un);
        keys.resize(un);
        values.resize(un);
        rows.resize(un);
        weights.resize(un);
        scoreRows.resize(un);
        dsts.resize(un);
        for (std::int64_t b = 0; b < n; ++b) {
          keys[static_cast<std::size_t>(b)] = mk.data + offsetOf(vk.strides, begin + b);
          values[static_cast<std::size_t>(b)] = mv.data + offsetOf(vv.strides, begin + b);
          scoreRows[static_cast<std::size_t>(b)] = scores.data() + b * s;
          weights[static_cast<std::size_t>(b)] = scores.data() + b * s;
        }
        for (std::int64_t i = 0; i < t; ++i) {
          for (std::int64_t b = 0; b < n; ++b) {
            rows[static_cast<std::size_t>(b)] = mq.data + offsetOf(vq.strides, begin + b) + i * mq.rowStride;
            std::int64_t ldo = 0;
            dsts[static_cast<std::size_t>(b)] = outputAt(begin + b, i, ldo);
          }
          if (mk.rowStride == 1)
            kernels::headDots(level, n, keys.data(), s, d, mk.colStride, rows.data(), scoreRows.data());
          else
            for (std::int64_t b = 0; b < n; ++b)
              kernels::rowTimesMatrixAt(level, rows[static_cast<std::size_t>(b)], d,
                                        keys[static_cast<std::size_t>(b)], mk.rowStride, s,
                                        scoreRows[static_cast<std::size_t>(b)]);
          for (std::int64_t b = 0; b < n; ++b) {
            float* row = scoreRows[static_cast<std::size_t>(b)];
            if (alpha_ != 1.0f)
              for (std::int64_t j = 0; j < s; ++j) row[j] *= alpha_;
            softmaxTile(row, s, begin + b, i, 1, inv);
            sums[static_cast<std::size_t>(b)] = inv[0];
          }
          if (mv.colStride == 1)
            kernels::headSums(level, n, weights.data(), s, values.data(), mv.rowStride, dv, dsts.data());
          else
            for (std::int64_t b = 0; b < n; ++b)
              kernels::rowDotsAt(level, values[static_cast<std::size_t>(b)], dv, s, mv.colStride,
                                 weights[static_cast<std::size_t>(b)], dsts[static_cast<std::size_t>(b)]);
          for (std::int64_t b = 0; b < n; ++b)
            for (std::int64_t j = 0; j < dv; ++j)
              dsts[static_cast<std::size_t>(b)][j] *= sums[static_cast<std::size_t>(b)];
        }
      });
      if (half) ctx.setOutput(0, kernels::toFloat16(result));
      return;
    }
    if (kernels::attentionKernelsAvailable() && mq.colStride == 1 && t >= 4 && d > 0 && s > 0) {
      // Own micro-kernel: K and V packed once per batch entry, Q read in place; the scores of a tile of rows
      // (at most 96 x S) stay in the core's cache between the two products.
      const std::int64_t padded = kernels::panelColumns(s), paddedV = kernels::panelColumns(dv);
      // Kept by the calling thread from call to call: fresh pages for every call cost as much as the packing.
      thread_local kernels::PanelVector<float> packed;
      const std::int64_t perBatch = d * padded + s * paddedV;
      packed.resize(static_cast<std::size_t>(batches * perBatch));
      float* base = packed.data();
      // On the matrix unit the keys and values are also split into its tiles once (every tile of queries
      // reads them).
      const bool onUnit = kernels::matrixUnitInUse() && t >= kernels::kMatrixMinRows &&
                          d >= kernels::kMatrixMinDepth && s >= kernels::kMatrixMinDepth;
      thread_local kernels::PanelVector<std::uint16_t> split;
      const std::int64_t splitKeys = onUnit ? kernels::matrixTileValues(d, s) : 0;
      const std::int64_t perBatchSplit = onUnit ? splitKeys + kernels::matrixTileValues(s, dv) : 0;
      if (onUnit) split.resize(static_cast<std::size_t>(batches * perBatchSplit));
      std::uint16_t* splitBase = split.data();
      parallelFor(batches, 1, [&](std::int64_t begin, std::int64_t end) {
        for (std::int64_t bi = begin; bi < end; ++bi) {
          MatrixView kt = mk, vt = mv;
          kt.data += offsetOf(vk.strides, bi);
          vt.data += offsetOf(vv.strides, bi);
          kernels::packPanels(kt, base + bi * perBatch);
          kernels::packPanels(vt, base + bi * perBatch + d * padded);
          if (!onUnit) continue;
          kernels::splitForMatrixUnit(base + bi * perBatch, d, s, splitBase + bi * perBatchSplit);
          kernels::splitForMatrixUnit(base + bi * perBatch + d * padded, s, dv,
                                      splitBase + bi * perBatchSplit + splitKeys);
        }
      });
      const std::int64_t perThread = std::max<std::int64_t>(1, (batches * t) / (4 * threads));
      // Tiles of whole row blocks: 12 rows for the vector kernels, 32 for the matrix unit.
      const std::int64_t tile =
          onUnit ? std::min<std::int64_t>(t, std::clamp<std::int64_t>((perThread + 31) / 32 * 32, 64, 128))
                 : std::min<std::int64_t>(t, std::clamp<std::int64_t>((perThread + 11) / 12 * 12, 24, 96));
      const std::int64_t tiles = (t + tile - 1) / tile;
      parallelFor(batches * tiles, 1, [&](std::int64_t begin, std::int64_t end) {
        thread_local kernels::PanelVector<float> scores;  // rows of whole panels: aligned stores
        thread_local std::vector<float> inv;
        scores.resize(static_cast<std::size_t>(tile * padded));
        for (std::int64_t task = begin; task < end; ++task) {
          const std::int64_t bi = task / tiles, t0 = (task % tiles) * tile, rows = std::min(tile, t - t0);
          MatrixView qt = mq;
          qt.data += offsetOf(vq.strides, bi) + t0 * mq.rowStride;
          qt.rows = rows;
          const float* keys = base + bi * perBatch;
          const bool tileOnUnit = onUnit && rows >= kernels::kMatrixMinRows;
          const std::uint16_t* splitKeysOf = tileOnUnit ? splitBase + bi * perBatchSplit : nullptr;
          if (tileOnUnit)
            kernels::matrixTileProduct(qt, splitKeysOf, padded, nullptr, alpha_, scores.data(), padded);
          else
            kernels::panelProduct(qt, keys, padded, nullptr, alpha_, scores.data(), padded);
          softmaxTile(scores.data(), padded, bi, t0, rows, inv);
          std::int64_t ldo = 0;
          float* dst = outputAt(bi, t0, ldo);
          const MatrixView weights{scores.data(), rows, s, padded, 1};
          if (tileOnUnit)
            kernels::matrixTileProduct(weights, splitKeysOf + splitKeys, dv, inv.data(), 1.0f, dst, ldo);
          else
            kernels::panelProduct(weights, keys + d * padded, dv, inv.data(), 1.0f, dst, ldo);
        }
      });
      if (half) ctx.setOutput(0, kernels::toFloat16(result));
      return;
    }
    // GEMM path (other instruction sets, operands without a unit column stride). Bigger row tiles amortise
    // GEMM's packing of K and V (done once per tile); smaller ones give every thread work. Aim at a few
    // tiles per thread, between 64 and 256 rows.
    const std::int64_t perThread = std::max<std::int64_t>(1, (batches * t) / (3 * threads));
    const std::int64_t tile = std::min<std::int64_t>(t, std::clamp<std::int64_t>(perThread, 64, 256));
    const std::int64_t tiles = (t + tile - 1) / tile;
    parallelFor(batches * tiles, 1, [&](std::int64_t begin, std::int64_t end) {
      thread_local std::vector<float> scores, inv;
      scores.resize(static_cast<std::size_t>(tile * s));
      for (std::int64_t task = begin; task < end; ++task) {
        const std::int64_t bi = task / tiles, t0 = (task % tiles) * tile, rows = std::min(tile, t - t0);
        MatrixView qt = mq, kt = mk, vt = mv;
        qt.data += offsetOf(vq.strides, bi) + t0 * mq.rowStride;
        qt.rows = rows;
        kt.data += offsetOf(vk.strides, bi);
        vt.data += offsetOf(vv.strides, bi);
        kernels::gemm(qt, kt, scores.data(), s, alpha_, 0.0f, false);
        softmaxTile(scores.data(), s, bi, t0, rows, inv);
        MatrixView st{scores.data(), rows, s, s, 1};
        std::int64_t ldo = 0;
        float* dst = outputAt(bi, t0, ldo);
        kernels::gemm(st, vt, dst, ldo, 1.0f, 0.0f, false);
        for (std::int64_t i = 0; i < rows; ++i) {
          const float f = inv[static_cast<std::size_t>(i)];
          float* out = dst + i * ldo;
          for (std::int64_t j = 0; j < dv; ++j) out[j] *= f;
        }
      }
    });
    if (half) ctx.setOutput(0, kernels::toFloat16(result));
  }

 private:
  // The products, mask and softmax one after the other, with full broadcasting: what the unfused nodes
  // would do, for the shapes the tiled path does not cover.
  void runStepByStep(KernelContext& ctx, const Tensor& q, const Tensor& k, const Tensor& v,
                     const Tensor& mask, bool half) const {
    ProductSpec first;
    first.permA = permQ_;
    first.permB = permK_;
    first.transB = transK_;
    first.alpha = alpha_;
    Capture scoresCtx(ctx);
    floatProduct(scoresCtx, q, k, nullptr, 0, first);
    Tensor scores = scoresCtx.result;
    if (!mask.isNull()) {
      Tensor sum =
          ctx.temporary(ElementType::float32, kernels::broadcastShapes(scores.shape(), mask.shape()));
      kernels::BroadcastPlan<2> plan(sum.shape(), {&scores.shape(), &mask.shape()});
      const float* a = scores.data<float>();
      const float* m = mask.data<float>();
      float* o = sum.data<float>();
      plan.forRuns(0, plan.outerCount(),
                   [&](std::int64_t at, const std::array<std::int64_t, 2>& off,
                       const std::array<std::int64_t, 2>& st, std::int64_t len) {
                     for (std::int64_t i = 0; i < len; ++i)
                       o[at + i] = a[off[0] + i * st[0]] + m[off[1] + i * st[1]];
                   });
      scores = sum;
    }
    const std::int64_t cols = scores.shape().back();
    const std::int64_t rows = cols ? scores.count() / cols : 0;
    for (std::int64_t r = 0; r < rows; ++r)
      kernels::softmaxRow(scores.data<float>() + r * cols, static_cast<std::size_t>(cols));
    ProductSpec second;
    second.permB = permV_;
    Capture outCtx(ctx);
    floatProduct(outCtx, scores, v, nullptr, 0, second);
    Tensor result = outCtx.result;
    if (mergeHeads_ && result.rank() == 4) {
      Shape merged{result.dim(0), result.dim(2), result.dim(1), result.dim(3)};
      Tensor t = ctx.temporary(ElementType::float32, merged);
      const std::vector<std::int64_t> strides{result.dim(1) * result.dim(2) * result.dim(3), result.dim(3),
                                              result.dim(2) * result.dim(3), 1};
      kernels::stridedCopy(result.rawData(), t.rawData(), merged, strides, sizeof(float));
      result = t;
    }
    ctx.setOutput(0, half ? kernels::toFloat16(result) : result);
  }

  std::vector<std::int64_t> permQ_, permK_;
  bool transK_;
  std::vector<std::int64_t> permV_;
  float alpha_;
  bool mergeHeads_;
};

}  // namespace

void registerMatMulOperators(OperatorRegistry& r) {
  r.add("MatMul", [](const NodeInfo& n) { return std::make_unique<MatMulKernel>(n, ProductSpec{}, false); });
  r.add("Gemm", [](const NodeInfo& n) {
    return std::make_unique<GemmKernel>(n, n.getInt("transA", 0) != 0, n.getInt("transB", 0) != 0,
                                        n.getFloat("alpha", 1.0f), n.getFloat("beta", 1.0f));
  });
  // FusedMatMul(A, B [, bias [, addend]]): attributes permA, permB (operand = Transpose(input, perm)),
  // transA, transB, alpha, biasScale (the constant bias's factor), activation ("", "relu", "gelu", "silu");
  // the addend (a residual) is added last.
  r.addInDomain("tonwick", "FusedMatMul", [](const NodeInfo& n) {
    ProductSpec spec;
    spec.permA = n.getInts("permA");
    spec.permB = n.getInts("permB");
    spec.transA = n.getInt("transA", 0) != 0;
    spec.transB = n.getInt("transB", 0) != 0;
    spec.alpha = n.getFloat("alpha", 1.0f);
    const std::string act = n.getString("activation", "");
    spec.activation = act == "gelu"   ? Activation::gelu
                      : act == "relu" ? Activation::relu
                      : act == "silu" ? Activation::silu
                                      : Activation::none;
    if (!act.empty() && spec.activation == Activation::none) throw UnsupportedError("activation " + act);
    return std::make_unique<MatMulKernel>(n, spec, true);
  });
  r.addInDomain("tonwick", "Attention", [](const NodeInfo& n) {
    return std::make_unique<AttentionKernel>(n.getInts("permQ"), n.getInts("permK"),
                                             n.getInt("transK", 0) != 0, n.getInts("permV"),
                                             n.getFloat("alpha", 1.0f), n.getInt("mergeHeads", 0) != 0);
  });
}

}  // namespace ml::onnx
