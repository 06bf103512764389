#pragma once
// Feeds the microphone capture of a mixed recording into the mixer; a failure goes to the mixer's delegate.

#include <memory>

#include "Tonwick/Services/Audio/AudioCaptureDelegate.hpp"
#include "Tonwick/Services/Audio/AudioMixer.hpp"

namespace Tonwick {

class DualCaptureMicDelegate : public AudioCaptureDelegate {
public:
  explicit DualCaptureMicDelegate(std::weak_ptr<AudioMixer> mixer) : mixer(std::move(mixer)) {}

  void audioCaptureDidReceive(const audio::PCMBuffer& buffer, const AudioTime& time) override {
    if (auto m = mixer.lock()) m->receiveMicrophoneBuffer(buffer, time);
  }
  void audioCaptureDidUpdateLevels(float, float) override {}  // the mixer reports both levels
  void audioCaptureDidFail(std::exception_ptr error) override {
    if (auto m = mixer.lock())
      if (auto d = m->delegate.lock()) d->audioMixerDidFail(error);
  }

  std::weak_ptr<AudioMixer> mixer;
};

}  // namespace Tonwick
