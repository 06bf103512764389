/*
 * Resamples mono float audio that arrives in blocks of any size, through the platform audio
 * converter. process copies each block into a reusable input buffer, then drains the converter
 * through a fixed output block, offering the input once and reporting no data after that. This
 * lets the converter keep its filter state between calls. finish sends end of stream and drains
 * the tail, after which every call returns nothing. Equal rates build no converter and pass blocks
 * through.
 */
#include "Parlatrix/Core/Audio/MonoResampler.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>
#include <string>

#include "Parlatrix/Core/WhisperError.hpp"
#include "Platform/Audio/AudioConverter.hpp"

namespace Parlatrix {

namespace {
// This caps the frames per convert call only. A drain keeps calling until the converter stops
// producing.
constexpr std::uint32_t outputBlockFrames = 16384;
}

// output is cleared at the start of each call and is what the returned span points into.
struct MonoResampler::Impl {
  std::optional<audio::AudioConverter> converter;
  std::optional<audio::PCMBuffer> input;
  std::optional<audio::PCMBuffer> block;
  std::vector<float> output;
  bool finished = false;

  // Runs the converter until it wants input it cannot have; `block` decides what the input side says.
  void drain(const audio::AudioConverter::InputBlock& inputBlock) {
    for (;;) {
      // Resets the block's length before each convert so the converter fills it from the start.
      // The previous contents were already appended to output.
      block->setFrameLength(0);
      std::string error;
      const auto status = converter->convert(*block, inputBlock, &error);
      if (status == audio::ConverterOutputStatus::error) {
        throw WhisperError::audioProcessingFailed("Error converting audio: " + error);
      }
      const auto converted = block->floatChannel(0);
      output.insert(output.end(), converted.begin(), converted.end());
      // Any status other than haveData means the converter wants more input or has ended, so the
      // drain stops.
      if (status != audio::ConverterOutputStatus::haveData) return;
      if (converted.empty()) return;  // never spin on a converter that makes no progress
    }
  }
};

MonoResampler::MonoResampler(double inputRate, double outputRate)
    : inputRate_(inputRate), outputRate_(outputRate), impl_(std::make_unique<Impl>()) {
  // The negated comparisons also reject NaN rates.
  if (!(inputRate > 0) || !(outputRate > 0) || !std::isfinite(inputRate) || !std::isfinite(outputRate)) {
    throw WhisperError::audioProcessingFailed("Failed to create audio converter");
  }
  // With equal rates, converter and block stay empty, which marks pass-through for process and
  // finish.
  if (inputRate == outputRate) return;
  try {
    impl_->converter.emplace(audio::Format::standard(inputRate, 1), audio::Format::standard(outputRate, 1));
  } catch (const audio::AudioConverterError& error) {
    throw WhisperError::audioProcessingFailed(std::string("Failed to create audio converter: ") +
                                              error.what());
  }
  impl_->block.emplace(audio::Format::standard(outputRate, 1), outputBlockFrames);
}

MonoResampler::~MonoResampler() = default;

std::span<const float> MonoResampler::process(std::span<const float> input) {
  auto& impl = *impl_;
  impl.output.clear();
  if (impl.finished || input.empty()) return {};
  // In pass-through, the caller's own span comes back.
  if (!impl.converter) return input;
  const auto frames = static_cast<std::uint32_t>(input.size());
  // The input buffer is rebuilt only when it is too small, with at least 4096 frames, so small
  // blocks reuse one allocation.
  if (!impl.input || impl.input->frameCapacity() < frames) {
    impl.input.emplace(audio::Format::standard(inputRate_, 1), std::max(frames, 4096u));
  }
  impl.input->setFrameLength(frames);
  std::memcpy(impl.input->floatChannelData(0), input.data(), input.size() * sizeof(float));
  // Each block is handed to the converter exactly once; after that it has nothing until the next call.
  bool handed = false;
  impl.drain([&](std::uint32_t, audio::ConverterInputStatus& status) -> const audio::PCMBuffer* {
    if (handed) {
      status = audio::ConverterInputStatus::noDataNow;
      return nullptr;
    }
    handed = true;
    status = audio::ConverterInputStatus::haveData;
    return &*impl.input;
  });
  return impl.output;
}

std::span<const float> MonoResampler::finish() {
  auto& impl = *impl_;
  impl.output.clear();
  if (impl.finished) return {};
  impl.finished = true;
  // Pass-through holds nothing back, so there is no tail to flush.
  if (!impl.converter) return {};
  impl.drain([](std::uint32_t, audio::ConverterInputStatus& status) -> const audio::PCMBuffer* {
    status = audio::ConverterInputStatus::endOfStream;
    return nullptr;
  });
  return impl.output;
}

}  // namespace Parlatrix
