#include "Sonarch/ASR/Streaming/StreamingAsrManager.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include "Platform/Foundation/ErrorDescription.hpp"
#include "Platform/Foundation/NumberFormatting.hpp"
#include "Sonarch/ASR/ASRConstants.hpp"
#include "Sonarch/ASR/TokenConversion.hpp"

namespace Sonarch {

namespace {

constexpr double sampleRate = 16000.0;
constexpr std::int64_t frameSamples = ASRConstants::samplesPerEncoderFrame;

// How far apart two windows may put one token: the half frame their grids may differ by, and a frame more,
// as a window whose decoding begins inside a token heard over several frames decides it a frame later.
constexpr std::int64_t seamSlack = frameSamples + frameSamples / 2;

int framesCovering(std::int64_t samples) {
  return static_cast<int>((std::max<std::int64_t>(0, samples) + frameSamples - 1) / frameSamples);
}

std::string fixed(const char* format, double value) {
  char text[64];
  std::snprintf(text, sizeof text, format, value);
  return text;
}

// A state whose arrays are not shared with `state`: a failed decode leaves the stored one untouched.
TdtDecoderState detachedCopy(const TdtDecoderState& state) {
  TdtDecoderState copy = state;
  copy.hiddenState = state.hiddenState.clone();
  copy.cellState = state.cellState.clone();
  if (state.predictorOutput) copy.predictorOutput = state.predictorOutput->clone();
  return copy;
}

}  // namespace

int StreamingAsrManager::seamFrames() const {
  // The longest duration a token can jump, plus the half frame two windows' grids may differ by.
  const auto& bins = ASRConfig::defaultConfig().tdtConfig.durationBins;
  return (bins.empty() ? 0 : *std::max_element(bins.begin(), bins.end())) + 1;
}

StreamingAsrManager::StreamingAsrManager(StreamingAsrConfig config)
    : logger_("StreamingASR"), resultLogger_("ASR"), config_(config), schedule_(config) {
  logger_.info(
      "Initialized StreamingAsrManager with config: chunk=" + foundation::formatDouble(config_.chunkSeconds) +
      "s left=" + foundation::formatDouble(config_.leftContextSeconds) +
      "s right=" + foundation::formatDouble(config_.rightContextSeconds) + "s");
}

StreamingAsrManager::~StreamingAsrManager() {
  cancel();
  std::lock_guard lifecycle(lifecycleMutex_);
  if (worker_.joinable()) worker_.join();
}

std::string StreamingAsrManager::volatileTranscript() const {
  std::lock_guard lock(mutex_);
  return volatileTranscript_;
}

std::string StreamingAsrManager::confirmedTranscript() const {
  std::lock_guard lock(mutex_);
  return confirmedTranscript_;
}

AudioSource StreamingAsrManager::source() const {
  std::lock_guard lock(mutex_);
  return audioSource_;
}

int StreamingAsrManager::decodedWindows() const {
  std::lock_guard lock(mutex_);
  return decodedWindows_;
}

int StreamingAsrManager::failedWindows() const {
  std::lock_guard lock(mutex_);
  return failedWindows_;
}

std::optional<std::int64_t> StreamingAsrManager::modelWindowSamples(const AsrModels& models) {
  if (!models.preprocessor) return std::nullopt;
  for (const auto& input : models.preprocessor->description().inputs) {
    if (input.name != "audio_signal") continue;
    const auto& constraint = input.shapeConstraint;
    if (constraint.type == ml::ShapeConstraint::Type::enumerated) {
      std::int64_t longest = 0;
      for (const auto& shape : constraint.enumeratedShapes)
        if (!shape.empty()) longest = std::max(longest, shape.back());
      return longest;
    }
    if (constraint.type == ml::ShapeConstraint::Type::range && !constraint.ranges.empty() &&
        constraint.ranges.back().upper >= 0) {
      return constraint.ranges.back().upper;
    }
  }
  return std::nullopt;
}

void StreamingAsrManager::start(AudioSource source) {
  logger_.info("Starting streaming ASR engine for source: " + audioSourceName(source) + "...");
  start(AsrModels::downloadAndLoad(std::nullopt, std::nullopt, AsrModelVersion::v3), source);
}

void StreamingAsrManager::start(const AsrModels& models, AudioSource source) {
  std::lock_guard lifecycle(lifecycleMutex_);
  if (started_) throw StreamingAsrError::streamAlreadyExists(this->source());
  if (input_.isClosed())
    throw StreamingAsrError::invalidConfiguration("the input has ended; live audio needs a new recognizer");
  if (!models.preprocessor || !models.encoder || !models.decoder || !models.joint)
    throw StreamingAsrError::modelsNotLoaded();
  if (const auto problem = config_.validationProblem(); !problem.empty())
    throw StreamingAsrError::invalidConfiguration(problem);
  const std::int64_t window = static_cast<std::int64_t>(config_.leftContextSamples()) +
                              config_.chunkSamples() + config_.rightContextSamples();
  if (const auto limit = modelWindowSamples(models); limit && window > *limit) {
    throw StreamingAsrError::invalidConfiguration(
        "left context + chunk + right context is " + std::to_string(window) +
        " samples, more than the model's window of " + std::to_string(*limit) + " samples");
  }
  logger_.info("Starting streaming ASR engine with pre-loaded models for source: " + audioSourceName(source) +
               "...");
  {
    std::lock_guard lock(mutex_);
    audioSource_ = source;
  }
  asrManager_ = std::make_unique<AsrManager>(ASRConfig::defaultConfig());
  asrManager_->initialize(models);
  asrManager_->resetDecoderState(source);
  {
    std::lock_guard lock(mutex_);
    segmentIndex_ = 0;
    lastProcessedFrame_ = 0;
    accumulatedTokens_.clear();
  }
  started_ = true;
  worker_ = std::thread([this] { run(); });
  logger_.info("Streaming ASR engine started successfully");
}

bool StreamingAsrManager::streamAudio(const audio::PCMBuffer& buffer) {
  if (input_.push(InputItem{std::make_shared<const audio::PCMBuffer>(buffer), nullptr})) return true;
  logger_.warning("Audio pushed after the input ended was dropped");
  return false;
}

StreamingAsrManager::UpdateStream StreamingAsrManager::transcriptionUpdates() {
  auto stream = std::make_shared<foundation::Channel<StreamingTranscriptionUpdate>>();
  std::lock_guard lock(mutex_);
  destination_ = stream;
  return stream;
}

void StreamingAsrManager::run() {
  logger_.info("Recognition task started, waiting for audio...");
  try {
    while (true) {
      auto item = input_.pop();
      if (item && item->reset) {
        answerReset(*item->reset);
        continue;
      }
      if (cancellation_.isCancelled()) break;
      if (!item) {
        flushRemaining();
        logger_.info("Recognition task completed");
        break;
      }
      std::vector<float> samples;
      try {
        samples = audioConverter_.push(*item->buffer);
      } catch (...) {
        const auto wrapped = StreamingAsrError::audioBufferProcessingFailed(std::current_exception());
        logger_.error(std::string("Audio buffer processing error: ") + wrapped.what());
        attemptErrorRecovery(wrapped);
        continue;
      }
      appendAndDecode(samples);
    }
  } catch (...) {
    std::lock_guard lock(mutex_);
    taskError_ = std::current_exception();
  }
  // Resets still queued (after a cancel) are answered so that no caller waits for ever.
  input_.close();
  while (auto item = input_.tryPop()) {
    if (item->reset) answerReset(*item->reset);
  }
}

void StreamingAsrManager::answerReset(ResetRequest& request) {
  try {
    applyReset();
    request.done.set_value();
  } catch (...) {
    request.done.set_exception(std::current_exception());
  }
}

void StreamingAsrManager::appendAndDecode(const std::vector<float>& samples) {
  sampleBuffer_.insert(sampleBuffer_.end(), samples.begin(), samples.end());
  decodeWindows(false);
}

void StreamingAsrManager::flushRemaining() {
  try {
    const auto tail = audioConverter_.finish();  // what the resampler still held
    if (!tail.empty()) appendAndDecode(tail);
  } catch (...) {
    const auto wrapped = StreamingAsrError::audioBufferProcessingFailed(std::current_exception());
    logger_.error(std::string("Audio buffer processing error: ") + wrapped.what());
  }
  decodeWindows(true);
}

void StreamingAsrManager::decodeWindows(bool flush) {
  while (!cancellation_.isCancelled()) {
    const auto window = flush ? schedule_.nextFlush(receivedEnd()) : schedule_.nextRegular(receivedEnd());
    if (!window) break;
    processWindow(*window);
    schedule_.advance(*window);
    trimBuffer();
  }
}

void StreamingAsrManager::trimBuffer() {
  const std::int64_t drop = schedule_.keepFrom() - bufferStartIndex_;
  if (drop < 1 || drop > static_cast<std::int64_t>(sampleBuffer_.size())) return;
  sampleBuffer_.erase(sampleBuffer_.begin(), sampleBuffer_.begin() + drop);
  bufferStartIndex_ += drop;
}

void StreamingAsrManager::processWindow(const SlidingWindowSchedule::Window& window) {
  if (!asrManager_) return;
  const std::int64_t s = std::max<std::int64_t>(0, window.start - bufferStartIndex_);
  const std::int64_t e = window.end - bufferStartIndex_;
  if (e > static_cast<std::int64_t>(sampleBuffer_.size()) || e <= s) return;
  const auto t0 = std::chrono::steady_clock::now();
  const AudioSource source = this->source();
  const std::int64_t windowStart = bufferStartIndex_ + s;

  std::vector<float> samples(sampleBuffer_.begin() + s, sampleBuffer_.begin() + e);
  const int length = static_cast<int>(samples.size());
  // Decoding starts at the centre, a few frames early: a token the previous window decided in its last frames
  // but could not emit (its duration ran past the window's end) is decided again here. It ends with the
  // centre; the right context belongs to the next window.
  const int centreFrame = framesCovering(window.centreStart - windowStart);
  const int firstFrame = std::max(0, centreFrame - seamFrames());
  const int endFrame = framesCovering((window.isLastChunk ? window.end : window.centreEnd) - windowStart);
  if (samples.size() < static_cast<std::size_t>(AsrManager::blockSamples))
    samples.resize(AsrManager::blockSamples, 0.0f);

  TdtDecoderState& stored = asrManager_->decoderState(source);
  // The previous window fed the prediction network every token up to its end, a few of them in the frames
  // decoded here again: a token fed twice would change what the network predicts next. Decoding starts from
  // the state before the first of those tokens at or after this window's first frame (within the seam slack:
  // the two grids and decisions may differ by that much); when this window does not decide that token again
  // there (it lay before its first frame after all), from the state after it, and so on. An attempt stops as
  // soon as it is past the frames where its token had to come, so a miss costs a few frames, not a window.
  const std::int64_t firstPosition = windowStart + std::int64_t{firstFrame} * frameSamples;
  std::vector<const SeamCheckpoint*> starts;
  for (const auto& checkpoint : seamCheckpoints_)
    if (checkpoint.position >= firstPosition - seamSlack) starts.push_back(&checkpoint);
  TdtSeamCheckpoints taken;
  taken.fromFrame = std::max(0, endFrame - seamFrames() - 2);
  TdtDecoderState state;
  AsrManager::Inference inference;
  try {
    PredictionTimes times;
    const auto block = asrManager_->encodeBlock(samples, length, times);
    asrManager_->addPredictionTimes(times);
    for (std::size_t start = 0;; ++start) {
      const bool fromCheckpoint = start < starts.size();
      state = detachedCopy(fromCheckpoint ? starts[start]->state : stored);
      state.timeJump.reset();
      taken.entries.clear();
      taken.projection.reset();
      taken.missed = false;
      taken.expected.reset();
      if (fromCheckpoint) {
        // The frames of this window within the seam slack of the token's position (not before the window).
        const std::int64_t offset = starts[start]->position - windowStart;
        const auto earliest = std::max<std::int64_t>(0, offset - seamSlack);
        taken.expected = TdtSeamCheckpoints::Expected{
            starts[start]->token, static_cast<int>((earliest + frameSamples - 1) / frameSamples),
            static_cast<int>((offset + seamSlack) / frameSamples)};
      }
      inference = asrManager_->decodeBlock(block, endFrame, state, firstFrame, window.isLastChunk, 0, &taken);
      if (!fromCheckpoint) break;
      if (taken.missed) continue;
      // The start is right when this window decides again, in order and each within the slack, the token
      // of the checkpoint and those of the later ones: from before an earlier word, finding only the same
      // word said again after it would leave one of the two unfed.
      const auto& hypothesis = inference.hypothesis;
      std::size_t decidedAgain = start;
      for (std::size_t i = 0; i < hypothesis.ySequence.size() && decidedAgain < starts.size(); ++i) {
        const std::int64_t position = windowStart + hypothesis.timestamps[i] * frameSamples;
        if (hypothesis.ySequence[i] == starts[decidedAgain]->token &&
            std::abs(position - starts[decidedAgain]->position) <= seamSlack)
          ++decidedAgain;
      }
      if (decidedAgain == starts.size()) break;
    }
    // The next window starts from this state: with the projection of its last token, which it then does not
    // feed again.
    if (taken.projection) state.predictorOutput = *taken.projection;
  } catch (...) {
    const auto wrapped = StreamingAsrError::modelProcessingFailed(std::current_exception());
    logger_.error(std::string("Model processing error: ") + wrapped.what());
    {
      std::lock_guard lock(mutex_);
      ++failedWindows_;
      lastWindowError_ = std::make_exception_ptr(wrapped);
    }
    attemptErrorRecovery(wrapped);
    return;
  }
  stored = state;
  seamCheckpoints_.clear();
  if (!window.isLastChunk)
    for (auto& entry : taken.entries)
      seamCheckpoints_.push_back(
          {windowStart + std::int64_t{entry.frame} * frameSamples, entry.token, std::move(entry.state)});

  // Tokens the previous windows already reported (the same id within the seam slack: the windows' frame
  // grids may lie half a frame apart, and a decision a frame more) are dropped. Each report stands for one
  // token of this window, and both keep the order the words were said in: a token takes the earliest report
  // after the last one taken. The same word said again a frame or two later ("no no") is new, and a word
  // this window decides a frame late still takes its own report, never the next one's.
  const auto& hypothesis = inference.hypothesis;
  std::vector<int> tokens;
  std::vector<int> frames;
  std::vector<float> confidences;
  std::vector<std::pair<int, std::int64_t>> reported;
  std::size_t untaken = 0;  // the reports before this one are taken or passed
  for (std::size_t i = 0; i < hypothesis.ySequence.size(); ++i) {
    const int token = hypothesis.ySequence[i];
    const std::int64_t position = windowStart + hypothesis.timestamps[i] * frameSamples;
    const auto earlier =
        std::find_if(recentTokens_.begin() + static_cast<std::ptrdiff_t>(untaken), recentTokens_.end(),
                     [&](const auto& report) {
                       return report.first == token && std::abs(report.second - position) <= seamSlack;
                     });
    if (earlier != recentTokens_.end()) {
      untaken = static_cast<std::size_t>(earlier - recentTokens_.begin()) + 1;
      continue;
    }
    tokens.push_back(token);
    frames.push_back(hypothesis.timestamps[i]);
    confidences.push_back(hypothesis.tokenConfidences[i]);
    reported.emplace_back(token, position);
  }
  recentTokens_.insert(recentTokens_.end(), reported.begin(), reported.end());
  if (recentTokens_.size() > 64) recentTokens_.erase(recentTokens_.begin(), recentTokens_.end() - 64);

  const Vocabulary& vocabulary = asrManager_->vocabulary();
  // Times from exact sample positions: a window need not start on a whole frame of the stream.
  const double offsetSeconds = static_cast<double>(windowStart) / sampleRate;
  auto timings = createTokenTimings(vocabulary, tokens, frames, confidences, {});
  for (auto& timing : timings) {
    timing.startTime += offsetSeconds;
    timing.endTime += offsetSeconds;
  }
  int largestFrame = 0;
  for (const int frame : frames)
    largestFrame =
        std::max(largestFrame, static_cast<int>((windowStart + frame * frameSamples) / frameSamples));

  const std::string text = convertTokensWithExistingTimings(vocabulary, tokens, {}).text;
  const float confidence = resultConfidence(text, confidences, tokens.size(), resultLogger_);
  const double processingTime = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  ++processedChunks_;
  logger_.debug("Chunk " + std::to_string(processedChunks_) + ": '" + text +
                "', time: " + fixed("%.3f", processingTime) + "s)");

  const double seconds = static_cast<double>(receivedEnd()) / sampleRate;
  StreamingTranscriptionUpdate update;
  update.text = text;
  update.confidence = confidence;
  update.isConfirmed = seconds >= config_.minContextForConfirmation &&
                       static_cast<double>(confidence) >= config_.confirmationThreshold;
  update.timestamp = std::chrono::system_clock::now();
  update.tokenIds = tokens;
  update.tokenTimings = std::move(timings);
  {
    std::lock_guard lock(mutex_);
    accumulatedTokens_.insert(accumulatedTokens_.end(), tokens.begin(), tokens.end());
    lastProcessedFrame_ = std::max(lastProcessedFrame_, largestFrame);
    ++segmentIndex_;
    ++decodedWindows_;
  }
  updateTranscriptionState(text, confidence, seconds);
  publish(std::move(update));
}

void StreamingAsrManager::updateTranscriptionState(const std::string& text, float confidence,
                                                   double seconds) {
  std::lock_guard lock(mutex_);
  if (static_cast<double>(confidence) >= config_.confirmationThreshold &&
      seconds >= config_.minContextForConfirmation) {
    if (!volatileTranscript_.empty()) {
      confirmedTranscript_ = confirmedTranscript_.empty() ? volatileTranscript_
                                                          : confirmedTranscript_ + " " + volatileTranscript_;
    }
    volatileTranscript_ = text;
    logger_.debug("CONFIRMED (" + foundation::formatFloat(confidence) + ", " + fixed("%.1f", seconds) +
                  "s context): promoted to confirmed; new volatile '" + text + "'");
  } else {
    volatileTranscript_ = text;
    const std::string reason = seconds < config_.minContextForConfirmation
                                   ? "insufficient context (" + fixed("%.1f", seconds) + "s)"
                                   : std::string("low confidence");
    logger_.debug("VOLATILE (" + foundation::formatFloat(confidence) + "): " + reason +
                  " - updated volatile '" + text + "'");
  }
}

void StreamingAsrManager::publish(StreamingTranscriptionUpdate update) {
  std::lock_guard lock(mutex_);
  if (!destination_) return;
  // A channel its reader finished takes nothing more: it is no longer the destination.
  if (!destination_->send(std::move(update))) destination_.reset();
}

void StreamingAsrManager::attemptErrorRecovery(const StreamingAsrError& error) {
  logger_.warning(std::string("Attempting error recovery for: ") + error.what());
  switch (error.errorCase()) {
    case StreamingAsrError::Case::streamAlreadyExists:
      logger_.error("Stream already exists - cannot recover automatically");
      break;
    case StreamingAsrError::Case::audioBufferProcessingFailed:
      logger_.info("Recovering from audio buffer error");
      break;
    case StreamingAsrError::Case::audioConversionFailed:
      logger_.info("Recovering from audio conversion error");
      break;
    case StreamingAsrError::Case::modelProcessingFailed:
      logger_.info("Recovering from model processing error - resetting decoder state");
      resetDecoderForRecovery();
      break;
    case StreamingAsrError::Case::invalidConfiguration:
      logger_.error("Configuration error cannot be recovered automatically");
      break;
    case StreamingAsrError::Case::modelsNotLoaded:
      logger_.error("Models not loaded - cannot recover automatically");
      break;
    case StreamingAsrError::Case::bufferOverflow:
      logger_.info("Buffer overflow handled automatically");
      break;
  }
}

void StreamingAsrManager::resetDecoderForRecovery() {
  seamCheckpoints_.clear();  // states of the decoding being given up
  if (!asrManager_) return;
  try {
    asrManager_->resetDecoderState(source());
    logger_.info("Successfully reset decoder state during error recovery");
    return;
  } catch (const std::exception& e) {
    logger_.error(std::string("Failed to reset decoder state during recovery: ") + e.what());
  }
  try {
    auto manager = std::make_unique<AsrManager>(ASRConfig::defaultConfig());
    manager->initialize(AsrModels::downloadAndLoad(std::nullopt, std::nullopt, AsrModelVersion::v3));
    asrManager_ = std::move(manager);
    logger_.info("Successfully reinitialized ASR manager during error recovery");
  } catch (const std::exception& e) {
    logger_.error(std::string("Failed to reinitialize ASR manager during recovery: ") + e.what());
  }
}

void StreamingAsrManager::applyReset() {
  {
    std::lock_guard lock(mutex_);
    volatileTranscript_.clear();
    confirmedTranscript_.clear();
  }
  processedChunks_ = 0;
  audioConverter_.reset();
  sampleBuffer_.clear();
  recentTokens_.clear();
  seamCheckpoints_.clear();
  bufferStartIndex_ = 0;
  schedule_.reset();
  if (asrManager_) asrManager_->resetDecoderState(source());
  std::lock_guard lock(mutex_);
  segmentIndex_ = 0;
  lastProcessedFrame_ = 0;
  accumulatedTokens_.clear();
  decodedWindows_ = 0;
  failedWindows_ = 0;
  lastWindowError_ = nullptr;
  logger_.info("StreamingAsrManager reset for source: " + audioSourceName(audioSource_));
}

void StreamingAsrManager::reset() {
  auto request = std::make_shared<ResetRequest>();
  auto done = request->done.get_future();
  bool queued = false;
  {
    std::lock_guard lifecycle(lifecycleMutex_);
    // While the worker runs, the reset takes its place among the queued buffers.
    if (started_ && worker_.joinable()) queued = input_.push(InputItem{nullptr, request});
    if (!queued) {
      if (worker_.joinable()) worker_.join();
      applyReset();
      return;
    }
  }
  done.get();
}

std::string StreamingAsrManager::finish() {
  std::lock_guard lifecycle(lifecycleMutex_);
  if (finalText_) return *finalText_;
  logger_.info("Finishing streaming ASR...");
  input_.close();
  if (worker_.joinable()) worker_.join();
  std::exception_ptr taskError;
  {
    std::lock_guard lock(mutex_);
    taskError = taskError_;
  }
  if (taskError) {
    logger_.error("Recognition task failed: " + foundation::describeError(taskError));
    std::rethrow_exception(taskError);
  }
  std::string text;
  UpdateStream stream;
  {
    std::lock_guard lock(mutex_);
    stream = std::move(destination_);
    destination_.reset();
    if (decodedWindows_ == 0 && failedWindows_ > 0) {
      if (stream) stream->finish(lastWindowError_);
      std::rethrow_exception(lastWindowError_);
    }
    if (asrManager_ && !accumulatedTokens_.empty())
      text = convertTokensWithExistingTimings(asrManager_->vocabulary(), accumulatedTokens_, {}).text;
    else
      text = confirmedTranscript_ + volatileTranscript_;
  }
  if (stream) stream->finish();
  logger_.info("Final transcription: " + std::to_string(text.size()) + " characters");
  finalText_ = text;
  return text;
}

void StreamingAsrManager::endInput() {
  input_.close();
}

void StreamingAsrManager::cancel() {
  cancellation_.cancel();
  input_.close();
  UpdateStream stream;
  {
    std::lock_guard lock(mutex_);
    stream = std::move(destination_);
    destination_.reset();
  }
  if (stream) stream->finish();
  logger_.info("StreamingAsrManager cancelled");
}

}  // namespace Sonarch
