#pragma once
// A streaming sample-rate converter for one channel of float samples over the audio converter (libsoxr at
// high quality). Each input block is handed to the converter once; finish() ends the stream and flushes
// the filter's tail, so the output holds every input sample once: about inputCount x outputRate /
// inputRate samples in all.

#include <memory>
#include <span>
#include <vector>

namespace Parlatrix {

class MonoResampler {
 public:
  // Throws WhisperError.audioProcessingFailed when the rates are not positive and finite or the
  // converter cannot be made. Equal rates copy the samples through.
  MonoResampler(double inputRate, double outputRate);
  ~MonoResampler();
  MonoResampler(const MonoResampler&) = delete;
  MonoResampler& operator=(const MonoResampler&) = delete;

  // Converts the block; returns what the filter releases (valid until the next call).
  std::span<const float> process(std::span<const float> input);
  // Ends the input and returns the rest. Further calls return nothing.
  std::span<const float> finish();

  double inputRate() const { return inputRate_; }
  double outputRate() const { return outputRate_; }

 private:
  struct Impl;
  double inputRate_;
  double outputRate_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace Parlatrix
