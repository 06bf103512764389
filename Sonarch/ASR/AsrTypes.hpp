#pragma once
// Value types of the transducer recognizer: its configuration, its results, its error and the audio
// source that selects one of the recognizer's two decoder states.
#include <chrono>
#include <exception>
#include <filesystem>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "Platform/Foundation/Json.hpp"

namespace Sonarch {

// The stream a call belongs to; the recognizer keeps one decoder state per case.
enum class AudioSource { microphone, system };

// Limits of the greedy token-and-duration decoder.
struct TdtConfig {
  bool includeTokenDuration = true;
  int maxSymbolsPerStep = 10;
  std::vector<int> durationBins{0, 1, 2, 3, 4};
  int blankId = 8192;  // 8192 for v3 models, 1024 for v2
  int boundarySearchFrames = 20;
  int maxTokensPerChunk = 150;
  int consecutiveBlankLimit = 5;

  static const TdtConfig& defaultConfig();
  bool operator==(const TdtConfig&) const = default;
};

// Seconds spent inside each model's predictions, and how many the decoding made: what a measurement needs
// to tell model time from the recognizer's own work.
struct PredictionTimes {
  double preprocessor = 0;
  double encoder = 0;
  double decoder = 0;
  double joint = 0;
  long decoderCalls = 0;
  long jointCalls = 0;
  // Wall seconds during which at least one prediction ran: below the sum above when windows are encoded
  // while others are decoded.
  double anyModel = 0;

  double total() const { return preprocessor + encoder + decoder + joint; }
  PredictionTimes& operator+=(const PredictionTimes& other) {
    preprocessor += other.preprocessor;
    encoder += other.encoder;
    decoder += other.decoder;
    joint += other.joint;
    decoderCalls += other.decoderCalls;
    jointCalls += other.jointCalls;
    anyModel += other.anyModel;
    return *this;
  }
};

// Measures the wall time during which at least one of the predictions it is told about runs, on any number
// of threads.
class PredictionActivity {
 public:
  void begin();
  void end();
  double seconds() const;
  void reset();

  // begin() for its lifetime (nothing without an activity).
  class Scope {
   public:
    explicit Scope(PredictionActivity* activity) : activity_(activity) {
      if (activity_) activity_->begin();
    }
    ~Scope() {
      if (activity_) activity_->end();
    }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    PredictionActivity* activity_;
  };

 private:
  mutable std::mutex mutex_;
  int running_ = 0;
  std::chrono::steady_clock::time_point since_;
  double seconds_ = 0;
};

struct ASRConfig {
  int sampleRate = 16000;
  TdtConfig tdtConfig;
  bool streamingEnabled = true;
  int streamingThreshold = 480000;  // 30 s at 16 kHz

  static const ASRConfig& defaultConfig();
  bool operator==(const ASRConfig&) const = default;
};

struct TokenTiming {
  std::string token;
  int tokenId = 0;
  double startTime = 0;
  double endTime = 0;
  float confidence = 0;
  bool operator==(const TokenTiming&) const = default;
};

struct ASRResult {
  std::string text;
  float confidence = 0;
  double duration = 0;
  double processingTime = 0;
  std::optional<std::vector<TokenTiming>> tokenTimings;
  // Measurements of a run, as their own JSON object; the recognizer leaves it absent.
  std::optional<foundation::Json> performanceMetrics;

  // Seconds of audio per second of work; plain single-precision division (infinite or NaN for no time).
  float rtfx() const { return static_cast<float>(duration) / static_cast<float>(processingTime); }
};

foundation::Json toJson(const TokenTiming& timing);
foundation::Json toJson(const ASRResult& result);
// Throw foundation::JsonError for a missing required key or a wrong type.
TokenTiming tokenTimingFromJson(const foundation::Json& json);
ASRResult asrResultFromJson(const foundation::Json& json);

class ASRError : public std::runtime_error {
 public:
  enum class Case {
    processingFailed,
    unsupportedPlatform,
    streamingConversionFailed,
    fileAccessFailed,
    notInitialized,
    invalidAudioData,
    modelLoadFailed,
    modelCompilationFailed,
  };
  static ASRError processingFailed(const std::string& message);
  static ASRError unsupportedPlatform(const std::string& message);
  static ASRError streamingConversionFailed(const std::exception& underlying);
  static ASRError fileAccessFailed(const std::filesystem::path& file, const std::exception& underlying);
  static ASRError notInitialized();
  static ASRError invalidAudioData();
  static ASRError modelLoadFailed();
  static ASRError modelCompilationFailed();

  Case errorCase() const { return case_; }
  // The payload message of processingFailed and unsupportedPlatform.
  const std::string& message() const { return message_; }

 private:
  ASRError(Case c, const std::string& description, std::string message = {})
      : std::runtime_error(description), case_(c), message_(std::move(message)) {}
  Case case_;
  std::string message_;
};

}  // namespace Sonarch
