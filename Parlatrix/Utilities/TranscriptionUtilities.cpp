/*
 * Moves the results of separately transcribed audio chunks onto one timeline, and combines or
 * presents them. updateSeekOffsetsForResults walks the chunk outcomes, shifts every segment
 * through updateSegmentTimings by its chunk's start, and stores the segments back into the shared
 * result objects. mergeTranscriptionResults folds such a list into one new result. The word-prefix
 * helpers compare words by their normalized text. Times are in seconds and seek values are sample
 * counts at 16000 per second.
 */
#include "Parlatrix/Utilities/TranscriptionUtilities.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "Parlatrix/Utilities/Logging.hpp"
#include "Parlatrix/Utilities/StringUtilities.hpp"

namespace Parlatrix {

TranscriptionSegment TranscriptionUtilities::updateSegmentTimings(
    const TranscriptionSegment& segment, float seekTime, std::optional<std::int64_t> seekOffsetSamples) {
  TranscriptionSegment shifted = segment;
  // Rounded, not truncated: a float number of seconds can sit just below the sample it came from.
  shifted.seek += seekOffsetSamples.value_or(
      static_cast<std::int64_t>(std::llround(static_cast<double>(seekTime) * 16000.0)));
  shifted.start = segment.start + seekTime;
  shifted.end = segment.end + seekTime;
  if (shifted.words && !shifted.words->empty())
    for (auto& word : *shifted.words) {
      // Only the copy's words move; the caller's segment keeps its times.
      word.start += seekTime;
      word.end += seekTime;
    }
  return shifted;
}

std::vector<std::string> TranscriptionUtilities::formatSegments(
    const std::vector<TranscriptionSegment>& segments, bool withTimestamps) {
  std::vector<std::string> out;
  for (const auto& s : segments) {
    if (!withTimestamps) {
      out.push_back(s.text);
      continue;
    }
    char prefix[96];
    // A start of 0 and an end of 2.5 give the prefix "[0.00 --> 2.50] ".
    std::snprintf(prefix, sizeof prefix, "[%.2f --> %.2f] ", static_cast<double>(s.start),
                  static_cast<double>(s.end));
    out.push_back(prefix + s.text);
  }
  return out;
}

std::vector<WordTiming> TranscriptionUtilities::findLongestCommonPrefix(const std::vector<WordTiming>& a,
                                                                        const std::vector<WordTiming>& b) {
  std::vector<WordTiming> out;
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
    // Normalising lowercases and trims, so " Hello" and "hello" count as the same word.
    if (normalized(a[i].word) != normalized(b[i].word)) break;
    // The copy is taken from `b`, so the result carries b's timings.
    out.push_back(b[i]);
  }
  return out;
}

std::vector<WordTiming> TranscriptionUtilities::findLongestDifferentSuffix(const std::vector<WordTiming>& a,
                                                                           const std::vector<WordTiming>& b) {
  auto k = findLongestCommonPrefix(a, b).size();
  // k never exceeds b.size(), so the iterator stays within b.
  return std::vector<WordTiming>(b.begin() + static_cast<std::ptrdiff_t>(k), b.end());
}

std::shared_ptr<TranscriptionResult> TranscriptionUtilities::mergeTranscriptionResults(
    const TranscriptionResultList& results, const std::optional<std::vector<WordTiming>>& confirmedWords) {
  std::vector<std::shared_ptr<TranscriptionResult>> present;
  for (const auto& r : results)
    if (r) present.push_back(r);

  std::string text;
  if (confirmedWords) {
    // Words are joined with no separator, so any spacing must already be in the words.
    for (const auto& w : *confirmedWords) text += w.word;
  } else {
    // This loop runs over `results` with its null entries, not over `present`: a null entry still
    // adds a separator, so [A, null, B] gives "A  B" with two spaces.
    for (std::size_t i = 0; i < results.size(); ++i) {
      if (i > 0) text += ' ';
      if (results[i]) text += results[i]->text();
    }
  }

  std::vector<TranscriptionSegment> segments;
  for (const auto& r : present)
    for (auto segment : r->segments()) {
      segment.id = static_cast<int>(segments.size());  // one running number, no repeats
      segments.push_back(std::move(segment));
    }

  // The language is that of the first non-null result.
  std::string language = present.empty() ? "en" : present.front()->language();

  TranscriptionTimings merged;
  std::vector<TranscriptionTimings> all;
  for (const auto& r : present) all.push_back(r->timings());
  auto sum = [&](double TranscriptionTimings::*field) {
    double total = 0;
    for (const auto& t : all) total += t.*field;
    return total;
  };
  auto smallest = [&](double TranscriptionTimings::*field) {
    if (all.empty()) return 0.0;
    double v = all.front().*field;
    for (const auto& t : all) v = std::min(v, t.*field);
    return v;
  };
  auto largest = [&](double TranscriptionTimings::*field) {
    if (all.empty()) return 0.0;
    double v = all.front().*field;
    for (const auto& t : all) v = std::max(v, t.*field);
    return v;
  };
  using T = TranscriptionTimings;
  // The earliest start and the earliest first token are kept.
  merged.pipelineStart = smallest(&T::pipelineStart);
  merged.firstTokenTime = smallest(&T::firstTokenTime);
  merged.inputAudioSeconds = sum(&T::inputAudioSeconds);
  // Load times take the largest value among the results, not their sum.
  for (auto field : {&T::modelLoading, &T::prewarmLoadTime, &T::encoderLoadTime, &T::decoderLoadTime,
                     &T::tokenizerLoadTime})
    merged.*field = largest(field);
  merged.encoderSpecializationTime = 0;
  merged.decoderSpecializationTime = 0;
  // Stage durations and run counters are added up across results.
  for (auto field : {&T::audioLoading,
                     &T::audioProcessing,
                     &T::logmels,
                     &T::encoding,
                     &T::prefill,
                     &T::decodingInit,
                     &T::decodingLoop,
                     &T::decodingPredictions,
                     &T::decodingFiltering,
                     &T::decodingSampling,
                     &T::decodingFallback,
                     &T::decodingWindowing,
                     &T::decodingKvCaching,
                     &T::decodingWordTimestamps,
                     &T::decodingNonPrediction,
                     &T::totalAudioProcessingRuns,
                     &T::totalLogmelRuns,
                     &T::totalEncodingRuns,
                     &T::totalDecodingLoops,
                     &T::totalKVUpdateRuns,
                     &T::totalTimestampAlignmentRuns,
                     &T::totalDecodingFallbacks,
                     &T::totalDecodingWindows})
    merged.*field = sum(field);
  // fullPipeline is the span from the earliest start to the latest end, capped by the sum. If A
  // runs from 0 to 10 and B from 5 to 15, the span 15 beats the sum 20. If B runs from 20 to 30,
  // the sum 20 beats the span 30. With no results, both are 0.
  double span = 0;
  if (!all.empty()) {
    double latestEnd = all.front().pipelineStart + all.front().fullPipeline;
    for (const auto& t : all) latestEnd = std::max(latestEnd, t.pipelineStart + t.fullPipeline);
    span = latestEnd - merged.pipelineStart;
  }
  merged.fullPipeline = std::min(span, sum(&T::fullPipeline));

  return TranscriptionResult::make(std::move(text), std::move(segments), std::move(language), merged,
                                   std::nullopt);
}

TranscriptionResultList updateSeekOffsetsForResults(
    const std::vector<Outcome<TranscriptionResultList>>& chunkedResults,
    const std::vector<AudioChunk>& audioChunks) {
  TranscriptionResultList out;
  for (std::size_t i = 0; i < chunkedResults.size(); ++i) {
    const auto& entry = chunkedResults[i];
    // Outcomes pair with audioChunks by index, so a skipped entry does not shift the pairing of
    // later ones.
    if (!entry.isSuccess()) {
      Logging::debug("Error transcribing chunk " + std::to_string(i) + ": " + entry.errorDescription());
      continue;
    }
    if (i >= audioChunks.size()) {
      Logging::error("No audio chunk for the results of chunk " + std::to_string(i));
      continue;
    }
    const std::int64_t offset = audioChunks[i].seekOffsetIndex;
    // An offset of 480000 samples gives 30.0 s. The exact offset is also passed on, so seek gets
    // the precise sample count instead of a rounded one.
    const float seekTime = static_cast<float>(offset) / 16000.0f;
    for (const auto& result : entry.value()) {
      if (!result) continue;
      auto segments = result->segments();
      for (auto& segment : segments)
        segment = TranscriptionUtilities::updateSegmentTimings(segment, seekTime, offset);
      // The result objects are shared, so this change is also seen through chunkedResults and any
      // other holder of the same pointers.
      result->setSeekTime(seekTime);
      result->setSegments(std::move(segments));
      out.push_back(result);
    }
  }
  return out;
}

}  // namespace Parlatrix
