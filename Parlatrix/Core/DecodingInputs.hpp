#pragma once
// The decoder's working set for one transcription: the prompt, the arrays fed to the decoder model on
// every step, and the key/value cache with its masks. Shared by reference; not locked (one task owns it).

#include <vector>

#include "Platform/ML/MultiArray.hpp"

namespace Parlatrix {

class DecodingInputsType {
 public:
  virtual ~DecodingInputsType() = default;
  virtual std::vector<int>& initialPrompt() = 0;
  virtual ml::MultiArray& inputIds() = 0;
  virtual ml::MultiArray& cacheLength() = 0;
  virtual void reset(int prefilledCacheSize, int maxTokenContext) = 0;
};

class DecodingInputs : public DecodingInputsType {
 public:
  DecodingInputs(std::vector<int> initialPrompt, ml::MultiArray inputIds, ml::MultiArray cacheLength,
                 ml::MultiArray keyCache, ml::MultiArray valueCache, ml::MultiArray alignmentWeights,
                 ml::MultiArray kvCacheUpdateMask, ml::MultiArray decoderKeyPaddingMask,
                 ml::MultiArray prefillKeyCache, ml::MultiArray prefillValueCache);

  std::vector<int>& initialPrompt() override { return initialPrompt_; }
  ml::MultiArray& inputIds() override { return inputIds_; }
  ml::MultiArray& cacheLength() override { return cacheLength_; }
  ml::MultiArray& keyCache() { return keyCache_; }
  ml::MultiArray& valueCache() { return valueCache_; }
  ml::MultiArray& alignmentWeights() { return alignmentWeights_; }
  ml::MultiArray& kvCacheUpdateMask() { return kvCacheUpdateMask_; }
  ml::MultiArray& decoderKeyPaddingMask() { return decoderKeyPaddingMask_; }
  ml::MultiArray& prefillKeyCache() { return prefillKeyCache_; }
  ml::MultiArray& prefillValueCache() { return prefillValueCache_; }

  // Rewinds to just after the prefilled prompt: cache length p, padding mask 0 on positions 0...p and
  // -10000 above, update mask one-hot at min(p, m - 1). Positions from m on, the caches, the input id
  // and the prompt are left alone. A negative maxTokenContext is treated as 0.
  void reset(int prefilledCacheSize, int maxTokenContext) override;

 private:
  std::vector<int> initialPrompt_;
  ml::MultiArray inputIds_;
  ml::MultiArray cacheLength_;
  ml::MultiArray keyCache_;
  ml::MultiArray valueCache_;
  ml::MultiArray alignmentWeights_;
  ml::MultiArray kvCacheUpdateMask_;
  ml::MultiArray decoderKeyPaddingMask_;
  ml::MultiArray prefillKeyCache_;
  ml::MultiArray prefillValueCache_;
};

}  // namespace Parlatrix
