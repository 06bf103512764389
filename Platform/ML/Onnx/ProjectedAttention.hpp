#pragma once
// Attention over projections of one long sequence, computed without the projections (see
// Ops/ProjectedAttention.cpp for the kernel and the algebra).
//
//   keys = Reshape(A Wk) to [1, S, H, d], values = Reshape(A Wv + bv) likewise, read only by a
//   tonwick.Attention without a mask, or by the unfused product -> Softmax -> product whose weights other
//   nodes read too (alignment heads)
//   => tonwick.ProjectedAttention(Q, A, Wk, Wv, bv) [with the weights as a second output]
//
// A decoder step's cross-attention: a query row or a few against the 1500 positions of the encoder output.
// The S x D x D projections of every layer no longer run, neither once per window nor, with nothing kept
// between runs, at every step; the step reads A (shared by all layers) instead of every layer's keys and
// values.

#include <map>
#include <set>
#include <string>
#include <vector>

#include "Platform/ML/Onnx/Operator.hpp"

namespace ml::onnx {

// Rewrites `nodes` (planned, fused, in topological order) in place; returns the number of rewrites.
int fuseProjectedAttention(std::vector<NodeInfo>& nodes,
                           const std::map<std::string, Tensor, std::less<>>& constants,
                           const std::set<std::string, std::less<>>& keep);

}  // namespace ml::onnx
