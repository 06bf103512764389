/*
 * Each accessor tests appInfo first, then deviceInfo, and otherwise describes system audio, so
 * every method chooses its case in the same order.
 */
#include "Tonwick/Models/AudioSource.hpp"

namespace Tonwick {

AudioSource::Kind AudioSource::kind() const {
  if (appInfo()) return Kind::application;
  if (deviceInfo()) return Kind::audioDevice;
  return Kind::systemAudio;
}

std::string AudioSource::id() const {
  // Only the application id goes into the id, so two running instances of one application share
  // it, though AppInfo equality also compares the process.
  if (const AppInfo* app = appInfo()) return "app-" + app->bundleIdentifier;
  if (const AudioDeviceInfo* device = deviceInfo()) return "device-" + device->uid;
  return "system-audio";
}

std::string AudioSource::displayName() const {
  if (const AppInfo* app = appInfo()) return app->name;
  if (const AudioDeviceInfo* device = deviceInfo()) return device->name;
  return "System Audio";
}

std::string AudioSource::kindDescription() const {
  if (appInfo()) return "Application";
  if (const AudioDeviceInfo* device = deviceInfo()) return device->isInput ? "Input Device" : "Output Device";
  return "All System Sounds";
}

std::optional<SourceIcon> AudioSource::icon() const {
  if (const AppInfo* app = appInfo()) {
    // An absent or empty icon name gives no icon rather than a theme icon with no name.
    if (!app->iconName || app->iconName->empty()) return std::nullopt;
    return SourceIcon::themeIcon(*app->iconName, app->name);
  }
  if (const AudioDeviceInfo* device = deviceInfo()) return device->icon();
  return SourceIcon::symbol(std::string(IconKey::systemSound), "System Audio");
}

std::string AudioSource::fallbackSymbolName() const {
  switch (kind()) {
    case Kind::application:
      return std::string(IconKey::app);
    case Kind::audioDevice:
      // Output devices also fall back to the microphone symbol here, unlike AudioDeviceInfo::icon.
      return std::string(IconKey::microphone);
    case Kind::systemAudio:
      return std::string(IconKey::systemSound);
  }
  // Reached only for a kind outside the three enum cases.
  return std::string(IconKey::app);
}

}  // namespace Tonwick
