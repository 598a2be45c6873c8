#!/usr/bin/env bash
# Memory under a stalled store (bench/stalled_store.py): a burst of large recordings while
# MySQL is frozen, in a network namespace of its own with back ends of its own. Prints a
# markdown table of RSS figures and answers. A measurement, not a test; CI does not run it.
#
#   bench/stalled_store.sh [--bin PATH] [--connections N] [--body BYTES] [--stall S] [--after S]
#
# As root (unshare -n). Uses build/unicorn-service unless --bin names another binary; build it
# first. The back ends' state goes to a fresh temporary directory, removed at the end.
set -euo pipefail

REPO="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
SELF="$REPO/bench/stalled_store.sh"

if [[ -z ${STALL_IN_NETNS:-} ]]; then
  [[ $(id -u) -eq 0 ]] || { echo "stalled_store: needs root (unshare -n)" >&2; exit 1; }
  exec unshare -n env STALL_IN_NETNS=1 "$SELF" "$@"
fi

ip link set lo up
UNICORN_STATE_DIR="$(mktemp -d /tmp/unicorn-stall-state.XXXXXX)"
export UNICORN_STATE_DIR
cleanup() {
  "$REPO/scripts/backends.sh" stop >/dev/null 2>&1 || true
  rm -rf "$UNICORN_STATE_DIR"
}
trap cleanup EXIT
"$REPO/scripts/backends.sh" start mysql mongo s3 dynamodb >/dev/null
/usr/bin/python3 "$REPO/bench/stalled_store.py" "$@"
