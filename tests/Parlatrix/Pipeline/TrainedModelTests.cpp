// The small speech model trained on synthetic speech (tools/modelgen/trained/speech) through the engine's
// real entry points: held-out voices and new word combinations, spoken by espeak-ng at build time
// (tools/modelgen/speech_heldout.py), must come back as the right words, language, segment times and word
// timestamps, whichever road the audio takes through the engine.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "Parlatrix/Core/Parlatrix.hpp"
#include "Platform/Foundation/FileSystem.hpp"
#include "Platform/Foundation/Json.hpp"

using namespace Parlatrix;

namespace {

namespace fs = std::filesystem;

// The three paths come from macros set by the build; the tokenizer used is the "multilingual"
// subfolder of the tokenizers path.
const fs::path trainedModel = TONWICK_TRAINED_SPEECH_MODEL;
const fs::path heldOut = TONWICK_HELD_OUT_SPEECH;
const fs::path tokenizer = fs::path(TONWICK_WHISPER_TOKENIZERS) / "multilingual";
// At most 5 word errors per 100 reference words, for every road the audio takes.
constexpr double maxWordErrorRate = 0.05;
// In seconds; used by nearAny and by the check on where the long file's last segment ends.
constexpr float timeTolerance = 0.5f;

// One planned sentence of a speech file: its words and its start and end in seconds, as listed in
// the manifest.
struct Sentence {
  std::vector<std::string> words;
  float start, end;
};

struct SpeechFile {
  fs::path path;
  std::string language;
  std::vector<Sentence> sentences;

  // The sentences' words joined in manifest order; this is the reference that wordErrorRate
  // compares against.
  std::vector<std::string> words() const {
    std::vector<std::string> all;
    for (const auto& s : sentences) all.insert(all.end(), s.words.begin(), s.words.end());
    return all;
  }
};

// Parses manifest.json again on each call, takes the entry keyed by `name`, and pairs it with
// `name`.wav in the same folder; sentences keep the manifest's order.
SpeechFile speechFile(const std::string& name) {
  const auto manifest = foundation::parseJson(foundation::readFile(heldOut / "manifest.json"));
  const auto& entry = foundation::requireKey(manifest, name);
  SpeechFile file{heldOut / (name + ".wav"), foundation::requireValue<std::string>(entry, "language"), {}};
  for (const auto& s : foundation::requireKey(entry, "sentences"))
    file.sentences.push_back({foundation::requireValue<std::vector<std::string>>(s, "words"),
                              foundation::requireValue<float>(s, "start"),
                              foundation::requireValue<float>(s, "end")});
  return file;
}

// Lower-case words without punctuation.
std::vector<std::string> wordsOf(const std::string& text) {
  std::vector<std::string> words;
  std::string current;
  // The appended space flushes the last word, so no check is needed after the loop; punctuation is
  // dropped rather than split on, so "Hello, World!" gives {"hello", "world"} and "don't" gives
  // "dont".
  for (char c : text + " ") {
    // The character classification functions take an unsigned char value; a negative char passed
    // to them is undefined behaviour.
    const auto u = static_cast<unsigned char>(c);
    if (std::isspace(u)) {
      if (!current.empty()) words.push_back(current);
      current.clear();
    } else if (!std::ispunct(u)) {
      current += static_cast<char>(std::tolower(u));
    }
  }
  return words;
}

// Word-level edit distance divided by the reference length, kept in one rolling row: after step i,
// row[j] is the distance between the first i reference words and the first j hypothesis words;
// reference {a, b, c} against {a, c} gives distance 1 and rate 1/3.
double wordErrorRate(const std::vector<std::string>& reference, const std::vector<std::string>& hypothesis) {
  std::vector<std::size_t> row(hypothesis.size() + 1);
  for (std::size_t j = 0; j < row.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= reference.size(); ++i) {
    // Holds the previous row's value at j-1, which row[j-1] no longer has once it is overwritten.
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= hypothesis.size(); ++j) {
      const std::size_t up = row[j];
      // Deleting a reference word, inserting a hypothesis word, or matching them, which costs 1
      // only when the words differ.
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (reference[i - 1] != hypothesis[j - 1])});
      diagonal = up;
    }
  }
  // An empty reference divides by 1, so the rate is the count of hypothesis words; any rate can
  // exceed 1.
  return static_cast<double>(row.back()) / static_cast<double>(std::max<std::size_t>(1, reference.size()));
}

// True when t lies within timeTolerance of some planned time; false when `planned` is empty.
bool nearAny(float t, const std::vector<float>& planned) {
  return std::any_of(planned.begin(), planned.end(),
                     [&](float p) { return std::abs(p - t) <= timeTolerance; });
}

class TrainedModelTest : public ::testing::Test {
 protected:
  // One engine for every test of the suite, built from the trained model folder with downloads off
  // and all four compute options on the CPU.
  static void SetUpTestSuite() {
    ParlatrixConfig config;
    config.modelFolder = trainedModel.string();
    config.tokenizerFolder = tokenizer;
    config.download = false;
    config.verbose = false;
    config.computeOptions = ModelComputeOptions::make(ml::ComputeUnits::cpuOnly, ml::ComputeUnits::cpuOnly,
                                                      ml::ComputeUnits::cpuOnly, ml::ComputeUnits::cpuOnly);
    engine_ = Parlatrix::Parlatrix::create(config);
  }
  static void TearDownTestSuite() { engine_.reset(); }

  // Language is always detected and two workers run at once; chunking is left unset and word
  // timestamps are off unless asked for.
  static DecodingOptions options(std::optional<ChunkingStrategy> chunking = std::nullopt,
                                 bool wordTimestamps = false) {
    return DecodingOptions({.detectLanguage = true,
                            .skipSpecialTokens = true,
                            .wordTimestamps = wordTimestamps,
                            .concurrentWorkerCount = 2,
                            .chunkingStrategy = chunking});
  }

  // Each result's text followed by a space; wordsOf drops the extra spaces.
  static std::string transcript(const TranscriptionResultList& results) {
    std::string text;
    for (const auto& r : results) text += r->text() + " ";
    return text;
  }

  static inline std::shared_ptr<Parlatrix::Parlatrix> engine_;
};

TEST_F(TrainedModelTest, HeldOutSpeechBecomesTheSpokenWordsWithTheirTimes) {
  // Each literal is copied into a std::string for speechFile and SCOPED_TRACE.
  for (const std::string name : {"en", "it"}) {
    SCOPED_TRACE(name);
    const auto file = speechFile(name);
    const auto result = engine_->transcribeFirst(file.path.string(), options());
    ASSERT_TRUE(result);
    EXPECT_EQ(result->language(), file.language);
    EXPECT_LE(wordErrorRate(file.words(), wordsOf(result->text())), maxWordErrorRate) << result->text();

    // Segment times come from the timestamp tokens: each near a planned sentence boundary.
    std::vector<float> starts, ends;
    for (const auto& s : file.sentences) {
      starts.push_back(s.start);
      ends.push_back(s.end);
    }
    const auto segments = result->segments();
    ASSERT_FALSE(segments.empty());
    for (const auto& segment : segments) {
      // A start is checked against every planned start, not only its own sentence's, so a segment
      // that spans two sentences still passes.
      EXPECT_TRUE(nearAny(segment.start, starts)) << segment.start << segment.text;
      EXPECT_TRUE(nearAny(segment.end, ends)) << segment.end << segment.text;
    }

    // Word timestamps from the alignment heads: ordered, and inside their segments.
    const auto timed = engine_->transcribeFirst(file.path.string(), options(std::nullopt, true));
    ASSERT_TRUE(timed);
    EXPECT_LE(wordErrorRate(file.words(), wordsOf(timed->text())), maxWordErrorRate) << timed->text();
    float previousEnd = 0;
    std::size_t wordCount = 0;
    for (const auto& segment : timed->segments()) {
      SCOPED_TRACE(segment.text);
      ASSERT_TRUE(segment.words);
      for (const auto& word : *segment.words) {
        EXPECT_LE(word.start, word.end) << word.word;
        // previousEnd carries across segments, so order is checked over the whole file; the 0.01 s
        // slack allows for rounding of the times.
        EXPECT_GE(word.start, previousEnd - 0.01f) << word.word;
        EXPECT_GE(word.start, segment.start - 0.01f) << word.word;
        EXPECT_LE(word.end, segment.end + 0.01f) << word.word;
        previousEnd = word.end;
        ++wordCount;
      }
    }
    // Every timed word must match one normalized word of the text.
    EXPECT_EQ(wordCount, wordsOf(timed->text()).size());
  }
}

TEST_F(TrainedModelTest, WindowsChunksAndBatchesAgreeOnLongSpeech) {
  const auto file = speechFile("long-en");
  const auto reference = file.words();
  // One window after another, seeking at each window's last whole sentence.
  const auto windows = engine_->transcribe(file.path.string(), options());
  // One file without chunking gives one result; more than one decoding window shows the seek went
  // past the first window.
  ASSERT_EQ(windows.size(), 1u);
  EXPECT_GT(windows[0]->timings().totalDecodingWindows, 1);
  const auto windowWords = wordsOf(transcript(windows));
  EXPECT_LE(wordErrorRate(reference, windowWords), maxWordErrorRate) << transcript(windows);
  // The last segment must end no earlier than the tolerance before the last planned sentence end,
  // so decoding did not stop short.
  EXPECT_EQ(windows[0]->segments().back().end > file.sentences.back().end - timeTolerance, true);

  // Cut at the pause into chunks transcribed side by side.
  const auto chunks = engine_->transcribe(file.path.string(), options(ChunkingStrategy::vad));
  // VAD chunking of the one file must give more than one result.
  EXPECT_GT(chunks.size(), 1u);
  const auto chunkWords = wordsOf(transcript(chunks));
  EXPECT_LE(wordErrorRate(reference, chunkWords), maxWordErrorRate) << transcript(chunks);

  // Several files in one batch: each as when transcribed alone.
  const auto english = speechFile("en"), italian = speechFile("it");
  // The Italian file transcribed alone, to compare with its batch result.
  const auto alone = engine_->transcribeFirst(italian.path.string(), options());
  ASSERT_TRUE(alone);
  const auto batch = engine_->transcribeWithResults(
      std::vector<std::string>{english.path.string(), italian.path.string(), file.path.string()}, options());
  ASSERT_EQ(batch.size(), 3u);
  // Stops at the first failed outcome, before value() is read below.
  for (const auto& outcome : batch) ASSERT_TRUE(outcome.isSuccess()) << outcome.errorDescription();
  EXPECT_LE(wordErrorRate(english.words(), wordsOf(transcript(batch[0].value()))), maxWordErrorRate);
  // Italian must match its solo transcript exactly, English only within the error limit, and the
  // long file word for word with the windowed run.
  EXPECT_EQ(transcript(batch[1].value()), transcript({alone}));
  EXPECT_EQ(wordsOf(transcript(batch[2].value())), windowWords);
}

}  // namespace
