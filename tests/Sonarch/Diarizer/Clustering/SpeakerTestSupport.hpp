#pragma once
// Embeddings with known angles for the speaker registry's tests.

#include <cmath>
#include <cstddef>
#include <vector>

namespace speakertest {

// A 256-value vector: `a` on axis i, `b` on axis j.
inline std::vector<float> vec(std::size_t i, float a = 1.0f, std::size_t j = 1, float b = 0.0f,
                              std::size_t size = 256) {
  std::vector<float> v(size, 0.0f);
  v[i % size] += a;
  v[j % size] += b;
  return v;
}

// Unit vector at `angle` radians from axis i towards axis j.
inline std::vector<float> atAngle(std::size_t i, std::size_t j, double angle) {
  return vec(i, static_cast<float>(std::cos(angle)), j, static_cast<float>(std::sin(angle)));
}

}  // namespace speakertest
