/*
 * Wraps a cpp-httplib server, plain or TLS with the certificate and key from the loopback folder,
 * bound to 127.0.0.1. start binds a free port and runs the listen loop on a thread, and stop and
 * the destructor end that loop and join the thread.
 */
#include "tests/support/hub/LoopbackHttpServer.hpp"

#include <chrono>
#include <stdexcept>

namespace testsupport {

std::filesystem::path LoopbackHttpServer::certificatePath() {
  return std::filesystem::path(TONWICK_LOOPBACK_CERT_DIR) / "loopback-cert.pem";
}

LoopbackHttpServer::LoopbackHttpServer(Security security) : tls_(security == Security::tls) {
  if (tls_) {
    const auto key = std::filesystem::path(TONWICK_LOOPBACK_CERT_DIR) / "loopback-key.pem";
    server_ = std::make_unique<httplib::SSLServer>(certificatePath().c_str(), key.c_str());
  } else {
    server_ = std::make_unique<httplib::Server>();
  }
  // A setup failure, such as unreadable TLS files, is thrown here rather than showing up later in
  // start.
  if (!server_->is_valid()) throw std::runtime_error("loopback server could not be set up");
}

LoopbackHttpServer::~LoopbackHttpServer() {
  stop();
}

void LoopbackHttpServer::start() {
  port_ = server_->bind_to_any_port("127.0.0.1");
  // On a failed bind no thread is started, so stop has nothing to join.
  if (port_ <= 0) throw std::runtime_error("loopback server could not bind");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // The socket is bound and listening already: connections wait in its backlog until the loop runs.
  for (int i = 0; i < 1000 && !server_->is_running(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void LoopbackHttpServer::stop() {
  // Only a started server is stopped, and a second call does nothing because the joined thread is
  // no longer joinable.
  if (thread_.joinable()) {
    server_->stop();
    thread_.join();
  }
}

std::string LoopbackHttpServer::baseUrl(const std::string& host) const {
  // Before start, port_ is 0.
  return std::string(tls_ ? "https://" : "http://") + host + ":" + std::to_string(port_);
}

}  // namespace testsupport
