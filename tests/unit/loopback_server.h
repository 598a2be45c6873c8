/*
 * The constructor binds a free port and starts an accept thread, which hands each accepted socket
 * to a handler thread. There read_request() gathers bytes through fill() into the connection's own
 * buffer, cuts one request off the front and records it in the server, where the test can look at
 * it. Stopping relies on a shared atomic flag that the waiting loops check about every 20 ms, and
 * the destructor closes the sockets only after all threads have been joined.
 */
#pragma once
// A tiny HTTP/1.1 server on 127.0.0.1 for the cloud client's tests. Each
// connection runs the test's handler on its own thread; the handler reads
// requests and writes whatever bytes the test wants (or nothing at all).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace cloud_test {

struct ReceivedRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // Names match without regard to case; if a header is repeated, the first one received wins.
  std::optional<std::string> header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
      if (k.size() == name.size() && std::equal(k.begin(), k.end(), name.begin(), [](unsigned char a, unsigned char b) {
            return std::tolower(a) == std::tolower(b);
          })) {
        return v;
      }
    }
    return std::nullopt;
  }
};

class LoopbackServer;

class LoopbackConnection {
 public:
  LoopbackConnection(int fd, LoopbackServer& server) : fd_(fd), server_(server) {}

  // The next request on this connection; nullopt once the peer closed it or
  // the server is stopping.
  std::optional<ReceivedRequest> read_request();
  void write(std::string_view bytes) {
    while (!bytes.empty()) {
      // send() may take only part of the data, hence the loop. MSG_NOSIGNAL turns a write to a
      // closed peer into an error return instead of a SIGPIPE that would kill the test process.
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  // Blocks until the peer closes the connection or the server stops.
  void hold_open();
  // Only shuts the socket down. The descriptor stays open until the server's destructor, so its
  // number cannot be reused while fds_ still lists it.
  void close() { ::shutdown(fd_, SHUT_RDWR); }

 private:
  bool fill();  // reads more bytes into buf_; false on EOF/stop

  int fd_;
  LoopbackServer& server_;
  std::string buf_;
};

class LoopbackServer {
 public:
  using Handler = std::function<void(LoopbackConnection&)>;

  explicit LoopbackServer(Handler handler) : handler_(std::move(handler)) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel pick a free port, which getsockname() then reads back, so servers can
    // run side by side.
    addr.sin_port = 0;
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 64) != 0) {
      throw std::runtime_error("loopback server: bind/listen failed");
    }
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Started last, in the body, because accept_loop() uses members declared after acceptor_, such
    // as mu_ and fds_.
    acceptor_ = std::thread([this] { accept_loop(); });
  }

  // The order matters. Joining the acceptor first means no descriptor or thread can be added
  // afterwards; shutting the sockets down then wakes handlers blocked on them. The threads are
  // joined without holding mu_, because a handler inside record() needs that lock to finish.
  ~LoopbackServer() {
    stopping_ = true;
    acceptor_.join();
    std::vector<std::thread> threads;
    {
      std::lock_guard l(mu_);
      for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
      threads.swap(threads_);
    }
    for (auto& t : threads) t.join();
    std::lock_guard l(mu_);
    for (int fd : fds_) ::close(fd);
    ::close(listen_fd_);
  }

  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int connections() const { return connections_; }
  bool stopping() const { return stopping_; }

  std::vector<ReceivedRequest> requests() const {
    std::lock_guard l(mu_);
    return requests_;
  }
  void record(ReceivedRequest r) {
    std::lock_guard l(mu_);
    requests_.push_back(std::move(r));
  }

 private:
  void accept_loop() {
    while (!stopping_) {
      pollfd p{listen_fd_, POLLIN, 0};
      // The timeout makes the loop return to the stopping_ check even when no client connects.
      if (::poll(&p, 1, 20) <= 0) continue;
      const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      // Counted before the handler starts, so a test that has received a response already sees its
      // connection in connections().
      ++connections_;
      std::lock_guard l(mu_);
      fds_.push_back(fd);
      threads_.emplace_back([this, fd] {
        LoopbackConnection c(fd, *this);
        handler_(c);
        ::shutdown(fd, SHUT_RDWR);
      });
    }
  }

  // Called from several connection threads at once, so state captured by the handler needs its own
  // synchronisation.
  Handler handler_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  std::thread acceptor_;
  mutable std::mutex mu_;
  std::vector<int> fds_;                   // guarded by mu_
  std::vector<std::thread> threads_;       // guarded by mu_
  std::vector<ReceivedRequest> requests_;  // guarded by mu_
};

// Appends the result of one recv(), which may be part of a request or more than one, so callers
// loop until they have enough. A poll timeout is not a failure; it only leads back to the stop
// check.
inline bool LoopbackConnection::fill() {
  while (!server_.stopping()) {
    pollfd p{fd_, POLLIN, 0};
    const int r = ::poll(&p, 1, 20);
    if (r < 0) return false;
    if (r == 0) continue;
    char tmp[16384];
    const ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf_.append(tmp, static_cast<std::size_t>(n));
    return true;
  }
  return false;
}

inline std::optional<ReceivedRequest> LoopbackConnection::read_request() {
  std::size_t end;
  while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
    if (!fill()) return std::nullopt;
  }
  ReceivedRequest req;
  const std::string head = buf_.substr(0, end);
  std::size_t pos = head.find("\r\n");
  const std::string line = head.substr(0, pos);
  const auto sp1 = line.find(' ');
  const auto sp2 = line.rfind(' ');
  req.method = line.substr(0, sp1);
  req.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  // The head excludes its final blank line, so the last header has no line break after it and ends
  // the loop. For "GET /x HTTP/1.1\r\nHost: a", pos is 15, the header starts at 17 and the next
  // search finds nothing.
  while (pos != std::string::npos) {
    const std::size_t start = pos + 2;
    pos = head.find("\r\n", start);
    const std::string h = head.substr(start, pos == std::string::npos ? std::string::npos : pos - start);
    const auto colon = h.find(':');
    if (colon == std::string::npos) continue;
    std::string v = h.substr(colon + 1);
    v.erase(0, v.find_first_not_of(' '));
    req.headers.emplace_back(h.substr(0, colon), v);
  }
  // Bytes past the blank line stay in buf_: first this request's body, then perhaps the start of
  // the next request.
  buf_.erase(0, end + 4);
  const std::size_t length = req.header("Content-Length") ? std::stoul(*req.header("Content-Length")) : 0;
  while (buf_.size() < length) {
    if (!fill()) return std::nullopt;
  }
  req.body = buf_.substr(0, length);
  buf_.erase(0, length);
  // Recorded before the handler can answer, so a client holding the response will find its request
  // in requests(). A request whose body was cut short is not recorded.
  server_.record(req);
  return req;
}

inline void LoopbackConnection::hold_open() {
  while (fill()) {
  }
}

// A handler answering every request on a connection with `response`.
inline LoopbackServer::Handler answer_with(std::string response) {
  // The lambda keeps its own copy of the response, as it runs long after this function has
  // returned.
  return [response](LoopbackConnection& c) {
    while (c.read_request()) c.write(response);
  };
}

// Each line in extra_headers must end with \r\n, as in "X-A: 1\r\n", because the blank line before
// the body is added directly after it.
inline std::string http_response(int status, const std::string& reason, const std::string& body,
                                 const std::string& extra_headers = "") {
  return "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n" + extra_headers + "\r\n" + body;
}

}  // namespace cloud_test
