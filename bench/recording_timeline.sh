#!/usr/bin/env bash
# Where a recording spends its time across threads (bench/recording_timeline.py):
# the service and the ceiling driver (one thread, same round trips) in alternating rounds; prints
# p50 latency, CPU, wake-ups and their run-queue wait per recording (from each thread's
# /proc schedstat), and the service's busiest threads. A measurement, not a test; CI does not
# run it.
#
#   bench/recording_timeline.sh [SERVICE_BINARY]
#
# As root (unshare -n -m); needs wrk. Default binary
# build/unicorn-service; TIMELINE_CEILING defaults to bench/ceiling next to it (built with
# -DUNICORN_BENCH=ON). TIMELINE_ROUNDS (default 3), TIMELINE_SECONDS (each run, default 4),
# TIMELINE_CONNECTIONS (wrk's connections and the ceiling's threads, default 1).
set -euo pipefail

REPO="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
SELF="$REPO/bench/recording_timeline.sh"

# shellcheck source=netns.bash
source "$REPO/bench/netns.bash"

if [[ -z ${TIMELINE_IN_NETNS:-} ]]; then
  bench_outside recording_timeline "$SELF" "$@"
  BIN="$(realpath "${1:-$REPO/build/unicorn-service}")"
  CEILING="$(realpath "${TIMELINE_CEILING:-$(dirname "$BIN")/ceiling}")"
  [[ -x $BIN && -x $CEILING ]] || { echo "recording_timeline: needs $BIN and $CEILING" >&2; exit 1; }
  WORK="$(bench_work_dir recording_timeline unicorn-timeline)"
  exec unshare -n -m env TIMELINE_IN_NETNS=1 TIMELINE_BIN="$BIN" TIMELINE_CEILING="$CEILING" TIMELINE_WORK="$WORK" \
    "$SELF"
fi

# Staging files on tmpfs mounts of the namespace's own (as bench/run.sh does).
for d in run ceiling; do
  mkdir -p "$TIMELINE_WORK/$d"
  mount -t tmpfs -o size=256m,mode=0755 "timeline-$d" "$TIMELINE_WORK/$d"
done
bench_inside "$TIMELINE_WORK" "$REPO/bench/recording_timeline.py"
