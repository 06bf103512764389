#include <gtest/gtest.h>

#include "Platform/Foundation/Logging.hpp"
#include "Sonarch/Shared/ModelRegistry.hpp"
#include "tests/Sonarch/SonarchTestSupport.hpp"
#include "tests/support/ScopedEnv.hpp"

using namespace Sonarch;
using testsupport::ScopedEnv;

TEST(ModelRegistryTest, UrlsFromTheEnvironmentOrTheAssignedBase) {
  ModelRegistry::resetBaseURL();
  struct Case {
    const char* registry;
    const char* modelRegistry;
    const char* base;
  };
  const Case cases[] = {
      {nullptr, nullptr, "https://huggingface.co"},
      {"http://mirror.example", "http://other.example", "http://mirror.example"},
      {"", "http://other.example", "http://other.example"},  // set but empty counts as absent
      {nullptr, "http://other.example:8080", "http://other.example:8080"},
      {"", "", "https://huggingface.co"},
  };
  for (const auto& c : cases) {
    ScopedEnv a("REGISTRY_URL", c.registry), b("MODEL_REGISTRY_URL", c.modelRegistry);
    const std::string base = c.base;
    EXPECT_EQ(ModelRegistry::baseURL(), base);
    EXPECT_EQ(ModelRegistry::apiModels("Holmwerk/speaker-diarization-coreml", "tree/main"),
              base + "/api/models/Holmwerk/speaker-diarization-coreml/tree/main");
    EXPECT_EQ(ModelRegistry::resolveModel("Holmwerk/silero-vad-coreml", "config.json"),
              base + "/Holmwerk/silero-vad-coreml/resolve/main/config.json");
    EXPECT_EQ(ModelRegistry::apiDatasets("o/d", "tree/main"), base + "/api/datasets/o/d/tree/main");
    EXPECT_EQ(ModelRegistry::resolveDataset("o/d", "a.wav"), base + "/datasets/o/d/resolve/main/a.wav");
    EXPECT_EQ(ModelRegistry::resolveDatasetBase("o/d"), base + "/datasets/o/d/resolve/main");
  }
  ScopedEnv a("REGISTRY_URL", "http://mirror.example");
  ModelRegistry::setBaseURL("http://assigned.example");
  EXPECT_EQ(ModelRegistry::baseURL(), "http://assigned.example");
  ModelRegistry::setBaseURL("not a url");
  try {
    ModelRegistry::apiModels("o/r", "p");
    FAIL();
  } catch (const ModelRegistry::Error& e) {
    EXPECT_STREQ(e.what(), "Invalid URL construction: not a url/api/models/o/r/p");
  }
  ModelRegistry::resetBaseURL();
}

TEST(ModelRegistryTest, ProxiesFromTheLowerCaseVariablesWithoutTheirCredentials) {
  struct Case {
    const char* https;
    const char* http;
    bool hasHttps;
    bool hasHttp;
    const char* logged;
  };
  const Case cases[] = {
      {"http://user:secret@proxy.example:8080", nullptr, true, false,
       "Configured HTTPS proxy: proxy.example:8080"},
      {"http://user:secret@proxy.example", nullptr, false, false,
       "Invalid HTTPS proxy URL: http://proxy.example"},
      {"http://a.example:1", "http://b.example:2", true, true, "Configured HTTP proxy: b.example:2"},
      {nullptr, nullptr, false, false, nullptr},
      {"", "", false, false, nullptr},
  };
  for (const auto& c : cases) {
    ScopedEnv a("https_proxy", c.https), b("http_proxy", c.http),
        upper("HTTPS_PROXY", "http://upper.example:1");
    auto sink = std::make_shared<foundation::CapturingLogSink>();
    foundation::ScopedLogSink scoped(sink);
    testing::internal::CaptureStderr();
    const auto settings = ModelRegistry::configureProxySettings();
    const auto err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(settings.has_value(), c.hasHttps || c.hasHttp);
    if (settings) {
      EXPECT_EQ(settings->https.has_value(), c.hasHttps);
      EXPECT_EQ(settings->http.has_value(), c.hasHttp);
    }
    if (c.hasHttps && c.https == std::string("http://user:secret@proxy.example:8080")) {
      EXPECT_EQ(settings->https->host, "proxy.example");
      EXPECT_EQ(settings->https->port, 8080);
    }
    if (c.logged) {
      EXPECT_TRUE(sink->contains(c.logged)) << c.logged;
    }
    for (const auto& r : sink->records()) EXPECT_EQ(r.message.find("secret"), std::string::npos) << r.message;
    EXPECT_EQ(err.find("secret"), std::string::npos);
    EXPECT_EQ(err.find("upper.example"), std::string::npos);
  }
}
