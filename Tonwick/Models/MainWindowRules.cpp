/*
 * Decides, without widgets, what the main window's column shows: its height, the microphone menu's
 * label and choices, the volume icon and percentage, the application search and the texts of the
 * transcription card and stop messages. Each function maps its arguments to a result and keeps no
 * state, so the view can call them whenever its own state changes.
 */
#include "Tonwick/Models/MainWindowRules.hpp"

#include <QString>
#include <cmath>

#include "Tonwick/Models/TextClusters.hpp"

namespace Tonwick::MainWindowRules {

bool showsMicrophoneStrip(const std::optional<AudioSource>& selected) {
  return selected && selected->kind() != AudioSource::Kind::audioDevice;
}

int contentHeight(const std::optional<AudioSource>& selected, bool isRecording, bool hasSavedFile) {
  // Example: a strip, idle, with a saved file gives 464 + 44 + 48 = 556; a device while recording
  // gives 412.
  int height = showsMicrophoneStrip(selected) ? 464 : 412;
  if (!isRecording) {
    height += 44;
    if (hasSavedFile) height += 48;
  }
  return height;
}

std::string microphoneShortName(const std::optional<AudioDeviceInfo>& microphone) {
  if (!microphone) return "Select...";
  const std::string& name = microphone->name;
  // The sound server names the machine's own sound card "Built-in Audio ..." followed by the profile.
  if (name.find("Built-in Audio") != std::string::npos) return "Built-in";
  if (TextClusters::count(name) < 13) return name;
  // Names of 13 or more are cut to 10 and "..." is added, so a 20-character name shows as 13.
  return TextClusters::prefix(name, 10) + "...";
}

std::string volumeIcon(float volume) {
  // Only exactly 0 is muted; a tiny positive volume is already "speaker-low".
  if (volume == 0) return "speaker-muted";
  if (volume < 0.33f) return "speaker-low";
  if (volume < 0.66f) return "speaker-medium";
  return "speaker-high";
}

int volumePercent(float volume) {
  // NaN and infinities give 0; otherwise the product is truncated, so 0.999 becomes 99, not 100.
  if (!std::isfinite(volume)) return 0;
  return static_cast<int>(std::trunc(volume * 100.0f));
}

std::vector<AudioDeviceInfo> availableMicrophones(const std::vector<AudioSource>& inputDevices) {
  std::vector<AudioDeviceInfo> devices;
  for (const auto& source : inputDevices)
    if (const auto* device = source.deviceInfo()) devices.push_back(*device);
  return devices;
}

std::optional<std::optional<AudioDeviceInfo>> restoredMicrophone(
    const std::string& storedUid, const std::vector<AudioDeviceInfo>& devices) {
  // An empty uid means nothing was stored, told apart from a stored device that is no longer
  // listed.
  if (storedUid.empty()) return std::nullopt;
  for (const auto& device : devices)
    if (device.uid == storedUid) return std::optional<AudioDeviceInfo>(device);
  return std::optional<AudioDeviceInfo>();
}

std::vector<AudioSource> filteredApplications(const std::vector<AudioSource>& applications,
                                              const std::string& searchText) {
  if (searchText.empty()) return applications;
  const QString needle = QString::fromStdString(searchText);
  std::vector<AudioSource> matches;
  // A case-insensitive substring test on the display name through QString, so "mus" finds "Music
  // Player".
  for (const auto& app : applications)
    if (QString::fromStdString(app.displayName()).contains(needle, Qt::CaseInsensitive))
      matches.push_back(app);
  return matches;
}

StatusLine transcriptionStatus(LiveState state, bool isModelLoaded, const std::string& errorMessage,
                               const std::optional<SelectedModel>& selected) {
  switch (state) {
    case LiveState::idle:
      if (isModelLoaded) return {"Ready", "secondary"};
      // Without a loaded model the text says what a click does; with no model details it falls
      // back to the generic download text.
      if (!selected) return {"Click to download model (~1GB)", "secondary"};
      if (selected->onDisk) return {"Click to load " + selected->name, "secondary"};
      return {
          "Click to download " + selected->name + (selected->size.empty() ? "" : " (" + selected->size + ")"),
          "secondary"};
    case LiveState::loadingModel:
      return {"Downloading & loading model...", "orange"};
    case LiveState::ready:
      return {"Ready", "secondary"};
    case LiveState::transcribing:
      return {"Transcribing...", "green"};
    case LiveState::paused:
      return {"Paused", "secondary"};
    case LiveState::error:
      return {errorMessage, "red"};
  }
  return {};
}

LiveState liveCardState(LiveState serviceState, bool setByFileTranscription) {
  if (!setByFileTranscription) return serviceState;
  // A file transcription's states other than loading reach the card as idle.
  return serviceState == LiveState::loadingModel ? LiveState::loadingModel : LiveState::idle;
}

std::string stopStatus(const std::string& diarizationState) {
  if (diarizationState == "preparingModels") return "Preparing speaker labels...";
  if (diarizationState == "processing") return "Labelling speakers...";
  // Any other state, including an empty one, shows the plain saving text.
  return "Saving...";
}

std::string revealFailureText(const std::string& path) {
  return "No file manager answered. The recording is saved at:\n" + path;
}

}  // namespace Tonwick::MainWindowRules
