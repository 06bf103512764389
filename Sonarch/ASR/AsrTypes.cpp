/*
 * Implements the recognizer's value types: shared default configurations, JSON conversion of
 * results and token timings in both directions, the error factories that pair each case with its
 * text, and a timer for overlapping predictions. toJson writes an optional field only when it
 * holds a value. The readers require every scalar key, and they treat an absent or null
 * tokenTimings or performanceMetrics as absent. PredictionActivity keeps a count of running
 * predictions under one mutex and adds time only while that count is above zero.
 */
#include "Sonarch/ASR/AsrTypes.hpp"

#include <cmath>
#include <cstdint>
#include <limits>

namespace Sonarch {

// A function-local static is constructed once, on the first call, and C++ makes that
// initialization thread-safe. Every caller then gets the same object, which holds the member
// defaults.
const TdtConfig& TdtConfig::defaultConfig() {
  static const TdtConfig config;
  return config;
}

const ASRConfig& ASRConfig::defaultConfig() {
  static const ASRConfig config;
  return config;
}

namespace {
// A token id: a whole number in the range of int (3.0 counts as 3); 1.5 or 2^40 is an error, not a
// truncation.
int tokenIdValue(const foundation::Json& json) {
  const auto& value = foundation::requireKey(json, "tokenId");
  // The JSON value stores unsigned, signed and floating numbers differently, so each kind is
  // range-checked in its own type before narrowing. For example, 4294967296 passes no branch and
  // reaches the throw.
  if (value.is_number_unsigned()) {
    const auto id = value.get<std::uint64_t>();
    if (id <= static_cast<std::uint64_t>(std::numeric_limits<int>::max())) return static_cast<int>(id);
  } else if (value.is_number_integer()) {
    const auto id = value.get<std::int64_t>();
    if (id >= std::numeric_limits<int>::min() && id <= std::numeric_limits<int>::max())
      return static_cast<int>(id);
  } else if (value.is_number_float()) {
    // A float counts only when it has no fraction: 3.0 gives 3, while 1.5 fails the floor test.
    // NaN fails the equality, and infinity fails the range test.
    const double id = value.get<double>();
    if (id == std::floor(id) && id >= std::numeric_limits<int>::min() &&
        id <= std::numeric_limits<int>::max())
      return static_cast<int>(id);
  }
  // Strings, booleans, null, and every fractional or out-of-range number end up here.
  throw foundation::JsonError("invalid value for \"tokenId\": expected a whole number in the range of int");
}
}  // namespace

foundation::Json toJson(const TokenTiming& timing) {
  foundation::Json json = foundation::Json::object();
  json["token"] = timing.token;
  json["tokenId"] = timing.tokenId;
  json["startTime"] = timing.startTime;
  json["endTime"] = timing.endTime;
  json["confidence"] = timing.confidence;
  return json;
}

foundation::Json toJson(const ASRResult& result) {
  foundation::Json json = foundation::Json::object();
  json["text"] = result.text;
  json["confidence"] = result.confidence;
  json["duration"] = result.duration;
  json["processingTime"] = result.processingTime;
  // An empty vector is written as "tokenTimings": [], while an absent optional writes no key.
  // asrResultFromJson keeps that difference on the way back.
  if (result.tokenTimings) {
    auto timings = foundation::Json::array();
    for (const auto& timing : *result.tokenTimings) timings.push_back(toJson(timing));
    json["tokenTimings"] = std::move(timings);
  }
  if (result.performanceMetrics) json["performanceMetrics"] = *result.performanceMetrics;
  return json;
}

TokenTiming tokenTimingFromJson(const foundation::Json& json) {
  using foundation::requireValue;
  TokenTiming timing;
  timing.token = requireValue<std::string>(json, "token");
  timing.tokenId = tokenIdValue(json);
  timing.startTime = requireValue<double>(json, "startTime");
  timing.endTime = requireValue<double>(json, "endTime");
  timing.confidence = requireValue<float>(json, "confidence");
  return timing;
}

ASRResult asrResultFromJson(const foundation::Json& json) {
  using foundation::requireValue;
  ASRResult result;
  result.text = requireValue<std::string>(json, "text");
  result.confidence = requireValue<float>(json, "confidence");
  result.duration = requireValue<double>(json, "duration");
  result.processingTime = requireValue<double>(json, "processingTime");
  // A missing key and an explicit null both leave tokenTimings absent. Any other non-array throws.
  // A bad entry throws out of tokenTimingFromJson, so no partial list is stored.
  if (auto it = json.find("tokenTimings"); it != json.end() && !it->is_null()) {
    if (!it->is_array()) throw foundation::JsonError("invalid value for \"tokenTimings\": expected an array");
    std::vector<TokenTiming> timings;
    for (const auto& entry : *it) timings.push_back(tokenTimingFromJson(entry));
    result.tokenTimings = std::move(timings);
  }
  if (auto it = json.find("performanceMetrics"); it != json.end() && !it->is_null()) {
    // Copied as-is, so any JSON type is accepted, not only an object.
    result.performanceMetrics = *it;
  }
  return result;
}

ASRError ASRError::processingFailed(const std::string& message) {
  // what() gets the prefix while message() keeps the bare text. unsupportedPlatform uses the same
  // text for both, and every other factory leaves message() empty.
  return {Case::processingFailed, "ASR processing failed: " + message, message};
}
ASRError ASRError::unsupportedPlatform(const std::string& message) {
  return {Case::unsupportedPlatform, message, message};
}
// Only the underlying exception's text is kept, inside the description.
ASRError ASRError::streamingConversionFailed(const std::exception& underlying) {
  return {Case::streamingConversionFailed,
          std::string("Streaming audio conversion failed: ") + underlying.what()};
}
ASRError ASRError::fileAccessFailed(const std::filesystem::path& file, const std::exception& underlying) {
  return {Case::fileAccessFailed,
          "Failed to access audio file at " + file.string() + ": " + underlying.what()};
}
ASRError ASRError::notInitialized() {
  return {Case::notInitialized, "AsrManager not initialized. Call initialize() first."};
}
ASRError ASRError::invalidAudioData() {
  return {Case::invalidAudioData, "Invalid audio data provided. Must be at least 1 second of 16kHz audio."};
}
ASRError ASRError::modelLoadFailed() {
  return {Case::modelLoadFailed, "Failed to load Parakeet models."};
}
ASRError ASRError::modelCompilationFailed() {
  return {Case::modelCompilationFailed, "Model compilation failed after recovery attempts."};
}

void PredictionActivity::begin() {
  const std::lock_guard lock(mutex_);
  // The post-increment starts the clock only when the count goes from zero to one, so overlapping
  // predictions share one interval. For example, A running from 0 to 3 s and B from 1 to 4 s count
  // 4 s, not 6.
  if (running_++ == 0) since_ = std::chrono::steady_clock::now();
}

void PredictionActivity::end() {
  const std::lock_guard lock(mutex_);
  // An end() with nothing running changes nothing. Time is added only when the last running
  // prediction ends.
  if (running_ > 0 && --running_ == 0)
    seconds_ += std::chrono::duration<double>(std::chrono::steady_clock::now() - since_).count();
}

double PredictionActivity::seconds() const {
  const std::lock_guard lock(mutex_);
  // While predictions run, the open interval up to now is included without being closed.
  return running_ > 0
             ? seconds_ + std::chrono::duration<double>(std::chrono::steady_clock::now() - since_).count()
             : seconds_;
}

void PredictionActivity::reset() {
  const std::lock_guard lock(mutex_);
  seconds_ = 0;
  // Restarting the open interval at now keeps time from before the reset out of the total added at
  // the next end().
  if (running_ > 0) since_ = std::chrono::steady_clock::now();
}

}  // namespace Sonarch
