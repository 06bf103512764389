#pragma once
#include <vector>

#include "Parlatrix/Core/Text/TokenSampling.hpp"

namespace Parlatrix {

// Beam search's settings only: sampling with it is not available, and calling it is an error.
class BeamSearchTokenSampler : public TokenSampling {
 public:
  // Throws WhisperError when beamSize × patience (truncated) leaves no candidate.
  BeamSearchTokenSampler(int beamSize, int eotToken, float patience = 1.0f);

  int beamSize() const { return beamSize_; }
  int eotToken() const { return eotToken_; }
  float patience() const { return patience_; }
  int maxCandidates() const { return maxCandidates_; }
  const std::vector<float>& finishedSequences() const { return finishedSequences_; }

  void reset() { finishedSequences_.clear(); }
  SamplingResult update(const std::vector<int>& tokens, const ml::MultiArray& logits,
                        const std::vector<float>& logProbs) override;
  SamplingResult finalize(const std::vector<int>& tokens, const std::vector<float>& logProbs) override;

 private:
  int beamSize_;
  int eotToken_;
  float patience_;
  int maxCandidates_;
  std::vector<float> finishedSequences_;
};

}  // namespace Parlatrix
