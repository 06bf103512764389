#include "Parlatrix/Core/Audio/MonoResampler.hpp"

#include <soxr.h>

#include <cmath>
#include <string>

#include "Parlatrix/Core/WhisperError.hpp"

namespace Parlatrix {

struct MonoResampler::Impl {
  soxr_t soxr = nullptr;
  bool finished = false;
  std::vector<float> output;
  ~Impl() {
    if (soxr) soxr_delete(soxr);
  }
};

MonoResampler::MonoResampler(double inputRate, double outputRate)
    : inputRate_(inputRate), outputRate_(outputRate), impl_(std::make_unique<Impl>()) {
  if (!(inputRate > 0) || !(outputRate > 0) || !std::isfinite(inputRate) || !std::isfinite(outputRate)) {
    throw WhisperError::audioProcessingFailed("Failed to create audio converter");
  }
  if (inputRate == outputRate) return;
  soxr_error_t error = nullptr;
  const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
  const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
  const soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
  impl_->soxr = soxr_create(inputRate, outputRate, 1, &error, &io, &quality, &runtime);
  if (error || !impl_->soxr) {
    throw WhisperError::audioProcessingFailed(std::string("Failed to create audio converter: ") +
                                              (error ? error : "unknown error"));
  }
}

MonoResampler::~MonoResampler() = default;

std::span<const float> MonoResampler::process(std::span<const float> input) {
  auto& output = impl_->output;
  output.clear();
  if (impl_->finished || input.empty()) return {};
  if (!impl_->soxr) return input;
  const double ratio = outputRate_ / inputRate_;
  while (!input.empty()) {
    const std::size_t room = static_cast<std::size_t>(std::ceil(static_cast<double>(input.size()) * ratio)) + 64;
    const std::size_t before = output.size();
    output.resize(before + room);
    std::size_t consumed = 0;
    std::size_t produced = 0;
    const soxr_error_t error =
        soxr_process(impl_->soxr, input.data(), input.size(), &consumed, output.data() + before, room, &produced);
    output.resize(before + produced);
    if (error) throw WhisperError::audioProcessingFailed(std::string("Error converting audio: ") + error);
    input = input.subspan(consumed);
    if (consumed == 0 && produced == 0) break;  // nothing moves: never spin
  }
  return output;
}

std::span<const float> MonoResampler::finish() {
  auto& output = impl_->output;
  output.clear();
  if (impl_->finished) return {};
  impl_->finished = true;
  if (!impl_->soxr) return {};
  for (;;) {
    constexpr std::size_t room = 4096;
    const std::size_t before = output.size();
    output.resize(before + room);
    std::size_t produced = 0;
    const soxr_error_t error = soxr_process(impl_->soxr, nullptr, 0, nullptr, output.data() + before, room, &produced);
    output.resize(before + produced);
    if (error) throw WhisperError::audioProcessingFailed(std::string("Error converting audio: ") + error);
    if (produced == 0) break;
  }
  return output;
}

}  // namespace Parlatrix
