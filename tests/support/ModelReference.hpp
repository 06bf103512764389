#pragma once
// The reference runs tools/modelgen writes beside a generated model: <Name>.reference/reference.json lists
// cases, each with named input and output arrays stored as little-endian files. Tests feed the inputs to our
// runtime and compare with the outputs PyTorch (or NumPy) computed.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "Platform/Foundation/FileSystem.hpp"
#include "Platform/Foundation/Json.hpp"
#include "Platform/ML/MultiArray.hpp"

namespace testsupport {

// One array of a reference case, as a dense multi-array of its stored type.
inline ml::MultiArray readReferenceArray(const std::filesystem::path& folder, const foundation::Json& entry) {
  std::vector<std::int64_t> shape;
  for (const auto& d : entry.at("shape")) shape.push_back(d.get<std::int64_t>());
  const std::string type = entry.at("dataType").get<std::string>();
  const auto dataType = type == "Float16" ? ml::DataType::Float16
                        : type == "Int32" ? ml::DataType::Int32
                                          : ml::DataType::Float32;
  ml::MultiArray array(shape, dataType);
  const std::string bytes = foundation::readFile(folder / entry.at("file").get<std::string>());
  EXPECT_EQ(bytes.size(), static_cast<std::size_t>(array.byteExtent())) << entry.at("file");
  std::memcpy(array.data(), bytes.data(),
              std::min(bytes.size(), static_cast<std::size_t>(array.byteExtent())));
  return array;
}

struct ReferenceCase {
  std::string name;
  std::map<std::string, ml::MultiArray> inputs, outputs;
};

inline std::vector<ReferenceCase> readReference(const std::filesystem::path& folder) {
  const auto manifest = foundation::parseJson(foundation::readFile(folder / "reference.json"));
  std::vector<ReferenceCase> cases;
  for (const auto& c : manifest.at("cases")) {
    ReferenceCase rc;
    rc.name = c.at("name").get<std::string>();
    for (const auto& [name, entry] : c.at("inputs").items())
      rc.inputs[name] = readReferenceArray(folder, entry);
    for (const auto& [name, entry] : c.at("outputs").items())
      rc.outputs[name] = readReferenceArray(folder, entry);
    cases.push_back(std::move(rc));
  }
  return cases;
}

// Largest |a - b| - relative * |b| over all elements (<= absolute means close).
inline double worstExcess(const ml::MultiArray& actual, const ml::MultiArray& expected, double relative) {
  const auto a = actual.toFloatVector();
  const auto e = expected.toFloatVector();
  EXPECT_EQ(a.size(), e.size());
  double worst = 0;
  for (std::size_t i = 0; i < std::min(a.size(), e.size()); ++i)
    worst = std::max(worst, std::fabs(static_cast<double>(a[i]) - e[i]) - relative * std::fabs(e[i]));
  return worst;
}

}  // namespace testsupport
