/*
 * Converts a WordTiming to and from a JSON object with the keys word, tokens, start, end and
 * probability.
 */
#include "Parlatrix/Core/WordTiming.hpp"

#include "Parlatrix/Utilities/JsonCoding.hpp"

namespace Parlatrix {

namespace j = Parlatrix::json;

foundation::Json WordTiming::toJson() const {
  foundation::Json o = foundation::Json::object();
  o["word"] = word;
  o["tokens"] = tokens;
  // The three floats go through encodeFloat, which prints each at its shortest float text and
  // writes infinities or NaN as strings.
  o["start"] = j::encodeFloat(start);
  o["end"] = j::encodeFloat(end);
  o["probability"] = j::encodeFloat(probability);
  return o;
}

WordTiming WordTiming::fromJson(const foundation::Json& o) {
  j::requireObject(o, "WordTiming");
  WordTiming w;
  w.word = j::decodeString(j::member(o, "word"), "word");
  w.tokens = j::decodeIntArray(j::member(o, "tokens"), "tokens");
  w.start = j::decodeFloat(j::member(o, "start"), "start");
  w.end = j::decodeFloat(j::member(o, "end"), "end");
  w.probability = j::decodeFloat(j::member(o, "probability"), "probability");
  return w;
}

}  // namespace Parlatrix
