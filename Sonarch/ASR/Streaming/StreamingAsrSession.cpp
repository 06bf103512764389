/*
 * Keeps at most one running recognizer per audio source around one model set that the loader fills
 * on first need. Every public method does its work inside queue_.sync, so the map and the models
 * are touched one operation at a time; createStream starts a recognizer before registering it, and
 * removeStream and cleanup end or cancel recognizers before forgetting them.
 */
#include "Sonarch/ASR/Streaming/StreamingAsrSession.hpp"

namespace Sonarch {

StreamingAsrSession::StreamingAsrSession(ModelLoader loader)
    : logger_("StreamingSession"), loader_(std::move(loader)), queue_("StreamingSession") {
  // An empty loader is replaced by the default one, so initializeOnQueue can always call loader_.
  if (!loader_)
    loader_ = [] { return AsrModels::downloadAndLoad(std::nullopt, std::nullopt, AsrModelVersion::v3); };
  logger_.info("Created new StreamingAsrSession");
}

StreamingAsrSession::~StreamingAsrSession() {
  queue_.sync([this] {
    // Recognizers are only cancelled here; the map's references are released afterwards when
    // streams_ is destroyed, and a recognizer held elsewhere stays alive.
    for (auto& [source, stream] : streams_) stream->cancel();
  });
}

void StreamingAsrSession::initialize() {
  queue_.sync([this] { initializeOnQueue(); });
}

void StreamingAsrSession::initializeOnQueue() {
  if (loadedModels_) {
    logger_.info("Models already loaded, skipping initialization");
    return;
  }
  logger_.info("Loading ASR models for session...");
  // If the loader throws, the assignment never happens, so loadedModels_ stays empty and a later
  // call tries again.
  loadedModels_ = loader_();
  logger_.info("ASR models loaded successfully");
}

bool StreamingAsrSession::hasModels() const {
  return queue_.sync([this] { return loadedModels_.has_value(); });
}

std::shared_ptr<StreamingAsrManager> StreamingAsrSession::createStream(AudioSource source,
                                                                       const StreamingAsrConfig& config) {
  // The whole creation runs on the queue: a second call for the same source waits and then finds the first
  // one's recognizer, so no started recognizer is ever left unregistered.
  return queue_.sync([&]() -> std::shared_ptr<StreamingAsrManager> {
    if (const auto found = streams_.find(source); found != streams_.end()) {
      logger_.warning("Stream already exists for source: " + audioSourceName(source) +
                      ". Returning existing stream.");
      return found->second;
    }
    // The queue-bound variant is called because this lambda already runs on queue_.
    if (!loadedModels_) initializeOnQueue();
    if (!loadedModels_) throw StreamingAsrError::modelsNotLoaded();
    logger_.info("Creating new stream for source: " + audioSourceName(source));
    auto stream = std::make_shared<StreamingAsrManager>(config);
    stream->start(*loadedModels_, source);
    streams_[source] = stream;
    return stream;
  });
}

std::shared_ptr<StreamingAsrManager> StreamingAsrSession::getStream(AudioSource source) const {
  return queue_.sync([&]() -> std::shared_ptr<StreamingAsrManager> {
    const auto found = streams_.find(source);
    return found == streams_.end() ? nullptr : found->second;
  });
}

void StreamingAsrSession::removeStream(AudioSource source) {
  queue_.sync([&] {
    const auto found = streams_.find(source);
    if (found == streams_.end()) return;
    // Input is ended before the map drops its reference, so a caller still holding the recognizer
    // can finish() with the queued audio decoded.
    found->second->endInput();
    streams_.erase(found);
    logger_.info("Removed stream for source: " + audioSourceName(source));
  });
}

StreamingAsrSession::Streams StreamingAsrSession::activeStreams() const {
  // Returns a copy of the map; its shared pointers keep the listed recognizers alive even after
  // removeStream or cleanup.
  return queue_.sync([this] { return streams_; });
}

void StreamingAsrSession::cleanup() {
  queue_.sync([this] {
    logger_.info("Cleaning up StreamingAsrSession...");
    for (auto& [source, stream] : streams_) {
      stream->cancel();
      logger_.info("Cancelled stream for source: " + audioSourceName(source));
    }
    streams_.clear();
    // With the models unloaded, the next createStream loads them again through the loader.
    loadedModels_.reset();
    logger_.info("StreamingAsrSession cleanup complete");
  });
}

}  // namespace Sonarch
