#!/usr/bin/env bash
# What one kind of event leaves behind in the service's memory (bench/event_memory.py): the
# service under a light steady load while the same event happens over and over (MySQL
# restarted or its connection killed, the document store, S3 or DynamoDB emulator
# restarted); after each event it waits for an all-true answer. Prints the RSS after each
# checkpoint's number of events, so that growth per event and whether it levels off can be
# read. With --heaptrack the service runs under heaptrack, and heaptrack_print's summary of
# what was still allocated at its exit follows. A measurement, not a test; CI does not run it.
#
#   bench/event_memory.sh [--bin PATH] [--event mysql_restart|mysql_kill|docdb_restart|
#                         s3_restart|dynamodb_restart|none] [--count N] [--checkpoints 0,10,...]
#                         [--rate N] [--warm S] [--env NAME=VALUE]... [--heaptrack FILE]
#
# "none" is the control: a second of the load alone in place of each event. Defaults:
# mysql_restart, 100 events, checkpoints 0,10,25,50,100, 20 recordings/s, the first figure
# after 60 s of the load alone (--warm). As root (unshare -n): in a network namespace of its
# own with back ends of its own in a fresh temporary directory, removed at the end. Uses
# build/unicorn-service unless --bin names another binary; build it first.
set -euo pipefail

REPO="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
SELF="$REPO/bench/event_memory.sh"

source "$REPO/bench/netns.bash"

if [[ -z ${EVENT_MEMORY_IN_NETNS:-} ]]; then
  BENCH_NEEDS_WRK=0 bench_outside event_memory "$SELF" "$@"
  WORK="$(bench_work_dir event_memory unicorn-event-memory)"
  exec unshare -n env EVENT_MEMORY_IN_NETNS=1 EVENT_MEMORY_WORK="$WORK" "$SELF" "$@"
fi

bench_inside "$EVENT_MEMORY_WORK" "$REPO/bench/event_memory.py" "$@"
