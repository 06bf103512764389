/*
 * Builds DecodingOptions from its Arguments, turns clip times into sample ranges, and maps the
 * options to and from JSON. toJson writes every field, leaving out an optional one when it is
 * absent, and fromJson reads the same keys back, so a stored document carries every setting
 * instead of relying on defaults.
 */
#include "Parlatrix/Core/DecodingOptions.hpp"

#include <cmath>

#include "Parlatrix/Utilities/JsonCoding.hpp"

namespace Parlatrix {

using foundation::Json;
namespace j = Parlatrix::json;

// Copies the arguments field by field, so a field added to both structs must also be added here.
// Only detectLanguage, supressTokens and concurrentWorkerCount are resolved from absent values.
DecodingOptions::DecodingOptions(const Arguments& a)
    : verbose(a.verbose),
      task(a.task),
      language(a.language),
      temperature(a.temperature),
      temperatureIncrementOnFallback(a.temperatureIncrementOnFallback),
      temperatureFallbackCount(a.temperatureFallbackCount),
      sampleLength(a.sampleLength),
      topK(a.topK),
      usePrefillPrompt(a.usePrefillPrompt),
      usePrefillCache(a.usePrefillCache),
      detectLanguage(a.detectLanguage.value_or(!a.usePrefillPrompt)),
      skipSpecialTokens(a.skipSpecialTokens),
      withoutTimestamps(a.withoutTimestamps),
      wordTimestamps(a.wordTimestamps),
      maxInitialTimestamp(a.maxInitialTimestamp),
      maxWindowSeek(a.maxWindowSeek),
      clipTimestamps(a.clipTimestamps),
      windowClipTime(a.windowClipTime),
      promptTokens(a.promptTokens),
      prefixTokens(a.prefixTokens),
      suppressBlank(a.suppressBlank),
      supressTokens(a.supressTokens.value_or(std::vector<int>{})),
      compressionRatioThreshold(a.compressionRatioThreshold),
      logProbThreshold(a.logProbThreshold),
      firstTokenLogProbThreshold(a.firstTokenLogProbThreshold),
      noSpeechThreshold(a.noSpeechThreshold),
      concurrentWorkerCount(a.concurrentWorkerCount.value_or(16)),
      chunkingStrategy(a.chunkingStrategy) {}

// Worked example, clipTimestamps {1.5, 3.0, 10.0} and contentFrames 480000: the points are 24000,
// 48000 and 160000, an odd count, so 480000 is appended, giving clips [24000, 48000) and [160000,
// 480000). Points are used as given, without sorting or limiting them to contentFrames.
std::vector<SeekClip> DecodingOptions::prepareSeekClips(std::int64_t contentFrames) const {
  std::vector<std::int64_t> points;
  for (float t : clipTimestamps) {
    float samples = t * 16000.0f;  // single precision, as the times are held
    // Rounding before the cast matters: 0.99999 s is 15999.84 samples, which lands on 16000 here,
    // where plain truncation would give 15999.
    points.push_back(static_cast<std::int64_t>(std::round(samples)));
  }
  // With no times this gives a single start at 0, which the next step pairs with contentFrames to
  // cover the whole input.
  if (points.empty()) points.push_back(0);
  if (points.size() % 2 == 1) points.push_back(contentFrames);
  std::vector<SeekClip> clips;
  // Advances two points at a time; after the padding above the count is even, so no point is
  // dropped.
  for (std::size_t i = 0; i + 1 < points.size(); i += 2) clips.emplace_back(points[i], points[i + 1]);
  return clips;
}

namespace {
Json intList(const std::vector<int>& values) {
  return Json(values);
}
}  // namespace

// Optional fields are left out instead of being written as null, the task is nested as an object,
// and the chunking strategy goes out as its raw string.
Json DecodingOptions::toJson() const {
  Json o = Json::object();
  o["verbose"] = verbose;
  o["task"] = encodeDecodingTask(task);
  if (language) o["language"] = *language;
  o["temperature"] = j::encodeFloat(temperature);
  o["temperatureIncrementOnFallback"] = j::encodeFloat(temperatureIncrementOnFallback);
  o["temperatureFallbackCount"] = temperatureFallbackCount;
  o["sampleLength"] = sampleLength;
  o["topK"] = topK;
  o["usePrefillPrompt"] = usePrefillPrompt;
  o["usePrefillCache"] = usePrefillCache;
  o["detectLanguage"] = detectLanguage;
  o["skipSpecialTokens"] = skipSpecialTokens;
  o["withoutTimestamps"] = withoutTimestamps;
  o["wordTimestamps"] = wordTimestamps;
  if (maxInitialTimestamp) o["maxInitialTimestamp"] = j::encodeFloat(*maxInitialTimestamp);
  if (maxWindowSeek) o["maxWindowSeek"] = *maxWindowSeek;
  o["clipTimestamps"] = j::encodeFloats(clipTimestamps);
  o["windowClipTime"] = j::encodeFloat(windowClipTime);
  if (promptTokens) o["promptTokens"] = intList(*promptTokens);
  if (prefixTokens) o["prefixTokens"] = intList(*prefixTokens);
  o["suppressBlank"] = suppressBlank;
  o["supressTokens"] = intList(supressTokens);
  if (compressionRatioThreshold) o["compressionRatioThreshold"] = j::encodeFloat(*compressionRatioThreshold);
  if (logProbThreshold) o["logProbThreshold"] = j::encodeFloat(*logProbThreshold);
  if (firstTokenLogProbThreshold)
    o["firstTokenLogProbThreshold"] = j::encodeFloat(*firstTokenLogProbThreshold);
  if (noSpeechThreshold) o["noSpeechThreshold"] = j::encodeFloat(*noSpeechThreshold);
  o["concurrentWorkerCount"] = concurrentWorkerCount;
  if (chunkingStrategy) o["chunkingStrategy"] = std::string(rawValue(*chunkingStrategy));
  return o;
}

// Every field of the default-constructed d is overwritten below, so constructor defaults never
// survive. For example, a missing compressionRatioThreshold key gives no threshold, not 2.4, and
// detectLanguage must be present instead of being derived from usePrefillPrompt.
DecodingOptions DecodingOptions::fromJson(const Json& o) {
  j::requireObject(o, "DecodingOptions");
  DecodingOptions d;
  // req fetches a key that the document must contain; optFloat and optInts give nothing when the
  // key is missing and decode the value when it is present.
  auto req = [&](const char* key) -> const Json& { return j::member(o, key); };
  auto optFloat = [&](const char* key) -> std::optional<float> {
    if (const Json* v = j::optionalMember(o, key)) return j::decodeFloat(*v, key);
    return std::nullopt;
  };
  auto optInts = [&](const char* key) -> std::optional<std::vector<int>> {
    if (const Json* v = j::optionalMember(o, key)) return j::decodeIntArray(*v, key);
    return std::nullopt;
  };
  d.verbose = j::decodeBool(req("verbose"), "verbose");
  d.task = decodeDecodingTask(req("task"));
  if (const Json* v = j::optionalMember(o, "language"))
    d.language = j::decodeString(*v, "language");
  else
    d.language.reset();
  d.temperature = j::decodeFloat(req("temperature"), "temperature");
  d.temperatureIncrementOnFallback =
      j::decodeFloat(req("temperatureIncrementOnFallback"), "temperatureIncrementOnFallback");
  d.temperatureFallbackCount = j::decodeInt(req("temperatureFallbackCount"), "temperatureFallbackCount");
  d.sampleLength = j::decodeInt(req("sampleLength"), "sampleLength");
  d.topK = j::decodeInt(req("topK"), "topK");
  d.usePrefillPrompt = j::decodeBool(req("usePrefillPrompt"), "usePrefillPrompt");
  d.usePrefillCache = j::decodeBool(req("usePrefillCache"), "usePrefillCache");
  d.detectLanguage = j::decodeBool(req("detectLanguage"), "detectLanguage");
  d.skipSpecialTokens = j::decodeBool(req("skipSpecialTokens"), "skipSpecialTokens");
  d.withoutTimestamps = j::decodeBool(req("withoutTimestamps"), "withoutTimestamps");
  d.wordTimestamps = j::decodeBool(req("wordTimestamps"), "wordTimestamps");
  d.maxInitialTimestamp = optFloat("maxInitialTimestamp");
  if (const Json* v = j::optionalMember(o, "maxWindowSeek"))
    d.maxWindowSeek = j::decodeInt(*v, "maxWindowSeek");
  else
    d.maxWindowSeek.reset();
  d.clipTimestamps = j::decodeFloatArray(req("clipTimestamps"), "clipTimestamps");
  d.windowClipTime = j::decodeFloat(req("windowClipTime"), "windowClipTime");
  d.promptTokens = optInts("promptTokens");
  d.prefixTokens = optInts("prefixTokens");
  d.suppressBlank = j::decodeBool(req("suppressBlank"), "suppressBlank");
  d.supressTokens = j::decodeIntArray(req("supressTokens"), "supressTokens");
  d.compressionRatioThreshold = optFloat("compressionRatioThreshold");
  d.logProbThreshold = optFloat("logProbThreshold");
  d.firstTokenLogProbThreshold = optFloat("firstTokenLogProbThreshold");
  d.noSpeechThreshold = optFloat("noSpeechThreshold");
  d.concurrentWorkerCount = j::decodeInt(req("concurrentWorkerCount"), "concurrentWorkerCount");
  d.chunkingStrategy.reset();
  if (const Json* v = j::optionalMember(o, "chunkingStrategy")) {
    auto strategy = chunkingStrategyFromRawValue(j::decodeString(*v, "chunkingStrategy"));
    // A string that names no strategy is rejected with a JsonError quoting it, instead of being
    // dropped.
    if (!strategy)
      throw foundation::JsonError("Cannot initialize ChunkingStrategy from invalid String value " +
                                  v->get<std::string>());
    d.chunkingStrategy = strategy;
  }
  return d;
}

}  // namespace Parlatrix
