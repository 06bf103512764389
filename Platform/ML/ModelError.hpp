#pragma once
// Errors of loading, compiling and running models. what() is the text shown to users and logs; it names the
// model and, where there is one, the feature or graph node at fault.

#include <stdexcept>
#include <string>

namespace ml {

class ModelError : public std::runtime_error {
 public:
  enum class Case {
    bundleNotFound,       // the bundle folder (or a source model) does not exist
    invalidBundle,        // coremldata.bin missing or corrupt, or disagreeing with the graph
    invalidModel,         // model.onnx missing, truncated or corrupt; missing initializers or values
    unsupportedOperator,  // an operator (or an attribute/type of one) the executor cannot run
    invalidInput,         // a missing feature, or a data type or shape the model does not accept
    executionFailed,      // a node failed while running
    compileFailed,        // writing the compiled bundle failed
  };
  ModelError(Case c, const std::string& message) : std::runtime_error(message), case_(c) {}
  Case errorCase() const { return case_; }

 private:
  Case case_;
};

}  // namespace ml
