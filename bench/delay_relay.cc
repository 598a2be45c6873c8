// delay_relay: a TCP relay that holds every chunk a fixed time in each direction, so a
// server on the same machine answers as if it were one network hop away.
//
//   delay_relay LISTEN_HOST LISTEN_PORT TARGET_HOST TARGET_PORT ONE_WAY_MICROSECONDS
//
// Each accepted connection is forwarded to the target. A chunk read from either side is sent
// on ONE_WAY_MICROSECONDS after it arrived (a deadline per chunk, not a sleep per chunk, so
// chunks that follow each other closely are not delayed more than once: a link's latency, with
// no bandwidth limit). A request and its answer therefore take 2 x ONE_WAY_MICROSECONDS more
// than they do direct, plus the relay's own hand-offs (a few tens of microseconds; the
// benchmark measures the round trip it actually adds). Runs until killed.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "delay_relay: %s: %s\n", what, std::strerror(errno));
  std::exit(1);
}

sockaddr_in address(const char* host, const char* port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(std::atoi(port)));
  if (inet_pton(AF_INET, host, &a.sin_addr) != 1) {
    std::fprintf(stderr, "delay_relay: not an IPv4 address: %s\n", host);
    std::exit(2);
  }
  return a;
}

void no_delay(int fd) {
  const int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// One direction of one connection: a reader that stamps each chunk with the time it may leave,
// and a writer that sends it then. An empty chunk marks the end of the stream.
class Direction {
 public:
  Direction(int from, int to, Clock::duration delay) : from_(from), to_(to), delay_(delay) {}

  void read_loop() {
    char buf[65536];
    for (;;) {
      const ssize_t n = ::recv(from_, buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      push(n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string());
      if (n <= 0) return;
    }
  }

  void write_loop() {
    for (;;) {
      std::pair<Clock::time_point, std::string> item;
      {
        std::unique_lock lock(mu_);
        ready_.wait(lock, [&] { return !queue_.empty(); });
        item = std::move(queue_.front());
        queue_.pop_front();
      }
      std::this_thread::sleep_until(item.first);
      if (item.second.empty() || !send_all(item.second)) break;
    }
    ::shutdown(to_, SHUT_WR);
    ::shutdown(from_, SHUT_RD);
  }

 private:
  void push(std::string chunk) {
    {
      std::lock_guard lock(mu_);
      queue_.emplace_back(Clock::now() + delay_, std::move(chunk));
    }
    ready_.notify_one();
  }

  bool send_all(const std::string& data) {
    std::size_t done = 0;
    while (done < data.size()) {
      const ssize_t n = ::send(to_, data.data() + done, data.size() - done, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return true;
  }

  int from_, to_;
  Clock::duration delay_;
  std::mutex mu_;
  std::condition_variable ready_;
  std::deque<std::pair<Clock::time_point, std::string>> queue_;
};

void serve(int client, sockaddr_in target, Clock::duration delay) {
  const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (server < 0 || ::connect(server, reinterpret_cast<sockaddr*>(&target), sizeof target) != 0) {
    if (server >= 0) ::close(server);
    ::close(client);
    return;
  }
  no_delay(client);
  no_delay(server);
  Direction up(client, server, delay), down(server, client, delay);
  std::thread threads[] = {std::thread([&] { up.read_loop(); }), std::thread([&] { up.write_loop(); }),
                           std::thread([&] { down.read_loop(); }), std::thread([&] { down.write_loop(); })};
  for (std::thread& t : threads) t.join();
  ::close(server);
  ::close(client);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: delay_relay LISTEN_HOST LISTEN_PORT TARGET_HOST TARGET_PORT ONE_WAY_MICROSECONDS\n");
    return 2;
  }
  // Sleeps end when asked, not up to the default 50 us later.
  prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
  sockaddr_in listen_at = address(argv[1], argv[2]);
  const sockaddr_in target = address(argv[3], argv[4]);
  const Clock::duration delay = std::chrono::microseconds(std::atol(argv[5]));
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&listen_at), sizeof listen_at) != 0 ||
      ::listen(listener, 128) != 0)
    die("listen");
  for (;;) {
    const int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      die("accept");
    }
    std::thread(serve, client, target, delay).detach();
  }
}
