#pragma once
// Array helpers of the transducer recognizer: aligned arrays with padded rows (not zero-filled), views,
// and 16-bit float conversion. The names are those of the models' accelerator layout; everything here
// runs on the CPU (the fp16 conversion uses F16C where the processor has it).

#include <stdexcept>
#include <string>
#include <vector>

#include "Platform/ML/ComputeUnits.hpp"
#include "Platform/ML/MultiArray.hpp"

namespace Sonarch {

// An error of the domain "ANEOptimizer" with the code and the description of the failure.
class ANEOptimizerError : public std::runtime_error {
 public:
  ANEOptimizerError(int code, const std::string& description)
      : std::runtime_error(description), code_(code) {}
  static constexpr const char* domain = "ANEOptimizer";
  int code() const { return code_; }

 private:
  int code_;
};

class ANEOptimizer {
 public:
  ANEOptimizer() = delete;

  static constexpr std::size_t aneAlignment = 64;
  static constexpr std::int64_t aneTileSize = 16;

  enum class ModelType { encoder, decoder, joint };

  // Code -1: the memory could not be had (or any other failure, quoting it).
  static ml::MultiArray createANEAlignedArray(const std::vector<std::int64_t>& shape, ml::DataType dataType);
  static std::vector<std::int64_t> calculateOptimalStrides(const std::vector<std::int64_t>& shape,
                                                           ml::DataType dataType);
  // Code -2 when the view would address anything beyond what the source addresses.
  static ml::MultiArray createZeroCopyView(const ml::MultiArray& source,
                                           const std::vector<std::int64_t>& shape, std::int64_t offset);
  // Named for the models' accelerator; here it touches the first and last element on the CPU.
  static void prefetchToNeuralEngine(const ml::MultiArray& array);
  // A new aligned 16-bit float array of the input's shape with its values, written through both arrays'
  // strides. Code -3 for an input that is not 32-bit float (nothing is allocated then).
  static ml::MultiArray convertToFloat16(const ml::MultiArray& input);
  static ml::ComputeUnits optimalComputeUnits(ModelType modelType);
};

}  // namespace Sonarch
