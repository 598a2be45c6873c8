// The service's shared objects under many threads at once: the per-name
// staging-file lock, the refreshing credentials cache and the batching log
// sink. They check their own results, and are the unit tests the
// ThreadSanitizer build (UNICORN_TSAN=ON) runs to find races in them.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spdlog/logger.h>
#include <spdlog/pattern_formatter.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cloud/credentials.h"
#include "stores/s3_store.h"
#include "util/batching_sink.h"

namespace {

using namespace std::chrono_literals;

// Holders of one name are never inside together; the work they guard is a
// plain (unsynchronised) counter, so a lock that fails to order them shows
// up as a wrong count and, under ThreadSanitizer, as a race.
TEST(NameLocksConcurrency, ManyThreadsSameAndDifferentNames) {
  static const struct {
    const char* name;
    std::vector<std::string> names;
  } cases[] = {
      {"one name for every thread", {"same.txt"}},
      {"a few names shared", {"a.txt", "b.txt", "c.txt", "d.txt"}},
      {"names differing only in case and length", {"x.txt", "X.txt", "xx.txt", ".txt"}},
  };
  constexpr int THREADS = 16, ROUNDS = 400;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    unicorn::NameLocks locks;
    struct Slot {
      std::atomic<int> inside{0};
      long count = 0;  // guarded by the name's lock
      int max_inside = 0;
    };
    std::map<std::string, Slot> slots;
    for (const auto& n : c.names) slots[n];
    std::barrier start(THREADS);
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
      threads.emplace_back([&, t] {
        start.arrive_and_wait();
        for (int r = 0; r < ROUNDS; ++r) {
          const std::string& n = c.names[static_cast<std::size_t>(t + r) % c.names.size()];
          unicorn::NameLocks::Guard guard(locks, n);
          Slot& s = slots.at(n);
          const int now_inside = ++s.inside;
          s.max_inside = std::max(s.max_inside, now_inside);
          ++s.count;
          if (r % 64 == 0) std::this_thread::yield();
          --s.inside;
        }
      });
    }
    for (auto& th : threads) th.join();
    long total = 0;
    for (const auto& [n, s] : slots) {
      EXPECT_EQ(s.max_inside, 1) << n;
      total += s.count;
    }
    EXPECT_EQ(total, THREADS * ROUNDS);
    EXPECT_EQ(locks.size(), 0u) << "entries outlive their last holder";
  }
}

// A holder of one name never delays holders of other names, even while
// many threads queue on the held one; the queued ones get it once it is
// released, and no entry outlives them.
TEST(NameLocksConcurrency, QueueOnOneNameDoesNotBlockOthers) {
  unicorn::NameLocks locks;
  std::atomic<bool> release{false};
  std::atomic<int> waiting_done{0};
  std::optional<unicorn::NameLocks::Guard> held;
  held.emplace(locks, "busy.txt");
  std::vector<std::thread> queued;
  for (int i = 0; i < 8; ++i)
    queued.emplace_back([&] {
      unicorn::NameLocks::Guard g(locks, "busy.txt");
      EXPECT_TRUE(release.load());
      ++waiting_done;
    });
  std::vector<std::thread> others;
  std::atomic<int> others_done{0};
  for (int i = 0; i < 8; ++i)
    others.emplace_back([&, i] {
      for (int r = 0; r < 50; ++r) unicorn::NameLocks::Guard g(locks, "free-" + std::to_string(i) + ".txt");
      ++others_done;
    });
  for (auto& t : others) t.join();  // would hang if they queued behind busy.txt
  EXPECT_EQ(others_done, 8);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(waiting_done, 0);  // still held by `held`
  release = true;
  held.reset();
  for (auto& t : queued) t.join();
  EXPECT_EQ(waiting_done, 8);
  EXPECT_EQ(locks.size(), 0u);
}

// Many threads call get() while the clock runs through the advisory and
// mandatory windows and past expiry, and the fetcher fails now and then.
// The fetcher never runs twice at once, and every credential handed out
// was unexpired when get() was called.
TEST(CredentialsConcurrency, GetUnderRefreshAndFailures) {
  static const struct {
    const char* name;
    int fail_every;  // every Nth fetch fails; 0: never
  } cases[] = {
      {"fetches always work", 0},
      {"every third fetch fails", 3},
      {"every fetch after the first fails", 1},
  };
  using unicorn::cloud::Clock;
  const Clock::time_point T0 = Clock::from_time_t(1700000000);
  constexpr auto LIFETIME = 60min;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<long> clock_s{0};
    std::atomic<int> fetches{0}, in_fetch{0}, max_in_fetch{0};
    auto now = [&] { return T0 + std::chrono::seconds(clock_s.load()); };
    unicorn::cloud::RefreshingCredentialsProvider provider(
        [&]() -> unicorn::cloud::Outcome<unicorn::cloud::Credentials> {
          const int depth = ++in_fetch;
          int seen = max_in_fetch.load();
          while (depth > seen && !max_in_fetch.compare_exchange_weak(seen, depth)) {
          }
          std::this_thread::sleep_for(200us);
          const int n = fetches++;
          --in_fetch;
          if (c.fail_every && n > 0 && n % c.fail_every == 0) return unicorn::cloud::error_text("endpoint down");
          std::string key = "K";  // not "K" + to_string(n): g++ 12 warns falsely (-Wrestrict)
          key += std::to_string(n);
          return unicorn::cloud::Credentials{key, "secret", "token", now() + LIFETIME};
        },
        unicorn::cloud::RefreshTiming{}, now);

    // A minute per tick, for eight hours: every window of each set is
    // crossed several times, slowly enough that a fresh set does not expire
    // while it is being handed out.
    constexpr int THREADS = 12;
    constexpr long END_S = 8 * 3600;
    std::atomic<int> errors{0}, stale{0};
    std::thread ticker([&] {
      while (clock_s < END_S) {
        clock_s += 60;
        std::this_thread::sleep_for(1ms);
      }
    });
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t)
      threads.emplace_back([&] {
        while (clock_s < END_S) {
          const Clock::time_point asked = now();
          auto got = provider.get();
          if (!got) {
            ++errors;
            EXPECT_EQ(got.error(), "endpoint down");
            continue;
          }
          ASSERT_TRUE(got->expiration.has_value());
          if (*got->expiration <= asked) ++stale;
        }
      });
    for (auto& t : threads) t.join();
    ticker.join();
    EXPECT_EQ(max_in_fetch.load(), 1);
    EXPECT_EQ(stale.load(), 0);
    EXPECT_GE(fetches.load(), 1);
    if (!c.fail_every) {
      EXPECT_EQ(errors.load(), 0);
    }
  }
}

// Lines logged from many threads at once, while the pattern changes and
// others flush, come out whole, one per line, none lost.
TEST(BatchingSinkConcurrency, ConcurrentLoggingKeepsLinesWhole) {
  char path[] = "/tmp/batching-sink-test-XXXXXX";
  const int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  constexpr int THREADS = 8, LINES = 2000;
  {
    auto sink = std::make_shared<unicorn::BatchingSink>(fd);
    spdlog::logger logger("concurrency", sink);
    logger.set_pattern("%v");
    std::barrier start(THREADS + 2);
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t)
      threads.emplace_back([&, t] {
        start.arrive_and_wait();
        for (int i = 0; i < LINES; ++i) logger.info("thread {} line {} {}", t, i, std::string(i % 97, 'x'));
      });
    std::atomic<bool> stop{false};
    std::thread pattern([&] {
      start.arrive_and_wait();
      for (int i = 0; !stop; ++i) {
        logger.set_pattern(i % 2 ? "%v" : "> %v");
        std::this_thread::sleep_for(500us);
      }
    });
    std::thread flusher([&] {
      start.arrive_and_wait();
      while (!stop) {
        logger.flush();
        std::this_thread::sleep_for(200us);
      }
    });
    for (auto& th : threads) th.join();
    stop = true;
    pattern.join();
    flusher.join();
    logger.flush();
  }  // the sink's destructor writes what is left and joins its writer
  ::close(fd);

  std::ifstream in(path);
  std::string line;
  std::vector<int> next(THREADS, 0);
  int lines = 0;
  while (std::getline(in, line)) {
    ++lines;
    std::string_view v = line;
    if (v.starts_with("> ")) v.remove_prefix(2);
    int t = -1, i = -1, n = 0;
    ASSERT_EQ(std::sscanf(std::string(v).c_str(), "thread %d line %d %n", &t, &i, &n), 2) << line;
    ASSERT_TRUE(t >= 0 && t < THREADS) << line;
    EXPECT_EQ(v.substr(static_cast<std::size_t>(n)), std::string(i % 97, 'x')) << line;
    EXPECT_EQ(i, next[t]) << "lines of one thread out of order or lost";
    next[t] = i + 1;
  }
  std::remove(path);
  EXPECT_EQ(lines, THREADS * LINES);
}

// What a console received from a sink that was given LINES lines "info
// line I BODY" (I from 0), then "info after": the lines that arrived whole
// and in order, the counts of the drop notes, and whether everything else
// was one of those (no line cut or run into another).
struct Received {
  int lines = 0;
  std::vector<std::uint64_t> notes;
  bool after_last = false;
  std::vector<std::string> unexpected;
};

Received parse_received(const std::string& got, const std::string& body) {
  Received r;
  std::istringstream in(got);
  int last = -1;
  for (std::string line; std::getline(in, line);) {
    r.after_last = line == "info after";
    if (r.after_last) continue;
    unsigned long long count = 0;
    int i = -1, n = 0;
    if (std::sscanf(line.c_str(), "warning %llu log lines dropped: the log was not being read%n", &count, &n) == 1 &&
        static_cast<std::size_t>(n) == line.size()) {
      r.notes.push_back(count);
    } else if (std::sscanf(line.c_str(), "info line %d %n", &i, &n) == 1 && i > last &&
               line.substr(static_cast<std::size_t>(n)) == body) {
      ++r.lines;
      last = i;
    } else {
      r.unexpected.push_back(line.substr(0, 80));
    }
  }
  return r;
}

// Everything a reader thread reads from `fd` until end of file.
class PipeReader {
 public:
  explicit PipeReader(int fd)
      : thread_([this, fd] {
          char buf[1 << 16];
          for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) got_.append(buf, static_cast<std::size_t>(n));
        }) {}
  std::string join() {
    thread_.join();
    return got_;
  }

 private:
  std::string got_;
  std::thread thread_;
};

// A console that takes nothing (a pipe nobody reads) stops no caller: lines
// past the bound are dropped and counted, flush() and the destructor give up
// on it, and once it has taken the batch again the next line is preceded by
// the one note of the stall. Whatever the schedule: every line logged either
// arrives whole or is counted, the note says how many, and the lines waiting
// and the batch being written never held more than the bound together.
TEST(BatchingSinkConcurrency, StalledConsoleDropsLinesInsteadOfBlocking) {
  std::signal(SIGPIPE, SIG_IGN);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  constexpr int LINES = 1500;
  const std::string big(8000, 'p');
  auto sink = std::make_shared<unicorn::BatchingSink>(fds[1]);
  {
    spdlog::logger logger("stalled", sink);
    logger.set_pattern("%l %v");
    for (int i = 0; i < LINES; ++i) logger.info("line {} {}", i, big);
    const std::uint64_t dropped = sink->dropped_lines();
    EXPECT_GT(dropped, 500u);
    logger.flush();  // returns once the console has taken nothing for a while

    PipeReader reader(fds[0]);
    logger.flush();  // everything the buffer held, now that it is read
    logger.info("after");
    logger.flush();
    ::close(fds[1]);
    const Received got = parse_received(reader.join(), big);
    EXPECT_EQ(sink->dropped_lines(), dropped) << "nothing dropped once the console was read";
    EXPECT_EQ(got.lines + dropped, static_cast<std::uint64_t>(LINES));
    EXPECT_EQ(got.notes, std::vector<std::uint64_t>{dropped}) << "one note for the stall, with its count";
    EXPECT_TRUE(got.after_last);
    EXPECT_TRUE(got.unexpected.empty()) << got.unexpected.front();
    EXPECT_LE(sink->peak_held_bytes(), unicorn::BatchingSink::MAX_PENDING);
  }
  // Stalled again, and the sink destroyed: the destructor returns too.
  ASSERT_EQ(::pipe(fds), 0);
  sink = std::make_shared<unicorn::BatchingSink>(fds[1]);
  {
    spdlog::logger logger("stalled", sink);
    for (int i = 0; i < 1500; ++i) logger.info("line {} {}", i, big);
  }
  sink.reset();
  // The writer, still in its write, gets EPIPE and ends. Its descriptor stays
  // open: closed now, its number could be reused under that last write.
  ::close(fds[0]);
}

// A non-blocking console (a pipe or socket set O_NONBLOCK by whoever shares
// it) is waited on like a blocking one, for up to STALL_WAIT from the last
// bytes it took: a reader that comes within it gets every line; one that
// comes later gets the line the console was in finished first, then the
// note, and the lines not begun are counted as dropped.
TEST(BatchingSinkConcurrency, NonBlockingConsoleIsWaitedOn) {
  static const struct {
    const char* name;
    bool reader_late;  // starts once the sink has given up on the console
  } cases[] = {
      {"reader within the wait", false},
      {"reader after the wait", true},
  };
  std::signal(SIGPIPE, SIG_IGN);
  constexpr int LINES = 300;
  const std::string body(1000, 'n');  // 300 KB, several times what a pipe holds
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ASSERT_EQ(::fcntl(fds[1], F_SETFL, O_NONBLOCK), 0);
    auto sink = std::make_shared<unicorn::BatchingSink>(fds[1]);
    {
      spdlog::logger logger("non-blocking", sink);
      logger.set_pattern("%l %v");
      for (int i = 0; i < LINES; ++i) logger.info("line {} {}", i, body);
      if (c.reader_late) {
        const auto deadline = std::chrono::steady_clock::now() + 4 * unicorn::BatchingSink::STALL_WAIT;
        while (sink->dropped_lines() == 0 && std::chrono::steady_clock::now() < deadline)
          std::this_thread::sleep_for(10ms);
      }
      PipeReader reader(fds[0]);
      logger.flush();
      logger.info("after");
      logger.flush();
      ::close(fds[1]);
      const Received got = parse_received(reader.join(), body);
      const std::uint64_t dropped = sink->dropped_lines();
      EXPECT_EQ(got.lines + dropped, static_cast<std::uint64_t>(LINES));
      if (c.reader_late) {
        EXPECT_GT(dropped, 0u);
        EXPECT_EQ(got.notes, std::vector<std::uint64_t>{dropped});
      } else {
        EXPECT_EQ(dropped, 0u);
        EXPECT_TRUE(got.notes.empty());
      }
      EXPECT_TRUE(got.after_last);
      EXPECT_TRUE(got.unexpected.empty()) << got.unexpected.front();
      EXPECT_LE(sink->peak_held_bytes(), unicorn::BatchingSink::MAX_PENDING);
    }
    sink.reset();
    ::close(fds[0]);
  }
}

}  // namespace
