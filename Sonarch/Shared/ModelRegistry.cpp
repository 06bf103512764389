/*
 * Picks the hub's base URL and builds the API and resolve URLs from it, parsing each result and
 * throwing ModelRegistry::Error when it does not parse. A base URL assigned with setBaseURL is
 * shared process-wide behind baseMutex and wins over the environment, which is read again on every
 * call. Proxy endpoints come from the lower-case proxy variables and are logged as they are
 * accepted or rejected.
 */
#include "Sonarch/Shared/ModelRegistry.hpp"

#include <cstdlib>
#include <mutex>

#include "Platform/Net/Url.hpp"
#include "Sonarch/Shared/AppLogger.hpp"

namespace Sonarch {
namespace {

// Created once, on first use, and shared by every call in this file.
const AppLogger& logger() {
  static const AppLogger instance("ModelRegistry");
  return instance;
}

// Guards only customBaseURL; getenv reads take no lock.
std::mutex& baseMutex() {
  static std::mutex m;
  return m;
}
std::optional<std::string>& customBaseURL() {
  static std::optional<std::string> value;
  return value;
}

// A variable that is set to the empty string is treated the same as one that is not set.
std::optional<std::string> environment(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

// Returns the text unchanged when net::parseUrl accepts it; otherwise the thrown Error carries the
// whole URL.
std::string checked(const std::string& text) {
  if (!net::parseUrl(text)) throw ModelRegistry::Error(text);
  return text;
}

}  // namespace

std::string ModelRegistry::baseURL() {
  {
    // The lock is scoped to the override check, so the environment lookups below run unlocked.
    std::lock_guard lock(baseMutex());
    if (customBaseURL()) return *customBaseURL();
  }
  // REGISTRY_URL is checked before MODEL_REGISTRY_URL, so when both are set the first one wins.
  if (auto v = environment("REGISTRY_URL")) return *v;
  if (auto v = environment("MODEL_REGISTRY_URL")) return *v;
  return defaultBaseURL;
}

void ModelRegistry::setBaseURL(std::string url) {
  std::lock_guard lock(baseMutex());
  customBaseURL() = std::move(url);
}

void ModelRegistry::resetBaseURL() {
  std::lock_guard lock(baseMutex());
  customBaseURL().reset();
}

// Repo and path are joined with single slashes and no encoding; a path with a leading slash gives
// a double slash.
std::string ModelRegistry::apiModels(const std::string& repo, const std::string& path) {
  return checked(baseURL() + "/api/models/" + repo + "/" + path);
}

std::string ModelRegistry::apiDatasets(const std::string& repo, const std::string& path) {
  return checked(baseURL() + "/api/datasets/" + repo + "/" + path);
}

std::string ModelRegistry::resolveModel(const std::string& repo, const std::string& path) {
  return checked(baseURL() + "/" + repo + "/resolve/main/" + path);
}

std::string ModelRegistry::resolveDataset(const std::string& repo, const std::string& path) {
  return checked(baseURL() + "/datasets/" + repo + "/resolve/main/" + path);
}

// Unlike the builders above, the result does not go through checked, so this never throws Error.
std::string ModelRegistry::resolveDatasetBase(const std::string& repo) {
  return baseURL() + "/datasets/" + repo + "/resolve/main";
}

std::optional<net::ProxyEndpoint> ModelRegistry::parseProxyURL(const std::string& value,
                                                               const std::string& type) {
  // Any other type, including lower-case spellings, yields nullopt without a log line.
  if (type != "HTTPS" && type != "HTTP") return std::nullopt;
  const auto parts = net::parseUrl(value);
  if (!parts || parts->host.empty() || !parts->hasExplicitPort) {
    logger().warning("Invalid " + type + " proxy URL: " + net::redactedUrl(value));
    return std::nullopt;
  }
  net::ProxyEndpoint endpoint{parts->host, parts->port, parts->user, parts->password};
  logger().info("Configured " + type + " proxy: " + endpoint.description());
  return endpoint;
}

std::optional<net::ProxySettings> ModelRegistry::configureProxySettings() {
  net::ProxySettings settings;
  if (auto v = environment("https_proxy")) settings.https = parseProxyURL(*v, "HTTPS");
  if (auto v = environment("http_proxy")) settings.http = parseProxyURL(*v, "HTTP");
  // A variable whose value was rejected leaves its field empty, so two rejected values also return
  // nullopt.
  if (settings.empty()) return std::nullopt;
  return settings;
}

}  // namespace Sonarch
