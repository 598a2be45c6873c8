#include "cloud/credentials.h"

#include <atomic>
#include <chrono>
#include <thread>

#include "cloud/call_secrets.h"
#include "util/mutex.h"
#include "util/single_flight.h"

namespace unicorn::cloud {
namespace {

std::atomic<CredentialsObserver*> credentials_observer{nullptr};

}  // namespace

void set_credentials_observer(CredentialsObserver* observer) { credentials_observer.store(observer); }

struct RefreshingCredentialsProvider::Shared {
  Shared(CredentialsFetcher f, RefreshTiming t, std::function<Clock::time_point()> n, std::string e, FetchOn o,
         std::string src)
      : fetcher(std::move(f)),
        timing(t),
        now(std::move(n)),
        timeout_error(std::move(e)),
        fetch_on(o),
        source(std::move(src)) {}

  bool usable(const Clock::time_point at) const REQUIRES(flight.mu) {
    return cached && (!cached->expiration || at < *cached->expiration);
  }

  // Runs the fetch the flight has just begun; `self` owns this object.
  // With FetchOn::caller it has ended (and mu is held again) on return.
  void start(const std::shared_ptr<Shared>& self) REQUIRES(flight.mu);
  // Runs the fetcher, publishes its outcome and ends the flight's fetch.
  void run() EXCLUDES(flight.mu);

  const CredentialsFetcher fetcher;
  const RefreshTiming timing;
  const std::function<Clock::time_point()> now;
  const std::string timeout_error;
  const FetchOn fetch_on;
  const std::string source;

  unicorn::SingleFlight flight;
  std::optional<Credentials> cached GUARDED_BY(flight.mu);
  std::string last_error GUARDED_BY(flight.mu);
};

void RefreshingCredentialsProvider::Shared::start(const std::shared_ptr<Shared>& self) {
  if (fetch_on == FetchOn::own_thread) {
    try {
      // Detached: nobody needs to join a finished fetch. One still running
      // (a credential_process, until its deadline) holds up whoever
      // destroys the provider, since the destructor waits for it; the
      // service's exit is not held up only because its cloud clients, and
      // so their providers, are never destroyed (main.cc).
      std::thread([self] { self->run(); }).detach();
      return;
    } catch (const std::exception&) {
      // No thread to be had: fetch here rather than not at all.
    }
  }
  unicorn::MutexUnlock unlocked(flight.mu);
  run();
}

void RefreshingCredentialsProvider::Shared::run() {
  Outcome<Credentials> fetched = [&]() -> Outcome<Credentials> {
    try {
      return fetcher();
    } catch (const std::exception& e) {
      return error_text(std::string("Error when retrieving credentials: ") + e.what());
    } catch (...) {
      return error_text("Error when retrieving credentials");
    }
  }();
  {
    unicorn::MutexLock lock(flight.mu);
    const bool refresh = cached.has_value();
    const bool ok = static_cast<bool>(fetched);
    if (fetched) {
      cached = std::move(fetched).value();
      last_error.clear();
      // A source whose clock runs behind ours can hand out a set that has
      // already expired: get() refuses it, and must say why.
      if (cached->expiration && now() >= *cached->expiration)
        last_error = "Error when retrieving credentials: the credentials received had already expired";
    } else if (cached) {
      // A source that fails may quote what it was sent or handed out
      // before (a process's stderr, an endpoint's answer).
      last_error = credential_secrets(*cached).redact(fetched.error());
    } else {
      last_error = fetched.error();
    }
    // Under the lock, so that whoever waits for this fetch sees it observed.
    if (CredentialsObserver* observer = credentials_observer.load(); observer && !source.empty())
      observer->fetched(source, refresh, ok, cached ? cached->expiration : std::nullopt);
    flight.end();
  }
}

RefreshingCredentialsProvider::RefreshingCredentialsProvider(CredentialsFetcher fetcher, RefreshTiming timing,
                                                             std::function<Clock::time_point()> now,
                                                             std::string timeout_error, FetchOn fetch_on,
                                                             std::string source)
    : shared_(std::make_shared<Shared>(std::move(fetcher), timing, std::move(now), std::move(timeout_error), fetch_on,
                                       std::move(source))) {}

// The fetcher may refer to things that die with the provider's owner, so it
// must not run past the provider: wait for a fetch in flight to finish.
RefreshingCredentialsProvider::~RefreshingCredentialsProvider() { wait_idle(); }

Outcome<Credentials> RefreshingCredentialsProvider::get() {
  Shared& s = *shared_;
  // A wait for a fetch counts from here, the time to take the lock included.
  const auto deadline = std::chrono::steady_clock::now() + s.timing.max_wait;
  unicorn::MutexLock lock(s.flight.mu);
  const Clock::time_point now = s.now();
  if (s.cached) {
    if (!s.cached->expiration || now < *s.cached->expiration - s.timing.advisory) return *s.cached;
    if (now < *s.cached->expiration - s.timing.mandatory) {
      // Advisory window: whoever comes first refreshes; the rest must not
      // queue behind a slow endpoint while the cached set is good for
      // minutes. The cached set is still valid whatever the refresh did.
      if (s.flight.begin()) s.start(shared_);
      return *s.cached;
    }
  }
  // Mandatory window or nothing cached: take the outcome of the fetch in
  // flight (or of one started now) rather than start another, but wait for
  // it only up to the bound a request may spend on a credentials source. A
  // slow fetch keeps running and serves whoever asks after it is done.
  if (s.flight.begin()) s.start(shared_);
  const bool finished = s.flight.wait_until(deadline);
  if (s.usable(s.now())) return *s.cached;
  if (!finished) return error_text(s.timeout_error);
  return error_text(s.last_error);
}

void RefreshingCredentialsProvider::wait_idle() {
  unicorn::MutexLock lock(shared_->flight.mu);
  shared_->flight.wait_idle();
}

}  // namespace unicorn::cloud
