#include <gtest/gtest.h>

#include <filesystem>

#include "Platform/ML/Model.hpp"
#include "tests/Platform/ML/Numerics/ReferenceData.hpp"

namespace fs = std::filesystem;

namespace {
const fs::path smallSet = fs::path(TONWICK_BINARY_DIR) / "modelgen/tdt-small/parakeet-tdt-0.6b-v2-coreml";
}

// Every bundle of the small transducer set, run by our runtime, gives what PyTorch computed.
TEST(SmallTransducerModelsTest, OutputsEqualPyTorch) {
  for (const char* name : {"Preprocessor", "Encoder", "Decoder", "JointDecision"}) {
    SCOPED_TRACE(name);
    const auto referenceDir = smallSet / (std::string(name) + ".reference");
    ASSERT_TRUE(fs::exists(referenceDir))
        << "build the modelgen_tdt_small target (python3-torch, python3-onnx)";
    const auto reference = numerics::loadReference(referenceDir);
    // Loaded as the engine loads them: the preprocessor for the CPU alone (float32 throughout: its
    // transform's sums cancel too much for the matrix unit's precision), the networks for the CPU and an
    // accelerator (their large products on the matrix unit where there is one).
    ml::ModelConfiguration configuration;
    configuration.computeUnits =
        std::string(name) == "Preprocessor" ? ml::ComputeUnits::cpuOnly : ml::ComputeUnits::cpuAndAccelerator;
    const auto model = ml::Model::load(smallSet / (std::string(name) + ".mlmodelc"), configuration);
    for (const auto& c : reference.cases) {
      SCOPED_TRACE(c.name);
      ml::DictionaryFeatureProvider input;
      for (const auto& [feature, array] : c.inputs) input.set(feature, array);
      const auto result = model->prediction(input);
      for (const auto& [feature, expected] : c.outputs) {
        const auto actual = result.multiArray(feature);
        ASSERT_EQ(actual.status, ml::FeatureProvider::Lookup::found) << feature;
        if (expected.dataType() == ml::DataType::Int32) {
          EXPECT_EQ(actual.array.toFloatVector(), expected.toFloatVector()) << feature;
        } else {
          EXPECT_LE(numerics::relativeError(actual.array, expected), 1e-4) << feature;
        }
      }
    }
  }
}
