/*
 * Checks the SRT, VTT and JSON result writers and their time formatting. Subtitle output is parsed
 * back with FFmpeg's own demuxer through readCues, so cue times and counts are checked by an
 * independent reader as well as by raw text. The sample result has two segments. The one with word
 * timings becomes one cue per word. The one without words carries blank lines, an arrow and markup
 * in its text. Infinite and NaN figures on the segments exercise the JSON round trip.
 */
#include <gtest/gtest.h>

// The AV* names are FFmpeg's own (libavcodec, libavformat), the library this reads and writes with.
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include <cmath>
#include <limits>

#include "Parlatrix/Utilities/ResultWriting.hpp"
#include "Platform/Foundation/FileSystem.hpp"

using namespace Parlatrix;

namespace {

struct Cue {
  double start, duration;
  std::string text;
};

// Reads a subtitle file with FFmpeg's own demuxer: one packet per cue.
std::vector<Cue> readCues(const std::string& path) {
  AVFormatContext* context = nullptr;
  if (avformat_open_input(&context, path.c_str(), nullptr, nullptr) < 0)
    throw std::runtime_error("cannot open " + path);
  std::vector<Cue> cues;
  avformat_find_stream_info(context, nullptr);
  AVPacket* packet = av_packet_alloc();
  while (av_read_frame(context, packet) >= 0) {
    // Packet times are in the stream's time base; av_q2d turns pts and duration into seconds.
    AVRational tb = context->streams[packet->stream_index]->time_base;
    cues.push_back(
        {static_cast<double>(packet->pts) * av_q2d(tb), static_cast<double>(packet->duration) * av_q2d(tb),
         std::string(reinterpret_cast<const char*>(packet->data), static_cast<std::size_t>(packet->size))});
    // Each packet is released before the next read reuses it. The packet and context are freed
    // after the loop.
    av_packet_unref(packet);
  }
  av_packet_free(&packet);
  avformat_close_input(&context);
  return cues;
}

std::shared_ptr<TranscriptionResult> sampleResult() {
  TranscriptionSegment withWords;
  withWords.start = 0;
  withWords.end = 2.5f;
  withWords.text = " Ciao a tutti";
  withWords.words =
      std::vector<WordTiming>{{" Ciao", {1}, 0.0f, 1.25f, 0.9f}, {" tutti", {2}, 1.25f, 2.5f, 0.8f}};
  // Together with the NaN below, this checks that JSON writing keeps non-finite values.
  withWords.compressionRatio = std::numeric_limits<float>::infinity();
  TranscriptionSegment plain;
  // 3661.5 s is 1 h 1 min 1.5 s, which fills the hour field in both formats.
  plain.start = 3661.5f;
  plain.end = 3662.0f;
  plain.text = " Fine.\n\nAltro --> <b>& co";  // must not break out of its cue
  plain.avgLogprob = std::nanf("");
  return TranscriptionResult::make(" Ciao a tutti Fine.", std::vector{withWords, plain}, "it");
}

}  // namespace

TEST(ResultWriters, TimeFormats) {
  struct Row {
    float seconds;
    std::string srt, vtt;
  };
  // SRT always writes hours and a comma, while VTT omits the hour field when it is zero. 1.005f is
  // stored just under 1.005 and milliseconds are cut, giving 004. 360000 s shows as 100 hours
  // without wrapping, and negative and NaN become zero.
  const std::vector<Row> rows = {
      {3661.5f, "01:01:01,500", "01:01:01.500"},
      {61.25f, "00:01:01,250", "01:01.250"},
      {0, "00:00:00,000", "00:00.000"},
      {1.005f, "00:00:01,004", "00:01.004"},  // cut off, not rounded
      {360000.0f, "100:00:00,000", "100:00:00.000"},
      {-3, "00:00:00,000", "00:00.000"},
      {std::nanf(""), "00:00:00,000", "00:00.000"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(ResultWriting::formatTime(row.seconds, true, ","), row.srt) << row.seconds;
    EXPECT_EQ(ResultWriting::formatTime(row.seconds, false, "."), row.vtt) << row.seconds;
  }
  // Infinity gives some non-empty text; its exact form is not fixed here.
  EXPECT_FALSE(ResultWriting::formatTime(std::numeric_limits<float>::infinity(), true, ",").empty());
}

TEST(ResultWriters, SubtitleFilesReadBackWithAStandardParser) {
  foundation::TemporaryDirectory folder("writers");
  auto result = sampleResult();
  // The writer returns a file URL to "<folder>/<name>.srt"; the dot in "take.one" stays part of
  // the name.
  auto srt = WriteSRT(folder.path().string()).write(*result, "take.one");
  ASSERT_TRUE(srt.isSuccess()) << srt.errorDescription();
  EXPECT_EQ(srt.value(), "file://" + (folder.path() / "take.one.srt").string());
  auto srtText = foundation::readFile(folder.path() / "take.one.srt");
  // The first cue is the first word, numbered 1 and timed to that word.
  EXPECT_EQ(srtText.substr(0, 45), "1\n00:00:00,000 --> 00:00:01,250\n Ciao\n\n2\n00:0");
  auto cues = readCues((folder.path() / "take.one.srt").string());
  ASSERT_EQ(cues.size(), 3u);  // two word cues, then the segment without words
  EXPECT_NEAR(cues[1].start, 1.25, 1e-3);
  EXPECT_NEAR(cues[2].start, 3661.5, 1e-3);
  EXPECT_NEAR(cues[2].duration, 0.5, 1e-3);
  // The blank line and arrow inside the text do not end the cue: the parser still finds three
  // cues, with "Altro" in the last.
  EXPECT_NE(cues[2].text.find("Altro"), std::string::npos);

  auto vtt = WriteVTT(folder.path().string()).write(*result, "take");
  ASSERT_TRUE(vtt.isSuccess()) << vtt.errorDescription();
  auto vttText = foundation::readFile(folder.path() / "take.vtt");
  EXPECT_EQ(vttText.substr(0, 36), "WEBVTT\n\n00:00.000 --> 00:01.250\n Cia");
  // In VTT the blank line inside the text collapses to one newline, "-->" becomes "->", and "<"
  // and "&" are written as entities.
  EXPECT_NE(vttText.find("01:01:01.500 --> 01:01:02.000\n Fine.\nAltro -> &lt;b>&amp; co\n\n"),
            std::string::npos)
      << vttText;
  cues = readCues((folder.path() / "take.vtt").string());
  ASSERT_EQ(cues.size(), 3u);
  EXPECT_NEAR(cues[2].start, 3661.5, 1e-3);
}

TEST(ResultWriters, EmptyResultsAndFailures) {
  foundation::TemporaryDirectory folder("writers");
  auto empty = TranscriptionResult::make();
  ASSERT_TRUE(WriteSRT(folder.path().string()).write(*empty, "e").isSuccess());
  ASSERT_TRUE(WriteVTT(folder.path().string()).write(*empty, "e").isSuccess());
  // An empty result writes an empty SRT file and a VTT file holding only its header.
  EXPECT_EQ(foundation::readFile(folder.path() / "e.srt"), "");
  EXPECT_EQ(foundation::readFile(folder.path() / "e.vtt"), "WEBVTT\n\n");

  auto missing = (folder.path() / "no" / "such").string();
  // A folder that does not exist makes every writer fail with a non-empty description.
  for (auto outcome : {WriteSRT(missing).write(*empty, "x"), WriteVTT(missing).write(*empty, "x"),
                       WriteJSON(missing).write(*empty, "x")}) {
    EXPECT_FALSE(outcome.isSuccess());
    EXPECT_FALSE(outcome.errorDescription().empty());
  }

  // A name with a folder part would land outside the output folder.
  const auto inner = folder.path() / "out";
  std::filesystem::create_directories(inner);
  // A leading "../", a bare "..", an absolute path and an empty name are each refused by all three
  // writers.
  for (const std::string name : {"../escaped", "..", "/tmp/escaped", ""}) {
    for (auto outcome :
         {WriteSRT(inner.string()).write(*empty, name), WriteVTT(inner.string()).write(*empty, name),
          WriteJSON(inner.string()).write(*empty, name)})
      EXPECT_FALSE(outcome.isSuccess()) << name;
  }
  // Refused names leave no file behind, above all none one level up.
  EXPECT_FALSE(std::filesystem::exists(folder.path() / "escaped.srt"));
  EXPECT_FALSE(std::filesystem::exists(folder.path() / "escaped.json"));
}

TEST(ResultWriters, JsonFileHoldsTheWholeResultWithNonFiniteFigures) {
  foundation::TemporaryDirectory folder("writers with space");
  auto result = sampleResult();
  auto outcome = WriteJSON(folder.path().string()).write(*result, "take");
  ASSERT_TRUE(outcome.isSuccess()) << outcome.errorDescription();
  // The returned URL percent-encodes the spaces in the folder name.
  EXPECT_NE(outcome.value().find("writers%20with%20space"), std::string::npos);
  auto text = foundation::readFile(folder.path() / "take.json");
  EXPECT_NE(text.find("\n  \"segments\": [\n"), std::string::npos);  // pretty-printed
  // Reading the file back keeps infinity and NaN, the word timings and the text.
  auto back = TranscriptionResult::fromJson(foundation::parseJson(text));
  EXPECT_TRUE(std::isinf(back->segments()[0].compressionRatio));
  EXPECT_TRUE(std::isnan(back->segments()[1].avgLogprob));
  EXPECT_EQ(back->segments()[0].words, result->segments()[0].words);
  EXPECT_EQ(back->text(), result->text());
}
