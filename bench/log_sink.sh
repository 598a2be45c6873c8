#!/usr/bin/env bash
# The log sink's cost and what it loses: builds of the service that differ only in their log
# sink, in alternating rounds. Per build: GET /healthz throughput and CPU per request, CPU and
# context switches per recording at one connection, and the access lines lost when the
# process is ended by SIGKILL or SIGTERM under load. Prints medians and min-max.
#
#   LOG_SINK_BINS=batching=build/unicorn-service,async=/tmp/b2/unicorn-service bench/log_sink.sh
#
# As root (unshare -n): runs in a private network namespace of its own with the back ends
# from scripts/backends.sh in a fresh state directory, stopped at the end. A build with
# spdlog's async_logger instead: configure with -DCMAKE_CXX_FLAGS=-DUNICORN_EXPERIMENT_ASYNC_LOGGER.
# Settings: LOG_SINK_ROUNDS (default 3), LOG_SINK_SECONDS (default 5 per wrk run).
set -euo pipefail

REPO="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
SELF="$REPO/bench/log_sink.sh"

# shellcheck source=netns.bash
source "$REPO/bench/netns.bash"

if [[ -z ${LOG_SINK_IN_NETNS:-} ]]; then
  bench_outside log_sink "$SELF" "$@"
  [[ -n ${LOG_SINK_BINS:-} ]] || { echo "log_sink: set LOG_SINK_BINS=name=binary,name=binary" >&2; exit 1; }
  WORK="$(bench_work_dir log_sink unicorn-log-sink)"
  exec unshare -n env LOG_SINK_IN_NETNS=1 LOG_SINK_WORK="$WORK" "$SELF" "$@"
fi

bench_inside "$LOG_SINK_WORK" "$REPO/bench/log_sink.py"
