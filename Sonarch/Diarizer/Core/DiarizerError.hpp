/*
 * Defines the diarizers' one exception type, which carries a category and a message. Instances are
 * built only through the static factories, each pairing one Case with its text, so callers can
 * branch on errorCase() instead of parsing what().
 */
#pragma once
// The diarizers' error, with the text users see as what().

#include <stdexcept>
#include <string>

namespace Sonarch {

class DiarizerError : public std::runtime_error {
 public:
  enum class Case {
    processingFailed,
    notInitialized,
    modelDownloadFailed,
    modelCompilationFailed,
    embeddingExtractionFailed,
    invalidAudioData,
    memoryAllocationFailed,
    invalidArrayBounds,
  };

  // The only factory that takes text: the message follows a fixed prefix, so "Sample rate must be
  // positive" becomes "Processing failed: Sample rate must be positive".
  static DiarizerError processingFailed(const std::string& message) {
    return DiarizerError(Case::processingFailed, "Processing failed: " + message);
  }
  static DiarizerError notInitialized() {
    return DiarizerError(Case::notInitialized,
                         "Diarization system not initialized. Call initialize() first.");
  }
  static DiarizerError modelDownloadFailed() {
    return DiarizerError(Case::modelDownloadFailed, "Failed to download required models.");
  }
  static DiarizerError modelCompilationFailed() {
    return DiarizerError(Case::modelCompilationFailed, "Failed to compile the models.");
  }
  static DiarizerError embeddingExtractionFailed() {
    return DiarizerError(Case::embeddingExtractionFailed, "Failed to extract speaker embedding from audio.");
  }
  static DiarizerError invalidAudioData() {
    return DiarizerError(Case::invalidAudioData, "Invalid audio data provided.");
  }
  static DiarizerError memoryAllocationFailed() {
    return DiarizerError(Case::memoryAllocationFailed, "Failed to allocate 64-byte-aligned memory.");
  }
  static DiarizerError invalidArrayBounds() {
    return DiarizerError(Case::invalidArrayBounds, "Array bounds exceeded for zero-copy view.");
  }

  Case errorCase() const { return case_; }

 private:
  // Private so that every instance comes from a factory, and its Case always matches its message.
  DiarizerError(Case c, const std::string& description) : std::runtime_error(description), case_(c) {}
  Case case_;
};

}  // namespace Sonarch
