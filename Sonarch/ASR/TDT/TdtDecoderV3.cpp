/*
 * Runs single-hypothesis token-and-duration decoding over one chunk of encoder frames. At each
 * frame position the joint model picks a label and a duration bin: blanks move time forward, and
 * each emitted token runs the prediction network to refresh the projection the joint reads next.
 * DecodingSession allocates the joint's input arrays once, and binds the state's LSTM arrays both
 * as inputs and as output backings, so the state advances in place. decodeWithTimings resumes from
 * the time jump, last token and projection held in the caller's TdtDecoderState. It can record a
 * checkpoint per emitted token, and it returns early when an expected token is missed. Otherwise
 * it writes the final state back for the next chunk.
 */
#include "Sonarch/ASR/TDT/TdtDecoderV3.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <string>

#include "Sonarch/ASR/ANEOptimizer.hpp"
#include "Sonarch/ASR/ASRConstants.hpp"

namespace Sonarch {

namespace {

constexpr std::int64_t projectionSize = ASRConstants::decoderHiddenSize;

bool fits32(std::int64_t value) {
  return value >= std::numeric_limits<std::int32_t>::min() &&
         value <= std::numeric_limits<std::int32_t>::max();
}

ml::MultiArray requireArray(const ml::FeatureProvider& provider, std::string_view key,
                            const std::string& errorMessage) {
  auto lookup = provider.multiArray(key);
  if (lookup.status != ml::FeatureProvider::Lookup::found) throw ASRError::processingFailed(errorMessage);
  return lookup.array;
}

struct JointDecision {
  int label = 0;
  float confidence = 0;
  int duration = 0;
};

// Adds the seconds from its construction to its end to a counter (when there is one).
class ScopedClock {
 public:
  // A null `seconds` turns timing off, and `calls` is then never touched; callers take both
  // pointers from the same optional PredictionTimes. The activity scope is held for the clock's
  // whole lifetime.
  ScopedClock(double* seconds, long* calls, PredictionActivity* activity)
      : active_(activity), seconds_(seconds), calls_(calls) {
    if (seconds_) start_ = std::chrono::steady_clock::now();
  }
  ~ScopedClock() {
    if (!seconds_) return;
    *seconds_ += std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    ++*calls_;
  }
  ScopedClock(const ScopedClock&) = delete;
  ScopedClock& operator=(const ScopedClock&) = delete;

 private:
  PredictionActivity::Scope active_;
  double* seconds_;
  long* calls_;
  std::chrono::steady_clock::time_point start_;
};

// The arrays and model calls of one decoding call. Inputs, output backings and the joint's input steps are
// made once and reused for every token: a prediction-network call writes its LSTM state back into the
// state's own arrays, and the joint reads the frame and the projection from two fixed arrays.
class DecodingSession {
 public:
  // The session holds references to the models, config and state, so it must not outlive the
  // decoding call that builds it.
  DecodingSession(const ml::Model& decoder, const ml::Model& joint, const TdtConfig& config,
                  std::int64_t hiddenSize, TdtDecoderState& state, PredictionTimes* times,
                  PredictionActivity* activity)
      : decoder_(decoder), joint_(joint), config_(config), state_(state), times_(times), activity_(activity) {
    // targets_ holds one Int32 element. runDecoder writes each token into it, and decoderInput_
    // holds this same array, so no new input is built per token.
    targets_ = ml::MultiArray({1, 1}, ml::DataType::Int32);
    encoderStep_ = ANEOptimizer::createANEAlignedArray({1, hiddenSize, 1}, ml::DataType::Float32);
    decoderStep_ = ANEOptimizer::createANEAlignedArray({1, projectionSize, 1}, ml::DataType::Float32);
    decoderInput_ =
        ml::DictionaryFeatureProvider{{"targets", targets_},
                                      {"target_length", ml::MultiArray({1}, ml::DataType::Int32, 1)},
                                      {"h_in", state.hiddenState},
                                      {"c_in", state.cellState}};
    // Points h_in/c_in and the h_out/c_out output backings at the state's arrays, so the network
    // reads and writes the same LSTM buffers.
    bindState();
    jointInput_.set("encoder_step", encoderStep_);
    jointInput_.set("decoder_step", decoderStep_);
  }

  // Runs the prediction network on `token` with the state's arrays, updated in place; returns the
  // projection.
  ml::MultiArray runDecoder(int token) {
    targets_.setLinear(0, token);
    const auto result = [&] {
      const ScopedClock clock(times_ ? &times_->decoder : nullptr, times_ ? &times_->decoderCalls : nullptr,
                              activity_);
      return decoder_.prediction(decoderInput_, decoderOptions_);
    }();
    // The backings come back as the outputs, so the state keeps its arrays; should the runtime hand back
    // others, the next call takes those.
    const auto* hidden = state_.hiddenState.data();
    const auto* cell = state_.cellState.data();
    state_.update(result);
    if (state_.hiddenState.data() != hidden || state_.cellState.data() != cell) bindState();
    return requireArray(result, "decoder", "Invalid decoder output");
  }

  // The main loop calls this once per outer step. The inner blank loop does not, because a blank
  // feeds no token and the projection stays the same.
  void setProjection(const ml::MultiArray& projection) {
    populatePreparedDecoderProjection(projection, decoderStep_);
  }

  void setFrame(const EncoderFrameView& view, std::int64_t frame) {
    // Uses the axis-1 stride of the aligned array, which need not be 1.
    view.copyFrame(frame, encoderStep_.dataAs<float>(), encoderStep_.strides()[1]);
  }

  JointDecision runJoint() {
    const auto result = [&] {
      const ScopedClock clock(times_ ? &times_->joint : nullptr, times_ ? &times_->jointCalls : nullptr,
                              activity_);
      return joint_.prediction(jointInput_);
    }();
    const auto tokenId = requireArray(result, "token_id", "Joint decision output missing token_id");
    const auto tokenProb = requireArray(result, "token_prob", "Joint decision output missing token_prob");
    const auto duration = requireArray(result, "duration", "Joint decision output missing duration");
    // Each output must hold exactly one value; a batch or vector output is refused rather than
    // read at element 0.
    if (tokenId.count() != 1 || tokenProb.count() != 1 || duration.count() != 1) {
      throw ASRError::processingFailed("Joint decision returned unexpected tensor shapes");
    }
    JointDecision decision;
    decision.label = static_cast<int>(tokenId.getLinear(0));
    const auto p = static_cast<float>(tokenProb.getLinear(0));
    // NaN and infinite probabilities count as 0, and the rest are clamped to [0, 1]: 1.2 becomes 1
    // and -0.1 becomes 0. The hypothesis score therefore only adds values in that range.
    decision.confidence = std::isfinite(p) ? std::clamp(p, 0.0f, 1.0f) : 0.0f;
    // The model returns a bin index, not a frame count. With durationBins {0, 1, 2, 3, 4}, index 3
    // means a jump of 3 frames.
    decision.duration = mapDurationBin(static_cast<int>(duration.getLinear(0)), config_.durationBins);
    return decision;
  }

 private:
  void bindState() {
    decoderInput_.set("h_in", state_.hiddenState);
    decoderInput_.set("c_in", state_.cellState);
    decoderOptions_.outputBackings.insert_or_assign("h_out", state_.hiddenState);
    decoderOptions_.outputBackings.insert_or_assign("c_out", state_.cellState);
  }

  const ml::Model& decoder_;
  const ml::Model& joint_;
  const TdtConfig& config_;
  TdtDecoderState& state_;
  PredictionTimes* times_;
  PredictionActivity* activity_;
  ml::MultiArray targets_;
  ml::MultiArray encoderStep_;
  ml::MultiArray decoderStep_;
  ml::DictionaryFeatureProvider decoderInput_;
  ml::PredictionOptions decoderOptions_;
  ml::DictionaryFeatureProvider jointInput_;
};

TdtHypothesis emptyHypothesis(const TdtDecoderState& state) {
  TdtHypothesis hypothesis;
  hypothesis.decState = state;
  return hypothesis;
}

}  // namespace

int mapDurationBin(int index, const std::vector<int>& durationBins) {
  if (index < 0 || index >= static_cast<int>(durationBins.size())) {
    throw ASRError::processingFailed("Duration bin index out of range: " + std::to_string(index));
  }
  return durationBins[static_cast<std::size_t>(index)];
}

void populatePreparedDecoderProjection(const ml::MultiArray& projection, const ml::MultiArray& decoderStep) {
  const auto& shape = projection.shape();
  if (shape.size() != 3) {
    throw ASRError::processingFailed("Invalid decoder projection rank: " + ml::shapeListText(shape));
  }
  if (shape[0] != 1) {
    throw ASRError::processingFailed("Unsupported decoder batch dimension: " + std::to_string(shape[0]));
  }
  if (projection.dataType() != ml::DataType::Float32) {
    throw ASRError::processingFailed("Unsupported decoder projection type: " +
                                     std::string(ml::dataTypeName(projection.dataType())));
  }
  if (decoderStep.dataType() != ml::DataType::Float32 ||
      decoderStep.shape() != std::vector<std::int64_t>{1, projectionSize, 1}) {
    throw ASRError::processingFailed("Prepared decoder step shape mismatch: " + decoderStep.shapeText());
  }
  std::size_t hiddenAxis = 0;
  // Axis 2 is tested first, and the other non-batch axis must then be 1. So [1, 1, P] and [1, P,
  // 1] are accepted, while [1, 3, P] fails the time-axis check.
  if (shape[2] == projectionSize) {
    hiddenAxis = 2;
  } else if (shape[1] == projectionSize) {
    hiddenAxis = 1;
  } else {
    throw ASRError::processingFailed("Decoder projection hidden size mismatch: " + ml::shapeListText(shape));
  }
  if (shape[hiddenAxis == 2 ? 1 : 2] != 1) {
    throw ASRError::processingFailed("Decoder projection time axis must be 1: " + ml::shapeListText(shape));
  }
  const std::int64_t destinationStride = decoderStep.strides()[1];
  if (!fits32(destinationStride)) {
    throw ASRError::processingFailed("Decoder destination stride exceeds supported range");
  }
  const std::int64_t sourceStride = projection.strides()[hiddenAxis];
  // Bounds against the memory the array addresses (padded arrays address more than their element count).
  const auto addressable = static_cast<std::int64_t>(projection.byteExtent() / sizeof(float));
  // The last element read lies (projectionSize - 1) * sourceStride floats past the start and must
  // fall inside the addressable floats. With stride 2, index 2 * (P - 1) must be below byteExtent
  // / 4.
  if (sourceStride < 0 || (projectionSize - 1) * sourceStride >= addressable) {
    throw ASRError::processingFailed("Decoder projection stride exceeds buffer bounds");
  }
  // The 32-bit limit applies only to the element-by-element path, since two unit strides take a
  // plain memmove.
  if (!(sourceStride == 1 && destinationStride == 1) && !fits32(sourceStride)) {
    throw ASRError::processingFailed("Decoder projection stride exceeds supported range");
  }
  stridedCopy(projection.dataAs<const float>(), sourceStride, decoderStep.dataAs<float>(), destinationStride,
              projectionSize);
}

TdtDecoderV3::TdtDecoderV3(ASRConfig config) : logger_("TDT"), config_(std::move(config)) {}

TdtHypothesis TdtDecoderV3::decodeWithTimings(const ml::MultiArray& encoderOutput, int encoderSequenceLength,
                                              int actualAudioFrames, const ml::Model& decoderModel,
                                              const ml::Model& jointModel, TdtDecoderState& decoderState,
                                              int contextFrameAdjustment, bool isLastChunk,
                                              int globalFrameOffset, TdtSeamCheckpoints* checkpoints) const {
  const TdtConfig& tdt = config_.tdtConfig;
  // Fewer than two encoder frames return at once, with decoderState untouched.
  if (encoderSequenceLength < 2) return emptyHypothesis(decoderState);

  const EncoderFrameView view(encoderOutput, encoderSequenceLength);
  // Decoding stops at the shorter of the real audio frames and the encoder length, and safe()
  // clamps a frame index to the last of these.
  const int n = std::min(actualAudioFrames, encoderSequenceLength);
  const int last = n - 1;
  const auto safe = [last](int t) { return std::min(t, last); };
  const int blank = tdt.blankId;

  TdtHypothesis hypothesis;
  hypothesis.decState = decoderState;
  TdtDecoderState& hypState = *hypothesis.decState;

  // With no time jump, decoding starts at the context adjustment. Otherwise the previous chunk's
  // jump is added to the adjustment and clamped at 0: a jump of -3 with adjustment 5 starts at
  // frame 2, and -8 with 5 starts at 0. A zero jump with zero adjustment starts at frame 25.
  int t = 0;
  if (!decoderState.timeJump) {
    t = contextFrameAdjustment;
  } else if (*decoderState.timeJump == 0 && contextFrameAdjustment == 0) {
    t = 25;
  } else {
    t = std::max(0, *decoderState.timeJump + contextFrameAdjustment);
  }
  // A start at or past the end decodes nothing and leaves decoderState's time jump, token and
  // projection as they were.
  if (t >= n) return emptyHypothesis(decoderState);

  // The session binds hypState's arrays, which decoderState shares, so prediction-network calls
  // advance both.
  DecodingSession session(decoderModel, jointModel, tdt, view.hiddenSize(), hypState, times_, activity_);

  // With neither a last token nor a cached projection, the LSTM is zeroed and the prediction
  // network runs once on blank to produce the first projection.
  if (!decoderState.lastToken && !decoderState.predictorOutput) {
    hypState.hiddenState.fill(0);
    hypState.cellState.fill(0);
    decoderState.predictorOutput = session.runDecoder(blank);
    hypState.predictorOutput.reset();
  }

  std::optional<int> runningLast = decoderState.lastToken;
  // A cached projection is reused when there is one. Otherwise the prediction network reruns on
  // the last emitted token, or on blank when no token has been emitted yet.
  const auto projection = [&]() {
    if (decoderState.predictorOutput) return *decoderState.predictorOutput;
    return session.runDecoder(runningLast.value_or(blank));
  };
  // A state to start a later decoding from: copies of the arrays as they are now, with the projection the
  // next step would use (so that no token is fed again).
  const auto checkpoint = [&]() {
    // Cloning detaches the checkpoint's arrays from the shared ones that later prediction calls
    // overwrite.
    TdtDecoderState state = decoderState;
    state.hiddenState = hypState.hiddenState.clone();
    state.cellState = hypState.cellState.clone();
    state.predictorOutput.reset();
    if (decoderState.predictorOutput) state.predictorOutput = decoderState.predictorOutput->clone();
    state.lastToken = runningLast;
    state.timeJump.reset();
    return state;
  };
  const auto* expected = checkpoints && checkpoints->expected ? &*checkpoints->expected : nullptr;
  // Whether decoding is past the frames where the expected token had to be decided, without it.
  const auto missedExpected = [&](int frame) {
    // Frames up to expected->lastFrame are still in range. The first frame past it, with the token
    // not yet seen, marks the checkpoints as missed.
    if (!expected || frame <= expected->lastFrame) return false;
    checkpoints->missed = true;
    return true;
  };
  const auto emit = [&](const JointDecision& decision, int frame) {
    if (checkpoints && frame >= checkpoints->fromFrame)
      checkpoints->entries.push_back({frame, decision.label, checkpoint()});
    if (expected && decision.label == expected->token && frame >= expected->firstFrame &&
        frame <= expected->lastFrame)
      expected = nullptr;  // decided again: decoding goes on to the end
    hypothesis.ySequence.push_back(decision.label);
    hypothesis.timestamps.push_back(frame + globalFrameOffset);
    hypothesis.tokenConfidences.push_back(decision.confidence);
    hypothesis.score += decision.confidence;
    runningLast = decision.label;
    decoderState.predictorOutput = session.runDecoder(decision.label);
  };

  int lastEmissionFrame = -1;
  int emissionsAtFrame = 0;
  int emitted = 0;
  while (t < n) {
    // A miss returns the partial hypothesis before the write-back at the end, so decoderState
    // keeps its old lastToken and timeJump.
    if (missedExpected(t)) return hypothesis;
    session.setProjection(projection());
    session.setFrame(view, safe(t));
    JointDecision decision = session.runJoint();

    // A blank advances by its duration, at least 1, and a token with a nonzero duration advances
    // by that duration. A token with duration 0 stays on its frame for another symbol; if a token
    // was already emitted at this frame, it moves on by 1 instead.
    int skip = 0;
    if (decision.label == blank) {
      skip = decision.duration == 0 ? 1 : decision.duration;
    } else if (decision.duration != 0) {
      skip = decision.duration;
    } else {
      skip = (t == lastEmissionFrame && emissionsAtFrame > 0) ? 1 : 0;
    }
    int decidedAt = t;
    t += skip;

    // After a blank, the joint reruns at each new frame with the same projection. decidedAt keeps
    // the frame where the eventual token was found, so its timestamp is that frame, not the one
    // after its skip.
    while (t < n && decision.label == blank) {
      if (missedExpected(t)) return hypothesis;
      decidedAt = t;
      session.setFrame(view, safe(t));
      decision = session.runJoint();
      skip = (decision.label == blank && decision.duration == 0) ? 1 : decision.duration;
      t = decidedAt + skip;
    }
    // A token whose duration carries t to n or beyond ends the loop without being emitted.
    if (t >= n || decision.label == blank) break;
    // The token that would exceed maxTokensPerChunk is not emitted and the loop ends. This can
    // leave t short of n, which makes the stored time jump negative.
    if (++emitted > tdt.maxTokensPerChunk) break;

    emit(decision, decidedAt);

    if (decidedAt == lastEmissionFrame) {
      ++emissionsAtFrame;
    } else {
      lastEmissionFrame = decidedAt;
      emissionsAtFrame = 1;
    }
    // After maxSymbolsPerStep tokens at one frame, t moves on by one, never past the last frame,
    // and the per-frame count starts again.
    if (emissionsAtFrame >= tdt.maxSymbolsPerStep) {
      t = std::min(t + 1, last);
      emissionsAtFrame = 0;
      lastEmissionFrame = -1;
    }
  }

  // On the last chunk, up to maxSymbolsPerStep extra joint calls look for tokens near the end.
  // They stop after consecutiveBlankLimit blanks in a row.
  if (isLastChunk && tdt.maxSymbolsPerStep >= 1) {
    int tf = t;
    int blanks = 0;
    const auto frames = static_cast<int>(view.count());
    for (int i = 0; i < tdt.maxSymbolsPerStep && blanks < tdt.consecutiveBlankLimit; ++i) {
      session.setProjection(projection());
      // The tries cycle through three frames, each clamped to the view: the running frame, the
      // last decodable frame and the one before that. With tf 98, n 100 and 120 view frames, tries
      // 0, 1 and 2 read frames 98, 99 and 98.
      const int candidates[3] = {std::min(frames - 1, tf), std::min(frames - 1, last),
                                 std::min(frames - 1, std::max(0, n - 2))};
      session.setFrame(view, candidates[i % 3]);
      const JointDecision decision = session.runJoint();
      if (decision.label == blank) {
        ++blanks;
      } else {
        emit(decision, std::min(tf, last));
        blanks = 0;
      }
      tf = std::min(tf + std::max(decision.duration, 1), n);
    }
  }

  if (checkpoints && decoderState.predictorOutput) checkpoints->projection = decoderState.predictorOutput;
  // update may have moved hypState onto new arrays. Copying them back keeps decoderState on the
  // arrays the last call wrote.
  decoderState.hiddenState = hypState.hiddenState;
  decoderState.cellState = hypState.cellState;
  decoderState.predictorOutput = hypState.predictorOutput;
  decoderState.lastToken = runningLast;
  // After a token that isSeamPunctuation accepts, the projection is dropped. The next call then
  // reruns the prediction network on that token before its first joint call.
  if (runningLast && isSeamPunctuation(*runningLast)) decoderState.predictorOutput.reset();
  if (isLastChunk) {
    decoderState.timeJump.reset();
  } else {
    // The time jump is how far t ran past n: stopping at t 103 with n 100 stores 3, and stopping
    // at t 90 stores -10. The next chunk adds this value to its context adjustment.
    decoderState.timeJump = t - n;
  }
  hypothesis.lastToken = runningLast;
  return hypothesis;
}

}  // namespace Sonarch
