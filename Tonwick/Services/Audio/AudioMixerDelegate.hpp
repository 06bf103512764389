#pragma once
// What the mixer hands on: each mixed block with its time stamp, then the last source and microphone
// levels, on the thread whose buffer completed the block. The mixer holds its delegate weakly.

#include <exception>

#include "Platform/Audio/PCMBuffer.hpp"
#include "Tonwick/Services/Audio/AudioLevels.hpp"
#include "Tonwick/Services/Audio/AudioTime.hpp"

namespace Tonwick {

class AudioMixerDelegate {
 public:
  virtual ~AudioMixerDelegate() = default;
  virtual void audioMixerDidProduceMixedBuffer(const audio::PCMBuffer& buffer, const AudioTime& time) = 0;
  virtual void audioMixerDidUpdateLevels(AudioLevels source, AudioLevels microphone) = 0;
  // Reached through the forwarding delegates of mixed capture when the source or the microphone fails.
  virtual void audioMixerDidFail(std::exception_ptr error) = 0;
};

}  // namespace Tonwick
