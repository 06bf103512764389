#pragma once
// What a model takes and gives: its inputs and outputs by name, with kind, element type, default shape and
// the shapes it accepts, plus free-form metadata.
//
// Stored in a compiled bundle as coremldata.bin, a UTF-8 JSON object:
//   {
//     "formatVersion": 1,
//     "name": "AudioEncoder",                       // optional; defaults to the bundle's folder stem
//     "metadata": { "author": "...", "shortDescription": "...", "version": "...", "license": "...",
//                   "userDefined": { "any": "string" } },           // optional, free-form strings
//     "inputs": [ <feature>, ... ],                 // optional; graph inputs not listed come from the graph
//     "outputs": [ <feature>, ... ]                 // optional; graph outputs not listed come from the graph
//   }
//   <feature> = {
//     "name": "melspectrogram_features",            // required; the ONNX graph input/output of that name
//     "kind": "multiArray",                         // optional; only "multiArray" is supported by the
//     executor "dataType": "Float16",                        // optional; "Float16" | "Float32" | "Float64" |
//     "Int32".
//                                                   //   The type callers see; the graph's own type may
//                                                   differ
//                                                   //   and values are converted at the boundary.
//     "shape": [1, 80, 1, 3000],                    // optional default shape; defaults to the graph's shape
//                                                   //   with symbolic dimensions taken as 1
//     "shapeConstraint": {                          // optional; without it any shape the graph allows
//       "type": "enumerated", "shapes": [[1, 80, 1, 3000], [2, 80, 1, 3000]]
//     } | {
//       "type": "range", "ranges": [[1, 32], [80, 80], [1, -1]]  // inclusive bounds; -1 upper = unbounded
//     },
//     "optional": false,                            // optional input: may be left out of a prediction
//     "description": "text"                         // optional
//   }

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Foundation/Json.hpp"
#include "Platform/ML/DataType.hpp"
#include "Platform/ML/FeatureValue.hpp"

namespace ml {

struct DimensionRange {
  std::int64_t lower = 1;
  std::int64_t upper = -1;  // -1: unbounded
  bool operator==(const DimensionRange&) const = default;
};

struct ShapeConstraint {
  enum class Type { unspecified, enumerated, range };
  Type type = Type::unspecified;
  std::vector<std::vector<std::int64_t>> enumeratedShapes;
  std::vector<DimensionRange> ranges;

  // True when the shape satisfies the constraint (always for an unspecified one).
  bool allows(const std::vector<std::int64_t>& shape) const;
  // "one of [1, 80, 1, 3000], [2, 80, 1, 3000]" or "[1...32, 80, 1...]"; "" for unspecified.
  std::string text() const;
  bool operator==(const ShapeConstraint&) const = default;
};

struct FeatureDescription {
  std::string name;
  FeatureKind kind = FeatureKind::multiArray;
  DataType dataType = DataType::Float32;
  std::vector<std::int64_t> shape;  // default shape
  ShapeConstraint shapeConstraint;
  bool isOptional = false;
  std::string description;
  bool operator==(const FeatureDescription&) const = default;
};

struct ModelDescription {
  std::string name;
  std::vector<FeatureDescription> inputs;
  std::vector<FeatureDescription> outputs;
  std::map<std::string, std::string> metadata;  // author, shortDescription, version, license
  std::map<std::string, std::string> userDefined;

  const FeatureDescription* input(std::string_view name) const;
  const FeatureDescription* output(std::string_view name) const;

  // The JSON layout above. fromJson throws foundation::JsonError with the offending key.
  foundation::Json toJson() const;
  static ModelDescription fromJson(const foundation::Json& json);
  bool operator==(const ModelDescription&) const = default;
};

}  // namespace ml
