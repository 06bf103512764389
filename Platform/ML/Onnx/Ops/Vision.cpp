// NonMaxSuppression, RoiAlign and GridSample (float32).

#include <algorithm>
#include <cmath>
#include <numeric>
#include <string>
#include <vector>

#include "Platform/ML/Onnx/Operator.hpp"

namespace ml::onnx {
namespace {

class NonMaxSuppressionKernel final : public Kernel {
 public:
  explicit NonMaxSuppressionKernel(bool centerPoint) : center_(centerPoint) {}
  void run(KernelContext& ctx) const override {
    const Tensor& boxes = ctx.input(0);
    const Tensor& scores = ctx.input(1);
    requireType(boxes, ElementType::float32, "boxes");
    requireType(scores, ElementType::float32, "scores");
    if (boxes.rank() != 3 || boxes.dim(2) != 4 || scores.rank() != 3 || scores.dim(0) != boxes.dim(0) ||
        scores.dim(2) != boxes.dim(1))
      throw KernelError("boxes must be [batches, boxes, 4] and scores [batches, classes, boxes]");
    // With no third input the limit is 0. The batch loop below then runs no batch and the output
    // is [0, 3]. Otherwise the limit caps the boxes kept per batch and class, not in total.
    const std::int64_t limit = ctx.hasInput(2) ? ctx.input(2).valueAsInt64(0) : 0;
    // With no fourth input the threshold is 0, so a candidate overlapping any kept box by a
    // positive area is suppressed.
    const double iouThreshold = ctx.hasInput(3) ? ctx.input(3).valueAsDouble(0) : 0.0;
    const bool hasScoreThreshold = ctx.hasInput(4);
    const double scoreThreshold = hasScoreThreshold ? ctx.input(4).valueAsDouble(0) : 0.0;
    const std::int64_t batches = boxes.dim(0), count = boxes.dim(1), classes = scores.dim(1);
    std::vector<std::int64_t> selected;  // (batch, class, box) triples
    for (std::int64_t b = 0; b < batches && limit > 0; ++b)
      for (std::int64_t c = 0; c < classes; ++c) {
        const float* s = scores.data<float>() + (b * classes + c) * count;
        std::vector<std::int64_t> order;
        for (std::int64_t i = 0; i < count; ++i)
          if (!hasScoreThreshold || s[i] > scoreThreshold) order.push_back(i);
        // Candidates go by descending score. The sort is stable, so equal scores keep the lower
        // box index first, which makes the selection repeatable.
        std::stable_sort(order.begin(), order.end(), [&](auto x, auto y) { return s[x] > s[y]; });
        std::vector<std::int64_t> kept;
        for (auto i : order) {
          if (static_cast<std::int64_t>(kept.size()) >= limit) break;
          bool suppressed = false;
          // A candidate is tested only against boxes already kept. A suppressed box therefore
          // never suppresses a later one.
          for (auto k : kept)
            if (iou(boxes.data<float>() + (b * count + i) * 4, boxes.data<float>() + (b * count + k) * 4) >
                iouThreshold) {
              suppressed = true;
              break;
            }
          if (!suppressed) kept.push_back(i);
        }
        // Triples are appended flat in batch, class, then score order. The output row count below
        // is their number divided by 3.
        for (auto k : kept) selected.insert(selected.end(), {b, c, k});
      }
    Tensor& y = ctx.output(0, ElementType::int64, {static_cast<std::int64_t>(selected.size() / 3), 3});
    std::copy(selected.begin(), selected.end(), y.data<std::int64_t>());
  }

 private:
  // Intersection over union of two boxes. With center_ set a box reads [x center, y center, width,
  // height]; otherwise it reads two corners as [y1, x1, y2, x2] in either order, put in order by
  // min and max. Example: corners (0,0,2,2) and (1,1,3,3) have areas 4 and 4 and intersection 1,
  // giving 1 / (4 + 4 - 1) ≈ 0.143.
  double iou(const float* a, const float* b) const {
    auto corners = [&](const float* p, double& y1, double& x1, double& y2, double& x2) {
      if (center_) {
        x1 = p[0] - p[2] / 2.0, x2 = p[0] + p[2] / 2.0, y1 = p[1] - p[3] / 2.0, y2 = p[1] + p[3] / 2.0;
      } else {
        y1 = std::min(p[0], p[2]), y2 = std::max(p[0], p[2]), x1 = std::min(p[1], p[3]),
        x2 = std::max(p[1], p[3]);
      }
    };
    double ay1, ax1, ay2, ax2, by1, bx1, by2, bx2;
    corners(a, ay1, ax1, ay2, ax2);
    corners(b, by1, bx1, by2, bx2);
    const double areaA = (ay2 - ay1) * (ax2 - ax1), areaB = (by2 - by1) * (bx2 - bx1);
    // A box with zero or negative area overlaps nothing. This also keeps two empty boxes from
    // dividing zero by zero.
    if (areaA <= 0 || areaB <= 0) return 0;
    const double h = std::max(0.0, std::min(ay2, by2) - std::max(ay1, by1));
    const double w = std::max(0.0, std::min(ax2, bx2) - std::max(ax1, bx1));
    const double inter = h * w;
    return inter / (areaA + areaB - inter);
  }
  bool center_;
};

class RoiAlignKernel final : public Kernel {
 public:
  // halfPixel_ is only set from opset 16 on, and only for half_pixel mode. Otherwise the
  // coordinate offset is 0 and each region is at least one pixel wide and high.
  explicit RoiAlignKernel(const NodeInfo& n)
      : max_(n.getString("mode", "avg") == "max"),
        height_(n.getInt("output_height", 1)),
        width_(n.getInt("output_width", 1)),
        sampling_(n.getInt("sampling_ratio", 0)),
        scale_(n.getFloat("spatial_scale", 1.0f)),
        halfPixel_(n.opset >= 16 &&
                   n.getString("coordinate_transformation_mode", "half_pixel") == "half_pixel") {
    // max_ holds only whether mode is "max", so the mode is read again here to reject anything
    // other than avg or max.
    const std::string mode = n.getString("mode", "avg");
    if (mode != "avg" && mode != "max") throw UnsupportedError("attribute mode=" + mode);
    if (height_ <= 0 || width_ <= 0) throw KernelError("output sizes must be positive");
  }
  void run(KernelContext& ctx) const override {
    const Tensor& x = ctx.input(0);
    const Tensor& rois = ctx.input(1);
    const Tensor& batchIndices = ctx.input(2);
    requireType(x, ElementType::float32, "X");
    requireType(rois, ElementType::float32, "rois");
    if (x.rank() != 4 || rois.rank() != 2 || rois.dim(1) != 4 || batchIndices.count() != rois.dim(0))
      throw KernelError("X must be [N, C, H, W], rois [R, 4] and batch_indices [R]");
    const std::int64_t channels = x.dim(1), H = x.dim(2), W = x.dim(3), R = rois.dim(0);
    Tensor& y = ctx.output(0, ElementType::float32, {R, channels, height_, width_});
    const double offset = halfPixel_ ? 0.5 : 0.0;
    for (std::int64_t r = 0; r < R; ++r) {
      const float* roi = rois.data<float>() + r * 4;
      const std::int64_t b = batchIndices.valueAsInt64(r);
      if (b < 0 || b >= x.dim(0)) throw KernelError("batch index out of range");
      // Each roi reads [x1, y1, x2, y2], scaled by spatial_scale, then shifted by the offset.
      // Example: x1 = 10 and x2 = 30 with scale 0.5 and half-pixel give x0 = 4.5 and roiW = 10.
      const double x0 = roi[0] * scale_ - offset, y0 = roi[1] * scale_ - offset;
      double roiW = roi[2] * scale_ - offset - x0, roiH = roi[3] * scale_ - offset - y0;
      if (!halfPixel_) roiW = std::max(roiW, 1.0), roiH = std::max(roiH, 1.0);
      const double binH = roiH / static_cast<double>(height_), binW = roiW / static_cast<double>(width_);
      // With sampling_ ratio 0 the grid adapts to the bin size. Example: roiH 10 over height_ 7
      // gives ceil(1.43) = 2 sample rows per bin. An empty or inverted region gives 0 or fewer,
      // and then no sample runs.
      const std::int64_t gridH =
          sampling_ > 0 ? sampling_
                        : static_cast<std::int64_t>(std::ceil(roiH / static_cast<double>(height_)));
      const std::int64_t gridW =
          sampling_ > 0 ? sampling_
                        : static_cast<std::int64_t>(std::ceil(roiW / static_cast<double>(width_)));
      // The divisor is at least 1, so an empty sampling grid averages to 0 instead of dividing by
      // zero.
      const double samples = static_cast<double>(std::max<std::int64_t>(gridH * gridW, 1));
      for (std::int64_t c = 0; c < channels; ++c) {
        const float* plane = x.data<float>() + (b * channels + c) * H * W;
        for (std::int64_t ph = 0; ph < height_; ++ph)
          for (std::int64_t pw = 0; pw < width_; ++pw) {
            double result = 0;
            bool first = true;
            for (std::int64_t iy = 0; iy < gridH; ++iy)
              for (std::int64_t ix = 0; ix < gridW; ++ix) {
                // Samples sit at the centres of gridH equal steps within a bin. Example: binH 2
                // and gridH 2 place them 0.5 and 1.5 into the bin.
                double yy = y0 + static_cast<double>(ph) * binH +
                            (static_cast<double>(iy) + 0.5) * binH / static_cast<double>(gridH);
                double xx = x0 + static_cast<double>(pw) * binW +
                            (static_cast<double>(ix) + 0.5) * binW / static_cast<double>(gridW);
                double w[4] = {0, 0, 0, 0};
                std::int64_t at[4] = {0, 0, 0, 0};
                // A sample more than one pixel outside the plane keeps all four weights at 0 and
                // indices at 0. It then adds 0 to an average and offers 0 to a maximum, while
                // still counting in samples.
                if (!(yy < -1.0 || yy > static_cast<double>(H) || xx < -1.0 || xx > static_cast<double>(W))) {
                  // Coordinates in [-1, 0) are pulled to 0, so they read the first row or column.
                  yy = std::max(yy, 0.0), xx = std::max(xx, 0.0);
                  auto low = static_cast<std::int64_t>(yy), left = static_cast<std::int64_t>(xx);
                  std::int64_t high, right;
                  // On or past the last row, both taps point at row H - 1 with fraction 0, so that
                  // row takes the whole weight. Columns are handled the same way below.
                  if (low >= H - 1)
                    high = low = H - 1, yy = static_cast<double>(low);
                  else
                    high = low + 1;
                  if (left >= W - 1)
                    right = left = W - 1, xx = static_cast<double>(left);
                  else
                    right = left + 1;
                  const double ly = yy - static_cast<double>(low), lx = xx - static_cast<double>(left);
                  const double hy = 1 - ly, hx = 1 - lx;
                  w[0] = hy * hx, w[1] = hy * lx, w[2] = ly * hx, w[3] = ly * lx;
                  at[0] = low * W + left, at[1] = low * W + right, at[2] = high * W + left,
                  at[3] = high * W + right;
                }
                // Max mode keeps the largest of the four weighted corner values, then the largest
                // over all samples of the bin. first makes the first sample start the maximum.
                if (max_) {
                  double v = w[0] * plane[at[0]];
                  for (int k = 1; k < 4; ++k) v = std::max(v, w[k] * plane[at[k]]);
                  result = first ? v : std::max(result, v);
                } else {
                  for (int k = 0; k < 4; ++k) result += w[k] * plane[at[k]];
                }
                first = false;
              }
            // Avg mode divides by the full grid count, out-of-range samples included.
            y.data<float>()[((r * channels + c) * height_ + ph) * width_ + pw] =
                static_cast<float>(max_ ? result : result / samples);
          }
      }
    }
  }

 private:
  bool max_;
  std::int64_t height_, width_, sampling_;
  double scale_;
  bool halfPixel_;
};

enum class GridMode { bilinear, nearest, bicubic };
enum class GridPadding { zeros, border, reflection };

class GridSampleKernel final : public Kernel {
 public:
  // "linear" and "cubic" are accepted as spellings of bilinear and bicubic.
  explicit GridSampleKernel(const NodeInfo& n) : alignCorners_(n.getInt("align_corners", 0) != 0) {
    const std::string mode = n.getString("mode", "bilinear"), padding = n.getString("padding_mode", "zeros");
    if (mode == "bilinear" || mode == "linear")
      mode_ = GridMode::bilinear;
    else if (mode == "nearest")
      mode_ = GridMode::nearest;
    else if (mode == "bicubic" || mode == "cubic")
      mode_ = GridMode::bicubic;
    else
      throw UnsupportedError("attribute mode=" + mode);
    if (padding == "zeros")
      padding_ = GridPadding::zeros;
    else if (padding == "border")
      padding_ = GridPadding::border;
    else if (padding == "reflection")
      padding_ = GridPadding::reflection;
    else
      throw UnsupportedError("attribute padding_mode=" + padding);
  }
  void run(KernelContext& ctx) const override {
    const Tensor& x = ctx.input(0);
    const Tensor& grid = ctx.input(1);
    requireType(x, ElementType::float32, "X");
    requireType(grid, ElementType::float32, "grid");
    if (x.rank() != 4 || grid.rank() != 4 || grid.dim(3) != 2 || grid.dim(0) != x.dim(0))
      throw UnsupportedError("grids other than [N, H, W, 2] over [N, C, H, W]");
    const std::int64_t N = x.dim(0), C = x.dim(1), H = x.dim(2), W = x.dim(3), Ho = grid.dim(1),
                       Wo = grid.dim(2);
    Tensor& y = ctx.output(0, ElementType::float32, {N, C, Ho, Wo});
    for (std::int64_t n = 0; n < N; ++n)
      for (std::int64_t c = 0; c < C; ++c) {
        const float* plane = x.data<float>() + (n * C + c) * H * W;
        // Under border or reflection padding, each tap index is first brought into the plane by
        // bound. Under zeros padding, a tap outside the plane reads 0.
        auto pixel = [&](std::int64_t row, std::int64_t col) -> double {
          if (padding_ != GridPadding::zeros) {
            row = static_cast<std::int64_t>(bound(static_cast<double>(row), H));
            col = static_cast<std::int64_t>(bound(static_cast<double>(col), W));
          }
          if (row < 0 || row >= H || col < 0 || col >= W) return 0.0;
          return plane[row * W + col];
        };
        for (std::int64_t i = 0; i < Ho * Wo; ++i) {
          const float* g = grid.data<float>() + (n * Ho * Wo + i) * 2;
          // Grid values in [-1, 1] become pixel coordinates. With align_corners, -1 and 1 are the
          // centres of the edge pixels (0 and s - 1); without it, they are the outer edges (-0.5
          // and s - 0.5). Example: W = 4 and g = 0 give 1.5 either way.
          double gx = unnormalize(g[0], W), gy = unnormalize(g[1], H);
          double v;
          // Bicubic does not bound the coordinate itself. Each of the 16 taps at offsets -1..2 is
          // bounded separately inside pixel.
          if (mode_ == GridMode::bicubic) {
            const double fx = std::floor(gx), fy = std::floor(gy);
            const double tx = gx - fx, ty = gy - fy;
            double cx[4], cy[4];
            cubic(tx, cx), cubic(ty, cy);
            v = 0;
            for (int r = 0; r < 4; ++r)
              for (int q = 0; q < 4; ++q)
                v += cy[r] * cx[q] *
                     pixel(static_cast<std::int64_t>(fy) - 1 + r, static_cast<std::int64_t>(fx) - 1 + q);
          } else {
            // Bilinear and nearest bound the coordinate first. pixel then also bounds tap x0 + 1
            // when x0 already sits at the last column.
            if (padding_ != GridPadding::zeros) gx = bound(gx, W), gy = bound(gy, H);
            if (mode_ == GridMode::nearest) {
              // nearbyint follows the current rounding mode; under the default mode halves go to
              // even, so 1.5 and 2.5 both give 2.
              v = pixel(static_cast<std::int64_t>(std::nearbyint(gy)),
                        static_cast<std::int64_t>(std::nearbyint(gx)));
            } else {
              const double fx = std::floor(gx), fy = std::floor(gy);
              const double lx = gx - fx, ly = gy - fy;
              const auto x0 = static_cast<std::int64_t>(fx), y0 = static_cast<std::int64_t>(fy);
              v = (1 - ly) * ((1 - lx) * pixel(y0, x0) + lx * pixel(y0, x0 + 1)) +
                  ly * ((1 - lx) * pixel(y0 + 1, x0) + lx * pixel(y0 + 1, x0 + 1));
            }
          }
          y.data<float>()[(n * C + c) * Ho * Wo + i] = static_cast<float>(v);
        }
      }
  }

 private:
  double unnormalize(double v, std::int64_t size) const {
    const double s = static_cast<double>(size);
    return alignCorners_ ? (v + 1) / 2 * (s - 1) : ((v + 1) * s - 1) / 2;
  }
  // A coordinate brought inside the image by the padding mode (border: clamped; reflection: mirrored at
  // the image's edges, then clamped).
  double bound(double v, std::int64_t size) const {
    const double s = static_cast<double>(size);
    // Reflection mirrors v across the edges low and high until it falls inside; an odd number of
    // flips counts back from high. Example with s = 4, no align: low -0.5, high 3.5, span 4. v =
    // -1.5 maps to 0.5, and v = 5 (d 5.5, one flip, extra 1.5) maps to 2.
    if (padding_ == GridPadding::reflection) {
      const double low = alignCorners_ ? 0.0 : -0.5, high = alignCorners_ ? s - 1 : s - 0.5;
      const double span = high - low;
      // A one-pixel axis with align_corners has no span, so every coordinate maps to 0.
      if (span <= 0) return 0.0;
      double d = std::fabs(v - low);
      const double extra = std::fmod(d, span);
      const auto flips = static_cast<std::int64_t>(std::floor(d / span));
      v = flips % 2 == 0 ? low + extra : high - extra;
    }
    // The final clamp also covers border padding and reflected values between -0.5 and 0 or
    // between s - 1 and s - 0.5.
    return std::clamp(v, 0.0, s - 1);
  }
  // Weights of a cubic convolution with A = -0.75 for taps at offsets -1, 0, 1 and 2 from floor.
  // Example: t = 0 gives weights 0, 1, 0, 0, so a grid point on a pixel returns that pixel
  // exactly.
  static void cubic(double t, double* c) {
    constexpr double A = -0.75;
    auto near = [](double d) { return ((A + 2) * d - (A + 3)) * d * d + 1; };
    auto far = [](double d) { return ((A * d - 5 * A) * d + 8 * A) * d - 4 * A; };
    c[0] = far(t + 1), c[1] = near(t), c[2] = near(1 - t), c[3] = far(2 - t);
  }

  bool alignCorners_;
  // These defaults are always overwritten by the constructor, which throws on any other name.
  GridMode mode_ = GridMode::bilinear;
  GridPadding padding_ = GridPadding::zeros;
};

}  // namespace

// center_point_box is read here and passed to the kernel as a flag. The trailing numbers match the
// opsets in which ONNX introduced each operator.
void registerVisionOperators(OperatorRegistry& r) {
  r.add(
      "NonMaxSuppression",
      [](const NodeInfo& n) {
        return std::make_unique<NonMaxSuppressionKernel>(n.getInt("center_point_box", 0) != 0);
      },
      10);
  r.add(
      "RoiAlign", [](const NodeInfo& n) { return std::make_unique<RoiAlignKernel>(n); }, 10);
  r.add(
      "GridSample", [](const NodeInfo& n) { return std::make_unique<GridSampleKernel>(n); }, 16);
}

}  // namespace ml::onnx
