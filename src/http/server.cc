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

#include <fcntl.h>
#include <malloc.h>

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
using beast::iequals;

// Time-outs are checked by one coarse sweep per context rather than a timer
// per operation: re-arming a timer on every read and write costs more than
// the rest of a small request.
constexpr auto SWEEP_INTERVAL = std::chrono::milliseconds(250);
constexpr auto LINGER_TIME = std::chrono::seconds(2);
constexpr std::size_t LINGER_BYTES = 4 * 1024 * 1024;
constexpr std::size_t DRAIN_BYTES = 8 * 1024;

// An absolute-form target (http://host/path?query, as sent to proxies) is
// routed by its path and query, as RFC 9112 3.2.2 asks of an origin server;
// one of another scheme (routed nowhere) loses only its userinfo, a password
// the access line must not show; any other target is taken as it stands.
std::string origin_form(std::string_view target) {
  if (target.empty() || target.front() == '/') return std::string(target);
  const auto sep = target.find("://");
  if (sep == std::string_view::npos) return std::string(target);
  const std::string_view scheme = target.substr(0, sep);
  const std::string_view rest = target.substr(sep + 3);
  const auto end = rest.find_first_of("/?#");
  if (!iequals(scheme, "http") && !iequals(scheme, "https")) {
    const auto at = rest.substr(0, end).rfind('@');
    if (at == std::string_view::npos) return std::string(target);
    return std::string(target.substr(0, sep + 3)) + std::string(rest.substr(at + 1));
  }
  if (end == std::string_view::npos) return "/";
  std::string path(rest.substr(end));
  if (path.front() != '/') path.insert(path.begin(), '/');
  return path;
}

// RFC 9112 3.2: a request with more than one Host, an HTTP/1.1 request with
// none, and a Host that is not host[:port] get 400.
bool host_is_valid(const bhttp::request<bhttp::string_body>& req) {
  auto [first, last] = req.equal_range(bhttp::field::host);
  if (first == last) return req.version() < 11;
  if (std::next(first) != last) return false;
  for (const char c : first->value()) {
    const bool ok = std::isalnum(static_cast<unsigned char>(c)) || std::string_view("-._~!$&'()*+,;=%:[]").find(c) !=
                                                                       std::string_view::npos;
    if (!ok) return false;
  }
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
        // SIGHUP (a closed terminal, an operator's kill -HUP) drains like
        // SIGTERM rather than ending the process mid-request.
        signals(contexts[0].io),
        admit_limit(options.worker_threads + options.limits.max_waiting) {
    if (options.handle_signals) {
      signals.add(SIGINT);
      signals.add(SIGTERM);
      signals.add(SIGHUP);
    }
  }

  void accept();
  void begin_stop();
  void arm_sweep(Context& ctx);

  // A request of a blocking route takes one of admit_limit places from its
  // head until its handler returns: reading its body and queued ("waiting"),
  // then on a worker ("in flight"). False when every place is taken.
  bool admit() {
    std::size_t n = admitted.load();
    do {
      if (n >= admit_limit) {
        trim_due = true;
        return false;
      }
    } while (!admitted.compare_exchange_weak(n, n + 1));
    ++waiting;
    return true;
  }
  void begin_work() {
    --waiting;
    ++in_flight;
  }
  void release(bool running) {
    --(running ? in_flight : waiting);
    // After a burst that reached the bound, the last one out hands the
    // heaps' free pages back to the system (once per burst, on a worker).
    if (--admitted == 0 && trim_due.exchange(false)) asio::post(workers, [] { malloc_trim(0); });
  }

  const RouteTable& app;
  spdlog::logger& logger;
  const ServerOptions options;
  std::vector<Context> contexts;
  std::size_t next_context = 0;  // used only on the accepting context
  asio::thread_pool workers;
  tcp::acceptor acceptor;
  asio::signal_set signals;
  std::atomic<bool> stopping{false};
  const std::size_t admit_limit;
  std::atomic<std::size_t> admitted{0}, waiting{0}, in_flight{0};
  std::atomic<bool> trim_due{false};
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

  ~Session() { release_place(); }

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
    method_ = target_ = "-";
    head_ = false;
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
    method_ = std::string(req.method_string());
    target_ = origin_form(req.target());
    head_ = req.method() == bhttp::verb::head;
    // A transfer coding that doesn't end in chunked leaves the body's end
    // unknown; reading on would take the body for the next request.
    if (req.find(bhttp::field::transfer_encoding) != req.end() && !req.chunked())
      return on_read_error(bhttp::error::bad_transfer_encoding);
    if (!host_is_valid(req)) return on_read_error(bhttp::error::bad_field);
    // A request that will need a worker is admitted now, before its body is
    // read, or refused at once: a queue (and the bodies it holds) must not
    // grow while a store stalls. Its place is kept until the handler returns.
    Answer unused;
    const Route* route = server_.app.match(Request{req.method(), target_, {}, {}}, unused);
    if (route && route->blocking) {
      if (!server_.admit()) return refuse_busy();
      place_ = Place::waiting;
    }
    if (parser_->is_done()) return on_request();
    // HTTP/1.0 clients don't know 100 Continue; they send the body anyway.
    if (auto it = req.find(bhttp::field::expect);
        it != req.end() && req.version() >= 11 && iequals(it->value(), "100-continue")) {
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
    release_place();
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
    write_answer(std::move(answer), false);
  }

  // 503 with Retry-After, so that a load balancer tries another instance.
  // The body is never read; unless none was declared, the connection closes.
  void refuse_busy() {
    Answer answer = error_answer(bhttp::status::service_unavailable, "Service Unavailable");
    answer.fields.emplace_back(bhttp::field::retry_after, "1");
    write_answer(std::move(answer), parser_->get().keep_alive() && parser_->is_done());
  }

  void on_request() {
    auto& req = parser_->get();
    const bool keep_alive = req.keep_alive();
    Request request{req.method(), target_, {}, req.body(), req.has_content_length() || req.chunked()};
    if (auto it = req.find(bhttp::field::content_type); it != req.end()) request.content_type = it->value();
    for (auto [it, last] = req.equal_range(bhttp::field::content_encoding); it != last; ++it) {
      if (!content_encoding_.empty()) content_encoding_ += ", ";
      content_encoding_ += it->value();
    }
    request.content_encoding = content_encoding_;

    Answer answer;
    const Route* route = server_.app.match(request, answer);
    if (!route) return write_answer(std::move(answer), keep_alive);
    if (!route->blocking) return write_answer(invoke(*route, request), keep_alive);

    // The handler blocks, so it runs on the worker pool, with no deadline:
    // its time is bounded by the stores' own time-outs. The session is handed
    // back to its context whole, so it is only ever released there.
    deadline_ = clock::time_point::max();
    asio::post(server_.workers, [self = shared_from_this(), route, request, keep_alive]() mutable {
      // The session is parked while its handler runs: only this thread
      // touches it until the answer is posted back.
      self->server_.begin_work();
      self->place_ = Place::running;
      Answer answer = self->invoke(*route, request);
      // The body is no longer needed; free it before the place, so that the
      // bodies held never outnumber the places.
      std::string().swap(self->parser_->get().body());
      self->release_place();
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
  // An answer to HEAD is the same head, Content-Length included, without the
  // body (RFC 9110 9.3.2), whatever its status.
  void write_answer(Answer answer, bool keep_alive) {
    auto res = std::make_shared<bhttp::response<bhttp::string_body>>(answer.status, 11);
    res->set(bhttp::field::server, "unicorn-service");
    if (!answer.body.empty())
      res->set(bhttp::field::content_type, answer.content_type.empty() ? "application/json" : answer.content_type);
    if (!answer.allow.empty()) res->set(bhttp::field::allow, answer.allow);
    if (!answer.location.empty()) res->set(bhttp::field::location, answer.location);
    for (auto& [name, value] : answer.fields) res->set(name, std::move(value));
    res->body() = std::move(answer.body);
    res->keep_alive(keep_alive && !server_.stopping);
    res->prepare_payload();
    status_ = res->result_int();
    expire_in(limits_.write_timeout);
    auto sr = std::make_shared<bhttp::response_serializer<bhttp::string_body>>(*res);
    auto done = [self = shared_from_this(), res, sr](beast::error_code ec, std::size_t) {
      self->log_access();
      if (ec) return self->close();
      if (!res->keep_alive()) return self->linger_close();
      self->parser_.reset();
      self->content_encoding_.clear();
      self->read_next();
    };
    if (head_)
      bhttp::async_write_header(socket_, *sr, std::move(done));
    else
      bhttp::async_write(socket_, *sr, std::move(done));
  }

  void release_place() {
    if (place_ == Place::none) return;
    server_.release(place_ == Place::running);
    place_ = Place::none;
  }

  void log_access() {
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(clock::now() - started_).count();
    std::string_view path = target_;
    path = path.substr(0, path.find('?'));
    server_.logger.info("{} \"{} {}\" {} {}.{:03}ms", client_, printable(method_), printable(path), status_,
                        us / 1000, us % 1000);
    if (server_.options.observer) server_.options.observer->answered(path, status_, std::chrono::microseconds(us));
  }

  // Half-close, then read and drop what the client still sends for a short
  // while, so that the answer isn't destroyed by a reset on a socket with
  // unread data.
  void linger_close() {
    beast::error_code ec;
    socket_.shutdown(tcp::socket::shutdown_send, ec);
    if (ec) return close();
    expire_in(LINGER_TIME);
    // Many connections may linger at once (a burst answered 503): each keeps
    // only a small buffer for what it drops.
    buffer_.clear();
    buffer_.shrink_to_fit();
    drain();
  }

  void drain() {
    buffer_.clear();
    socket_.async_read_some(buffer_.prepare(DRAIN_BYTES), [self = shared_from_this()](beast::error_code ec, std::size_t n) {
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
  // Room for a head at its limit and a read beyond it; a body passes through
  // it in pieces, so what one connection holds besides its body stays small.
  beast::flat_buffer buffer_{limits_.header_limit + 16 * 1024};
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
  bool head_ = false;
  std::string content_encoding_;
  enum class Place { none, waiting, running } place_ = Place::none;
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
    ::fcntl(socket.native_handle(), F_SETFD, FD_CLOEXEC);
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
  ::fcntl(impl_->acceptor.native_handle(), F_SETFD, FD_CLOEXEC);
  impl_->acceptor.set_option(asio::socket_base::reuse_address(true));
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen(asio::socket_base::max_listen_connections);
}

void Server::run() {
  auto impl = impl_;
  if (impl->options.handle_signals)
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

std::size_t Server::requests_in_flight() const { return impl_->in_flight.load(std::memory_order_relaxed); }

std::size_t Server::requests_waiting() const { return impl_->waiting.load(std::memory_order_relaxed); }

}  // namespace unicorn::http
