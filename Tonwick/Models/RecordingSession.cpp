/*
 * Creates the record of one recording when it starts and converts it to and from JSON. begin fills
 * the identity, start time, source and format and leaves endDate and filePath empty; toJson omits
 * those two while they are empty. fromJson checks every field and throws JsonError at the first
 * missing or malformed one, so a partly valid object never yields a session. Dates are written in
 * UTC with nine fraction digits and read back with one to nine.
 */
#include "Tonwick/Models/RecordingSession.hpp"

#include <chrono>
#include <cstdio>

#include "Platform/Foundation/Uuid.hpp"

namespace Tonwick {
namespace {

using foundation::Json;
using foundation::JsonError;
using foundation::SystemTime;

// Whole seconds go through the shared formatter and the remainder is appended as nanoseconds, so a
// quarter second ends in ".250000000Z".
std::string encodeDate(SystemTime time) {
  using namespace std::chrono;
  const auto seconds = floor<std::chrono::seconds>(time);
  const auto nanos = duration_cast<nanoseconds>(time - seconds).count();
  char fraction[16];
  std::snprintf(fraction, sizeof fraction, ".%09lld", static_cast<long long>(nanos));
  return foundation::formatUtcDate(SystemTime(seconds), "yyyy-MM-dd'T'HH:mm:ss") + fraction + "Z";
}

SystemTime decodeDate(const Json& value, std::string_view key) {
  if (!value.is_string()) throw JsonError("invalid value for \"" + std::string(key) + "\": expected a date");
  const std::string text = value.get<std::string>();
  // Whole seconds through the shared parser, then any number of fraction digits.
  std::string_view rest;
  std::string head = text;
  // The fraction is cut out before parsing, and whatever follows its digits, such as the zone,
  // stays in head.
  const auto dot = text.find('.');
  if (dot != std::string::npos) {
    std::size_t end = dot + 1;
    while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
    rest = std::string_view(text).substr(dot + 1, end - dot - 1);
    // A dot with no digits after it, or more than nine digits, is rejected rather than rounded.
    if (rest.empty() || rest.size() > 9) throw JsonError("invalid date \"" + text + "\"");
    head = text.substr(0, dot) + text.substr(end);
  }
  const auto whole = foundation::parseIso8601(head);
  if (!whole) throw JsonError("invalid date \"" + text + "\"");
  long long nanos = 0;
  // Missing digits count as zeros: ".5" gives 500000000 nanoseconds, ".123456789" uses all nine.
  for (std::size_t i = 0; i < 9; ++i) nanos = nanos * 10 + (i < rest.size() ? rest[i] - '0' : 0);
  // duration_cast truncates when the clock's tick is coarser than a nanosecond.
  return *whole + std::chrono::duration_cast<SystemTime::duration>(std::chrono::nanoseconds(nanos));
}

std::string requireString(const Json& json, std::string_view key) {
  const Json& value = foundation::requireKey(json, key);
  if (!value.is_string())
    throw JsonError("invalid value for \"" + std::string(key) + "\": expected a string");
  return value.get<std::string>();
}

}  // namespace

std::string_view rawValue(RecordingSession::SourceType type) {
  switch (type) {
    case RecordingSession::SourceType::application:
      return "application";
    case RecordingSession::SourceType::device:
      return "device";
    case RecordingSession::SourceType::system:
      return "system";
  }
  // Reached only for a value outside the three cases.
  return "system";
}

std::optional<RecordingSession::SourceType> sourceTypeFromRawValue(std::string_view raw) {
  // Each raw name is compared exactly, so "System" does not match.
  for (auto type : {RecordingSession::SourceType::application, RecordingSession::SourceType::device,
                    RecordingSession::SourceType::system}) {
    if (rawValue(type) == raw) return type;
  }
  return std::nullopt;
}

RecordingSession::SourceType sourceType(const AudioSource& source) {
  switch (source.kind()) {
    case AudioSource::Kind::application:
      return RecordingSession::SourceType::application;
    case AudioSource::Kind::audioDevice:
      return RecordingSession::SourceType::device;
    case AudioSource::Kind::systemAudio:
      return RecordingSession::SourceType::system;
  }
  return RecordingSession::SourceType::system;
}

RecordingSession RecordingSession::begin(const AudioSource& source, QualityPreset preset,
                                         AudioFormatConfig formatConfig) {
  RecordingSession session;
  // A fresh UUID, the form fromJson later checks with isUuid.
  session.id = foundation::makeUuid();
  session.startDate = std::chrono::system_clock::now();
  session.sourceName = source.displayName();
  session.sourceType = Tonwick::sourceType(source);
  session.preset = preset;
  session.formatConfig = formatConfig;
  return session;
}

foundation::Json RecordingSession::toJson() const {
  Json json = Json::object();
  json["id"] = id;
  json["startDate"] = encodeDate(startDate);
  // Absent optionals are left out entirely instead of being written as null; fromJson accepts
  // both.
  if (endDate) json["endDate"] = encodeDate(*endDate);
  json["sourceName"] = sourceName;
  json["sourceType"] = std::string(rawValue(sourceType));
  json["preset"] = std::string(rawValue(preset));
  json["formatConfig"] = formatConfig.toJson();
  if (filePath) json["filePath"] = *filePath;
  return json;
}

RecordingSession RecordingSession::fromJson(const foundation::Json& json) {
  if (!json.is_object()) throw JsonError("expected an object for the recording session");
  RecordingSession session;
  session.id = requireString(json, "id");
  if (!foundation::isUuid(session.id)) throw JsonError("invalid value for \"id\": not a UUID");
  session.startDate = decodeDate(foundation::requireKey(json, "startDate"), "startDate");
  if (auto it = json.find("endDate"); it != json.end() && !it->is_null())
    session.endDate = decodeDate(*it, "endDate");
  session.sourceName = requireString(json, "sourceName");
  const std::string type = requireString(json, "sourceType");
  const auto sourceType = sourceTypeFromRawValue(type);
  // An unknown type or preset name stops the whole read with JsonError naming the bad value.
  if (!sourceType) throw JsonError("unknown source type \"" + type + "\"");
  session.sourceType = *sourceType;
  const std::string presetName = requireString(json, "preset");
  const auto preset = qualityPresetFromRawValue(presetName);
  if (!preset) throw JsonError("unknown preset \"" + presetName + "\"");
  session.preset = *preset;
  session.formatConfig = AudioFormatConfig::fromJson(foundation::requireKey(json, "formatConfig"));
  if (auto it = json.find("filePath"); it != json.end() && !it->is_null()) {
    // A present, non-null filePath that is not a string is an error, not ignored.
    if (!it->is_string()) throw JsonError("invalid value for \"filePath\": expected a string");
    session.filePath = it->get<std::string>();
  }
  return session;
}

}  // namespace Tonwick
