#pragma once
// Rules of the main window's column: its height, which rows show, the microphone strip's labels, the
// source search and the live-transcription card's status line.

#include <optional>
#include <string>
#include <vector>

#include "Tonwick/Models/AudioDeviceInfo.hpp"
#include "Tonwick/Models/AudioSource.hpp"

namespace Tonwick::MainWindowRules {

// The microphone strip shows for an application or the whole system, never for a device or nothing.
bool showsMicrophoneStrip(const std::optional<AudioSource>& selected);
// 464 with the strip (412 without); +44 when idle; +48 more when idle with a saved file.
int contentHeight(const std::optional<AudioSource>& selected, bool isRecording, bool hasSavedFile);

// The device menu's label: "Select..." without a microphone; "Built-in" for a built-in device's
// long name; a name under 13 characters whole; else its first 10 characters and "...".
std::string microphoneShortName(const std::optional<AudioDeviceInfo>& microphone);
// Icon key before the volume slider: "speaker-muted" at 0, "speaker-low" below 0.33, "speaker-medium"
// below 0.66, else "speaker-high".
std::string volumeIcon(float volume);
// The volume in percent, truncated.
int volumePercent(float volume);
// The input devices among the listed sources, in list order.
std::vector<AudioDeviceInfo> availableMicrophones(const std::vector<AudioSource>& inputDevices);
// The stored microphone restored at start-up: nullopt when `storedUid` is empty (leave the selection as
// it is); else the device with exactly that uid, or an empty optional inside when none is connected.
std::optional<std::optional<AudioDeviceInfo>> restoredMicrophone(const std::string& storedUid,
                                                                 const std::vector<AudioDeviceInfo>& devices);

// The applications whose name contains the search text, ignoring case; all of them for an empty text.
std::vector<AudioSource> filteredApplications(const std::vector<AudioSource>& applications,
                                              const std::string& searchText);

// The live-transcription card.
enum class LiveState { idle, loadingModel, ready, transcribing, paused, error };
struct StatusLine {
  std::string text;
  std::string colour;  // "secondary", "orange", "green", "red"
  friend bool operator==(const StatusLine&, const StatusLine&) = default;
};
// The selected speech model as the card names it: what a click on the switch does with it.
struct SelectedModel {
  std::string name;  // "Tiny"
  std::string size;  // "~40 MB"
  bool onDisk = false;
};
// With no model loaded the idle line says what a click will do: load the selected model from disk, or
// download it (its name and size); without the model's details, the download of a model of about 1 GB.
StatusLine transcriptionStatus(LiveState state, bool isModelLoaded, const std::string& errorMessage,
                               const std::optional<SelectedModel>& selected = std::nullopt);
// What the card shows of the service's state: its own, or, when the state was set by a file
// transcription in the settings window, only a model load (the model is the card's too); the file's
// progress, result and errors are the settings window's to show.
LiveState liveCardState(LiveState serviceState, bool setByFileTranscription);

// While a stop finishes, by the speaker labelling's state ("preparingModels", "processing", ...).
std::string stopStatus(const std::string& diarizationState);
// "Show in File Manager" found nothing to show the file with.
std::string revealFailureText(const std::string& path);

}  // namespace Tonwick::MainWindowRules
