/*
 * Computes log-mel features with a hand-written 512-point radix-2 FFT and a precomputed triangular
 * mel filterbank. The constructor builds the window, the nested and flattened filterbank, and the
 * bit-reversal and twiddle tables once. computeFlat and computeFlatTransposed pre-emphasise and
 * zero-pad the block, fill powerFrames_ frame by frame through powerSpectra, apply the filterbank
 * with one cblas_sgemm and take the guarded log. compute instead frames the raw audio itself and
 * applies the nested filterbank per frame, using only local buffers.
 */
#include "Sonarch/ASR/Streaming/NeMoMelSpectrogram.hpp"

#include <cblas.h>

#include <algorithm>
#include <cmath>
#include <complex>

namespace Sonarch {

namespace {
constexpr float twoPi = 6.283185f;
constexpr float melBreak = 15.000001f;      // mel of 1000 Hz
constexpr float melLogStep = 0.068751775f;  // ln(6.4) / 27
constexpr float hzPerMel = 66.666664f;

// The mel scale is linear below 1000 Hz and logarithmic above it. Because 1000 / hzPerMel equals
// melBreak, the two pieces meet at 1000 Hz; melToHz is the inverse mapping.
float hzToMel(float f) {
  return f < 1000.0f ? f / hzPerMel : melBreak + std::log(f / 1000.0f) / melLogStep;
}
float melToHz(float m) {
  return m >= melBreak ? 1000.0f * std::exp((m - melBreak) * melLogStep) : hzPerMel * m;
}
}  // namespace

std::vector<float> NeMoMelSpectrogram::createHannWindow(int length, bool periodic) {
  std::vector<float> window(static_cast<std::size_t>(std::max(length, 0)));
  // Symmetric windows divide by length - 1 so that both ends are 0; for length 400 the divisor is
  // 399.
  const float d = static_cast<float>(periodic ? length : length - 1);
  for (int i = 0; i < length; ++i) {
    window[static_cast<std::size_t>(i)] = 0.5f * (1.0f - std::cos(twoPi * static_cast<float>(i) / d));
  }
  // For length 1 the symmetric divisor is 0, which would give NaN, so the single value is set
  // directly.
  if (length == 1) window[0] = periodic ? 0.0f : 1.0f;
  return window;
}

std::vector<std::vector<float>> NeMoMelSpectrogram::createMelFilterbank(int nFFT, int nMels, int sampleRate,
                                                                        float fMin, float fMax) {
  const int bins = nFFT / 2 + 1;
  const float melLow = hzToMel(fMin);
  const float melHigh = hzToMel(fMax);
  // Builds nMels + 2 edge frequencies evenly spaced in mel; band m uses points m, m + 1 and m + 2
  // as its left, centre and right edges.
  std::vector<float> hz(static_cast<std::size_t>(nMels + 2));
  for (int i = 0; i < nMels + 2; ++i) {
    hz[static_cast<std::size_t>(i)] =
        melToHz(melLow + (melHigh - melLow) * static_cast<float>(i) / static_cast<float>(nMels + 1));
  }
  std::vector<std::vector<float>> bank(static_cast<std::size_t>(nMels),
                                       std::vector<float>(static_cast<std::size_t>(bins)));
  for (int m = 0; m < nMels; ++m) {
    const float left = hz[static_cast<std::size_t>(m)];
    const float centre = hz[static_cast<std::size_t>(m + 1)];
    const float right = hz[static_cast<std::size_t>(m + 2)];
    // Scaling by 2 / (right - left) gives each triangle unit area in Hz, so wide high bands do not
    // outweigh narrow low ones.
    const float norm = 2.0f / (right - left);
    for (int k = 0; k < bins; ++k) {
      // FFT bin k lies at k * 16000 / 512 Hz, which is 31.25 Hz per bin, so bin 256 is 8000 Hz.
      const float b = static_cast<float>(sampleRate) * static_cast<float>(k) / static_cast<float>(nFFT);
      float w = 0;
      if (left <= b && b < centre) {
        w = norm * (b - left) / (centre - left);
      } else if (centre <= b && b <= right) {
        w = norm * (right - b) / (right - centre);
      }
      bank[static_cast<std::size_t>(m)][static_cast<std::size_t>(k)] = w;
    }
  }
  return bank;
}

NeMoMelSpectrogram::NeMoMelSpectrogram()
    : hannWindow_(createHannWindow(winLength, false)),
      melFilterbank_(createMelFilterbank(nFFT, nMels, sampleRate, fMin, fMax)),
      frame_(nFFT) {
  // A row-major 128 x 257 copy of the filterbank, the layout the sgemm calls read with leading
  // dimension nBins.
  melFilterbankFlat_.reserve(static_cast<std::size_t>(nMels * nBins));
  for (const auto& row : melFilterbank_)
    melFilterbankFlat_.insert(melFilterbankFlat_.end(), row.begin(), row.end());
  bitReverse_.resize(nFFT);
  // bits becomes 9 for 512, and each index's 9 bits are reversed: 1 becomes 256 and 3 becomes 384.
  int bits = 0;
  while ((1 << bits) < nFFT) ++bits;
  for (int i = 0; i < nFFT; ++i) {
    int r = 0;
    for (int b = 0; b < bits; ++b) r |= ((i >> b) & 1) << (bits - 1 - b);
    bitReverse_[static_cast<std::size_t>(i)] = r;
  }
  cosTable_.resize(nFFT / 2);
  sinTable_.resize(nFFT / 2);
  for (int k = 0; k < nFFT / 2; ++k) {
    // Negative angles give the forward transform's twiddles e^(-2πik/N); the butterflies need only
    // the first half of the circle.
    const double angle = -2.0 * M_PI * k / nFFT;
    cosTable_[static_cast<std::size_t>(k)] = std::cos(angle);
    sinTable_[static_cast<std::size_t>(k)] = std::sin(angle);
  }
}

void NeMoMelSpectrogram::powerSpectrum(const float* frame, float* power) const {
  // Iterative radix-2 transform in double precision.
  std::complex<double> x[nFFT];
  // Scattering the input into bit-reversed positions lets the butterfly passes run in place and
  // leaves the outputs in natural order.
  for (int i = 0; i < nFFT; ++i) x[bitReverse_[static_cast<std::size_t>(i)]] = frame[i];
  for (int size = 2; size <= nFFT; size <<= 1) {
    const int half = size / 2;
    // For a span of the given size, twiddle j is table entry j * nFFT / size; size 8, for example,
    // uses entries 0, 64, 128 and 192.
    const int step = nFFT / size;
    for (int start = 0; start < nFFT; start += size) {
      for (int j = 0; j < half; ++j) {
        const std::complex<double> w(cosTable_[static_cast<std::size_t>(j * step)],
                                     sinTable_[static_cast<std::size_t>(j * step)]);
        const auto t = w * x[start + j + half];
        x[start + j + half] = x[start + j] - t;
        x[start + j] += t;
      }
    }
  }
  // Only bins 0...256 are kept, since for real input the remaining bins mirror them.
  for (int k = 0; k < nBins; ++k) power[k] = static_cast<float>(std::norm(x[k]));
}

void NeMoMelSpectrogram::powerSpectra(const std::vector<float>& padded, int frames) {
  powerFrames_.assign(static_cast<std::size_t>(frames) * nBins, 0.0f);
  const int offset = (nFFT - winLength) / 2;  // 56: the window sits centred in the frame
  const auto total = static_cast<std::int64_t>(padded.size());
  for (int t = 0; t < frames; ++t) {
    std::fill(frame_.begin(), frame_.end(), 0.0f);
    // Padded index 256 is audio sample 0, so frame t's window spans padded indices t*160+56
    // through t*160+455 and its middle falls on audio sample t*160.
    const std::int64_t start = static_cast<std::int64_t>(t) * hopLength + offset;
    // The clamp shortens the window at the end of the padded signal. Clearing the frame first
    // leaves the uncovered values, and the 56 values on each side, at zero.
    const auto available = static_cast<int>(std::clamp<std::int64_t>(total - start, 0, winLength));
    for (int j = 0; j < available; ++j) {
      frame_[static_cast<std::size_t>(offset + j)] =
          padded[static_cast<std::size_t>(start + j)] * hannWindow_[static_cast<std::size_t>(j)];
    }
    powerSpectrum(frame_.data(), powerFrames_.data() + static_cast<std::size_t>(t) * nBins);
  }
}

namespace {
std::vector<float> preemphasisedPadded(const std::vector<float>& audio, float lastAudioSample) {
  const int pad = NeMoMelSpectrogram::nFFT / 2;
  std::vector<float> padded(audio.size() + 2 * static_cast<std::size_t>(pad), 0.0f);
  float previous = lastAudioSample;
  for (std::size_t k = 0; k < audio.size(); ++k) {
    // Pre-emphasis computes y[k] = x[k] - 0.97 x[k-1]. The first sample uses lastAudioSample so
    // that consecutive blocks continue the filter without a seam; the 256 values on each side stay
    // as plain zeros.
    padded[static_cast<std::size_t>(pad) + k] = audio[k] - NeMoMelSpectrogram::preemph * previous;
    previous = audio[k];
  }
  return padded;
}

void logGuarded(std::vector<float>& values) {
  // Adding the guard instead of clamping keeps zero power finite: ln(2^-24) is about -16.6.
  for (auto& v : values) v = std::log(v + NeMoMelSpectrogram::logZeroGuard);
}
}  // namespace

NeMoMelSpectrogram::FlatResult NeMoMelSpectrogram::computeFlat(const std::vector<float>& audio,
                                                               float lastAudioSample) {
  FlatResult result;
  if (audio.empty()) return result;
  const auto n = static_cast<std::int64_t>(audio.size());
  // With 256 padding samples on each side, 16000 samples give floor(16112 / 160) + 1 = 101 frames.
  const int frames = static_cast<int>((n + nFFT - winLength) / hopLength + 1);
  powerSpectra(preemphasisedPadded(audio, lastAudioSample), frames);
  result.mel.assign(static_cast<std::size_t>(nMels) * static_cast<std::size_t>(frames), 0.0f);
  // mel[128 x frames] = filterbank[128 x 257] * power^T, power being [frames x 257].
  cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, nMels, frames, nBins, 1.0f, melFilterbankFlat_.data(),
              nBins, powerFrames_.data(), nBins, 0.0f, result.mel.data(), frames);
  logGuarded(result.mel);
  result.melLength = frames;
  result.numFrames = frames;
  return result;
}

NeMoMelSpectrogram::FlatResult NeMoMelSpectrogram::computeFlatTransposed(const std::vector<float>& audio,
                                                                         float lastAudioSample) {
  FlatResult result;
  const auto n = static_cast<std::int64_t>(audio.size());
  // Shorter blocks yield no frame, and the 128 values here are raw zeros, not logarithms.
  if (n < hopLength) {
    result.mel.assign(nMels, 0.0f);
    result.melLength = 0;
    result.numFrames = 1;
    return result;
  }
  // 16000 samples give 100 frames, one fewer than computeFlat gives for the same block.
  const int frames = static_cast<int>(n / hopLength);
  powerSpectra(preemphasisedPadded(audio, lastAudioSample), frames);
  result.mel.assign(static_cast<std::size_t>(nMels) * static_cast<std::size_t>(frames), 0.0f);
  // mel[frames x 128] = power[frames x 257] * filterbank^T.
  cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, frames, nMels, nBins, 1.0f, powerFrames_.data(), nBins,
              melFilterbankFlat_.data(), nBins, 0.0f, result.mel.data(), nMels);
  logGuarded(result.mel);
  result.melLength = frames;
  result.numFrames = frames;
  return result;
}

NeMoMelSpectrogram::BatchResult NeMoMelSpectrogram::compute(const std::vector<float>& audio) const {
  BatchResult result;
  const auto n = static_cast<std::int64_t>(audio.size());
  // The bound keeps at least one frame because the division truncates toward zero. 241 samples
  // give (241 - 400) / 160 + 1 = 0 + 1 = 1 frame, while 240 would give -1 + 1 = 0.
  if (n <= 240) return result;
  // For example, 16000 samples give floor(15600 / 160) + 1 = 98 frames.
  const int frames = static_cast<int>((n - winLength) / hopLength + 1);
  result.mel.assign(
      1, std::vector<std::vector<float>>(nMels, std::vector<float>(static_cast<std::size_t>(frames))));
  std::vector<float> frame(nFFT);
  std::vector<float> power(nBins);
  for (int t = 0; t < frames; ++t) {
    std::fill(frame.begin(), frame.end(), 0.0f);
    const std::int64_t start = static_cast<std::int64_t>(t) * hopLength;
    // Positions past the end of the audio stay zero, so with fewer than 400 samples the single
    // frame is only partly filled.
    for (int j = 0; j < winLength && start + j < n; ++j) {
      frame[static_cast<std::size_t>(j)] =
          audio[static_cast<std::size_t>(start + j)] * hannWindow_[static_cast<std::size_t>(j)];
    }
    powerSpectrum(frame.data(), power.data());
    for (int m = 0; m < nMels; ++m) {
      const auto& row = melFilterbank_[static_cast<std::size_t>(m)];
      float e = 0;
      for (int k = 0; k < nBins; ++k)
        e += row[static_cast<std::size_t>(k)] * power[static_cast<std::size_t>(k)];
      // The 1e-10 floor replaces the additive guard used by the flat variants, so values here
      // differ slightly from theirs even for identical power.
      result.mel[0][static_cast<std::size_t>(m)][static_cast<std::size_t>(t)] = std::log(std::max(e, 1e-10f));
    }
  }
  result.melLength = frames;
  return result;
}

}  // namespace Sonarch
