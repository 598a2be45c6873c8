#include "http/server.h"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <atomic>
#include <list>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "util/log_text.h"

namespace unicorn::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using clock = std::chrono::steady_clock;

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

class Session;

}  // namespace

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  Impl(const RouteTable& app, spdlog::logger& logger, ServerOptions options)
      : app(app),
        logger(logger),
        options(options),
        contexts(make_contexts(std::max(1u, options.io_threads))),
        workers(options.worker_threads),
        acceptor(*contexts[0]),
        signals(*contexts[0], SIGINT, SIGTERM) {}

  // One single-threaded context per I/O thread: a connection lives on one of
  // them, so its handlers never need a strand or a lock.
  static std::vector<std::unique_ptr<asio::io_context>> make_contexts(unsigned n) {
    std::vector<std::unique_ptr<asio::io_context>> v;
    for (unsigned i = 0; i < n; ++i) v.push_back(std::make_unique<asio::io_context>(1));
    return v;
  }

  asio::io_context& next_context() { return *contexts[next++ % contexts.size()]; }

  void accept();
  void begin_stop();

  const RouteTable& app;
  spdlog::logger& logger;
  const ServerOptions options;
  std::vector<std::unique_ptr<asio::io_context>> contexts;
  std::size_t next = 0;  // used only by the accepting context
  asio::thread_pool workers;
  tcp::acceptor acceptor;
  asio::signal_set signals;
  std::atomic<bool> stopping{false};
  std::function<void()> release_guards;  // set by run(); called on the first context

  std::mutex sessions_mu;
  std::list<std::weak_ptr<Session>> sessions;  // guarded by sessions_mu
};

namespace {

// One connection: reads a request, hands it to the worker pool, writes the
// answer, and repeats while the connection is kept alive. All its I/O runs on
// its own strand.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket&& socket, Server::Impl& server)
      : stream_(std::move(socket)), server_(server), limits_(server.options.limits) {
    beast::error_code ec;
    auto ep = stream_.socket().remote_endpoint(ec);
    if (!ec) client_ = ep.address().to_string() + ":" + std::to_string(ep.port());
    stream_.socket().set_option(tcp::no_delay(true), ec);
  }

  ~Session() {
    std::lock_guard lock(server_.sessions_mu);
    server_.sessions.erase(registry_pos_);
  }

  void start(std::list<std::weak_ptr<Session>>::iterator pos) {
    registry_pos_ = pos;
    asio::dispatch(stream_.get_executor(), beast::bind_front_handler(&Session::read_next, shared_from_this()));
  }

  // Called on shutdown: an idle connection is closed now, a busy one after
  // its answer.
  void stop() {
    asio::dispatch(stream_.get_executor(), [self = shared_from_this()] {
      if (self->idle_) {
        beast::error_code ec;
        self->stream_.socket().cancel(ec);
      }
    });
  }

 private:
  void read_next() {
    if (server_.stopping) return close();
    if (buffer_.size() > 0) return begin_request();
    idle_ = true;
    stream_.expires_after(limits_.idle_timeout);
    stream_.async_read_some(buffer_.prepare(4096),
                            beast::bind_front_handler(&Session::on_first_bytes, shared_from_this()));
  }

  void on_first_bytes(beast::error_code ec, std::size_t n) {
    idle_ = false;
    if (ec) return close();  // peer closed, idle time-out, or shutdown
    buffer_.commit(n);
    begin_request();
  }

  void begin_request() {
    started_ = clock::now();
    parser_.emplace();
    parser_->body_limit(limits_.body_limit);
    parser_->header_limit(limits_.header_limit);
    stream_.expires_after(limits_.request_timeout);
    bhttp::async_read_header(stream_, buffer_, *parser_,
                             beast::bind_front_handler(&Session::on_header, shared_from_this()));
  }

  void on_header(beast::error_code ec, std::size_t) {
    if (ec) return on_read_error(ec);
    if (parser_->is_done()) return on_request();
    auto& req = parser_->get();
    if (auto it = req.find(bhttp::field::expect); it != req.end() && iequals(it->value(), "100-continue")) {
      // The client waits for this before sending the body.
      auto cont = std::make_shared<bhttp::response<bhttp::empty_body>>(bhttp::status::continue_, 11);
      bhttp::async_write(stream_, *cont, [self = shared_from_this(), cont](beast::error_code ec, std::size_t) {
        if (ec) return self->close();
        self->read_body();
      });
      return;
    }
    read_body();
  }

  void read_body() {
    bhttp::async_read(stream_, buffer_, *parser_, beast::bind_front_handler(&Session::on_body, shared_from_this()));
  }

  void on_body(beast::error_code ec, std::size_t) {
    if (ec) return on_read_error(ec);
    on_request();
  }

  void on_read_error(beast::error_code ec) {
    if (ec == bhttp::error::end_of_stream || ec == beast::error::timeout || ec == asio::error::operation_aborted ||
        ec == asio::error::connection_reset || ec == asio::error::eof)
      return close();
    Answer answer;
    if (ec == bhttp::error::body_limit)
      answer = error_answer(bhttp::status::payload_too_large, "Payload Too Large");
    else if (ec == bhttp::error::header_limit)
      answer = error_answer(bhttp::status::request_header_fields_too_large, "Request Header Fields Too Large");
    else
      answer = error_answer(bhttp::status::bad_request, "Bad Request");
    // The rest of the stream can't be trusted: answer, then close.
    method_ = parser_ && parser_->is_header_done() ? std::string(parser_->get().method_string()) : "-";
    target_ = parser_ && parser_->is_header_done() ? std::string(parser_->get().target()) : "-";
    write_answer(std::move(answer), false);
  }

  void on_request() {
    auto& req = parser_->get();
    method_ = std::string(req.method_string());
    target_ = std::string(req.target());
    const bool keep_alive = req.keep_alive();
    Request request{req.method(), req.target(), {}, req.body(), req.has_content_length() || req.chunked()};
    if (auto it = req.find(bhttp::field::content_type); it != req.end()) request.content_type = it->value();

    Answer answer;
    const Route* route = server_.app.match(request, answer);
    if (!route) return write_answer(std::move(answer), keep_alive);
    if (!route->blocking) return write_answer(invoke(*route, request), keep_alive);

    // The handler blocks, so it runs on the worker pool; the work guard keeps
    // the I/O context alive until the answer is back on this connection's
    // context.
    asio::post(server_.workers, [self = shared_from_this(), route, request, keep_alive,
                                 guard = asio::make_work_guard(stream_.get_executor())]() mutable {
      Answer answer = self->invoke(*route, request);
      asio::post(self->stream_.get_executor(), [self, answer = std::move(answer), keep_alive]() mutable {
        self->write_answer(std::move(answer), keep_alive);
      });
    });
  }

  Answer invoke(const Route& route, const Request& request) {
    try {
      return route.invoke(request);
    } catch (const std::exception& e) {
      server_.logger.error("handler failed: {}", printable(e.what()));
      return error_answer(bhttp::status::internal_server_error, "Internal Server Error");
    }
  }

  void write_answer(Answer answer, bool keep_alive) {
    auto res = std::make_shared<bhttp::response<bhttp::string_body>>(answer.status, 11);
    res->set(bhttp::field::server, "unicorn-service");
    if (!answer.body.empty()) res->set(bhttp::field::content_type, "application/json");
    if (!answer.allow.empty()) res->set(bhttp::field::allow, answer.allow);
    if (!answer.location.empty()) res->set(bhttp::field::location, answer.location);
    res->body() = std::move(answer.body);
    res->keep_alive(keep_alive && !server_.stopping);
    res->prepare_payload();
    status_ = res->result_int();
    stream_.expires_after(limits_.write_timeout);
    bhttp::async_write(stream_, *res, [self = shared_from_this(), res](beast::error_code ec, std::size_t) {
      self->log_access();
      if (ec) return self->close();
      if (!res->keep_alive()) return self->linger_close();
      self->parser_.reset();
      self->read_next();
    });
  }

  void log_access() {
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(clock::now() - started_).count();
    std::string_view path = target_;
    path = path.substr(0, path.find('?'));
    server_.logger.info("{} \"{} {}\" {} {}.{:03}ms", client_, printable(method_), printable(path), status_,
                        us / 1000, us % 1000);
  }

  // Half-close, then read and drop what the client still sends for a short
  // while, so that the answer isn't destroyed by a reset on a socket with
  // unread data.
  void linger_close() {
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    if (ec) return close();
    stream_.expires_after(std::chrono::seconds(2));
    drain();
  }

  void drain() {
    buffer_.clear();
    stream_.async_read_some(buffer_.prepare(16384), [self = shared_from_this()](beast::error_code ec, std::size_t n) {
      self->drained_ += n;
      if (ec || self->drained_ > 4 * 1024 * 1024) return self->close();
      self->drain();
    });
  }

  void close() {
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream_.socket().close(ec);
  }

  beast::tcp_stream stream_;
  Server::Impl& server_;
  const ServerLimits limits_;
  beast::flat_buffer buffer_;
  std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
  std::list<std::weak_ptr<Session>>::iterator registry_pos_;
  std::string client_ = "-";
  std::string method_, target_;
  unsigned status_ = 0;
  clock::time_point started_;
  std::size_t drained_ = 0;
  bool idle_ = false;
};

}  // namespace

void Server::Impl::accept() {
  acceptor.async_accept(next_context(), [self = shared_from_this()](beast::error_code ec, tcp::socket socket) {
    if (self->stopping) return;
    if (ec) {
      // Out of descriptors and the like: keep serving the connections we
      // have, and try again shortly rather than spinning.
      if (ec == asio::error::operation_aborted) return;
      self->logger.error("accept failed: {}", ec.message());
      auto timer = std::make_shared<asio::steady_timer>(*self->contexts[0], std::chrono::milliseconds(50));
      timer->async_wait([self, timer](beast::error_code) { self->accept(); });
      return;
    }
    auto session = std::make_shared<Session>(std::move(socket), *self);
    std::list<std::weak_ptr<Session>>::iterator pos;
    {
      std::lock_guard lock(self->sessions_mu);
      pos = self->sessions.insert(self->sessions.end(), session);
    }
    session->start(pos);
    self->accept();
  });
}

void Server::Impl::begin_stop() {
  if (stopping.exchange(true)) return;
  logger.info("Shutting down: finishing requests in progress");
  asio::post(acceptor.get_executor(), [self = shared_from_this()] {
    beast::error_code ec;
    self->acceptor.close(ec);
  });
  beast::error_code ec;
  signals.cancel(ec);
  std::vector<std::shared_ptr<Session>> live;
  {
    std::lock_guard lock(sessions_mu);
    for (auto& w : sessions)
      if (auto s = w.lock()) live.push_back(std::move(s));
  }
  for (auto& s : live) s->stop();
  if (release_guards) release_guards();
}

Server::Server(const RouteTable& app, spdlog::logger& logger, ServerOptions options)
    : impl_(std::make_shared<Impl>(app, logger, options)) {}

Server::~Server() = default;

void Server::listen(const std::string& address, unsigned short port) {
  tcp::endpoint ep(asio::ip::make_address(address), port);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.set_option(asio::socket_base::reuse_address(true));
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen(asio::socket_base::max_listen_connections);
}

void Server::run() {
  auto impl = impl_;
  impl->signals.async_wait([impl](beast::error_code ec, int) {
    if (!ec) impl->begin_stop();
  });
  impl->accept();
  // Contexts other than the accepting one have no work until a connection
  // arrives: guards keep them running until shutdown.
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
  for (std::size_t i = 1; i < impl->contexts.size(); ++i) guards.push_back(asio::make_work_guard(*impl->contexts[i]));
  impl->release_guards = [&guards] { guards.clear(); };
  std::vector<std::thread> threads;
  for (std::size_t i = 1; i < impl->contexts.size(); ++i)
    threads.emplace_back([impl, i] { impl->contexts[i]->run(); });
  impl->contexts[0]->run();
  for (auto& t : threads) t.join();
  impl->workers.join();
}

void Server::stop() {
  auto impl = impl_;
  asio::post(*impl->contexts[0], [impl] { impl->begin_stop(); });
}

}  // namespace unicorn::http
