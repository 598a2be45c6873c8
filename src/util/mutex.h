#pragma once
// A mutex, its scoped lock and unlock, a condition variable and a mutex
// with a deadline that Clang's thread-safety analysis understands
// (libstdc++'s std::mutex carries no annotations): thin inline wrappers of
// std::mutex, a held flag and std::condition_variable, nothing more at run
// time. Use them for every
// lock whose data is declared GUARDED_BY it (util/thread_annotations.h).
//
//   mutable Mutex mu_;
//   std::string text_ GUARDED_BY(mu_);
//   ...
//   MutexLock lock(mu_);
//   changed_.wait(mu_, [&]() REQUIRES(mu_) { return !text_.empty(); });

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "util/thread_annotations.h"

namespace unicorn {

class CAPABILITY("mutex") Mutex {
 public:
  constexpr Mutex() noexcept = default;  // constant-initialised, as std::mutex
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }
  // Takes the mutex only if it is free now, without waiting: true if taken.
  bool try_lock() TRY_ACQUIRE(true) { return mu_.try_lock(); }

 private:
  friend class CondVar;
  std::mutex mu_;
};

// A Mutex whose waiters can give up at a deadline: for a lock held across
// a wait the holder bounds itself, so that a waiter's whole wait stays
// within its own bound. Not for CondVar. A held flag under a std::mutex
// and a std::condition_variable (rather than std::timed_mutex, whose
// try_lock_until on the steady clock is pthread_mutex_clocklock, which
// ThreadSanitizer does not see, so that it reports every unlock).
//
//   if (!mu_.try_lock_until(deadline)) return "gave up waiting";
//   TimedMutexLock lock(mu_, std::adopt_lock);
class CAPABILITY("mutex") TimedMutex {
 public:
  TimedMutex() = default;
  TimedMutex(const TimedMutex&) = delete;
  TimedMutex& operator=(const TimedMutex&) = delete;

  void lock() ACQUIRE() {
    std::unique_lock<std::mutex> l(mu_);
    free_.wait(l, [this] { return !held_; });
    held_ = true;
  }
  void unlock() RELEASE() {
    {
      std::lock_guard<std::mutex> l(mu_);
      held_ = false;
    }
    free_.notify_one();
  }
  // True, with the mutex held, if it was taken before `deadline`.
  template <class Clock, class Duration>
  bool try_lock_until(const std::chrono::time_point<Clock, Duration>& deadline) TRY_ACQUIRE(true) {
    std::unique_lock<std::mutex> l(mu_);
    if (!free_.wait_until(l, deadline, [this] { return !held_; })) return false;
    held_ = true;
    return true;
  }

 private:
  std::mutex mu_;
  std::condition_variable free_;
  bool held_ = false;  // under mu_
};

// Holds a TimedMutex from construction to destruction: taken by the
// constructor, or (with std::adopt_lock) already taken by the caller.
class SCOPED_CAPABILITY TimedMutexLock {
 public:
  explicit TimedMutexLock(TimedMutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  TimedMutexLock(TimedMutex& mu, std::adopt_lock_t) REQUIRES(mu) : mu_(mu) {}
  ~TimedMutexLock() RELEASE() { mu_.unlock(); }
  TimedMutexLock(const TimedMutexLock&) = delete;
  TimedMutexLock& operator=(const TimedMutexLock&) = delete;

 private:
  TimedMutex& mu_;
};

// Holds `mu` from construction to destruction, except between an unlock()
// and the next lock().
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~MutexLock() RELEASE() {
    if (held_) mu_.unlock();
  }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  // For work that must not hold the lock (I/O, a callback); lock() takes
  // it back.
  void unlock() RELEASE() {
    mu_.unlock();
    held_ = false;
  }
  void lock() ACQUIRE() {
    mu_.lock();
    held_ = true;
  }

 private:
  Mutex& mu_;
  bool held_ = true;
};

// Lets go of `mu`, held by the caller, from construction to destruction:
// for a call that must not hold it, in a function that REQUIRES it. Takes
// it back however the scope ends, a throw included.
class SCOPED_CAPABILITY MutexUnlock {
 public:
  explicit MutexUnlock(Mutex& mu) RELEASE(mu) : mu_(mu) { mu_.unlock(); }
  // Takes mu back: on a scoped capability's destructor RELEASE() ends
  // the scope, which here restores the caller's hold.
  ~MutexUnlock() RELEASE() { mu_.lock(); }
  MutexUnlock(const MutexUnlock&) = delete;
  MutexUnlock& operator=(const MutexUnlock&) = delete;

 private:
  Mutex& mu_;
};

// std::condition_variable on a Mutex the caller holds, as its own
// functions of the same names; the mutex is held again on return. The
// analysis does not see into the predicate's call, so a predicate that
// reads guarded data says so with REQUIRES(mu).
class CondVar {
 public:
  void notify_one() noexcept { cv_.notify_one(); }
  void notify_all() noexcept { cv_.notify_all(); }

  template <class Predicate>
  void wait(Mutex& mu, Predicate stop_waiting) REQUIRES(mu) {
    Adopted held(mu);
    cv_.wait(held.lock, std::move(stop_waiting));
  }

  template <class Rep, class Period, class Predicate>
  bool wait_for(Mutex& mu, const std::chrono::duration<Rep, Period>& timeout, Predicate stop_waiting) REQUIRES(mu) {
    Adopted held(mu);
    return cv_.wait_for(held.lock, timeout, std::move(stop_waiting));
  }

  template <class Clock, class Duration, class Predicate>
  bool wait_until(Mutex& mu, const std::chrono::time_point<Clock, Duration>& deadline, Predicate stop_waiting)
      REQUIRES(mu) {
    Adopted held(mu);
    return cv_.wait_until(held.lock, deadline, std::move(stop_waiting));
  }

 private:
  // The caller's hold on the mutex, lent to the wait and handed back
  // (still held) however the wait ends, a throwing predicate included.
  struct Adopted {
    explicit Adopted(Mutex& mu) : lock(mu.mu_, std::adopt_lock) {}
    ~Adopted() { lock.release(); }
    Adopted(const Adopted&) = delete;
    Adopted& operator=(const Adopted&) = delete;
    std::unique_lock<std::mutex> lock;
  };

  std::condition_variable cv_;
};

}  // namespace unicorn
