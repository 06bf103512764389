#include "Tonwick/Models/AudioDeviceInfo.hpp"

namespace Tonwick {

SourceIcon AudioDeviceInfo::icon() const {
  return SourceIcon::symbol(isInput ? "mic.fill" : "speaker.wave.2.fill", name);
}

}  // namespace Tonwick
