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
# first. The back ends' state goes to a fresh temporary directory, removed at the end.
set -euo pipefail

REPO="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
SELF="$REPO/bench/hostile_bodies.sh"

if [[ -z ${BODIES_IN_NETNS:-} ]]; then
  [[ $(id -u) -eq 0 ]] || { echo "hostile_bodies: needs root (unshare -n)" >&2; exit 1; }
  exec unshare -n env BODIES_IN_NETNS=1 "$SELF" "$@"
fi

ip link set lo up
UNICORN_STATE_DIR="$(mktemp -d /tmp/unicorn-bodies-state.XXXXXX)"
export UNICORN_STATE_DIR
cleanup() {
  "$REPO/scripts/backends.sh" stop >/dev/null 2>&1 || true
  rm -rf "$UNICORN_STATE_DIR"
}
trap cleanup EXIT
"$REPO/scripts/backends.sh" start mysql mongo s3 dynamodb >/dev/null
/usr/bin/python3 "$REPO/bench/hostile_bodies.py" "$@"
