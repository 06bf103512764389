#pragma once
// The engine's audio processor: turns files and live input into 16 kHz mono samples and measures them.
// File loading, channel mixing, resampling and the window cutter are type-level; live capture keeps one
// growing sample list and one energy record per captured buffer.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "Parlatrix/Core/Audio/AudioDevice.hpp"
#include "Parlatrix/Core/Audio/AudioProcessing.hpp"
#include "Parlatrix/Core/Audio/VoiceActivityDetector.hpp"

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

class AudioProcessor : public AudioProcessing {
public:
  static constexpr int sampleRate = 16000;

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

  void startRecordingLive(std::optional<std::uint32_t> inputDeviceID = std::nullopt,
                          AudioBufferCallback callback = nullptr) override;
  LiveAudioStream startStreamingRecordingLive(std::optional<std::uint32_t> inputDeviceID = std::nullopt) override;
  void pauseRecording() override;
  void stopRecording() override;
  void resumeRecordingLive(std::optional<std::uint32_t> inputDeviceID = std::nullopt,
                           AudioBufferCallback callback = nullptr) override;

  // Appends one captured buffer (already 16 kHz mono) and its energy record, then hands it to the callback.
  void processBuffer(const std::vector<float>& buffer);

  // --- Window cutter ---
  std::optional<ml::MultiArray> padOrTrim(std::span<const float> audioArray, std::int64_t startAt,
                                          std::int64_t toLength) override;
  static std::optional<ml::MultiArray> padOrTrimAudio(std::span<const float> audioArray, std::int64_t startAt = 0,
                                                      std::int64_t toLength = 480000, bool saveSegment = false);

  // --- Devices and permission (type-level) ---
  // Input devices of the sound server (monitors of outputs left out), in the server's order.
  static std::vector<AudioDevice> getAudioDevices();
  // True when the sound server answers and has an input to record from.
  static bool requestRecordPermission();

  // --- Measurements (type-level) ---

  // One flag per frame i in [0, chunkCount): the root mean square of samples [i*L, min(i*L + L + O, n))
  // strictly above the threshold. A frame starting at or past the end is empty and inactive.
  static std::vector<bool> calculateVoiceActivityInChunks(std::span<const float> samples, std::int64_t chunkCount,
                                                          int frameLengthSamples, int frameOverlapSamples,
                                                          float energyThreshold);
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
  void startLive(std::optional<std::uint32_t> inputDeviceID, AudioBufferCallback callback,
                 std::function<void(const capture::PulseError&)> onFailure);

  // Shared with the capture's buffer handler, which holds it weakly: a discarded processor ends the
  // processing of further buffers.
  std::shared_ptr<LiveState> live_;
  // Serialises start, pause, resume and stop.
  mutable std::mutex controlMutex_;
  std::unique_ptr<Capture> capture_;
  std::optional<std::uint32_t> lastInputDevice_;
};

}  // namespace Parlatrix
