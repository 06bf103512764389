#pragma once
// Live transcription of the microphone and the system audio at once on one loaded model set: at most one
// sliding-window recognizer per source, each with its own transducer manager and decoder state around the
// shared models. Operations run one at a time on the session's own queue.
#include <functional>
#include <map>
#include <memory>
#include <optional>

#include "Platform/Foundation/SerialQueue.hpp"
#include "Sonarch/ASR/AsrModels.hpp"
#include "Sonarch/ASR/Streaming/StreamingAsrManager.hpp"
#include "Sonarch/Shared/AppLogger.hpp"

namespace Sonarch {

class StreamingAsrSession {
 public:
  using ModelLoader = std::function<AsrModels()>;
  using Streams = std::map<AudioSource, std::shared_ptr<StreamingAsrManager>>;

  // The loader fetches and loads the model set; by default the v3 set in the default models directory.
  explicit StreamingAsrSession(ModelLoader loader = {});
  // Cancels every recognizer.
  ~StreamingAsrSession();
  StreamingAsrSession(const StreamingAsrSession&) = delete;
  StreamingAsrSession& operator=(const StreamingAsrSession&) = delete;

  // Loads the shared set once; loader errors propagate and leave the session without models.
  void initialize();
  bool hasModels() const;
  // The source's recognizer: the registered one (with a warning; `config` is then ignored) or a new one
  // started on the shared set. Start errors propagate and register nothing.
  std::shared_ptr<StreamingAsrManager> createStream(
      AudioSource source, const StreamingAsrConfig& config = StreamingAsrConfig::defaultPreset());
  std::shared_ptr<StreamingAsrManager> getStream(AudioSource source) const;
  // Forgets the source's recognizer after ending its input, so that nothing keeps waiting for audio. A caller
  // that still holds it gets the whole text from finish(): the audio already queued and the tail are still
  // decoded. Without another holder the recognizer stops at once.
  void removeStream(AudioSource source);
  Streams activeStreams() const;
  // Cancels every recognizer and unloads the models.
  void cleanup();

 private:
  void initializeOnQueue();

  AppLogger logger_;
  ModelLoader loader_;
  std::optional<AsrModels> loadedModels_;
  Streams streams_;
  mutable foundation::SerialQueue queue_;
};

}  // namespace Sonarch
