#pragma once
// Turns log-mel features into encoder embeddings. A caller may hand the engine its own implementation.

#include <optional>

#include "Platform/Foundation/Cancellation.hpp"
#include "Platform/ML/FeatureValue.hpp"
#include "Platform/ML/MultiArray.hpp"

namespace Parlatrix {

class AudioEncoding {
 public:
  virtual ~AudioEncoding() = default;
  // Width of one embedding; absent without a model.
  virtual std::optional<int> embedSize() const = 0;
  virtual std::optional<ml::MultiArray> encodeFeatures(
      const ml::FeatureValue& features, const foundation::CancellationToken* token = nullptr) = 0;
};

}  // namespace Parlatrix
