#include "cloud/credentials.h"

namespace cloud {

RefreshingCredentialsProvider::RefreshingCredentialsProvider(CredentialsFetcher fetcher, RefreshTiming timing,
                                                             std::function<Clock::time_point()> now,
                                                             std::string timeout_error)
    : fetcher_(std::move(fetcher)), timing_(timing), now_(std::move(now)), timeout_error_(std::move(timeout_error)) {}

RefreshingCredentialsProvider::~RefreshingCredentialsProvider() {
  std::thread worker;
  {
    std::lock_guard lock(mu_);
    worker = std::move(worker_);
  }
  if (worker.joinable()) worker.join();
}

bool RefreshingCredentialsProvider::usable(const Clock::time_point now) const {
  return cached_ && (!cached_->expiration || now < *cached_->expiration);
}

Outcome<Credentials> RefreshingCredentialsProvider::get() {
  std::unique_lock lock(mu_);
  const Clock::time_point now = now_();
  if (cached_) {
    if (!cached_->expiration || now < *cached_->expiration - timing_.advisory) return *cached_;
    if (now < *cached_->expiration - timing_.mandatory) {
      // Advisory window: the cached set is good for minutes yet, so nobody
      // waits for the endpoint; the refresh runs beside the requests.
      if (!refreshing_) start_refresh();
      return *cached_;
    }
  }
  // Mandatory window or nothing cached: wait for the fetch in flight (or one
  // started now) rather than start another, but only up to the bound a
  // request may spend on a credentials source. A slow fetch keeps running
  // and serves whoever asks after it is done.
  const std::uint64_t seen = generation_;
  if (!refreshing_) start_refresh();
  const bool finished = refreshed_.wait_for(lock, timing_.max_wait, [&] { return generation_ != seen; });
  if (usable(now_())) return *cached_;
  if (!finished) return error_text(timeout_error_);
  return error_text(last_error_);
}

void RefreshingCredentialsProvider::wait_idle() {
  std::unique_lock lock(mu_);
  refreshed_.wait(lock, [&] { return !refreshing_; });
}

void RefreshingCredentialsProvider::start_refresh() {
  refreshing_ = true;
  // The previous fetch's thread has finished with our state (refreshing_
  // was false); joining it here costs nothing and keeps one thread at most.
  if (worker_.joinable()) worker_.join();
  try {
    worker_ = std::thread([this] { run_fetch(); });
  } catch (const std::exception& e) {
    refreshing_ = false;
    ++generation_;
    last_error_ = std::string("Error when retrieving credentials: cannot start a thread: ") + e.what();
    refreshed_.notify_all();
  }
}

void RefreshingCredentialsProvider::run_fetch() {
  Outcome<Credentials> fetched = [&]() -> Outcome<Credentials> {
    try {
      return fetcher_();
    } catch (const std::exception& e) {
      return error_text(std::string("Error when retrieving credentials: ") + e.what());
    } catch (...) {
      return error_text("Error when retrieving credentials");
    }
  }();
  {
    std::lock_guard lock(mu_);
    refreshing_ = false;
    ++generation_;
    if (fetched) {
      cached_ = std::move(fetched).value();
      last_error_.clear();
    } else {
      last_error_ = fetched.error();
    }
  }
  refreshed_.notify_all();
}

}  // namespace cloud
