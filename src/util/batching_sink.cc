#include "util/batching_sink.h"

#include <spdlog/fmt/fmt.h>
#include <spdlog/pattern_formatter.h>
#include <unistd.h>

#include <cerrno>
#include <thread>
#include <utility>

#include "util/mutex.h"

namespace unicorn {

struct BatchingSink::State {
  explicit State(int fd) : fd(fd), formatter(std::make_unique<spdlog::pattern_formatter>()) {}
  void run();

  static constexpr std::chrono::milliseconds GATHER_TIME{2};
  static constexpr std::size_t RETAINED_CAPACITY = 64 * 1024;
  const int fd;
  Mutex mu;
  CondVar wake, written;
  std::string pending GUARDED_BY(mu);
  std::unique_ptr<spdlog::formatter> formatter GUARDED_BY(mu);          // the prototype
  std::size_t appended GUARDED_BY(mu) = 0, flushed GUARDED_BY(mu) = 0;  // bytes, for flush()
  std::uint64_t dropped_unreported GUARDED_BY(mu) = 0;
  std::atomic<std::uint64_t> dropped{0};
  bool stopping GUARDED_BY(mu) = false, done GUARDED_BY(mu) = false;
};

BatchingSink::BatchingSink(int fd) : state_(std::make_shared<State>(fd)) {
  std::thread([state = state_] { state->run(); }).detach();
}

BatchingSink::~BatchingSink() {
  MutexLock lock(state_->mu);
  state_->stopping = true;
  state_->wake.notify_one();
  std::size_t seen = state_->flushed;
  while (!state_->written.wait_for(state_->mu, STALL_WAIT, [&]() REQUIRES(state_->mu) { return state_->done; })) {
    if (state_->flushed == seen) return;  // stuck: the writer ends with the process
    seen = state_->flushed;
  }
}

std::unique_ptr<spdlog::formatter> BatchingSink::thread_formatter() {
  MutexLock lock(state_->mu);
  return state_->formatter->clone();
}

std::uint64_t BatchingSink::dropped_lines() const { return state_->dropped.load(std::memory_order_relaxed); }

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
  State& s = *state_;
  bool was_empty;
  {
    MutexLock lock(s.mu);
    // Once dropping, drop until the console has taken half the buffer:
    // one gap and one note per stall, not a note between every two lines
    // that happen to fit.
    if (s.pending.size() + line.size() > (s.dropped_unreported ? MAX_PENDING / 2 : MAX_PENDING)) {
      ++s.dropped_unreported;
      s.dropped.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    was_empty = s.pending.empty();
    if (s.dropped_unreported) {
      const std::string text = fmt::format("{} log lines dropped: the log was not being read", s.dropped_unreported);
      spdlog::details::log_msg note(msg.time, spdlog::source_loc{}, msg.logger_name, spdlog::level::warn, text);
      spdlog::memory_buf_t formatted;
      formatter->format(note, formatted);
      s.pending.append(formatted.data(), formatted.size());
      s.appended += formatted.size();
      s.dropped_unreported = 0;
    }
    s.pending.append(line.data(), line.size());
    s.appended += line.size();
  }
  if (was_empty) s.wake.notify_one();
}

void BatchingSink::wait_written(std::size_t target) {
  State& s = *state_;
  MutexLock lock(s.mu);
  std::size_t seen = s.flushed;
  while (!s.written.wait_for(s.mu, STALL_WAIT, [&]() REQUIRES(s.mu) { return s.flushed >= target || s.done; })) {
    if (s.flushed == seen) return;  // the console takes nothing
    seen = s.flushed;
  }
}

void BatchingSink::flush() {
  std::size_t target;
  {
    MutexLock lock(state_->mu);
    target = state_->appended;
  }
  wait_written(target);
}

void BatchingSink::set_pattern(const std::string& pattern) {
  set_formatter(std::make_unique<spdlog::pattern_formatter>(pattern));
}

void BatchingSink::set_formatter(std::unique_ptr<spdlog::formatter> formatter) {
  MutexLock lock(state_->mu);
  state_->formatter = std::move(formatter);
  generation_.fetch_add(1, std::memory_order_release);
}

void BatchingSink::State::run() {
  std::string batch;
  MutexLock lock(mu);
  for (;;) {
    wake.wait(mu, [&]() REQUIRES(mu) { return !pending.empty() || stopping; });
    if (pending.empty() && stopping) break;
    batch.swap(pending);
    lock.unlock();
    std::size_t off = 0;
    while (off < batch.size()) {
      ssize_t n = ::write(fd, batch.data() + off, batch.size() - off);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;  // console gone: drop the batch rather than spin
      off += static_cast<std::size_t>(n);
    }
    const std::size_t size = batch.size();
    // The buffers of a stall (up to MAX_PENDING each) go back to the system
    // once written, rather than staying with the sink for the process's life.
    if (batch.capacity() > RETAINED_CAPACITY)
      std::string().swap(batch);
    else
      batch.clear();
    lock.lock();
    flushed += size;
    written.notify_all();
    // Let lines gather briefly before the next write: under load that turns
    // a wake-up and a system call per line into one per batch, while the
    // first line after a quiet spell is still written at once.
    if (!stopping) {
      lock.unlock();
      std::this_thread::sleep_for(GATHER_TIME);
      lock.lock();
    }
  }
  done = true;
  written.notify_all();
}

}  // namespace unicorn
