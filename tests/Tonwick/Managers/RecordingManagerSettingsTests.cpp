/*
 * Exercises RecordingManager against an INI settings file from ManagerFixture and the fixture's
 * NotificationCenter. The tests cover the defaults written back on creation, the microphone keys,
 * the effective format derived from the raw preset and custom-format keys, output file naming and
 * collisions, output folder errors, duration text, starting with no source, and the process signal
 * handlers. Most tests build a manager on settingsFile() and then read the same file back through
 * a separate QSettings. That is how they check what was actually persisted rather than what the
 * manager reports.
 */
#include <gtest/gtest.h>

#include <QSettings>
#include <csignal>
#include <fstream>

#include "Platform/Foundation/DateFormatting.hpp"
#include "Platform/Foundation/FileSystem.hpp"
#include "Tonwick/Managers/RecordingManager.hpp"
#include "Tonwick/Services/Notifications/NotificationCenter.hpp"
#include "tests/Tonwick/Managers/ManagerFixture.hpp"

namespace fs = std::filesystem;
using namespace Tonwick;

namespace {

// Wraps a name as an application source with a fixed process id; the name is what OutputFileNames
// expects as the file stem.
AudioSource app(const std::string& name) {
  return AudioSource::application(AppInfo(name, "org.example." + name, 4242));
}

}  // namespace

TEST_F(ManagerFixture, CreationWritesBackTheMicrophoneSettings) {
  {
    // The manager lives in its own block so it is destroyed before the file is read back by
    // another QSettings.
    RecordingManager manager(settingsFile(), &center);
    EXPECT_FALSE(manager.microphoneEnabled());
    EXPECT_FLOAT_EQ(manager.microphoneVolume(), 0.7f);
    EXPECT_EQ(manager.formatConfig(), formatConfig(QualityPreset::music));
    EXPECT_EQ(manager.microphoneGain(), 2.0);
    EXPECT_TRUE(manager.autoNameFiles());
  }
  QSettings stored(settingsFile(), QSettings::IniFormat);
  EXPECT_EQ(stored.value("microphoneEnabled").toBool(), false);
  // The volume goes through a 32-bit float once, and keeps that value afterwards.
  EXPECT_EQ(stored.value("microphoneVolume").toDouble(), static_cast<double>(0.7f));
  // No preset key is written at creation, yet formatConfig reported the music preset, so music is
  // what an absent key yields.
  EXPECT_FALSE(stored.contains("selectedPreset"));

  // A second manager reads the float-rounded volume and must write back the same value; it stays
  // close to, but not equal to, 0.7.
  RecordingManager again(settingsFile(), &center);
  EXPECT_EQ(QSettings(settingsFile(), QSettings::IniFormat).value("microphoneVolume").toDouble(),
            static_cast<double>(0.7f));
}

TEST_F(ManagerFixture, MicrophoneSelectionIsStoredByUid) {
  RecordingManager manager(settingsFile(), &center);
  AudioDeviceInfo mic;
  mic.uid = "alsa_input.usb-mic";
  mic.name = "USB Mic";
  manager.setSelectedMicrophone(mic);
  manager.setMicrophoneEnabled(true);
  manager.setMicrophoneVolume(0.25f);
  QSettings stored(settingsFile(), QSettings::IniFormat);
  EXPECT_EQ(stored.value("selectedMicrophoneUID").toString(), "alsa_input.usb-mic");
  EXPECT_TRUE(stored.value("microphoneEnabled").toBool());
  EXPECT_EQ(stored.value("microphoneVolume").toDouble(), 0.25);
  manager.setSelectedMicrophone(std::nullopt);
  // Passing nullopt clears the selection: both the stored key and the manager's uid read back as
  // empty.
  EXPECT_EQ(QSettings(settingsFile(), QSettings::IniFormat).value("selectedMicrophoneUID").toString(), "");
  EXPECT_EQ(manager.selectedMicrophoneUID(), "");
}

TEST_F(ManagerFixture, EffectiveFormatFollowsThePreset) {
  RecordingManager manager(settingsFile(), &center);
  // Writes behind the manager's back and syncs at once, so each case shows that formatConfig
  // follows the stored keys as they are now.
  auto storeRaw = [&](const char* key, const QVariant& value) {
    QSettings s(settingsFile(), QSettings::IniFormat);
    s.setValue(key, value);
    s.sync();
  };
  // Preset names are matched exactly, so "Podcast" falls back to music. With no JSON, or JSON that
  // fails to parse, "custom" yields the custom preset's own config. Only well-formed JSON replaces
  // it.
  struct Case {
    const char* preset;
    QByteArray custom;
    AudioFormatConfig expected;
  } cases[] = {
      {"podcast", {}, formatConfig(QualityPreset::podcast)},
      {"professional", {}, formatConfig(QualityPreset::professional)},
      {"Podcast", {}, formatConfig(QualityPreset::music)},  // names no preset
      {"custom", {}, formatConfig(QualityPreset::custom)},
      {"custom", "{not json", formatConfig(QualityPreset::custom)},
      {"custom", R"({"fileFormat":"wav","sampleRate":96000,"bitDepth":32,"channels":1})",
       AudioFormatConfig{
           AudioFileFormat::wav, SampleRate::rate96000, BitDepth::bit32, ChannelConfig::mono, {}}},
  };
  for (const auto& c : cases) {
    storeRaw("selectedPreset", c.preset);
    storeRaw("customFormatConfig", c.custom);
    EXPECT_EQ(manager.formatConfig(), c.expected) << c.preset << " " << c.custom.toStdString();
  }

  const AudioFormatConfig aac{AudioFileFormat::aac, SampleRate::rate44100, BitDepth::bit16,
                              ChannelConfig::mono, 96000};
  storeRaw("selectedPreset", "music");
  // Setting a custom format also switches the raw preset to "custom", even when the stored preset
  // was music.
  manager.setCustomFormat(aac);
  EXPECT_EQ(manager.selectedPresetRaw(), "custom");
  EXPECT_EQ(manager.formatConfig(), aac);
}

// Expected names: the label is trimmed and "/" becomes "-", while ":" is kept. A blank label falls
// back to the source name, and system audio is named "System Audio". The extension follows the
// preset: music gives flac, podcast gives m4a, professional gives wav.
TEST_F(ManagerFixture, OutputFileNames) {
  RecordingManager manager(settingsFile(), &center);
  manager.setOutputDirectoryPath((dir.path() / "rec" / "nested").string());
  struct Case {
    std::string label;
    std::optional<AudioSource> source;
    const char* preset;
    std::string expectedStem;
    std::string extension;
  } cases[] = {
      {"", app("Notes"), "music", "Notes", "flac"},
      {"  Call A/B \n", app("Notes"), "podcast", "Call A-B", "m4a"},
      {" \t ", app("Notes"), "professional", "Notes", "wav"},
      {"", app("A/B:c"), "music", "A-B:c", "flac"},
      {"", AudioSource::systemAudio(), "music", "System Audio", "flac"},
  };
  for (const auto& c : cases) {
    manager.setCustomLabel(c.label);
    manager.setSelectedPresetRaw(c.preset);
    // The time is sampled on both sides of the call, so a name stamped in either second is
    // accepted when the clock ticks in between.
    const auto before = std::chrono::system_clock::now();
    const fs::path file = manager.createOutputPath(*c.source);
    const auto after = std::chrono::system_clock::now();
    EXPECT_EQ(file.parent_path(), dir.path() / "rec" / "nested");
    const std::string name = file.filename().string();
    const auto expected = [&](auto t) {
      return c.expectedStem + " - " + foundation::formatLocalDate(t, "yyyy-MM-dd HH-mm-ss") + "." +
             c.extension;
    };
    EXPECT_TRUE(name == expected(before) || name == expected(after)) << name;
  }

  // With auto-naming off the name is "Recording-" plus Unix seconds, for example
  // "Recording-1700000000.wav" under the professional preset.
  manager.setAutoNameFiles(false);
  manager.setSelectedPresetRaw("professional");
  const auto seconds = [] {
    return std::to_string(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
  };
  const std::string before = seconds();
  const std::string name = manager.createOutputPath(app("Notes")).filename().string();
  EXPECT_TRUE(name == "Recording-" + before + ".wav" || name == "Recording-" + seconds() + ".wav") << name;
}

TEST_F(ManagerFixture, AnExistingFileIsNeverReused) {
  RecordingManager manager(settingsFile(), &center);
  manager.setOutputDirectoryPath(dir.path().string());
  manager.setAutoNameFiles(false);
  manager.setSelectedPresetRaw("professional");
  // Within one second every name is the same; each call must still get its own file.
  std::set<fs::path> names;
  for (int i = 0; i < 3; ++i) {
    // The file must already exist when the path is returned, which is what makes the next call
    // within the same second pick another name.
    const fs::path file = manager.createOutputPath(app("Notes"));
    EXPECT_TRUE(fs::exists(file));  // claimed at once
    names.insert(file);
    std::ofstream(file) << "recording " << i;
  }
  EXPECT_EQ(names.size(), 3u);
  for (const auto& file : names) {
    const std::string stem = file.stem().string();
    // The first name has no suffix; later collisions get " (2)" and then " (3)".
    EXPECT_TRUE(stem.find(" (") == std::string::npos || stem.ends_with(" (2)") || stem.ends_with(" (3)"))
        << stem;
  }
}

TEST_F(ManagerFixture, OutputFolderDefaultsAndFailures) {
  RecordingManager manager(settingsFile(), &center);
  // The default folder lies under the fixture directory's home/Downloads.
  EXPECT_EQ(manager.outputFolder(), dir.path() / "home" / "Downloads" / "Tonwick Recordings");
  EXPECT_FALSE(fs::exists(*manager.outputFolder()));  // reading it makes nothing
  EXPECT_EQ(manager.createOutputPath(app("Notes")).parent_path(), *manager.outputFolder());

  // A folder that cannot take the recording is named, with the reason in plain words.
  std::ofstream(dir.path() / "plain") << "x";
  const std::string plain = (dir.path() / "plain").string();
  struct Case {
    std::string folder, message;
  };
  const Case cases[] = {
      {plain + "/sub", "Cannot save the recording in the folder \"" + plain + "/sub\": \"" + plain +
                           "\" is a file, not a folder."},
      {plain, "Cannot save the recording in the folder \"" + plain + "\": \"" + plain +
                  "\" is a file, not a folder."},
      {"/proc",
       "Cannot save the recording in the folder \"/proc\": the system does not allow files to be created "
       "there."},
  };
  for (const auto& c : cases) {
    manager.setOutputDirectoryPath(c.folder);
    try {
      // Each case fails when the path is asked for. For a path inside a regular file, the message
      // names that file as the blocking part, while e.folder() stays the folder as configured.
      manager.createOutputPath(app("Notes"));
      ADD_FAILURE() << c.folder << ": no error";
    } catch (const OutputFolderError& e) {
      EXPECT_EQ(e.what(), c.message);
      EXPECT_EQ(e.folder(), fs::path(c.folder));
    }
  }
}

// Below an hour the text is MM:SS.t, and from an hour on it is H:MM:SS.t. Tenths are cut, not
// rounded: 3599.95 gives "59:59.9", not "1:00:00.0". A negative duration reads as zero.
TEST(RecordingManagerDuration, Formatting) {
  struct Case {
    double seconds;
    const char* text;
  } cases[] = {{0, "00:00.0"},      {59.99, "00:59.9"},    {65.37, "01:05.3"},    {3599.95, "59:59.9"},
               {3600, "1:00:00.0"}, {3725.5, "1:02:05.5"}, {36000, "10:00:00.0"}, {-1, "00:00.0"}};
  for (const auto& c : cases) EXPECT_EQ(RecordingManager::formatDuration(c.seconds), c.text) << c.seconds;
}

TEST_F(ManagerFixture, StartWithoutSourceOnlyRecordsTheError) {
  RecordingManager manager(settingsFile(), &center);
  int notifications = 0;
  QObject::connect(&center, &NotificationCenter::notificationPosted, [&] { ++notifications; });
  // With no source selected, start only records a RecordingError of case noSourceSelected. It
  // starts no session and posts no notification.
  manager.startRecording();
  ASSERT_TRUE(manager.lastError());
  EXPECT_EQ(manager.lastErrorDescriptionText(), "No audio source selected");
  try {
    std::rethrow_exception(manager.lastError());
  } catch (const RecordingError& e) {
    EXPECT_EQ(e.errorCase(), RecordingError::Case::noSourceSelected);
  }
  EXPECT_FALSE(manager.isRecording());
  EXPECT_FALSE(manager.currentSession());
  EXPECT_EQ(notifications, 0);
  // Called with nothing recorded, this must return without throwing.
  manager.revealInFileManager();  // nothing recorded yet: nothing to show
}

TEST_F(ManagerFixture, TheDefaultHubGuardsTheProcessAgainstTerminationSignals) {
  struct sigaction before {};
  sigaction(SIGTERM, nullptr, &before);
  { RecordingManager withOwnHub(settingsFile(), &center); }
  struct sigaction after {};
  sigaction(SIGTERM, nullptr, &after);
  EXPECT_EQ(after.sa_handler, before.sa_handler) << "a private hub leaves the process alone";

  // Built without a center, the manager installs non-default handlers for SIGINT, SIGTERM and
  // SIGHUP.
  RecordingManager production(settingsFile());
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
    struct sigaction installed {};
    sigaction(signal, nullptr, &installed);
    EXPECT_NE(installed.sa_handler, SIG_DFL) << "signal " << signal << " must finish open files first";
  }
}
