#!/usr/bin/env bash
# The cost of the metrics: GET /healthz and POST /unicorn throughput and CPU per request of
# the service with UNICORN_METRICS_ADDRESS unset ("off") and set ("on", scraped once a second
# meanwhile), in alternating rounds; prints the medians and the on/off ratios.
#
#   bench/metrics_cost.sh                 # as root (unshare -n); needs wrk and a built service
#
# Runs inside a private network namespace of its own (every port it uses is on that
# namespace's loopback), with the back ends from scripts/backends.sh in a fresh state
# directory, stopped at the end. Figures go to stdout, progress to stderr.
#
# Environment: UNICORN_BIN (default build/unicorn-service), COST_ROUNDS (default 5 rounds of
# off+on), COST_SECONDS (default 5 s per run), COST_MICRO (default: metrics_micro next to the
# binary; built with -DUNICORN_BENCH=ON): the in-process cost per call, run first when built.
set -euo pipefail

REPO="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
SELF="$REPO/bench/metrics_cost.sh"

# shellcheck source=netns.bash
source "$REPO/bench/netns.bash"

if [[ -z ${COST_IN_NETNS:-} ]]; then
  bench_outside metrics_cost "$SELF" "$@"
  BIN="$(realpath "${UNICORN_BIN:-$REPO/build/unicorn-service}")"
  [[ -x $BIN ]] || { echo "metrics_cost: $BIN not built" >&2; exit 1; }
  WORK="$(bench_work_dir metrics_cost unicorn-metrics-cost)"
  MICRO="${COST_MICRO:-$(dirname "$BIN")/metrics_micro}"
  if [[ -x $MICRO ]]; then
    echo "in-process ($MICRO):"
    if (($(nproc) >= 4)); then taskset -c 0-3 "$MICRO"; else "$MICRO"; fi
    echo
  fi
  exec unshare -n env COST_IN_NETNS=1 COST_BIN="$BIN" COST_WORK="$WORK" "$SELF" "$@"
fi

bench_inside "$COST_WORK" "$REPO/bench/metrics_cost.py"
