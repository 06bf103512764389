#pragma once
// Writers that store a transcription result as a file in a folder: JSON, SubRip and WebVTT.
// Every file is written atomically; failures come back in the outcome, never as exceptions.

#include <any>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "Parlatrix/Core/Outcome.hpp"
#include "Parlatrix/Core/TranscriptionResult.hpp"

namespace Parlatrix {

class ResultWriting {
 public:
  using Options = std::map<std::string, std::any>;

  explicit ResultWriting(std::string outputDir) : outputDir_(std::move(outputDir)) {}
  virtual ~ResultWriting() = default;

  const std::string& outputDir() const { return outputDir_; }

  // Writes <outputDir>/<name>.<extension>, replacing an existing file. Success carries the file's
  // absolute "file://" URL.
  virtual Outcome<std::string> write(const TranscriptionResult& result, std::string_view name,
                                     const std::optional<Options>& options = std::nullopt) const = 0;

  // "HH:MM:SS<marker>mmm", or "MM:SS<marker>mmm" below one hour unless hours are always shown.
  // Milliseconds are cut off, not rounded. Negative and undefined times count as 0.
  static std::string formatTime(float seconds, bool alwaysIncludeHours, std::string_view decimalMarker);
  // A SubRip cue: number, times, text, blank line.
  static std::string formatSegment(int index, float start, float end, std::string_view text);
  // A WebVTT cue: times, text, blank line.
  static std::string formatTiming(float start, float end, std::string_view text);

  // The absolute file URL of a path ("file:///tmp/a%20b.srt").
  static std::string fileURL(const std::string& path);

 protected:
  std::string pathFor(std::string_view name, std::string_view extension) const;

 private:
  std::string outputDir_;
};

class WriteJSON : public ResultWriting {
 public:
  using ResultWriting::ResultWriting;
  Outcome<std::string> write(const TranscriptionResult& result, std::string_view name,
                             const std::optional<Options>& options = std::nullopt) const override;
};

class WriteSRT : public ResultWriting {
 public:
  using ResultWriting::ResultWriting;
  Outcome<std::string> write(const TranscriptionResult& result, std::string_view name,
                             const std::optional<Options>& options = std::nullopt) const override;
};

class WriteVTT : public ResultWriting {
 public:
  using ResultWriting::ResultWriting;
  Outcome<std::string> write(const TranscriptionResult& result, std::string_view name,
                             const std::optional<Options>& options = std::nullopt) const override;
};

}  // namespace Parlatrix
