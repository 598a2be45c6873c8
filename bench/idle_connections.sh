#!/usr/bin/env bash
# Idle keep-alive connections after big heads (bench/idle_connections.py): on both listeners,
# 12 000 connections that each sent one request with a 15.5 KiB head, then idle, with the
# service in a memory cgroup of the Deployment's limit, in a network namespace of its own
# with back ends of its own. Prints a markdown table. A measurement, not a test; CI does not
# run it.
#
#   bench/idle_connections.sh [--bin PATH] [--connections N] [--cgroup-mib MIB]
#
# As root (unshare -n, the cgroup). Uses build/unicorn-service unless --bin names another
# binary; build it first. --cgroup-mib 0 runs without a cgroup. The back ends' state goes to a
# fresh work directory under /tmp, removed at the end.
set -euo pipefail

REPO="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
SELF="$REPO/bench/idle_connections.sh"

# shellcheck source=netns.bash
source "$REPO/bench/netns.bash"

if [[ -z ${IDLE_IN_NETNS:-} ]]; then
  BENCH_NEEDS_WRK=0 bench_outside idle_connections "$SELF" "$@"
  WORK="$(bench_work_dir idle_connections unicorn-idle)"
  exec unshare -n env IDLE_IN_NETNS=1 IDLE_WORK="$WORK" "$SELF" "$@"
fi

bench_inside "$IDLE_WORK" "$REPO/bench/idle_connections.py" "$@"
