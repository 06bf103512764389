// The main window's, floating bar's and tray item's rules, as tables.
#include <gtest/gtest.h>

#include <cmath>

#include "Tonwick/Models/MainWindowRules.hpp"
#include "Tonwick/Models/TimeTexts.hpp"
#include "Tonwick/Models/TrayTexts.hpp"
#include "Tonwick/Theme/Theme.hpp"

using namespace Tonwick;

namespace {
// Bundle identifiers start with "org.test.", so the search test can show that they are never
// matched.
AudioSource app(const std::string& name) {
  AppInfo info;
  info.name = name;
  info.bundleIdentifier = "org.test." + name;
  return AudioSource::application(info);
}
AudioDeviceInfo device(const std::string& uid, const std::string& name) {
  AudioDeviceInfo d;
  d.uid = uid;
  d.name = name;
  d.isInput = true;
  return d;
}
}  // namespace

// With no source the height is 456, and a saved file adds 48. System audio is 508, or 556 with a
// saved file. A microphone matches no source, and recording an app gives 464 whether or not a file
// is saved.
TEST(MainWindowRules, HeightFollowsSourceRecordingAndSavedFile) {
  const std::optional<AudioSource> none, system = AudioSource::systemAudio(),
                                         mic = AudioSource::audioDevice(device("m", "Mic")),
                                         application = app("A");
  struct Case {
    const std::optional<AudioSource>* source;
    bool recording, saved;
    int height;
  } cases[] = {{&none, false, false, 456},       {&none, false, true, 504},      {&none, true, true, 412},
               {&mic, false, false, 456},        {&system, false, false, 508},   {&system, false, true, 556},
               {&application, true, false, 464}, {&application, true, true, 464}};
  for (const auto& c : cases)
    EXPECT_EQ(MainWindowRules::contentHeight(*c.source, c.recording, c.saved), c.height)
        << c.recording << c.saved;
  // The microphone strip shows for an application source, but not for a microphone source or for
  // no source.
  EXPECT_FALSE(MainWindowRules::showsMicrophoneStrip(mic));
  EXPECT_FALSE(MainWindowRules::showsMicrophoneStrip(none));
  EXPECT_TRUE(MainWindowRules::showsMicrophoneStrip(application));
}

// Every bound is strict: exactly 0.1 gives no tint, 0.7 stays green and 0.9 stays orange. The
// green used here is a half-opacity colour, not levelGreen.
TEST(Theme, LevelTintThresholdsAreStrict) {
  struct Case {
    float left, right;
    std::optional<Theme::Rgba> tint;
  } cases[] = {{0.1f, 0.1f, std::nullopt},
               {0.0f, 0.0f, std::nullopt},
               {0.12f, 0.1f, Theme::Rgba{0.2, 0.85, 0.4, 0.5}},
               {0.7f, 0.7f, Theme::Rgba{0.2, 0.85, 0.4, 0.5}},
               {0.8f, 0.7f, Theme::levelOrange},
               {0.9f, 0.9f, Theme::levelOrange},
               {1.0f, 0.9f, Theme::levelRed}};
  for (const auto& c : cases)
    EXPECT_EQ(Theme::levelTint(c.left, c.right), c.tint) << c.left << "," << c.right;
}

TEST(Theme, MeterCellsColourAndLight) {
  // Of 24 cells, indexes 0 to 16 are green, 17 to 20 orange and 21 to 23 red.
  for (int i = 0; i < 24; ++i) {
    const auto expected = i <= 16 ? Theme::levelGreen : i <= 20 ? Theme::levelOrange : Theme::levelRed;
    EXPECT_EQ(Theme::segmentColor(i, 24), expected) << i;
  }
  struct Case {
    int index;
    double level;
    bool lit;
  } cases[] = {{0, 0.0, false}, {0, 0.01, true}, {12, 0.5, false}, {11, 0.5, true}, {23, 1.0, true}};
  for (const auto& c : cases) EXPECT_EQ(Theme::segmentLit(c.index, 24, c.level), c.lit) << c.index;
  EXPECT_FALSE(Theme::segmentLit(0, 0, 1.0));
  // The hex text puts alpha first, as "#ff" and then red, green and blue.
  EXPECT_EQ(Theme::recordRed.hex(), "#fff23b3b");
}

// Each case passes the mean of the two channels: 1.0 and 0.6 give 0.8 and orange. The fraction is
// clamped to 0..1, so -0.5 gives 0 and 3 gives 1.
TEST(Theme, MicrophoneBar) {
  struct Case {
    float left, right;
    double fraction;
    Theme::Rgba colour;
  } cases[] = {{1.0f, 0.6f, 0.8, Theme::levelOrange},
               {1.0f, 1.0f, 1.0, Theme::levelRed},
               {0.2f, 0.0f, 0.1, Theme::levelGreen},
               {-1.0f, 0.0f, 0.0, Theme::levelGreen},
               {3.0f, 3.0f, 1.0, Theme::levelRed}};
  for (const auto& c : cases) {
    const float mean = (c.left + c.right) * 0.5f;
    EXPECT_NEAR(Theme::micLevelFraction(mean), c.fraction, 1e-6);
    EXPECT_EQ(Theme::micLevelColor(mean), c.colour);
  }
  // NaN gives 0, so a broken level shows an empty bar.
  EXPECT_EQ(Theme::micLevelFraction(std::nanf("")), 0.0);
}

// The clock truncates tenths, so 59.95 shows 59.9, and adds an hour field only from 3600 on. The
// compact form never shows hours, so 3600 is "60:00". The spoken form drops zero minutes once
// there are hours, but always says the seconds.
TEST(TimeTexts, ClockAndSpokenTimes) {
  struct Case {
    double seconds;
    const char *clock, *spoken, *compact, *length;
  } cases[] = {{0, "00:00.0", "0 seconds", "00:00", "00:00"},
               {59.95, "00:59.9", "59 seconds", "00:59", "00:59"},
               {61, "01:01.0", "1 minute, 1 second", "01:01", "01:01"},
               {65.37, "01:05.3", "1 minute, 5 seconds", "01:05", "01:05"},
               {120, "02:00.0", "2 minutes, 0 seconds", "02:00", "02:00"},
               {3599.9, "59:59.9", "59 minutes, 59 seconds", "59:59", "59:59"},
               {3600, "1:00:00.0", "1 hour, 0 seconds", "60:00", "1:00:00"},
               {3605, "1:00:05.0", "1 hour, 5 seconds", "60:05", "1:00:05"},
               {3725.3, "1:02:05.3", "1 hour, 2 minutes, 5 seconds", "62:05", "1:02:05"},
               {7322, "2:02:02.0", "2 hours, 2 minutes, 2 seconds", "122:02", "2:02:02"}};
  for (const auto& c : cases) {
    EXPECT_EQ(TimeTexts::formattedTime(c.seconds), c.clock) << c.seconds;
    EXPECT_EQ(TimeTexts::accessibilityTimeValue(c.seconds), c.spoken) << c.seconds;
    EXPECT_EQ(TimeTexts::compactTime(c.seconds), c.compact) << c.seconds;
    EXPECT_EQ(TimeTexts::lengthText(c.seconds), c.length) << c.seconds;
  }
  // A length that is not known (or a clock that went backwards) never reads as a negative time.
  EXPECT_EQ(TimeTexts::lengthText(-3.0), "00:00");
  EXPECT_EQ(TimeTexts::lengthText(std::nan("")), "00:00");
  // Percentages truncate, so 0.456 reads as 45%.
  EXPECT_EQ(TimeTexts::levelsAccessibilityValue(0.456f, 0.5f), "Left 45%, Right 50%");
}

// Names of up to 12 characters show whole; longer ones are cut to 10 characters plus "...",
// counted in characters, so "ä" is not split. Only the exact-case "Built-in Audio Analog Stereo"
// shortens to "Built-in".
TEST(MainWindowRules, MicrophoneLabelsAndVolume) {
  struct Case {
    std::optional<AudioDeviceInfo> mic;
    const char* label;
  } cases[] = {{std::nullopt, "Select..."},
               {device("a", "Twelve chars"), "Twelve chars"},
               {device("a", "Thirteen char"), "Thirteen c..."},
               {device("a", "Desk USB micro1"), "Desk USB m..."},
               {device("a", "Studio Pro X Mic"), "Studio Pro..."},
               {device("a", "Built-in Audio Analog Stereo"), "Built-in"},
               {device("a", "built-in audio analog stereo"), "built-in a..."},
               {device("a", "Mikrofon äöü ÿ"), "Mikrofon ä..."}};
  for (const auto& c : cases) EXPECT_EQ(MainWindowRules::microphoneShortName(c.mic), c.label);

  // Zero is muted, 0.33 already counts as medium and 0.66 as high, and percentages truncate, so
  // 0.5699 shows 56.
  struct Volume {
    float volume;
    const char* icon;
    int percent;
  } volumes[] = {{0, "speaker-muted", 0},        {0.2f, "speaker-low", 20},   {0.33f, "speaker-medium", 33},
                 {0.66f, "speaker-high", 66},    {1.0f, "speaker-high", 100}, {0.7f, "speaker-high", 70},
                 {0.5699f, "speaker-medium", 56}};
  for (const auto& v : volumes) {
    EXPECT_EQ(MainWindowRules::volumeIcon(v.volume), v.icon) << v.volume;
    EXPECT_EQ(MainWindowRules::volumePercent(v.volume), v.percent) << v.volume;
  }
}

// The result is two-level. An empty stored uid gives no result at all, while a uid with no exact,
// case-sensitive match gives a result holding no device. Devices that share a name are told apart
// by uid.
TEST(MainWindowRules, StoredMicrophoneRestore) {
  const std::vector<AudioDeviceInfo> devices{device("usb-1", "USB"), device("usb-2", "USB")};
  EXPECT_FALSE(MainWindowRules::restoredMicrophone("", devices).has_value());
  EXPECT_EQ(MainWindowRules::restoredMicrophone("usb-2", devices)->value().uid, "usb-2");
  EXPECT_FALSE(MainWindowRules::restoredMicrophone("USB-2", devices)->has_value());
  const std::vector<AudioSource> listed{AudioSource::systemAudio(), AudioSource::audioDevice(devices[0])};
  // Only the device source counts; system audio is dropped from the microphones.
  ASSERT_EQ(MainWindowRules::availableMicrophones(listed).size(), 1u);
}

// The search ignores case and matches parts of display names. Empty text keeps every app in order,
// bundle identifiers are not searched, and a lone space matches only names that contain one.
TEST(MainWindowRules, SourceSearchMatchesNamesOnly) {
  const std::vector<AudioSource> apps{app("Firefox"), app("Spotify"), app("Safe Mode")};
  struct Case {
    const char* text;
    std::vector<std::string> names;
  } cases[] = {{"", {"Firefox", "Spotify", "Safe Mode"}},
               {"FIRE", {"Firefox"}},
               {"saf", {"Safe Mode"}},
               {"e m", {"Safe Mode"}},
               {"org.test", {}},
               {" ", {"Safe Mode"}}};
  for (const auto& c : cases) {
    std::vector<std::string> names;
    for (const auto& s : MainWindowRules::filteredApplications(apps, c.text))
      names.push_back(s.displayName());
    EXPECT_EQ(names, c.names) << c.text;
  }
}

// The error line shows the message passed in, in red. Idle without a loaded model and with no
// selected model asks for the default download.
TEST(MainWindowRules, LiveTranscriptionStatusLine) {
  using MainWindowRules::LiveState;
  using Line = MainWindowRules::StatusLine;
  struct Case {
    LiveState state;
    bool loaded;
    Line line;
  } cases[] = {{LiveState::idle, true, {"Ready", "secondary"}},
               {LiveState::idle, false, {"Click to download model (~1GB)", "secondary"}},
               {LiveState::loadingModel, false, {"Downloading & loading model...", "orange"}},
               {LiveState::ready, true, {"Ready", "secondary"}},
               {LiveState::transcribing, true, {"Transcribing...", "green"}},
               {LiveState::paused, true, {"Paused", "secondary"}},
               {LiveState::error, false, {"Impossibile caricare il modello: x", "red"}}};
  for (const auto& c : cases)
    EXPECT_EQ(MainWindowRules::transcriptionStatus(c.state, c.loaded, "Impossibile caricare il modello: x"),
              c.line);

  // With the selected model known, the idle line says what a click does with it.
  const struct {
    MainWindowRules::SelectedModel selected;
    bool loaded;
    std::string text;
  } clicks[] = {{{"Tiny", "~40 MB", true}, false, "Click to load Tiny"},
                {{"Large v3 Turbo", "~1.6 GB", false}, false, "Click to download Large v3 Turbo (~1.6 GB)"},
                {{"my-variant", "", false}, false, "Click to download my-variant"},
                {{"Tiny", "~40 MB", true}, true, "Ready"}};
  for (const auto& c : clicks)
    EXPECT_EQ(MainWindowRules::transcriptionStatus(LiveState::idle, c.loaded, {}, c.selected),
              (Line{c.text, "secondary"}));
}

// The card keeps live transcription's own state: of what a file transcription sets, only a model load
// (the model is the card's too) shows; the stop's line follows the speaker labelling.
TEST(MainWindowRules, LiveCardStateAndStopLine) {
  using S = MainWindowRules::LiveState;
  // Without a file transcription, every state is shown unchanged.
  for (S state : {S::idle, S::loadingModel, S::ready, S::transcribing, S::paused, S::error})
    EXPECT_EQ(MainWindowRules::liveCardState(state, false), state);
  const struct {
    S set;
    S shown;
  } fromFile[] = {{S::loadingModel, S::loadingModel},
                  {S::transcribing, S::idle},
                  {S::error, S::idle},
                  {S::ready, S::idle},
                  {S::idle, S::idle}};
  for (const auto& c : fromFile) EXPECT_EQ(MainWindowRules::liveCardState(c.set, true), c.shown);

  // Any stop status other than the two speaker stages shows "Saving...", including the empty
  // string.
  EXPECT_EQ(MainWindowRules::stopStatus("preparingModels"), "Preparing speaker labels...");
  EXPECT_EQ(MainWindowRules::stopStatus("processing"), "Labelling speakers...");
  for (const char* other : {"idle", "error", "completed", ""})
    EXPECT_EQ(MainWindowRules::stopStatus(other), "Saving...");
}

TEST(TrayTexts, TitleMenuAndCheckmarks) {
  // The title starts with a space; the time line truncates 59.9 to 00:59; and the tooltip counts
  // an hour as 60 minutes.
  EXPECT_EQ(TrayTexts::title(0), " 00:00");
  EXPECT_EQ(TrayTexts::timeLine(59.9), "Recording: 00:59");
  EXPECT_EQ(TrayTexts::tooltip(3600), "Tonwick: recording 60:00");
  using M = RecordingDisplayMode;
  // The three checkmarks are in the order floating bar, main window, hidden.
  EXPECT_EQ(TrayTexts::checkmarks(M::floatingBar), (std::array<bool, 3>{true, false, false}));
  EXPECT_EQ(TrayTexts::checkmarks(M::mainWindow), (std::array<bool, 3>{false, true, false}));
  EXPECT_EQ(TrayTexts::checkmarks(M::hidden), (std::array<bool, 3>{false, false, true}));
}
