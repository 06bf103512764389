#pragma once
// Reference data written by tools/modelgen beside each generated bundle (<Name>.reference/reference.json and
// raw little-endian arrays): named inputs and the outputs PyTorch computed for them.

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "Platform/Foundation/Json.hpp"
#include "Platform/ML/MultiArray.hpp"

namespace numerics {

using NamedArrays = std::vector<std::pair<std::string, ml::MultiArray>>;

struct ReferenceCase {
  std::string name;
  NamedArrays inputs;
  NamedArrays outputs;
  foundation::Json extra;  // the case's other keys (e.g. "position")

  const ml::MultiArray& input(const std::string& feature) const;
  const ml::MultiArray& output(const std::string& feature) const;
};

struct ReferenceSet {
  std::filesystem::path bundle;  // the .mlmodelc folder the cases belong to
  std::vector<ReferenceCase> cases;
  foundation::Json manifest;
};

// Reads <dir>/reference.json and its arrays. Throws std::runtime_error naming the file at fault.
ReferenceSet loadReference(const std::filesystem::path& dir);

// Largest absolute difference over the largest magnitude of the expected values (0 when both are all zero);
// arrays of different shapes give infinity. NaN anywhere in `actual` gives NaN.
double relativeError(const ml::MultiArray& actual, const ml::MultiArray& expected);

// Where the generated bundles are in the build tree.
std::filesystem::path modelgenDirectory();

}  // namespace numerics
