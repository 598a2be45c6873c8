#!/usr/bin/env bash
# A long life in minutes (bench/soak.py): the service at a steady rate of recordings while,
# on a schedule, a burst goes past the admission bound, the log's reader pauses, the
# temporary cloud credentials expire and are refreshed (once plainly, once with the
# credential_process helper hanging, once with it leaving a child that holds its stdout),
# S3 and DynamoDB are down for a while, the document store and MySQL restart, MySQL closes
# an idle session (a short wait_timeout), has its connection killed and goes read-only for
# a while (a planned switchover as the old primary sees it), and the service is stopped by
# SIGHUP and SIGTERM and started again. Prints a markdown table: per event how long until
# all four stores answer true again, the answers that were not all true, false trues (every
# true is checked against its store), and RSS and descriptors before the event and at the
# end of its slot. A script, not a test; CI does not run it.
#
#   scripts/soak.sh [--minutes M] [--rate N] [--events a,b,...] [--json FILE] [--bin PATH]
#                   [--burst N] [--long-paths N]
#
# Defaults: 60 minutes, 50 recordings/s, every event in this order: burst, log_pause,
# credentials, credential_hang, credential_child, s3_down, dynamodb_down, docdb_restart,
# mysql_idle, mysql_kill, mysql_restart, switchover, sighup_restart, sigterm_restart. --burst: recordings sent at once (600); --long-paths:
# requests with 8 KiB paths while the log's reader pauses (1500). --json
# docs/data/soak.json, then bench/plots.sh, draws docs/soak.svg. As root (unshare -n): runs
# in a private network namespace of its own with the back ends and the verifying proxies from
# scripts/backends.sh in a fresh state directory, stopped at the end. Uses
# build/unicorn-service unless --bin names another binary; build it first.
set -euo pipefail

REPO="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
SELF="$REPO/scripts/soak.sh"

source "$REPO/bench/netns.bash"

if [[ -z ${SOAK_IN_NETNS:-} ]]; then
  check_args "$SELF" 99 --bin --minutes --rate --burst --long-paths --events --json -- "$@"
  BENCH_NEEDS_WRK=0 bench_outside soak "$SELF" "$@"
  WORK="$(bench_work_dir soak unicorn-soak)"
  exec unshare -n env SOAK_IN_NETNS=1 SOAK_WORK="$WORK" "$SELF" "$@"
fi

BENCH_BACKENDS="mysql mongo s3 dynamodb s3proxy dynamodbproxy" bench_inside "$SOAK_WORK" "$REPO/bench/soak.py" "$@"
