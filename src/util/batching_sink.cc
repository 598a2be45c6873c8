#include "util/batching_sink.h"

#include <spdlog/pattern_formatter.h>
#include <unistd.h>

#include <cerrno>

namespace unicorn {

BatchingSink::BatchingSink(int fd)
    : fd_(fd), formatter_(std::make_unique<spdlog::pattern_formatter>()), writer_([this] { run(); }) {}

BatchingSink::~BatchingSink() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  wake_.notify_one();
  writer_.join();
}

std::unique_ptr<spdlog::formatter> BatchingSink::thread_formatter() {
  std::lock_guard lock(mu_);
  return formatter_->clone();
}

void BatchingSink::log(const spdlog::details::log_msg& msg) {
  // Formatters keep per-call caches, so each thread formats with its own copy.
  thread_local std::unique_ptr<spdlog::formatter> formatter;
  thread_local unsigned formatter_generation = ~0u;
  thread_local const BatchingSink* formatter_owner = nullptr;
  const unsigned generation = generation_.load(std::memory_order_acquire);
  if (!formatter || formatter_generation != generation || formatter_owner != this) {
    formatter = thread_formatter();
    formatter_generation = generation;
    formatter_owner = this;
  }
  spdlog::memory_buf_t line;
  formatter->format(msg, line);
  bool was_empty;
  {
    std::unique_lock lock(mu_);
    if (pending_.size() > MAX_PENDING) written_.wait(lock, [&] { return pending_.size() <= MAX_PENDING || stopping_; });
    was_empty = pending_.empty();
    pending_.append(line.data(), line.size());
    appended_ += line.size();
  }
  if (was_empty) wake_.notify_one();
}

void BatchingSink::flush() {
  std::unique_lock lock(mu_);
  const std::size_t target = appended_;
  written_.wait(lock, [&] { return flushed_ >= target || stopping_; });
}

void BatchingSink::set_pattern(const std::string& pattern) {
  set_formatter(std::make_unique<spdlog::pattern_formatter>(pattern));
}

void BatchingSink::set_formatter(std::unique_ptr<spdlog::formatter> formatter) {
  std::lock_guard lock(mu_);
  formatter_ = std::move(formatter);
  generation_.fetch_add(1, std::memory_order_release);
}

void BatchingSink::run() {
  std::string batch;
  std::unique_lock lock(mu_);
  for (;;) {
    wake_.wait(lock, [&] { return !pending_.empty() || stopping_; });
    if (pending_.empty() && stopping_) return;
    batch.swap(pending_);
    lock.unlock();
    std::size_t off = 0;
    while (off < batch.size()) {
      ssize_t n = ::write(fd_, batch.data() + off, batch.size() - off);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;  // console gone: drop the batch rather than spin
      off += static_cast<std::size_t>(n);
    }
    const std::size_t size = batch.size();
    batch.clear();
    lock.lock();
    flushed_ += size;
    written_.notify_all();
    // Let lines gather briefly before the next write: under load that turns
    // a wake-up and a system call per line into one per batch, while the
    // first line after a quiet spell is still written at once.
    if (!stopping_) {
      lock.unlock();
      std::this_thread::sleep_for(GATHER_TIME);
      lock.lock();
    }
  }
}

}  // namespace unicorn
