#include "cloud/credentials.h"

namespace cloud {

RefreshingCredentialsProvider::RefreshingCredentialsProvider(CredentialsFetcher fetcher, RefreshTiming timing,
                                                             std::function<Clock::time_point()> now)
    : fetcher_(std::move(fetcher)), timing_(timing), now_(std::move(now)) {}

Outcome<Credentials> RefreshingCredentialsProvider::get() {
  std::unique_lock lock(mu_);
  const Clock::time_point now = now_();
  if (cached_) {
    if (!cached_->expiration || now < *cached_->expiration - timing_.advisory) return *cached_;
    if (now < *cached_->expiration - timing_.mandatory) {
      // Advisory window: whoever comes first refreshes; the rest must not
      // queue behind a slow endpoint while the cached set is good for minutes.
      if (refreshing_) return *cached_;
      return refresh(lock);
    }
  }
  if (!refreshing_) return refresh(lock);

  // Mandatory window or nothing cached: wait for the refresh in flight and
  // take its outcome instead of starting another one.
  const std::uint64_t seen = generation_;
  refreshed_.wait(lock, [&] { return generation_ != seen; });
  if (cached_ && (!cached_->expiration || now_() < *cached_->expiration)) return *cached_;
  return error_text(last_error_);
}

Outcome<Credentials> RefreshingCredentialsProvider::refresh(std::unique_lock<std::mutex>& lock) {
  refreshing_ = true;
  lock.unlock();
  Outcome<Credentials> fetched = [&]() -> Outcome<Credentials> {
    try {
      return fetcher_();
    } catch (const std::exception& e) {
      return error_text(std::string("Error when retrieving credentials: ") + e.what());
    } catch (...) {
      return error_text("Error when retrieving credentials");
    }
  }();
  lock.lock();
  refreshing_ = false;
  ++generation_;
  if (fetched) {
    cached_ = fetched.value();
    last_error_.clear();
  } else {
    last_error_ = fetched.error();
  }
  refreshed_.notify_all();
  if (fetched) return fetched;
  if (cached_ && (!cached_->expiration || now_() < *cached_->expiration)) return *cached_;
  return fetched;
}

}  // namespace cloud
