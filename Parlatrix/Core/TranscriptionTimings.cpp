/*
 * Converts TranscriptionTimings to and from a JSON object by expanding PARLATRIX_TIMING_FIELDS
 * twice, so each field is written and read under its own name, in list order.
 */
#include "Parlatrix/Core/TranscriptionTimings.hpp"

#include "Parlatrix/Utilities/JsonCoding.hpp"

namespace Parlatrix {

namespace j = Parlatrix::json;

foundation::Json TranscriptionTimings::toJson() const {
  foundation::Json o = foundation::Json::object();
#define PARLATRIX_ENCODE(field) o[#field] = j::encodeDouble(field);
  PARLATRIX_TIMING_FIELDS(PARLATRIX_ENCODE)
#undef PARLATRIX_ENCODE
  return o;
}

TranscriptionTimings TranscriptionTimings::fromJson(const foundation::Json& o) {
  j::requireObject(o, "TranscriptionTimings");
  TranscriptionTimings t;
// A missing key or a non-numeric value throws from member or decodeDouble, so no partly filled
// result is ever returned.
#define PARLATRIX_DECODE(field) t.field = j::decodeDouble(j::member(o, #field), #field);
  PARLATRIX_TIMING_FIELDS(PARLATRIX_DECODE)
#undef PARLATRIX_DECODE
  return t;
}

}  // namespace Parlatrix
