#!/usr/bin/env bash
# The full fault suite: every back end stopped, killed (SIGKILL), stalled (SIGSTOP, SIGCONT
# after a few seconds) and restarted under steady recording load, one at a time and all four
# at once, ROUNDS rounds each (default 10) against one service per fault; every answer audited
# in the stores with independent clients. Prints a table: fault, rounds, answers, false trues,
# max /healthz latency, slowest answer while faulted, recovery time, RSS after the first and
# the last round. Takes about 25 minutes with the defaults.
#
#   scripts/faults.sh [ROUNDS]
#
# Environment: UNICORN_BIN (service binary, default build/unicorn-service), UNICORN_STATE_DIR
# (back ends; started by the fixtures if not running), UNICORN_FAULTS_HOLD_S (seconds a store
# stays down or frozen, default 3), UNICORN_FAULTS_REPORT (also write the rows as JSON there).
# A lean subset of the same tests (one round each) runs with the black-box suite.
set -euo pipefail

REPO="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
# shellcheck source=lib/usage.bash
source "$REPO/scripts/lib/usage.bash"
# Only ROUNDS is the script's own; what follows it goes to pytest.
check_args "${BASH_SOURCE[0]}" 1 -- "${@:1:1}"
cd "$REPO"
ROUNDS=${1:-10}
[[ $ROUNDS =~ ^[0-9]+$ ]] || { echo "usage: $0 [ROUNDS]" >&2; exit 2; }
export UNICORN_FAULTS_FULL=1 UNICORN_FAULTS_ROUNDS="$ROUNDS"
mkdir -p .local/pytest
exec /usr/bin/python3 -m pytest -q -p no:cacheprovider --basetemp="$REPO/.local/pytest/faults" -rfE tests/faults "${@:2}"
