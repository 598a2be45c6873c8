#pragma once
// The process's own figures, read from /proc at scrape time, for the
// standard process_* metrics.

#include <optional>

namespace unicorn::metrics {

struct ProcessStats {
  std::optional<double> cpu_seconds;  // user + system
  std::optional<double> resident_bytes;
  std::optional<double> virtual_bytes;
  std::optional<double> start_time_seconds;  // since the Unix epoch
  std::optional<double> open_fds;
  std::optional<double> max_fds;  // the soft limit
};

// What can be read now; a figure that cannot be read stays empty.
ProcessStats read_process_stats();

}  // namespace unicorn::metrics
