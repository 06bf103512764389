// Add(Mul(a, b), Mul(c, d)) runs as one tonwick.SumOfProducts node for float32 operands, with the same bits
// as the three nodes, for shapes that broadcast every way (a key-value cache update among them), at one and
// three threads; other types keep their nodes.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "Platform/ML/Onnx/Executor.hpp"
#include "Platform/ML/ThreadPool.hpp"
#include "tests/Platform/ML/GraphNodes.hpp"

using namespace ml::onnx;

namespace {

Graph sumOfProducts(const std::array<Shape, 4>& shapes, ElementType type) {
  Graph g;
  g.opsets[""] = 17;
  mltest::addNode(g, "Mul", {"a", "b"}, "ab");
  mltest::addNode(g, "Mul", {"c", "d"}, "cd");
  mltest::addNode(g, "Add", {"ab", "cd"}, "y");
  const char* names[] = {"a", "b", "c", "d"};
  for (std::size_t k = 0; k < 4; ++k) g.inputs.push_back({names[k], {type, shapes[k]}, {}});
  g.outputs.push_back({"y", {type, std::nullopt}, {}});
  return g;
}

std::string shapeText(const Shape& s) {
  std::string t = "[";
  for (auto d : s) t += std::to_string(d) + " ";
  return t + "]";
}

TEST(SumOfProducts, MatchesTheUnfusedNodesBitForBit) {
  // (a, b, c, d): a cache update (cache * (1 - mask) + new * mask), one with two leading entries and rows cut
  // short of a vector, one written the other way round (new * mask + mask' * cache), equal shapes large
  // enough to split over threads, scalars, broadcasts on leading, middle and last dimensions, ranks that
  // differ, an empty one.
  const std::array<Shape, 4> cases[] = {
      {Shape{1, 384, 224}, Shape{1, 1, 224}, Shape{1, 384, 1}, Shape{1, 1, 224}},
      {Shape{2, 7, 19}, Shape{2, 1, 19}, Shape{2, 7, 1}, Shape{2, 1, 19}},
      {Shape{1, 5, 1}, Shape{1, 1, 40}, Shape{1, 1, 40}, Shape{1, 5, 40}},
      {Shape{3, 300, 257}, Shape{3, 300, 257}, Shape{3, 300, 257}, Shape{3, 300, 257}},
      {Shape{}, Shape{5, 7}, Shape{7}, Shape{}},
      {Shape{4, 1, 9}, Shape{1, 6, 1}, Shape{4, 6, 9}, Shape{9}},
      {Shape{2, 3, 1, 5}, Shape{3, 4, 1}, Shape{1}, Shape{2, 1, 4, 5}},
      {Shape{1, 1}, Shape{1}, Shape{1, 1}, Shape{1}},
      {Shape{0, 3}, Shape{3}, Shape{1, 3}, Shape{0, 1}}};
  std::mt19937 rng(43);
  std::normal_distribution<float> dist(0, 1);
  for (const auto& shapes : cases) {
    std::string what;
    for (const auto& s : shapes) what += shapeText(s);
    Executor::Options off;
    off.fuse = false;
    Executor fused(sumOfProducts(shapes, ElementType::float32), "Fused");
    Executor plain(sumOfProducts(shapes, ElementType::float32), "Plain", off);
    const auto ops = fused.plannedOperators();
    EXPECT_EQ(ops, std::vector<std::string>{"tonwick.SumOfProducts"}) << what;
    std::vector<Tensor> in;
    for (const auto& s : shapes) {
      Tensor t(ElementType::float32, s);
      for (std::int64_t i = 0; i < t.count(); ++i) t.data<float>()[i] = dist(rng);
      in.push_back(t);
    }
    const Tensor want = plain.run(in)[0];
    for (std::size_t threads : {1u, 3u}) {
      ml::ScopedThreadLimit limit(threads);
      const Tensor got = fused.run(in)[0];
      ASSERT_EQ(got.shape(), want.shape()) << what;
      EXPECT_EQ(std::memcmp(got.rawData(), want.rawData(), want.byteSize()), 0)
          << what << ", " << threads << " threads";
    }
  }
}

TEST(SumOfProducts, OtherTypesAndSharedProductsKeepTheirNodes) {
  const std::array<Shape, 4> shapes{Shape{2, 3}, Shape{3}, Shape{2, 3}, Shape{1}};
  for (ElementType type : {ElementType::int64, ElementType::float16}) {
    Executor e(sumOfProducts(shapes, type), "Typed");
    const auto ops = e.plannedOperators();
    EXPECT_EQ(std::count(ops.begin(), ops.end(), "tonwick.SumOfProducts"), 0) << elementTypeName(type);
  }
  // A product that is also a graph output is still computed on its own.
  Graph g = sumOfProducts(shapes, ElementType::float32);
  g.outputs.push_back({"ab", {ElementType::float32, std::nullopt}, {}});
  Executor e(std::move(g), "Shared");
  const auto ops = e.plannedOperators();
  EXPECT_EQ(std::count(ops.begin(), ops.end(), "tonwick.SumOfProducts"), 0);
}

}  // namespace
