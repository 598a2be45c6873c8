// util/mutex.h: however a wait or an unlocked scope ends, the caller holds
// the mutex again, and its MutexLock lets it go exactly once.

#include "util/mutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <stdexcept>
#include <thread>

namespace {

using namespace std::chrono_literals;

// Whether another thread finds `mu` held: its try_lock fails. Asked once,
// now; nothing waits.
bool held(unicorn::Mutex& mu) {
  bool taken = false;
  std::thread([&] {
    if (mu.try_lock()) {
      taken = true;
      mu.unlock();
    }
  }).join();
  return !taken;
}

// Takes `mu` on a thread of its own; entered() says whether it got in.
class Contender {
 public:
  explicit Contender(unicorn::Mutex& mu)
      : thread_([this, &mu] {
          unicorn::MutexLock lock(mu);
          entered_ = true;
        }) {}
  // The join blocks until the thread has got the mutex, so `mu` must be free, or become free,
  // before a Contender is destroyed. Otherwise the test hangs, which is why the tests unlock
  // before such a scope ends.
  ~Contender() { thread_.join(); }
  // The thread holds `this`, so the object must stay where it is.
  Contender(const Contender&) = delete;
  Contender& operator=(const Contender&) = delete;

  // True once it got in; waits up to `patience` for that.
  bool entered(std::chrono::milliseconds patience) const {
    // Polls every millisecond and stops early on success. False means no more than "not within
    // `patience`".
    for (auto end = std::chrono::steady_clock::now() + patience; !entered_ && std::chrono::steady_clock::now() < end;)
      std::this_thread::sleep_for(1ms);
    return entered_;
  }

 private:
  // Declared before thread_ because members are initialised in this order: the thread may write
  // the flag as soon as it starts.
  std::atomic<bool> entered_{false};
  std::thread thread_;
};

struct Flag {
  unicorn::Mutex mu;
  unicorn::CondVar cv;
  bool set GUARDED_BY(mu) = false;
};

TEST(CondVar, EveryWayAWaitEndsLeavesTheMutexHeld) {
  static const struct {
    const char* name;
    bool set_by_other;                // another thread sets the flag and notifies
    std::function<bool(Flag&)> wait;  // called with f.mu held; true: the flag was seen set
  } cases[] = {
      {"wait, woken", true,
       [](Flag& f) REQUIRES(f.mu) {
         f.cv.wait(f.mu, [&]() REQUIRES(f.mu) { return f.set; });
         return true;
       }},
      {"wait_for, woken", true,
       [](Flag& f) REQUIRES(f.mu) { return f.cv.wait_for(f.mu, 10s, [&]() REQUIRES(f.mu) { return f.set; }); }},
      {"wait_for, timed out", false,
       [](Flag& f) REQUIRES(f.mu) { return f.cv.wait_for(f.mu, 20ms, [&]() REQUIRES(f.mu) { return f.set; }); }},
      {"wait_until, timed out", false,
       [](Flag& f) REQUIRES(f.mu) {
         return f.cv.wait_until(f.mu, std::chrono::steady_clock::now() + 20ms, [&]() REQUIRES(f.mu) { return f.set; });
       }},
      {"predicate throws", false,
       [](Flag& f) REQUIRES(f.mu) {
         try {
           f.cv.wait(f.mu, []() -> bool { throw std::runtime_error("predicate"); });
         } catch (const std::runtime_error&) {
         }
         return false;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Flag f;
    std::thread setter;
    {
      unicorn::MutexLock lock(f.mu);
      if (c.set_by_other) {
        setter = std::thread([&f] {
          std::this_thread::sleep_for(10ms);
          unicorn::MutexLock l(f.mu);
          f.set = true;
          f.cv.notify_all();
        });
      }
      EXPECT_EQ(c.wait(f), c.set_by_other);
      EXPECT_TRUE(held(f.mu)) << "the mutex was free after the wait";
      Contender other(f.mu);
      lock.unlock();
      EXPECT_TRUE(other.entered(10s));
      lock.lock();
    }
    if (setter.joinable()) setter.join();
    Contender after(f.mu);
    EXPECT_TRUE(after.entered(10s)) << "the mutex stayed held after its MutexLock ended";
  }
}

// Reports through a reference because it never returns normally. The exception destroys
// `unlocked`, which must take `mu` back before the caller sees the throw.
void throw_while_unlocked(unicorn::Mutex& mu, bool& other_got_in) REQUIRES(mu) {
  unicorn::MutexUnlock unlocked(mu);
  {
    Contender other(mu);
    other_got_in = other.entered(10s);
  }
  throw std::runtime_error("while unlocked");
}

TEST(MutexUnlock, LetsOthersInForItsScopeAndTakesTheMutexBackOnAThrow) {
  unicorn::Mutex mu;
  bool other_got_in = false;
  {
    unicorn::MutexLock lock(mu);
    EXPECT_THROW(throw_while_unlocked(mu, other_got_in), std::runtime_error);
    EXPECT_TRUE(other_got_in);
    EXPECT_TRUE(held(mu)) << "the mutex was not taken back";
    Contender other(mu);
    lock.unlock();
    EXPECT_TRUE(other.entered(10s));
    lock.lock();
  }
  Contender after(mu);
  EXPECT_TRUE(after.entered(10s));
}

// A waiter gives up at its deadline while the mutex stays held, gets in
// while it is free, and its TimedMutexLock lets the mutex go exactly once.
TEST(TimedMutex, TryLockUntilGivesUpAtTheDeadlineAndAdoptedLocksRelease) {
  unicorn::TimedMutex mu;
  std::atomic<bool> release{false};
  std::thread holder([&] {
    unicorn::TimedMutexLock lock(mu);
    while (!release) std::this_thread::sleep_for(1ms);
  });
  while (true) {  // until the holder has it
    if (!mu.try_lock_until(std::chrono::steady_clock::now())) break;
    mu.unlock();
    std::this_thread::sleep_for(1ms);
  }
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(mu.try_lock_until(start + 50ms));
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, 50ms);
  EXPECT_LT(waited, 5s);
  release = true;
  holder.join();
  if (!mu.try_lock_until(std::chrono::steady_clock::now() + 10s)) {
    FAIL() << "the mutex stayed held after its holder let go";
    return;
  }
  { unicorn::TimedMutexLock adopted(mu, std::adopt_lock); }
  if (!mu.try_lock_until(std::chrono::steady_clock::now() + 10s)) {
    FAIL() << "the adopted lock did not let go";
    return;
  }
  mu.unlock();
}

}  // namespace
