/*
 * Converts model descriptions between the in-memory structs and the JSON object kept in
 * coremldata.bin, and answers shape and name questions about them. ShapeConstraint::allows checks
 * a concrete shape against enumerated shapes or per-dimension ranges, and text renders the same
 * constraint for messages. toJson writes each feature through featureToJson. fromJson checks the
 * top level, flattens metadata into string maps and parses each feature through featureFromJson,
 * which throws JsonError naming the list and the feature at fault. Lookups by name are linear
 * scans that return pointers into the inputs or outputs vectors.
 */
#include "Platform/ML/ModelDescription.hpp"

namespace ml {

using foundation::Json;
using foundation::JsonError;

// A range constraint needs the same rank. Each dimension must be at least its lower bound and,
// unless upper is negative, at most upper. Ranges [[1,32],[80,80]] accept [4,80] but reject [4,81]
// and [4,80,1]. Enumerated shapes need an exact match, element by element.
bool ShapeConstraint::allows(const std::vector<std::int64_t>& shape) const {
  switch (type) {
    case Type::unspecified:
      return true;
    case Type::enumerated:
      for (auto& s : enumeratedShapes)
        if (s == shape) return true;
      return false;
    case Type::range:
      if (shape.size() != ranges.size()) return false;
      for (std::size_t i = 0; i < shape.size(); ++i) {
        if (shape[i] < ranges[i].lower) return false;
        if (ranges[i].upper >= 0 && shape[i] > ranges[i].upper) return false;
      }
      return true;
  }
  // Reached only for a type value outside the named enum cases.
  return true;
}

std::string ShapeConstraint::text() const {
  switch (type) {
    case Type::unspecified:
      return "";
    case Type::enumerated: {
      std::string t = "one of ";
      for (std::size_t i = 0; i < enumeratedShapes.size(); ++i) {
        if (i) t += ", ";
        t += shapeListText(enumeratedShapes[i]);
      }
      return t;
    }
    case Type::range: {
      std::string t = "[";
      for (std::size_t i = 0; i < ranges.size(); ++i) {
        if (i) t += ", ";
        // A fixed dimension prints as one number. A negative upper leaves the range open, so
        // [[1,32],[80,80],[1,-1]] prints "[1...32, 80, 1...]".
        if (ranges[i].lower == ranges[i].upper)
          t += std::to_string(ranges[i].lower);
        else
          t += std::to_string(ranges[i].lower) + "..." +
               (ranges[i].upper >= 0 ? std::to_string(ranges[i].upper) : "");
      }
      return t + "]";
    }
  }
  return "";
}

// Returns the first match. The pointer refers into inputs and stops being valid if that vector
// reallocates. fromJson refuses duplicate names, so a parsed description has at most one match.
const FeatureDescription* ModelDescription::input(std::string_view n) const {
  for (auto& f : inputs)
    if (f.name == n) return &f;
  return nullptr;
}

const FeatureDescription* ModelDescription::output(std::string_view n) const {
  for (auto& f : outputs)
    if (f.name == n) return &f;
  return nullptr;
}

namespace {

// kind, dataType and shape are always written, even at their defaults. shapeConstraint is omitted
// when unspecified, and optional and description appear only when set, so fromJson's defaults
// restore the same values.
Json featureToJson(const FeatureDescription& f) {
  Json j = Json::object();
  j["name"] = f.name;
  j["kind"] = std::string(featureKindName(f.kind));
  j["dataType"] = std::string(dataTypeName(f.dataType));
  j["shape"] = f.shape;
  if (f.shapeConstraint.type == ShapeConstraint::Type::enumerated) {
    j["shapeConstraint"] = {{"type", "enumerated"}, {"shapes", f.shapeConstraint.enumeratedShapes}};
  } else if (f.shapeConstraint.type == ShapeConstraint::Type::range) {
    Json ranges = Json::array();
    // Each range becomes a two-element [lower, upper] array, the form featureFromJson requires.
    for (auto& r : f.shapeConstraint.ranges) ranges.push_back(Json::array({r.lower, r.upper}));
    j["shapeConstraint"] = {{"type", "range"}, {"ranges", ranges}};
  }
  if (f.isOptional) j["optional"] = true;
  if (!f.description.empty()) j["description"] = f.description;
  return j;
}

// Keys missing from j keep FeatureDescription's defaults: multiArray, Float32, empty shape and an
// unspecified constraint. `where` is the list key, and every message starts with it and the
// feature name.
FeatureDescription featureFromJson(const Json& j, std::string_view where) {
  if (!j.is_object()) throw JsonError(std::string(where) + ": each feature must be an object");
  FeatureDescription f;
  f.name = foundation::requireValue<std::string>(j, "name");
  if (f.name.empty()) throw JsonError(std::string(where) + ": a feature has an empty name");
  const std::string context = std::string(where) + " \"" + f.name + "\"";
  if (auto kind = foundation::optionalValue<std::string>(j, "kind")) {
    if (*kind == "multiArray")
      f.kind = FeatureKind::multiArray;
    else if (*kind == "int64")
      f.kind = FeatureKind::int64;
    else if (*kind == "double")
      f.kind = FeatureKind::double_;
    else if (*kind == "string")
      f.kind = FeatureKind::string;
    else
      throw JsonError(context + ": unknown kind \"" + *kind + "\"");
  }
  if (auto type = foundation::optionalValue<std::string>(j, "dataType")) {
    auto dt = dataTypeFromName(*type);
    if (!dt) throw JsonError(context + ": unknown dataType \"" + *type + "\"");
    f.dataType = *dt;
  }
  // Dimensions of zero pass here; only negative ones are refused.
  if (auto shape = foundation::optionalValue<std::vector<std::int64_t>>(j, "shape")) {
    for (auto d : *shape)
      if (d < 0) throw JsonError(context + ": negative dimension in shape");
    f.shape = *shape;
  }
  // A null shapeConstraint counts as absent.
  if (j.contains("shapeConstraint") && !j["shapeConstraint"].is_null()) {
    const Json& c = j["shapeConstraint"];
    if (!c.is_object()) throw JsonError(context + ": shapeConstraint must be an object");
    auto type = foundation::requireValue<std::string>(c, "type");
    if (type == "enumerated") {
      f.shapeConstraint.type = ShapeConstraint::Type::enumerated;
      f.shapeConstraint.enumeratedShapes =
          foundation::requireValue<std::vector<std::vector<std::int64_t>>>(c, "shapes");
      // An empty list would make allows refuse every shape.
      if (f.shapeConstraint.enumeratedShapes.empty()) throw JsonError(context + ": no enumerated shapes");
    } else if (type == "range") {
      f.shapeConstraint.type = ShapeConstraint::Type::range;
      for (auto& r : foundation::requireValue<std::vector<std::vector<std::int64_t>>>(c, "ranges")) {
        // A negative upper means unbounded; otherwise upper must be at least lower. So [3, 2] and
        // [1] throw, while [0, -1] and [5, 5] pass.
        if (r.size() != 2 || r[0] < 0 || (r[1] >= 0 && r[1] < r[0]))
          throw JsonError(context + ": each range must be [lower, upper] with lower <= upper (or upper -1)");
        f.shapeConstraint.ranges.push_back({r[0], r[1]});
      }
    } else if (type != "unspecified") {
      throw JsonError(context + ": unknown shapeConstraint type \"" + type + "\"");
    }
  }
  f.isOptional = foundation::optionalValue<bool>(j, "optional").value_or(false);
  f.description = foundation::optionalValue<std::string>(j, "description").value_or("");
  return f;
}

}  // namespace

// formatVersion is always 1, the only version fromJson accepts. metadata is always written as an
// object, while an empty name is left out.
Json ModelDescription::toJson() const {
  Json j = Json::object();
  j["formatVersion"] = 1;
  if (!name.empty()) j["name"] = name;
  Json meta = Json::object();
  for (auto& [k, v] : metadata) meta[k] = v;
  // userDefined entries go under metadata.userDefined, where fromJson looks for them.
  if (!userDefined.empty()) {
    Json user = Json::object();
    for (auto& [k, v] : userDefined) user[k] = v;
    meta["userDefined"] = user;
  }
  j["metadata"] = meta;
  j["inputs"] = Json::array();
  for (auto& f : inputs) j["inputs"].push_back(featureToJson(f));
  j["outputs"] = Json::array();
  for (auto& f : outputs) j["outputs"].push_back(featureToJson(f));
  return j;
}

ModelDescription ModelDescription::fromJson(const Json& j) {
  if (!j.is_object()) throw JsonError("the model description must be a JSON object");
  // A missing formatVersion is accepted; any value other than 1 throws.
  if (auto version = foundation::optionalValue<int>(j, "formatVersion"); version && *version != 1)
    throw JsonError("unsupported formatVersion " + std::to_string(*version));
  ModelDescription d;
  d.name = foundation::optionalValue<std::string>(j, "name").value_or("");
  if (j.contains("metadata") && !j["metadata"].is_null()) {
    const Json& meta = j["metadata"];
    if (!meta.is_object()) throw JsonError("metadata must be an object");
    for (auto it = meta.begin(); it != meta.end(); ++it) {
      if (it.key() == "userDefined") {
        if (!it->is_object()) throw JsonError("metadata.userDefined must be an object");
        for (auto u = it->begin(); u != it->end(); ++u)
          d.userDefined[u.key()] = u->is_string() ? u->get<std::string>() : u->dump();
      } else {
        d.metadata[it.key()] = it->is_string() ? it->get<std::string>() : it->dump();
      }
    }
  }
  // A missing or null list leaves inputs or outputs empty.
  for (const char* key : {"inputs", "outputs"}) {
    if (!j.contains(key) || j[key].is_null()) continue;
    if (!j[key].is_array()) throw JsonError(std::string(key) + " must be an array");
    // Duplicates are checked only within one list, so the same name may appear as both an input
    // and an output.
    auto& list = std::string_view(key) == "inputs" ? d.inputs : d.outputs;
    for (auto& f : j[key]) {
      auto feature = featureFromJson(f, key);
      for (auto& existing : list)
        if (existing.name == feature.name)
          throw JsonError(std::string(key) + ": \"" + feature.name + "\" is listed twice");
      list.push_back(std::move(feature));
    }
  }
  return d;
}

}  // namespace ml
