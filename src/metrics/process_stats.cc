/*
 * Reads the process's CPU time, memory, start time and descriptor figures from /proc and the
 * system's limits. Each figure is optional and is filled in on its own terms, so one unreadable
 * source leaves its figures empty and the others stand. Nothing is cached: each call opens the
 * files again.
 */
#include "metrics/process_stats.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstddef>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace unicorn::metrics {
namespace {

std::optional<std::string> read_text(const char* path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The fields of /proc/self/stat after "(comm)", which may itself hold
// blanks and parentheses: field 3 (state) is fields[0].
std::vector<std::string> stat_fields() {
  std::vector<std::string> fields;
  auto text = read_text("/proc/self/stat");
  if (!text) return fields;
  // The last parenthesis ends the name, even for a process called "a) b"; searching from the front
  // would shift every field.
  const auto close = text->rfind(')');
  if (close == std::string::npos) return fields;
  std::istringstream in(text->substr(close + 1));
  for (std::string f; in >> f;) fields.push_back(f);
  return fields;
}

std::optional<double> boot_time_seconds() {
  auto text = read_text("/proc/stat");
  if (!text) return std::nullopt;
  std::istringstream in(*text);
  for (std::string line; std::getline(in, line);)
    if (line.rfind("btime ", 0) == 0) return std::stod(line.substr(6));
  return std::nullopt;
}

std::optional<double> count_open_fds() {
  DIR* dir = opendir("/proc/self/fd");
  if (!dir) return std::nullopt;
  double n = 0;
  while (dirent* e = readdir(dir))
    if (e->d_name[0] != '.') ++n;
  closedir(dir);
  // With descriptors 0, 1 and 2 open, the listing also shows the one opendir holds: 4 - 1 = 3.
  return n - 1;  // the directory's own descriptor
}

}  // namespace

ProcessStats read_process_stats() {
  ProcessStats s;
  const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
  const double page = static_cast<double>(sysconf(_SC_PAGESIZE));
  try {
    // proc(5) numbering: utime 14, stime 15, starttime 22, vsize 23, rss 24.
    const std::vector<std::string> f = stat_fields();
    // Field 14 is f[11], because the list starts at field 3.
    auto field = [&](std::size_t number) { return std::stod(f.at(number - 3)); };
    // Field 24, the highest one used, is f[21], hence at least 22 entries. With 100 ticks a
    // second, utime 250 and stime 50 give 3 s.
    if (f.size() >= 22 && ticks > 0) {
      s.cpu_seconds = (field(14) + field(15)) / ticks;
      s.virtual_bytes = field(23);
      s.resident_bytes = field(24) * page;
      if (auto boot = boot_time_seconds()) s.start_time_seconds = *boot + field(22) / ticks;
    }
  } catch (const std::exception&) {
    // A figure that doesn't parse is left out rather than made up.
  }
  s.open_fds = count_open_fds();
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
    s.max_fds = static_cast<double>(limit.rlim_cur);
  return s;
}

}  // namespace unicorn::metrics
