#!/usr/bin/env bash
# The project's test command (also what CI runs):
#   1. install what is missing (scripts/install-deps.sh)
#   2. Release build with -Werror into build/, unit tests (ctest)
#   3. local back ends in their own state directory, black-box suite against build/ (with
#      the RADOS Gateway and the TLS terminators, `backends.sh start rgw tls`, for
#      test_real_s3.py and test_tls.py)
#   4. AddressSanitizer + UndefinedBehaviorSanitizer build into build-asan/, unit tests and
#      the black-box suite again against it; any sanitizer report fails the run
#   Also the fault suite's lean subset (tests/faults) after the release black-box run, then the
#   rolling update of three replicas behind haproxy (tests/scaleout; root: network namespaces),
#   then a 5 s libFuzzer run per target (scripts/fuzz.sh, build-fuzz/). The sanitizer and
#   fuzzer builds run in the background, at the lowest priority, during steps 2-3, and so does
#   the image build (scripts/image.sh, with the release binary), whose container is then run
#   against the back ends (tests/image) after the fault subset.
#   Longer runs, and ThreadSanitizer (scripts/tsan.sh): docs/reliability.md.
# The back ends it started are stopped on exit. Exits non-zero when any step fails. The output
# is also kept in .local/test.log; the summary at the end lists each step's failed tests (name
# and first line of the reason), and its last line names the log.
#
# Environment: UNICORN_SKIP_ASAN=1 skips step 4 (for a quicker local run; CI never sets it).
set -euo pipefail

REPO="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
# shellcheck source=lib/usage.bash
source "$REPO/scripts/lib/usage.bash"
check_args "${BASH_SOURCE[0]}" 0 -- "$@"
cd "$REPO"
PYTHON=/usr/bin/python3
JOBS="$(nproc)"
# A state directory of its own, so a developer's running stack (.local/state) is not touched;
# the ports are shared, so backends.sh refuses to start if that stack is up.
export UNICORN_STATE_DIR="$REPO/.local/test-state"
REPORTS="$REPO/.local/test-reports"
# Everything this run prints also goes to LOG; the summary at the end names the failed tests and
# its last line says where the log is.
LOG="$REPO/.local/test.log"
mkdir -p "$REPO/.local"
# tee ignores Ctrl-C, so that what the run prints while it stops the back ends still shows.
exec > >(trap '' INT TERM; exec tee "$LOG") 2>&1
TEE_PID=$!

declare -a SUMMARY=()
FAILED=0

note() { printf '\n==== %s\n' "$*"; }

# run_step NAME COMMAND...: runs it, records PASS/FAIL with its duration.
run_step() {
  local name=$1 start=$SECONDS rc=0
  shift
  note "$name"
  "$@" || rc=$?
  if ((rc == 0)); then
    SUMMARY+=("PASS  $name ($((SECONDS - start)) s)")
  else
    SUMMARY+=("FAIL  $name (exit $rc, $((SECONDS - start)) s)")
    FAILED=1
  fi
  return $rc
}

# The failed tests of each step that wrote a JUnit report: name and the first line of the reason.
failed_tests() {
  compgen -G "$REPORTS/*.xml" >/dev/null || return 0
  "$PYTHON" - "$REPORTS"/*.xml <<'EOF' || true
import os, sys
import xml.etree.ElementTree as ET
STEPS = {"unit-release": "unit tests (release)", "deploy": "deploy files",
         "blackbox-release": "black-box tests (release)", "faults-release": "fault subset (release)",
         "scaleout-release": "rolling update behind haproxy (release)", "unit-asan": "unit tests (sanitizers)",
         "blackbox-asan": "black-box tests (sanitizers)"}
for path in sys.argv[1:]:
    stem = os.path.basename(path)[:-len(".xml")]
    try:
        root = ET.parse(path).getroot()
    except ET.ParseError as e:
        print(f"  {STEPS.get(stem, stem)}: report {path} unreadable: {e}")
        continue
    failed = []
    for case in root.iter("testcase"):
        for tag in ("failure", "error"):
            bad = case.find(tag)
            if bad is None:
                continue
            reason = (bad.get("message") or bad.text or tag).strip().splitlines() or [tag]
            name = "::".join(x for x in (case.get("classname"), case.get("name")) if x)
            failed.append(f"{name}: {reason[0][:200]}")
    if failed:
        print(f"  failed in {STEPS.get(stem, stem)} ({len(failed)}):")
        for line in failed:
            print(f"    {line}")
EOF
}

print_summary() {
  note "summary"
  local line
  for line in "${SUMMARY[@]}"; do printf '  %s\n' "$line"; done
  if ((FAILED)); then
    echo "test.sh: FAILED"
    failed_tests
  else
    echo "test.sh: all steps passed"
  fi
  # The closing line counts every test run (unit and black-box, both builds) from their JUnit
  # reports, in the plain "N passed, N failed" form.
  if compgen -G "$REPORTS/*.xml" >/dev/null; then
    "$PYTHON" - "$REPORTS"/*.xml <<'EOF' || true
import sys
import xml.etree.ElementTree as ET
total = failed = skipped = 0
for path in sys.argv[1:]:
    try:
        root = ET.parse(path).getroot()
    except ET.ParseError:
        continue
    for suite in ([root] if root.tag == "testsuite" else root.iter("testsuite")):
        total += int(suite.get("tests", 0))
        failed += int(suite.get("failures", 0)) + int(suite.get("errors", 0))
        skipped += int(suite.get("skipped", 0)) + int(suite.get("disabled", 0) or 0)
print(f"tests: {total - failed - skipped} passed, {failed} failed, {skipped} skipped")
EOF
  fi
  echo "test.sh: whole output in $LOG"
}

STARTED_BACKENDS=0
cleanup() {
  local rc=$?
  if [[ -n ${BUILDS_PID:-} ]] && kill -0 "$BUILDS_PID" 2>/dev/null; then
    kill -- -"$BUILDS_PID" 2>/dev/null || kill "$BUILDS_PID" 2>/dev/null || true
  fi
  if [[ -n ${IMAGE_PID:-} ]] && kill -0 "$IMAGE_PID" 2>/dev/null; then
    kill -- -"$IMAGE_PID" 2>/dev/null || kill "$IMAGE_PID" 2>/dev/null || true
  fi
  if ((STARTED_BACKENDS)); then
    note "stopping back ends"
    scripts/backends.sh stop rgw tls || true
    scripts/backends.sh stop || true
  fi
  print_summary
  if ((FAILED)) && ((rc == 0)); then rc=1; fi
  # The log is whole once tee has read everything (given 10 s: a stray process still holding
  # the pipe must not keep the run from ending).
  exec >&- 2>&-
  local i
  for ((i = 0; i < 100; i++)); do
    kill -0 "$TEE_PID" 2>/dev/null || break
    sleep 0.1
  done
  exit "$rc"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

configure_and_build() {
  local dir=$1
  shift
  cmake -S . -B "$dir" -G Ninja "$@" && cmake --build "$dir" -j"$JOBS"
}

unit_tests() {
  local dir=$1 report=$2
  ctest --test-dir "$dir" --output-on-failure --output-junit "$report"
}

# pytest exits 5 when it collected nothing: a suite that ran no test has failed.
blackbox() {
  local bin=$1 report=$2 rc=0
  UNICORN_BIN="$bin" "$PYTHON" -m pytest -q -p no:cacheprovider --junitxml="$report" tests/blackbox || rc=$?
  if ((rc == 5)); then echo "pytest collected no tests"; fi
  return $rc
}

# The fault suite's lean subset (one round of five faults), in a pytest session of its own:
# its conftest stands in for the black-box one. scripts/faults.sh runs the full rounds.
fault_subset() {
  local bin=$1 report=$2 rc=0
  UNICORN_BIN="$bin" "$PYTHON" -m pytest -q -p no:cacheprovider --junitxml="$report" tests/faults || rc=$?
  if ((rc == 5)); then echo "pytest collected no tests"; fi
  return $rc
}

# Three replicas behind haproxy, each replaced in turn under paced load, with its own stores in
# network namespaces of its own (scripts/scaleout.py); the back ends started above are not used.
rolling_update() {
  local bin=$1 report=$2 rc=0
  UNICORN_BIN="$bin" "$PYTHON" -m pytest -q -p no:cacheprovider --junitxml="$report" tests/scaleout || rc=$?
  if ((rc == 5)); then echo "pytest collected no tests"; fi
  return $rc
}

# The OpenAPI document as the route table serves it (written by the unit tests), checked by an
# independent validator.
openapi_document() {
  local dir=$1 out="$REPORTS/openapi.json"
  UNICORN_OPENAPI_OUT="$out" "$dir/unit_tests" --gtest_filter=OpenApi.ServedAsConstantRoute --gtest_brief=1 \
    && node tests/openapi/validate.mjs "$out"
}

# Dockerfile, Kubernetes manifests and systemd unit, read and held to the service (no engine runs).
deploy_files() {
  UNICORN_BIN="$1" "$PYTHON" -m pytest -q -p no:cacheprovider --junitxml="$2" tests/deploy
}

start_backends() {
  STARTED_BACKENDS=1
  scripts/backends.sh start
}

# The sanitizer and fuzzer builds run in the background at the lowest priority while the release
# suites run: those mostly wait on the stores and time-outs, so the compilers get the idle CPU
# and the tests keep theirs. Its output goes to a log that is shown when it is waited for.
BUILDS_LOG="$REPO/.local/test-builds.log"
start_background_builds() {
  local asan=$1
  BUILDS_START=$SECONDS
  # A process group of its own, so that an early exit can stop the compilers with it.
  set -m
  nice -n 19 bash -c '
    set -e
    # Debug, so assertions are live, at -O0 with line tables only: instrumented Beast code takes
    # several times longer to compile at -O2 -g, and the suites wait on I/O, not CPU. The
    # warnings gate is the release build; instrumented code draws extra false warnings in g++.
    if [[ $1 == 1 ]]; then
      echo "== sanitizer build"
      cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug "-DCMAKE_CXX_FLAGS_DEBUG=-O0 -g1" \
        "-DCMAKE_C_FLAGS_DEBUG=-O0 -g1" -DUNICORN_SANITIZE=ON
      cmake --build build-asan -j"$2"
    fi
    echo "== fuzz targets build"
    scripts/fuzz.sh 0' background-builds "$asan" "$JOBS" >"$BUILDS_LOG" 2>&1 &
  BUILDS_PID=$!
  set +m
}
# wait_logged PID LOG: waits for a background job; shows its log's end when it failed, or
# always with --always.
wait_logged() {
  local pid=$1 log=$2 always=${3:-} rc=0
  wait "$pid" || rc=$?
  if ((rc)) || [[ $always == --always ]]; then
    tail -n 40 "$log"
    echo "(whole log: $log)"
  fi
  return $rc
}
wait_background_builds() {
  local rc=0
  wait_logged "$BUILDS_PID" "$BUILDS_LOG" --always || rc=$?
  BUILDS_PID=
  return $rc
}

# The image of the Dockerfile with the release binary in it (no second compile), built in the
# background from the release build on; then run against the back ends (scripts/image.sh check,
# which says why and passes when this machine cannot run a container).
IMAGE_LOG="$REPO/.local/test-image.log"
start_image_build() {
  set -m
  nice -n 10 scripts/image.sh build --prebuilt build/unicorn-service >"$IMAGE_LOG" 2>&1 &
  IMAGE_PID=$!
  set +m
}
image_build_and_check() {
  local rc=0
  wait_logged "$IMAGE_PID" "$IMAGE_LOG" || rc=$?
  IMAGE_PID=
  grep '^image:' "$IMAGE_LOG" || true
  ((rc == 0)) || return $rc
  UNICORN_IMAGE_REPORT="$REPORTS/image.xml" scripts/image.sh check
}

rm -rf "$REPORTS"
mkdir -p "$REPORTS"

run_step "install dependencies" scripts/install-deps.sh || exit 1
run_step "release build (-Werror)" configure_and_build build -DCMAKE_BUILD_TYPE=Release -DUNICORN_WERROR=ON \
  || exit 1
WANT_ASAN=1
[[ ${UNICORN_SKIP_ASAN:-} == 1 && ${CI:-} != true ]] && WANT_ASAN=0
start_background_builds "$WANT_ASAN"
start_image_build
run_step "unit tests (release)" unit_tests build "$REPORTS/unit-release.xml" || true
run_step "lint: clang-tidy, headers alone (scripts/lint.sh)" scripts/lint.sh --tidy-only || true
run_step "OpenAPI document" openapi_document build || true
run_step "deploy files" deploy_files build/unicorn-service "$REPORTS/deploy.xml" || true
run_step "thread-safety analysis (clang -Wthread-safety)" scripts/thread-safety.sh || true
run_step "start back ends" start_backends || exit 1
# Started once for both black-box runs (about 17 s). Should it fail, the suite's fixture tries
# again and only the tests that need it fail.
run_step "start RADOS Gateway and TLS terminators" scripts/backends.sh start rgw tls || true
run_step "black-box tests (release)" blackbox build/unicorn-service "$REPORTS/blackbox-release.xml" || true
run_step "fault subset (release)" fault_subset build/unicorn-service "$REPORTS/faults-release.xml" || true
run_step "image: build (background, waited for), run against the back ends" image_build_and_check || true
run_step "rolling update behind haproxy (release)" rolling_update build/unicorn-service \
  "$REPORTS/scaleout-release.xml" || true

# Started in the background after the release build.
run_step "sanitizer and fuzzer builds (background, waited for)" wait_background_builds || exit 1
# A short libFuzzer run of every target (clang, ASan + UBSan); scripts/fuzz.sh SECONDS for longer.
run_step "fuzz (${UNICORN_FUZZ_SECONDS:-5} s per target)" scripts/fuzz.sh "${UNICORN_FUZZ_SECONDS:-5}" || true

if ((WANT_ASAN == 0)); then
  SUMMARY+=("SKIP  sanitizer build and tests (UNICORN_SKIP_ASAN=1)")
  exit 0
fi

# Sanitizer findings must fail the run: halt at the first report, and check leaks at exit
# (what the service keeps to the end, its store clients and their libraries' state, stays
# reachable, so no leak is expected from them; any that has to be tolerated goes by name into
# scripts/lsan.supp). The black-box fixtures also
# fail a test whose service printed a sanitizer report.
export ASAN_OPTIONS="halt_on_error=1:detect_leaks=1:check_initialization_order=1:strict_init_order=1"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
export LSAN_OPTIONS="suppressions=$REPO/scripts/lsan.supp:print_suppressions=0"
run_step "unit tests (sanitizers)" unit_tests build-asan "$REPORTS/unit-asan.xml" || true
run_step "black-box tests (sanitizers)" blackbox build-asan/unicorn-service "$REPORTS/blackbox-asan.xml" || true
