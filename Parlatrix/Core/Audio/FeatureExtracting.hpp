#pragma once
// Turns one padded window of 16 kHz samples into log-mel features. A caller may hand the engine its own
// implementation.

#include <optional>

#include "Platform/Foundation/Cancellation.hpp"
#include "Platform/ML/FeatureValue.hpp"
#include "Platform/ML/MultiArray.hpp"

namespace Parlatrix {

class FeatureExtracting {
 public:
  virtual ~FeatureExtracting() = default;
  // Mel bins of the features; absent without a model.
  virtual std::optional<int> melCount() const = 0;
  // Samples of one window; absent without a model (callers then use 480,000).
  virtual std::optional<int> windowSamples() const = 0;
  // The window (a multi-array value, as the window cutter makes it) to its log-mel features.
  virtual std::optional<ml::MultiArray> logMelSpectrogram(
      const ml::FeatureValue& audio, const foundation::CancellationToken* token = nullptr) = 0;
};

}  // namespace Parlatrix
