#pragma once
// Credentials and the providers that find them. Every provider's get() is
// safe to call from many threads at once and never throws.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "cloud/outcome.h"

namespace unicorn::cloud {

using Clock = std::chrono::system_clock;

struct Credentials {
  std::string access_key_id;
  std::string secret_access_key;
  std::string session_token;                    // empty when none
  std::optional<Clock::time_point> expiration;  // nullopt: never expires
};

class CredentialsProvider {
 public:
  virtual ~CredentialsProvider() = default;
  // The credentials to sign the next request with, or the reason there are
  // none. Cheap when cached; thread-safe.
  [[nodiscard]] virtual Outcome<Credentials> get() = 0;
};

// Fixed credentials (environment variables, static keys in a profile).
class StaticCredentialsProvider final : public CredentialsProvider {
 public:
  explicit StaticCredentialsProvider(Credentials credentials) : credentials_(std::move(credentials)) {}
  [[nodiscard]] Outcome<Credentials> get() override { return credentials_; }

 private:
  const Credentials credentials_;
};

// A provider that always fails with the same text ("Unable to locate
// credentials", partial credentials, a missing profile).
class FailingCredentialsProvider final : public CredentialsProvider {
 public:
  explicit FailingCredentialsProvider(std::string text) : text_(std::move(text)) {}
  [[nodiscard]] Outcome<Credentials> get() override { return error_text(text_); }

 private:
  const std::string text_;
};

// Told of every fetch a RefreshingCredentialsProvider with a source name
// finishes, on the thread that ran it (for metrics). `source` is that fixed
// name; `refresh` says a set was cached before the fetch; `ok` whether it
// gave credentials; `expiration` is that of the set cached afterwards
// (nullopt: none cached, or it never expires). Carries nothing of the
// credentials themselves. Must be quick and thread-safe.
class CredentialsObserver {
 public:
  virtual ~CredentialsObserver() = default;
  virtual void fetched(std::string_view source, bool refresh, bool ok,
                       std::optional<Clock::time_point> expiration) noexcept = 0;
};

// The process-wide observer (null: none, the default). Set it at start-up
// before the first get(); it must outlive every provider.
void set_credentials_observer(CredentialsObserver* observer);

// Fetches a fresh set of temporary credentials from wherever they live (a
// token exchange, a metadata endpoint, a process). Called by
// RefreshingCredentialsProvider only, never concurrently with itself.
using CredentialsFetcher = std::function<Outcome<Credentials>()>;

// How long before expiry a refresh is tried (advisory) and required
// (mandatory), the SDKs' defaults; and the longest a caller waits for a
// fetch another caller (or a thread of its own) is running, the cloud
// clients' 1 s bound.
struct RefreshTiming {
  std::chrono::seconds advisory{15 * 60};
  std::chrono::seconds mandatory{10 * 60};
  std::chrono::milliseconds max_wait{1000};
};

// Where a fetch runs. `caller`: on the thread of the get() that starts it,
// for fetchers bounded by their own time-outs (HTTP ones, which also use
// the transport's process-wide connection pool). `own_thread`: on a
// detached thread of its own, for fetchers with no bound of their own (an
// external process), so that no caller waits longer than max_wait.
enum class FetchOn { caller, own_thread };

// Caches what a fetcher returns and refreshes it ahead of expiry:
// - nothing is fetched until the first get() (start-up contacts no endpoint);
// - one fetch at a time (util/single_flight.h);
// - from `advisory` before expiry one caller starts a refresh while the
//   others keep using the cached credentials (with `own_thread`, that caller
//   too);
// - from `mandatory` before expiry, or with nothing cached, callers wait for
//   the fetch in flight, but never longer than `max_wait` from the start of
//   their get(): a fetch that takes longer goes on, and its result serves
//   later callers;
// - when a refresh fails (or is still running after `max_wait`), credentials
//   that have not yet expired are still returned; otherwise the fetcher's
//   error is, or `timeout_error` when it has not finished.
// - a non-empty `source` names the provider to the CredentialsObserver.
// Thread-safe. Destruction waits for a fetch in flight.
class RefreshingCredentialsProvider final : public CredentialsProvider {
 public:
  explicit RefreshingCredentialsProvider(CredentialsFetcher fetcher, RefreshTiming timing = {},
                                         std::function<Clock::time_point()> now = Clock::now,
                                         std::string timeout_error = "Timed out waiting for credentials",
                                         FetchOn fetch_on = FetchOn::caller, std::string source = {});
  ~RefreshingCredentialsProvider() override;
  RefreshingCredentialsProvider(const RefreshingCredentialsProvider&) = delete;
  RefreshingCredentialsProvider& operator=(const RefreshingCredentialsProvider&) = delete;

  [[nodiscard]] Outcome<Credentials> get() override;

  // Blocks until no fetch is in flight (for tests).
  void wait_idle();

 private:
  // What callers and a fetch's thread share. A thread of its own holds it
  // too, so it outlives the provider until that thread is done with it.
  struct Shared;

  const std::shared_ptr<Shared> shared_;
};

}  // namespace unicorn::cloud
