#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace unicorn {

// The CPU time a control group may use, from the kernel's files: as a
// count of CPUs, ceil(quota / period), at least 1. Every parser takes the
// file's text; a text it cannot read as a limit is no limit.

// cgroup v2 `cpu.max`: "max 100000" (no limit) or "QUOTA PERIOD" in µs
// ("150000 100000": 2 CPUs).
std::optional<unsigned> cpus_of_cpu_max(std::string_view cpu_max);

// cgroup v1 `cpu.cfs_quota_us` and `cpu.cfs_period_us`: a quota of -1 is
// no limit.
std::optional<unsigned> cpus_of_cfs(std::string_view quota_us, std::string_view period_us);

// The process's groups, from /proc/self/cgroup's lines "ID:CONTROLLERS:PATH":
// the v2 group (the line "0::PATH"), and the v1 group of the cpu controller
// (a line whose comma-separated controllers include "cpu", as in
// "4:cpu,cpuacct:/PATH").
struct CgroupPaths {
  std::optional<std::string> unified;
  std::optional<std::string> cpu;
};
CgroupPaths parse_proc_cgroup(std::string_view proc_self_cgroup);

// `path` and each group above it up to the root: "/a/b" gives "/a/b", "/a", "/".
std::vector<std::string> path_and_ancestors(std::string_view path);

// A file's text, or nothing when it cannot be read.
using ReadFile = std::function<std::optional<std::string>(const std::string& path)>;

// The process's CPU limit, in CPUs: the smallest limit set on its group or a
// group above it, in v2 (`cpu.max` under `root`) and in v1 (the cpu
// controller's mount `root`/cpu,cpuacct or `root`/cpu), or nothing when no
// group has one. A group the files name but the mount does not show (a
// container's v1 mount that starts at its own group) is walked up to the
// mount's top, which is then the container's group.
std::optional<unsigned> cpu_quota_limit(const ReadFile& read, const std::string& root = "/sys/fs/cgroup");

// The same for this process, from the files themselves.
std::optional<unsigned> cpu_quota_limit();

// Reads a whole file; nothing when it cannot be opened.
std::optional<std::string> read_small_file(const std::string& path);

}  // namespace unicorn
