#pragma once
// Per-call prediction options.

#include <map>
#include <string>

#include "Platform/ML/MultiArray.hpp"

namespace ml {

struct PredictionOptions {
  // Caller arrays to receive named outputs: the output is written into the array through its strides and
  // that same array (sharing its storage) is returned in the result. A backing may be one of the inputs'
  // arrays. Shape must match the output's; the element type may differ (values are converted).
  std::map<std::string, MultiArray, std::less<>> outputBackings;
};

}  // namespace ml
