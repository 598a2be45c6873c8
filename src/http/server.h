#pragma once
// HTTP/1.1 server on Boost.Beast: connections are read and written on an I/O
// context; every handler runs on a separate worker pool, since handlers block.

#include <spdlog/fwd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "http/routes.h"

namespace unicorn::http {

struct ServerLimits {
  std::size_t body_limit = 1024 * 1024;      // larger bodies get 413
  std::uint32_t header_limit = 16 * 1024;    // request line + headers; larger get 431
  std::chrono::seconds idle_timeout{75};     // keep-alive wait for the next request
  std::chrono::seconds request_timeout{10};  // first byte to last byte of one request
  std::chrono::seconds write_timeout{10};    // one answer
  // Complete requests of a blocking route taken in beyond those running on a
  // worker: queued for one. A request takes its place once its body is whole
  // (a client still sending holds none); past worker_threads + max_waiting
  // it gets 503 with Retry-After, as soon as its head is read while every
  // place is taken.
  std::size_t max_waiting = 64;
  // Bytes of request bodies held at once over every connection: bodies being
  // read, queued and running. A body that would pass it gets 503 and the
  // connection is closed. Only a blocking route is given its body; any other
  // request's body is dropped as it arrives and holds nothing.
  std::size_t body_budget = 128 * 1024 * 1024;
  // Bytes held at once for reading requests over every connection: read
  // buffers (heads arriving, bodies passing through) and parsed heads. A
  // request that would pass it gets 503 and the connection is closed. An idle
  // connection holds none.
  std::size_t read_budget = 32 * 1024 * 1024;
  // A body must keep arriving: body_grace after it begins, plus one second
  // for each body_min_rate bytes received; a slower one is answered 408 and
  // the connection closed.
  std::chrono::seconds body_grace{2};
  std::size_t body_min_rate = 1024;
  // After a stop signal, how long an idle keep-alive connection still takes one more request
  // (answered with Connection: close) before it is closed: a load balancer that has not yet seen
  // the replica go down may already be sending on it.
  std::chrono::milliseconds shutdown_idle_grace{1000};
  // Connections open at once. One accepted beyond it is closed at once, until
  // one of those open ends. Between requests a connection holds only its
  // fixed part (the head, its fields and a grown read buffer are given back
  // when the exchange ends).
  std::size_t max_connections = 12288;
};

// Told of every answer once it is written (or its write failed), on the I/O
// thread that wrote it: the request's path (no query), the status and the
// time since the request's first byte. Must be quick and thread-safe.
class RequestObserver {
 public:
  virtual ~RequestObserver() = default;
  virtual void answered(std::string_view path, unsigned status,
                        std::chrono::steady_clock::duration elapsed) noexcept = 0;
};

// A thread running `body`; one that cannot be created (RLIMIT_NPROC, a
// cgroup's pids.max) throws std::runtime_error naming that limit.
std::thread start_thread(std::function<void()> body);

struct ServerOptions {
  unsigned io_threads = 1;
  unsigned worker_threads = 64;
  ServerLimits limits;
  RequestObserver* observer = nullptr;  // must outlive the server; null: none
  // SIGINT, SIGTERM and SIGHUP start the drain. A secondary server (the
  // metrics listener) leaves them to the main one and is stopped by its owner.
  bool handle_signals = true;
  // Called once when the drain begins (a signal or stop()), on the accepting
  // thread, before any connection is closed. Must be quick; null: none.
  std::function<void()> on_stop;
};

class Server {
 public:
  // `app` and `logger` must outlive the server. Starts every thread the
  // server needs (workers, I/O threads but the caller's); throws
  // std::runtime_error naming the task limit when one cannot be created.
  Server(const RouteTable& app, spdlog::logger& logger, const ServerOptions& options);
  ~Server();

  // Binds and listens on address:port (an IP address). Throws
  // boost::system::system_error on failure (not an IP address, port in use).
  void listen(const std::string& address, unsigned short port);

  // Serves until SIGINT, SIGTERM or SIGHUP; then stops accepting, lets
  // requests in progress finish and be answered, answers a request that still
  // comes on an idle connection within limits.shutdown_idle_grace, closes idle
  // connections after it and returns.
  void run();

  // Same as receiving SIGTERM. Thread-safe.
  void stop();

  // Requests of blocking routes (recordings) running on a worker now, and
  // those complete but not yet on a worker (queued).
  // Their sum never exceeds worker_threads + limits.max_waiting. Cheap and
  // thread-safe; a snapshot that may be stale as soon as it is read.
  std::size_t requests_in_flight() const;
  std::size_t requests_waiting() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace unicorn::http
