#pragma once
// Where the model hub is and how its URLs are shaped, and which HTTP proxies the engine's downloads use.

#include <optional>
#include <stdexcept>
#include <string>

#include "Platform/Net/ProxySettings.hpp"

namespace Sonarch {

class ModelRegistry {
 public:
  ModelRegistry() = delete;

  // A text that does not parse as a URL; what() is "Invalid URL construction: <text>".
  class Error : public std::runtime_error {
   public:
    explicit Error(const std::string& text)
        : std::runtime_error("Invalid URL construction: " + text), text_(text) {}
    const std::string& text() const { return text_; }

   private:
    std::string text_;
  };

  static constexpr const char* defaultBaseURL = "https://huggingface.co";

  // The assigned base URL; else $REGISTRY_URL, else $MODEL_REGISTRY_URL (read anew each time; a variable
  // that is set but empty counts as absent); else the public hub.
  static std::string baseURL();
  static void setBaseURL(std::string url);
  // Forgets the assigned base URL (hosts and tests that switch back to the environment).
  static void resetBaseURL();

  // The path is inserted as it is: callers percent-encode it. Throw Error.
  static std::string apiModels(const std::string& repo, const std::string& path);
  static std::string apiDatasets(const std::string& repo, const std::string& path);
  static std::string resolveModel(const std::string& repo, const std::string& path);
  static std::string resolveDataset(const std::string& repo, const std::string& path);
  static std::string resolveDatasetBase(const std::string& repo);

  // The proxies of "https_proxy" and "http_proxy" (lower case only; empty values count as absent), or
  // nullopt when neither gives a usable one. Each usable proxy is logged as "Configured HTTPS proxy:
  // host:port", a value without host or explicit port as "Invalid HTTPS proxy URL: <value>"; a proxy's
  // user and password never reach a log line.
  static std::optional<net::ProxySettings> configureProxySettings();
  static std::optional<net::ProxyEndpoint> parseProxyURL(const std::string& value, const std::string& type);
};

}  // namespace Sonarch
