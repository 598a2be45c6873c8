// The HTTP server with an allocation that fails on its I/O thread: the n-th
// allocation there throws std::bad_alloc, for n = 0, 1, 2, ... until a whole
// exchange needs fewer. Wherever the exception escapes (a session's start, a
// read's handler, serialising or logging the answer, the accept loop), the
// server goes on: the connection it hit is closed, later connections are
// answered, the sweep never touches a session that is gone (run under
// AddressSanitizer, a stale one is a heap-use-after-free), and a stop returns.
//
// Its own executable: it replaces the global operator new.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/ostream_sink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <new>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>

#include "http/server.h"

namespace {

// Allocations on an armed thread left before one fails; negative: none fails.
std::atomic<long> allocations_left{-1};
thread_local bool armed_thread = false;

}  // namespace

void* operator new(std::size_t n) {
  if (armed_thread && allocations_left.fetch_sub(1) == 0) throw std::bad_alloc();
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return operator new(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

namespace bhttp = boost::beast::http;
using namespace std::chrono_literals;

// A port on 127.0.0.1 that was free a moment ago.
unsigned short free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    std::abort();
  ::close(fd);
  return ntohs(addr.sin_port);
}

// A client connection; every call gives up after `timeout`.
class Client {
 public:
  explicit Client(unsigned short port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~Client() { ::close(fd_); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // The status of the answer to one request, or 0 when the connection closed
  // (or nothing came within `timeout`).
  int exchange(std::string_view request, std::chrono::milliseconds timeout) {
    if (!connected_ ||
        ::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
      return 0;
    std::string got;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      const auto head_end = got.find("\r\n\r\n");
      if (head_end != std::string::npos) {
        const auto length_at = got.find("Content-Length: ");
        const std::size_t length = length_at < head_end ? std::stoul(got.substr(length_at + 16)) : 0;
        if (got.size() >= head_end + 4 + length) return std::stoi(got.substr(9, 3));
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{fd_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) != 1) return 0;
      char buf[4096];
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return 0;
      got.append(buf, static_cast<std::size_t>(n));
    }
  }

 private:
  int fd_;
  bool connected_ = false;
};

// A path past a short string's room, fields past the head's room in the
// session, and an answer too large to be kept for the next one: every part
// of an exchange takes memory from the heap.
constexpr std::string_view PATH = "/a-path-longer-than-a-short-string";
const std::string HELLO = [] {
  std::string request = std::string("GET ") + std::string(PATH) + "?with=a-query HTTP/1.1\r\nHost: x\r\n";
  for (int i = 0; i < 40; ++i) request += "X-Field-" + std::to_string(i) + ": some value of the field\r\n";
  return request + "\r\n";
}();

struct Case {
  const char* name;
  // Requests answered on the connection before the failure is armed: none,
  // so that it may come in the accept or the session's start too; or one, so
  // that it comes in the keep-alive path (the next read, its parse, the
  // answer, its access line).
  int answered_first;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class ServerFaults : public ::testing::TestWithParam<Case> {};

TEST_P(ServerFaults, AnAllocationFailingAnywhereOnTheIoThreadCostsOnlyItsConnection) {
  unicorn::http::RouteTable app;
  app.add(
      bhttp::verb::get, std::string(PATH),
      [](const unicorn::http::Request&) { return unicorn::http::json_answer('"' + std::string(4096, 'a') + '"'); },
      false);
  std::ostringstream log_text;
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_st>(log_text);
  spdlog::logger logger("faults", sink);
  unicorn::http::ServerOptions options;
  options.worker_threads = 1;
  options.handle_signals = false;
  unicorn::http::Server server(app, logger, options);
  const unsigned short port = free_port();
  server.listen("127.0.0.1", port);
  std::promise<void> ran;
  auto stopped = ran.get_future();
  std::thread io([&] {
    armed_thread = true;
    server.run();
    ran.set_value();
  });
  // A failed assertion must not leave `io` joinable.
  auto give_up = [&] {
    std::fflush(nullptr);
    std::_Exit(1);
  };

  // Serving before anything fails.
  if (Client(port).exchange(HELLO, 5000ms) != 200) {
    ADD_FAILURE() << "the server does not answer";
    give_up();
  }
  long n = 0;
  for (;; ++n) {
    {
      Client client(port);
      for (int i = 0; i < GetParam().answered_first; ++i)
        if (client.exchange(HELLO, 2000ms) != 200) {
          ADD_FAILURE() << "unarmed request not answered";
          give_up();
        }
      allocations_left = n;
      client.exchange(HELLO, 1000ms);
      client.exchange(HELLO, 1000ms);
    }
    const long left = allocations_left.exchange(-1);
    // Whatever failed, a new connection is answered.
    if (Client(port).exchange(HELLO, 2000ms) != 200) {
      ADD_FAILURE() << "no answer after failing allocation " << n;
      give_up();
    }
    if (left >= 0) break;  // the exchanges needed fewer than n + 1 allocations
  }
  EXPECT_GT(n, 10);
  RecordProperty("allocations", static_cast<int>(n));
  // Several sweeps over the sessions, with none of those that are gone.
  std::this_thread::sleep_for(800ms);
  EXPECT_EQ(Client(port).exchange(HELLO, 2000ms), 200);

  server.stop();
  if (stopped.wait_for(10s) != std::future_status::ready) {
    ADD_FAILURE() << "the server did not stop within 10 s of stop()";
    give_up();
  }
  io.join();
}

INSTANTIATE_TEST_SUITE_P(Where, ServerFaults,
                         ::testing::Values(Case{"FromTheAccept", 0}, Case{"InTheKeepAlivePath", 1}),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
