#pragma once
// The engine's audio processor: turns files and live input into 16 kHz mono samples and measures them.
// File loading, channel mixing, resampling and the window cutter are type-level; live capture keeps one
// growing sample list and one energy record per captured buffer.

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "Parlatrix/Core/Audio/AudioDevice.hpp"
#include "Parlatrix/Core/Audio/AudioInputConfig.hpp"
#include "Parlatrix/Core/Audio/AudioProcessing.hpp"
#include "Parlatrix/Core/Audio/VoiceActivityDetector.hpp"
#include "Platform/Audio/PCMBuffer.hpp"

namespace audio {
class AudioFileReader;
}
namespace capture {
class PulseError;
}

namespace Parlatrix {

struct AudioEnergy {
  float avg = 0;  // root mean square
  float max = 0;  // largest magnitude
  float min = 0;  // smallest magnitude
};

// One captured buffer's energy: rel is its level relative to the recent quiet level (0 to 1).
struct AudioEnergyRecord {
  float rel = 0;
  float avg = 0;
  float max = 0;
  float min = 0;
  friend bool operator==(const AudioEnergyRecord&, const AudioEnergyRecord&) = default;
};

// One file's outcome in a batch load: its samples, or the error that ended its load.
using AudioLoadResult = std::variant<std::vector<float>, std::exception_ptr>;

class AudioProcessor : public AudioProcessing {
 public:
  static constexpr int sampleRate = 16000;
  // Frames read from a file per resampling pass (30 s at 44.1 kHz).
  static constexpr std::uint32_t defaultMaxReadFrameSize = 1323000;
  // loadAudioAsFloatArray loads files in pieces of at most this many seconds.
  static constexpr double filePieceSeconds = 600.0;

  // --- Files (type-level) ---
  // Every loader returns 16 kHz mono 32-bit float samples. Failures throw WhisperError.loadAudioFailed
  // ("Resource path does not exist <path>", "Failed to read audio file: <error>", "Failed to process audio
  // buffer"); a file the decoder cannot open throws its audio::AudioFileReaderError unchanged.

  // Frames [startTime, endTime) of the file (seconds; absent end = the end of the file) as one buffer.
  static audio::PCMBuffer loadAudio(const std::string& path, const ChannelMode& channelMode = ChannelMode(),
                                    std::optional<double> startTime = 0.0,
                                    std::optional<double> endTime = std::nullopt,
                                    std::optional<std::uint32_t> maxReadFrameSize = std::nullopt);
  static audio::PCMBuffer loadAudio(audio::AudioFileReader& file,
                                    const ChannelMode& channelMode = ChannelMode(),
                                    std::optional<double> startTime = 0.0,
                                    std::optional<double> endTime = std::nullopt,
                                    std::optional<std::uint32_t> maxReadFrameSize = std::nullopt);
  // The file as one sample array, loaded in pieces of at most 600 s straight into the array (reserved at
  // its final size), so memory stays near the size of the result.
  static std::vector<float> loadAudioAsFloatArray(const std::string& path,
                                                  const ChannelMode& channelMode = ChannelMode(),
                                                  std::optional<double> startTime = 0.0,
                                                  std::optional<double> endTime = std::nullopt);
  // Loads every file in parallel; one outcome per path, in the order of the paths.
  static std::vector<AudioLoadResult> loadAudioFiles(const std::vector<std::string>& paths,
                                                     const ChannelMode& channelMode = ChannelMode());
  // loadAudio(path) with every default, for callers on their own worker thread.
  static audio::PCMBuffer loadAudioAsync(const std::string& path);

  // Reads frameCount frames (absent: to the end) from the file's current position in passes of
  // maxReadFrameSize frames, mixes each pass to one channel and resamples it, as one buffer. Only mono
  // output is made. Absent (and logged) on failure.
  static std::optional<audio::PCMBuffer> resampleAudio(
      audio::AudioFileReader& file, double toSampleRate, std::uint32_t channelCount,
      const ChannelMode& channelMode, std::optional<std::uint32_t> frameCount,
      std::uint32_t maxReadFrameSize = defaultMaxReadFrameSize);
  // One buffer to another rate: each channel converted on its own, or mixed to one first when one channel
  // is asked of several. Absent (and logged) on failure.
  static std::optional<audio::PCMBuffer> resampleAudio(const audio::PCMBuffer& buffer, double toSampleRate,
                                                       std::uint32_t channelCount);
  // The buffer mixed to one channel by the mode; a one-channel buffer comes back as it is.
  static std::optional<audio::PCMBuffer> convertToMono(const audio::PCMBuffer& buffer,
                                                       const ChannelMode& mode);
  // The first channel as an array, copied chunk by chunk; the source is cleared behind the copy.
  static std::vector<float> convertBufferToArray(audio::PCMBuffer& buffer, std::uint32_t chunkSize = 1024);

  AudioProcessor();
  ~AudioProcessor() override;  // stops a running capture first
  AudioProcessor(const AudioProcessor&) = delete;
  AudioProcessor& operator=(const AudioProcessor&) = delete;

  // --- Live capture ---
  std::vector<float> audioSamples() const override;
  std::size_t audioSampleCount() const override;
  void purgeAudioSamples(std::int64_t keepingLast) override;
  std::vector<AudioEnergyRecord> audioEnergy() const;
  std::vector<float> relativeEnergy() const override;
  int relativeEnergyWindow() const override;
  void setRelativeEnergyWindow(int window) override;
  AudioBufferCallback audioBufferCallback() const;
  void setAudioBufferCallback(AudioBufferCallback callback);
  // Frames per captured buffer (at 16 kHz: 1,600 frames = 0.1 s). Must be positive.
  int minBufferLength() const;
  void setMinBufferLength(int frames);
  bool isCapturing() const;

  std::uint64_t startRecordingLive(std::optional<std::uint32_t> inputDeviceID = std::nullopt,
                                   AudioBufferCallback callback = nullptr) override;
  LiveAudioStream startStreamingRecordingLive(
      std::optional<std::uint32_t> inputDeviceID = std::nullopt) override;
  void pauseRecording() override;
  void stopRecording() override;
  void stopCapture(std::uint64_t capture) override;
  void resumeRecordingLive(std::optional<std::uint32_t> inputDeviceID = std::nullopt,
                           AudioBufferCallback callback = nullptr) override;

  // Appends one captured buffer (already 16 kHz mono) and its energy record, then hands it to the callback.
  void processBuffer(const std::vector<float>& buffer);

  // --- Window cutter ---
  std::optional<ml::MultiArray> padOrTrim(std::span<const float> audioArray, std::int64_t startAt,
                                          std::int64_t toLength) override;
  static std::optional<ml::MultiArray> padOrTrimAudio(std::span<const float> audioArray,
                                                      std::int64_t startAt = 0,
                                                      std::int64_t toLength = 480000,
                                                      bool saveSegment = false);

  // --- Devices and permission (type-level) ---
  // Input devices of the sound server (monitors of outputs left out), in the server's order.
  static std::vector<AudioDevice> getAudioDevices();
  // True when the sound server answers and has an input to record from.
  static bool requestRecordPermission();

  // --- Measurements (type-level) ---

  // One flag per frame i in [0, chunkCount): the root mean square of samples [i*L, min(i*L + L + O, n))
  // strictly above the threshold. A frame starting at or past the end is empty and inactive.
  static std::vector<bool> calculateVoiceActivityInChunks(std::span<const float> samples,
                                                          std::int64_t chunkCount, int frameLengthSamples,
                                                          int frameOverlapSamples, float energyThreshold);
  static float calculateAverageEnergy(std::span<const float> samples);
  static AudioEnergy calculateEnergy(std::span<const float> samples);
  // 0 at or below the reference level (0.001 when absent, at least 1e-8), 1 at full scale; in between
  // linear in decibels.
  static float calculateRelativeEnergy(std::span<const float> samples, std::optional<float> reference);
  // Whether any relative energy of the recent buffers (one per 0.1 s) lies above the threshold; the
  // newest ten are left out when more than twenty are looked at.
  static bool isVoiceDetected(std::span<const float> relativeEnergies, float nextBufferInSeconds,
                              float silenceThreshold);
  // Speech ranges found by the default energy detector.
  static std::vector<IndexRange> calculateNonSilentChunks(std::span<const float> samples);

 private:
  struct Capture;
  struct LiveState;

  std::unique_ptr<Capture> setupEngine(std::optional<std::uint32_t> inputDeviceID,
                                       std::function<void(const capture::PulseError&)> onFailure);
  // Returns the new capture's number.
  std::uint64_t startLive(std::optional<std::uint32_t> inputDeviceID, AudioBufferCallback callback,
                          std::function<void(const capture::PulseError&)> onFailure,
                          std::function<void()> onEnded);
  // Ends the capture of a finished stream and its buffer handler, unless another start has replaced them.
  void endStream(std::uint64_t capture);

  // Shared with the capture's buffer handler, which holds it weakly: a discarded processor ends the
  // processing of further buffers.
  std::shared_ptr<LiveState> live_;
  // Serialises start, pause, resume and stop.
  mutable std::mutex controlMutex_;
  std::unique_ptr<Capture> capture_;
  std::uint64_t captures_ = 0;  // starts so far: the number of the newest capture (under controlMutex_)
  std::optional<std::uint32_t> lastInputDevice_;
};

}  // namespace Parlatrix
