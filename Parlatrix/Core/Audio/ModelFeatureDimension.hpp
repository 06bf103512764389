#pragma once
// The extent of one dimension of a model's named multi-array feature, as its description declares it
// (the enumerated or ranged constraint's first shape when there is one, else the default shape); nothing
// for a dimension the model leaves dynamic.

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string_view>

#include "Platform/ML/Model.hpp"

namespace Parlatrix {

enum class FeatureSide { input, output };

inline std::optional<int> modelFeatureDimension(const std::shared_ptr<ml::Model>& model,
                                                std::string_view name, FeatureSide side,
                                                std::size_t position) {
  if (!model) return std::nullopt;
  const auto& description = model->description();
  const ml::FeatureDescription* feature =
      side == FeatureSide::input ? description.input(name) : description.output(name);
  if (!feature || feature->kind != ml::FeatureKind::multiArray) return std::nullopt;
  const auto& constraint = feature->shapeConstraint;
  // A dynamic dimension (declared as -1, or 0) has no size to report.
  const auto size = [](std::int64_t extent) {
    return extent > 0 && extent <= std::numeric_limits<int>::max()
               ? std::optional<int>(static_cast<int>(extent))
               : std::nullopt;
  };
  if (constraint.type == ml::ShapeConstraint::Type::enumerated && !constraint.enumeratedShapes.empty() &&
      position < constraint.enumeratedShapes.front().size()) {
    return size(constraint.enumeratedShapes.front()[position]);
  }
  if (position >= feature->shape.size()) return std::nullopt;
  return size(feature->shape[position]);
}

}  // namespace Parlatrix
