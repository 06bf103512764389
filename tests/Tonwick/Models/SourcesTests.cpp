/*
 * Checks how audio sources and the things behind them are identified and shown. Application
 * sources compare and hash by bundle identifier alone, so two running instances of one app count
 * as one source even though their AppInfo values differ. Device identity rests on the uid only.
 * Each kind gives its own id prefix, display name, kind text, fallback symbol and optional icon.
 */
#include <gtest/gtest.h>

#include <unordered_set>

#include "Tonwick/Models/AudioSource.hpp"

using namespace Tonwick;

namespace {
// The helper fixes the manufacturer and two channels, so only the values passed in differ between
// the devices of a test.
AudioDeviceInfo device(std::string id, std::string uid, std::string name, bool input, double rate = 48000) {
  AudioDeviceInfo d;
  d.id = std::move(id);
  d.uid = std::move(uid);
  d.name = std::move(name);
  d.manufacturer = "ACME";
  d.isInput = input;
  d.sampleRate = rate;
  d.channelCount = 2;
  return d;
}
}  // namespace

TEST(AudioSource, TwoInstancesOfOneAppAreOneSourceButDistinctApps) {
  const AppInfo first("Firefox", "org.mozilla.firefox", 100, "firefox", "firefox-esr");
  const AppInfo second("Firefox", "org.mozilla.firefox", 200, "firefox", "firefox-esr");
  // The two AppInfo values differ only in the number, so it takes part in equality; a different
  // name and missing trailing strings do not.
  EXPECT_NE(first, second);
  EXPECT_EQ(AppInfo("Other name", "org.mozilla.firefox", 100), first);  // name takes no part
  EXPECT_EQ(AudioSource::application(first), AudioSource::application(second));
  // An application source hashes exactly as its id string, "app-" followed by the bundle
  // identifier.
  EXPECT_EQ(std::hash<AudioSource>{}(AudioSource::application(first)),
            std::hash<std::string>{}("app-org.mozilla.firefox"));
  // The set keeps two entries, because the repeated first collapses while second differs by its
  // number.
  std::unordered_set<AppInfo> apps{first, second, first};
  EXPECT_EQ(apps.size(), 2u);
}

TEST(AudioSource, IdentitiesOfTheThreeKindsNeverCollide) {
  // The kind prefix keeps an app and a device that share the string "same" apart.
  const auto app = AudioSource::application(AppInfo("X", "same", 1));
  const auto dev = AudioSource::audioDevice(device("7", "same", "Mic", true));
  EXPECT_EQ(app.id(), "app-same");
  EXPECT_EQ(dev.id(), "device-same");
  EXPECT_NE(app, dev);
  EXPECT_EQ(AudioSource::systemAudio(), AudioSource::systemAudio());
  EXPECT_EQ(AudioSource::systemAudio().id(), "system-audio");
}

// Both devices fall back to "microphone", even an output. Their icon symbol follows isInput, and
// an app without an icon name has no icon.
TEST(AudioSource, DisplayAttributesPerKind) {
  struct Case {
    AudioSource source;
    std::string name, kind, fallback;
    std::optional<SourceIcon> icon;
  };
  const Case cases[] = {
      {AudioSource::application(AppInfo("Spotify", "spotify", 5, "spotify-client")), "Spotify", "Application",
       "app", SourceIcon::themeIcon("spotify-client", "Spotify")},
      {AudioSource::application(AppInfo("mpv", "mpv", 6)), "mpv", "Application", "app", std::nullopt},
      {AudioSource::audioDevice(device("1", "alsa_input.usb", "USB Mic", true)), "USB Mic", "Input Device",
       "microphone", SourceIcon::symbol("microphone", "USB Mic")},
      {AudioSource::audioDevice(device("2", "alsa_output.pci", "Speakers", false)), "Speakers",
       "Output Device", "microphone", SourceIcon::symbol("speaker", "Speakers")},
      {AudioSource::systemAudio(), "System Audio", "All System Sounds", "speaker-high",
       SourceIcon::symbol("speaker-high", "System Audio")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source.id());
    EXPECT_EQ(c.source.displayName(), c.name);
    EXPECT_EQ(c.source.kindDescription(), c.kind);
    EXPECT_EQ(c.source.fallbackSymbolName(), c.fallback);
    EXPECT_EQ(c.source.icon(), c.icon);
  }
}

TEST(AudioDeviceInfo, UidAloneIsTheIdentity) {
  // These two differ in id, name and sample rate yet must be equal and hash the same, because only
  // the uid counts.
  const auto a = device("3", "alsa_input.usb", "Mic", true, 44100);
  const auto b = device("9", "alsa_input.usb", "Renamed", true, 96000);
  EXPECT_EQ(a, b);
  EXPECT_EQ(std::hash<AudioDeviceInfo>{}(a), std::hash<AudioDeviceInfo>{}(b));
  std::unordered_set<AudioDeviceInfo> set{a, b};
  EXPECT_EQ(set.size(), 1u);
  EXPECT_NE(a, device("3", "alsa_input.other", "Mic", true));
}
