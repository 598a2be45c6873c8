// util/single_flight.h: one fetch for every caller that comes while it
// runs, a waiter's wait ending at its own deadline, and each waiter seeing
// the outcome of the fetch it waited for, not of one before or after.
// No test sleeps: each step waits for the state it needs.

#include "util/single_flight.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

// A cache of one int on the flight, as the header shows it.
struct Cache {
  unicorn::SingleFlight flight;
  std::optional<int> value GUARDED_BY(flight.mu);
  std::string error GUARDED_BY(flight.mu);
  int arrived GUARDED_BY(flight.mu) = 0;  // callers that took the lock

  // Callers that took the lock so far; a caller that did and did not fetch
  // is now in its wait (it lets the lock go only there).
  int arrivals() {
    unicorn::MutexLock lock(flight.mu);
    return arrived;
  }
};

struct Answer {
  bool ended = false;
  std::optional<int> value;
  std::string error;
};

// A caller of `cache`: `fetch` runs without the lock when this caller
// begins the fetch.
template <class Fetch>
Answer get(Cache& cache, Fetch fetch, std::chrono::milliseconds max_wait) {
  const auto deadline = SteadyClock::now() + max_wait;
  unicorn::MutexLock lock(cache.flight.mu);
  ++cache.arrived;
  if (cache.flight.begin()) {
    lock.unlock();
    const std::optional<int> got = fetch();
    lock.lock();
    if (got) {
      cache.value = got;
    } else {
      cache.error = "fetch failed";
    }
    cache.flight.end();
  }
  const bool ended = cache.flight.wait_until(deadline);
  return Answer{ended, cache.value, cache.value ? "" : cache.error};
}

template <class Predicate>
void wait_for(Predicate done) {
  while (!done()) std::this_thread::yield();
}

TEST(SingleFlight, OneFetchForEveryCallerThatComesWhileItRuns) {
  constexpr int CALLERS = 8;
  Cache cache;
  std::atomic<int> fetches{0};
  std::atomic<bool> release{false};
  std::vector<Answer> answers(CALLERS);
  std::vector<std::thread> threads;
  for (int i = 0; i < CALLERS; ++i) {
    threads.emplace_back([&, i] {
      answers[i] = get(
          cache,
          [&]() -> std::optional<int> {
            ++fetches;
            wait_for([&] { return release.load(); });
            return 7;
          },
          10s);
    });
  }
  wait_for([&] { return cache.arrivals() == CALLERS; });  // one fetching, the rest waiting
  release = true;
  for (auto& t : threads) t.join();
  EXPECT_EQ(fetches, 1);
  for (const Answer& a : answers) {
    EXPECT_TRUE(a.ended);
    EXPECT_EQ(a.value, 7);
  }
}

TEST(SingleFlight, AWaiterGivesUpAtItsDeadlineAndTheFetchGoesOn) {
  Cache cache;
  {
    unicorn::MutexLock lock(cache.flight.mu);
    ASSERT_TRUE(cache.flight.begin());  // fetch 1, run by this thread
  }
  std::promise<bool> waited;
  std::future<bool> ended = waited.get_future();
  std::thread waiter([&] {
    const auto deadline = SteadyClock::now() + 50ms;
    unicorn::MutexLock lock(cache.flight.mu);
    const bool got = cache.flight.wait_until(deadline);
    EXPECT_GE(SteadyClock::now(), deadline) << "gave up before its deadline";
    waited.set_value(got);
  });
  // Fetch 1 ends once the waiter has given up (or, when a wait with no
  // deadline holds it, after 10 s).
  ended.wait_for(10s);
  {
    unicorn::MutexLock lock(cache.flight.mu);
    EXPECT_FALSE(cache.flight.begin()) << "a second fetch began beside the one in progress";
    cache.value = 3;
    cache.flight.end();
  }
  waiter.join();
  EXPECT_FALSE(ended.get()) << "waited past its deadline for the fetch";

  // A deadline already past (the caller spent its bound before it got the
  // lock) ends the wait at once, without the fetch's outcome; with nothing
  // in progress (the caller's own fetch has ended) there is nothing to
  // wait for.
  unicorn::MutexLock lock(cache.flight.mu);
  ASSERT_TRUE(cache.flight.begin());
  EXPECT_FALSE(cache.flight.wait_until(SteadyClock::now() - 1s));
  cache.flight.end();
  EXPECT_TRUE(cache.flight.wait_until(SteadyClock::now() - 1s));
}

TEST(SingleFlight, AFailedFetchIsSeenByItsOwnWaitersOnly) {
  constexpr int WAITERS = 4;
  Cache cache;
  {
    unicorn::MutexLock lock(cache.flight.mu);
    ASSERT_TRUE(cache.flight.begin());  // fetch 1, run by this thread
  }
  std::vector<Answer> first(WAITERS);
  std::vector<std::thread> waiters;
  const auto never = []() -> std::optional<int> {
    ADD_FAILURE() << "a waiter fetched";
    return std::nullopt;
  };
  for (int i = 0; i < WAITERS; ++i) waiters.emplace_back([&, i] { first[i] = get(cache, never, 10s); });
  wait_for([&] { return cache.arrivals() == WAITERS; });
  {
    unicorn::MutexLock lock(cache.flight.mu);
    cache.error = "fetch 1 failed";
    cache.flight.end();
    // A caller that comes after fetch 1 ended begins fetch 2 rather than
    // take fetch 1's failure; fetch 1's waiters still see only fetch 1.
    ASSERT_TRUE(cache.flight.begin());
  }
  for (auto& t : waiters) t.join();
  for (const Answer& a : first) {
    EXPECT_TRUE(a.ended) << "a waiter of fetch 1 waited for fetch 2";
    EXPECT_EQ(a.value, std::nullopt);
    EXPECT_EQ(a.error, "fetch 1 failed");
  }

  Answer second;
  std::thread later([&] { second = get(cache, never, 10s); });
  wait_for([&] { return cache.arrivals() == WAITERS + 1; });
  {
    unicorn::MutexLock lock(cache.flight.mu);
    cache.value = 9;
    cache.flight.end();
  }
  later.join();
  EXPECT_TRUE(second.ended);
  EXPECT_EQ(second.value, 9) << "a waiter of fetch 2 got fetch 1's failure";
}

}  // namespace
