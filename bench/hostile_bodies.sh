#!/usr/bin/env bash
# Bodies from hostile clients (bench/hostile_bodies.py): 1 MiB bodies to routes that read
# none, on both listeners, and slow bodies beside complete recordings, in a network namespace
# of its own with back ends of its own. Prints markdown tables. A measurement, not a test; CI
# does not run it.
#
#   bench/hostile_bodies.sh [--bin PATH] [--connections N] [--slow N] [--interval S] [--seconds S]
#                           [--only bodiless|slow]
#
# As root (unshare -n). Uses build/unicorn-service unless --bin names another binary; build it
# first. The back ends' state goes to a fresh work directory under /tmp, removed at the end.
set -euo pipefail

REPO="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
SELF="$REPO/bench/hostile_bodies.sh"

# shellcheck source=netns.bash
source "$REPO/bench/netns.bash"

if [[ -z ${BODIES_IN_NETNS:-} ]]; then
  BENCH_NEEDS_WRK=0 bench_outside hostile_bodies "$SELF" "$@"
  WORK="$(bench_work_dir hostile_bodies unicorn-bodies)"
  exec unshare -n env BODIES_IN_NETNS=1 BODIES_WORK="$WORK" "$SELF" "$@"
fi

bench_inside "$BODIES_WORK" "$REPO/bench/hostile_bodies.py" "$@"
