/*
 * Converts a TranscriptionSegment to and from JSON. tokenLogProbs is a list of maps from token id
 * to log probability; JSON object keys are strings, so ids are written with to_string and parsed
 * back with stoi. The words key is written only when the optional holds a list, and on reading its
 * absence leaves the optional empty.
 */
#include "Parlatrix/Core/TranscriptionSegment.hpp"

#include "Parlatrix/Utilities/JsonCoding.hpp"

namespace Parlatrix {

namespace j = Parlatrix::json;
using foundation::Json;

Json TranscriptionSegment::toJson() const {
  Json o = Json::object();
  o["id"] = id;
  o["seek"] = seek;
  o["start"] = j::encodeFloat(start);
  o["end"] = j::encodeFloat(end);
  o["text"] = text;
  o["tokens"] = tokens;
  Json probs = Json::array();
  // Each entry becomes one JSON object; for example, the map {50364: -0.2} becomes {"50364":
  // -0.2}.
  for (const auto& entry : tokenLogProbs) {
    Json map = Json::object();
    for (const auto& [token, logProb] : entry) map[std::to_string(token)] = j::encodeFloat(logProb);
    probs.push_back(std::move(map));
  }
  o["tokenLogProbs"] = std::move(probs);
  o["temperature"] = j::encodeFloat(temperature);
  o["avgLogprob"] = j::encodeFloat(avgLogprob);
  o["compressionRatio"] = j::encodeFloat(compressionRatio);
  o["noSpeechProb"] = j::encodeFloat(noSpeechProb);
  if (words) {
    Json list = Json::array();
    for (const auto& w : *words) list.push_back(w.toJson());
    o["words"] = std::move(list);
  }
  return o;
}

TranscriptionSegment TranscriptionSegment::fromJson(const Json& o) {
  j::requireObject(o, "TranscriptionSegment");
  TranscriptionSegment s;
  s.id = j::decodeInt(j::member(o, "id"), "id");
  s.seek = j::decodeInteger(j::member(o, "seek"), "seek");
  s.start = j::decodeFloat(j::member(o, "start"), "start");
  s.end = j::decodeFloat(j::member(o, "end"), "end");
  s.text = j::decodeString(j::member(o, "text"), "text");
  s.tokens = j::decodeIntArray(j::member(o, "tokens"), "tokens");
  for (const auto& entry : j::requireArray(j::member(o, "tokenLogProbs"), "tokenLogProbs")) {
    std::map<int, float> map;
    for (const auto& [key, value] : j::requireObject(entry, "tokenLogProbs").items()) {
      int token = 0;
      try {
        std::size_t used = 0;
        // stoi stops at the first non-digit, so comparing the used count with the key length
        // rejects keys such as "12a". That error, a non-number and an out-of-range value all
        // become one JsonError that names the key.
        token = std::stoi(key, &used);
        if (used != key.size()) throw std::invalid_argument(key);
      } catch (const std::exception&) {
        throw foundation::JsonError("invalid value for \"tokenLogProbs\": key \"" + key +
                                    "\" is not a token id");
      }
      // Keys that parse to the same id, such as "7" and "07", share one entry, and the one read
      // later wins.
      map[token] = j::decodeFloat(value, "tokenLogProbs");
    }
    s.tokenLogProbs.push_back(std::move(map));
  }
  s.temperature = j::decodeFloat(j::member(o, "temperature"), "temperature");
  s.avgLogprob = j::decodeFloat(j::member(o, "avgLogprob"), "avgLogprob");
  s.compressionRatio = j::decodeFloat(j::member(o, "compressionRatio"), "compressionRatio");
  s.noSpeechProb = j::decodeFloat(j::member(o, "noSpeechProb"), "noSpeechProb");
  // An empty "words" array gives a present but empty list, which stays distinct from a missing
  // key.
  if (const Json* words = j::optionalMember(o, "words")) {
    std::vector<WordTiming> list;
    for (const auto& w : j::requireArray(*words, "words")) list.push_back(WordTiming::fromJson(w));
    s.words = std::move(list);
  }
  return s;
}

}  // namespace Parlatrix
