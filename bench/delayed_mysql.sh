#!/usr/bin/env bash
# MySQL one network hop away (bench/delayed_mysql.py): recordings/s of one replica and the time
# its MySQL connection is held per recording, with a relay holding every chunk half the round
# trip each way in front of MariaDB, at round trips of 0.25, 0.5 and 1 ms; the service binaries
# and the ceiling driver's INSERT + COMMIT (bench/ceiling direct) in alternating rounds. S3 and
# DynamoDB are nginx answering 200 at once, so they never bind. Prints a markdown table.
# A measurement, not a test; CI does not run it.
#
#   bench/delayed_mysql.sh [LABEL=SERVICE_BINARY ...]
#
# As root (unshare -n -m); needs wrk and nginx. Default binary: build/unicorn-service as "service";
# name two (e.g. before=/tmp/old/unicorn-service after=build/unicorn-service) to compare them:
# the ratios are the last against the first and against the ceiling. DELAY_CEILING and
# DELAY_RELAY default to bench/ceiling and bench/delay_relay next to the first binary (build with
# -DUNICORN_BENCH=ON). DELAY_RTTS (ms, default 0.25,0.5,1), DELAY_ROUNDS (default 3),
# DELAY_SECONDS (each run, default 4), DELAY_CONNECTIONS (default 32: enough waiting that the
# MySQL connection is the bottleneck).
set -euo pipefail

REPO="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
SELF="$REPO/bench/delayed_mysql.sh"

# shellcheck source=netns.bash
source "$REPO/bench/netns.bash"

if [[ -z ${DELAY_IN_NETNS:-} ]]; then
  bench_outside delayed_mysql "$SELF" "$@"
  command -v nginx >/dev/null || { echo "delayed_mysql: needs nginx (apt-get install nginx-light)" >&2; exit 1; }
  bins=()
  (($#)) || set -- "service=$REPO/build/unicorn-service"
  for arg in "$@"; do
    [[ $arg == *=* ]] || { echo "delayed_mysql: LABEL=BINARY expected, got $arg" >&2; exit 2; }
    bin="$(realpath "${arg#*=}")"
    [[ -x $bin ]] || { echo "delayed_mysql: $bin not built" >&2; exit 1; }
    bins+=("${arg%%=*}=$bin")
  done
  first="${bins[0]#*=}"
  DELAY_CEILING="$(realpath "${DELAY_CEILING:-$(dirname "$first")/ceiling}")"
  DELAY_RELAY="$(realpath "${DELAY_RELAY:-$(dirname "$first")/delay_relay}")"
  [[ -x $DELAY_CEILING && -x $DELAY_RELAY ]] ||
    { echo "delayed_mysql: needs $DELAY_CEILING and $DELAY_RELAY (-DUNICORN_BENCH=ON)" >&2; exit 1; }
  WORK="$(bench_work_dir delayed_mysql unicorn-delayed-mysql)"
  DELAY_BINS="$(IFS=,; echo "${bins[*]}")"
  exec unshare -n -m env DELAY_IN_NETNS=1 DELAY_BINS="$DELAY_BINS" DELAY_CEILING="$DELAY_CEILING" \
    DELAY_RELAY="$DELAY_RELAY" DELAY_WORK="$WORK" "$SELF"
fi

# The stores' state and the staging files on tmpfs mounts of this namespace's own: what is
# measured is the round trip, and a commit's log flush on the shared disk (1-2 ms, varying
# with other people's load) would hide it; on tmpfs the flush costs what a fast log device's
# does. The shared disk's file creation times are noise too (as in bench/run.sh).
for d in run ceiling state; do
  mkdir -p "$DELAY_WORK/$d"
  mount -t tmpfs -o size=256m,mode=0755 "delay-$d" "$DELAY_WORK/$d"
done
BENCH_BACKENDS="mysql mongo" bench_inside "$DELAY_WORK" "$REPO/bench/delayed_mysql.py"
