#!/usr/bin/env bash
# The project's test command (also what CI runs):
#   1. install what is missing (scripts/install-deps.sh): what compiling needs first, the rest
#      in the background during the release build
#   2. Release build with -Werror into build/, unit tests (ctest)
#   3. local back ends in their own state directory, black-box suite against build/ (with
#      the RADOS Gateway and the TLS terminators, `backends.sh start rgw tls`, for
#      test_real_s3.py and test_tls.py); then the fault suite's lean subset (tests/faults), the
#      image (scripts/image.sh, with the release binary, built in the background from step 2 on)
#      run against the back ends (tests/image), the rolling update of three replicas behind
#      haproxy (tests/scaleout; root: network namespaces), and the MySQL failover suite (tests/ha:
#      a GTID pair and a Galera cluster behind haproxy; root: a network namespace of its own)
#   4. AddressSanitizer + UndefinedBehaviorSanitizer build into build-asan/, unit tests and
#      the black-box suite again against it; any sanitizer report fails the run
#   5. a 5 s libFuzzer run per target, 60 s of the request head's beside them (scripts/fuzz.sh,
#      build-fuzz/)
# Steps 3 to 5 mostly wait on the stores and time-outs, so they share the CPUs: from the release
# build on, lanes run in the background beside step 3, each a sequence of steps with its output
# in .local/test-lanes/LANE.log (copied into this run's output when it is waited for) and its
# steps in the summary:
#   sanitizers       step 4 in a network namespace of its own, where the back ends' fixed ports
#                    are free: back ends of its own (state in .local/test-state-asan), the build
#                    at the lowest priority, then its black-box run, with these two beside it:
#   sanitizer-units  the unit tests, in a network namespace of their own
#   checks           CPU-bound steps that need no back ends, at the lowest priority
#                    (scripts/lint.sh: the include layers, clang-format, clang-tidy with Clang's thread-safety
#                    analysis in the same parse, every header alone; the fuzz targets' build),
#                    and step 5; started once the sanitizer build is done, or after the release
#                    build when there is none
#   A network namespace needs root (unshare --net); without one, or with
#   UNICORN_TEST_SEQUENTIAL=1, the sanitizers lane only builds (then starts checks), and step 4's
#   tests run after step 3, against step 3's back ends. A user's whole run takes a network
#   namespace of its own through a user namespace where the kernel gives one (below).
#   Longer runs, and ThreadSanitizer (scripts/tsan.sh): docs/reliability.md.
# The back ends it started are stopped on exit. Exits non-zero when any step fails. The output
# is also kept in .local/test.log; the summary at the end lists each step's failed tests (name
# and the reason's last meaningful line), and its last line names the log.
#
# Environment: UNICORN_SKIP_ASAN=1 skips step 4 (for a quicker local run; CI never sets it);
# UNICORN_TEST_SEQUENTIAL=1 runs step 4's tests after step 3 (as without root);
# UNICORN_TEST_SHARED_NET=1 keeps a user's run in the machine's network namespace.
set -euo pipefail

REPO="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
# shellcheck source=lib/usage.bash
source "$REPO/scripts/lib/usage.bash"
check_args "${BASH_SOURCE[0]}" 0 -- "$@"
cd "$REPO"
PYTHON=/usr/bin/python3
JOBS="$(nproc)"
# A user's run takes a network namespace of its own where a user namespace gives one (not in a
# chroot, nor where the kernel refuses them), as the user again inside (a second, nested user
# namespace mapping the user to itself): the back ends' fixed ports are then its own, and a
# second run on the machine, another user's or root's, does not collide with it. Everything is
# installed first, as sudo cannot work inside (root is not mapped there).
# UNICORN_TEST_SHARED_NET=1 keeps the machine's network namespace.
if ((EUID != 0)) && [[ -z ${UNICORN_TEST_OWN_NET:-} && ${UNICORN_TEST_SHARED_NET:-} != 1 ]] \
  && unshare --user --map-root-user --net -- true 2>/dev/null; then
  scripts/install-deps.sh || exit 1
  export UNICORN_TEST_OWN_NET=1
  exec unshare --user --map-root-user --net -- sh -c \
    'ip link set lo up && exec unshare --user --map-user="$0" --map-group="$1" -- "$2"' \
    "$(id -u)" "$(id -g)" "$REPO/scripts/test.sh"
fi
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
  # In a lane, the line also goes to the lane's summary file, for the run's summary.
  [[ -z ${LANE_SUMMARY:-} ]] || printf '%s\n' "${SUMMARY[-1]}" >>"$LANE_SUMMARY"
  return $rc
}

# The failed tests of each step that wrote a JUnit report: name and the reason's last meaningful
# line (the exception or assertion text).
failed_tests() {
  compgen -G "$REPORTS/*.xml" >/dev/null || return 0
  "$PYTHON" - "$REPORTS"/*.xml <<'EOF' || true
import os, re, sys
import xml.etree.ElementTree as ET


def reason_line(bad, tag):
    """What the failure says, in a line: of pytest's "E " lines the last exception line (with
    the assertion that follows it, if any), else the last of them that is not a diff or "where"
    line; else the last non-empty line of the report's text or message (ctest's, gtest's)."""
    for text in (bad.text or "", bad.get("message") or ""):
        lines = [ln.strip() for ln in text.splitlines() if ln.strip()]
        errors = [ln[1:].strip() for ln in lines if ln.startswith("E ") and ln[1:].strip()]
        raised = [i for i, ln in enumerate(errors) if re.match(r"[\w.]+(Error|Exception|Exit|Failed|Timeout\w*): ", ln)]
        if raised:
            said = errors[raised[-1]]
            checks = [ln for ln in errors[raised[-1] + 1:] if ln.startswith("assert ")]
            return (said + (f" ({checks[0]})" if checks else ""))[:300]
        plain = [ln for ln in errors if not ln.startswith(("+", "-", "?", "where ", "Full diff", "Use -v", "..."))]
        for pick in (plain, errors, lines):
            if pick:
                return pick[-1][:300]
    return tag


STEPS = {"unit-release": "unit tests (release)", "deploy": "deploy files",
         "blackbox-release": "black-box tests (release)", "faults-release": "fault subset (release)",
         "scaleout-release": "rolling update behind haproxy (release)",
         "ha-release": "MySQL failover behind haproxy (release)", "unit-asan": "unit tests (sanitizers)",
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
            name = "::".join(x for x in (case.get("classname"), case.get("name")) if x)
            failed.append(f"{name}: {reason_line(bad, tag)}")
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
  echo "test.sh: $SECONDS s in all"
  # Each skipped test with its reason, then the closing line: every test run (unit and black-box,
  # both builds) counted from their JUnit reports, in the plain "N passed, N failed" form.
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
    for case in root.iter("testcase"):
        skip = case.find("skipped")
        if skip is not None:
            name = "::".join(x for x in (case.get("classname"), case.get("name")) if x)
            reason = " ".join((skip.get("message") or skip.text or "no reason given").split())
            print(f"  skipped: {name}: {reason[:300]}")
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
  # An install half done would leave the machine's packages broken: it is let finish.
  if [[ -n ${INSTALL_PID:-} ]] && kill -0 "$INSTALL_PID" 2>/dev/null; then
    note "waiting for the package install to finish"
    wait "$INSTALL_PID" || true
  fi
  if [[ -n ${IMAGE_PID:-} ]] && kill -0 "$IMAGE_PID" 2>/dev/null; then
    kill -- -"$IMAGE_PID" 2>/dev/null || kill "$IMAGE_PID" 2>/dev/null || true
  fi
  stop_lanes
  if ((STARTED_BACKENDS)); then
    note "stopping back ends"
    scripts/backends.sh stop rgw tls || true
    scripts/backends.sh stop || true
  fi
  # What an interrupted failover suite left running (its fixtures stop what they started).
  if [[ -n ${HA_STATE:-} && -d $HA_STATE ]]; then
    UNICORN_STATE_DIR="$HA_STATE" scripts/backends.sh stop repl galera >/dev/null 2>&1 || true
    UNICORN_STATE_DIR="$HA_STATE" scripts/backends.sh stop >/dev/null 2>&1 || true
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

# pytest_temp REPORT: the pytest session's temporary directory, in the clone (.local/pytest/, one
# per report, as sessions run side by side; pytest empties it at the start), not in /tmp.
pytest_temp() { local stem=${1##*/}; mkdir -p "$REPO/.local/pytest"; echo "$REPO/.local/pytest/${stem%.xml}"; }

# pytest exits 5 when it collected nothing: a suite that ran no test has failed.
blackbox() {
  local bin=$1 report=$2 rc=0
  UNICORN_BIN="$bin" "$PYTHON" -m pytest -q -p no:cacheprovider --basetemp="$(pytest_temp "$report")" \
    --junitxml="$report" tests/blackbox || rc=$?
  if ((rc == 5)); then echo "pytest collected no tests"; fi
  return $rc
}

# The fault suite's lean subset (one round of five faults), in a pytest session of its own:
# its conftest stands in for the black-box one. scripts/faults.sh runs the full rounds.
fault_subset() {
  local bin=$1 report=$2 rc=0
  UNICORN_BIN="$bin" "$PYTHON" -m pytest -q -p no:cacheprovider --basetemp="$(pytest_temp "$report")" \
    --junitxml="$report" tests/faults || rc=$?
  if ((rc == 5)); then echo "pytest collected no tests"; fi
  return $rc
}

# Three replicas behind haproxy, each replaced in turn under paced load, with its own stores in
# network namespaces of its own (scripts/scaleout.py); the back ends started above are not used.
rolling_update() {
  local bin=$1 report=$2 rc=0
  UNICORN_BIN="$bin" "$PYTHON" -m pytest -q -p no:cacheprovider --basetemp="$(pytest_temp "$report")" \
    --junitxml="$report" tests/scaleout || rc=$?
  if ((rc == 5)); then echo "pytest collected no tests"; fi
  return $rc
}

# A GTID primary/replica pair and a three-node Galera cluster behind haproxy, failed over under
# paced load (tests/ha). Its servers take addresses and ports beside the back ends above, and it
# starts back ends of its own (HA_STATE), so it runs in a network namespace of its own: root.
HA_STATE="$REPO/.local/test-state-ha"
mysql_failover() {
  local bin=$1 report=$2 rc=0
  if ((EUID != 0)) || ! unshare --net true 2>/dev/null; then
    echo "SKIP: the failover suite runs in a network namespace of its own (unshare --net needs root); run"
    echo "      sudo scripts/test.sh, or pytest tests/ha where 127.0.0.10-23:3306 and the back ends' ports are free"
    return 0
  fi
  unshare --net -- bash -c 'ip link set lo up && exec "$@"' mysql-failover \
    env UNICORN_STATE_DIR="$HA_STATE" UNICORN_BIN="$bin" \
    "$PYTHON" -m pytest -q -p no:cacheprovider --basetemp="$(pytest_temp "$report")" --junitxml="$report" tests/ha || rc=$?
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
  UNICORN_BIN="$1" "$PYTHON" -m pytest -q -p no:cacheprovider --basetemp="$(pytest_temp "$2")" --junitxml="$2" \
    tests/deploy
}

start_backends() {
  STARTED_BACKENDS=1
  scripts/backends.sh start
}
stop_backends() {
  if ((STARTED_BACKENDS)); then
    note "stopping back ends"
    scripts/backends.sh stop rgw tls || true
    scripts/backends.sh stop || true
    STARTED_BACKENDS=0
  fi
}

# --- Lanes: steps in the background beside the main sequence ---------------------------------

LANES="$REPO/.local/test-lanes"
declare -A LANE_PID=() LANE_START=()

# start_lane NAME FUNCTION [--netns]: runs FUNCTION in a bash of its own in the background, in a
# process group of its own, with this script's functions and settings. Its output goes to
# LANES/NAME.log and its steps' summary lines to LANES/NAME.summary. With --netns it runs in a
# network namespace of its own with loopback only, where the back ends' fixed ports are free.
start_lane() {
  local name=$1 fn=$2 words=()
  [[ ${3:-} == --netns ]] && words=(unshare --net --)
  : >"$LANES/$name.summary"
  LANE_START[$name]=$SECONDS
  set -m
  LANE_SUMMARY="$LANES/$name.summary" LANE_NETNS=${3:+1} "${words[@]}" bash -c \
    "set -euo pipefail; $(declare -f); $(declare -p REPO PYTHON JOBS REPORTS LANES SANITIZER_STATE); lane_main $fn" \
    >"$LANES/$name.log" 2>&1 </dev/null &
  LANE_PID[$name]=$!
  set +m
}

# The lane's bash: its own summary, lanes and back ends; SIGTERM (stop_lanes) stops its lanes
# and back ends.
lane_main() {
  local fn=$1
  SUMMARY=()
  FAILED=0
  STARTED_BACKENDS=0
  declare -gA LANE_PID=() LANE_START=()
  if [[ -n $LANE_NETNS ]]; then ip link set lo up; fi
  trap 'stop_lanes; stop_backends' EXIT
  trap 'exit 143' INT TERM
  "$fn" || FAILED=1
  exit "$FAILED"
}

# wait_lane NAME: waits for the lane, copies its output into this run's, and adds its steps to
# the summary, indented under a line naming the lane (with a line of their own when the lane
# failed outside a step). In a lane, the
# lines also go to that lane's summary file.
wait_lane() {
  local name=$1 rc=0 line lines=()
  wait "${LANE_PID[$name]}" || rc=$?
  unset "LANE_PID[$name]"
  note "lane $name, beside the steps above: its output (also in $LANES/$name.log)"
  cat "$LANES/$name.log"
  lines+=("----  lane $name, beside the steps above ($((SECONDS - LANE_START[$name])) s from its start):")
  while IFS= read -r line; do lines+=("  $line"); done <"$LANES/$name.summary"
  if ((rc)); then
    FAILED=1
    grep -q '^ *FAIL' "$LANES/$name.summary" || lines+=("  FAIL  lane $name (exit $rc)")
  fi
  SUMMARY+=("${lines[@]}")
  [[ -z ${LANE_SUMMARY:-} ]] || printf '%s\n' "${lines[@]}" >>"$LANE_SUMMARY"
  return $rc
}

# On an early exit: each lane still running is sent SIGTERM and given a minute to stop its back
# ends; the sanitizer lane's are then stopped from here too, should it not have managed.
stop_lanes() {
  local name pid i
  for name in "${!LANE_PID[@]}"; do
    pid=${LANE_PID[$name]}
    kill -TERM -- -"$pid" 2>/dev/null || kill -TERM "$pid" 2>/dev/null || true
    for ((i = 0; i < 600; i++)); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    kill -KILL -- -"$pid" 2>/dev/null || true
    printf '\n==== lane %s, stopped with the run: the end of its output\n' "$name"
    tail -n 40 "$LANES/$name.log" || true
  done
  if [[ -z ${LANE_SUMMARY:-} && -d $SANITIZER_STATE ]]; then
    UNICORN_STATE_DIR="$SANITIZER_STATE" scripts/backends.sh stop rgw tls >/dev/null 2>&1 || true
    UNICORN_STATE_DIR="$SANITIZER_STATE" scripts/backends.sh stop >/dev/null 2>&1 || true
  fi
}

# Sanitizer findings must fail the run: halt at the first report, and check leaks at exit
# (what the service keeps to the end, its store clients and their libraries' state, stays
# reachable, so no leak is expected from them; any that has to be tolerated goes by name into
# scripts/lsan.supp). The black-box fixtures also fail a test whose service printed a
# sanitizer report.
sanitizer_env() {
  export ASAN_OPTIONS="halt_on_error=1:detect_leaks=1:check_initialization_order=1:strict_init_order=1"
  export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
  export LSAN_OPTIONS="suppressions=$REPO/scripts/lsan.supp:print_suppressions=0"
}

# Debug, so assertions are live, at -O0 with line tables only: instrumented Beast code takes
# several times longer to compile at -O2 -g, and the suites wait on I/O, not CPU. The warnings
# gate is the release build; instrumented code draws extra false warnings in g++. At the lowest
# priority, so that the suites beside it keep their CPU.
sanitizer_build() {
  cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug "-DCMAKE_CXX_FLAGS_DEBUG=-O0 -g1" \
    "-DCMAKE_C_FLAGS_DEBUG=-O0 -g1" -DUNICORN_SANITIZE=ON \
    && nice -n 19 cmake --build build-asan -j"$JOBS"
}

sanitizer_unit_tests() {
  sanitizer_env
  run_step "unit tests (sanitizers)" unit_tests build-asan "$REPORTS/unit-asan.xml"
}
sanitizer_blackbox() {
  sanitizer_env
  run_step "black-box tests (sanitizers)" blackbox build-asan/unicorn-service "$REPORTS/blackbox-asan.xml"
}

# The sanitizer lane in a network namespace of its own: back ends of its own (first: their start
# mostly waits), the build, then the black-box run beside the unit tests, which have a namespace
# of their own too (their loopback servers take free ports, as the services under test do).
SANITIZER_STATE="$REPO/.local/test-state-asan"
sanitizer_lane() {
  export UNICORN_STATE_DIR="$SANITIZER_STATE"
  run_step "start back ends (sanitizer lane)" start_backends || return 1
  # Should it fail, the suite's fixture tries again and only the tests that need it fail.
  run_step "start RADOS Gateway and TLS terminators (sanitizer lane)" scripts/backends.sh start rgw tls || true
  run_step "sanitizer build (lowest priority)" sanitizer_build || return 1
  start_lane checks checks_lane
  start_lane sanitizer-units sanitizer_unit_tests --netns
  sanitizer_blackbox || true
  wait_lane sanitizer-units || true
  wait_lane checks || true
}

# The sanitizer lane where it cannot have a network namespace: the build, then the checks lane
# (its tests run after the release suites, against their back ends).
sanitizer_build_lane() {
  run_step "sanitizer build (lowest priority)" sanitizer_build || return 1
  start_lane checks checks_lane
  wait_lane checks || true
}

# The CPU-bound steps that need no back ends, at the lowest priority beside the suites; started
# once the sanitizer build is done, so that that build gets the idle CPU first. The fuzz run is
# time-boxed: every target UNICORN_FUZZ_SECONDS (5), the request head 60 s, two targets at once
# (the request head beside the others in turn, so the step takes its 60 s, not 60 s more); at a
# lower priority, so that the two take only what the suites beside them leave, in the same time.
checks_lane() {
  # Clang's thread-safety analysis runs inside clang-tidy's parse of each file (-Wthread-safety,
  # findings as errors); thread-safety.sh --guards-only adds what needs no parse.
  run_step "thread-safety: no standard lock in src/, a violation noticed" scripts/thread-safety.sh --guards-only \
    || true
  run_step "lint: include layers, clang-format, clang-tidy with -Wthread-safety, headers alone (lowest priority)" \
    nice -n 19 scripts/lint.sh || true
  run_step "fuzz targets build (lowest priority)" nice -n 19 scripts/fuzz.sh 0 || return 1
  # A short libFuzzer run of every target (clang, ASan + UBSan); scripts/fuzz.sh SECONDS for longer.
  run_step "fuzz (${UNICORN_FUZZ_SECONDS:-5} s per target, request_head 60 s, two at once)" \
    nice -n 10 scripts/fuzz.sh -j 2 "${UNICORN_FUZZ_SECONDS:-5}" request_head=60 || true
}

# The image of the Dockerfile with the release binary in it (no second compile), built in the
# background from the release build on; then run against the back ends (scripts/image.sh check,
# which says why and passes when this machine cannot run a container).
IMAGE_LOG="$REPO/.local/test-image.log"
start_image_build() {
  ((EUID == 0)) || return 0  # image_build_and_check says why
  set -m
  nice -n 10 scripts/image.sh build --prebuilt build/unicorn-service >"$IMAGE_LOG" 2>&1 &
  IMAGE_PID=$!
  set +m
}
image_build_and_check() {
  local rc=0
  if ((EUID != 0)); then
    echo "SKIP: the image is built by buildah and run by podman and systemd-nspawn as root; run"
    echo "      sudo scripts/image.sh build && sudo scripts/image.sh check for it"
    return 0
  fi
  wait "$IMAGE_PID" || rc=$?
  IMAGE_PID=
  if ((rc)); then
    tail -n 40 "$IMAGE_LOG"
    echo "(whole log: $IMAGE_LOG)"
  fi
  grep '^image:' "$IMAGE_LOG" || true
  ((rc == 0)) || return $rc
  UNICORN_IMAGE_REPORT="$REPORTS/image.xml" scripts/image.sh check
}

rm -rf "$REPORTS" "$LANES"
mkdir -p "$REPORTS" "$LANES"

# What compiling needs first; the rest (the servers, the test tools, the npm emulators) installs
# in the background while the release build runs, and is waited for before anything uses it.
INSTALL_LOG="$REPO/.local/test-install.log"
install_rest() {
  local rc=0
  wait "$INSTALL_PID" || rc=$?
  INSTALL_PID=
  cat "$INSTALL_LOG"
  return $rc
}
INSTALL_PID=
run_step "install what the build needs" scripts/install-deps.sh --build || exit 1
# In the background only where it cannot stop to ask for a password: as root, or with sudo's
# credentials cached (the step above asked for them if it installed anything).
if ((EUID == 0)) || sudo -n true 2>/dev/null; then
  scripts/install-deps.sh >"$INSTALL_LOG" 2>&1 </dev/null &
  INSTALL_PID=$!
else
  run_step "install dependencies" scripts/install-deps.sh || exit 1
fi
run_step "release build (-Werror)" configure_and_build build -DCMAKE_BUILD_TYPE=Release -DUNICORN_WERROR=ON \
  || exit 1
if [[ -n $INSTALL_PID ]]; then
  run_step "install the rest (beside the release build, waited for)" install_rest || exit 1
fi
WANT_ASAN=1
[[ ${UNICORN_SKIP_ASAN:-} == 1 && ${CI:-} != true ]] && WANT_ASAN=0
# The sanitizer suites beside the release ones need a network namespace: root, and unshare.
SANITIZER_BESIDE=0
if ((WANT_ASAN)) && [[ ${UNICORN_TEST_SEQUENTIAL:-} != 1 ]] && ((EUID == 0)) \
  && unshare --net true 2>/dev/null; then
  SANITIZER_BESIDE=1
fi
if ((SANITIZER_BESIDE)); then
  start_lane sanitizers sanitizer_lane --netns
elif ((WANT_ASAN)); then
  start_lane sanitizers sanitizer_build_lane
else
  start_lane checks checks_lane
fi
start_image_build
run_step "unit tests (release)" unit_tests build "$REPORTS/unit-release.xml" || true
run_step "OpenAPI document" openapi_document build || true
run_step "deploy files" deploy_files build/unicorn-service "$REPORTS/deploy.xml" || true
run_step "start back ends" start_backends || exit 1
# Started once for both black-box runs when they share the back ends (about 17 s). Should it
# fail, the suite's fixture tries again and only the tests that need it fail.
run_step "start RADOS Gateway and TLS terminators" scripts/backends.sh start rgw tls || true
run_step "black-box tests (release)" blackbox build/unicorn-service "$REPORTS/blackbox-release.xml" || true
run_step "fault subset (release)" fault_subset build/unicorn-service "$REPORTS/faults-release.xml" || true
run_step "image: build (background, waited for), run against the back ends" image_build_and_check || true
run_step "rolling update behind haproxy (release)" rolling_update build/unicorn-service \
  "$REPORTS/scaleout-release.xml" || true
run_step "MySQL failover behind haproxy (release)" mysql_failover build/unicorn-service \
  "$REPORTS/ha-release.xml" || true

if ((WANT_ASAN == 0)); then
  wait_lane checks || true
  SUMMARY+=("SKIP  sanitizer build and tests (UNICORN_SKIP_ASAN=1)")
  exit 0
fi
if ((SANITIZER_BESIDE)); then
  wait_lane sanitizers || true
else
  wait_lane sanitizers || true
  grep -q '^PASS  sanitizer build' "$LANES/sanitizers.summary" || exit 1
  sanitizer_unit_tests || true
  sanitizer_blackbox || true
fi
