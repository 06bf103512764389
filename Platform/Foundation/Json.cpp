/*
 * Wraps nlohmann ordered JSON so that malformed text and absent keys surface as JsonError instead
 * of library exceptions.
 */
#include "Platform/Foundation/Json.hpp"

namespace foundation {

Json parseJson(std::string_view text) {
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const nlohmann::json::parse_error& e) {
    throw JsonError(std::string("malformed JSON: ") + e.what());
  }
}

std::string dumpJson(const Json& value, bool pretty) {
  // An indent of -1 gives compact output, and the replace handler writes invalid UTF-8 as U+FFFD,
  // so dumping does not throw on bad strings.
  return value.dump(pretty ? 2 : -1, ' ', false, nlohmann::json::error_handler_t::replace);
}

const Json& requireKey(const Json& object, std::string_view key) {
  if (!object.is_object()) throw JsonError("expected an object when reading \"" + std::string(key) + "\"");
  auto it = object.find(key);
  if (it == object.end()) throw JsonError("missing key \"" + std::string(key) + "\"");
  return *it;
}

}  // namespace foundation
