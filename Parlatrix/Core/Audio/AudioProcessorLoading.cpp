// File loading, channel mixing and resampling of the audio processor.
//
// A file is read in passes of at most maxReadFrameSize frames; each pass is mixed to one channel and
// handed once to one streaming resampler, which is flushed after the last pass, so no sample is fed twice
// and none is lost at a pass boundary. Output goes straight to its destination, capped at the designed
// capacity (frames / rate x 16 kHz, truncated).

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <limits>

#include "Parlatrix/Core/Audio/AudioProcessor.hpp"
#include "Parlatrix/Core/Audio/MonoResampler.hpp"
#include "Parlatrix/Core/WhisperError.hpp"
#include "Parlatrix/Utilities/Logging.hpp"
#include "Platform/Audio/AudioFileReader.hpp"
#include "Platform/Foundation/NumberFormatting.hpp"

namespace Parlatrix {

namespace {

// Kept as int64 so comparisons with int64 frame counts cannot wrap.
constexpr std::int64_t maxUInt32 = std::numeric_limits<std::uint32_t>::max();

std::string formatSeconds(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f", value);
  return text;
}

// Largest absolute sample value; 0 for an empty range.
float peakMagnitude(const float* samples, std::size_t count) {
  float peak = 0.0f;
  for (std::size_t i = 0; i < count; ++i) peak = std::max(peak, std::fabs(samples[i]));
  return peak;
}

// Mixes `frames` frames of a non-interleaved float buffer into `mono` by the channel mode.
void mixToMono(const audio::PCMBuffer& buffer, std::uint32_t frames, const ChannelMode& mode,
               std::vector<float>& mono) {
  const auto channels = static_cast<int>(buffer.channelCount());
  // Resizes to `frames` zeros while reusing capacity across calls. Zero frames leaves it empty and
  // touches no channel data.
  mono.assign(frames, 0.0f);
  if (frames == 0) return;
  auto copyChannel = [&](int channel) {
    const float* source = buffer.floatChannelData(static_cast<std::uint32_t>(channel));
    std::copy(source, source + frames, mono.begin());
  };
  if (const auto* specific = mode.asSpecificChannel()) {
    // An index outside the buffer falls back to channel 0; asking for channel 5 of a stereo buffer
    // copies channel 0.
    copyChannel(specific->channel >= 0 && specific->channel < channels ? specific->channel : 0);
    return;
  }
  // Any mode that is not a specific channel is treated as a channel sum. An absent or empty list
  // means all channels. Out-of-range entries are dropped, and duplicates stay and are summed
  // twice.
  const auto& list = mode.asSumChannels()->channels;
  std::vector<int> selected;
  if (!list || list->empty()) {
    for (int c = 0; c < channels; ++c) selected.push_back(c);
  } else {
    for (int c : *list) {
      if (c >= 0 && c < channels) selected.push_back(c);
    }
  }
  // Reached when every listed index was out of range.
  if (selected.empty()) {
    copyChannel(0);
    Logging::debug("No valid channel indices provided, defaulting to first channel");
    return;
  }
  float sourcePeak = 0.0f;
  for (int c : selected) {
    const float* source = buffer.floatChannelData(static_cast<std::uint32_t>(c));
    sourcePeak = std::max(sourcePeak, peakMagnitude(source, frames));
    for (std::uint32_t i = 0; i < frames; ++i) mono[i] += source[i];
  }
  // Keep the loudest selected channel's peak: a sum of correlated channels would otherwise clip.
  const float mixPeak = peakMagnitude(mono.data(), frames);
  // Example: two identical channels peaking at 0.5 sum to a peak of 1.0, so the scale is 0.5 and
  // the peak returns to 0.5. With list {0, 0} the doubled channel 0 is scaled straight back to
  // channel 0. If the sum cancels to near zero, the 0.0001 floor keeps the division finite
  // (sourcePeak 0.5 gives a scale of 5000).
  const float scale = sourcePeak / std::max(mixPeak, 0.0001f);
  for (float& s : mono) s *= scale;
}

// The conversion paths below accept only standard-format buffers with float channel data.
bool isStandardFloat(const audio::PCMBuffer& buffer) {
  return buffer.format().isStandard() && buffer.floatChannelData(0) != nullptr;
}

// Decodes frameCount frames from the file's current position, mixes and resamples them to targetRate and
// hands the output (at most `capacity` samples in all) to `sink`. Returns the samples handed on.
// Read errors propagate as audio::AudioFileReaderError; converter errors as WhisperError.
std::int64_t streamFileToMono(audio::AudioFileReader& file, std::int64_t frameCount, const ChannelMode& mode,
                              std::uint32_t maxReadFrameSize, double targetRate, std::int64_t capacity,
                              const std::function<void(std::span<const float>)>& sink) {
  const double rate = file.processingFormat().sampleRate();
  // The end is position + frameCount, capped at length + 1. Reaching the file's end is detected by
  // read() returning 0 below.
  const std::int64_t end = std::min(file.framePosition() + frameCount, file.length() + 1);
  // The read size is min(maxReadFrameSize, frameCount), clamped to at least 1. Even a zero-frame
  // request therefore gets a one-frame buffer.
  const auto passFrames = static_cast<std::uint32_t>(
      std::clamp<std::int64_t>(std::min<std::int64_t>(maxReadFrameSize, frameCount), 1, maxUInt32));
  audio::PCMBuffer readBuffer(file.processingFormat(), passFrames);
  MonoResampler resampler(rate, targetRate);
  std::vector<float> mono;
  std::int64_t handed = 0;
  bool cut = false;
  // Everything handed on is capped at `capacity` in total. Example: capacity 100, 95 already
  // handed and a block of 10 gives 5 samples; every later block is dropped, and the debug line is
  // logged once.
  auto emit = [&](std::span<const float> samples) {
    const auto room = static_cast<std::size_t>(std::max<std::int64_t>(capacity - handed, 0));
    if (samples.size() > room) {
      if (!cut) Logging::debug("Insufficient space in buffer, reducing frame count to fit");
      cut = true;
      samples = samples.first(room);
    }
    if (samples.empty()) return;
    sink(samples);
    handed += static_cast<std::int64_t>(samples.size());
  };
  Logging::debug("Resampling " + formatSeconds(static_cast<double>(frameCount) / rate) + " seconds of audio");
  while (file.framePosition() < end) {
    const std::int64_t position = file.framePosition();
    // Each pass reads the frames still wanted, but no more than the buffer holds.
    const auto frames = static_cast<std::uint32_t>(std::min<std::int64_t>(end - position, passFrames));
    Logging::debug("Resampling " + formatSeconds(static_cast<double>(position) / rate) + "s - " +
                   formatSeconds(static_cast<double>(position + frames) / rate) + "s");
    const std::uint32_t read = file.read(readBuffer, frames);
    // A zero read means the file has no more frames.
    if (read == 0) break;
    // Mono input goes straight to the resampler with no copy; the channel mode plays no part.
    if (readBuffer.channelCount() == 1) {
      emit(resampler.process(std::span<const float>(readBuffer.floatChannelData(0), read)));
    } else {
      mixToMono(readBuffer, read, mode, mono);
      emit(resampler.process(mono));
    }
  }
  // Flushes what the resampler still holds after the last pass, under the same cap.
  emit(resampler.finish());
  return handed;
}

// The truncated output length. Example: 44,100 frames at 44.1 kHz give 16,000; 1,000 frames give
// 362.8, which truncates to 362. An equal rate returns the count unchanged.
std::int64_t resampledCapacity(std::int64_t frames, double rate, double targetRate) {
  if (rate == targetRate) return frames;
  return static_cast<std::int64_t>(static_cast<double>(frames) / rate * targetRate);
}

void logSourceDetails(const audio::AudioFileReader& file) {
  if (!Logging::isEnabled(Logging::LogLevel::debug)) return;
  const double rate = file.processingFormat().sampleRate();
  Logging::debug("Audio source details - Sample Rate: " + foundation::formatDouble(rate) +
                 " Hz, Channel Count: " + std::to_string(file.processingFormat().channelCount()) +
                 ", Frame Length: " + std::to_string(file.length()) +
                 ", Duration: " + foundation::formatDouble(static_cast<double>(file.length()) / rate) + "s");
}

void logBufferDetails(double rate, std::uint32_t channels, std::int64_t frames) {
  if (!Logging::isEnabled(Logging::LogLevel::debug)) return;
  Logging::debug("Audio buffer details - Sample Rate: " + foundation::formatDouble(rate) +
                 " Hz, Channel Count: " + std::to_string(channels) +
                 ", Frame Length: " + std::to_string(frames) +
                 ", Duration: " + foundation::formatDouble(static_cast<double>(frames) / rate) + "s");
  // The memory report is part of the debug output and is skipped with it.
  Logging::logCurrentMemoryUsage("After loadAudio function");
}

// Frames [startFrame, startFrame + frameCount) of the file as 16 kHz mono into `sink`, with the loaders'
// errors: a read failure of a file that needs no conversion is "Failed to read audio file: ...", any
// failure of the conversion path is "Failed to process audio buffer".
std::int64_t loadFrames(audio::AudioFileReader& file, std::int64_t startFrame, std::int64_t frameCount,
                        const ChannelMode& mode, std::uint32_t maxReadFrameSize,
                        const std::function<void(std::span<const float>)>& sink) {
  const auto& format = file.processingFormat();
  const double rate = format.sampleRate();
  // Only decides which error message a read failure becomes.
  const bool direct = rate == AudioProcessor::sampleRate && format.channelCount() == 1;
  // streamFileToMono reads from the current position, so the position must be set first.
  file.setFramePosition(startFrame);
  const std::int64_t capacity = resampledCapacity(frameCount, rate, AudioProcessor::sampleRate);
  try {
    return streamFileToMono(file, frameCount, mode, maxReadFrameSize, AudioProcessor::sampleRate, capacity,
                            sink);
  } catch (const audio::AudioFileReaderError& error) {
    if (direct)
      throw WhisperError::loadAudioFailed(std::string("Failed to read audio file: ") + error.what());
    Logging::error(std::string("Error reading audio file: ") + error.what());
  } catch (const WhisperError& error) {
    Logging::error("Failed to resample audio chunk: " + error.message());
  }
  // Reached only after one of the caught errors, since a successful stream returns above.
  throw WhisperError::loadAudioFailed("Failed to process audio buffer");
}

struct FrameRange {
  std::int64_t start = 0;
  std::int64_t count = 0;
};

// Example at 44.1 kHz with 441,000 frames (10 s): start 2.5 and end 20 give start frame 110,250
// and count 330,750. A start of 12 gives start frame 441,000 and count 0. Negative times count as
// 0, and an absent end means the file's end.
FrameRange framesOf(const audio::AudioFileReader& file, std::optional<double> startTime,
                    std::optional<double> endTime) {
  const double rate = file.processingFormat().sampleRate();
  const std::int64_t length = file.length();
  // Times past the end are clamped in floating point first, so no cast overflows.
  const double startSeconds = std::max(startTime.value_or(0.0), 0.0);
  const auto startFrame =
      static_cast<std::int64_t>(std::min(startSeconds * rate, static_cast<double>(length)));
  std::int64_t endFrame = length;
  if (endTime)
    endFrame = static_cast<std::int64_t>(
        std::clamp(std::max(*endTime, 0.0) * rate, 0.0, static_cast<double>(length)));
  // A start past the end (or an end before the start) is an empty stretch, not an error.
  return {startFrame, std::max<std::int64_t>(endFrame - startFrame, 0)};
}

// A start or end time that is not a number, or infinite, names no stretch of the file.
void requireTimes(std::optional<double> startTime, std::optional<double> endTime) {
  const auto check = [](std::optional<double> time, const char* which) {
    // NaN and both infinities fail isfinite; an absent time passes.
    if (time && !std::isfinite(*time)) {
      throw WhisperError::loadAudioFailed(std::string("Invalid ") + which + " time " +
                                          describeLogItem(*time) +
                                          " s: times must be finite numbers of seconds");
    }
  };
  check(startTime, "start");
  check(endTime, "end");
}

void requireFile(const std::string& path) {
  std::error_code error;
  // The error_code overload turns a filesystem error into "does not exist" instead of throwing
  // filesystem_error.
  if (!std::filesystem::exists(path, error)) {
    throw WhisperError::loadAudioFailed("Resource path does not exist " + path);
  }
}

}  // namespace

audio::PCMBuffer AudioProcessor::loadAudio(const std::string& path, const ChannelMode& channelMode,
                                           std::optional<double> startTime, std::optional<double> endTime,
                                           std::optional<std::uint32_t> maxReadFrameSize) {
  requireTimes(startTime, endTime);
  requireFile(path);
  // Opening can throw the reader's own error, which passes through unchanged.
  audio::AudioFileReader file(path);
  return loadAudio(file, channelMode, startTime, endTime, maxReadFrameSize);
}

audio::PCMBuffer AudioProcessor::loadAudio(audio::AudioFileReader& file, const ChannelMode& channelMode,
                                           std::optional<double> startTime, std::optional<double> endTime,
                                           std::optional<std::uint32_t> maxReadFrameSize) {
  // Checked here too, because callers can pass an open reader directly.
  requireTimes(startTime, endTime);
  const double rate = file.processingFormat().sampleRate();
  // The whole file, not just the requested stretch, must fit in a 32-bit frame count.
  if (file.length() > maxUInt32) {
    throw WhisperError::loadAudioFailed("Audio file is too long to load as one buffer; load it as samples");
  }
  const FrameRange range = framesOf(file, startTime, endTime);
  const std::int64_t capacity = resampledCapacity(range.count, rate, sampleRate);
  // The buffer holds exactly `capacity` frames. emit never hands on more than that in total, so
  // the copies below stay in bounds.
  audio::PCMBuffer output(audio::Format::standard(sampleRate, 1), static_cast<std::uint32_t>(capacity));
  float* destination = output.floatChannelData(0);
  std::int64_t written = 0;
  loadFrames(file, range.start, range.count, channelMode, maxReadFrameSize.value_or(defaultMaxReadFrameSize),
             [&](std::span<const float> samples) {
               std::memcpy(destination + written, samples.data(), samples.size() * sizeof(float));
               written += static_cast<std::int64_t>(samples.size());
             });
  // What was written may be fewer frames than the capacity, for example when the file yields fewer
  // frames than its stated length.
  output.setFrameLength(static_cast<std::uint32_t>(written));
  logSourceDetails(file);
  logBufferDetails(sampleRate, 1, written);
  return output;
}

std::vector<float> AudioProcessor::loadAudioAsFloatArray(const std::string& path,
                                                         const ChannelMode& channelMode,
                                                         std::optional<double> startTime,
                                                         std::optional<double> endTime) {
  requireTimes(startTime, endTime);
  requireFile(path);
  audio::AudioFileReader file(path);
  const double rate = file.processingFormat().sampleRate();
  const double duration = static_cast<double>(file.length()) / rate;
  double start = std::max(startTime.value_or(0.0), 0.0);
  // An absent end, or one past the file, becomes the file's duration.
  const double end = std::min(endTime.value_or(duration), duration);

  // The pieces first, so the result can be reserved at its final size.
  std::vector<std::pair<FrameRange, std::int64_t>> pieces;
  std::int64_t total = 0;
  // Example: a 1,500 s file splits into [0, 600), [600, 1200) and [1200, 1500). A start at or past
  // the end gives no pieces and an empty result.
  for (double s = start; s < end;) {
    const double pieceEnd = std::min(s + filePieceSeconds, end);
    const FrameRange range = framesOf(file, s, pieceEnd);
    const std::int64_t capacity = resampledCapacity(range.count, rate, sampleRate);
    pieces.emplace_back(range, capacity);
    total += capacity;
    s = pieceEnd;
  }
  std::vector<float> samples;
  // No piece hands on more than its capacity, so the inserts below never grow the vector past this
  // reservation.
  samples.reserve(static_cast<std::size_t>(total));
  for (const auto& [range, capacity] : pieces) {
    const std::size_t before = samples.size();
    // Each piece sets its own start position, so the pieces do not depend on where the previous
    // one left the file.
    loadFrames(
        file, range.start, range.count, channelMode, defaultMaxReadFrameSize,
        [&](std::span<const float> block) { samples.insert(samples.end(), block.begin(), block.end()); });
    logSourceDetails(file);
    logBufferDetails(sampleRate, 1, static_cast<std::int64_t>(samples.size() - before));
  }
  return samples;
}

std::vector<AudioLoadResult> AudioProcessor::loadAudioFiles(const std::vector<std::string>& paths,
                                                            const ChannelMode& channelMode) {
  // Every load is started on its own thread before any is waited on.
  std::vector<std::future<std::vector<float>>> loads;
  loads.reserve(paths.size());
  for (const auto& path : paths) {
    // Path and mode are copied into each task, so the tasks do not depend on the caller's
    // arguments.
    loads.push_back(std::async(std::launch::async, [path, channelMode] {
      return loadAudioAsFloatArray(path, channelMode, 0.0, std::nullopt);
    }));
  }
  std::vector<AudioLoadResult> results;
  results.reserve(paths.size());
  for (auto& load : loads) {
    try {
      results.emplace_back(load.get());
    } catch (...) {
      // One file's exception is stored in its slot, and the remaining files are still collected.
      results.emplace_back(std::current_exception());
    }
  }
  return results;
}

audio::PCMBuffer AudioProcessor::loadAudioAsync(const std::string& path) {
  // Runs on the calling thread and returns when the load is done.
  return loadAudio(path);
}

std::optional<audio::PCMBuffer> AudioProcessor::resampleAudio(audio::AudioFileReader& file,
                                                              double toSampleRate, std::uint32_t channelCount,
                                                              const ChannelMode& channelMode,
                                                              std::optional<std::uint32_t> frameCount,
                                                              std::uint32_t maxReadFrameSize) {
  const double rate = file.processingFormat().sampleRate();
  // Only mono output at a finite, positive rate is accepted. Anything else is logged and gives no
  // result.
  if (channelCount != 1 || !(toSampleRate > 0) || !std::isfinite(toSampleRate)) {
    Logging::error("Failed to create output audio format");
    return std::nullopt;
  }
  // An absent frameCount means the file's whole length, counted from frame 0 even when the reader
  // is further in. Reading then stops at the file's end.
  const std::int64_t frames = frameCount ? *frameCount : file.length();
  const std::int64_t capacity = resampledCapacity(frames, rate, toSampleRate);
  if (capacity < 0 || capacity > maxUInt32) {
    Logging::error("Failed to create output buffer");
    return std::nullopt;
  }
  audio::PCMBuffer output(audio::Format::standard(toSampleRate, 1), static_cast<std::uint32_t>(capacity));
  float* destination = output.floatChannelData(0);
  std::int64_t written = 0;
  try {
    // A zero read size is raised to 1.
    streamFileToMono(file, frames, channelMode, std::max<std::uint32_t>(maxReadFrameSize, 1), toSampleRate,
                     capacity, [&](std::span<const float> samples) {
                       std::memcpy(destination + written, samples.data(), samples.size() * sizeof(float));
                       written += static_cast<std::int64_t>(samples.size());
                     });
  } catch (const audio::AudioFileReaderError& error) {
    Logging::error(std::string("Error reading audio file: ") + error.what());
    return std::nullopt;
  } catch (const WhisperError& error) {
    Logging::error("Failed to resample audio chunk: " + error.message());
    return std::nullopt;
  }
  output.setFrameLength(static_cast<std::uint32_t>(written));
  return output;
}

std::optional<audio::PCMBuffer> AudioProcessor::resampleAudio(const audio::PCMBuffer& buffer,
                                                              double toSampleRate,
                                                              std::uint32_t channelCount) {
  // The output must be one channel, or the buffer's own channel count.
  if (!isStandardFloat(buffer) || channelCount == 0 ||
      (channelCount != 1 && channelCount != buffer.channelCount()) || !(toSampleRate > 0) ||
      !std::isfinite(toSampleRate)) {
    Logging::error("Failed to create audio converter");
    return std::nullopt;
  }
  // Example: 1,000 frames from 44.1 kHz to 16 kHz give 362.81, so the capacity is 363. A
  // fractional result is rounded to the nearest whole number and is at least 1; an exact 0 stays
  // 0.
  const double exact = toSampleRate * buffer.frameLength() / buffer.sampleRate();
  double capacity = exact;
  if (exact != std::floor(exact)) {
    capacity = std::max(std::nearbyint(exact), 1.0);
    Logging::debug("Rounding buffer frame capacity from " + foundation::formatDouble(exact) + " to " +
                   foundation::formatDouble(capacity) + " to better fit new sample rate");
  }
  if (capacity > static_cast<double>(maxUInt32)) {
    Logging::error("Failed to resample buffer: the converted buffer is too large");
    return std::nullopt;
  }
  audio::PCMBuffer output(audio::Format::standard(toSampleRate, channelCount),
                          static_cast<std::uint32_t>(capacity));
  std::vector<float> mono;
  // Ends as the fewest frames written for any channel, so every channel holds real data up to the
  // frame length.
  std::int64_t length = static_cast<std::int64_t>(capacity);
  try {
    for (std::uint32_t c = 0; c < channelCount; ++c) {
      std::span<const float> input;
      // Only when one channel is asked of several. The mix uses the default ChannelMode, and the
      // loop runs just once.
      if (channelCount == 1 && buffer.channelCount() > 1) {
        mixToMono(buffer, buffer.frameLength(), ChannelMode(), mono);
        input = mono;
      } else {
        input = buffer.floatChannel(c);
      }
      // A fresh resampler per channel, so no channel's tail reaches another.
      MonoResampler resampler(buffer.sampleRate(), toSampleRate);
      float* destination = output.floatChannelData(c);
      std::int64_t written = 0;
      // The converted samples, then the flushed tail, each capped at the remaining capacity.
      for (auto block : {resampler.process(input), resampler.finish()}) {
        const auto n = std::min<std::int64_t>(static_cast<std::int64_t>(block.size()),
                                              static_cast<std::int64_t>(capacity) - written);
        if (n <= 0) continue;  // an empty block may have no storage at all
        std::memcpy(destination + written, block.data(), static_cast<std::size_t>(n) * sizeof(float));
        written += n;
      }
      length = std::min(length, written);
    }
  } catch (const WhisperError& error) {
    Logging::error("Failed to resample buffer: " + error.message());
    return std::nullopt;
  }
  output.setFrameLength(static_cast<std::uint32_t>(length));
  return output;
}

std::optional<audio::PCMBuffer> AudioProcessor::convertToMono(const audio::PCMBuffer& buffer,
                                                              const ChannelMode& mode) {
  // A buffer with fewer than two channels comes back unchanged, whatever its format.
  if (buffer.channelCount() < 2) return buffer;
  if (!isStandardFloat(buffer)) {
    Logging::error("Buffer did not contain floatChannelData.");
    return std::nullopt;
  }
  std::vector<float> mono;
  mixToMono(buffer, buffer.frameLength(), mode, mono);
  // Keeps the source's rate, frame capacity and frame length; only the channel count becomes 1.
  audio::PCMBuffer output(audio::Format::standard(buffer.sampleRate(), 1), buffer.frameCapacity());
  output.setFrameLength(buffer.frameLength());
  std::copy(mono.begin(), mono.end(), output.floatChannelData(0));
  return output;
}

// Reads channel 0 with the buffer's stride and zeroes each sample after copying it, so the buffer
// is changed. Example: 2,500 frames in chunks of 1,024 are copied as 1,024, 1,024 and 452. A chunk
// size of 0 is treated as 1.
std::vector<float> AudioProcessor::convertBufferToArray(audio::PCMBuffer& buffer, std::uint32_t chunkSize) {
  std::vector<float> samples;
  float* source = buffer.floatChannelData(0);
  if (!source) return samples;
  chunkSize = std::max<std::uint32_t>(chunkSize, 1);
  const std::uint32_t frames = buffer.frameLength();
  const std::uint32_t step = buffer.stride();
  samples.reserve(frames);
  for (std::uint32_t offset = 0; offset < frames; offset += chunkSize) {
    const std::uint32_t count = std::min(chunkSize, frames - offset);
    for (std::uint32_t i = 0; i < count; ++i) {
      float& s = source[static_cast<std::size_t>(offset + i) * step];
      samples.push_back(s);
      s = 0.0f;
    }
  }
  return samples;
}

}  // namespace Parlatrix
