#!/usr/bin/env bash
# The benchmark: one command, prints a markdown table of the service's figures beside its
# targets (and nginx's and the design's ceiling for comparison), then redraws the charts in
# docs/ (bench/plots.sh). Not a test; CI does not run it.
#
#   bench/run.sh            (as root, or with sudo: it needs a network namespace of its own)
#
# It installs what is missing (the project's dependencies, plus wrk and nginx-light), builds
# the service and bench/ceiling in Release into $BENCH_BUILD (default /tmp/unicorn-bench-build),
# then re-runs itself inside a fresh network namespace (unshare -n): every port it opens (8080,
# 3306, 27017, 4567, 4569) is on that namespace's own loopback, so it can run beside other
# servers and test runs on the same machine. The back ends start from scripts/backends.sh with
# a state directory of their own, and everything is stopped at the end.
#
# The service and its baseline take turns round by round (nginx for /healthz, the ceiling
# driver for recording), and every figure and ratio is reported as the median and the
# min-max over the rounds, so one run disturbed by other load on the machine moves a
# spread, not a median.
#
# Settings: BENCH_SECONDS (each measured run, default 5), BENCH_ROUNDS (alternating rounds,
# default 3), BENCH_CONCURRENCY (recording, default 1,16,64), BENCH_STARTS (start-up
# samples, default 10), BENCH_PERF=1 (perf record -g of the service during its first
# /healthz runs, and perf record -g plus perf stat of the service and the direct ceiling in
# the first c=16 round), BENCH_STAGING=disk (staging files on the disk, not a tmpfs), BENCH_KEEP=1 (keep the stores' state and staging files), BENCH_SAVE=0
# (leave docs/data/bench.json and the charts alone). Results stay in the work directory it
# prints (results.json, logs); results.json is also copied to docs/data/bench.json.
set -euo pipefail

REPO="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${BENCH_BUILD:-/tmp/unicorn-bench-build}"
SELF="$REPO/bench/run.sh"
# shellcheck source=../scripts/lib/usage.bash
source "$REPO/scripts/lib/usage.bash"
check_args "$SELF" 0 -- "$@"

say() { printf 'bench: %s\n' "$*" >&2; }
die() { say "$*"; exit 1; }

if [[ -z ${BENCH_IN_NETNS:-} ]]; then
  if [[ $(id -u) -ne 0 ]]; then
    command -v sudo >/dev/null || die "needs root (for unshare -n and apt); no sudo either"
    exec sudo -E "$SELF" "$@"
  fi

  "$REPO/scripts/install-deps.sh"
  tools=(wrk nginx-light gnuplot-nox)
  [[ -n ${BENCH_PERF:-} && ${BENCH_PERF} != 0 ]] && tools+=(linux-perf)
  missing=()
  for pkg in "${tools[@]}"; do
    dpkg-query -W -f='${Status}\n' "$pkg" 2>/dev/null | grep -q ' installed$' || missing+=("$pkg")
  done
  if ((${#missing[@]})); then
    say "installing ${missing[*]}"
    # The nginx package would start a server on port 80: keep apt from starting services.
    POLICY=/usr/sbin/policy-rc.d
    if [[ ! -e $POLICY ]]; then
      printf '#!/bin/sh\n# temporary, from bench/run.sh\nexit 101\n' >"$POLICY"
      chmod 0755 "$POLICY"
      trap 'rm -f "$POLICY"' EXIT
    fi
    DEBIAN_FRONTEND=noninteractive apt-get update -q
    DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
    rm -f "$POLICY"
    trap - EXIT
  fi
  command -v unshare >/dev/null && command -v ip >/dev/null || die "needs unshare (util-linux) and ip (iproute2)"

  jobs=$(nproc)
  ((jobs > 4)) && jobs=4
  cmake -S "$REPO" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DUNICORN_TESTS=OFF -DUNICORN_BENCH=ON >/dev/null
  say "building into $BUILD (log: $BUILD/bench-build.log)"
  if ! cmake --build "$BUILD" -j"$jobs" --target unicorn-service ceiling >"$BUILD/bench-build.log" 2>&1; then
    grep -E 'error|FAILED' "$BUILD/bench-build.log" | head -n 20 >&2
    die "build failed (log: $BUILD/bench-build.log)"
  fi

  WORK="$(mktemp -d /tmp/unicorn-bench.XXXXXX)"
  say "work directory: $WORK"
    unshare -n -m env BENCH_IN_NETNS=1 BENCH_BUILD="$BUILD" BENCH_WORK="$WORK" "$SELF" "$@"
  if [[ ${BENCH_SAVE:-1} != 0 ]]; then
    cp "$WORK/results.json" "$REPO/docs/data/bench.json"
    "$REPO/bench/plots.sh"
  fi
  exit 0
fi

# ---- inside the private network (and mount) namespace
ip link set lo up
# The staging files of the service and of the ceiling driver go to a tmpfs of this namespace's
# own: on the shared disk, creating a file costs whatever the file system's inode allocator
# meets after other people's deletions (0.05 ms to over 1 ms per file, measured), which is
# noise, not the service. BENCH_STAGING=disk keeps them on the disk.
if [[ ${BENCH_STAGING:-tmpfs} != disk ]]; then
  for d in run ceiling; do
    mkdir -p "$BENCH_WORK/$d"
    mount -t tmpfs -o size=1g,nr_inodes=1m,mode=0755 "bench-$d" "$BENCH_WORK/$d"
  done
fi
export UNICORN_STATE_DIR="$BENCH_WORK/state"
cleanup() {
  # The driver stops what it started; this catches a driver that died half-way.
  "$REPO/scripts/backends.sh" stop mysql mongo s3 dynamodb >/dev/null 2>&1 || true
  umount "$BENCH_WORK/run" "$BENCH_WORK/ceiling" 2>/dev/null || true  # the tmpfs staging directories
  if [[ -z ${BENCH_KEEP:-} || ${BENCH_KEEP} == 0 ]]; then
    # The stores' data, the staging files and the access logs (hundreds of MB after /healthz).
    rm -rf "$BENCH_WORK/state" "$BENCH_WORK/run" "$BENCH_WORK/ceiling" "$BENCH_WORK/service.log" \
      "$BENCH_WORK/startup.log" "$BENCH_WORK/nginx/access.log" "$BENCH_WORK"/wrk-*.names
  fi
}
trap cleanup EXIT
cd "$REPO"
/usr/bin/python3 "$REPO/bench/driver.py"
say "results: $BENCH_WORK/results.json"
