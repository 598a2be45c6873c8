#pragma once
// A console sink that never makes the logging thread wait for the console:
// lines are formatted by the caller, appended to a buffer, and written by one
// writer thread in batches (one write(2) per batch). When the service is
// quiet a batch is a single line, written at once; under load many lines
// share a system call. A console slower than the service makes loggers wait
// once the buffer holds MAX_PENDING bytes, so memory stays bounded.

#include <spdlog/formatter.h>
#include <spdlog/sinks/sink.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace unicorn {

class BatchingSink final : public spdlog::sinks::sink {
 public:
  explicit BatchingSink(int fd);
  ~BatchingSink() override;  // writes what is left

  void log(const spdlog::details::log_msg& msg) override;
  void flush() override;  // returns once everything logged so far is written
  void set_pattern(const std::string& pattern) override;
  void set_formatter(std::unique_ptr<spdlog::formatter> formatter) override;

 private:
  void run();
  std::unique_ptr<spdlog::formatter> thread_formatter();

  static constexpr std::size_t MAX_PENDING = 4 * 1024 * 1024;
  static constexpr std::chrono::milliseconds GATHER_TIME{2};
  const int fd_;
  std::mutex mu_;
  std::condition_variable wake_, written_;
  std::string pending_;                    // guarded by mu_
  std::unique_ptr<spdlog::formatter> formatter_;  // guarded by mu_; the prototype
  std::atomic<unsigned> generation_{0};    // bumped on set_pattern
  std::size_t appended_ = 0, flushed_ = 0;  // guarded by mu_; bytes, for flush()
  bool stopping_ = false;                  // guarded by mu_
  std::thread writer_;
};

}  // namespace unicorn
