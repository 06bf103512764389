/*
 * Turns one decoded window into timed segments plus the next seek position, and times single words
 * by aligning tokens to audio frames. findSeekPointAndSegments cuts the token list at back-to-back
 * timestamp pairs, turns timestamp ids into seconds inside the window, and picks where the next
 * window starts. addWordTimestamps runs a pipeline. It keeps only the alignment-weight rows of the
 * segments' tokens, then runs dynamic time warping to get a token-to-frame path, then splits the
 * tokens into words. It then bounds word lengths, merges punctuation into words, and writes the
 * words back into copies of the segments. The methods share no state beyond their arguments.
 */
#include "Parlatrix/Core/SegmentSeeker.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

#include "Parlatrix/Core/WhisperError.hpp"
#include "Parlatrix/Utilities/Logging.hpp"

namespace Parlatrix {
namespace {

// With skipSpecialTokens set, ids at or above the tokenizer's special-token begin are dropped
// before decoding; with it off, every id is decoded.
std::string decodeText(const WhisperTokenizer& tokenizer, std::span<const int> tokens,
                       bool skipSpecialTokens) {
  std::vector<int> ids;
  ids.reserve(tokens.size());
  const int specialBegin = tokenizer.specialTokens().specialTokenBegin;
  for (int t : tokens) {
    if (!skipSpecialTokens || t < specialBegin) ids.push_back(t);
  }
  return tokenizer.decode(ids);
}

// Rounds to hundredths, for example 2.456 gives 245.6, which rounds to 246 and returns 2.46.
float round2(float x) {
  return std::round(x * 100.0f) / 100.0f;
}

// White space at either end: ASCII white space and the common Unicode spaces (no-break, ideographic,
// the U+2000 block).
std::size_t leadingSpaceBytes(std::string_view s) {
  if (s.empty()) return 0;
  // Returns the byte width of the one space at the front, so callers can strip it with
  // remove_prefix; zero means the first character is not a space. The '\t' to '\r' range covers
  // tab, line feed, vertical tab, form feed and carriage return.
  const auto c = static_cast<unsigned char>(s[0]);
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  if (s.size() >= 2 && c == 0xC2 && static_cast<unsigned char>(s[1]) == 0xA0) return 2;
  if (s.size() >= 3 && c == 0xE3 && static_cast<unsigned char>(s[1]) == 0x80 &&
      static_cast<unsigned char>(s[2]) == 0x80)
    return 3;
  if (s.size() >= 3 && c == 0xE2 && static_cast<unsigned char>(s[1]) == 0x80 &&
      static_cast<unsigned char>(s[2]) >= 0x80 && static_cast<unsigned char>(s[2]) <= 0x8A)
    return 3;
  return 0;
}

// Checks the last byte for an ASCII space, then tries the last 2 and then 3 bytes as one
// multi-byte space; leadingSpaceBytes must consume exactly that width for it to count.
std::size_t trailingSpaceBytes(std::string_view s) {
  if (s.empty()) return 0;
  const auto c = static_cast<unsigned char>(s.back());
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  for (std::size_t width : {2u, 3u}) {
    if (s.size() >= width && leadingSpaceBytes(s.substr(s.size() - width)) == width) return width;
  }
  return 0;
}

// Strips one space at a time from each end until none is left; the result views the argument's
// characters, so it must not outlive that string.
std::string_view trimmed(std::string_view s) {
  while (std::size_t n = leadingSpaceBytes(s)) s.remove_prefix(n);
  while (std::size_t n = trailingSpaceBytes(s)) s.remove_suffix(n);
  return s;
}

// Substring test; an empty needle counts as not contained, so blank words are never taken for punctuation.
bool contains(std::string_view haystack, std::string_view needle) {
  return !needle.empty() && haystack.find(needle) != std::string_view::npos;
}

// Only an exact match of the whole word counts, so a word with a space before its mark, such as "
// .", is not a sentence end.
bool isSentenceEnd(std::string_view word) {
  static constexpr std::string_view marks[] = {".", "\u3002", "!", "\uFF01", "?", "\uFF1F"};
  return std::find(std::begin(marks), std::end(marks), word) != std::end(marks);
}

}  // namespace

// ---------------------------------------------------------------------------------------------------------
// Segments and seek

SeekResult SegmentSeeker::findSeekPointAndSegments(const DecodingResult& result,
                                                   const DecodingOptions& options, int allSegmentsCount,
                                                   std::int64_t currentSeek, std::int64_t segmentSize,
                                                   int sampleRate, int timeToken, int /*specialToken*/,
                                                   const WhisperTokenizer& tokenizer) const {
  // The window is skipped (no segment list, seek past the whole window) when the no-speech
  // probability beats its threshold, unless the average log probability beats the log-prob
  // threshold; with no no-speech threshold nothing is skipped here.
  if (options.noSpeechThreshold && result.noSpeechProb > *options.noSpeechThreshold &&
      !(options.logProbThreshold && result.avgLogProb > *options.logProbThreshold)) {
    return {currentSeek + segmentSize, std::nullopt};
  }
  const auto& tokens = result.tokens;
  // Nothing decoded: nothing to time; move on by a whole window.
  if (tokens.empty()) return {currentSeek + segmentSize, std::vector<TranscriptionSegment>{}};

  const float rate = static_cast<float>(sampleRate);
  // Window start in seconds: a seek of 480000 samples at 16000 Hz gives 30.0.
  const float timeOffset = static_cast<float>(currentSeek) / rate;
  // A window shorter than the model's is padded with silence, and the model may place a timestamp in
  // that padding (a silent stretch "up to 30.00"): no time and no seek passes the window's own audio.
  const std::int64_t windowEnd = currentSeek + std::max<std::int64_t>(segmentSize, 0);
  const float windowEndTime = static_cast<float>(windowEnd) / rate;
  // A timestamp id becomes seconds from the window start at 0.02 s per step: id timeToken+150 at
  // offset 30.0 gives 33.0, capped at the window's end time.
  auto timeOf = [&](int id) {
    return std::min(timeOffset + static_cast<float>(id - timeToken) * secondsPerTimeToken, windowEndTime);
  };
  const std::size_t count = tokens.size();
  std::vector<bool> isTimestamp(count);
  for (std::size_t i = 0; i < count; ++i) isTimestamp[i] = tokens[i] >= timeToken;

  // Reads how the output ends from its last three tokens. With fewer than three tokens, neither
  // flag is set.
  bool singleTimestampEnding = false;
  bool noTimestampEnding = false;
  if (count >= 3) {
    const bool a = isTimestamp[count - 3], b = isTimestamp[count - 2], c = isTimestamp[count - 1];
    singleTimestampEnding = !a && b && !c;
    noTimestampEnding = !a && !b && !c;
  }

  // A slice point is each index whose token and the one before are both timestamps. The slice
  // before it keeps the pair's first timestamp, and the next slice starts with the second. For
  // [ts, w, w, ts, ts, w, ts, ts], the points are 4 and 7.
  std::vector<std::size_t> slicePoints;
  for (std::size_t i = 1; i < count; ++i) {
    if (isTimestamp[i] && isTimestamp[i - 1]) slicePoints.push_back(i);
  }

  auto makeSegment = [&](std::size_t begin, std::size_t end, float start, float stop) {
    TranscriptionSegment s;
    s.seek = currentSeek;
    s.start = start;
    s.end = stop;
    const std::span<const int> sliceTokens(tokens.data() + begin, end - begin);
    s.text = decodeText(tokenizer, sliceTokens, options.skipSpecialTokens);
    s.tokens.assign(sliceTokens.begin(), sliceTokens.end());
    // tokenLogProbs can be shorter than tokens, so the copy is clipped to it, and left empty when
    // the slice starts past it.
    const std::size_t lpEnd = std::min(end, result.tokenLogProbs.size());
    if (begin < lpEnd)
      s.tokenLogProbs.assign(result.tokenLogProbs.begin() + begin, result.tokenLogProbs.begin() + lpEnd);
    s.temperature = result.temperature;
    s.avgLogprob = result.avgLogProb;
    s.compressionRatio = result.compressionRatio;
    s.noSpeechProb = result.noSpeechProb;
    return s;
  };

  std::vector<TranscriptionSegment> segments;
  std::int64_t newSeek;
  if (!slicePoints.empty()) {
    std::size_t lastTimestampPosition = 0;
    for (std::size_t i = count; i-- > 0;) {
      if (isTimestamp[i]) {
        lastTimestampPosition = i;
        break;
      }
    }
    // When the output ends in a lone timestamp followed by one other token, the tail closes just
    // after that timestamp, so the final token gets no segment. When no timestamp ends it, the
    // tail runs to the end. In any other ending, tokens from the last slice point on form no
    // segment.
    if (singleTimestampEnding) {
      slicePoints.push_back(lastTimestampPosition + 1);
    } else if (noTimestampEnding) {
      slicePoints.push_back(count);
    }
    std::size_t sliceStart = 0;
    for (std::size_t point : slicePoints) {
      std::vector<int> stamps;
      for (std::size_t i = sliceStart; i < point; ++i) {
        if (isTimestamp[i]) stamps.push_back(tokens[i]);
      }
      // Every slice holds a timestamp (it ends before a pair's second token); guard all the same.
      const float start = stamps.empty() ? timeOffset : timeOf(stamps.front());
      const float end = stamps.empty() ? start : timeOf(stamps.back());
      auto segment = makeSegment(sliceStart, point, start, end);
      segment.id = allSegmentsCount + static_cast<int>(segments.size());
      segments.push_back(std::move(segment));
      sliceStart = point;
    }
    // The next seek comes from the last closing timestamp, which is the second of the last pair or
    // the lone final one. For example, id timeToken+1250 is 25.0 s, or 400000 samples, added to
    // currentSeek and capped at the window end.
    if (noTimestampEnding) {
      newSeek = currentSeek + segmentSize;
    } else {
      const std::size_t last = slicePoints.back() - (singleTimestampEnding ? 1 : 0);
      const float samples = static_cast<float>(tokens[last] - timeToken) * secondsPerTimeToken * rate;
      newSeek = std::min(currentSeek + static_cast<std::int64_t>(samples), windowEnd);
    }
  } else {
    // With no timestamp pair, all tokens form one segment. Its length comes from the last token
    // strictly above timeToken, or else from the whole window. The seek always moves a full
    // window.
    const int lastStamp = [&] {
      int found = -1;
      for (int t : tokens) {
        if (t > timeToken) found = t;
      }
      return found;
    }();
    const float duration = lastStamp >= 0 ? static_cast<float>(lastStamp - timeToken) * secondsPerTimeToken
                                          : static_cast<float>(segmentSize) / rate;
    auto segment = makeSegment(0, count, timeOffset, std::min(timeOffset + duration, windowEndTime));
    segment.id = allSegmentsCount;
    segments.push_back(std::move(segment));
    newSeek = currentSeek + segmentSize;
  }
  return {newSeek, std::move(segments)};
}

// ---------------------------------------------------------------------------------------------------------
// Word timestamps

std::pair<double, int> SegmentSeeker::minCostAndTrace(double costDiagonal, double costUp, double costLeft,
                                                      double matrixValue) {
  // Subtracting the weight makes strongly weighted cells cheap, so the path follows high
  // attention. The move code is 0 for diagonal, 1 for up (previous row) and 2 for left (previous
  // column), and backtrace reads these codes.
  const double c0 = costDiagonal - matrixValue;
  const double c1 = costUp - matrixValue;
  const double c2 = costLeft - matrixValue;
  if (c0 < c1 && c0 < c2) return {c0, 0};
  if (c1 < c0 && c1 < c2) return {c1, 1};
  return {c2, 2};
}

// Walks from the bottom-right cell back toward the origin along the stored moves. It records row-1
// and column-1 for each cell before moving, so the padding border gives -1 and the origin itself
// is not recorded. The lists are then reversed to run forward in time.
AlignmentPath SegmentSeeker::backtrace(std::span<const int> trace, std::size_t rows, std::size_t columns) {
  AlignmentPath path;
  if (rows == 0 || columns == 0) return path;
  std::size_t i = rows - 1;
  std::size_t j = columns - 1;
  while (i > 0 || j > 0) {
    path.textIndices.push_back(static_cast<int>(i) - 1);
    path.timeIndices.push_back(static_cast<int>(j) - 1);
    const int step = trace[i * columns + j];
    // Each move checks its index first, so the walk never steps below row or column zero.
    if (step == 0 && i > 0 && j > 0) {
      --i;
      --j;
    } else if (step == 1 && i > 0) {
      --i;
    } else if (step == 2 && j > 0) {
      --j;
    } else {
      // An unset cell cannot be met on a trace built by the warping; leave rather than loop.
      break;
    }
  }
  std::reverse(path.textIndices.begin(), path.textIndices.end());
  std::reverse(path.timeIndices.begin(), path.timeIndices.end());
  return path;
}

AlignmentPath SegmentSeeker::dynamicTimeWarping(const ml::MultiArray& matrix) const {
  if (matrix.isEmpty() || matrix.rank() != 2) {
    throw WhisperError::segmentingFailed("Invalid alignment matrix shape");
  }
  const std::size_t n = static_cast<std::size_t>(matrix.shape()[0]);
  const std::size_t m = static_cast<std::size_t>(matrix.shape()[1]);
  // The weights are read as n rows of m values in row-major order, matching the (i-1)*m+(j-1)
  // lookup below.
  const std::vector<float> values = matrix.toFloatVector();
  const std::size_t columns = m + 1;
  // The cost grid has one padding row and column. The border is infinite except the zero origin,
  // and the border moves point left along row 0 and up along column 0, so the backtrace can always
  // reach the origin.
  std::vector<double> cost((n + 1) * columns, std::numeric_limits<double>::infinity());
  std::vector<int> trace((n + 1) * columns, -1);
  cost[0] = 0;
  for (std::size_t j = 1; j <= m; ++j) trace[j] = 2;
  for (std::size_t i = 1; i <= n; ++i) trace[i * columns] = 1;
  for (std::size_t i = 1; i <= n; ++i) {
    for (std::size_t j = 1; j <= m; ++j) {
      const double v = values[(i - 1) * m + (j - 1)];
      const auto [c, t] = minCostAndTrace(cost[(i - 1) * columns + j - 1], cost[(i - 1) * columns + j],
                                          cost[i * columns + j - 1], v);
      cost[i * columns + j] = c;
      trace[i * columns + j] = t;
    }
  }
  return backtrace(trace, n + 1, columns);
}

// The path's time index at each change of text row marks a boundary, in seconds at 0.02 s per
// frame. starts is 0 followed by those boundaries, and ends is the boundaries followed by the last
// frame's time; with no path, frame 1500 (30.0 s) is used. A word of n tokens takes starts[m] and
// ends[m+n-1], and m then moves past its tokens.
std::vector<WordTiming> SegmentSeeker::findAlignment(const std::vector<int>& wordTokenIds,
                                                     const ml::MultiArray& alignmentWeights,
                                                     const std::vector<float>& tokenLogProbs,
                                                     const WhisperTokenizer& tokenizer) const {
  const AlignmentPath path = dynamicTimeWarping(alignmentWeights);
  const WordTokens split = tokenizer.splitToWordTokens(wordTokenIds);
  // Fewer than two word groups yields no timings at all.
  if (split.wordTokens.size() < 2) return {};

  std::vector<float> jumps;
  for (std::size_t k = 1; k < path.textIndices.size(); ++k) {
    if (path.textIndices[k] != path.textIndices[k - 1]) {
      jumps.push_back(static_cast<float>(path.timeIndices[k]) * secondsPerTimeToken);
    }
  }
  std::vector<float> starts{0.0f};
  starts.insert(starts.end(), jumps.begin(), jumps.end());
  std::vector<float> ends = jumps;
  ends.push_back(static_cast<float>(path.timeIndices.empty() ? 1500 : path.timeIndices.back()) *
                 secondsPerTimeToken);

  std::vector<WordTiming> words;
  std::size_t m = 0;
  for (std::size_t w = 0; w < split.words.size(); ++w) {
    const std::size_t n = split.wordTokens[w].size();
    // Words past the aligned rows cannot be timed; they are left out rather than read past the path.
    if (n == 0 || m + n > starts.size() || m + n > ends.size()) break;
    double sum = 0;
    std::size_t counted = 0;
    for (std::size_t i = m; i < m + n && i < tokenLogProbs.size(); ++i, ++counted) sum += tokenLogProbs[i];
    // Confidence is exp of the mean token log probability: a mean of -0.105 gives about 0.90, and
    // with no log probs it gives exp(0) = 1.
    const float mean = counted ? static_cast<float>(sum / static_cast<double>(counted)) : 0.0f;
    words.push_back(
        WordTiming{split.words[w], split.wordTokens[w], starts[m], ends[m + n - 1], std::exp(mean)});
    m += n;
  }
  return words;
}

// Takes the median of positive word lengths (the upper middle value for even counts), capped at
// 0.7 s, with twice that as the maximum. For lengths 0.2, 0.4, 0.9 and 1.0, index 2 gives 0.9,
// capped to 0.7, so the maximum is 1.4; with no lengths, both are 0.
std::pair<float, float> SegmentSeeker::calculateWordDurationConstraints(
    const std::vector<WordTiming>& alignment) {
  std::vector<float> durations;
  for (const auto& w : alignment) {
    const float d = w.end - w.start;
    if (d > 0) durations.push_back(d);
  }
  std::sort(durations.begin(), durations.end());
  float median = durations.empty() ? 0.0f : durations[durations.size() / 2];
  median = std::min(median, 0.7f);
  return {median, 2 * median};
}

// From the second word on, a word longer than the maximum is cut: a sentence mark keeps its start
// and loses its end, and a word after a sentence mark keeps its end and gets a later start. The
// first word is never changed.
std::vector<WordTiming> SegmentSeeker::truncateLongWordsAtSentenceBoundaries(
    std::vector<WordTiming> alignment, float maxDuration) {
  if (alignment.size() < 2) return alignment;
  for (std::size_t i = 1; i < alignment.size(); ++i) {
    auto& word = alignment[i];
    if (word.end - word.start > maxDuration) {
      if (isSentenceEnd(word.word)) {
        word.end = word.start + maxDuration;
      } else if (isSentenceEnd(alignment[i - 1].word)) {
        word.start = word.end - maxDuration;
      }
    }
  }
  return alignment;
}

std::vector<WordTiming> SegmentSeeker::mergePunctuations(const std::vector<WordTiming>& alignment,
                                                         std::string_view prepended,
                                                         std::string_view appended) {
  if (alignment.empty()) return {};
  auto join = [](const WordTiming& first, const WordTiming& second, const WordTiming& timing) {
    WordTiming merged{first.word + second.word, first.tokens, timing.start, timing.end, timing.probability};
    merged.tokens.insert(merged.tokens.end(), second.tokens.begin(), second.tokens.end());
    return merged;
  };

  // Leading punctuation joins the word after it. A run of it (" (", " \"", " word") joins as a whole: each
  // merge adds to what the output already holds, so no word of the run is lost.
  const auto isLeading = [&](const WordTiming& w) {
    return !w.word.empty() && leadingSpaceBytes(w.word) > 0 && contains(prepended, trimmed(w.word));
  };
  std::vector<WordTiming> leading;
  bool pending = false;  // the output's last word is leading punctuation waiting for its word
  if (isLeading(alignment.front())) {
    leading.push_back(alignment.front());
    pending = true;
  } else if (!contains(prepended, trimmed(alignment.front().word))) {
    leading.push_back(alignment.front());
  }
  for (std::size_t i = 1; i < alignment.size(); ++i) {
    const auto& current = alignment[i];
    if (pending) {
      leading.back() = join(leading.back(), current, current);
    } else {
      leading.push_back(current);
    }
    pending = isLeading(current);
  }
  if (leading.empty()) return {};

  // Trailing punctuation joins the word before it; a run of it (" stop", ".", "\"") joins the same word.
  std::vector<WordTiming> trailing{leading.front()};
  for (std::size_t i = 1; i < leading.size(); ++i) {
    const auto& current = leading[i];
    const auto& previous = trailing.back();
    const bool previousEndsWithSpace = !previous.word.empty() && previous.word.back() == ' ';
    // Appended punctuation joins the word before it unless that word ends in an ASCII space; the
    // merged word keeps the earlier word's timing.
    if (!previousEndsWithSpace && contains(appended, trimmed(current.word))) {
      trailing.back() = join(previous, current, previous);
    } else {
      trailing.push_back(current);
    }
  }

  // Drops empty words and any word whose whole text is still found inside either punctuation set,
  // that is, punctuation that found no word to join.
  std::vector<WordTiming> kept;
  for (auto& w : trailing) {
    if (!w.word.empty() && !contains(appended, w.word) && !contains(prepended, w.word))
      kept.push_back(std::move(w));
  }
  return kept;
}

// Segments are filled in order from one shared cursor over the alignment. Each segment takes words
// until it has as many text tokens as it holds below the special-token begin. A word holding only
// special tokens is skipped, and its text is decoded again when special tokens were removed from
// it.
std::vector<TranscriptionSegment> SegmentSeeker::updateSegmentsWithWordTimings(
    const std::vector<TranscriptionSegment>& segments, const std::vector<WordTiming>& alignment,
    std::int64_t seek, float lastSpeechTimestamp, float median, float maxDuration,
    const WhisperTokenizer& tokenizer) const {
  const int specialBegin = tokenizer.specialTokens().specialTokenBegin;
  // The seek is in samples at 16 kHz; word times become absolute seconds, rounded to hundredths.
  const float timeOffset = static_cast<float>(seek) / 16000.0f;
  float lastSpeech = lastSpeechTimestamp;
  std::size_t w = 0;
  std::vector<TranscriptionSegment> output;
  output.reserve(segments.size());

  for (std::size_t s = 0; s < segments.size(); ++s) {
    TranscriptionSegment segment = segments[s];
    const auto textTokenCount = static_cast<std::size_t>(
        std::count_if(segment.tokens.begin(), segment.tokens.end(), [&](int t) { return t < specialBegin; }));
    std::vector<WordTiming> words;
    std::size_t taken = 0;
    while (taken < textTokenCount && w < alignment.size()) {
      const WordTiming& timing = alignment[w++];
      std::vector<int> textTokens;
      for (int t : timing.tokens) {
        if (t < specialBegin) textTokens.push_back(t);
      }
      if (textTokens.empty()) continue;
      const std::string text =
          textTokens.size() != timing.tokens.size() ? tokenizer.decode(textTokens) : timing.word;
      float start = round2(timeOffset + timing.start);
      const float end = round2(timeOffset + timing.end);
      // A word shorter than a quarter of the median starts earlier, by at most half the median and
      // never before the previous word's or previous segment's end. With a median of 0.4 s, a word
      // at 5.00 to 5.05 after an end of 4.80 moves back by min(0.2, 0.2) to start at 4.80.
      if (end - start < median * 0.25f) {
        std::optional<float> reference;
        if (!words.empty()) {
          reference = words.back().end;
        } else if (s >= 1 && !output.empty()) {
          reference = output.back().end;
        }
        if (reference && *reference < start)
          start = round2(start - std::min(median * 0.5f, start - *reference));
      }
      taken += textTokens.size();
      words.push_back(WordTiming{text, std::move(textTokens), start, end, round2(timing.probability)});
    }

    if (!words.empty()) {
      auto& first = words.front();
      // The first word is fixed when it ends more than four medians after the last speech and is
      // too long, or too long together with the next word. A too-long second word is split first,
      // and then the first word starts no earlier than the last speech.
      if (first.end - lastSpeech > median * 4 &&
          (first.end - first.start > maxDuration ||
           (words.size() >= 2 && words[1].end - first.start > maxDuration * 2))) {
        if (words.size() >= 2 && words[1].end - words[1].start > maxDuration) {
          const float boundary = std::max(words[1].end / 2, words[1].end - maxDuration);
          first.end = boundary;
          words[1].start = boundary;
        }
        first.start = std::max(lastSpeech, first.end - maxDuration);
      }
      // When the segment starts inside the first word and more than 0.5 s after that word starts,
      // the word's start moves up to the segment (or one median before its end, not below 0);
      // otherwise the segment takes the word's start. The end follows the same rule, and the
      // segment end carries forward as the last speech time.
      if (segment.start < first.end && segment.start - 0.5f > first.start) {
        first.start = std::max(0.0f, std::min(first.end - median, segment.start));
      } else {
        segment.start = first.start;
      }
      auto& last = words.back();
      if (last.start < segment.end && segment.end + 0.5f < last.end) {
        last.end = std::max(last.start + median, segment.end);
      } else {
        segment.end = last.end;
      }
      lastSpeech = segment.end;
    }
    segment.words = std::move(words);
    output.push_back(std::move(segment));
  }
  return output;
}

std::vector<TranscriptionSegment> SegmentSeeker::addWordTimestamps(
    const std::vector<TranscriptionSegment>& segments, const ml::MultiArray& alignmentWeights,
    const WhisperTokenizer& tokenizer, std::int64_t seek, std::int64_t /*segmentSize*/,
    std::string_view prependPunctuations, std::string_view appendPunctuations, float lastSpeechTimestamp,
    const DecodingOptions& /*options*/, const TranscriptionTimings& /*timings*/) const {
  // availableRows treats every dimension before the last as rows: a shape of [2, 10, 50] gives 50
  // columns and 20 rows.
  if (alignmentWeights.isEmpty() || alignmentWeights.rank() == 0) {
    throw WhisperError::segmentingFailed("Invalid shape in alignmentWeights");
  }
  const std::int64_t columns = alignmentWeights.shape().back();
  const std::int64_t availableRows = alignmentWeights.count() / std::max<std::int64_t>(columns, 1);

  std::vector<int> wordTokenIds;
  std::vector<std::int64_t> rows;
  std::vector<float> tokenLogProbs;
  std::int64_t earlierTokens = 0;
  // Tokens are numbered across all segments in order, and that number is their weight row. A token
  // past the available rows ends its segment's loop, and a log prob is kept only when the token's
  // own id appears at its position.
  for (const auto& segment : segments) {
    for (std::size_t i = 0; i < segment.tokens.size(); ++i) {
      const int id = segment.tokens[i];
      const std::int64_t row = earlierTokens + static_cast<std::int64_t>(i);
      // Rows past the weights (more tokens than decoded positions) cannot be aligned.
      if (row >= availableRows) break;
      wordTokenIds.push_back(id);
      rows.push_back(row);
      if (i < segment.tokenLogProbs.size()) {
        const auto found = segment.tokenLogProbs[i].find(id);
        if (found != segment.tokenLogProbs[i].end()) tokenLogProbs.push_back(found->second);
      }
    }
    earlierTokens += static_cast<std::int64_t>(segment.tokens.size());
  }

  // The filtered matrix keeps only the collected rows, in token order, with the source's element
  // type.
  ml::MultiArray filtered({static_cast<std::int64_t>(rows.size()), columns}, alignmentWeights.dataType());
  {
    // Whole rows copied; the weights are read in their logical row-major order.
    const ml::MultiArray source =
        alignmentWeights.isContiguous() ? alignmentWeights : alignmentWeights.clone();
    const std::size_t rowBytes = static_cast<std::size_t>(columns) * ml::elementSize(source.dataType());
    const auto* from = static_cast<const std::uint8_t*>(source.data());
    auto* to = static_cast<std::uint8_t*>(filtered.data());
    for (std::size_t r = 0; r < rows.size(); ++r) {
      std::copy_n(from + static_cast<std::size_t>(rows[r]) * rowBytes, rowBytes, to + r * rowBytes);
    }
  }
  Logging::debug("Alignment weights shape: [" + std::to_string(rows.size()) + ", " + std::to_string(columns) +
                 "]");

  auto alignment = findAlignment(wordTokenIds, filtered, tokenLogProbs, tokenizer);
  const auto [median, maxDuration] = calculateWordDurationConstraints(alignment);
  alignment = truncateLongWordsAtSentenceBoundaries(std::move(alignment), maxDuration);
  // Merging is skipped for an empty alignment; the segments are still rebuilt, and each of them
  // comes back with no words.
  if (!alignment.empty()) alignment = mergePunctuations(alignment, prependPunctuations, appendPunctuations);
  return updateSegmentsWithWordTimings(segments, alignment, seek, lastSpeechTimestamp, median, maxDuration,
                                       tokenizer);
}

}  // namespace Parlatrix
