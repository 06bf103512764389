/*
 * Checks the ASR value types and the streaming tokenizer: the default recognition and TDT
 * settings, the real-time factor, the JSON round trip of results and token timings, the text each
 * error factory gives, and how a vocabulary file becomes id-to-text decoding. The tokenizer tests
 * each write their vocabulary to a temporary file and remove it when done, and id parsing is
 * tested on its own.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>

#include "Sonarch/ASR/AsrTypes.hpp"
#include "Sonarch/ASR/Streaming/Tokenizer.hpp"

using namespace Sonarch;
namespace fs = std::filesystem;

TEST(AsrTypesTest, DefaultsAreTheDesignedOnes) {
  const auto& config = ASRConfig::defaultConfig();
  EXPECT_EQ(config.sampleRate, 16000);
  EXPECT_TRUE(config.streamingEnabled);
  EXPECT_EQ(config.streamingThreshold, 480000);
  EXPECT_EQ(config.tdtConfig, TdtConfig::defaultConfig());
  const auto& tdt = config.tdtConfig;
  EXPECT_EQ(tdt.durationBins, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_EQ(tdt.blankId, 8192);
  EXPECT_EQ(tdt.boundarySearchFrames, 20);
  EXPECT_EQ(tdt.maxTokensPerChunk, 150);
  EXPECT_EQ(tdt.maxSymbolsPerStep, 10);
  EXPECT_EQ(tdt.consecutiveBlankLimit, 5);
  EXPECT_TRUE(tdt.includeTokenDuration);
}

TEST(AsrTypesTest, RealTimeFactorIsPlainDivision) {
  ASRResult result;
  result.duration = 2.0;
  result.processingTime = 0.5;
  // The factor is duration over processing time: 2.0 / 0.5 gives 4, a zero processing time gives
  // infinity, and 0 / 0 gives NaN, with no guard against either.
  EXPECT_FLOAT_EQ(result.rtfx(), 4.0f);
  result.processingTime = 0;
  EXPECT_TRUE(std::isinf(result.rtfx()));
  result.duration = 0;
  EXPECT_TRUE(std::isnan(result.rtfx()));
}

TEST(AsrTypesTest, ResultJsonOmitsAbsentFieldsAndRequiresTheOthers) {
  ASRResult result{"hello", 0.9f, 2.0, 0.25, std::nullopt, std::nullopt};
  const auto json = toJson(result);
  std::vector<std::string> keys;
  for (const auto& [key, value] : json.items()) keys.push_back(key);
  // The absent optional fields leave no keys at all, and the test expects the remaining keys in
  // this order.
  EXPECT_EQ(keys, (std::vector<std::string>{"text", "confidence", "duration", "processingTime"}));
  const auto back = asrResultFromJson(json);
  EXPECT_EQ(back.text, "hello");
  EXPECT_FALSE(back.tokenTimings);
  EXPECT_FALSE(back.performanceMetrics);

  auto withTimings = result;
  withTimings.tokenTimings = std::vector<TokenTiming>{{" he", 17, 0.08, 0.16, 0.75f}};
  EXPECT_EQ(asrResultFromJson(toJson(withTimings)).tokenTimings, withTimings.tokenTimings);

  auto missing = json;
  missing.erase("duration");
  EXPECT_THROW(asrResultFromJson(missing), foundation::JsonError);
  auto timingJson = toJson(TokenTiming{"a", 1, 0, 1, 1});
  timingJson.erase("confidence");
  EXPECT_THROW(tokenTimingFromJson(timingJson), foundation::JsonError);
  // A token id is a whole number in the range of int, never truncated into one.
  auto idJson = toJson(TokenTiming{"a", 1, 0, 1, 1});
  // A floating value with no fraction is accepted as the whole number it holds.
  idJson["tokenId"] = 3.0;
  EXPECT_EQ(tokenTimingFromJson(idJson).tokenId, 3);
  idJson["tokenId"] = -7;
  EXPECT_EQ(tokenTimingFromJson(idJson).tokenId, -7);
  EXPECT_EQ(tokenTimingFromJson(foundation::parseJson(
                                    R"({"token":"a","tokenId":17,"startTime":0,"endTime":1,"confidence":1})"))
                .tokenId,
            17);
  // Rejected: a fraction, 2^40 (past int), 2^63 (past any signed 64-bit value), 1e300, and a
  // string that only looks like a number.
  for (const foundation::Json& bad :
       {foundation::Json(1.5), foundation::Json(std::int64_t{1} << 40),
        foundation::Json(std::uint64_t{1} << 63), foundation::Json(1e300), foundation::Json("3")}) {
    idJson["tokenId"] = bad;
    EXPECT_THROW(tokenTimingFromJson(idJson), foundation::JsonError) << bad.dump();
  }
}

TEST(AsrTypesTest, ErrorTexts) {
  const std::runtime_error gone("gone");
  const struct {
    ASRError error;
    const char* text;
  } cases[] = {
      {ASRError::processingFailed("x"), "ASR processing failed: x"},
      {ASRError::unsupportedPlatform("x"), "x"},
      {ASRError::streamingConversionFailed(gone), "Streaming audio conversion failed: gone"},
      {ASRError::fileAccessFailed("/tmp/a.wav", gone), "Failed to access audio file at /tmp/a.wav: gone"},
      {ASRError::notInitialized(), "AsrManager not initialized. Call initialize() first."},
      {ASRError::invalidAudioData(),
       "Invalid audio data provided. Must be at least 1 second of 16kHz audio."},
      {ASRError::modelLoadFailed(), "Failed to load Parakeet models."},
      {ASRError::modelCompilationFailed(), "Model compilation failed after recovery attempts."},
  };
  for (const auto& c : cases) EXPECT_STREQ(c.error.what(), c.text);
}

namespace {
fs::path writeVocab(const std::string& name, const std::string& content) {
  // The process id keeps test runs in parallel processes from writing the same file.
  const auto path = fs::temp_directory_path() / ("tonwick-vocab-" + std::to_string(::getpid()) + "-" + name);
  std::ofstream(path, std::ios::binary) << content;
  return path;
}
}  // namespace

TEST(TokenizerTest, DecodesPiecesInTheGivenOrder) {
  const auto path = writeVocab(
      "ok.json",
      R"({"0": "▁hel", "1": "lo", "2": "▁world", "-1": "neg", "x": "skip", "3": "▁", "4": "line\n", "+5": "plus"})");
  const Tokenizer tokenizer(path);
  const struct {
    std::vector<int> ids;
    const char* text;
  } cases[] = {
      {{0, 1, 2}, "hello world"},
      {{2, 0, 1}, "world hello"},
      {{}, ""},
      {{99, 100}, ""},
      {{-1}, "neg"},
      {{3, 0, 3, 3}, "hel"},
      {{0, 4}, "helline\n"},
      {{4, 0}, "line\n hel"},
      {{5}, "plus"},
  };
  // Ids without a piece, such as 99 and 100, add nothing. Each leading ▁ becomes a space, and the
  // spaces at both ends of the result are dropped, so {3, 0, 3, 3} gives "hel". A trailing newline
  // stays, and a ▁ after one still gives an inner space.
  for (const auto& c : cases) EXPECT_EQ(tokenizer.decode(c.ids), c.text);
  // The raw map keeps all 8 keys, "x" among them. The id map keeps only the 7 whose keys parse as
  // ids, "-1" and "+5" included.
  EXPECT_EQ(tokenizer.vocab().size(), 8u);
  EXPECT_EQ(tokenizer.idToToken().size(), 7u);
  fs::remove(path);
}

TEST(TokenizerTest, SameIdWrittenTwiceKeepsTheLaterPiece) {
  const auto path = writeVocab("twice.json", R"({"0": "first", "00": "second"})");
  // "0" and "00" both parse to id 0, so the piece read last wins.
  EXPECT_EQ(Tokenizer(path).decode({0}), "second");
  fs::remove(path);
}

TEST(TokenizerTest, RejectsWhatIsNotAVocabulary) {
  // Rejected: a top-level array, a bare number, a non-string piece, a null piece and malformed
  // JSON. A missing file is rejected as well, just below.
  const char* contents[] = {"[\"a\"]", "42", R"({"0": 1})", R"({"0": "a", "1": null})", "{not json"};
  for (const auto* content : contents) {
    const auto path = writeVocab("bad.json", content);
    EXPECT_THROW(Tokenizer{path}, TokenizerError) << content;
    fs::remove(path);
  }
  EXPECT_THROW(Tokenizer{"/nonexistent/vocab.json"}, TokenizerError);
}

TEST(TokenizerTest, IdParsing) {
  const struct {
    const char* key;
    bool ok;
    long long id;
  } cases[] = {{"7", true, 7},  {"+7", true, 7},  {"-1", true, -1}, {"", false, 0},
               {"+", false, 0}, {"1a", false, 0}, {" 1", false, 0}, {"99999999999999999999", false, 0}};
  for (const auto& c : cases) {
    long long id = 0;
    EXPECT_EQ(Tokenizer::parseId(c.key, id), c.ok) << c.key;
    if (c.ok) {
      EXPECT_EQ(id, c.id);
    }
  }
}
