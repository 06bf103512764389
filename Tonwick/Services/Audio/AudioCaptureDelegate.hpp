#pragma once
// What a capture hands on: every buffer (32-bit float, non-interleaved) with its time stamp, then that
// buffer's levels, on one thread; and a failure that stopped a running capture.
// Captures hold their delegate weakly (std::weak_ptr): a delegate that is gone receives nothing.

#include <exception>

#include "Platform/Audio/PCMBuffer.hpp"
#include "Tonwick/Services/Audio/AudioTime.hpp"

namespace Tonwick {

class AudioCaptureDelegate {
 public:
  virtual ~AudioCaptureDelegate() = default;
  virtual void audioCaptureDidReceive(const audio::PCMBuffer& buffer, const AudioTime& time) = 0;
  virtual void audioCaptureDidUpdateLevels(float left, float right) = 0;
  // error holds a CaptureError or DeviceCaptureError.
  virtual void audioCaptureDidFail(std::exception_ptr error) = 0;
};

}  // namespace Tonwick
