// The CPU limit of the process's control group, from the kernel's files.

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

#include "util/cpu_quota.h"

namespace {

using unicorn::cpu_quota_limit;
using unicorn::cpus_of_cfs;
using unicorn::cpus_of_cpu_max;
using unicorn::parse_proc_cgroup;
using unicorn::path_and_ancestors;

constexpr std::optional<unsigned> NONE;

TEST(CpuQuota, CpuMax) {
  static const struct {
    const char* text;
    std::optional<unsigned> cpus;
  } cases[] = {
      {"max 100000\n", NONE},
      {"100000 100000\n", 1},
      {"150000 100000\n", 2},
      {"50000 100000\n", 1},
      {"200000 100000", 2},
      {"400000 50000\n", 8},
      {"1 1000000\n", 1},
      {"", NONE},
      {"\n", NONE},
      {"max", NONE},
      {"100000", NONE},
      {"abc 100000\n", NONE},
      {"100000 0\n", NONE},
      {"-100000 100000\n", NONE},
      {"100000 100000 7\n", NONE},
      {"1.5 1\n", NONE},
  };
  for (const auto& c : cases) EXPECT_EQ(cpus_of_cpu_max(c.text), c.cpus) << c.text;
}

TEST(CpuQuota, CfsQuotaAndPeriod) {
  static const struct {
    const char* quota;
    const char* period;
    std::optional<unsigned> cpus;
  } cases[] = {
      {"-1\n", "100000\n", NONE},     {"100000\n", "100000\n", 1}, {"150000\n", "100000\n", 2},
      {"50000\n", "100000\n", 1},     {"300000", "100000", 3},     {"", "100000\n", NONE},
      {"100000\n", "0\n", NONE},      {"x\n", "100000\n", NONE},   {"100000\n", "", NONE},
      {"100000 1\n", "100000", NONE},
  };
  for (const auto& c : cases) EXPECT_EQ(cpus_of_cfs(c.quota, c.period), c.cpus) << c.quota << "/" << c.period;
}

TEST(CpuQuota, ProcSelfCgroup) {
  static const struct {
    const char* name;
    const char* text;
    std::optional<std::string> unified;
    std::optional<std::string> cpu;
  } cases[] = {
      {"v2 only", "0::/system.slice/unicorn.service\n", "/system.slice/unicorn.service", std::nullopt},
      {"v2 at the root", "0::/\n", "/", std::nullopt},
      {"v1 cpu,cpuacct", "5:memory:/kubepods/pod1/c1\n4:cpu,cpuacct:/kubepods/pod1/c1\n1:name=systemd:/x\n",
       std::nullopt, "/kubepods/pod1/c1"},
      {"v1 cpuacct,cpu", "3:cpuacct,cpu:/docker/abc\n", std::nullopt, "/docker/abc"},
      {"v1 cpu alone, hybrid v2 line", "2:cpuacct:/\n1:cpu:/limited\n0::/\n", "/", "/limited"},
      {"cpuset is not cpu", "3:cpuset:/a\n", std::nullopt, std::nullopt},
      {"named hierarchy is not cpu", "1:name=cpu:/a\n", std::nullopt, std::nullopt},
      {"no final line break", "0::/a/b", "/a/b", std::nullopt},
      {"malformed lines skipped", "garbage\n4:cpu\n4:cpu:relative\n0::/ok\n", "/ok", std::nullopt},
      {"empty", "", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto paths = parse_proc_cgroup(c.text);
    EXPECT_EQ(paths.unified, c.unified) << c.name;
    EXPECT_EQ(paths.cpu, c.cpu) << c.name;
  }
}

TEST(CpuQuota, PathAndAncestors) {
  EXPECT_EQ(path_and_ancestors("/a/b/c"), (std::vector<std::string>{"/a/b/c", "/a/b", "/a", "/"}));
  EXPECT_EQ(path_and_ancestors("/a/"), (std::vector<std::string>{"/a", "/"}));
  EXPECT_EQ(path_and_ancestors("/"), (std::vector<std::string>{"/"}));
}

// The files of a machine: each case is /proc/self/cgroup and the group files that exist.
TEST(CpuQuota, LimitFromTheGroupAndItsAncestors) {
  using Files = std::map<std::string, std::string>;
  static const struct {
    const char* name;
    Files files;
    std::optional<unsigned> cpus;
  } cases[] = {
      {"v2, no limit anywhere",
       {{"/proc/self/cgroup", "0::/a/b\n"},
        {"/sys/fs/cgroup/a/b/cpu.max", "max 100000\n"},
        {"/sys/fs/cgroup/a/cpu.max", "max 100000\n"}},
       NONE},
      {"v2, own group's limit",
       {{"/proc/self/cgroup", "0::/a/b\n"}, {"/sys/fs/cgroup/a/b/cpu.max", "100000 100000\n"}},
       1},
      {"v2, a parent's limit when the own group has none",
       {{"/proc/self/cgroup", "0::/kubepods/pod/c\n"},
        {"/sys/fs/cgroup/kubepods/pod/c/cpu.max", "max 100000\n"},
        {"/sys/fs/cgroup/kubepods/pod/cpu.max", "150000 100000\n"},
        {"/sys/fs/cgroup/kubepods/cpu.max", "max 100000\n"}},
       2},
      {"v2, the smallest along the path",
       {{"/proc/self/cgroup", "0::/a/b\n"},
        {"/sys/fs/cgroup/a/b/cpu.max", "400000 100000\n"},
        {"/sys/fs/cgroup/a/cpu.max", "200000 100000\n"}},
       2},
      {"v2, a malformed file is no limit",
       {{"/proc/self/cgroup", "0::/a\n"}, {"/sys/fs/cgroup/a/cpu.max", "100000\n"}},
       NONE},
      {"v2 at the root, which has no cpu.max", {{"/proc/self/cgroup", "0::/\n"}}, NONE},
      {"v1 cpu,cpuacct, quota -1",
       {{"/proc/self/cgroup", "4:cpu,cpuacct:/docker/abc\n"},
        {"/sys/fs/cgroup/cpu,cpuacct/docker/abc/cpu.cfs_quota_us", "-1\n"},
        {"/sys/fs/cgroup/cpu,cpuacct/docker/abc/cpu.cfs_period_us", "100000\n"},
        {"/sys/fs/cgroup/cpu,cpuacct/cpu.cfs_quota_us", "-1\n"},
        {"/sys/fs/cgroup/cpu,cpuacct/cpu.cfs_period_us", "100000\n"}},
       NONE},
      {"v1 cpu,cpuacct, nested group's quota",
       {{"/proc/self/cgroup", "4:cpu,cpuacct:/kubepods/pod/c\n"},
        {"/sys/fs/cgroup/cpu,cpuacct/kubepods/pod/c/cpu.cfs_quota_us", "-1\n"},
        {"/sys/fs/cgroup/cpu,cpuacct/kubepods/pod/c/cpu.cfs_period_us", "100000\n"},
        {"/sys/fs/cgroup/cpu,cpuacct/kubepods/pod/cpu.cfs_quota_us", "50000\n"},
        {"/sys/fs/cgroup/cpu,cpuacct/kubepods/pod/cpu.cfs_period_us", "100000\n"}},
       1},
      {"v1 cpu mount, 3 CPUs",
       {{"/proc/self/cgroup", "1:cpu:/limited\n0::/\n"},
        {"/sys/fs/cgroup/cpu/limited/cpu.cfs_quota_us", "300000\n"},
        {"/sys/fs/cgroup/cpu/limited/cpu.cfs_period_us", "100000\n"},
        {"/sys/fs/cgroup/cpu/cpu.cfs_quota_us", "-1\n"},
        {"/sys/fs/cgroup/cpu/cpu.cfs_period_us", "100000\n"}},
       3},
      {"v1 container: the mount starts at its own group",
       {{"/proc/self/cgroup", "4:cpu,cpuacct:/kubepods/pod/c\n"},
        {"/sys/fs/cgroup/cpu,cpuacct/cpu.cfs_quota_us", "100000\n"},
        {"/sys/fs/cgroup/cpu,cpuacct/cpu.cfs_period_us", "100000\n"}},
       1},
      {"v1 and v2 both: the smaller",
       {{"/proc/self/cgroup", "1:cpu:/x\n0::/y\n"},
        {"/sys/fs/cgroup/cpu/x/cpu.cfs_quota_us", "200000\n"},
        {"/sys/fs/cgroup/cpu/x/cpu.cfs_period_us", "100000\n"},
        {"/sys/fs/cgroup/y/cpu.max", "400000 100000\n"}},
       2},
      {"no /proc/self/cgroup", {}, NONE},
  };
  for (const auto& c : cases) {
    const Files& files = c.files;
    const auto read = [&files](const std::string& path) -> std::optional<std::string> {
      const auto found = files.find(path);
      if (found == files.end()) return std::nullopt;
      return found->second;
    };
    EXPECT_EQ(cpu_quota_limit(read), c.cpus) << c.name;
  }
}

}  // namespace
