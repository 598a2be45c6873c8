#include "util/batching_sink.h"

#include <poll.h>
#include <spdlog/fmt/fmt.h>
#include <spdlog/pattern_formatter.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "util/mutex.h"

namespace unicorn {

namespace {

// A drop note among the lines of a buffer: where it starts, and the count
// it reports (owed to the next note if it is itself dropped).
struct Note {
  std::size_t offset;
  std::uint64_t count;
};

std::size_t count_lines(const char* begin, const char* end) {
  return static_cast<std::size_t>(std::count(begin, end, '\n'));
}

}  // namespace

struct BatchingSink::State {
  explicit State(int fd) : fd(fd), formatter(std::make_unique<spdlog::pattern_formatter>()) {}
  void run();
  // Makes room in `pending` for `extra` more bytes within the bound (`limit`
  // for the lines waiting and the writer's together); false when there is
  // none.
  bool make_room(std::size_t extra, std::size_t limit) REQUIRES(mu);
  // Writes `data` until it is all written, the console fails, or it takes
  // nothing for STALL_WAIT; the bytes written.
  std::size_t write_out(const char* data, std::size_t size) const;

  static constexpr std::chrono::milliseconds GATHER_TIME{2};
  static constexpr std::size_t RETAINED_CAPACITY = 64 * 1024;
  const int fd;
  Mutex mu;
  CondVar wake, written;
  std::vector<char> pending GUARDED_BY(mu);
  std::vector<Note> pending_notes GUARDED_BY(mu);
  // What the writer holds: the bytes of the lines it has taken and not yet
  // written (charged until it is done with them), and its buffers' memory.
  std::size_t writer_bytes GUARDED_BY(mu) = 0, writer_capacity GUARDED_BY(mu) = 0;
  std::size_t peak_held GUARDED_BY(mu) = 0;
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

std::size_t BatchingSink::peak_held_bytes() const {
  MutexLock lock(state_->mu);
  return state_->peak_held;
}

bool BatchingSink::State::make_room(std::size_t extra, std::size_t limit) {
  const std::size_t need = pending.size() + extra;
  if (need + writer_bytes > limit) return false;
  if (need <= pending.capacity()) return true;
  // Grown by hand, so that what both buffers hold never passes the bound.
  const std::size_t capacity = std::min(std::max(2 * pending.capacity(), need), MAX_PENDING - writer_capacity);
  if (capacity < need) return false;
  pending.reserve(capacity);
  peak_held = std::max(peak_held, pending.capacity() + writer_capacity);
  return true;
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
  State& s = *state_;
  bool was_empty;
  {
    MutexLock lock(s.mu);
    // Once dropping, drop until the console has taken the batch and half
    // the bound is free: one gap and one note per stall, not a note between
    // every two lines that happen to fit.
    const std::size_t limit = s.dropped_unreported ? MAX_PENDING / 2 : MAX_PENDING;
    spdlog::memory_buf_t note;
    bool fits = s.make_room(line.size(), limit);
    if (fits && s.dropped_unreported) {
      const std::string text = fmt::format("{} log lines dropped: the log was not being read", s.dropped_unreported);
      formatter->format(
          spdlog::details::log_msg(msg.time, spdlog::source_loc{}, msg.logger_name, spdlog::level::warn, text), note);
      fits = s.make_room(note.size() + line.size(), limit);
    }
    if (!fits) {
      ++s.dropped_unreported;
      s.dropped.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    was_empty = s.pending.empty();
    if (note.size()) {
      s.pending_notes.push_back({s.pending.size(), s.dropped_unreported});
      s.pending.insert(s.pending.end(), note.begin(), note.end());
      s.appended += note.size();
      s.dropped_unreported = 0;
    }
    s.pending.insert(s.pending.end(), line.begin(), line.end());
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

std::size_t BatchingSink::State::write_out(const char* data, std::size_t size) const {
  std::size_t off = 0;
  auto last_taken = std::chrono::steady_clock::now();
  while (off < size) {
    const ssize_t n = ::write(fd, data + off, size - off);
    if (n > 0) {
      off += static_cast<std::size_t>(n);
      last_taken = std::chrono::steady_clock::now();
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // A non-blocking console: wait until it takes more, as a blocking one
      // would, but no longer than STALL_WAIT from the last bytes it took.
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(STALL_WAIT - (std::chrono::steady_clock::now() - last_taken));
      if (left.count() <= 0) break;
      pollfd p{fd, POLLOUT, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) break;
      continue;
    }
    break;  // the console is gone or failed (EPIPE, ENOSPC, ...)
  }
  return off;
}

void BatchingSink::State::run() {
  std::vector<char> batch;
  std::vector<Note> batch_notes;
  // The rest of a line the console took part of before it stalled or
  // failed: written before anything else, so no line starts inside it.
  std::vector<char> carry;
  MutexLock lock(mu);
  for (;;) {
    wake.wait(mu, [&]() REQUIRES(mu) { return !pending.empty() || stopping; });
    if (pending.empty() && carry.empty()) break;  // stopping, and all is written
    batch.swap(pending);
    batch_notes.swap(pending_notes);
    writer_bytes = carry.size() + batch.size();
    writer_capacity = carry.capacity() + batch.capacity();
    lock.unlock();

    const std::size_t carry_written = write_out(carry.data(), carry.size());
    const bool carry_done = carry_written == carry.size();
    const std::size_t written_now = carry_done ? write_out(batch.data(), batch.size()) : 0;
    // Of the batch: what was written, the rest of a line begun, then the
    // lines not begun, which are dropped.
    std::size_t line_end = written_now;
    if (written_now < batch.size() && written_now > 0 && batch[written_now - 1] != '\n') {
      const auto nl = std::find(batch.begin() + static_cast<std::ptrdiff_t>(written_now), batch.end(), '\n');
      line_end = nl == batch.end() ? batch.size() : static_cast<std::size_t>(nl - batch.begin()) + 1;
    }
    if (!carry_done) {
      carry.erase(carry.begin(), carry.begin() + static_cast<std::ptrdiff_t>(carry_written));
    } else {
      std::vector<char>(batch.begin() + static_cast<std::ptrdiff_t>(written_now),
                        batch.begin() + static_cast<std::ptrdiff_t>(line_end))
          .swap(carry);
    }
    std::uint64_t lost = count_lines(batch.data() + line_end, batch.data() + batch.size()), owed = 0;
    for (const Note& n : batch_notes) {
      if (n.offset >= line_end) {
        --lost;  // a note is not a line logged; its count is owed to the next
        owed += n.count;
      }
    }
    const std::size_t batch_done = batch.size() - (line_end - written_now);
    // The buffers of a stall (up to MAX_PENDING) go back to the system once
    // written, rather than staying with the sink for the process's life; so
    // does the batch's when a carried line takes memory of its own.
    if (batch.capacity() > RETAINED_CAPACITY || !carry.empty())
      std::vector<char>().swap(batch);
    else
      batch.clear();
    batch_notes.clear();
    lock.lock();
    flushed += carry_written + batch_done;
    writer_bytes = carry.size();
    writer_capacity = carry.capacity() + batch.capacity();
    peak_held = std::max(peak_held, pending.capacity() + writer_capacity);
    if (lost || owed) {
      dropped.fetch_add(lost, std::memory_order_relaxed);
      dropped_unreported += lost + owed;
    }
    written.notify_all();
    if (stopping) {
      if (pending.empty()) break;  // one attempt at what was left
      continue;
    }
    // Let lines gather briefly before the next write: under load that turns
    // a wake-up and a system call per line into one per batch, while the
    // first line after a quiet spell is still written at once.
    lock.unlock();
    std::this_thread::sleep_for(GATHER_TIME);
    lock.lock();
  }
  done = true;
  written.notify_all();
}

}  // namespace unicorn
