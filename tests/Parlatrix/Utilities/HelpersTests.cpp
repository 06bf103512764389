/*
 * Checks the engine's small helpers: log filtering and routing, timing text and signposts, error
 * equality and logging, locks and early-stop flags, compression ratio, string and path helpers,
 * and host facts. Logging state is global, so each block that changes where lines go does it
 * through capture objects (CapturedLogLines, ScopedLogSink) that live only inside its braces. A
 * level or sink set in one block must not leak into the next.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <string>

#include "Parlatrix/Core/WhisperError.hpp"
#include "Parlatrix/Utilities/EarlyStopFlags.hpp"
#include "Parlatrix/Utilities/Logging.hpp"
#include "Parlatrix/Utilities/ProcessInfo.hpp"
#include "Parlatrix/Utilities/StringUtilities.hpp"
#include "Parlatrix/Utilities/TextUtilities.hpp"
#include "Parlatrix/Utilities/TranscriptionPropertyLock.hpp"
#include "Platform/Foundation/FileSystem.hpp"
#include "tests/support/CapturedLogLines.hpp"

using namespace Parlatrix;

TEST(EngineLogging, LevelTestAndRouting) {
  {
    // At level none every call is dropped, including whatever the error call below logs.
    testsupport::CapturedLogLines captured(Logging::LogLevel::none);
    Logging::debug("d");
    Logging::info("i");
    Logging::error("e");
    (void)WhisperError::tokenizerUnavailable().errorDescription();
    EXPECT_TRUE(captured.lines.empty());
  }
  {
    // At info, debug output and the memory-usage line are hidden. Extra arguments are joined to
    // the message with single spaces, so ("bad", 1.5f, true) becomes "bad 1.5 true".
    testsupport::CapturedLogLines captured(Logging::LogLevel::info);
    Logging::debug("hidden");
    Logging::logCurrentMemoryUsage("hidden");
    Logging::info("Window", 3);
    Logging::error("bad", 1.5f, true);
    EXPECT_EQ(captured.lines, (std::vector<std::string>{"Window 3", "bad 1.5 true"}));
  }
  {
    // With a callback the system log gets nothing.
    auto sink = std::make_shared<foundation::CapturingLogSink>();
    foundation::ScopedLogSink scoped(sink);
    // While this capture's callback is installed, the memory line reaches it and the system sink
    // receives nothing.
    testsupport::CapturedLogLines captured(Logging::LogLevel::debug);
    Logging::logCurrentMemoryUsage("After load");
    ASSERT_EQ(captured.lines.size(), 1u);
    // rfind(..., 0) == 0 checks the prefix. The number in between varies by run, so only the fixed
    // start and the " MB" end are pinned.
    EXPECT_EQ(captured.lines[0].rfind("After load - Memory usage: ", 0), 0u);
    EXPECT_EQ(captured.lines[0].substr(captured.lines[0].size() - 3), " MB");
    EXPECT_TRUE(sink->records().empty());
    // Clearing the callback sends the next line to the system log, tagged with the subsystem and
    // category checked below.
    Logging::shared().setLoggingCallback({});
    Logging::info("to the log");
    EXPECT_TRUE(sink->contains("to the log", foundation::LogLevel::info));
    EXPECT_EQ(sink->records().back().subsystem, "com.corvane.parlatrix");
    EXPECT_EQ(sink->records().back().category, "Parlatrix");
  }
  // Raw values 0 and 5 have no level and give nullopt; 3 maps to error.
  EXPECT_EQ(Logging::logLevelFromRawValue(0), std::nullopt);
  EXPECT_EQ(Logging::logLevelFromRawValue(5), std::nullopt);
  EXPECT_EQ(Logging::logLevelFromRawValue(3), Logging::LogLevel::error);
  EXPECT_GT(Logging::getMemoryUsage(), 0u);
}

TEST(EngineLogging, TimingFormatAndSignposts) {
  // The third argument is a total in milliseconds: 500 ms of 2000 is 25.00%, and zero runs give
  // 0.00 ms/run rather than a division by zero.
  EXPECT_EQ(Logging::formatTimeWithPercentage(0.5, 0, 2000),
            "  500.00 ms /      0 runs (    0.00 ms/run) 25.00%");
  // 250 ms over 5 runs is 50.00 ms/run, and 250 of 1000 is again 25.00%.
  EXPECT_EQ(Logging::formatTimeWithPercentage(0.25, 5, 1000),
            "  250.00 ms /      5 runs (   50.00 ms/run) 25.00%");

  auto sink = std::make_shared<foundation::CapturingLogSink>();
  foundation::ScopedLogSink scoped(sink);
  auto channel = Logging::transcribeTask();
  auto state = Logging::beginSignpost("Decode", channel.signposter);
  Logging::endSignpost("Decode", state, channel.signposter);
  EXPECT_FALSE(sink->contains("[Error] Interval already ended"));
  // Ending the same interval state a second time logs an error to the TranscribeTask category
  // instead of throwing.
  Logging::endSignpost("Decode", state, channel.signposter);
  EXPECT_TRUE(sink->contains("[Error] Interval already ended"));
  EXPECT_EQ(sink->records().back().category, "TranscribeTask");
}

TEST(EngineErrors, EqualityByCaseAndMessageAndDescriptionsAreLogged) {
  // Errors are equal only when both the case and the message match. The no-argument
  // modelsUnavailable carries the message "Models are unavailable".
  EXPECT_NE(WhisperError::modelsUnavailable("x"), WhisperError::transcriptionFailed("x"));
  EXPECT_NE(WhisperError::modelsUnavailable("x"), WhisperError::modelsUnavailable("y"));
  EXPECT_EQ(WhisperError::modelsUnavailable(), WhisperError::modelsUnavailable("Models are unavailable"));
  // Capturing from error level on, making the error and reading it back produce exactly one logged
  // line: its message.
  testsupport::CapturedLogLines captured(Logging::LogLevel::error);
  auto error = WhisperError::decodingFailed("Language detection failed");
  EXPECT_STREQ(error.what(), "Language detection failed");
  EXPECT_EQ(error.errorDescription(), "Language detection failed");
  EXPECT_EQ(captured.lines, std::vector<std::string>{"Language detection failed"});
}

TEST(Locks, PropertyLockAndStopFlags) {
  UnfairLock lock;
  // withLock rethrows what the body throws. The next call returning 7 shows the lock was released
  // on that path; otherwise it would block.
  EXPECT_THROW(lock.withLock([]() -> int { throw std::runtime_error("body"); }), std::runtime_error);
  EXPECT_EQ(lock.withLock([] { return 7; }), 7);  // released after the throw

  // Two writers replace the whole vector while the main thread reads. Each read must see one
  // complete value (empty, fifty 1s or seventy 2s), never a mix.
  TranscriptionPropertyLock<std::vector<int>> list(std::vector<int>{});
  std::thread a([&] {
    for (int i = 0; i < 2000; ++i) list.setWrappedValue(std::vector<int>(50, 1));
  });
  std::thread b([&] {
    for (int i = 0; i < 2000; ++i) list.setWrappedValue(std::vector<int>(70, 2));
  });
  for (int i = 0; i < 2000; ++i) {
    auto seen = list.wrappedValue();
    ASSERT_TRUE(seen.empty() || seen == std::vector<int>(50, 1) || seen == std::vector<int>(70, 2));
  }
  a.join();
  b.join();

  // A wrapper codes as its bare value; an absent optional is an explicit null.
  TranscriptionPropertyLock<std::optional<float>> seek;
  auto encodeSeek = [](const std::optional<float>& v) {
    return v ? foundation::Json(*v) : foundation::Json(nullptr);
  };
  auto decodeSeek = [](const foundation::Json& j) {
    return j.is_null() ? std::nullopt : std::optional(j.get<float>());
  };
  // A default-constructed optional wrapper encodes as JSON null, and null decodes back to nullopt.
  EXPECT_TRUE(seek.toJson(encodeSeek).is_null());
  EXPECT_EQ(decltype(seek)::fromJson(foundation::Json(nullptr), decodeSeek).wrappedValue(), std::nullopt);
  EXPECT_EQ(decltype(seek)::fromJson(foundation::Json(2.5), decodeSeek).wrappedValue(), 2.5f);

  EarlyStopFlags stops;
  // Unknown keys read as false. remove returns nullopt when nothing was set and the stored value
  // when something was.
  EXPECT_FALSE(stops.get("w"));
  EXPECT_EQ(stops.remove("w"), std::nullopt);
  stops.set(true, "w");
  EXPECT_EQ(stops.remove("w"), true);
  EXPECT_FALSE(stops.get("w"));
}

TEST(CompressionRatio, MeasuresRepetitionAndGuardsTheEdges) {
  // The empty string and the one-byte string both give infinity rather than a finite ratio.
  EXPECT_TRUE(std::isinf(compressionRatio(std::string_view(""))));
  EXPECT_TRUE(std::isinf(compressionRatio(std::string_view("\xFF"))));
  // 500 repeats of one letter compress more than tenfold, while ordinary prose stays under 2.4.
  EXPECT_GT(compressionRatio(std::string(500, 'a')), 10.0f);
  EXPECT_LT(compressionRatio(std::string_view(" The quick brown fox jumps over the lazy dog.")), 2.4f);
  std::vector<int> repeated;
  for (int i = 0; i < 100; ++i) repeated.insert(repeated.end(), {1820, 257, 1802});
  // A token list repeating the same three ids 100 times also exceeds 2.4.
  EXPECT_GT(compressionRatio(repeated), 2.4f);
  // No tokens: nothing to judge, so the ratio stays below any threshold and the window is not retried.
  EXPECT_EQ(compressionRatio(std::vector<int>{}), 0.0f);
}

TEST(StringHelpers, GlobTrimNormaliseAndPaths) {
  std::vector<std::string> names = {"openai_whisper-tiny", "openai_whisper-tiny.en/MelSpectrogram.mlmodelc",
                                    "openai_whisper-base", "Tiny"};
  // Matching is a glob over the whole name and is case-sensitive: "*tiny*" skips "Tiny" and
  // "Tiny*" skips "tiny". "*" also spans the '/' inside names[1].
  EXPECT_EQ(matching(names, "*tiny*"), (std::vector<std::string>{names[0], names[1]}));
  EXPECT_EQ(matching(names, "*"), names);
  EXPECT_TRUE(matching(std::vector<std::string>{"tiny"}, "Tiny*").empty());

  // At most the given count of trailing characters is removed: one of two slashes here, all of
  // "///" even though five were allowed, and none when the count is 0 or the end differs.
  EXPECT_EQ(trimmingFromEnd("models//", '/', 1), "models/");
  EXPECT_EQ(trimmingFromEnd("///", '/', 5), "");
  EXPECT_EQ(trimmingFromEnd("models", '/', 3), "models");
  EXPECT_EQ(trimmingFromEnd("models/", '/', 0), "models/");

  // The "<|" and "|>" markers are stripped, and "<|>" alone yields an empty string.
  EXPECT_EQ(trimmingSpecialTokenCharacters("<|en|>"), "en");
  EXPECT_EQ(trimmingSpecialTokenCharacters("<|>"), "");

  // Lowercases, turns hyphens into spaces, drops apostrophes and punctuation, and collapses and
  // trims whitespace.
  EXPECT_EQ(normalized("  Well-Known don't,  STOP!  "), "well known dont stop");
  EXPECT_EQ(normalized(" Ciao"), normalized("ciao."));

  auto home = foundation::homeDirectory().string();
  // A leading "~" expands to the home directory, absolute paths are kept, and relative ones are
  // joined to the current directory.
  EXPECT_EQ(resolveAbsolutePath("~/Models/x"), home + "/Models/x");
  EXPECT_EQ(resolveAbsolutePath("/abs/path"), "/abs/path");
  EXPECT_EQ(resolveAbsolutePath("rel/x"), (std::filesystem::current_path() / "rel/x").string());
}

TEST(HostFacts, LinuxFactsOrEmptyText) {
  // An unknown sysctl name yields empty text rather than an error.
  EXPECT_EQ(ProcessInfo::stringFromSysctl("no.such.name"), "");
  EXPECT_FALSE(ProcessInfo::threads().empty());
  EXPECT_FALSE(ProcessInfo::cores().empty());
  // The hardware model may be unreadable in a container; it is text either way.
  EXPECT_EQ(ProcessInfo::hwModel(), ProcessInfo::stringFromSysctl("hw.model"));
}
