#include "util/cpu_quota.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <limits>
#include <sstream>

namespace unicorn {

namespace {

std::string_view trimmed(std::string_view text) {
  constexpr std::string_view SPACE = " \t\r\n";
  const auto first = text.find_first_not_of(SPACE);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(SPACE) - first + 1);
}

// A whole decimal integer, sign allowed, nothing around it.
std::optional<std::int64_t> integer(std::string_view text) {
  text = trimmed(text);
  std::int64_t value = 0;
  const char* end = text.data() + text.size();
  if (text.empty()) return std::nullopt;
  const auto [at, ec] = std::from_chars(text.data(), end, value);
  if (ec != std::errc() || at != end) return std::nullopt;
  return value;
}

std::optional<unsigned> cpus(std::int64_t quota, std::int64_t period) {
  if (quota <= 0 || period <= 0) return std::nullopt;
  const std::int64_t count = quota / period + (quota % period != 0 ? 1 : 0);
  return static_cast<unsigned>(std::min<std::int64_t>(count, std::numeric_limits<unsigned>::max()));
}

std::optional<unsigned> smaller(std::optional<unsigned> a, std::optional<unsigned> b) {
  if (!a) return b;
  if (!b) return a;
  return std::min(*a, *b);
}

// "/sys/fs/cgroup" + "/a/b" + "/cpu.max", with no doubled slash at the root.
std::string file_of(const std::string& mount, const std::string& group, std::string_view name) {
  return mount + (group == "/" ? "" : group) + "/" + std::string(name);
}

}  // namespace

std::optional<unsigned> cpus_of_cpu_max(std::string_view cpu_max) {
  const std::string_view text = trimmed(cpu_max);
  const auto space = text.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  const std::string_view quota = text.substr(0, space);
  if (quota == "max") return std::nullopt;
  const auto q = integer(quota);
  const auto p = integer(text.substr(space + 1));
  if (!q || !p) return std::nullopt;
  return cpus(*q, *p);
}

std::optional<unsigned> cpus_of_cfs(std::string_view quota_us, std::string_view period_us) {
  const auto q = integer(quota_us);
  const auto p = integer(period_us);
  if (!q || !p) return std::nullopt;
  return cpus(*q, *p);
}

CgroupPaths parse_proc_cgroup(std::string_view proc_self_cgroup) {
  CgroupPaths paths;
  while (!proc_self_cgroup.empty()) {
    const auto end = proc_self_cgroup.find('\n');
    const std::string_view line = proc_self_cgroup.substr(0, end);
    proc_self_cgroup = end == std::string_view::npos ? std::string_view() : proc_self_cgroup.substr(end + 1);
    const auto first = line.find(':');
    if (first == std::string_view::npos) continue;
    const auto second = line.find(':', first + 1);
    if (second == std::string_view::npos) continue;
    const std::string_view id = line.substr(0, first);
    const std::string_view controllers = line.substr(first + 1, second - first - 1);
    const std::string_view path = line.substr(second + 1);
    if (path.empty() || path.front() != '/') continue;
    if (id == "0" && controllers.empty()) {
      paths.unified = std::string(path);
      continue;
    }
    for (std::string_view rest = controllers; !rest.empty();) {
      const auto comma = rest.find(',');
      if (rest.substr(0, comma) == "cpu") {
        paths.cpu = std::string(path);
        break;
      }
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    }
  }
  return paths;
}

std::vector<std::string> path_and_ancestors(std::string_view path) {
  std::string group(path);
  while (group.size() > 1 && group.back() == '/') group.pop_back();
  std::vector<std::string> groups;
  for (;;) {
    groups.push_back(group);
    if (group == "/" || group.empty()) break;
    const auto slash = group.rfind('/');
    group = slash == 0 || slash == std::string::npos ? "/" : group.substr(0, slash);
  }
  return groups;
}

std::optional<unsigned> cpu_quota_limit(const ReadFile& read, const std::string& root) {
  const auto self = read("/proc/self/cgroup");
  if (!self) return std::nullopt;
  const CgroupPaths paths = parse_proc_cgroup(*self);
  std::optional<unsigned> limit;
  if (paths.unified)
    for (const std::string& group : path_and_ancestors(*paths.unified))
      if (const auto text = read(file_of(root, group, "cpu.max"))) limit = smaller(limit, cpus_of_cpu_max(*text));
  if (paths.cpu)
    for (const char* mount : {"/cpu,cpuacct", "/cpu"})
      for (const std::string& group : path_and_ancestors(*paths.cpu)) {
        const auto quota = read(file_of(root + mount, group, "cpu.cfs_quota_us"));
        const auto period = read(file_of(root + mount, group, "cpu.cfs_period_us"));
        if (quota && period) limit = smaller(limit, cpus_of_cfs(*quota, *period));
      }
  return limit;
}

std::optional<unsigned> cpu_quota_limit() { return cpu_quota_limit(read_small_file); }

std::optional<std::string> read_small_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return text.str();
}

}  // namespace unicorn
