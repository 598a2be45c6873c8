// The refreshing credentials cache: laziness, refresh windows, one refresh
// in flight, still-valid credentials used while a refresh fails, and the
// bound on how long a caller waits for a slow fetch.

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "cloud/credentials.h"

namespace {

using namespace std::chrono_literals;
using unicorn::cloud::Clock;
using unicorn::cloud::Credentials;
using unicorn::cloud::Outcome;

const Clock::time_point T0 = Clock::from_time_t(1700000000);

struct FakeSource {
  std::atomic<int> calls{0};
  std::vector<Outcome<Credentials>> answers;  // answer i for call i; the last repeats

  [[nodiscard]] Outcome<Credentials> fetch() {
    const int i = calls++;
    return answers.at(std::min<std::size_t>(static_cast<std::size_t>(i), answers.size() - 1));
  }
};

Credentials expiring(const char* key, Clock::time_point at) { return Credentials{key, "secret", "token", at}; }

// A clock the test sets, read by the provider from any thread.
class ManualClock {
 public:
  Clock::time_point operator()() const {
    std::lock_guard l(mu_);
    return now_;
  }
  void set(Clock::time_point t) {
    std::lock_guard l(mu_);
    now_ = t;
  }

 private:
  mutable std::mutex mu_;
  Clock::time_point now_ = T0;  // guarded by mu_
};

// A source whose first fetch answers K1 (valid 60 min) at once when `prime`;
// any other fetch flags `in_fetch`, waits for `release`, then answers K2.
struct GatedSource {
  bool prime = true;
  std::atomic<int> calls{0};
  std::atomic<bool> in_fetch{false};
  std::atomic<bool> release{false};

  [[nodiscard]] Outcome<Credentials> fetch() {
    if (calls++ == 0 && prime) return expiring("K1", T0 + 60min);
    in_fetch = true;
    while (!release) std::this_thread::sleep_for(1ms);
    return expiring("K2", T0 + 120min);
  }
};

TEST(Credentials, RefreshWindows) {
  // Each step: the clock, then what get() must return and how many fetches
  // have happened by then.
  struct Step {
    std::chrono::seconds at;
    const char* key_or_error;
    int fetches;
  };
  static const struct {
    const char* name;
    std::vector<Outcome<Credentials>> answers;
    std::vector<Step> steps;
    unicorn::cloud::FetchOn fetch_on = unicorn::cloud::FetchOn::caller;
  } cases[] = {
      {"cached until the advisory window",
       {expiring("K1", T0 + 60min), expiring("K2", T0 + 120min)},
       {{0s, "K1", 1}, {44min, "K1", 1}, {46min, "K2", 2}, {47min, "K2", 2}}},
      {"fetching on its own thread: served the cached set while it refreshes",
       {expiring("K1", T0 + 60min), expiring("K2", T0 + 120min)},
       {{0s, "K1", 1}, {44min, "K1", 1}, {46min, "K1", 2}, {47min, "K2", 2}},
       unicorn::cloud::FetchOn::own_thread},
      {"mandatory window waits for the new set",
       {expiring("K1", T0 + 60min), expiring("K2", T0 + 120min)},
       {{0s, "K1", 1}, {51min, "K2", 2}, {52min, "K2", 2}}},
      {"advisory refresh failing keeps the old set",
       {expiring("K1", T0 + 60min), unicorn::cloud::error_text("endpoint down")},
       {{0s, "K1", 1}, {46min, "K1", 2}, {47min, "K1", 3}}},
      {"mandatory refresh failing keeps a set not yet expired",
       {expiring("K1", T0 + 60min), unicorn::cloud::error_text("endpoint down")},
       {{0s, "K1", 1}, {55min, "K1", 2}}},
      {"expired and refresh failing is an error",
       {expiring("K1", T0 + 60min), unicorn::cloud::error_text("endpoint down")},
       {{0s, "K1", 1}, {61min, "endpoint down", 2}}},
      {"first fetch failing, then recovering",
       {unicorn::cloud::error_text("no token file"), expiring("K2", T0 + 120min)},
       {{0s, "no token file", 1}, {1s, "K2", 2}, {2s, "K2", 2}}},
      {"no expiry: fetched once", {Credentials{"K1", "s", "", std::nullopt}}, {{0s, "K1", 1}, {1000h, "K1", 1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSource source;
    source.answers = c.answers;
    Clock::time_point now = T0;
    unicorn::cloud::RefreshingCredentialsProvider provider([&] { return source.fetch(); }, {}, [&] { return now; },
                                                           "timed out", c.fetch_on);
    EXPECT_EQ(source.calls, 0) << "fetched before the first get()";
    for (const Step& s : c.steps) {
      SCOPED_TRACE(s.at.count());
      now = T0 + s.at;
      const auto got = provider.get();
      provider.wait_idle();  // a refresh started in the advisory window runs on
      EXPECT_EQ(got ? got->access_key_id : got.error(), s.key_or_error);
      EXPECT_EQ(source.calls, s.fetches);
    }
  }
}

TEST(Credentials, FetcherThatThrowsBecomesAnError) {
  unicorn::cloud::RefreshingCredentialsProvider provider(
      []() -> Outcome<Credentials> { throw std::runtime_error("boom"); });
  const auto got = provider.get();
  ASSERT_FALSE(got.ok());
  EXPECT_NE(got.error().find("boom"), std::string::npos);
}

// Credentials that have expired by the time they arrive are refused with a
// reason, not with an empty error.
TEST(Credentials, AlreadyExpiredCredentialsAreRefusedWithAReason) {
  FakeSource source;
  source.answers = {expiring("K1", T0 - 1min), expiring("K2", T0 + 60min)};
  unicorn::cloud::RefreshingCredentialsProvider provider([&] { return source.fetch(); }, {}, [] { return T0; });
  const auto got = provider.get();
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(), "Error when retrieving credentials: the credentials received had already expired");
  const auto next = provider.get();  // the next caller fetches again
  ASSERT_TRUE(next.ok());
  EXPECT_EQ(next.value().access_key_id, "K2");
}

// A source that fails after handing out credentials may quote them (a
// credential_process printing what it had to stderr): the error hides them.
TEST(Credentials, FailedRefreshNeverQuotesTheCachedSecrets) {
  ManualClock clock;
  FakeSource source;
  source.answers = {Credentials{"AKIDKEPT", "cached-secret-value-1", "cached-token-value-1", T0 + 60min},
                    unicorn::cloud::error_text("Error when retrieving credentials from custom-process: had "
                                               "cached-secret-value-1 and cached-token-value-1 for AKIDKEPT")};
  unicorn::cloud::RefreshingCredentialsProvider provider([&] { return source.fetch(); }, {}, std::ref(clock));
  ASSERT_TRUE(provider.get().ok());
  clock.set(T0 + 61min);
  const auto got = provider.get();
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(), "Error when retrieving credentials from custom-process: had **** and **** for AKIDKEPT");
}

// Many threads asking at once with nothing cached: one fetch, all served.
TEST(Credentials, OneRefreshInFlight) {
  constexpr int THREADS = 8;
  std::atomic<int> calls{0};
  std::atomic<bool> release{false};
  unicorn::cloud::RefreshingCredentialsProvider provider([&]() -> Outcome<Credentials> {
    ++calls;
    while (!release) std::this_thread::sleep_for(1ms);
    return Credentials{"K", "S", "", Clock::now() + 1h};
  });
  std::barrier start(THREADS + 1);
  std::atomic<int> served{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < THREADS; ++i) {
    threads.emplace_back([&] {
      start.arrive_and_wait();
      if (auto c = provider.get(); c && c->access_key_id == "K") ++served;
    });
  }
  start.arrive_and_wait();
  std::this_thread::sleep_for(50ms);  // let every thread reach get()
  release = true;
  for (auto& t : threads) t.join();
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(served, THREADS);
}

// In the advisory window the cached set is served while a slow refresh
// runs on another thread.
TEST(Credentials, AdvisoryRefreshDoesNotBlockOthers) {
  ManualClock clock;
  GatedSource source;
  unicorn::cloud::RefreshingCredentialsProvider provider([&] { return source.fetch(); }, {}, std::ref(clock));
  ASSERT_EQ(provider.get()->access_key_id, "K1");
  clock.set(T0 + 47min);  // advisory window: 15 to 10 minutes before expiry
  std::thread refresher([&] { EXPECT_EQ(provider.get()->access_key_id, "K2"); });
  while (!source.in_fetch) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(provider.get()->access_key_id, "K1");  // returns at once, not after the refresh
  source.release = true;
  refresher.join();
  EXPECT_EQ(provider.get()->access_key_id, "K2");
  EXPECT_EQ(source.calls, 2);
}

// Fetching on a thread of its own, nobody waits in the advisory window,
// not even the caller that starts the refresh.
TEST(Credentials, AdvisoryRefreshOnItsOwnThreadBlocksNobody) {
  ManualClock clock;
  GatedSource source;
  unicorn::cloud::RefreshingCredentialsProvider provider([&] { return source.fetch(); }, {}, std::ref(clock),
                                                         "timed out", unicorn::cloud::FetchOn::own_thread);
  ASSERT_EQ(provider.get()->access_key_id, "K1");
  clock.set(T0 + 47min);
  EXPECT_EQ(provider.get()->access_key_id, "K1");  // starts the refresh, does not wait for it
  while (!source.in_fetch) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(provider.get()->access_key_id, "K1");
  source.release = true;
  provider.wait_idle();
  EXPECT_EQ(provider.get()->access_key_id, "K2");
  EXPECT_EQ(source.calls, 2);
}

// A fetch on its own thread that outlasts max_wait (a hung
// credential_process) costs each caller max_wait at most; it goes on, one
// at a time, and what it brings serves the callers after it.
TEST(Credentials, CallersWaitAtMostMaxWait) {
  using SteadyClock = std::chrono::steady_clock;
  static const struct {
    const char* name;
    std::optional<std::chrono::minutes> cached_for;  // a set already cached, valid this long; nullopt: none
    const char* while_slow;                          // what get() returns while the fetch hangs
  } cases[] = {
      {"nothing cached: the time-out text", std::nullopt, "source hangs"},
      {"mandatory window: the cached set", 5min, "K1"},
      {"expired: the time-out text", 0min, "source hangs"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ManualClock clock;
    GatedSource source;
    source.prime = c.cached_for.has_value();
    unicorn::cloud::RefreshingCredentialsProvider provider([&] { return source.fetch(); }, {.max_wait = 100ms},
                                                           std::ref(clock), "source hangs",
                                                           unicorn::cloud::FetchOn::own_thread);
    if (source.prime) {
      ASSERT_EQ(provider.get()->access_key_id, "K1");
      clock.set(T0 + 60min - *c.cached_for);
    }
    for (int i = 0; i < 2; ++i) {
      const auto t0 = SteadyClock::now();
      const auto got = provider.get();
      const auto took = SteadyClock::now() - t0;
      EXPECT_EQ(got ? got->access_key_id : got.error(), c.while_slow);
      EXPECT_GE(took, 90ms);
      EXPECT_LT(took, 1s);
    }
    EXPECT_EQ(source.calls, source.prime ? 2 : 1) << "a second fetch started beside the hung one";
    source.release = true;
    provider.wait_idle();
    EXPECT_EQ(provider.get()->access_key_id, "K2");
  }
}

// Fetching on the caller's thread, the caller that fetches waits for its
// fetch (bounded by the fetcher's own time-outs); the others wait
// max_wait at most.
TEST(Credentials, OthersWaitAtMostMaxWaitForTheCallerFetching) {
  using SteadyClock = std::chrono::steady_clock;
  std::atomic<bool> in_fetch{false}, release{false};
  unicorn::cloud::RefreshingCredentialsProvider provider(
      [&]() -> Outcome<Credentials> {
        in_fetch = true;
        while (!release) std::this_thread::sleep_for(1ms);
        return Credentials{"K", "S", "", std::nullopt};
      },
      {.max_wait = 100ms}, unicorn::cloud::Clock::now, "source hangs");
  std::thread fetcher([&] { EXPECT_EQ(provider.get()->access_key_id, "K"); });
  while (!in_fetch) std::this_thread::sleep_for(1ms);
  const auto t0 = SteadyClock::now();
  const auto got = provider.get();
  const auto took = SteadyClock::now() - t0;
  EXPECT_EQ(got ? got->access_key_id : got.error(), "source hangs");
  EXPECT_GE(took, 90ms);
  EXPECT_LT(took, 1s);
  release = true;
  fetcher.join();
  EXPECT_EQ(provider.get()->access_key_id, "K");
}

// Destroying the provider while a fetch runs waits for it, so the fetcher
// never outlives what it refers to.
TEST(Credentials, DestructionWaitsForTheFetchInFlight) {
  std::atomic<bool> finished{false};
  {
    unicorn::cloud::RefreshingCredentialsProvider provider(
        [&]() -> Outcome<Credentials> {
          std::this_thread::sleep_for(150ms);
          finished = true;
          return Credentials{"K", "S", "", std::nullopt};
        },
        {.max_wait = 10ms}, unicorn::cloud::Clock::now, "timed out", unicorn::cloud::FetchOn::own_thread);
    EXPECT_FALSE(provider.get().ok());
  }
  EXPECT_TRUE(finished);
}

}  // namespace
