#pragma once
// An HTTP or HTTPS server on 127.0.0.1 at a free port, run on its own thread for one test.
// Add routes through server() before start(); the destructor stops it.

#include <httplib.h>

#include <filesystem>
#include <memory>
#include <string>
#include <thread>

namespace testsupport {

class LoopbackHttpServer {
 public:
  enum class Security { plain, tls };
  explicit LoopbackHttpServer(Security security = Security::plain);
  ~LoopbackHttpServer();
  LoopbackHttpServer(const LoopbackHttpServer&) = delete;
  LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

  httplib::Server& server() { return *server_; }
  void start();
  void stop();

  int port() const { return port_; }
  // "http://127.0.0.1:<port>" (or https; host may be "localhost" to reach the same server by another name).
  std::string baseUrl(const std::string& host = "127.0.0.1") const;

  // The self-signed certificate of the TLS server (valid for localhost and 127.0.0.1).
  static std::filesystem::path certificatePath();

 private:
  std::unique_ptr<httplib::Server> server_;
  bool tls_;
  int port_ = 0;
  std::thread thread_;
};

}  // namespace testsupport
