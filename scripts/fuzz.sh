#!/usr/bin/env bash
# Builds the libFuzzer targets in fuzz/ (clang, ASan + UBSan) and runs each for SECONDS
# (default 30), starting from its seed corpus in fuzz/corpus/TARGET/.
#
#   scripts/fuzz.sh [SECONDS] [TARGET...]     (default: every target; SECONDS 0: build only)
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
check_args "${BASH_SOURCE[0]}" 99 -- "$@"
cd "$REPO"
SECS=${1:-30}
[[ $# -gt 0 ]] && shift
[[ $SECS =~ ^[0-9]+$ ]] || { echo "usage: $0 [SECONDS] [TARGET...]" >&2; exit 2; }
# The targets are the files fuzz/fuzz_NAME.cc, as fuzz/CMakeLists.txt builds them.
ALL=()
for f in fuzz/fuzz_*.cc; do
  f="${f#fuzz/fuzz_}"
  ALL+=("${f%.cc}")
done
TARGETS=("$@")
((${#TARGETS[@]})) || TARGETS=("${ALL[@]}")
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
declare -a REPORT=()
FAILED=0
for t in "${TARGETS[@]}"; do
  [[ -d fuzz/corpus/$t ]] || { echo "fuzz.sh: unknown target $t (known: ${ALL[*]})" >&2; exit 2; }
  work="$BUILD/corpus/$t"
  log="$BUILD/$t.log"
  mkdir -p "$work"
  printf '\n==== fuzz %s (%s s)\n' "$t" "$SECS"
  start=$SECONDS rc=0
  # -timeout: one input taking 10 s is a hang, and fails the run like a crash.
  "$BUILD/fuzz/fuzz_$t" -max_total_time="$SECS" -timeout=10 -rss_limit_mb=2048 -max_len=8192 \
    -print_final_stats=1 -artifact_prefix="$BUILD/artifacts/$t-" "$work" "fuzz/corpus/$t" >"$log" 2>&1 || rc=$?
  runs="$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)"
  cov="$(grep -o 'cov: [0-9]*' "$log" | tail -n 1 | cut -d' ' -f2)"
  units="$(find "$work" -type f | wc -l)"
  if ((rc == 0)); then
    REPORT+=("$(printf '%-13s %4s s  %9s runs  cov %5s  corpus %5s  ok' "$t" $((SECONDS - start)) "${runs:-?}" "${cov:-?}" "$units")")
  else
    FAILED=1
    grep -E 'check failed|ERROR: |SUMMARY: |Test unit written to' "$log" | head -n 8 || true
    REPORT+=("$(printf '%-13s %4s s  FAILED (exit %s), log %s' "$t" $((SECONDS - start)) "$rc" "$log")")
  fi
done

printf '\n==== fuzz summary\n'
printf '  %s\n' "${REPORT[@]}"
exit "$FAILED"
