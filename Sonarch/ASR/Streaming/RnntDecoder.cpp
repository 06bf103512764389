/*
 * Performs greedy RNN-T decoding of one encoder block. For each frame the joint model picks a
 * token from the encoder step and the prediction network's output. Blank moves on to the next
 * frame, an ordinary token is emitted and advances the LSTM state and last token, and the
 * end-of-utterance token stops decoding. The h/c state and last token persist in the members
 * across calls until resetState, so the blocks of one stream must be decoded in order.
 */
#include "Sonarch/ASR/Streaming/RnntDecoder.hpp"

#include <algorithm>
#include <string>

#include "Sonarch/ASR/AsrTypes.hpp"

namespace Sonarch {

namespace {

// A missing output becomes ASRError::processingFailed with the output's name in the message.
ml::MultiArray requireOutput(const ml::FeatureProvider& output, std::string_view name) {
  auto lookup = output.multiArray(name);
  if (lookup.status != ml::FeatureProvider::Lookup::found)
    throw ASRError::processingFailed("Model output lacks \"" + std::string(name) + "\"");
  return lookup.array;
}

// The last step of a [1, hidden, U] projection as [1, hidden, 1]; any other shape as it came.
ml::MultiArray lastDecoderStep(const ml::MultiArray& projection) {
  const auto& shape = projection.shape();
  // Example: a projection of shape [1, H, 3] yields [1, H, 1] holding column 2, while shape [1, H,
  // 1] passes through as it is.
  if (shape.size() != 3 || shape[2] < 2) return projection;
  ml::MultiArray step({1, shape[1], 1}, ml::DataType::Float32);
  for (std::int64_t i = 0; i < shape[1]; ++i) step.set({0, i, 0}, projection.get({0, i, shape[2] - 1}));
  return step;
}

}  // namespace

RnntDecoder::RnntDecoder(std::shared_ptr<ml::Model> decoderModel, std::shared_ptr<ml::Model> jointModel)
    : decoderModel_(std::move(decoderModel)),
      jointModel_(std::move(jointModel)),
      hState_({layers, 1, hiddenSize}, ml::DataType::Float32),
      cState_({layers, 1, hiddenSize}, ml::DataType::Float32) {
  resetState();
}

void RnntDecoder::resetState() {
  // Fresh state arrays and blank as the last token start the prediction network as at the
  // beginning of an utterance.
  hState_ = ml::MultiArray({layers, 1, hiddenSize}, ml::DataType::Float32);
  cState_ = ml::MultiArray({layers, 1, hiddenSize}, ml::DataType::Float32);
  lastToken_ = blankId;
}

RnntDecoder::DecodeResult RnntDecoder::decodeWithEOU(const ml::MultiArray& encoderOutput, int /*timeOffset*/,
                                                     int skipFrames, std::optional<int> validOutLen) {
  const auto& shape = encoderOutput.shape();
  if (shape.size() != 3 || shape[0] < 1 || encoderOutput.dataType() != ml::DataType::Float32)
    throw ASRError::processingFailed("Encoder block must be Float32 [1, D, T], got " +
                                     encoderOutput.shapeText());
  if (skipFrames < 0) throw ASRError::processingFailed("Negative frame skip");
  const std::int64_t frames = shape[2];
  const std::int64_t depth = shape[1];
  // Example: with T = 10, validOutLen 7 and skipFrames 2, frames 2...6 are decoded; a validOutLen
  // above T is capped at T.
  const std::int64_t end = validOutLen ? std::min<std::int64_t>(frames, *validOutLen) : frames;
  DecodeResult result;
  // When there is nothing to decode, the stored state is left as it was.
  if (end <= skipFrames) return result;

  // Work on copies: the state changes only when the whole call succeeds.
  ml::MultiArray h = hState_;
  ml::MultiArray c = cState_;
  int last = lastToken_;
  const auto& strides = encoderOutput.strides();
  const float* base = encoderOutput.dataAs<const float>();
  // One frame array and one target array for the whole call. The prediction network's answer depends only
  // on the last token and the state, which change only when a token is emitted: across blank frames the
  // answer is kept instead of asked again.
  ml::MultiArray frame({1, depth, 1}, ml::DataType::Float32);
  float* out = frame.dataAs<float>();
  ml::MultiArray target({1, 1}, ml::DataType::Int32, last);
  ml::DictionaryFeatureProvider decoderInput{{"targets", target},
                                             {"target_length", ml::MultiArray({1}, ml::DataType::Int32, 1)},
                                             {"h_in", h},
                                             {"c_in", c}};
  ml::DictionaryFeatureProvider jointInput{{"encoder_step", frame}};
  bool predicted = false;
  ml::MultiArray hOut;
  ml::MultiArray cOut;
  for (std::int64_t t = skipFrames; t < end; ++t) {
    // Reads frame t of batch 0 through the strides, so a non-contiguous encoder output is still
    // copied correctly into the contiguous frame array.
    for (std::int64_t i = 0; i < depth; ++i) out[i] = base[t * strides[2] + i * strides[1]];
    // At most maxSymbolsPerStep tokens are emitted per frame; after that the loop leaves the frame
    // even without a blank.
    for (int step = 0; step < maxSymbolsPerStep; ++step) {
      if (!predicted) {
        target.setLinear(0, last);
        // The inputs are refreshed with the current state before each prediction, because an
        // emitted token has replaced h and c.
        decoderInput.set("h_in", h);
        decoderInput.set("c_in", c);
        const auto prediction = decoderModel_->prediction(decoderInput);
        jointInput.set("decoder_step", lastDecoderStep(requireOutput(prediction, "decoder")));
        hOut = requireOutput(prediction, "h_out");
        cOut = requireOutput(prediction, "c_out");
        predicted = true;
      }
      const auto decided = requireOutput(jointModel_->prediction(jointInput), "token_id");
      if (decided.count() < 1) throw ASRError::processingFailed("Joint output \"token_id\" is empty");
      const int token = static_cast<int>(decided.getLinear(0));
      // The state committed is the one before this token. The end-of-utterance token is not made
      // the last token, and the remaining frames are not decoded.
      if (token == eouId) {
        result.eouDetected = true;
        hState_ = h;
        cState_ = c;
        lastToken_ = last;
        return result;
      }
      // Blank leaves h, c and last unchanged.
      if (token == blankId) break;
      result.tokenIds.push_back(token);
      last = token;
      // The state advances only when a token is emitted; hOut and cOut came from the prediction
      // for the previous last token.
      h = hOut;
      c = cOut;
      predicted = false;
    }
  }
  hState_ = h;
  cState_ = c;
  lastToken_ = last;
  return result;
}

std::vector<int> RnntDecoder::decode(const ml::MultiArray& encoderOutput, int timeOffset, int skipFrames,
                                     std::optional<int> validOutLen) {
  // Drops the end-of-utterance flag, so a caller that must stop at that token needs decodeWithEOU.
  return decodeWithEOU(encoderOutput, timeOffset, skipFrames, validOutLen).tokenIds;
}

}  // namespace Sonarch
