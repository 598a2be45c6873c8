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
// RefreshingCredentialsProvider only, never concurrently with itself.
using CredentialsFetcher = std::function<Outcome<Credentials>()>;

// How long before expiry a refresh is tried (advisory) and required
// (mandatory); the SDKs' defaults.
struct RefreshTiming {
  std::chrono::seconds advisory{15 * 60};
  std::chrono::seconds mandatory{10 * 60};
};

// Caches what a fetcher returns and refreshes it ahead of expiry:
// - nothing is fetched until the first get() (start-up contacts no endpoint);
// - from `advisory` before expiry one caller refreshes while the others keep
//   using the cached credentials;
// - from `mandatory` before expiry, or with nothing cached, callers wait for
//   the one refresh in flight;
// - when a refresh fails, credentials that have not yet expired are still
//   returned; otherwise the fetcher's error is.
// Thread-safe.
class RefreshingCredentialsProvider final : public CredentialsProvider {
 public:
  explicit RefreshingCredentialsProvider(CredentialsFetcher fetcher, RefreshTiming timing = {},
                                         std::function<Clock::time_point()> now = Clock::now);
  Outcome<Credentials> get() override;

 private:
  Outcome<Credentials> refresh(std::unique_lock<std::mutex>& lock);

  const CredentialsFetcher fetcher_;
  const RefreshTiming timing_;
  const std::function<Clock::time_point()> now_;

  std::mutex mu_;
  std::condition_variable refreshed_;
  std::optional<Credentials> cached_;  // guarded by mu_
  bool refreshing_ = false;            // guarded by mu_
  std::uint64_t generation_ = 0;       // guarded by mu_; bumped by each finished refresh
  std::string last_error_;             // guarded by mu_
};

}  // namespace cloud
