// The small speech model trained here on synthetic speech hears words: held-out files (voices it never
// heard, sentences it never saw) come back as their words, in the right language, with segment times at
// the planned sentence boundaries and word times ordered inside their segments, whichever road the audio
// takes through the engine.

#include <gtest/gtest.h>

#include <algorithm>
#include <span>

#include "Parlatrix/Core/Audio/AudioProcessor.hpp"
#include "Parlatrix/Core/Parlatrix.hpp"
#include "Parlatrix/Utilities/TranscriptionUtilities.hpp"
#include "Platform/Foundation/FileSystem.hpp"
#include "tests/Parlatrix/Speech/TrainedEngine.hpp"
#include "tests/support/Prerequisites.hpp"
#include "tests/support/TrainedSpeech.hpp"

using namespace Parlatrix;
namespace speech = testsupport::trainedspeech;
namespace fs = std::filesystem;

namespace {

constexpr double maxWordErrorRate = 0.05;
constexpr double timeTolerance = 0.5;

std::vector<std::string> wordsOf(const TranscriptionResultList& results) {
  std::vector<std::string> words;
  for (const auto& r : results) {
    const auto w = speech::normalizedWords(r->text());
    words.insert(words.end(), w.begin(), w.end());
  }
  return words;
}

std::vector<TranscriptionSegment> segmentsOf(const TranscriptionResultList& results) {
  std::vector<TranscriptionSegment> all;
  for (const auto& r : results) {
    const auto s = r->segments();
    all.insert(all.end(), s.begin(), s.end());
  }
  return all;
}

class TrainedSpeechModel : public testing::Test {
 protected:
  static void TearDownTestSuite() { suite.release(); }
  void SetUp() override {
    suite.require("trained-speech");
    if (HasFatalFailure()) return;
    ASSERT_EQ(engine->modelState(), ModelState::loaded);
  }

  static inline trainedengine::SuiteEngine suite;
  static inline std::shared_ptr<Parlatrix::Parlatrix>& engine = suite.engine;
};

struct FileCase {
  const char* name;
  const char* language;
};

TEST_F(TrainedSpeechModel, HeldOutFilesComeBackAsTheirWordsInTheirLanguageAtTheirTimes) {
  for (const FileCase c : {FileCase{"en", "en"}, FileCase{"it", "it"}}) {
    SCOPED_TRACE(c.name);
    const auto file = speech::heldOut(c.name);
    ASSERT_EQ(file.language, c.language);
    // The language is not given: the model tells it from the audio.
    const auto results = engine->transcribe(
        file.path.string(), DecodingOptions({.detectLanguage = true, .wordTimestamps = true}));
    ASSERT_EQ(results.size(), 1u);
    const auto& result = *results[0];
    EXPECT_EQ(result.language(), c.language);
    const auto heard = wordsOf(results);
    EXPECT_LE(speech::wordErrorRate(file.words(), heard), maxWordErrorRate)
        << "heard: " << speech::joinedWords(heard) << "\nsaid:  " << speech::joinedWords(file.words());

    // One segment a sentence, starting and ending where the sentence was placed.
    const auto segments = result.segments();
    ASSERT_EQ(segments.size(), file.sentences.size()) << result.text();
    for (std::size_t i = 0; i < segments.size(); ++i) {
      EXPECT_NEAR(segments[i].start, file.sentences[i].start, timeTolerance) << i << segments[i].text;
      EXPECT_NEAR(segments[i].end, file.sentences[i].end, timeTolerance) << i << segments[i].text;
    }

    // Word times: in order, each inside its segment.
    float previousEnd = 0;
    for (const auto& segment : segments) {
      ASSERT_TRUE(segment.words.has_value());
      EXPECT_FALSE(segment.words->empty()) << segment.text;
      for (const auto& word : *segment.words) {
        EXPECT_LE(word.start, word.end) << word.word;
        EXPECT_GE(word.start, previousEnd - 1e-3f) << word.word;
        EXPECT_GE(word.start, segment.start - 1e-3f) << word.word;
        EXPECT_LE(word.end, segment.end + 1e-3f) << word.word;
        previousEnd = word.end;
      }
    }
  }
}

TEST_F(TrainedSpeechModel, DetectsTheLanguageOfAFile) {
  for (const char* name : {"en", "it"}) {
    const auto file = speech::heldOut(name);
    const auto detection = engine->detectLanguage(file.path.string());
    EXPECT_EQ(detection.first, file.language) << name;
  }
}

TEST_F(TrainedSpeechModel, ChunkedWindowedAndBatchedRoadsAgree) {
  const auto file = speech::heldOut("long-en");
  const auto samples = AudioProcessor::loadAudioAsFloatArray(file.path.string());
  ASSERT_GT(samples.size(), 480000u) << "the long file spans several windows";
  const auto options = [](ChunkingStrategy chunking) {
    return DecodingOptions({.language = "en", .chunkingStrategy = chunking});
  };

  // Window after window over the whole file, and cut at its pause into chunks transcribed side by side.
  const auto windowed = engine->transcribe(std::span<const float>(samples), options(ChunkingStrategy::none));
  const auto chunked = engine->transcribe(std::span<const float>(samples), options(ChunkingStrategy::vad));
  EXPECT_GE(chunked.size(), 2u);
  for (const auto& [name, road] : {std::pair{"windowed", &windowed}, std::pair{"chunked", &chunked}}) {
    SCOPED_TRACE(name);
    const auto heard = wordsOf(*road);
    EXPECT_LE(speech::wordErrorRate(file.words(), heard), maxWordErrorRate)
        << "heard: " << speech::joinedWords(heard) << "\nsaid:  " << speech::joinedWords(file.words());
    // Every sentence has a segment starting near its planned start on the file's time line.
    const auto segments = segmentsOf(*road);
    for (const auto& sentence : file.sentences) {
      const auto near = std::any_of(segments.begin(), segments.end(), [&](const auto& s) {
        return std::abs(s.start - sentence.start) <= timeTolerance;
      });
      EXPECT_TRUE(near) << "no segment starts near " << sentence.start << " s; segments:" << [&] {
        std::string starts;
        for (const auto& s : segments) starts += " " + std::to_string(s.start) + " " + s.text;
        return starts;
      }();
    }
  }
  EXPECT_LE(speech::wordErrorRate(wordsOf(windowed), wordsOf(chunked)), maxWordErrorRate);

  // A batch of files gives what each file gives alone, in input order.
  const auto en = speech::heldOut("en"), it = speech::heldOut("it");
  const auto batch =
      engine->transcribeWithResults(std::vector<std::string>{it.path.string(), en.path.string()},
                                    DecodingOptions({.detectLanguage = true}));
  ASSERT_EQ(batch.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    const auto& alone = i == 0 ? it : en;
    ASSERT_TRUE(batch[i].isSuccess()) << batch[i].errorDescription();
    const auto single = engine->transcribe(alone.path.string(), DecodingOptions({.detectLanguage = true}));
    EXPECT_EQ(wordsOf(batch[i].value()), wordsOf(single)) << alone.path;
    EXPECT_EQ(batch[i].value().at(0)->language(), alone.language);
  }
}

}  // namespace
