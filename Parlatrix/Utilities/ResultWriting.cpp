/*
 * Writes a transcription result to a file in the output folder as JSON, SRT or WebVTT. The
 * subtitle writers build their text with subtitleContent, which makes one cue per word when a
 * segment has words and one per segment otherwise. cueText cleans each cue's text so it cannot end
 * the cue early. pathFor accepts only a bare file name, and writeText writes the content
 * atomically. writeText then returns the file URL, or captures any thrown exception as a failed
 * Outcome.
 */
#include "Parlatrix/Utilities/ResultWriting.hpp"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <filesystem>

#include "Parlatrix/Utilities/StringUtilities.hpp"
#include "Platform/Foundation/FileSystem.hpp"

namespace Parlatrix {

namespace {

// A blank line ends a cue and "-->" starts its timing line, so neither may appear inside cue text.
std::string cueText(std::string_view text, bool webVTT) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\r') {
      // CRLF becomes one newline, and a lone CR is treated as a newline.
      if (i + 1 < text.size() && text[i + 1] == '\n') continue;
      c = '\n';
    }
    // Leading newlines are dropped and runs are collapsed, so "a\n\nb" becomes "a\nb" and no blank
    // line can occur.
    if (c == '\n' && (out.empty() || out.back() == '\n')) continue;
    // "a-->b" becomes "a->b"; i += 2 together with the loop's increment skips all three
    // characters.
    if (c == '-' && text.substr(i, 3) == "-->") {
      out += "->";
      i += 2;
      continue;
    }
    // Only WebVTT escapes & and <, which it treats as markup; SRT text keeps them as they are.
    if (webVTT && c == '&') {
      out += "&amp;";
      continue;
    }
    if (webVTT && c == '<') {
      out += "&lt;";
      continue;
    }
    out += c;
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

template <typename Cue>
std::string subtitleContent(const TranscriptionResult& result, std::string header, Cue&& cue) {
  std::string content = std::move(header);
  int index = 1;
  // index keeps counting across segments, so SRT cues are numbered 1, 2, 3 and onward through the
  // whole result; the VTT cue ignores the index.
  for (const auto& segment : result.segments()) {
    if (segment.words && !segment.words->empty()) {
      for (const auto& word : *segment.words) content += cue(index++, word.start, word.end, word.word);
    } else {
      content += cue(index++, segment.start, segment.end, segment.text);
    }
  }
  return content;
}

template <typename PathFor>
Outcome<std::string> writeText(PathFor&& pathFor, const std::string& content) {
  try {
    // pathFor runs inside the try, so an invalid name becomes a failed Outcome rather than an
    // exception.
    const std::string path = pathFor();
    foundation::writeFileAtomically(path, std::string_view(content));
    return Outcome<std::string>::success(ResultWriting::fileURL(path));
  } catch (...) {
    return Outcome<std::string>::failure(std::current_exception());
  }
}

}  // namespace

std::string ResultWriting::formatTime(float seconds, bool alwaysIncludeHours,
                                      std::string_view decimalMarker) {
  float x = seconds;
  // NaN fails x > 0, so NaN and negative values both become 0.
  if (!(x > 0)) x = 0;         // negative or undefined
  if (x > 3.6e9f) x = 3.6e9f;  // keeps every part within an integer
  const long long hours = static_cast<long long>(x / 3600.0f);
  const int minutes = static_cast<int>(std::fmod(x, 3600.0f) / 60.0f);
  const int secs = static_cast<int>(std::fmod(x, 60.0f));
  // Values are truncated, not rounded: 3725.5 s gives hours 1, minutes 2, seconds 5 and millis
  // 500, which is "01:02:05,500" with "," as the marker.
  const int millis = static_cast<int>((x - std::floor(x)) * 1000.0f);
  char buffer[64];
  // Hours appear when asked for or when the time reaches one hour, so WebVTT writes MM:SS.mmm
  // below an hour.
  if (alwaysIncludeHours || hours >= 1)
    std::snprintf(buffer, sizeof buffer, "%02lld:%02d:%02d", hours, minutes, secs);
  else
    std::snprintf(buffer, sizeof buffer, "%02d:%02d", minutes, secs);
  char ms[8];
  std::snprintf(ms, sizeof ms, "%03d", millis);
  return std::string(buffer) + std::string(decimalMarker) + ms;
}

std::string ResultWriting::formatSegment(int index, float start, float end, std::string_view text) {
  return std::to_string(index) + "\n" + formatTime(start, true, ",") + " --> " + formatTime(end, true, ",") +
         "\n" + cueText(text, false) + "\n\n";
}

std::string ResultWriting::formatTiming(float start, float end, std::string_view text) {
  return formatTime(start, false, ".") + " --> " + formatTime(end, false, ".") + "\n" + cueText(text, true) +
         "\n\n";
}

std::string ResultWriting::fileURL(const std::string& path) {
  static const char* hex = "0123456789ABCDEF";
  std::string url = "file://";
  for (unsigned char c : path) {
    // Letters, digits and "/-_.~" are kept. Every other byte is percent-encoded in upper-case hex,
    // so a space becomes %20.
    if (std::isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.' || c == '~') {
      url += static_cast<char>(c);
    } else {
      url += '%';
      url += hex[c >> 4];
      url += hex[c & 15];
    }
  }
  return url;
}

std::string ResultWriting::pathFor(std::string_view name, std::string_view extension) const {
  // The name is a file's base name: one holding a folder part would write outside the output folder.
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
      name.find('\0') != std::string_view::npos)
    throw foundation::FileError("Invalid result file name \"" + std::string(name) + "\"", EINVAL);
  // A relative output folder is resolved first, and lexically_normal then removes "." segments
  // from the joined path.
  std::filesystem::path folder(resolveAbsolutePath(outputDir_));
  return (folder / (std::string(name) + std::string(extension))).lexically_normal().string();
}

Outcome<std::string> WriteJSON::write(const TranscriptionResult& result, std::string_view name,
                                      const std::optional<Options>&) const {
  std::string content;
  try {
    // Serialization runs before writeText, so its errors are caught here and returned as a failed
    // Outcome.
    content = foundation::dumpJson(result.toJson(), /*pretty=*/true);
  } catch (...) {
    return Outcome<std::string>::failure(std::current_exception());
  }
  return writeText([&] { return pathFor(name, ".json"); }, content);
}

Outcome<std::string> WriteSRT::write(const TranscriptionResult& result, std::string_view name,
                                     const std::optional<Options>&) const {
  return writeText([&] { return pathFor(name, ".srt"); },
                   subtitleContent(result, "", [](int index, float s, float e, std::string_view t) {
                     return formatSegment(index, s, e, t);
                   }));
}

Outcome<std::string> WriteVTT::write(const TranscriptionResult& result, std::string_view name,
                                     const std::optional<Options>&) const {
  return writeText([&] { return pathFor(name, ".vtt"); },
                   subtitleContent(result, "WEBVTT\n\n", [](int, float s, float e, std::string_view t) {
                     return formatTiming(s, e, t);
                   }));
}

}  // namespace Parlatrix
