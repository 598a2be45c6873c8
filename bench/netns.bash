# Sourced, once REPO is set, by the measurements that run a Python driver against the four
# back ends in a network namespace of their own (bench/log_sink.sh, bench/metrics_cost.sh,
# bench/hostile_bodies.sh).
# Such a script runs twice: outside, bench_outside answers --help and checks for root and
# wrk, then the script re-runs itself under `unshare -n`; inside, bench_inside brings up
# loopback and the back ends in a fresh state directory under the work directory, runs the
# driver, and stops the back ends and removes their state at the end.

# shellcheck source=../scripts/lib/usage.bash
source "$REPO/scripts/lib/usage.bash"

# bench_outside NAME SCRIPT ARG...: -h/--help prints SCRIPT's header comment and exits 0;
# without root or wrk, says so and exits 1 (BENCH_NEEDS_WRK=0: a driver that does without).
bench_outside() {
  local name=$1 script=$2
  case "${3:-}" in
    -h | --help) print_usage "$script"; exit 0 ;;
  esac
  [[ $EUID -eq 0 ]] || { echo "$name: needs root (unshare -n)" >&2; exit 1; }
  [[ ${BENCH_NEEDS_WRK:-1} == 0 ]] || command -v wrk >/dev/null ||
    { echo "$name: needs wrk (apt-get install wrk)" >&2; exit 1; }
}

# bench_work_dir NAME PREFIX: makes /tmp/PREFIX.XXXXXX, names it on stderr, prints its path.
bench_work_dir() {
  local work
  work="$(mktemp -d "/tmp/$2.XXXXXX")"
  echo "$1: work directory $work" >&2
  printf '%s\n' "$work"
}

# bench_inside WORK DRIVER [ARG...]: inside the namespace: the back ends (BENCH_BACKENDS,
# default the four stores) with their state in WORK/state, then the Python DRIVER with ARGs;
# the back ends stop and WORK/state and WORK/run go when the script exits.
bench_inside() {
  BENCH_WORK_DIR=$1
  export BENCH_WORK_DIR
  ip link set lo up
  export UNICORN_STATE_DIR="$BENCH_WORK_DIR/state"
  read -ra BENCH_BACKEND_NAMES <<<"${BENCH_BACKENDS:-mysql mongo s3 dynamodb}"
  trap bench_cleanup EXIT
  "$REPO/scripts/backends.sh" start "${BENCH_BACKEND_NAMES[@]}" >&2
  /usr/bin/python3 "$2" "${@:3}"
}

bench_cleanup() {
  "$REPO/scripts/backends.sh" stop "${BENCH_BACKEND_NAMES[@]}" >/dev/null 2>&1 || true
  local d
  for d in "$BENCH_WORK_DIR/state" "$BENCH_WORK_DIR/run"; do
    # A bench that put one on a tmpfs of its namespace's own (delayed_mysql.sh) unmounts it first.
    ! mountpoint -q "$d" || umount "$d"
    rm -rf "$d"
  done
}
