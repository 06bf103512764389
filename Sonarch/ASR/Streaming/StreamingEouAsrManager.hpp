#pragma once
// Live transcription with a cache-aware streaming encoder that also tells when an utterance ended. Audio is
// converted to 16 kHz mono, cut into fixed overlapping windows, turned into log-mel features, run through
// the encoder (whose caches carry the context from window to window) and decoded greedily; an end-of-
// utterance token that persists for the debounce time (counted in audio) confirms the end. Text reaches the
// caller through callbacks and finish(). Operations run one at a time on the recognizer's own queue;
// callbacks run on that queue too.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Audio/PCMBuffer.hpp"
#include "Platform/Foundation/SerialQueue.hpp"
#include "Platform/ML/Model.hpp"
#include "Platform/ML/ModelConfiguration.hpp"
#include "Sonarch/ASR/Streaming/NeMoMelSpectrogram.hpp"
#include "Sonarch/ASR/Streaming/RnntDecoder.hpp"
#include "Sonarch/ASR/Streaming/Tokenizer.hpp"
#include "Sonarch/Shared/AppLogger.hpp"
#include "Sonarch/Shared/AudioConverter.hpp"

namespace Sonarch {

enum class StreamingChunkSize { ms160, ms320, ms1600 };

struct StreamingChunkGeometry {
  int chunkSamples;    // window length at 16 kHz
  int shiftSamples;    // how far the window advances
  int melFrames;       // mel frames of one window
  int validOutputLen;  // leading encoder frames decoded per window
  int preCacheSize;    // mel frames of the encoder's pre-cache
  int durationMs;      // the window's length in milliseconds
  const char* modelSubdirectory;
};

const StreamingChunkGeometry& chunkGeometry(StreamingChunkSize size);

class StreamingEouAsrManager {
 public:
  using TextCallback = std::function<void(const std::string&)>;

  struct Caches {
    ml::MultiArray preCache;             // Float32 [1, 128, pre-cache frames]
    ml::MultiArray cacheLastChannel;     // Float32 [17, 1, 70, 512]
    ml::MultiArray cacheLastTime;        // Float32 [17, 1, 512, 8]
    ml::MultiArray cacheLastChannelLen;  // Int32 [1]
  };

  explicit StreamingEouAsrManager(ml::ModelConfiguration configuration = {},
                                  StreamingChunkSize chunkSize = StreamingChunkSize::ms160,
                                  int eouDebounceMs = 1280, bool debugFeatures = false);
  StreamingEouAsrManager(const StreamingEouAsrManager&) = delete;
  StreamingEouAsrManager& operator=(const StreamingEouAsrManager&) = delete;

  void setEouCallback(TextCallback callback);
  void setPartialCallback(TextCallback callback);

  // Loads "streaming_encoder.mlmodelc", "decoder.mlmodelc", "joint_decision.mlmodelc" and "vocab.json" of
  // the folder and zeroes the caches. Loader errors pass on.
  void loadModels(const std::filesystem::path& modelDir);

  // Converts and buffers the audio without decoding. Converter errors pass on (nothing appended).
  void appendAudio(const audio::PCMBuffer& buffer);
  // Converts and buffers, then decodes every full window. Returns "" (text comes through the callbacks and
  // finish()). A failing window is thrown and its samples stay buffered; caches and decoder state then stay
  // as they were before it.
  std::string process(const audio::PCMBuffer& buffer);
  // Decodes every full buffered window, then the rest padded with zeros to one window, and returns the text
  // of every id decoded since the last reset or finish.
  std::string finish();
  // Back to the state after loadModels: buffers, ids, counters, caches and decoder state cleared.
  void reset();
  // Appends seconds * 16000 zero samples (fraction dropped). Throws std::invalid_argument for a negative or
  // non-finite duration.
  void injectSilence(double seconds);
  // {"mel_features": [...], "count": n}, pretty-printed.
  void saveDebugFeatures(const std::filesystem::path& path);

  StreamingChunkSize chunkSize() const { return chunkSize_; }
  bool eouDetected() const;
  int eouDebounceMs() const;
  void setEouDebounceMs(int milliseconds);
  ml::ModelConfiguration configuration() const;
  void setConfiguration(const ml::ModelConfiguration& configuration);
  bool debugFeatures() const { return debugFeatures_; }

  // Introspection: the current caches (none before loadModels or reset), windows decoded, samples buffered.
  std::optional<Caches> caches() const;
  int processedChunks() const;
  std::size_t bufferedSamples() const;

 private:
  void resetStates();
  void decodeFullWindows();
  void processChunkAndDecode(const std::vector<float>& window);
  std::string decodedText() const;

  AppLogger logger_;
  const StreamingChunkSize chunkSize_;
  const StreamingChunkGeometry& geometry_;
  const bool debugFeatures_;
  ml::ModelConfiguration configuration_;
  int eouDebounceMs_ = 1280;

  StreamConverter audioConverter_;  // one live stream: the resampler's state carries across buffers
  NeMoMelSpectrogram melProcessor_;
  std::shared_ptr<ml::Model> streamingEncoder_;
  std::shared_ptr<ml::Model> decoder_;
  std::shared_ptr<ml::Model> joint_;
  std::unique_ptr<RnntDecoder> rnntDecoder_;
  std::unique_ptr<Tokenizer> tokenizer_;
  std::optional<Caches> caches_;

  std::vector<float> audioBuffer_;
  std::vector<int> accumulatedTokenIds_;
  std::vector<float> debugFeatureBuffer_;
  int processedChunks_ = 0;
  bool eouDetected_ = false;
  std::optional<long long> eouFirstDetectedAt_;
  long long totalSamplesProcessed_ = 0;
  TextCallback eouCallback_;
  TextCallback partialCallback_;

  mutable foundation::SerialQueue queue_;
};

}  // namespace Sonarch
