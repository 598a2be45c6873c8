#include "http/server.h"

#include <spdlog/logger.h>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <fcntl.h>
#include <fmt/compile.h>
#include <malloc.h>
#include <systemd/sd-daemon.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <iterator>
#include <list>
#include <memory_resource>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "http/request_rules.h"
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
constexpr std::size_t DRAIN_BYTES = 8 * 1024;
// An answer this small is kept per connection for the same answer again.
constexpr std::size_t KEPT_ANSWER_BYTES = 1024;
// Room for a request head's target and fields (a handful of them) in the
// connection itself.
constexpr std::size_t HEAD_BYTES = 512;
// The first read of a request once its connection is readable: a usual head
// fits; a larger one doubles the buffer as it comes. A connection that sent a
// byte and stalls holds no more than this.
constexpr std::size_t FIRST_READ_BYTES = 1024;
// How often, at most, the server says that it closes connections beyond its
// ceiling.
constexpr auto REFUSAL_NOTE_INTERVAL = std::chrono::seconds(10);

// Bytes held at once, shared by every connection of a server: of request
// bodies, and of what reading requests takes (read buffers, parsed heads).
// Thread-safe.
class BodyBudget {
 public:
  explicit BodyBudget(std::size_t limit) : limit_(limit) {}
  bool take(std::size_t n) noexcept {
    std::size_t used = used_.load();
    do {
      if (n > limit_ - used) return false;
    } while (!used_.compare_exchange_weak(used, used + n));
    return true;
  }
  void give(std::size_t n) noexcept { used_ -= n; }

 private:
  const std::size_t limit_;
  std::atomic<std::size_t> used_{0};
};

// The memory of a connection's read buffer, charged to its server's budget
// for reading. Past it an allocation is refused with std::length_error, which
// Beast's reads give as error::buffer_overflow.
template <class T>
struct BudgetedAllocator {
  using value_type = T;
  BodyBudget* budget;

  explicit BudgetedAllocator(BodyBudget& b) noexcept : budget(&b) {}
  template <class U>
  BudgetedAllocator(const BudgetedAllocator<U>& other) noexcept : budget(other.budget) {}  // NOLINT: rebinding

  T* allocate(std::size_t n) {
    if (!budget->take(n * sizeof(T))) throw std::length_error("the read buffers' budget is spent");
    try {
      return std::allocator<T>().allocate(n);
    } catch (...) {
      budget->give(n * sizeof(T));
      throw;
    }
  }
  void deallocate(T* p, std::size_t n) noexcept {
    std::allocator<T>().deallocate(p, n);
    budget->give(n * sizeof(T));
  }
  friend bool operator==(const BudgetedAllocator& a, const BudgetedAllocator& b) { return a.budget == b.budget; }
};
using ReadBuffer = beast::basic_flat_buffer<BudgetedAllocator<char>>;

// Refused memory of the budget for reading.
struct ReadBudgetSpent : std::bad_alloc {
  const char* what() const noexcept override { return "the budget for reading requests is spent"; }
};

// The heap behind the heads' memory, charged to the same budget; past it an
// allocation throws ReadBudgetSpent. Thread-safe.
class BudgetedResource final : public std::pmr::memory_resource {
 public:
  explicit BudgetedResource(BodyBudget& budget) : budget_(budget) {}

 private:
  void* do_allocate(std::size_t n, std::size_t align) override {
    if (!budget_.take(n)) throw ReadBudgetSpent();
    try {
      return std::pmr::new_delete_resource()->allocate(n, align);
    } catch (...) {
      budget_.give(n);
      throw;
    }
  }
  void do_deallocate(void* p, std::size_t n, std::size_t align) override {
    std::pmr::new_delete_resource()->deallocate(p, n, align);
    budget_.give(n);
  }
  bool do_is_equal(const std::pmr::memory_resource& other) const noexcept override { return this == &other; }

  BodyBudget& budget_;
};

// A request body as it is read: kept in `text`, each byte charged to a
// budget, when its route reads it; otherwise dropped as it arrives. Either
// way `received` counts it. What was charged is given back when the body is
// freed or destroyed.
struct RequestBody {
  std::string text;
  BodyBudget* budget = nullptr;  // null: dropped
  std::size_t charged = 0;
  std::size_t received = 0;

  RequestBody() = default;
  RequestBody(const RequestBody&) = delete;
  RequestBody& operator=(const RequestBody&) = delete;
  ~RequestBody() { free(); }

  void free() noexcept {
    std::string().swap(text);
    if (budget && charged) budget->give(charged);
    charged = 0;
  }
};

struct budgeted_body {
  using value_type = RequestBody;

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(bhttp::header<isRequest, Fields>&, value_type& body) : body_(body) {}

    // NOLINTNEXTLINE(readability-convert-member-functions-to-static): a member of Beast's BodyReader
    void init(const boost::optional<std::uint64_t>&, beast::error_code& ec) { ec = {}; }

    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, beast::error_code& ec) {
      const std::size_t n = beast::buffer_bytes(buffers);
      body_.received += n;
      ec = {};
      if (!body_.budget) return n;
      if (!body_.budget->take(n)) {
        ec = asio::error::no_buffer_space;
        return 0;
      }
      body_.charged += n;
      for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it)
        body_.text.append(static_cast<const char*>(asio::const_buffer(*it).data()), asio::const_buffer(*it).size());
      return n;
    }

    // NOLINTNEXTLINE(readability-convert-member-functions-to-static): a member of Beast's BodyReader
    void finish(beast::error_code& ec) { ec = {}; }

   private:
    value_type& body_;
  };
};

// A request's head (its target and fields) is kept in memory of its
// connection's, given back whole when the next request starts.
using FieldAllocator = std::pmr::polymorphic_allocator<char>;
using Parser = bhttp::request_parser<budgeted_body, FieldAllocator>;

// Runs `io` until it has no more work; an exception a handler lets escape is
// logged and the context goes on, rather than ending the process. The
// handler it came from is gone: `recover` then re-arms what that may have
// been (the accept loop, the sweep).
void run_context(asio::io_context& io, spdlog::logger& logger, const std::function<void()>& recover = {}) {
  for (;;) {
    try {
      io.run();
      return;
    } catch (const std::exception& e) {
      logger.error("unexpected error in the server: {}", printable(e.what()));
    } catch (...) {
      logger.error("unexpected error in the server");
    }
    try {
      if (recover) recover();
    } catch (const std::exception& e) {
      logger.error("unexpected error in the server: {}", printable(e.what()));
    }
  }
}

class Session;

// One I/O thread's share of the server: a single-threaded context, the
// connections living on it, and the sweep that enforces their deadlines.
// Everything here but `starting` is touched only from that context's thread.
struct Context {
  asio::io_context io{1};
  asio::steady_timer sweep{io};
  // Registered while open. A session that ends without closing (an exception
  // escaped one of its handlers) leaves an expired entry, which the sweep
  // drops: nothing here keeps a session alive or outlives it.
  std::list<std::weak_ptr<Session>> sessions;
  // Accepted on the accepting context, not yet registered here: the sweep
  // must not stop watching while one is on its way.
  std::atomic<std::size_t> starting{0};
  // A token the pending sweep's handler holds: expired once that handler has
  // run, or was destroyed without running (an exception escaped the
  // operation that would have called it). Likewise Impl::accept_pending.
  std::weak_ptr<char> sweep_pending;
};

// One unit of a shared count, held from construction until destruction, so
// that the count is lowered whichever way its holder ends (it threw, or a
// handler holding it was destroyed without running). Context::starting from
// the accept until the session is registered; Impl::connections for the
// life of a session.
class CountHold {
 public:
  explicit CountHold(std::atomic<std::size_t>& count) : count_(&count) { ++*count_; }
  CountHold(CountHold&& other) noexcept : count_(std::exchange(other.count_, nullptr)) {}
  CountHold(const CountHold&) = delete;
  CountHold& operator=(const CountHold&) = delete;
  CountHold& operator=(CountHold&&) = delete;
  ~CountHold() {
    if (count_) --*count_;
  }

 private:
  std::atomic<std::size_t>* count_;
};

}  // namespace

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  Impl(const RouteTable& app, spdlog::logger& logger, const ServerOptions& options)
      : app(app),
        logger(logger),
        options(options),
        contexts(std::max(1u, options.io_threads)),
        work_guard(workers.get_executor()),
        acceptor(contexts[0].io),
        // SIGHUP (a closed terminal, an operator's kill -HUP) drains like
        // SIGTERM rather than ending the process mid-request.
        signals(contexts[0].io),
        admit_limit(options.worker_threads + options.limits.max_waiting),
        body_budget(options.limits.body_budget),
        read_budget(options.limits.read_budget),
        head_heap(read_budget) {
    if (options.handle_signals) {
      signals.add(SIGINT);
      signals.add(SIGTERM);
      signals.add(SIGHUP);
    }
  }

  void accept();
  // After an exception escaped a handler on contexts[i]: re-arms its sweep,
  // and on the accepting context the accept loop, when that handler was theirs.
  void recover(std::size_t i);
  // Closes a connection accepted beyond limits.max_connections.
  void refuse_connection(tcp::socket& socket);
  void begin_stop();
  void arm_sweep(Context& ctx);

  // The worker threads and the I/O threads of contexts 1..n-1, all before
  // the port is opened. The I/O threads wait on their guards until run().
  void start_threads() {
    try {
      for (unsigned i = 0; i < std::max(1u, options.worker_threads); ++i)
        worker_pool.push_back(start_thread([this] { run_context(workers, this->logger); }));
      for (std::size_t i = 1; i < contexts.size(); ++i) {
        io_guards.emplace_back(contexts[i].io.get_executor());
        io_threads.push_back(
            start_thread([this, i] { run_context(contexts[i].io, this->logger, [this, i] { recover(i); }); }));
      }
    } catch (...) {
      join_threads();
      throw;
    }
  }

  // Lets every thread finish what it has and waits for it. Idempotent.
  // The I/O threads first: until the last of them is done, a connection may
  // still hand a request to the pool (one that came on an idle connection
  // within the shutdown grace), so the workers are let go only then: the
  // pool outlives every request handed to it, and no context waits for an
  // answer that nobody will make.
  void join_threads() noexcept {
    io_guards.clear();
    for (auto& t : io_threads)
      if (t.joinable()) t.join();
    io_threads.clear();
    work_guard.reset();
    for (auto& t : worker_pool)
      if (t.joinable()) t.join();
    worker_pool.clear();
  }

  // A blocking request takes one of admit_limit places once its body is
  // whole, until its handler returns: queued ("waiting"), then on a worker
  // ("in flight"). False when every place is taken.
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
  bool full() {
    if (admitted.load() < admit_limit) return false;
    trim_due = true;
    return true;
  }
  void begin_work() {
    --waiting;
    ++in_flight;
  }
  void release(bool running) noexcept {
    --(running ? in_flight : waiting);
    // After a burst that reached a bound, the last one out hands the heaps'
    // free pages back to the system (once per burst, on a worker). Only a
    // saving: a failure to post it is no failure of the request.
    if (--admitted == 0 && trim_due.exchange(false)) {
      try {
        asio::post(workers, [] { malloc_trim(0); });
      } catch (...) {
      }
    }
  }

  const RouteTable& app;
  spdlog::logger& logger;
  const ServerOptions options;
  std::vector<Context> contexts;
  std::size_t next_context = 0;  // used only on the accepting context
  asio::io_context workers;
  asio::executor_work_guard<asio::io_context::executor_type> work_guard;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> io_guards;
  std::vector<std::thread> worker_pool, io_threads;
  tcp::acceptor acceptor;
  asio::signal_set signals;
  std::atomic<bool> stopping{false};
  const std::size_t admit_limit;
  std::atomic<std::size_t> admitted{0}, waiting{0}, in_flight{0};
  std::atomic<bool> trim_due{false};
  BodyBudget body_budget;
  BodyBudget read_budget;
  BudgetedResource head_heap;  // behind every session's head memory
  // Sessions alive, on every context; raised only on the accepting context.
  std::atomic<std::size_t> connections{0};
  // Connections closed at accept for the ceiling, and when that was last
  // logged; used only on the accepting context.
  std::size_t refused_connections = 0;
  clock::time_point refusal_logged_at{};
  std::weak_ptr<char> accept_pending;  // used only on the accepting context
};

namespace {

// One connection: reads a request, answers it (on the worker pool when its
// handler blocks), and repeats while the connection is kept alive. All its
// I/O runs on its context's one thread.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket&& socket, Context& ctx, Server::Impl& server)
      : open_(server.connections),
        socket_(std::move(socket)),
        ctx_(ctx),
        server_(server),
        limits_(server.options.limits) {
    beast::error_code ec;
    auto ep = socket_.remote_endpoint(ec);
    if (!ec) client_ = ep.address().to_string() + ":" + std::to_string(ep.port());
    socket_.set_option(tcp::no_delay(true), ec);
  }

  ~Session() { release_place(); }

  // Runs on the session's context.
  void start() {
    pos_ = ctx_.sessions.insert(ctx_.sessions.end(), weak_from_this());
    registered_ = true;
    read_next();
  }

  // Called by the sweep, on the session's context. A body that falls behind
  // the minimum rate is cut like one past the request's deadline.
  void check_deadline(clock::time_point now) {
    if (now < deadline_ && !(reading_body_ && now > body_deadline())) return;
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

  clock::time_point body_deadline() const {
    const auto rate = std::max<std::size_t>(1, limits_.body_min_rate);
    return body_started_ + limits_.body_grace + std::chrono::seconds(parser_->get().body().received / rate);
  }

  // An idle connection posts no read: it waits until the socket is readable,
  // keeping at most the first read's room (a grown buffer went with its head).
  void read_next() {
    if (buffer_.size() > 0) return begin_request();
    idle_ = true;
    expire_in(server_.stopping ? limits_.shutdown_idle_grace : limits_.idle_timeout);
    buffer_.clear();
    shrink_read_buffer();
    socket_.async_wait(tcp::socket::wait_read, beast::bind_front_handler(&Session::on_readable, shared_from_this()));
  }

  void on_readable(beast::error_code ec) {
    if (ec) return close();  // idle time-out, or shutdown
    ReadBuffer::mutable_buffers_type room;
    try {
      room = buffer_.prepare(FIRST_READ_BYTES);
    } catch (const std::length_error&) {
      return refuse_for_reads();
    }
    socket_.async_read_some(room, beast::bind_front_handler(&Session::on_first_bytes, shared_from_this()));
  }

  // Every connection's read buffers together are at their budget: 503, then
  // close (what was not read can't be framed).
  void refuse_for_reads() {
    server_.trim_due = true;
    Answer answer = error_answer(bhttp::status::service_unavailable, "Service Unavailable");
    answer.fields.emplace_back(bhttp::field::retry_after, "1");
    write_answer(std::move(answer), false);
  }

  void on_first_bytes(beast::error_code ec, std::size_t n) {
    idle_ = false;
    if (ec) return close();  // peer closed, idle time-out, or shutdown
    buffer_.commit(n);
    begin_request();
  }

  // The answer is made: the head (parser, fields) and an empty read buffer go
  // back before it is written, so that a client slow to read its answer
  // holds only the answer.
  void release_head() {
    parser_.reset();
    head_memory_.release();
    std::string().swap(content_encoding_);
    shrink_read_buffer();
  }

  // An empty read buffer that grew past the first read's room is freed; a
  // smaller one is kept for the next request, which then takes no memory.
  void shrink_read_buffer() {
    if (buffer_.size() == 0 && buffer_.capacity() > FIRST_READ_BYTES) buffer_.shrink_to_fit();
  }

  // The exchange is over: with the texts of its access line, everything it
  // took goes back, so that a connection between requests holds only the
  // fixed part of a session (and a small answer kept for the next one).
  void end_exchange() {
    release_head();
    std::string().swap(method_);
    std::string().swap(target_);
  }

  void begin_request() {
    started_ = clock::now();
    method_ = target_ = "-";
    head_ = false;
    close_after_ = false;
    deadline_ = started_ + limits_.request_timeout;
    parser_.reset();
    head_memory_.release();
    parser_.emplace(std::piecewise_construct, std::make_tuple(), std::make_tuple(FieldAllocator(&head_memory_)));
    parser_->body_limit(limits_.body_limit);
    parser_->header_limit(limits_.header_limit);
    read_head();
  }

  // Beast's async_read_header, with the parse here: a head whose fields would
  // pass the budget for reading is refused with an answer.
  void read_head() {
    if (buffer_.size() > 0) {
      beast::error_code ec;
      try {
        buffer_.consume(parser_->put(buffer_.data(), ec));
      } catch (const ReadBudgetSpent&) {
        return refuse_for_reads();
      }
      if (ec != bhttp::error::need_more) return on_header(ec, 0);
    }
    const std::size_t size = beast::read_size(buffer_, 65536);
    if (size == 0) return on_header(bhttp::error::buffer_overflow, 0);
    ReadBuffer::mutable_buffers_type room;
    try {
      room = buffer_.prepare(size);
    } catch (const std::length_error&) {
      return refuse_for_reads();
    }
    socket_.async_read_some(room, [self = shared_from_this()](beast::error_code ec, std::size_t n) {
      self->buffer_.commit(n);
      if (ec == asio::error::eof) {
        if (!self->parser_->got_some()) return self->on_header(bhttp::error::end_of_stream, 0);
        beast::error_code eof;
        self->parser_->put_eof(eof);
        return self->on_header(eof ? eof : bhttp::error::partial_message, 0);
      }
      if (ec) return self->on_header(ec, 0);
      self->read_head();
    });
  }

  void on_header(beast::error_code ec, std::size_t) {
    if (ec) return on_read_error(ec);
    auto& req = parser_->get();
    method_ = std::string(req.method_string());
    target_ = origin_form(req.target());
    head_ = req.method() == bhttp::verb::head;
    if (auto fault = transfer_coding_fault(req)) {
      write_answer(error_answer(*fault, bhttp::obsolete_reason(*fault)), false);
      return;
    }
    close_after_ = closes_after_answer(req);
    if (!host_is_valid(req)) return on_read_error(bhttp::error::bad_field);
    // Only a route that needs a worker is given its body, charged to the
    // server's budget; any other request's body is dropped as it arrives.
    // While every place is taken, such a request is refused at once, before
    // its body is read: nothing grows while a store stalls. A request still
    // sending its body holds no place; it takes one once the body is whole.
    Answer unused;
    const Route* route = server_.app.match(Request{req.method(), target_, {}, {}}, unused);
    if (route && route->blocking) {
      if (server_.full()) return refuse_busy();
      req.body().budget = &server_.body_budget;
    }
    if (parser_->is_done()) return on_request();
    // HTTP/1.0 clients don't know 100 Continue; they send the body anyway.
    if (expects_continue(req)) {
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
    reading_body_ = true;
    body_started_ = clock::now();
    bhttp::async_read(socket_, buffer_, *parser_, beast::bind_front_handler(&Session::on_body, shared_from_this()));
  }

  void on_body(beast::error_code ec, std::size_t) {
    const bool timed_out = reading_body_ && ec == asio::error::operation_aborted;
    reading_body_ = false;
    if (timed_out) {
      // A body too slow or past the request's deadline: say so, then close.
      parser_->get().body().free();
      return write_answer(error_answer(bhttp::status::request_timeout, "Request Timeout"), false);
    }
    if (ec == asio::error::no_buffer_space) {
      // Past the bytes of bodies the server holds at once.
      parser_->get().body().free();
      server_.trim_due = true;
      return refuse_busy();
    }
    if (ec) return on_read_error(ec);
    on_request();
  }

  void on_read_error(beast::error_code ec) {
    release_place();
    if (parser_) parser_->get().body().free();
    // The budget for reading is spent (or a body's piece found no room).
    if (ec == bhttp::error::buffer_overflow) return refuse_for_reads();
    // The peer went away, or the sweep cancelled a request that took too long.
    if (ec == bhttp::error::end_of_stream || ec == asio::error::operation_aborted ||
        ec == asio::error::connection_reset || ec == asio::error::eof || ec == bhttp::error::partial_message)
      return close();
    // A head refused before it was read whole may still be a HEAD's, whose
    // answer has no body: the method is known once the request line was
    // parsed, or from the first bytes when the line itself is too long.
    if (!head_) {
      const auto data = buffer_.cdata();
      const std::string_view bytes(static_cast<const char*>(data.data()), data.size());
      head_ = (parser_ && parser_->get().method() == bhttp::verb::head) || starts_head_request(bytes);
    }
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

  bool keep_alive() const { return parser_->get().keep_alive() && !close_after_; }

  // 503 with Retry-After, so that a load balancer tries another instance.
  // Unless the body was read whole (or none was declared), the connection
  // closes: what is left of it would be taken for the next request.
  void refuse_busy() {
    Answer answer = error_answer(bhttp::status::service_unavailable, "Service Unavailable");
    answer.fields.emplace_back(bhttp::field::retry_after, "1");
    write_answer(std::move(answer), keep_alive() && parser_->is_done());
  }

  void on_request() {
    auto& req = parser_->get();
    const bool keep_alive = this->keep_alive();
    Request request{req.method(), target_, {}, req.body().text, req.has_content_length() || req.chunked()};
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
    // The body is whole: only now does the request take a place.
    if (!server_.admit()) {
      req.body().free();
      return refuse_busy();
    }
    place_ = Place::waiting;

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
      // The body is no longer needed; free it (and its share of the budget)
      // before the place.
      self->parser_->get().body().free();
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
    } catch (...) {
      server_.logger.error("handler failed");
    }
    return error_answer(bhttp::status::internal_server_error, "Internal Server Error");
  }

  // Answers are HTTP/1.1 whatever the request's version; keep_alive() then
  // says what the request allowed.
  // An answer to HEAD is the same head, Content-Length included, without the
  // body (RFC 9110 9.3.2), whatever its status.
  // The answer is written from one buffer in one call. A small one is kept
  // with what it was made from: the same answer again on this connection (a
  // health check, a recording that went through) is written from those bytes
  // without building the message again.
  void write_answer(Answer answer, bool keep_alive) {
    keep_alive = keep_alive && !server_.stopping;
    status_ = static_cast<unsigned>(answer.status);
    if (!(written_ && written_->head == head_ && written_->asked_keep_alive == keep_alive &&
          written_->answer == answer)) {
      if (!serialize(std::move(answer), keep_alive)) return close();
    }
    release_head();
    expire_in(limits_.write_timeout);
    asio::async_write(socket_, asio::buffer(out_), [self = shared_from_this()](beast::error_code ec, std::size_t) {
      self->log_access();
      const bool keeps_alive = self->out_keeps_alive_;
      if (!self->written_) std::string().swap(self->out_);
      if (ec) return self->close();
      if (!keeps_alive) return self->linger_close();
      self->end_exchange();
      self->read_next();
    });
  }

  // The answer's bytes into out_, as Beast writes them.
  bool serialize(Answer answer, bool keep_alive) {
    bhttp::response<bhttp::string_body> res(answer.status, 11);
    res.set(bhttp::field::server, "unicorn-service");
    if (!answer.body.empty())
      res.set(bhttp::field::content_type, answer.content_type.empty() ? "application/json" : answer.content_type);
    if (!answer.allow.empty()) res.set(bhttp::field::allow, answer.allow);
    if (!answer.location.empty()) res.set(bhttp::field::location, answer.location);
    for (const auto& [name, value] : answer.fields) res.set(name, value);
    res.body() = answer.body;
    res.keep_alive(keep_alive);
    res.prepare_payload();
    out_keeps_alive_ = res.keep_alive();
    bhttp::response_serializer<bhttp::string_body> sr(res);
    sr.split(head_);
    out_.clear();
    beast::error_code ec;
    do {
      sr.next(ec, [&](beast::error_code&, const auto& buffers) {
        for (const auto b : beast::buffers_range_ref(buffers))
          out_.append(static_cast<const char*>(b.data()), b.size());
        sr.consume(beast::buffer_bytes(buffers));
      });
    } while (!ec && !(head_ ? sr.is_header_done() : sr.is_done()));
    written_.reset();
    if (ec) {
      std::string().swap(out_);
      server_.logger.error("cannot serialise an answer: {}", ec.message());
      return false;
    }
    if (out_.size() <= KEPT_ANSWER_BYTES) written_.emplace(Written{std::move(answer), keep_alive, head_});
    return true;
  }

  void release_place() noexcept {
    if (place_ == Place::none) return;
    server_.release(place_ == Place::running);
    place_ = Place::none;
  }
  void log_access() {
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(clock::now() - started_).count();
    std::string_view path = target_;
    path = path.substr(0, path.find('?'));
    if (server_.logger.should_log(spdlog::level::info)) {
      // The caller's request line (method and path, neither of which holds a
      // blank) is one text from outside: cut to MAX_OUTSIDE_TEXT bytes with
      // the cut's marker (which holds blanks, so no caller can forge it),
      // then escaped. The line stays under 4.3 KiB whatever was sent.
      std::string request_line = method_;
      request_line += ' ';
      request_line += path;
      // The format is parsed when this is compiled, not for every line.
      fmt::memory_buffer line;
      fmt::format_to(std::back_inserter(line), FMT_COMPILE("{} \"{}\" {} {}.{:03}ms"), client_,
                     printable(bounded_text(request_line)), status_, us / 1000, us % 1000);
      server_.logger.log(spdlog::level::info, spdlog::string_view_t(line.data(), line.size()));
    }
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
    end_exchange();
    buffer_.clear();
    buffer_.shrink_to_fit();
    written_.reset();
    std::string().swap(out_);
    drain();
  }

  void drain() {
    buffer_.clear();
    ReadBuffer::mutable_buffers_type room;
    try {
      room = buffer_.prepare(DRAIN_BYTES);
    } catch (const std::length_error&) {
      return close();
    }
    socket_.async_read_some(room, [self = shared_from_this()](beast::error_code ec, std::size_t n) {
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

  CountHold open_;  // of Impl::connections
  tcp::socket socket_;
  Context& ctx_;
  Server::Impl& server_;
  const ServerLimits limits_;
  // Room for a head at its limit and a read beyond it; a body passes through
  // it in pieces, so what one connection holds besides its body stays small.
  ReadBuffer buffer_{limits_.header_limit + 16 * 1024, BudgetedAllocator<char>(server_.read_budget)};
  // The parser's head memory: a usual head fits in the first bytes, a larger
  // one takes more from the heap until the next request. Declared before the
  // parser, so it outlives it.
  alignas(std::max_align_t) std::byte head_bytes_[HEAD_BYTES];
  std::pmr::monotonic_buffer_resource head_memory_{head_bytes_, sizeof head_bytes_, &server_.head_heap};
  std::optional<Parser> parser_;
  std::list<std::weak_ptr<Session>>::iterator pos_;
  bool registered_ = false;
  clock::time_point deadline_ = clock::time_point::max();
  std::string client_ = "-";
  std::string method_, target_;
  unsigned status_ = 0;
  clock::time_point started_;
  std::size_t drained_ = 0;
  bool idle_ = false;
  bool head_ = false;
  bool close_after_ = false;
  bool reading_body_ = false;
  clock::time_point body_started_;
  std::string content_encoding_;
  // The bytes of the answer being (or last) written, and what they were made
  // from while they are kept for the next answer.
  struct Written {
    Answer answer;
    bool asked_keep_alive;
    bool head;
  };
  std::optional<Written> written_;
  std::string out_;
  bool out_keeps_alive_ = false;
  enum class Place { none, waiting, running } place_ = Place::none;
};

}  // namespace

void Server::Impl::recover(std::size_t i) {
  Context& ctx = contexts[i];
  if (ctx.sweep_pending.expired() && !(stopping && ctx.sessions.empty() && ctx.starting == 0)) arm_sweep(ctx);
  if (i == 0 && accept_pending.expired() && !stopping) accept();
}

void Server::Impl::arm_sweep(Context& ctx) {
  auto token = std::make_shared<char>();
  ctx.sweep_pending = token;
  ctx.sweep.expires_after(SWEEP_INTERVAL);
  ctx.sweep.async_wait([self = shared_from_this(), &ctx, token](beast::error_code ec) {
    if (ec) return;
    const auto now = clock::now();
    // check_deadline only cancels; sessions leave the list later, in their
    // own handlers, so iterating here is safe.
    for (auto it = ctx.sessions.begin(); it != ctx.sessions.end();) {
      if (auto s = it->lock()) {
        s->check_deadline(now);
        ++it;
      } else {
        it = ctx.sessions.erase(it);
      }
    }
    // Nothing left to watch: none open, none accepted on its way here.
    if (self->stopping && ctx.sessions.empty() && ctx.starting == 0) return;
    self->arm_sweep(ctx);
  });
}

void Server::Impl::accept() {
  Context& ctx = contexts[next_context++ % contexts.size()];
  auto token = std::make_shared<char>();
  accept_pending = token;
  acceptor.async_accept(
      ctx.io, [self = shared_from_this(), &ctx, token](beast::error_code ec, tcp::socket socket) mutable {
        if (self->stopping) return;
        if (ec) {
          // Out of descriptors and the like: keep serving the connections we
          // have, and try again shortly rather than spinning.
          if (ec == asio::error::operation_aborted) return;
          self->logger.error("accept failed: {}", ec.message());
          auto timer = std::make_shared<asio::steady_timer>(self->contexts[0].io, std::chrono::milliseconds(50));
          timer->async_wait([self, timer, token = std::move(token)](beast::error_code) {
            if (!self->stopping) self->accept();
          });
          return;
        }
        ::fcntl(socket.native_handle(), F_SETFD, FD_CLOEXEC);
        if (self->connections.load() >= self->options.limits.max_connections) {
          self->refuse_connection(socket);
          return self->accept();
        }
        // Counted from here, before the stop can be seen on its context (both
        // run on this one), so that its sweep keeps going until it is registered.
        try {
          CountHold ticket(ctx.starting);
          auto session = std::make_shared<Session>(std::move(socket), ctx, *self);
          asio::post(ctx.io, [session, ticket = std::move(ticket)] { session->start(); });
        } catch (const std::exception& e) {
          // Out of memory for one more connection: it is closed, the others go on.
          self->logger.error("accept failed: {}", printable(e.what()));
        }
        self->accept();
      });
}

void Server::Impl::refuse_connection(tcp::socket& socket) {
  beast::error_code ec;
  socket.close(ec);
  ++refused_connections;
  const auto now = clock::now();
  if (now - refusal_logged_at < REFUSAL_NOTE_INTERVAL) return;
  refusal_logged_at = now;
  logger.error("{} connections open, the ceiling: new ones are closed at once until one ends ({} so far)",
               connections.load(), refused_connections);
}

void Server::Impl::begin_stop() {
  if (stopping.exchange(true)) return;
  logger.info("Shutting down: finishing requests in progress");
  if (options.on_stop) options.on_stop();
  sd_notify(0, "STOPPING=1");  // to systemd, when it started the service (NOTIFY_SOCKET); else nothing
  beast::error_code ec;
  acceptor.close(ec);
  signals.cancel(ec);
  for (Context& ctx : contexts)
    asio::post(ctx.io, [&ctx] {
      // stop() may close a session, which removes it from the list.
      std::vector<std::shared_ptr<Session>> live;
      for (const auto& weak : ctx.sessions)
        if (auto s = weak.lock()) live.push_back(std::move(s));
      for (const auto& s : live) s->stop();
    });
}

std::thread start_thread(std::function<void()> body) {
  try {
    return std::thread(std::move(body));
  } catch (const std::system_error& e) {
    throw std::runtime_error("cannot start a thread (" + e.code().message() +
                             "): the limit on tasks is reached (RLIMIT_NPROC, ulimit -u, or the cgroup's pids.max)");
  }
}

Server::Server(const RouteTable& app, spdlog::logger& logger, const ServerOptions& options)
    : impl_(std::make_shared<Impl>(app, logger, options)) {
  impl_->start_threads();
}

Server::~Server() { impl_->join_threads(); }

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
  // last connection; the guards that kept the I/O threads waiting go.
  for (Context& ctx : impl->contexts) asio::post(ctx.io, [impl, &ctx] { impl->arm_sweep(ctx); });
  impl->io_guards.clear();
  run_context(impl->contexts[0].io, impl->logger, [&impl] { impl->recover(0); });
  impl->join_threads();
}

void Server::stop() {
  auto impl = impl_;
  asio::post(impl->contexts[0].io, [impl] { impl->begin_stop(); });
}

std::size_t Server::requests_in_flight() const { return impl_->in_flight.load(std::memory_order_relaxed); }

std::size_t Server::requests_waiting() const { return impl_->waiting.load(std::memory_order_relaxed); }

}  // namespace unicorn::http
