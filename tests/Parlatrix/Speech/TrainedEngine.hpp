#pragma once
// One engine on the small trained speech model, for a test suite: the model folder assembled as a
// download leaves it (nothing fetched), every model on the processor.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "Parlatrix/Core/Parlatrix.hpp"
#include "Platform/Foundation/FileSystem.hpp"
#include "tests/support/Prerequisites.hpp"
#include "tests/support/TrainedSpeech.hpp"

namespace trainedengine {

struct SuiteEngine {
  std::unique_ptr<foundation::TemporaryDirectory> folder;
  std::shared_ptr<Parlatrix::Parlatrix> engine;

  // Made once, by the suite's first test; a missing held-out speech set fails every test by its name.
  void require(const std::string& folderName) {
    namespace speech = testsupport::trainedspeech;
    TONWICK_REQUIRE(std::filesystem::exists(speech::heldOutFolder / "manifest.json"),
                    "the held-out speech (target modelgen_speech_heldout, spoken by espeak-ng)",
                    "espeak-ng sox");
    if (engine) return;
    folder = std::make_unique<foundation::TemporaryDirectory>(folderName);
    speech::assembleModelFolder(folder->path() / "model");
    Parlatrix::ParlatrixConfig config;
    config.modelFolder = (folder->path() / "model").string();
    config.tokenizerFolder = folder->path() / "tokenizers";
    config.download = false;
    config.verbose = false;
    using ml::ComputeUnits;
    config.computeOptions = Parlatrix::ModelComputeOptions::make(
        ComputeUnits::cpuOnly, ComputeUnits::cpuOnly, ComputeUnits::cpuOnly, ComputeUnits::cpuOnly);
    ASSERT_NO_THROW(engine = Parlatrix::Parlatrix::create(config));
  }

  void release() {
    engine.reset();
    folder.reset();
  }
};

}  // namespace trainedengine
