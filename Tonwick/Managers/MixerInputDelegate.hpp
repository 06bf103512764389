#pragma once
// Feeds one capture of a mixed recording (the source or the microphone) into the mixer; a failure of
// either goes to the mixer's delegate.

#include <memory>

#include "Tonwick/Services/Audio/AudioCaptureDelegate.hpp"
#include "Tonwick/Services/Audio/AudioMixer.hpp"

namespace Tonwick {

class MixerInputDelegate : public AudioCaptureDelegate {
 public:
  enum class Input { source, microphone };

  MixerInputDelegate(std::weak_ptr<AudioMixer> mixer, Input input) : mixer(std::move(mixer)), input(input) {}

  void audioCaptureDidReceive(const audio::PCMBuffer& buffer, const AudioTime& time) override {
    auto m = mixer.lock();
    if (!m) return;
    if (input == Input::source)
      m->receiveSourceBuffer(buffer, time);
    else
      m->receiveMicrophoneBuffer(buffer, time);
  }
  void audioCaptureDidUpdateLevels(float, float) override {}  // the mixer reports both levels
  void audioCaptureDidFail(std::exception_ptr error) override {
    if (auto m = mixer.lock())
      if (auto d = m->delegate.lock()) d->audioMixerDidFail(error);
  }

  std::weak_ptr<AudioMixer> mixer;
  Input input;
};

}  // namespace Tonwick
