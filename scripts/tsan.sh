#!/usr/bin/env bash
# ThreadSanitizer run: builds the service and unit tests with -fsanitize=thread (g++) into
# BUILD, runs the unit tests, then the black-box tests that drive the service from many
# threads at once (concurrent recordings of distinct and equal names in every store, the
# shared MySQL connection, liveness while recordings hang, pipelining, shutdown with
# requests in flight, hostile clients) against the TSan binary. Any report fails the run.
#
#   scripts/tsan.sh [PYTEST -k EXPRESSION]
#
# The black-box fixtures start the local back ends if they are not running (and stop what
# they started). Environment: UNICORN_TSAN_BUILD (default REPO/build-tsan), JOBS.
set -euo pipefail

REPO="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
# shellcheck source=lib/usage.bash
source "$REPO/scripts/lib/usage.bash"
check_args "${BASH_SOURCE[0]}" 1 -- "$@"
cd "$REPO"
BUILD="${UNICORN_TSAN_BUILD:-$REPO/build-tsan}"
JOBS="${JOBS:-$(nproc)}"
((JOBS > 4)) && JOBS=4
SUBSET=${1:-"concurrent or healthz or pipelined or sigterm or keep_alive or hostile"}

cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DUNICORN_TSAN=ON >/dev/null
cmake --build "$BUILD" -j"$JOBS"

# halt_on_error: the first report ends the process, so it can't be missed in a long log.
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:history_size=4:suppressions=$REPO/scripts/tsan.supp"
rc=0
printf '\n==== unit tests (ThreadSanitizer)\n'
ctest --test-dir "$BUILD" --output-on-failure ${UNICORN_TSAN_REPORT:+--output-junit "$UNICORN_TSAN_REPORT-unit.xml"} \
  || rc=1
printf '\n==== black-box tests (ThreadSanitizer): -k "%s"\n' "$SUBSET"
mkdir -p .local/pytest
UNICORN_BIN="$BUILD/unicorn-service" /usr/bin/python3 -m pytest -q -p no:cacheprovider --basetemp="$REPO/.local/pytest/tsan" -k "$SUBSET" \
  ${UNICORN_TSAN_REPORT:+--junitxml="$UNICORN_TSAN_REPORT-blackbox.xml"} tests/blackbox || rc=1
exit $rc
