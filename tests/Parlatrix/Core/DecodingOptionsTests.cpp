/*
 * Checks DecodingOptions as a JSON record. toJson writes the fields in declaration order and
 * leaves out options that hold no value. fromJson rejects missing keys, wrong types and bad
 * enumeration cases, but accepts null for optionals and ignores unknown keys. The constructor
 * resolves detectLanguage from usePrefillPrompt, and prepareSeekClips turns clip times in seconds
 * into sample ranges.
 */
#include <gtest/gtest.h>

#include "Parlatrix/Core/DecodingOptions.hpp"

using namespace Parlatrix;
using foundation::Json;

// The default encoding has exactly these 22 keys. Fields that the round-trip test sets, such as
// language, chunkingStrategy and firstTokenLogProbThreshold, are absent here.
TEST(DecodingOptions, DefaultsEncodeTheirTwentyTwoKeysInFieldOrder) {
  DecodingOptions options;
  Json json = options.toJson();
  std::vector<std::string> keys;
  // Iteration follows the stored key order, so this checks insertion order, not alphabetical
  // order.
  for (auto it = json.begin(); it != json.end(); ++it) keys.push_back(it.key());
  const std::vector<std::string> expected = {"verbose",
                                             "task",
                                             "temperature",
                                             "temperatureIncrementOnFallback",
                                             "temperatureFallbackCount",
                                             "sampleLength",
                                             "topK",
                                             "usePrefillPrompt",
                                             "usePrefillCache",
                                             "detectLanguage",
                                             "skipSpecialTokens",
                                             "withoutTimestamps",
                                             "wordTimestamps",
                                             "clipTimestamps",
                                             "windowClipTime",
                                             "suppressBlank",
                                             "supressTokens",
                                             "compressionRatioThreshold",
                                             "logProbThreshold",
                                             "firstTokenLogProbThreshold",
                                             "noSpeechThreshold",
                                             "concurrentWorkerCount"};
  EXPECT_EQ(keys, expected);
  // An enumeration case is written as an object with the case name as its only key and an empty
  // payload.
  EXPECT_EQ(json["task"].dump(), R"({"transcribe":{}})");
  // Single-precision values print in their shortest form.
  EXPECT_EQ(json["temperatureIncrementOnFallback"].dump(), "0.2");
  EXPECT_EQ(json["compressionRatioThreshold"].dump(), "2.4");
  EXPECT_EQ(json["noSpeechThreshold"].dump(), "0.6");
}

TEST(DecodingOptions, ConstructorResolvesTheOptionalArguments) {
  EXPECT_FALSE(DecodingOptions().detectLanguage);
  // When detectLanguage is left unset, it is the inverse of usePrefillPrompt: the default prefill
  // gives false, turning prefill off gives true, and an explicit value overrides both.
  EXPECT_TRUE(DecodingOptions({.usePrefillPrompt = false}).detectLanguage);
  EXPECT_FALSE(DecodingOptions({.usePrefillPrompt = false, .detectLanguage = false}).detectLanguage);
  EXPECT_TRUE(DecodingOptions().supressTokens.empty());
  EXPECT_EQ(DecodingOptions().concurrentWorkerCount, 16);
  // concurrentWorkerCount defaults to 16 and can be overridden.
  EXPECT_EQ(DecodingOptions({.concurrentWorkerCount = 3}).concurrentWorkerCount, 3);
}

TEST(DecodingOptions, EveryFieldRoundTripsThroughJson) {
  DecodingOptions options({.verbose = true,
                           .task = DecodingTask::translate,
                           .language = "it",
                           .temperature = 0.3f,
                           .temperatureIncrementOnFallback = 0.1f,
                           .temperatureFallbackCount = 0,
                           .sampleLength = 100,
                           .topK = 2,
                           .usePrefillPrompt = false,
                           .usePrefillCache = false,
                           .detectLanguage = false,
                           .skipSpecialTokens = true,
                           .withoutTimestamps = true,
                           .wordTimestamps = true,
                           .maxInitialTimestamp = 1.0f,
                           .maxWindowSeek = 32000,
                           .clipTimestamps = {1.5f, 3.25f},
                           .windowClipTime = 0.5f,
                           .promptTokens = std::vector<int>{1, 2},
                           .prefixTokens = std::vector<int>{},
                           .suppressBlank = true,
                           .supressTokens = std::vector<int>{220, 50257},
                           .compressionRatioThreshold = std::nullopt,
                           .logProbThreshold = -2.0f,
                           .firstTokenLogProbThreshold = std::nullopt,
                           .noSpeechThreshold = 0.5f,
                           .concurrentWorkerCount = 4,
                           .chunkingStrategy = ChunkingStrategy::vad});
  // Dumping to text and parsing back checks that the encoding survives serialization, not just the
  // in-memory Json.
  Json json = foundation::parseJson(foundation::dumpJson(options.toJson()));
  EXPECT_EQ(DecodingOptions::fromJson(json), options);
  EXPECT_EQ(json["chunkingStrategy"], "vad");
  // An optional set to nullopt is left out rather than written as null, and the default round trip
  // on the next line shows that omitted keys read back as absent.
  EXPECT_FALSE(json.contains("compressionRatioThreshold"));
  EXPECT_EQ(DecodingOptions::fromJson(DecodingOptions().toJson()), DecodingOptions());
}

TEST(DecodingOptions, StrictDecodingRejectsMissingKeysWrongTypesAndBadEnumerations) {
  const Json good = DecodingOptions().toJson();
  // Copies the valid default encoding and applies one change to the copy, so each row differs from
  // a good document in a single way.
  auto with = [&](const std::function<void(Json&)>& change) {
    Json copy = good;
    change(copy);
    return copy;
  };
  struct Row {
    const char* what;
    Json document;
  };
  const std::vector<Row> rows = {
      {"double-p suppressTokens in place of supressTokens", with([](Json& j) {
         // The reader only knows the one-p key supressTokens, so a document with only the two-p
         // spelling lacks a required key.
         j["suppressTokens"] = j["supressTokens"];
         j.erase("supressTokens");
       })},
      {"missing concurrentWorkerCount", with([](Json& j) { j.erase("concurrentWorkerCount"); })},
      {"text verbose", with([](Json& j) { j["verbose"] = "true"; })},
      {"fractional topK", with([](Json& j) { j["topK"] = 2.5; })},
      {"empty task", with([](Json& j) { j["task"] = Json::object(); })},
      {"two tasks",
       with([](Json& j) { j["task"] = foundation::parseJson(R"({"transcribe":{},"translate":{}})"); })},
      {"upper-case strategy", with([](Json& j) { j["chunkingStrategy"] = "VAD"; })},
      {"not an object", Json::array()},
  };
  for (const auto& row : rows)
    EXPECT_THROW(DecodingOptions::fromJson(row.document), foundation::JsonError) << row.what;
  try {
    // An empty task object fails with the same key-count message that ChannelMode uses.
    DecodingOptions::fromJson(with([](Json& j) { j["task"] = Json::object(); }));
  } catch (const foundation::JsonError& e) {
    EXPECT_STREQ(e.what(), "Invalid number of keys found, expected one.");
  }
  // Absent optionals may be null; unknown keys are ignored.
  auto lenient = DecodingOptions::fromJson(with([](Json& j) {
    j["language"] = nullptr;
    j["extra"] = 1;
  }));
  EXPECT_EQ(lenient.language, std::nullopt);
  EXPECT_EQ(DecodingOptions::fromJson(with([](Json& j) {
              j["task"] = foundation::parseJson(R"({"translate":{}})");
            })).task,
            DecodingTask::translate);
}

TEST(DecodingOptions, ClipTimesBecomeSampleRanges) {
  struct Row {
    std::vector<float> times;
    std::vector<SeekClip> clips;
  };
  // At 16000 samples per second, each pair of times gives a start and an end sample. An odd last
  // time runs to the end (48000), and an empty list gives the whole buffer: {0, 1, 2} gives [0,
  // 16000) and [32000, 48000). Times out of order stay as given. 0.00003 s is 0.48 samples and
  // becomes 0, while 0.0001 s is 1.6 samples and becomes 2, so times round to the nearest sample.
  const std::vector<Row> rows = {
      {{}, {{0, 48000}}},         {{1.5f}, {{24000, 48000}}},
      {{1, 2}, {{16000, 32000}}}, {{0, 1, 2}, {{0, 16000}, {32000, 48000}}},
      {{2, 1}, {{32000, 16000}}}, {{0.00003f}, {{0, 48000}}},
      {{0.0001f}, {{2, 48000}}},
  };
  for (const auto& row : rows) {
    DecodingOptions options({.clipTimestamps = row.times});
    EXPECT_EQ(options.prepareSeekClips(48000), row.clips) << ::testing::PrintToString(row.times);
  }
}
