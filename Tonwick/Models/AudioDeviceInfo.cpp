/*
 * Picks a microphone symbol for inputs, otherwise a speaker, labelled with the device name.
 */
#include "Tonwick/Models/AudioDeviceInfo.hpp"

namespace Tonwick {

SourceIcon AudioDeviceInfo::icon() const {
  return SourceIcon::symbol(std::string(isInput ? IconKey::microphone : IconKey::speaker), name);
}

}  // namespace Tonwick
