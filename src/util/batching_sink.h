#pragma once
// A console sink that never makes the logging thread wait for the console:
// lines are formatted by the caller, appended to a buffer, and written by one
// writer thread in batches (one write(2) per batch). When the service is
// quiet a batch is a single line, written at once; under load many lines
// share a system call. A console that stops taking lines (a log reader that
// stalls, a full pipe) never stops a caller: the lines waiting and the batch
// being written share one bound of MAX_PENDING bytes of memory; past it,
// further lines are dropped and counted until the console has taken the
// batch and half the bound is free again, and the first line taken then is
// preceded by one saying how many were dropped (one such line per stall).
//
// A line reaches the console whole or is counted as dropped: a console that
// takes part of a batch and then fails or takes nothing for STALL_WAIT (a
// non-blocking descriptor is waited on with poll() that long) has the rest
// of the line it was in written first in the next batch, and the batch's
// lines not begun counted as dropped.

#include <spdlog/formatter.h>
#include <spdlog/sinks/sink.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace unicorn {

class BatchingSink final : public spdlog::sinks::sink {
 public:
  explicit BatchingSink(int fd);
  // Writes what is left, giving up on a console that takes nothing for
  // STALL_WAIT.
  ~BatchingSink() override;

  void log(const spdlog::details::log_msg& msg) override;
  // Returns once everything logged so far is written, or once the console
  // has taken nothing for STALL_WAIT.
  void flush() override;
  void set_pattern(const std::string& pattern) override;
  void set_formatter(std::unique_ptr<spdlog::formatter> formatter) override;

  // Lines dropped so far because the console did not take them.
  std::uint64_t dropped_lines() const;
  // The most memory the lines waiting and the batch being written have held
  // at once (their buffers' capacity), never above MAX_PENDING.
  std::size_t peak_held_bytes() const;

  static constexpr std::size_t MAX_PENDING = 4 * 1024 * 1024;
  static constexpr std::chrono::seconds STALL_WAIT{2};

 private:
  // Shared with the writer thread, which may outlive the sink while it is
  // stuck in a write to a console that takes nothing.
  struct State;
  std::unique_ptr<spdlog::formatter> thread_formatter();
  void wait_written(std::size_t target);

  const std::shared_ptr<State> state_;
  std::atomic<unsigned> generation_{0};  // bumped on set_pattern
};

}  // namespace unicorn
