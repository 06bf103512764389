// The settings window's file transcription over the real service and the loopback hub: the Markdown
// beside the audio file, the clash choices on later runs, and a transcript that cannot be written kept
// until it is saved elsewhere.

// clang-format off
// First: the engine's headers must come before Qt's.
#include "tests/Tonwick/Services/Transcription/TranscriptionFixture.hpp"
// clang-format on

#include <gtest/gtest.h>

#include <QFileInfo>

#include "Tonwick/Managers/RecordingManager.hpp"
#include "Tonwick/Views/Settings/SettingsModel.hpp"
#include "tests/support/SanitizerTime.hpp"

using namespace Tonwick;
using namespace transcriptiontest;

TEST(SettingsFileTranscription, MarkdownBesideTheFileAndTheClashChoices) {
  SpeechHub hub;
  ServiceFolders folders;
  TranscriptionService service(folders.options(hub.hub.endpoint()));
  service.setSelectedModel("tiny");
  service.setLanguage("en");
  RecordingManager manager(QString::fromStdString((folders.root.path() / "Tonwick.conf").string()));
  SettingsModel model(manager, &service);
  QStringList revealed;
  model.setReveal([&](const QString& path) { revealed << QFileInfo(path).fileName(); });

  const fs::path audio = folders.root.path() / "talk.wav";
  pipelinetest::writeWav(audio, pipelinetest::speechLike(3.0));
  auto run = [&](const char* choice) {
    EXPECT_TRUE(model.fileChoiceEnabled());
    model.transcribeFile(QString::fromStdString(audio.string()));
    EXPECT_FALSE(model.fileChoiceEnabled());  // no second run while one is under way
    EXPECT_TRUE(testsupport::waitUntil([&] { return !model.isTranscribingFile() || model.clashPending(); },
                                       testsupport::sanitizerScaled(std::chrono::seconds(120))));
    if (choice) {
      EXPECT_TRUE(model.clashPending());
      EXPECT_EQ(model.clashMessage(), "File già esistente");
      model.resolveClash(choice);
    }
    EXPECT_FALSE(model.isTranscribingFile());
    return std::make_pair(model.fileSuccess(), model.fileError());
  };

  struct Case {
    const char* choice;
    QString success;
  };
  const std::vector<Case> cases = {{nullptr, "Saved: talk.md"},
                                   {"rename", "Saved: talk (2).md"},
                                   {"rename", "Saved: talk (3).md"},
                                   {"overwrite", "Saved: talk.md"},
                                   {"cancel", "Transcription completed (file not saved)"}};
  for (const auto& c : cases) {
    const auto [success, error] = run(c.choice);
    EXPECT_EQ(success, c.success) << (c.choice ? c.choice : "first");
    EXPECT_TRUE(error.isEmpty()) << error.toStdString();
  }
  EXPECT_TRUE(fs::exists(folders.root.path() / "talk.md"));
  EXPECT_FALSE(fs::exists(folders.root.path() / "talk (4).md"));
  EXPECT_EQ(revealed, (QStringList{"talk.md", "talk (2).md", "talk (3).md", "talk.md"}));

  // A place that cannot be written (a folder in the way, as root writes anywhere): the error shows,
  // and the transcript is kept and saved elsewhere.
  const fs::path blocked = folders.root.path() / "blocked";
  fs::create_directories(blocked / "talk.md" / "inside");
  const fs::path blockedAudio = blocked / "talk.wav";
  fs::copy_file(audio, blockedAudio);
  model.transcribeFile(QString::fromStdString(blockedAudio.string()));
  EXPECT_TRUE(testsupport::waitUntil([&] { return model.clashPending(); },
                                     testsupport::sanitizerScaled(std::chrono::seconds(120))));
  model.resolveClash("overwrite");
  EXPECT_FALSE(model.fileError().isEmpty());
  ASSERT_TRUE(model.hasUnsavedTranscript());
  const fs::path elsewhere = folders.root.path() / "kept.md";
  model.saveUnsavedTranscript(QString::fromStdString(elsewhere.string()));
  EXPECT_EQ(model.fileSuccess(), "Saved: kept.md");
  EXPECT_FALSE(model.hasUnsavedTranscript());
  EXPECT_GT(fs::file_size(elsewhere), 0u);
}
