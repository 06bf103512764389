#include "Platform/ML/Onnx/Kernels/Winograd.hpp"

#include <algorithm>
#include <vector>

#include "Platform/ML/Onnx/Kernels/AttentionKernels.hpp"
#include "Platform/ML/ThreadPool.hpp"

namespace ml::onnx::kernels {
namespace {

constexpr std::int64_t kPanel = 32;
// Transformed patches and products of one group of blocks, in floats (1 MB: they stay in the core's cache).
constexpr std::int64_t kGroupFloats = std::int64_t{1} << 18;

// The part of a group of blocks that lies in one row of blocks.
struct Segment {
  std::int64_t ty, tx0, tx1, first;  // block row, block columns [tx0, tx1), index of tx0's block in the group
};

// U = G g G^T for every filter, G = [1 0 0; 1/2 1/2 1/2; 1/2 -1/2 1/2; 0 0 1], as 16 matrices [M, C].
void transformFilters(const float* w, std::int64_t outChannels, std::int64_t inChannels,
                      std::vector<float>& u) {
  u.resize(static_cast<std::size_t>(16 * outChannels * inChannels));
  const std::int64_t plane = outChannels * inChannels;
  for (std::int64_t m = 0; m < outChannels; ++m)
    for (std::int64_t c = 0; c < inChannels; ++c) {
      const float* g = w + (m * inChannels + c) * 9;
      double gg[4][3];
      for (int j = 0; j < 3; ++j) {
        const double a = g[j], b = g[3 + j], d = g[6 + j];
        gg[0][j] = a;
        gg[1][j] = 0.5 * (a + b + d);
        gg[2][j] = 0.5 * (a - b + d);
        gg[3][j] = d;
      }
      for (int i = 0; i < 4; ++i) {
        const double a = gg[i][0], b = gg[i][1], d = gg[i][2];
        const double row[4] = {a, 0.5 * (a + b + d), 0.5 * (a - b + d), d};
        for (int j = 0; j < 4; ++j)
          u[static_cast<std::size_t>((4 * i + j) * plane + m * inChannels + c)] = static_cast<float>(row[j]);
      }
    }
}

}  // namespace

bool winogradWorthwhile(std::int64_t inChannels, std::int64_t outChannels, std::int64_t outPositions) {
  return panelProductsFast() && inChannels >= 16 && outChannels >= 16 && outPositions >= 64;
}

std::vector<float> winogradFilters(const float* w, std::int64_t outChannels, std::int64_t inChannels) {
  std::vector<float> u;
  transformFilters(w, outChannels, inChannels, u);
  return u;
}

void winogradConvolution(const WinogradGeometry& g, const float* x, const float* w, const float* filters,
                         const float* bias, const WinogradFinish& finish, float* y) {
  const std::int64_t C = g.inChannels, M = g.outChannels;
  const std::int64_t th = (g.outH + 1) / 2, tw = (g.outW + 1) / 2, blocks = th * tw;
  if (blocks == 0 || M == 0) return;
  thread_local std::vector<float> made;  // the calling thread's, kept from call to call
  if (!filters) {
    transformFilters(w, M, C, made);
    filters = made.data();
  }
  const float* u = filters;
  const std::int64_t group =
      std::clamp<std::int64_t>(kGroupFloats / (16 * (C + M)) / kPanel * kPanel, kPanel, panelColumns(blocks));
  const std::int64_t groups = (blocks + group - 1) / group;
  const std::int64_t inPlane = g.inH * g.inW, outPlane = g.outH * g.outW;

  parallelFor(g.batch * groups, 1, [&](std::int64_t begin, std::int64_t end) {
    thread_local PanelVector<float> v;
    thread_local std::vector<float> products, rows;
    thread_local std::vector<Segment> segments;
    for (std::int64_t job = begin; job < end; ++job) {
      const std::int64_t n = job / groups, b0 = job % groups * group, b1 = std::min(blocks, b0 + group);
      const std::int64_t nb = b1 - b0, nbp = panelColumns(nb);
      v.resize(static_cast<std::size_t>(16 * C * nbp));
      products.resize(static_cast<std::size_t>(16 * M * nb));
      segments.clear();
      for (std::int64_t b = b0; b < b1;) {
        const std::int64_t ty = b / tw, tx0 = b % tw, tx1 = std::min(tw, tx0 + (b1 - b));
        segments.push_back({ty, tx0, tx1, b - b0});
        b += tx1 - tx0;
      }
      // Input patches: V = B^T d B, B^T = [1 0 -1 0; 0 1 1 0; 0 -1 1 0; 0 1 0 -1], the vertical half over
      // whole rows first. V_e holds (c, block) at its panel's place.
      const std::int64_t lastPanelLanes = nb % kPanel;
      if (lastPanelLanes != 0)
        for (std::int64_t e = 0; e < 16; ++e) {
          float* panel = v.data() + e * C * nbp + nb / kPanel * C * kPanel;
          for (std::int64_t c = 0; c < C; ++c)
            std::fill(panel + c * kPanel + lastPanelLanes, panel + (c + 1) * kPanel, 0.0f);
        }
      for (std::int64_t c = 0; c < C; ++c) {
        const float* xc = x + (n * C + c) * inPlane;
        for (const Segment& s : segments) {
          const std::int64_t count = s.tx1 - s.tx0, width = 2 * count + 2;
          const std::int64_t iy0 = 2 * s.ty - g.padTop, ix0 = 2 * s.tx0 - g.padLeft;
          rows.resize(static_cast<std::size_t>(8 * width));
          // The four input rows: read in place where they lie inside the input, else copied with zeros.
          const float* d[4];
          for (std::int64_t k = 0; k < 4; ++k) {
            const std::int64_t iy = iy0 + k;
            if (iy >= 0 && iy < g.inH && ix0 >= 0 && ix0 + width <= g.inW) {
              d[k] = xc + iy * g.inW + ix0;
              continue;
            }
            float* row = rows.data() + k * width;
            d[k] = row;
            if (iy < 0 || iy >= g.inH) {
              std::fill(row, row + width, 0.0f);
              continue;
            }
            const std::int64_t lo = std::clamp<std::int64_t>(-ix0, 0, width);
            const std::int64_t hi = std::clamp<std::int64_t>(g.inW - ix0, lo, width);
            std::fill(row, row + lo, 0.0f);
            std::copy(xc + iy * g.inW + ix0 + lo, xc + iy * g.inW + ix0 + hi, row + lo);
            std::fill(row + hi, row + width, 0.0f);
          }
          float* t = rows.data() + 4 * width;  // their vertical transforms
          const float *r0 = d[0], *r1 = d[1], *r2 = d[2], *r3 = d[3];
          for (std::int64_t j = 0; j < width; ++j) {
            t[j] = r0[j] - r2[j];
            t[width + j] = r1[j] + r2[j];
            t[2 * width + j] = r2[j] - r1[j];
            t[3 * width + j] = r1[j] - r3[j];
          }
          // Horizontal half, a run of blocks within one panel at a time (consecutive lanes).
          for (std::int64_t j0 = 0; j0 < count;) {
            const std::int64_t b = s.first + j0, lane = b % kPanel;
            const std::int64_t run = std::min(count - j0, kPanel - lane);
            const std::int64_t at = b / kPanel * C * kPanel + c * kPanel + lane;
            for (std::int64_t i = 0; i < 4; ++i) {
              const float* ti = t + i * width + 2 * j0;
              float* u0 = v.data() + (4 * i) * C * nbp + at;
              float* u1 = u0 + C * nbp;
              float* u2 = u1 + C * nbp;
              float* u3 = u2 + C * nbp;
              for (std::int64_t j = 0; j < run; ++j) {
                const float a0 = ti[2 * j], a1 = ti[2 * j + 1], a2 = ti[2 * j + 2], a3 = ti[2 * j + 3];
                u0[j] = a0 - a2;
                u1[j] = a1 + a2;
                u2[j] = a2 - a1;
                u3[j] = a1 - a3;
              }
            }
            j0 += run;
          }
        }
      }
      // The 16 products, [M, C] by [C, blocks].
      for (std::int64_t e = 0; e < 16; ++e)
        panelProduct(MatrixView{u + e * M * C, M, C, C, 1}, v.data() + e * C * nbp, nb, 1.0f, nullptr,
                     products.data() + e * M * nb, nb, {});
      // Outputs: A^T m A, A^T = [1 1 1 0; 0 1 -1 -1], over a row of blocks at a time: the vertical half
      // into four rows per block column, the horizontal half into the two output rows, then the bias, the
      // residual and the ReLU.
      const std::int64_t stride = M * nb;
      for (std::int64_t m = 0; m < M; ++m) {
        const float b = bias ? bias[m] : 0.0f;
        const float* pm = products.data() + m * nb;
        const std::int64_t offset = (n * M + m) * outPlane;
        for (const Segment& s : segments) {
          const std::int64_t count = s.tx1 - s.tx0;
          rows.resize(static_cast<std::size_t>(12 * count));
          float* p = rows.data();  // p[(2 * row + ...) * count]: 8 rows of vertical sums, then 4 outputs
          for (int col = 0; col < 4; ++col) {
            const float* m0 = pm + col * stride + s.first;
            const float* m1 = m0 + 4 * stride;
            const float* m2 = m0 + 8 * stride;
            const float* m3 = m0 + 12 * stride;
            float* top = p + col * count;
            float* bottom = p + (4 + col) * count;
            for (std::int64_t j = 0; j < count; ++j) {
              top[j] = m0[j] + m1[j] + m2[j];
              bottom[j] = m1[j] - m2[j] - m3[j];
            }
          }
          const std::int64_t oy = 2 * s.ty, ox0 = 2 * s.tx0;
          const std::int64_t span = std::min(g.outW, 2 * s.tx1) - ox0;
          for (std::int64_t row = 0; row < 2 && oy + row < g.outH; ++row) {
            const float* q0 = p + 4 * row * count;
            const float* q1 = q0 + count;
            const float* q2 = q1 + count;
            const float* q3 = q2 + count;
            float* even = p + 8 * count;
            float* odd = even + count;
            for (std::int64_t j = 0; j < count; ++j) {
              even[j] = q0[j] + q1[j] + q2[j] + b;
              odd[j] = q1[j] - q2[j] - q3[j] + b;
            }
            float* out = y + offset + (oy + row) * g.outW + ox0;
            for (std::int64_t j = 0; j < span / 2; ++j) {
              out[2 * j] = even[j];
              out[2 * j + 1] = odd[j];
            }
            if (span % 2 != 0) out[span - 1] = even[span / 2];
            if (finish.addend) {
              const float* add = finish.addend + offset + (oy + row) * g.outW + ox0;
              for (std::int64_t i = 0; i < span; ++i) out[i] += add[i];
            }
            if (finish.relu)
              for (std::int64_t i = 0; i < span; ++i) out[i] = std::max(out[i], 0.0f);
          }
        }
      }
    }
  });
}

}  // namespace ml::onnx::kernels
