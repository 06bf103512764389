#pragma once
// Log-mel features of 16 kHz mono audio in the manner of NeMo's preprocessor: pre-emphasis 0.97, symmetric
// 400-sample Hann windows every 160 samples centred in 512-point frames, power spectrum, 128 Slaney mel
// bands up to 8 kHz, natural logarithm with a guard of 2^-24. One instance per owner: the flat variants work
// in the instance's scratch buffers, so calls on one instance must not overlap.
#include <cstdint>
#include <vector>

namespace Sonarch {

class NeMoMelSpectrogram {
 public:
  static constexpr int sampleRate = 16000;
  static constexpr int nFFT = 512;
  static constexpr int hopLength = 160;
  static constexpr int winLength = 400;
  static constexpr int nMels = 128;
  static constexpr int nBins = nFFT / 2 + 1;
  static constexpr float fMin = 0;
  static constexpr float fMax = 8000;
  static constexpr float preemph = 0.97f;
  static constexpr float logZeroGuard = 5.9604645e-8f;  // 2^-24

  struct FlatResult {
    std::vector<float> mel;
    int melLength = 0;
    int numFrames = 0;
  };
  struct BatchResult {
    std::vector<std::vector<std::vector<float>>> mel;  // [1][128][frames]
    int melLength = 0;
  };

  NeMoMelSpectrogram();

  // Band m of frame t at m * numFrames + t; numFrames = floor((n + 112) / 160) + 1. `lastAudioSample` is the
  // sample before the block (0 for none), for the pre-emphasis. An empty block gives zero frames.
  FlatResult computeFlat(const std::vector<float>& audio, float lastAudioSample = 0);
  // Band m of frame t at t * 128 + m; numFrames = floor(n / 160); under 160 samples: 128 zeros, melLength 0,
  // numFrames 1.
  FlatResult computeFlatTransposed(const std::vector<float>& audio, float lastAudioSample = 0);
  // Plain framing (window at the frame start, no pre-emphasis, no centre padding), ln(max(e, 1e-10)); up to
  // 240 samples: empty.
  BatchResult compute(const std::vector<float>& audio) const;

  std::vector<float> getHannWindow() const { return hannWindow_; }
  const std::vector<float>& melFilterbankFlat() const { return melFilterbankFlat_; }

  static std::vector<float> createHannWindow(int length, bool periodic);
  static std::vector<std::vector<float>> createMelFilterbank(int nFFT, int nMels, int sampleRate, float fMin,
                                                             float fMax);

 private:
  // Power spectra of `frames` frames of the padded, pre-emphasised signal, frame-major into powerFrames_.
  void powerSpectra(const std::vector<float>& padded, int frames);
  // The unnormalised forward DFT's power of the 512-value frame, bins 0...256.
  void powerSpectrum(const float* frame, float* power) const;

  std::vector<float> hannWindow_;
  std::vector<std::vector<float>> melFilterbank_;
  std::vector<float> melFilterbankFlat_;
  // FFT tables: bit-reversal permutation and twiddles of the 512-point transform.
  std::vector<int> bitReverse_;
  std::vector<double> cosTable_;
  std::vector<double> sinTable_;
  std::vector<float> frame_;
  std::vector<float> powerFrames_;
};

}  // namespace Sonarch
