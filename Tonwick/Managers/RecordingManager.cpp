#include "Tonwick/Managers/RecordingManager.hpp"

#include <QCoreApplication>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>

#include "Platform/Foundation/DateFormatting.hpp"
#include "Platform/Foundation/FileSystem.hpp"
#include "Platform/Foundation/Json.hpp"
#include "Tonwick/Services/Notifications/FileManagerReveal.hpp"
#include "Tonwick/Services/Notifications/NotificationCenter.hpp"
#include "Tonwick/Services/Transcription/TranscriptionServicing.hpp"

namespace Tonwick {

namespace fs = std::filesystem;

namespace {

QString standardSettingsFile() {
  return QString::fromStdString((foundation::configDirectory() / "Tonwick" / "Tonwick.conf").string());
}

// Creates the file only when no file of that name exists. True: the name is ours.
// Errors other than "exists" leave the decision to whoever opens the file next.
enum class Reservation { reserved, taken, undecided };
Reservation reserve(const fs::path& file) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd >= 0) {
    ::close(fd);
    return Reservation::reserved;
  }
  return errno == EEXIST ? Reservation::taken : Reservation::undecided;
}

}  // namespace

RecordingManager::RecordingManager(const QString& settingsFile, NotificationCenter* center, QObject* parent)
    : QObject(parent),
      settings_(settingsFile.isEmpty() ? standardSettingsFile() : settingsFile, QSettings::IniFormat) {
  microphoneEnabled_ = setting(kMicrophoneEnabled, false).toBool();
  storeSetting(kMicrophoneEnabled, microphoneEnabled_);
  setMicrophoneVolume(static_cast<float>(setting(kMicrophoneVolume, 0.7).toDouble()));
  setupNotificationObservers(center ? *center : NotificationCenter::defaultCenter());
}

RecordingManager::~RecordingManager() = default;

// MARK: Settings

QVariant RecordingManager::setting(const char* key, const QVariant& fallback) const {
  return settings_.value(QLatin1String(key), fallback);
}

void RecordingManager::storeSetting(const char* key, const QVariant& value) {
  settings_.setValue(QLatin1String(key), value);
  settings_.sync();
}

std::string RecordingManager::selectedPresetRaw() const {
  return setting(kSelectedPreset, QStringLiteral("music")).toString().toStdString();
}
void RecordingManager::setSelectedPresetRaw(const std::string& raw) {
  storeSetting(kSelectedPreset, QString::fromStdString(raw));
}
std::string RecordingManager::outputDirectoryPath() const {
  return setting(kOutputDirectory, QString()).toString().toStdString();
}
void RecordingManager::setOutputDirectoryPath(const std::string& path) {
  storeSetting(kOutputDirectory, QString::fromStdString(path));
}
bool RecordingManager::autoNameFiles() const { return setting(kAutoNameFiles, true).toBool(); }
void RecordingManager::setAutoNameFiles(bool on) { storeSetting(kAutoNameFiles, on); }
double RecordingManager::microphoneGain() const { return setting(kMicrophoneGain, 2.0).toDouble(); }
void RecordingManager::setMicrophoneGain(double gain) { storeSetting(kMicrophoneGain, gain); }
std::string RecordingManager::selectedMicrophoneUID() const {
  return setting(kSelectedMicrophoneUID, QString()).toString().toStdString();
}

AudioFormatConfig RecordingManager::formatConfig() const {
  const auto preset = qualityPresetFromRawValue(selectedPresetRaw());
  if (preset == QualityPreset::custom) {
    if (auto custom = loadCustomFormatConfig()) return *custom;
  }
  return Tonwick::formatConfig(preset.value_or(QualityPreset::music));
}

std::optional<AudioFormatConfig> RecordingManager::loadCustomFormatConfig() const {
  const QByteArray bytes = setting(kCustomFormatConfig, QByteArray()).toByteArray();
  if (bytes.isEmpty()) return std::nullopt;
  try {
    return AudioFormatConfig::fromJson(foundation::parseJson(std::string_view(bytes.constData(), bytes.size())));
  } catch (const std::exception&) {
    return std::nullopt;  // an unreadable custom format counts as none
  }
}

void RecordingManager::setCustomFormat(const AudioFormatConfig& config) {
  try {
    const std::string json = foundation::dumpJson(config.toJson());
    storeSetting(kCustomFormatConfig, QByteArray(json.data(), static_cast<qsizetype>(json.size())));
  } catch (const std::exception&) {
    // The earlier stored format stays.
  }
  setSelectedPresetRaw(std::string(rawValue(QualityPreset::custom)));
}

// MARK: Published state

void RecordingManager::setSelectedSource(std::optional<AudioSource> source) {
  selectedSource_ = std::move(source);
  emit selectedSourceChanged();
}

void RecordingManager::setCustomLabel(std::string label) {
  customLabel_ = std::move(label);
  emit customLabelChanged();
}

void RecordingManager::setMicrophoneEnabled(bool enabled) {
  microphoneEnabled_ = enabled;
  emit microphoneEnabledChanged();
  storeSetting(kMicrophoneEnabled, enabled);
}

void RecordingManager::setSelectedMicrophone(std::optional<AudioDeviceInfo> microphone) {
  selectedMicrophone_ = std::move(microphone);
  emit selectedMicrophoneChanged();
  storeSetting(kSelectedMicrophoneUID, QString::fromStdString(selectedMicrophone_ ? selectedMicrophone_->uid : ""));
}

void RecordingManager::setMicrophoneVolume(float volume) {
  microphoneVolume_ = volume;
  emit microphoneVolumeChanged();
  storeSetting(kMicrophoneVolume, static_cast<double>(volume));
  applyMicrophoneVolumeToMixer();
}

void RecordingManager::setLastError(std::exception_ptr error) {
  lastError_ = std::move(error);
  emit lastErrorChanged();
}

std::string RecordingManager::lastErrorDescriptionText() const {
  if (!lastError_) return {};
  try {
    std::rethrow_exception(lastError_);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "Unknown error";
  }
}

void RecordingManager::setRecordingDuration(double seconds) {
  recordingDuration_ = seconds;
  emit recordingDurationChanged();
}
void RecordingManager::setIsRecording(bool on) {
  isRecording_ = on;
  emit isRecordingChanged();
}
void RecordingManager::setIsPaused(bool on) {
  isPaused_ = on;
  emit isPausedChanged();
}
void RecordingManager::setAudioLevels(StereoLevels levels) {
  audioLevels_ = levels;
  emit audioLevelsChanged();
}
void RecordingManager::setMicrophoneLevels(StereoLevels levels) {
  microphoneLevels_ = levels;
  emit microphoneLevelsChanged();
}
void RecordingManager::setCurrentSession(std::optional<RecordingSession> session) {
  currentSession_ = std::move(session);
  emit currentSessionChanged();
}

void RecordingManager::setTranscriptionService(std::shared_ptr<TranscriptionServicing> service) {
  std::lock_guard lock(serviceMutex_);
  transcriptionService_ = std::move(service);
}

std::shared_ptr<TranscriptionServicing> RecordingManager::transcriptionService() const {
  std::lock_guard lock(serviceMutex_);
  return transcriptionService_;
}

// MARK: Output files

std::optional<fs::path> RecordingManager::outputDirectoryURL() const {
  const std::string configured = outputDirectoryPath();
  if (!configured.empty()) return fs::path(configured);
  const fs::path downloads = foundation::downloadsDirectory();
  if (downloads.empty()) return std::nullopt;
  return downloads / "Tonwick Recordings";
}

fs::path RecordingManager::createOutputURL(const AudioSource& source) {
  const auto folder = outputDirectoryURL();
  if (!folder)
    throw fs::filesystem_error("No Downloads folder for the recordings",
                               std::make_error_code(std::errc::no_such_file_or_directory));
  fs::create_directories(*folder);

  const std::string extension(fileExtension(formatConfig().fileFormat));
  const auto now = std::chrono::system_clock::now();
  std::string stem;
  if (autoNameFiles()) {
    std::string label = QString::fromStdString(customLabel_).trimmed().toStdString();
    if (label.empty()) label = source.displayName();
    for (char& c : label)
      if (c == '/') c = '-';
    stem = label + " - " + foundation::formatLocalDate(now, "yyyy-MM-dd HH-mm-ss");
  } else {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    stem = "Recording-" + std::to_string(seconds);
  }

  // Never overwrite an earlier recording: take the first free name and claim it at once.
  for (int n = 1;; ++n) {
    const std::string name = n == 1 ? stem + "." + extension : stem + " (" + std::to_string(n) + ")." + extension;
    const fs::path file = *folder / name;
    if (reserve(file) != Reservation::taken) return file;
  }
}

// MARK: Duration

std::string RecordingManager::formatDuration(double s) {
  if (!std::isfinite(s) || s < 0) s = 0;
  const long long w = static_cast<long long>(s);
  const int t = static_cast<int>((s - std::trunc(s)) * 10);
  char out[48];
  if (w < 3600)
    std::snprintf(out, sizeof out, "%02lld:%02lld.%d", (w % 3600) / 60, w % 60, t);
  else
    std::snprintf(out, sizeof out, "%lld:%02lld:%02lld.%d", w / 3600, (w % 3600) / 60, w % 60, t);
  return out;
}

std::string RecordingManager::formattedDuration() const { return formatDuration(recordingDuration_); }

void RecordingManager::revealInFinder() {
  if (currentSession_ && currentSession_->filePath)
    FileManagerReveal::showItem(QString::fromStdString(*currentSession_->filePath));
}

void RecordingManager::setupNotificationObservers(NotificationCenter& center) {
  center.observe(NotificationCenter::appWillTerminate, this, [this](const QVariant&) { stopRecording(); });
  center.observe(NotificationCenter::systemWillSleep, this, [this](const QVariant&) { stopRecording(); });
}

void RecordingManager::applyMicrophoneVolumeToMixer() {}

void RecordingManager::startRecording() {
  if (!selectedSource_) {
    setLastError(std::make_exception_ptr(RecordingError(RecordingError::Case::noSourceSelected)));
    return;
  }
}

void RecordingManager::stopRecording() {}

}  // namespace Tonwick
