#pragma once
// A recording manager on a service's private settings that records the private sound server's microphone
// with live transcription by the service. Include after TranscriptionFixture.hpp (the engine's headers come
// before Qt's).

#include <memory>

#include "Tonwick/Managers/RecordingManager.hpp"
#include "Tonwick/Services/Notifications/NotificationCenter.hpp"
#include "tests/Tonwick/Services/Transcription/TranscriptionFixture.hpp"
#include "tests/support/PrivateSoundServer.hpp"

namespace transcriptiontest {

inline std::unique_ptr<Tonwick::RecordingManager> microphoneRecorder(
    const ServiceFolders& folders, Tonwick::NotificationCenter& center,
    const std::shared_ptr<Tonwick::TranscriptionService>& service) {
  auto manager = std::make_unique<Tonwick::RecordingManager>(
      QString::fromStdString(folders.settingsFile().string()), &center);
  manager->setOutputDirectoryPath((folders.root.path() / "out").string());
  Tonwick::AudioDeviceInfo microphone;
  microphone.uid = testsupport::PrivateSoundServer::microphoneSource;
  microphone.name = "Test Microphone";
  microphone.isInput = true;
  manager->setSelectedSource(Tonwick::AudioSource::audioDevice(microphone));
  manager->setTranscriptionService(service);
  return manager;
}

}  // namespace transcriptiontest
