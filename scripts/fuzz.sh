#!/usr/bin/env bash
# Builds the libFuzzer targets in fuzz/ (clang, ASan + UBSan) and runs each for SECONDS
# (default 30), starting from its seed corpus in fuzz/corpus/TARGET/.
#
#   scripts/fuzz.sh [-j N] [SECONDS] [TARGET[=SECONDS]...]
#
# Default: every target; SECONDS 0: build only. TARGET=SECONDS runs that target for a time of
# its own; when every TARGET given is of that form, the other targets run too, for SECONDS
# (`scripts/fuzz.sh 5 request_head=60`: every target 5 s, request_head 60 s). -j N runs up to N
# targets at once, the longest first (default 1).
#
# Fails when a target crashes, leaks, trips a sanitizer or a property check; the input that
# did it is saved under BUILD/artifacts/ and its path printed. Inputs the fuzzer finds are
# kept in BUILD/corpus/TARGET (not in the repository), so later runs start from them.
#
# Environment: UNICORN_FUZZ_BUILD (default REPO/build-fuzz), JOBS (build parallelism).
set -euo pipefail

REPO="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
# shellcheck source=lib/usage.bash
source "$REPO/scripts/lib/usage.bash"
check_args "${BASH_SOURCE[0]}" 99 -j -- "$@"
cd "$REPO"
AT_ONCE=1
if [[ ${1:-} == -j ]]; then
  [[ ${2:-} =~ ^[1-9][0-9]*$ ]] || usage_error "${BASH_SOURCE[0]}" "-j needs a number of targets"
  AT_ONCE=$2
  shift 2
fi
SECS=${1:-30}
[[ $# -gt 0 ]] && shift
[[ $SECS =~ ^[0-9]+$ ]] || usage_error "${BASH_SOURCE[0]}" "SECONDS must be a number, not '$SECS'"
# The targets are the files fuzz/fuzz_NAME.cc, as fuzz/CMakeLists.txt builds them.
ALL=()
for f in fuzz/fuzz_*.cc; do
  f="${f#fuzz/fuzz_}"
  ALL+=("${f%.cc}")
done
declare -A TIME=()
TARGETS=()
ONLY_TIMES=1
for arg in "$@"; do
  t=${arg%%=*}
  [[ -d fuzz/corpus/$t ]] || { echo "fuzz.sh: unknown target $t (known: ${ALL[*]})" >&2; exit 2; }
  if [[ $arg == *=* ]]; then
    [[ ${arg#*=} =~ ^[0-9]+$ ]] || usage_error "${BASH_SOURCE[0]}" "the time of $t must be a number of seconds"
    TIME[$t]=${arg#*=}
  else
    ONLY_TIMES=0
  fi
  TARGETS+=("$t")
done
((ONLY_TIMES)) && TARGETS=("${ALL[@]}")
for t in "${TARGETS[@]}"; do [[ -n ${TIME[$t]:-} ]] || TIME[$t]=$SECS; done
BUILD="${UNICORN_FUZZ_BUILD:-$REPO/build-fuzz}"
JOBS="${JOBS:-$(nproc)}"
((JOBS > 4)) && JOBS=4

command -v clang++ >/dev/null || { echo "fuzz.sh: clang++ not found (scripts/install-deps.sh)" >&2; exit 1; }

CC=clang CXX=clang++ cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DUNICORN_FUZZ=ON -DUNICORN_TESTS=OFF >/dev/null
cmake --build "$BUILD" -j"$JOBS" --target fuzzers
((SECS > 0)) || exit 0

mkdir -p "$BUILD/artifacts"
export ASAN_OPTIONS="halt_on_error=1:detect_leaks=1"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"

# fuzz_target TARGET: runs it for its time; its summary line goes to BUILD/TARGET.report.
fuzz_target() {
  local t=$1 secs=${TIME[$1]} work="$BUILD/corpus/$1" log="$BUILD/$1.log" start=$SECONDS rc=0 runs cov units
  mkdir -p "$work"
  printf '\n==== fuzz %s (%s s)\n' "$t" "$secs"
  # -timeout: one input taking 10 s is a hang, and fails the run like a crash.
  "$BUILD/fuzz/fuzz_$t" -max_total_time="$secs" -timeout=10 -rss_limit_mb=2048 -max_len=8192 \
    -print_final_stats=1 -artifact_prefix="$BUILD/artifacts/$t-" "$work" "fuzz/corpus/$t" >"$log" 2>&1 || rc=$?
  runs="$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)"
  cov="$(grep -o 'cov: [0-9]*' "$log" | tail -n 1 | cut -d' ' -f2)" || true
  units="$(find "$work" -type f | wc -l)"
  if ((rc == 0)); then
    printf '%-13s %4s s  %9s runs  cov %5s  corpus %5s  ok\n' "$t" $((SECONDS - start)) "${runs:-?}" "${cov:-?}" \
      "$units" >"$BUILD/$t.report"
  else
    grep -E 'check failed|ERROR: |SUMMARY: |Test unit written to' "$log" | head -n 8 || true
    printf '%-13s %4s s  FAILED (exit %s), log %s\n' "$t" $((SECONDS - start)) "$rc" "$log" >"$BUILD/$t.report"
  fi
  return $rc
}

# The longest first, so that with -j the others fill the time beside it.
mapfile -t ORDER < <(for t in "${TARGETS[@]}"; do printf '%s %s\n' "${TIME[$t]}" "$t"; done | sort -s -k1,1nr | cut -d' ' -f2)
FAILED=0
running=0
for t in "${ORDER[@]}"; do
  rm -f "$BUILD/$t.report"
  if ((AT_ONCE == 1)); then
    fuzz_target "$t" || FAILED=1
    continue
  fi
  if ((running == AT_ONCE)); then
    wait -n || FAILED=1
    running=$((running - 1))
  fi
  fuzz_target "$t" &
  running=$((running + 1))
done
while ((running > 0)); do
  wait -n || FAILED=1
  running=$((running - 1))
done

printf '\n==== fuzz summary\n'
for t in "${TARGETS[@]}"; do
  if [[ -f $BUILD/$t.report ]]; then
    printf '  %s\n' "$(cat "$BUILD/$t.report")"
  else
    printf '  %-13s did not report\n' "$t"
    FAILED=1
  fi
done
exit "$FAILED"
