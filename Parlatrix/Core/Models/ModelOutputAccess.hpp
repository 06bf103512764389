#pragma once
// Reading a model output that the models always produce.

#include <string>
#include <string_view>

#include "Parlatrix/Core/WhisperError.hpp"
#include "Platform/ML/FeatureProvider.hpp"

namespace Parlatrix {

inline ml::MultiArray requiredArray(const ml::FeatureProvider& provider, std::string_view name) {
  auto found = provider.multiArray(name);
  if (found.status != ml::FeatureProvider::Lookup::found)
    throw WhisperError::transcriptionFailed("Model output \"" + std::string(name) + "\" is missing");
  return found.array;
}

// The array's data as half-precision values (the same array when it already is).
inline ml::MultiArray asHalf(const ml::MultiArray& array) {
  return array.dataType() == ml::DataType::Float16 ? array : array.converted(ml::DataType::Float16);
}

}  // namespace Parlatrix
