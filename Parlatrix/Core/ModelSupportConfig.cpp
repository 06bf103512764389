/*
 * Converts a repository's device-to-model table to and from JSON and answers which models suit a
 * device. The constructor can merge the repository's groups with the built-in ones. It then
 * derives the known models and each group's disabled models from the supported lists. modelSupport
 * matches a device identifier against every group's identifiers by longest prefix. When nothing
 * matches, it returns a default entry that lists every known model.
 */
#include "Parlatrix/Core/ModelSupportConfig.hpp"

#include <algorithm>
#include <set>

#include "Parlatrix/Core/Constants.hpp"
#include "Parlatrix/Utilities/JsonCoding.hpp"
#include "Parlatrix/Utilities/Logging.hpp"

namespace Parlatrix {

namespace j = Parlatrix::json;
using foundation::Json;

// disabled is derived, so only default and supported are written.
Json ModelSupport::toJson() const {
  Json o = Json::object();
  o["default"] = defaultModel;
  o["supported"] = supported;
  return o;
}

// disabled starts empty; the table's constructor fills it.
ModelSupport ModelSupport::fromJson(const Json& o) {
  j::requireObject(o, "models");
  return {j::decodeString(j::member(o, "default"), "default"),
          j::decodeStringArray(j::member(o, "supported"), "supported"),
          {}};
}

Json DeviceSupport::toJson() const {
  Json o = Json::object();
  // chips is written only when present, and it reads back as absent when the key is missing.
  if (chips) o["chips"] = *chips;
  o["identifiers"] = identifiers;
  o["models"] = models.toJson();
  return o;
}

DeviceSupport DeviceSupport::fromJson(const Json& o) {
  j::requireObject(o, "device_support");
  DeviceSupport d;
  if (const Json* chips = j::optionalMember(o, "chips")) d.chips = j::decodeString(*chips, "chips");
  d.identifiers = j::decodeStringArray(j::member(o, "identifiers"), "identifiers");
  d.models = ModelSupport::fromJson(j::member(o, "models"));
  return d;
}

namespace {
// Keeps the order of list and appends each new item once, so duplicates inside more are dropped
// too: list [a] with more [b, a, b] gives [a, b].
void appendUnique(std::vector<std::string>& list, const std::vector<std::string>& more) {
  for (const auto& item : more)
    if (std::find(list.begin(), list.end(), item) == list.end()) list.push_back(item);
}

// A repository group takes the first built-in group that shares any identifier with it. Its
// supported list becomes the repository's models followed by the built-in extras, e.g. [x, y] and
// [y, z] give [x, y, z], while its identifiers stay the repository's. Repository groups with no
// match pass through unchanged.
std::vector<DeviceSupport> mergeWithBuiltIn(const std::vector<DeviceSupport>& repository) {
  const auto& builtIn = Constants::fallbackModelSupportConfig().deviceSupports;
  std::set<std::string> repositoryIdentifiers;
  for (const auto& group : repository)
    repositoryIdentifiers.insert(group.identifiers.begin(), group.identifiers.end());
  std::vector<DeviceSupport> merged;
  for (const auto& group : repository) {
    auto match = std::find_if(builtIn.begin(), builtIn.end(), [&](const DeviceSupport& b) {
      return std::any_of(b.identifiers.begin(), b.identifiers.end(), [&](const std::string& id) {
        return std::find(group.identifiers.begin(), group.identifiers.end(), id) != group.identifiers.end();
      });
    });
    if (match == builtIn.end()) {
      merged.push_back(group);
      continue;
    }
    DeviceSupport combined = group;
    combined.models.supported.clear();
    appendUnique(combined.models.supported, group.models.supported);
    appendUnique(combined.models.supported, match->models.supported);
    // Cleared here because the constructor recomputes disabled for every group.
    combined.models.disabled.clear();
    merged.push_back(std::move(combined));
  }
  // Built-in groups whose identifiers the repository never mentions are appended after the
  // repository's groups.
  for (const auto& b : builtIn)
    if (std::none_of(b.identifiers.begin(), b.identifiers.end(),
                     [&](const std::string& id) { return repositoryIdentifiers.count(id) > 0; }))
      merged.push_back(b);
  return merged;
}
}  // namespace

ModelSupportConfig::ModelSupportConfig(std::string name, std::string version,
                                       std::vector<DeviceSupport> groups, bool includeFallback)
    : repoName(std::move(name)), repoVersion(std::move(version)), deviceSupports(std::move(groups)) {
  if (includeFallback &&
      std::string_view(Constants::fallbackRepoName).find(repoName) != std::string_view::npos)
    deviceSupports = mergeWithBuiltIn(deviceSupports);
  // knownModels is the union of every supported list in group order, e.g. groups [x, y] and [y, z]
  // give [x, y, z].
  for (const auto& group : deviceSupports) appendUnique(knownModels, group.models.supported);
  // Each group's disabled list is the known models it does not support: [z] for the first group
  // above and [x] for the second.
  for (auto& group : deviceSupports) {
    group.models.disabled.clear();
    for (const auto& known : knownModels)
      if (std::find(group.models.supported.begin(), group.models.supported.end(), known) ==
          group.models.supported.end())
        group.models.disabled.push_back(known);
  }
  // The fallback entry supports every known model and has no identifiers, so it can never match by
  // prefix.
  defaultSupport = DeviceSupport{std::nullopt, {}, ModelSupport{"openai_whisper-base", knownModels, {}}};
}

ModelSupport ModelSupportConfig::modelSupport(std::string_view deviceIdentifier) const {
  const DeviceSupport* best = nullptr;
  std::size_t bestLength = 0;
  // Only a strictly longer match replaces the current one, so among equal-length matches the first
  // group seen is kept. For example, "abc12" against identifiers "abc" and "abc1" picks "abc1".
  for (const auto& group : deviceSupports)
    for (const auto& id : group.identifiers)
      if (deviceIdentifier.starts_with(id) && (best == nullptr || id.size() > bestLength)) {
        best = &group;
        bestLength = id.size();
      }
  if (best) {
    // The identifier list is built only when debug logging is on.
    if (Logging::isEnabled(Logging::LogLevel::debug)) {
      std::string list = "[";
      for (std::size_t i = 0; i < best->identifiers.size(); ++i)
        list += (i ? ", \"" : "\"") + best->identifiers[i] + "\"";
      list += "]";
      Logging::debug("Matched " + std::string(deviceIdentifier) + " to devices: " + list);
    }
    return best->models;
  }
  Logging::info("No device support found for " + std::string(deviceIdentifier) + ", using default");
  return defaultSupport.models;
}

// The derived knownModels and defaultSupport are not written; fromJson derives them again.
Json ModelSupportConfig::toJson() const {
  Json o = Json::object();
  o["name"] = repoName;
  o["version"] = repoVersion;
  Json groups = Json::array();
  for (const auto& g : deviceSupports) groups.push_back(g.toJson());
  o["device_support"] = std::move(groups);
  return o;
}

ModelSupportConfig ModelSupportConfig::fromJson(const Json& o) {
  j::requireObject(o, "ModelSupportConfig");
  auto name = j::decodeString(j::member(o, "name"), "name");
  auto version = j::decodeString(j::member(o, "version"), "version");
  std::vector<DeviceSupport> groups;
  for (const auto& g : j::requireArray(j::member(o, "device_support"), "device_support"))
    groups.push_back(DeviceSupport::fromJson(g));
  // includeFallback is true, so reading back a table whose name fits the built-in one merges it
  // again.
  return ModelSupportConfig(std::move(name), std::move(version), std::move(groups), true);
}

}  // namespace Parlatrix
