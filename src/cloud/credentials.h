#pragma once
// Credentials and the providers that find them. Every provider's get() is
// safe to call from many threads at once and never throws.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "cloud/outcome.h"

namespace cloud {

using Clock = std::chrono::system_clock;

struct Credentials {
  std::string access_key_id;
  std::string secret_access_key;
  std::string session_token;               // empty when none
  std::optional<Clock::time_point> expiration;  // nullopt: never expires
};

class CredentialsProvider {
 public:
  virtual ~CredentialsProvider() = default;
  // The credentials to sign the next request with, or the reason there are
  // none. Cheap when cached; thread-safe.
  virtual Outcome<Credentials> get() = 0;
};

// Fixed credentials (environment variables, static keys in a profile).
class StaticCredentialsProvider final : public CredentialsProvider {
 public:
  explicit StaticCredentialsProvider(Credentials credentials) : credentials_(std::move(credentials)) {}
  Outcome<Credentials> get() override { return credentials_; }

 private:
  const Credentials credentials_;
};

// A provider that always fails with the same text ("Unable to locate
// credentials", partial credentials, a missing profile).
class FailingCredentialsProvider final : public CredentialsProvider {
 public:
  explicit FailingCredentialsProvider(std::string text) : text_(std::move(text)) {}
  Outcome<Credentials> get() override { return error_text(text_); }

 private:
  const std::string text_;
};

// Fetches a fresh set of temporary credentials from wherever they live (a
// token exchange, a metadata endpoint, a process). Called by
// RefreshingCredentialsProvider only, on a thread of its own, never
// concurrently with itself.
using CredentialsFetcher = std::function<Outcome<Credentials>()>;

// How long before expiry a refresh is tried (advisory) and required
// (mandatory), the SDKs' defaults; and the longest a caller waits for a
// fetch in flight, the cloud clients' 1 s bound.
struct RefreshTiming {
  std::chrono::seconds advisory{15 * 60};
  std::chrono::seconds mandatory{10 * 60};
  std::chrono::milliseconds max_wait{1000};
};

// Caches what a fetcher returns and refreshes it ahead of expiry:
// - nothing is fetched until the first get() (start-up contacts no endpoint);
// - fetches run on a thread of their own, one at a time;
// - from `advisory` before expiry the first caller starts a refresh and every
//   caller keeps using the cached credentials meanwhile;
// - from `mandatory` before expiry, or with nothing cached, callers wait for
//   the fetch in flight, but never longer than `max_wait`: a fetch that takes
//   longer goes on, and its result serves later callers;
// - when a refresh fails (or is still running after `max_wait`), credentials
//   that have not yet expired are still returned; otherwise the fetcher's
//   error is, or `timeout_error` when it has not finished.
// Thread-safe. Destruction waits for a fetch in flight.
class RefreshingCredentialsProvider final : public CredentialsProvider {
 public:
  explicit RefreshingCredentialsProvider(CredentialsFetcher fetcher, RefreshTiming timing = {},
                                         std::function<Clock::time_point()> now = Clock::now,
                                         std::string timeout_error = "Timed out waiting for credentials");
  ~RefreshingCredentialsProvider() override;
  RefreshingCredentialsProvider(const RefreshingCredentialsProvider&) = delete;
  RefreshingCredentialsProvider& operator=(const RefreshingCredentialsProvider&) = delete;

  Outcome<Credentials> get() override;

  // Blocks until no fetch is in flight (for tests).
  void wait_idle();

 private:
  void start_refresh();  // mu_ held, !refreshing_
  void run_fetch();
  bool usable(const Clock::time_point now) const;  // mu_ held

  const CredentialsFetcher fetcher_;
  const RefreshTiming timing_;
  const std::function<Clock::time_point()> now_;
  const std::string timeout_error_;

  std::mutex mu_;
  std::condition_variable refreshed_;
  std::optional<Credentials> cached_;  // guarded by mu_
  bool refreshing_ = false;            // guarded by mu_
  std::uint64_t generation_ = 0;       // guarded by mu_; bumped by each finished fetch
  std::string last_error_;             // guarded by mu_
  std::thread worker_;                 // guarded by mu_; the last fetch's thread
};

}  // namespace cloud
