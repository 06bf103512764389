/*
 * Implements the shared result's log lines, timing report and JSON round trip, plus the JSON form
 * of the plain-value struct. Every read goes through a field's property lock: allWords reads
 * segments in place inside one lock, while logSegments and timingsReport work on copies returned
 * by the getters. Both JSON writers share segmentsJson and both readers share segmentsFrom, so
 * segments encode the same way in either form. The two forms differ only in seekTime, which the
 * class always writes (null when empty) and the struct writes only when set.
 */
#include "Parlatrix/Core/TranscriptionResult.hpp"

#include <cstdio>

#include "Parlatrix/Utilities/JsonCoding.hpp"
#include "Parlatrix/Utilities/Logging.hpp"
#include "Platform/Foundation/NumberFormatting.hpp"

namespace Parlatrix {

namespace j = Parlatrix::json;
using foundation::Json;

namespace {
// Formats one number into a 64-byte buffer that snprintf never overruns; for example,
// fixed("%.2f", 3.14159) gives "3.14".
std::string fixed(const char* format, double value) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, format, value);
  return buffer;
}

Json segmentsJson(const std::vector<TranscriptionSegment>& segments) {
  Json list = Json::array();
  for (const auto& s : segments) list.push_back(s.toJson());
  return list;
}

// Each element is decoded by TranscriptionSegment::fromJson in order, so the list keeps the JSON
// order, and any element's decoding error leaves this function.
std::vector<TranscriptionSegment> segmentsFrom(const Json& value) {
  std::vector<TranscriptionSegment> out;
  for (const auto& s : j::requireArray(value, "segments")) out.push_back(TranscriptionSegment::fromJson(s));
  return out;
}
}  // namespace

TranscriptionResult::TranscriptionResult(std::string text, std::vector<TranscriptionSegment> segments,
                                         std::string language, TranscriptionTimings timings,
                                         std::optional<float> seekTime)
    : text_(std::move(text)),
      segments_(std::move(segments)),
      language_(std::move(language)),
      timings_(timings),
      seekTime_(seekTime) {}

// Walks the segments inside the lock's read callback so the vector is not copied; segments whose
// words optional is empty add nothing.
std::vector<WordTiming> TranscriptionResult::allWords() const {
  std::vector<WordTiming> out;
  segments_.read([&](const std::vector<TranscriptionSegment>& segments) {
    for (const auto& s : segments)
      if (s.words) out.insert(out.end(), s.words->begin(), s.words->end());
  });
  return out;
}

// Works on a copy of the segments, so the lock is not held while the lines are logged.
void TranscriptionResult::logSegments() const {
  auto list = segments();
  for (std::size_t i = 0; i < list.size(); ++i) {
    const auto& s = list[i];
    Logging::debug("[Segment " + std::to_string(i) + "] [" + fixed("%.2f", s.start) + " --> " +
                   fixed("%.2f", s.end) + "] " + s.text);
  }
}

std::string TranscriptionResult::timingsReport() const {
  const TranscriptionTimings t = timings();
  long long totalTokens = 0;
  for (const auto& s : segments()) totalTokens += static_cast<long long>(s.tokens.size());
  // The percentage base is the larger of fullPipeline and decodingLoop, in milliseconds; for
  // example, 2.0 s and 2.5 s give a base of 2500 ms.
  const double fullMs = (t.fullPipeline > t.decodingLoop ? t.fullPipeline : t.decodingLoop) * 1000.0;
  auto stage = [&](const char* label, double time, double runs) {
    return std::string(label) + Logging::formatTimeWithPercentage(time, runs, fullMs);
  };
  auto seconds = [](const char* label, double value, const char* unit) {
    return std::string(label) + fixed("%.2f", value) + unit;
  };
  // Pipeline seconds per second of audio: 3 s of work on 30 s of input gives 0.100, and the speed
  // factor below is its inverse, 10.000.
  const double realTimeFactor = t.fullPipeline / t.inputAudioSeconds;
  // The Windowing row subtracts the word-timestamp time, which has its own row. Avg/window divides
  // the decoding loop by the number of audio processing runs. Time to first token is measured from
  // pipelineStart.
  std::vector<std::string> lines = {
      "---- Transcription Timings ----",
      stage("Audio Load:          ", t.audioLoading, 1),
      stage("Audio Processing:    ", t.audioProcessing, t.totalAudioProcessingRuns),
      stage("Mels:                ", t.logmels, t.totalLogmelRuns),
      stage("Encoding:            ", t.encoding, t.totalEncodingRuns),
      stage("Matrices Init:       ", t.decodingInit, 1),
      stage("Prefill:             ", t.prefill, 1),
      stage("Decoding:            ", t.decodingPredictions, t.totalDecodingLoops),
      stage("Non-inference:       ", t.decodingNonPrediction, t.totalDecodingLoops),
      stage("- Logit Filtering:   ", t.decodingFiltering, t.totalDecodingLoops),
      stage("- Sampling:          ", t.decodingSampling, t.totalDecodingLoops),
      stage("- Kv Caching:        ", t.decodingKvCaching, t.totalKVUpdateRuns),
      stage("- Word Timestamps:   ", t.decodingWordTimestamps, t.totalTimestampAlignmentRuns),
      stage("- Windowing:         ", t.decodingWindowing - t.decodingWordTimestamps, t.totalDecodingWindows),
      stage("Fallbacks:           ", t.decodingFallback, t.totalDecodingFallbacks),
      stage("Decoding Full Loop:  ", t.decodingLoop, t.totalDecodingLoops),
      "-------------------------------",
      seconds("Model Load Time:               ", t.modelLoading, " seconds"),
      seconds("- Prewarm:                     ", t.prewarmLoadTime, " seconds"),
      seconds("- Encoder:                     ", t.encoderLoadTime, " seconds"),
      seconds("- Decoder:                     ", t.decoderLoadTime, " seconds"),
      seconds("- Tokenizer:                   ", t.tokenizerLoadTime, " seconds"),
      seconds("Inference Duration (Global):   ", t.fullPipeline, " seconds"),
      seconds("- Decoding Loop (Avg/window):  ", t.decodingLoop / t.totalAudioProcessingRuns, " seconds"),
      seconds("- Audio Windows:               ", t.totalAudioProcessingRuns, ""),
      seconds("Time to first token:           ", t.firstTokenTime - t.pipelineStart, " seconds"),
      "Total Tokens:                  " + std::to_string(totalTokens),
      seconds("Tokens per Second:             ", t.totalDecodingLoops / t.fullPipeline, " tok/s"),
      "Real Time Factor:              " + fixed("%.3f", realTimeFactor),
      "Speed Factor:                  " + fixed("%.3f", 1.0 / realTimeFactor),
      "Fallbacks:                     " + foundation::formatDouble(t.totalDecodingFallbacks),
  };
  // Joins the lines with newlines between them and leaves no trailing newline.
  std::string report;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) report += '\n';
    report += lines[i];
  }
  return report;
}

void TranscriptionResult::logTimings() const {
  // Skips building the report entirely when info logging is off.
  if (!Logging::isEnabled(Logging::LogLevel::info)) return;
  Logging::info(timingsReport());
}

// Each field is read under its own lock, one after another, so the object is not one snapshot
// taken across all fields.
Json TranscriptionResult::toJson() const {
  Json o = Json::object();
  o["text"] = text_.read([](const std::string& v) { return Json(v); });
  o["segments"] = segments_.read([](const auto& v) { return segmentsJson(v); });
  o["language"] = language_.read([](const std::string& v) { return Json(v); });
  o["timings"] = timings_.read([](const TranscriptionTimings& v) { return v.toJson(); });
  o["seekTime"] =
      seekTime_.read([](const std::optional<float>& v) { return v ? j::encodeFloat(*v) : Json(nullptr); });
  return o;
}

// An explicit null seekTime leaves the optional empty. The failure field has no JSON key, so a
// decoded result never carries one.
std::shared_ptr<TranscriptionResult> TranscriptionResult::fromJson(const Json& o) {
  j::requireObject(o, "TranscriptionResult");
  auto text = j::decodeString(j::member(o, "text"), "text");
  auto segments = segmentsFrom(j::member(o, "segments"));
  auto language = j::decodeString(j::member(o, "language"), "language");
  auto timings = TranscriptionTimings::fromJson(j::member(o, "timings"));
  const Json& seek = j::member(o, "seekTime");
  std::optional<float> seekTime;
  if (!seek.is_null()) seekTime = j::decodeFloat(seek, "seekTime");
  return make(std::move(text), std::move(segments), std::move(language), timings, seekTime);
}

// The seekTime key is written only when a value is present.
Json TranscriptionResultStruct::toJson() const {
  Json o = Json::object();
  o["text"] = text;
  o["segments"] = segmentsJson(segments);
  o["language"] = language;
  o["timings"] = timings.toJson();
  if (seekTime) o["seekTime"] = j::encodeFloat(*seekTime);
  return o;
}

TranscriptionResultStruct TranscriptionResultStruct::fromJson(const Json& o) {
  j::requireObject(o, "TranscriptionResultStruct");
  TranscriptionResultStruct r;
  r.text = j::decodeString(j::member(o, "text"), "text");
  r.segments = segmentsFrom(j::member(o, "segments"));
  r.language = j::decodeString(j::member(o, "language"), "language");
  r.timings = TranscriptionTimings::fromJson(j::member(o, "timings"));
  // A missing seekTime key leaves the optional empty, matching toJson.
  if (const Json* seek = j::optionalMember(o, "seekTime")) r.seekTime = j::decodeFloat(*seek, "seekTime");
  return r;
}

}  // namespace Parlatrix
