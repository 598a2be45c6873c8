#pragma once
// SingleFlight: one fetch at a time for a cache that many threads read.
// The caller that finds nothing usable begins the fetch; whoever comes
// while it runs waits for that fetch instead of starting another. Every
// waiter waits with one deadline, taken at the start of its own call (the
// cache's bound from then): it ends when the fetch it waits for ends or
// when the deadline passes, whichever is first. A fetch that outlasts a
// waiter goes on, and what it brings serves the callers after it.
//
// The flight knows nothing of what is fetched: the cache keeps its value
// and last error under the flight's mutex, beside the flight's own state,
// publishes a fetch's outcome before end(), and answers from it when
// wait_until() returns (a waiter sees the outcome of the fetch it waited
// for, a caller that comes after that fetch ended begins one of its own).
//
//   const auto deadline = std::chrono::steady_clock::now() + max_wait;  // first thing
//   MutexLock lock(flight_.mu);
//   if (value_) return *value_;
//   if (flight_.begin()) { lock.unlock(); auto got = fetch(); lock.lock(); publish(got); flight_.end(); }
//   const bool ended = flight_.wait_until(deadline);  // true at once after a fetch of its own
//
// Thread-safe: every member function needs mu held.

#include <chrono>
#include <cstdint>

#include "util/mutex.h"
#include "util/thread_annotations.h"

namespace unicorn {

class SingleFlight {
 public:
  // Guards the flight, and the cache's state beside it.
  Mutex mu;

  // Begins a fetch unless one is in progress. True: the caller is to run
  // it (on its own thread or another) and call end() once its outcome is
  // published; false: one was in progress already, nothing changed.
  [[nodiscard]] bool begin() REQUIRES(mu) {
    if (in_progress_) return false;
    in_progress_ = true;
    return true;
  }

  // The fetch in progress is over, its outcome published under mu: wakes
  // whoever waits for it.
  void end() REQUIRES(mu) {
    in_progress_ = false;
    ++ended_;
    ended_cv_.notify_all();
  }

  // The wait: for the fetch in progress now to end, at most until
  // `deadline`. True when it ended (at once when none is in progress: the
  // caller's own fetch has ended already); false when the deadline came
  // first. mu is let go while waiting and held again on return.
  template <class Clock, class Duration>
  [[nodiscard]] bool wait_until(const std::chrono::time_point<Clock, Duration>& deadline) REQUIRES(mu) {
    if (!in_progress_) return true;
    const std::uint64_t awaited = ended_;
    return ended_cv_.wait_until(mu, deadline, [&]() REQUIRES(mu) { return ended_ != awaited; });
  }

  // Until no fetch is in progress, with no deadline: for an owner that
  // must not be destroyed under its fetch, and for tests.
  void wait_idle() REQUIRES(mu) {
    ended_cv_.wait(mu, [&]() REQUIRES(mu) { return !in_progress_; });
  }

 private:
  CondVar ended_cv_;
  bool in_progress_ GUARDED_BY(mu) = false;
  std::uint64_t ended_ GUARDED_BY(mu) = 0;  // fetches ended so far
};

}  // namespace unicorn
