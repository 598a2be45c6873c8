#pragma once
// HTTP/1.1 server on Boost.Beast: connections are read and written on an I/O
// context; every handler runs on a separate worker pool, since handlers block.

#include <spdlog/logger.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "http/routes.h"

namespace unicorn::http {

struct ServerLimits {
  std::size_t body_limit = 1024 * 1024;   // larger bodies get 413
  std::uint32_t header_limit = 16 * 1024;  // request line + headers; larger get 431
  std::chrono::seconds idle_timeout{75};     // keep-alive wait for the next request
  std::chrono::seconds request_timeout{10};  // first byte to last byte of one request
  std::chrono::seconds write_timeout{10};    // one answer
  // After SIGTERM, how long an idle keep-alive connection still takes one more request (answered
  // with Connection: close) before it is closed: a load balancer that has not yet seen the
  // replica go down may already be sending on it.
  std::chrono::milliseconds shutdown_idle_grace{1000};
};

struct ServerOptions {
  unsigned io_threads = 1;
  unsigned worker_threads = 64;
  ServerLimits limits;
};

class Server {
 public:
  // `app` and `logger` must outlive the server.
  Server(const RouteTable& app, spdlog::logger& logger, ServerOptions options);
  ~Server();

  // Binds and listens on address:port. Throws std::system_error on failure.
  void listen(const std::string& address, unsigned short port);

  // Serves until SIGINT or SIGTERM; then stops accepting, lets requests in
  // progress finish and be answered, answers a request that still comes on
  // an idle connection within limits.shutdown_idle_grace, closes idle
  // connections after it and returns.
  void run();

  // Same as receiving SIGTERM. Thread-safe.
  void stop();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace unicorn::http
