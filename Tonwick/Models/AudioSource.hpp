#pragma once
// What can be recorded: one application, one audio device, or everything the system plays.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <variant>

#include "Tonwick/Models/AppInfo.hpp"
#include "Tonwick/Models/AudioDeviceInfo.hpp"
#include "Tonwick/Models/SourceIcon.hpp"

namespace Tonwick {

class AudioSource {
 public:
  enum class Kind { application, audioDevice, systemAudio };

  // The whole system, the source every recorder can offer.
  AudioSource() : value_(std::monostate{}) {}

  static AudioSource application(AppInfo app) { return AudioSource(std::move(app)); }
  static AudioSource audioDevice(AudioDeviceInfo device) { return AudioSource(std::move(device)); }
  static AudioSource systemAudio() { return AudioSource(std::monostate{}); }

  Kind kind() const;
  // The payload of the matching case, else nullptr.
  const AppInfo* appInfo() const { return std::get_if<AppInfo>(&value_); }
  const AudioDeviceInfo* deviceInfo() const { return std::get_if<AudioDeviceInfo>(&value_); }

  // "app-<bundle id>", "device-<uid>" or "system-audio": the identity in lists and selections.
  std::string id() const;
  // Application name, device name, or "System Audio".
  std::string displayName() const;
  // "Application", "Input Device" / "Output Device", or "All System Sounds".
  std::string kindDescription() const;
  // The application's theme icon (absent when it has none), the device symbol, or the system symbol.
  std::optional<SourceIcon> icon() const;
  // Symbol drawn when icon() is absent.
  std::string fallbackSymbolName() const;

  // Sources are the same when their identities are; two instances of one application compare equal.
  friend bool operator==(const AudioSource& a, const AudioSource& b) { return a.id() == b.id(); }

 private:
  using Value = std::variant<AppInfo, AudioDeviceInfo, std::monostate>;
  explicit AudioSource(Value value) : value_(std::move(value)) {}
  Value value_;
};

}  // namespace Tonwick

template <>
struct std::hash<Tonwick::AudioSource> {
  std::size_t operator()(const Tonwick::AudioSource& source) const {
    return std::hash<std::string>{}(source.id());
  }
};
