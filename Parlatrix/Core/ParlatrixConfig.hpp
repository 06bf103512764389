#pragma once
// What a Parlatrix engine is created from: the model and where it comes from, the tokenizer folder, the
// compute units, the input channel mixing, replacement components, logging, and whether creation
// downloads, prewarms and loads. The engine copies the values and shares the components.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Parlatrix/Core/Audio/AudioEncoding.hpp"
#include "Parlatrix/Core/Audio/AudioInputConfig.hpp"
#include "Parlatrix/Core/Audio/AudioProcessing.hpp"
#include "Parlatrix/Core/Audio/FeatureExtracting.hpp"
#include "Parlatrix/Core/Audio/VoiceActivityDetector.hpp"
#include "Parlatrix/Core/ModelComputeOptions.hpp"
#include "Parlatrix/Core/SegmentSeeking.hpp"
#include "Parlatrix/Core/Text/LogitsFiltering.hpp"
#include "Parlatrix/Core/TextDecoding.hpp"
#include "Parlatrix/Utilities/Logging.hpp"
#include "Platform/Foundation/Cancellation.hpp"

namespace Parlatrix {

struct ParlatrixConfig {
  std::optional<std::string> model;
  std::optional<std::filesystem::path> downloadBase;
  std::optional<std::string> modelRepo;
  std::optional<std::string> modelToken;
  std::optional<std::string> modelFolder;
  std::optional<std::filesystem::path> tokenizerFolder;
  std::optional<ModelComputeOptions> computeOptions;
  std::optional<AudioInputConfig> audioInputConfig;
  std::shared_ptr<AudioProcessing> audioProcessor;
  std::shared_ptr<FeatureExtracting> featureExtractor;
  std::shared_ptr<AudioEncoding> audioEncoder;
  std::shared_ptr<TextDecoding> textDecoder;
  std::optional<std::vector<std::shared_ptr<const LogitsFiltering>>> logitsFilters;
  std::shared_ptr<SegmentSeeking> segmentSeeker;
  std::shared_ptr<const VoiceActivityDetector> voiceActivityDetector;
  bool verbose = true;
  Logging::LogLevel logLevel = Logging::LogLevel::info;
  std::optional<bool> prewarm;
  std::optional<bool> load;
  bool download = true;
  bool useBackgroundDownloadSession = false;
  // The model hub's address for the model download; absent: the public hub.
  std::optional<std::string> modelEndpoint;
  // Ends the set-up's fetches from the model hub (the model's download, the tokenizer's) within about a
  // second: creation then throws foundation::CancellationError.
  std::optional<foundation::CancellationToken> cancellation;
};

}  // namespace Parlatrix
