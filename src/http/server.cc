#include "http/server.h"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <atomic>
#include <list>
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

// Time-outs are checked by one coarse sweep per context rather than a timer
// per operation: re-arming a timer on every read and write costs more than
// the rest of a small request.
constexpr auto SWEEP_INTERVAL = std::chrono::milliseconds(250);
constexpr auto LINGER_TIME = std::chrono::seconds(2);
constexpr std::size_t LINGER_BYTES = 4 * 1024 * 1024;

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

class Session;

// One I/O thread's share of the server: a single-threaded context, the
// connections living on it, and the sweep that enforces their deadlines.
// Everything here is touched only from that context's thread.
struct Context {
  asio::io_context io{1};
  asio::steady_timer sweep{io};
  std::list<Session*> sessions;  // registered while open
};

}  // namespace

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  Impl(const RouteTable& app, spdlog::logger& logger, ServerOptions options)
      : app(app),
        logger(logger),
        options(options),
        contexts(std::max(1u, options.io_threads)),
        workers(options.worker_threads),
        acceptor(contexts[0].io),
        signals(contexts[0].io, SIGINT, SIGTERM) {}

  void accept();
  void begin_stop();
  void arm_sweep(Context& ctx);

  const RouteTable& app;
  spdlog::logger& logger;
  const ServerOptions options;
  std::vector<Context> contexts;
  std::size_t next_context = 0;  // used only on the accepting context
  asio::thread_pool workers;
  tcp::acceptor acceptor;
  asio::signal_set signals;
  std::atomic<bool> stopping{false};
};

namespace {

// One connection: reads a request, answers it (on the worker pool when its
// handler blocks), and repeats while the connection is kept alive. All its
// I/O runs on its context's one thread.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket&& socket, Context& ctx, Server::Impl& server)
      : socket_(std::move(socket)), ctx_(ctx), server_(server), limits_(server.options.limits) {
    beast::error_code ec;
    auto ep = socket_.remote_endpoint(ec);
    if (!ec) client_ = ep.address().to_string() + ":" + std::to_string(ep.port());
    socket_.set_option(tcp::no_delay(true), ec);
  }

  // Runs on the session's context.
  void start() {
    pos_ = ctx_.sessions.insert(ctx_.sessions.end(), this);
    registered_ = true;
    read_next();
  }

  // Called by the sweep, on the session's context.
  void check_deadline(clock::time_point now) {
    if (now < deadline_) return;
    deadline_ = clock::time_point::max();
    beast::error_code ec;
    socket_.cancel(ec);  // pending operations end with operation_aborted
  }

  // Shutdown, on the session's context: a busy connection is closed after its
  // answer, an idle one when the grace is over unless a request comes first
  // (that one is answered, then the connection closes).
  void stop() {
    if (idle_) deadline_ = std::min(deadline_, clock::now() + limits_.shutdown_idle_grace);
  }

 private:
  void expire_in(clock::duration d) { deadline_ = clock::now() + d; }

  void read_next() {
    if (buffer_.size() > 0) return begin_request();
    idle_ = true;
    expire_in(server_.stopping ? limits_.shutdown_idle_grace : limits_.idle_timeout);
    socket_.async_read_some(buffer_.prepare(4096), beast::bind_front_handler(&Session::on_first_bytes, shared_from_this()));
  }

  void on_first_bytes(beast::error_code ec, std::size_t n) {
    idle_ = false;
    if (ec) return close();  // peer closed, idle time-out, or shutdown
    buffer_.commit(n);
    begin_request();
  }

  void begin_request() {
    started_ = clock::now();
    deadline_ = started_ + limits_.request_timeout;
    parser_.emplace();
    parser_->body_limit(limits_.body_limit);
    parser_->header_limit(limits_.header_limit);
    bhttp::async_read_header(socket_, buffer_, *parser_,
                             beast::bind_front_handler(&Session::on_header, shared_from_this()));
  }

  void on_header(beast::error_code ec, std::size_t) {
    if (ec) return on_read_error(ec);
    auto& req = parser_->get();
    // A transfer coding that doesn't end in chunked leaves the body's end
    // unknown; reading on would take the body for the next request.
    if (req.find(bhttp::field::transfer_encoding) != req.end() && !req.chunked())
      return on_read_error(bhttp::error::bad_transfer_encoding);
    if (parser_->is_done()) return on_request();
    if (auto it = req.find(bhttp::field::expect); it != req.end() && iequals(it->value(), "100-continue")) {
      // The client waits for this before sending the body.
      auto cont = std::make_shared<bhttp::response<bhttp::empty_body>>(bhttp::status::continue_, 11);
      bhttp::async_write(socket_, *cont, [self = shared_from_this(), cont](beast::error_code ec, std::size_t) {
        if (ec) return self->close();
        self->read_body();
      });
      return;
    }
    read_body();
  }

  void read_body() {
    bhttp::async_read(socket_, buffer_, *parser_, beast::bind_front_handler(&Session::on_body, shared_from_this()));
  }

  void on_body(beast::error_code ec, std::size_t) {
    if (ec) return on_read_error(ec);
    on_request();
  }

  void on_read_error(beast::error_code ec) {
    // The peer went away, or the sweep cancelled a request that took too long.
    if (ec == bhttp::error::end_of_stream || ec == asio::error::operation_aborted ||
        ec == asio::error::connection_reset || ec == asio::error::eof || ec == bhttp::error::partial_message)
      return close();
    Answer answer;
    if (ec == bhttp::error::body_limit)
      answer = error_answer(bhttp::status::payload_too_large, "Payload Too Large");
    else if (ec == bhttp::error::header_limit)
      answer = error_answer(bhttp::status::request_header_fields_too_large, "Request Header Fields Too Large");
    else
      answer = error_answer(bhttp::status::bad_request, "Bad Request");
    // The rest of the stream can't be trusted: answer, then close.
    if (parser_ && parser_->is_header_done()) {
      method_ = std::string(parser_->get().method_string());
      target_ = std::string(parser_->get().target());
    } else {
      method_ = target_ = "-";
    }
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

    // The handler blocks, so it runs on the worker pool, with no deadline:
    // its time is bounded by the stores' own time-outs. The session is handed
    // back to its context whole, so it is only ever released there.
    deadline_ = clock::time_point::max();
    asio::post(server_.workers, [self = shared_from_this(), route, request, keep_alive]() mutable {
      Answer answer = self->invoke(*route, request);
      auto& io = self->ctx_.io;
      asio::post(io, [self = std::move(self), answer = std::move(answer), keep_alive]() mutable {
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

  // Answers are HTTP/1.1 whatever the request's version; keep_alive() then
  // says what the request allowed.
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
    expire_in(limits_.write_timeout);
    bhttp::async_write(socket_, *res, [self = shared_from_this(), res](beast::error_code ec, std::size_t) {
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
    socket_.shutdown(tcp::socket::shutdown_send, ec);
    if (ec) return close();
    expire_in(LINGER_TIME);
    drain();
  }

  void drain() {
    buffer_.clear();
    socket_.async_read_some(buffer_.prepare(16384), [self = shared_from_this()](beast::error_code ec, std::size_t n) {
      self->drained_ += n;
      if (ec || self->drained_ > LINGER_BYTES) return self->close();
      self->drain();
    });
  }

  void close() {
    beast::error_code ec;
    socket_.shutdown(tcp::socket::shutdown_both, ec);
    socket_.close(ec);
    if (registered_) {
      ctx_.sessions.erase(pos_);
      registered_ = false;
    }
  }

  tcp::socket socket_;
  Context& ctx_;
  Server::Impl& server_;
  const ServerLimits limits_;
  beast::flat_buffer buffer_;
  std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
  std::list<Session*>::iterator pos_;
  bool registered_ = false;
  clock::time_point deadline_ = clock::time_point::max();
  std::string client_ = "-";
  std::string method_, target_;
  unsigned status_ = 0;
  clock::time_point started_;
  std::size_t drained_ = 0;
  bool idle_ = false;
};

}  // namespace

void Server::Impl::arm_sweep(Context& ctx) {
  ctx.sweep.expires_after(SWEEP_INTERVAL);
  ctx.sweep.async_wait([self = shared_from_this(), &ctx](beast::error_code ec) {
    if (ec) return;
    const auto now = clock::now();
    // check_deadline only cancels; sessions leave the list later, in their
    // own handlers, so iterating here is safe.
    for (Session* s : ctx.sessions) s->check_deadline(now);
    if (self->stopping && ctx.sessions.empty()) return;  // nothing left to watch
    self->arm_sweep(ctx);
  });
}

void Server::Impl::accept() {
  Context& ctx = contexts[next_context++ % contexts.size()];
  acceptor.async_accept(ctx.io, [self = shared_from_this(), &ctx](beast::error_code ec, tcp::socket socket) {
    if (self->stopping) return;
    if (ec) {
      // Out of descriptors and the like: keep serving the connections we
      // have, and try again shortly rather than spinning.
      if (ec == asio::error::operation_aborted) return;
      self->logger.error("accept failed: {}", ec.message());
      auto timer = std::make_shared<asio::steady_timer>(self->contexts[0].io, std::chrono::milliseconds(50));
      timer->async_wait([self, timer](beast::error_code) {
        if (!self->stopping) self->accept();
      });
      return;
    }
    auto session = std::make_shared<Session>(std::move(socket), ctx, *self);
    asio::post(ctx.io, [session] { session->start(); });
    self->accept();
  });
}

void Server::Impl::begin_stop() {
  if (stopping.exchange(true)) return;
  logger.info("Shutting down: finishing requests in progress");
  beast::error_code ec;
  acceptor.close(ec);
  signals.cancel(ec);
  for (Context& ctx : contexts)
    asio::post(ctx.io, [&ctx] {
      // stop() may close a session, which removes it from the list.
      std::vector<Session*> live(ctx.sessions.begin(), ctx.sessions.end());
      for (Session* s : live) s->stop();
    });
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
  // Each context's sweep keeps it running until shutdown has closed its
  // last connection.
  for (Context& ctx : impl->contexts) impl->arm_sweep(ctx);
  std::vector<std::thread> threads;
  for (std::size_t i = 1; i < impl->contexts.size(); ++i)
    threads.emplace_back([impl, i] { impl->contexts[i].io.run(); });
  impl->contexts[0].io.run();
  for (auto& t : threads) t.join();
  impl->workers.join();
}

void Server::stop() {
  auto impl = impl_;
  asio::post(impl->contexts[0].io, [impl] { impl->begin_stop(); });
}

}  // namespace unicorn::http
