/*
 * Loads the reference sets a model is checked against and scores outputs against them.
 * loadReference reads reference.json and takes the bundle named by "model" from the reference
 * folder's parent. For each case it reads every input and output entry, each naming a raw file, a
 * data type and a shape, and keeps the case's remaining keys as extra. relativeError then compares
 * a run's arrays with those read here.
 */
#include "tests/Platform/ML/Numerics/ReferenceData.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "Platform/Foundation/FileSystem.hpp"

namespace numerics {
namespace {

ml::MultiArray readArray(const std::filesystem::path& dir, const foundation::Json& entry) {
  const std::string file = entry.at("file").get<std::string>();
  const auto type = ml::dataTypeFromName(entry.at("dataType").get<std::string>());
  if (!type) throw std::runtime_error(file + ": unknown data type");
  ml::MultiArray array(entry.at("shape").get<std::vector<std::int64_t>>(), *type);
  const std::string bytes = foundation::readFile(dir / file);
  // The file must hold exactly count times element size bytes: Float16 {1, 80, 1, 3000} needs
  // 240000 * 2 = 480000.
  const std::size_t expected = static_cast<std::size_t>(array.count()) * ml::elementSize(*type);
  if (bytes.size() != expected)
    throw std::runtime_error(file + ": " + std::to_string(bytes.size()) + " bytes, expected " +
                             std::to_string(expected));
  // The bytes are copied as they are into a freshly allocated array, which is dense, so file order
  // matches row-major order.
  std::memcpy(array.data(), bytes.data(), bytes.size());
  return array;
}

NamedArrays readArrays(const std::filesystem::path& dir, const foundation::Json& object) {
  NamedArrays arrays;
  for (auto it = object.begin(); it != object.end(); ++it)
    arrays.emplace_back(it.key(), readArray(dir, it.value()));
  return arrays;
}

const ml::MultiArray& find(const NamedArrays& arrays, const std::string& feature, const std::string& where) {
  for (auto& [name, array] : arrays)
    if (name == feature) return array;
  throw std::runtime_error(where + " has no array \"" + feature + "\"");
}

}  // namespace

const ml::MultiArray& ReferenceCase::input(const std::string& feature) const {
  return find(inputs, feature, "inputs of case " + name);
}

const ml::MultiArray& ReferenceCase::output(const std::string& feature) const {
  return find(outputs, feature, "outputs of case " + name);
}

ReferenceSet loadReference(const std::filesystem::path& dir) {
  ReferenceSet set;
  set.manifest = foundation::parseJson(foundation::readFile(dir / "reference.json"));
  // The model bundle sits beside the .reference folder, not inside it.
  set.bundle = dir.parent_path() / set.manifest.at("model").get<std::string>();
  for (const auto& c : set.manifest.at("cases")) {
    ReferenceCase rc;
    rc.name = c.at("name").get<std::string>();
    rc.inputs = readArrays(dir, c.at("inputs"));
    rc.outputs = readArrays(dir, c.at("outputs"));
    for (auto it = c.begin(); it != c.end(); ++it)
      if (it.key() != "name" && it.key() != "inputs" && it.key() != "outputs")
        rc.extra[it.key()] = it.value();
    set.cases.push_back(std::move(rc));
  }
  return set;
}

double relativeError(const ml::MultiArray& actual, const ml::MultiArray& expected) {
  // Differing shapes give infinity, which fails any tolerance.
  if (actual.shape() != expected.shape()) return std::numeric_limits<double>::infinity();
  const std::vector<float> a = actual.toFloatVector(), e = expected.toFloatVector();
  double scale = 0, worst = 0;
  for (std::size_t i = 0; i < e.size(); ++i) {
    // A NaN in actual gives NaN at once; NaN is never at or below a tolerance, so the check fails.
    if (std::isnan(a[i])) return std::numeric_limits<double>::quiet_NaN();
    scale = std::max(scale, std::fabs(static_cast<double>(e[i])));
    worst = std::max(worst, std::fabs(static_cast<double>(a[i]) - static_cast<double>(e[i])));
  }
  // Expected {2, -4} against actual {2.1, -4} gives worst 0.1 over scale 4, so 0.025; an all-zero
  // expected array falls back to the absolute worst difference.
  return scale > 0 ? worst / scale : worst;
}

std::filesystem::path modelgenDirectory() {
  return std::filesystem::path(TONWICK_BINARY_DIR) / "modelgen";
}

}  // namespace numerics
