#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <mutex>

#include "Platform/Foundation/FileSystem.hpp"
#include "Platform/Foundation/Logging.hpp"
#include "Platform/Net/HttpClient.hpp"
#include "Platform/Net/Url.hpp"
#include "tests/support/ScopedEnv.hpp"
#include "tests/support/hub/LoopbackHttpServer.hpp"

using namespace net;
using testsupport::LoopbackHttpServer;
using testsupport::ScopedEnv;

namespace {

std::string pattern(std::size_t size) {
  std::string s(size, '\0');
  for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>('a' + (i * 7) % 26);
  return s;
}

// Serves `body` while announcing `announced` bytes, then drops the connection.
void serveTruncated(httplib::Response& res, std::string body, std::size_t announced) {
  res.set_content_provider(announced, "application/octet-stream",
                           [body](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                             if (offset < body.size()) {
                               sink.write(body.data() + offset, body.size() - offset);
                               return true;
                             }
                             return false;  // abort: the connection closes short of the length
                           });
}

NetError::Case caseOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const NetError& e) {
    return e.errorCase();
  }
  ADD_FAILURE() << "no NetError";
  return NetError::Case::invalidURL;
}

class HttpClientTest : public ::testing::Test {
 protected:
  LoopbackHttpServer loopback;
  httplib::Server& server = loopback.server();
  foundation::TemporaryDirectory dir{"net-tests"};
};

TEST_F(HttpClientTest, GetsBodyFollowsRedirectsAndReportsStatusErrors) {
  server.Get("/hello", [](const httplib::Request&, httplib::Response& res) {
    res.set_header("X-Thing", "42");
    res.set_content("hello world", "text/plain");
  });
  server.Get("/moved", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/hello"); });
  server.Get("/loop", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/loop"); });
  server.Get(R"(/status/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
    res.status = std::stoi(req.matches[1]);
    if (res.status == 429 || res.status == 503) res.set_header("Retry-After", "7");
    res.set_content("no", "text/plain");
  });
  loopback.start();
  HttpClient client;

  const auto direct = client.get({loopback.baseUrl() + "/hello"});
  EXPECT_EQ(direct.status, 200);
  EXPECT_EQ(direct.body, "hello world");
  EXPECT_EQ(direct.header("x-thing"), "42");

  const auto redirected = client.get({loopback.baseUrl() + "/moved"});
  EXPECT_EQ(redirected.body, "hello world");
  EXPECT_EQ(redirected.url, loopback.baseUrl() + "/hello");

  EXPECT_EQ(caseOf([&] { client.get({loopback.baseUrl() + "/loop"}); }), NetError::Case::tooManyRedirects);

  for (int status : {404, 429, 500, 503}) {
    try {
      client.get({loopback.baseUrl() + "/status/" + std::to_string(status)});
      ADD_FAILURE() << status << " succeeded";
    } catch (const NetError& e) {
      EXPECT_EQ(e.errorCase(), NetError::Case::httpStatus);
      EXPECT_EQ(e.status(), status);
      EXPECT_NE(std::string(e.what()).find(std::to_string(status)), std::string::npos);
      const bool limited = status == 429 || status == 503;
      EXPECT_EQ(e.retryAfterSeconds(), limited ? std::optional<double>(7.0) : std::nullopt);
    }
  }
  // A failed download writes nothing at the destination.
  const auto destination = dir.path() / "missing.bin";
  EXPECT_EQ(caseOf([&] { client.download({loopback.baseUrl() + "/status/404"}, destination); }),
            NetError::Case::httpStatus);
  EXPECT_FALSE(std::filesystem::exists(destination));

  TransferOptions small;
  small.maxBodyBytes = 5;
  EXPECT_EQ(caseOf([&] { client.get({loopback.baseUrl() + "/hello"}, small); }),
            NetError::Case::bodyTooLarge);

  EXPECT_EQ(caseOf([&] { client.get({"ftp://127.0.0.1/x"}); }), NetError::Case::invalidURL);
  EXPECT_EQ(caseOf([&] { client.get({"not a url"}); }), NetError::Case::invalidURL);
}

TEST_F(HttpClientTest, ShortBodyIsAnErrorAndDownloadResumesFromThePartialFile) {
  const std::string content = pattern(200'000);
  std::atomic<int> calls{0};
  std::mutex mutex;
  std::vector<std::string> ranges;
  server.Get("/short", [&](const httplib::Request&, httplib::Response& res) {
    serveTruncated(res, content.substr(0, 1000), content.size());
  });
  server.Get("/flaky", [&](const httplib::Request& req, httplib::Response& res) {
    {
      std::lock_guard lock(mutex);
      ranges.push_back(req.get_header_value("Range"));
    }
    if (calls++ == 0) {
      serveTruncated(res, content.substr(0, 70'000), content.size());
    } else {
      res.set_content(content, "application/octet-stream");  // the server answers ranges itself
    }
  });
  loopback.start();
  HttpClient client;

  EXPECT_EQ(caseOf([&] { client.get({loopback.baseUrl() + "/short"}); }), NetError::Case::truncatedBody);

  const auto destination = dir.path() / "sub" / "file.bin";
  EXPECT_EQ(caseOf([&] { client.download({loopback.baseUrl() + "/flaky"}, destination); }),
            NetError::Case::truncatedBody);
  EXPECT_FALSE(std::filesystem::exists(destination));
  ASSERT_TRUE(std::filesystem::exists(HttpClient::partialPath(destination)));
  const auto kept = std::filesystem::file_size(HttpClient::partialPath(destination));
  EXPECT_GT(kept, 0u);

  std::vector<std::pair<std::int64_t, std::optional<std::int64_t>>> reports;
  TransferOptions options;
  options.progress = [&](std::int64_t received, std::optional<std::int64_t> expected) {
    reports.emplace_back(received, expected);
  };
  const auto result = client.download({loopback.baseUrl() + "/flaky"}, destination, options);
  EXPECT_EQ(result.status, 206);
  EXPECT_EQ(result.bytes, static_cast<std::int64_t>(content.size()));
  EXPECT_EQ(foundation::readFile(destination), content);
  EXPECT_FALSE(std::filesystem::exists(HttpClient::partialPath(destination)));
  ASSERT_EQ(ranges.size(), 2u);
  EXPECT_EQ(ranges[0], "");
  EXPECT_EQ(ranges[1], "bytes=" + std::to_string(kept) + "-");
  ASSERT_FALSE(reports.empty());
  EXPECT_EQ(reports.back().first, static_cast<std::int64_t>(content.size()));
  for (const auto& [received, expected] : reports) {
    EXPECT_GE(received, static_cast<std::int64_t>(kept) - 1);  // counts include the resumed part
    if (expected) {
      EXPECT_EQ(*expected, static_cast<std::int64_t>(content.size()));
    }
  }
}

TEST_F(HttpClientTest, APartialFileTheServerRefusesToContinueIsStartedOver) {
  const std::string content = pattern(1000);
  server.Get("/refused-range", [&](const httplib::Request& req, httplib::Response& res) {
    if (req.has_header("Range")) {
      res.status = 416;
      return;
    }
    res.set_content(content, "application/octet-stream");
  });
  loopback.start();
  for (const char* route : {"/refused-range"}) {
    const auto destination = dir.path() / (std::string(route + 1) + ".bin");
    foundation::writeFileAtomically(HttpClient::partialPath(destination), std::string_view("stale bytes"));
    const auto result = HttpClient().download({loopback.baseUrl() + route}, destination);
    EXPECT_EQ(result.bytes, 1000) << route;
    EXPECT_EQ(foundation::readFile(destination), content) << route;
  }
}

TEST_F(HttpClientTest, CancellationAndTimeoutsStopTheTransfer) {
  // The server's threads may still serve after the test body has returned: the flag is shared, not borrowed.
  const auto stop = std::make_shared<std::atomic<bool>>(false);
  server.Get("/slow", [stop](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/octet-stream",
                                     [stop](std::size_t, httplib::DataSink& sink) {
                                       if (*stop) return false;
                                       std::this_thread::sleep_for(std::chrono::milliseconds(20));
                                       sink.write("xxxxxxxxxx", 10);
                                       return true;
                                     });
  });
  server.Get("/silent", [stop](const httplib::Request&, httplib::Response& res) {
    for (int i = 0; i < 300 && !*stop; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    res.set_content("late", "text/plain");
  });
  loopback.start();
  HttpClient client;

  TransferOptions cancelling;
  cancelling.cancellation = foundation::CancellationToken();
  cancelling.progress = [&](std::int64_t received, std::optional<std::int64_t>) {
    if (received > 0) cancelling.cancellation->cancel();
  };
  EXPECT_THROW(client.get({loopback.baseUrl() + "/slow"}, cancelling), foundation::CancellationError);
  EXPECT_THROW(client.download({loopback.baseUrl() + "/slow"}, dir.path() / "slow.bin", cancelling),
               foundation::CancellationError);

  TransferOptions hurried;
  hurried.totalTimeout = std::chrono::milliseconds(200);
  EXPECT_EQ(caseOf([&] { client.get({loopback.baseUrl() + "/silent"}, hurried); }), NetError::Case::timedOut);
  *stop = true;
}

TEST(ProxySettingsTest, ParsesHostAndPortAndNeverLogsCredentials) {
  auto sink = std::make_shared<foundation::CapturingLogSink>();
  foundation::ScopedLogSink scoped(sink);

  const auto proxy = ProxySettings::parse("http://alice:s3cret@proxy.example:8080/path", "HTTPS");
  ASSERT_TRUE(proxy);
  EXPECT_EQ(proxy->host, "proxy.example");
  EXPECT_EQ(proxy->port, 8080);
  EXPECT_EQ(proxy->user, "alice");
  EXPECT_EQ(proxy->password, "s3cret");
  EXPECT_TRUE(sink->contains("Configured HTTPS proxy: proxy.example:8080", foundation::LogLevel::info));

  EXPECT_FALSE(ProxySettings::parse("http://bob:hunter2@proxy.example", "HTTP"));  // no port
  EXPECT_TRUE(sink->contains("Invalid HTTP proxy URL: http://proxy.example"));
  EXPECT_FALSE(ProxySettings::parse("::not a url::", "HTTP"));
  EXPECT_FALSE(ProxySettings::parse("http://proxy.example:8080", "SOCKS"));

  for (const auto& record : sink->records()) {
    EXPECT_EQ(record.message.find("s3cret"), std::string::npos) << record.message;
    EXPECT_EQ(record.message.find("hunter2"), std::string::npos) << record.message;
  }
  EXPECT_EQ(redactedUrl("http://user:pw@host:1/x"), "http://host:1/x");
}

TEST_F(HttpClientTest, UsesOnlyItsOwnProxySettings) {
  server.Get("/direct", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("direct", "text/plain");
  });
  loopback.start();
  LoopbackHttpServer proxyServer;
  std::string proxiedTarget;
  proxyServer.server().Get(".*", [&](const httplib::Request& req, httplib::Response& res) {
    proxiedTarget = req.target;
    res.set_content("via proxy", "text/plain");
  });
  proxyServer.start();

  // Variables libcurl would read on its own point at the proxy; without settings we go direct.
  const std::string proxyUrl = proxyServer.baseUrl();
  ScopedEnv a("http_proxy", proxyUrl.c_str()), b("HTTP_PROXY", proxyUrl.c_str()),
      c("ALL_PROXY", proxyUrl.c_str()), d("all_proxy", proxyUrl.c_str());
  EXPECT_EQ(HttpClient().get({loopback.baseUrl() + "/direct"}).body, "direct");
  EXPECT_TRUE(proxiedTarget.empty());

  ClientOptions options;
  options.proxies = ProxySettings::fromEnvironment();
  ASSERT_TRUE(options.proxies.http);
  EXPECT_FALSE(options.proxies.https);
  EXPECT_EQ(HttpClient(options).get({loopback.baseUrl() + "/direct"}).body, "via proxy");
  EXPECT_EQ(proxiedTarget, loopback.baseUrl() + "/direct");
}

// TLS: verification is on, and credentials stay with their origin over https.
TEST(HttpClientTlsTest, VerifiesPeersAndKeepsCredentialsWithTheirOrigin) {
  LoopbackHttpServer loopback(LoopbackHttpServer::Security::tls);
  std::mutex mutex;
  std::map<std::string, std::pair<std::string, std::string>> seen;  // path → (Authorization, Cookie)
  auto record = [&](const httplib::Request& req) {
    std::lock_guard lock(mutex);
    seen[req.path] = {req.get_header_value("Authorization"), req.get_header_value("Cookie")};
  };
  auto& server = loopback.server();
  server.Get("/file", [&](const httplib::Request& req, httplib::Response& res) {
    record(req);
    res.set_content("payload", "text/plain");
  });
  server.Get("/same", [&](const httplib::Request& req, httplib::Response& res) {
    record(req);
    res.set_redirect("/file");
  });
  loopback.start();
  server.Get("/elsewhere", [&](const httplib::Request& req, httplib::Response& res) {
    record(req);
    res.set_redirect(loopback.baseUrl("localhost") + "/file");
  });

  EXPECT_EQ(caseOf([&] { HttpClient().get({loopback.baseUrl() + "/file"}); }), NetError::Case::tlsFailure);

  ClientOptions options;
  options.certificateAuthorities = LoopbackHttpServer::certificatePath();
  HttpClient client(options);
  HttpRequest request{loopback.baseUrl() + "/same", {{"Cookie", "session=1"}}, "tok-123"};
  EXPECT_EQ(client.get(request).body, "payload");
  EXPECT_EQ(seen["/file"], std::make_pair(std::string("Bearer tok-123"), std::string("session=1")));

  seen.clear();
  request.url = loopback.baseUrl() + "/elsewhere";
  EXPECT_EQ(client.get(request).body, "payload");
  EXPECT_EQ(seen["/elsewhere"].first, "Bearer tok-123");
  EXPECT_EQ(seen["/file"], std::make_pair(std::string(), std::string()));  // another host: nothing
}

TEST_F(HttpClientTest, NeverSendsCredentialsOverPlainHttp) {
  std::string authorization = "unset";
  server.Get("/file", [&](const httplib::Request& req, httplib::Response& res) {
    authorization = req.get_header_value("Authorization");
    res.set_content("ok", "text/plain");
  });
  loopback.start();
  HttpRequest request{loopback.baseUrl() + "/file", {{"Authorization", "Basic abc"}}, "tok-123"};
  EXPECT_EQ(HttpClient().get(request).body, "ok");
  EXPECT_EQ(authorization, "");
}

}  // namespace
