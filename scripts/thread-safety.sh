#!/usr/bin/env bash
# Clang's thread-safety analysis over every translation unit of src/: each is parsed with the
# flags CMake gives it (clang++ -fsyntax-only, no code generated, no other warnings) and
# -Wthread-safety -Werror, so that every GUARDED_BY, REQUIRES, EXCLUDES and lock of
# util/mutex.h is checked. Fails when any file has a finding (each is printed), when src/ takes
# a lock that the analysis cannot see (std::mutex, std::lock_guard, std::condition_variable, ...
# outside util/mutex.h), or when the analysis would not notice a deliberate violation (a
# guarded member written without its lock, checked first).
#
#   scripts/thread-safety.sh [--unit-tests] [FILE...]
#   scripts/thread-safety.sh --guards-only
#
# --unit-tests: also tests/unit/ (about as long again). FILE...: only those translation units.
# --guards-only: only the two checks before the parse (no standard lock in src/, a violation
# noticed), for where the files are parsed with the analysis on anyway: scripts/lint.sh's
# clang-tidy runs it in the same parse, and scripts/test.sh runs that.
# Environment: UNICORN_THREAD_SAFETY_BUILD (default REPO/build-thread-safety: configured, never
# built), JOBS (parallel compilers).
set -euo pipefail

REPO="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
# shellcheck source=lib/usage.bash
source "$REPO/scripts/lib/usage.bash"
check_args "${BASH_SOURCE[0]}" 99 --unit-tests --guards-only -- "$@"
cd "$REPO"
UNIT_TESTS=0
FILES=()
GUARDS_ONLY=0
for arg in "$@"; do
  case $arg in
    --unit-tests) UNIT_TESTS=1 ;;
    --guards-only) GUARDS_ONLY=1 ;;
    *) FILES+=("$(realpath "$arg")") ;;
  esac
done
BUILD="${UNICORN_THREAD_SAFETY_BUILD:-$REPO/build-thread-safety}"
JOBS="${JOBS:-$(nproc)}"
((JOBS > 4)) && JOBS=4
FLAGS=(-fsyntax-only -Wthread-safety -Werror)

command -v clang++ >/dev/null || { echo "thread-safety.sh: clang++ not found (scripts/install-deps.sh)" >&2; exit 1; }

# The locks the analysis sees are util/mutex.h's; a standard one would leave what it guards
# unchecked.
if grep -rnE 'std::(mutex|timed_mutex|recursive_mutex|shared_mutex|lock_guard|unique_lock|scoped_lock|shared_lock|condition_variable)\b' \
  src --include='*.h' --include='*.cc' | grep -vE '^src/util/mutex\.h:|^[^:]+:[0-9]+: *//'; then
  echo "thread-safety.sh: src/ locks a standard mutex (above); use Mutex, MutexLock and CondVar of util/mutex.h" >&2
  exit 1
fi

# The check must be able to fail: a write without the lock is a finding under these flags.
canary="$(mktemp -d)"
trap 'rm -rf "$canary"' EXIT
cat >"$canary/unguarded.cc" <<'EOF'
#include "util/mutex.h"
struct Counter {
  unicorn::Mutex mu;
  int value GUARDED_BY(mu) = 0;
  void bump() { ++value; }
};
EOF
if clang++ -std=c++20 -Isrc "${FLAGS[@]}" "$canary/unguarded.cc" >"$canary/out" 2>&1; then
  echo "thread-safety.sh: a guarded member written without its lock went unnoticed: the analysis is not on" >&2
  exit 1
fi
grep -q 'requires holding mutex' "$canary/out" || { cat "$canary/out" >&2; exit 1; }
if ((GUARDS_ONLY)); then
  echo "thread-safety: no standard lock in src/, and the analysis notices an unguarded write"
  exit 0
fi

CC=clang CXX=clang++ cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DUNICORN_TESTS=ON >/dev/null

/usr/bin/python3 - "$BUILD/compile_commands.json" "$REPO" "$JOBS" "$UNIT_TESTS" "${FLAGS[*]}" "${FILES[@]}" <<'EOF'
import concurrent.futures
import json
import os
import shlex
import subprocess
import sys
import time

commands, repo, jobs, unit_tests, flags, *only = sys.argv[1:]
dirs = [os.path.join(repo, "src") + os.sep] + ([os.path.join(repo, "tests", "unit") + os.sep] if unit_tests == "1" else [])
units = []
for entry in json.load(open(commands)):
    path = os.path.realpath(os.path.join(entry["directory"], entry["file"]))
    if only and path not in only:
        continue
    if not only and not any(path.startswith(d) for d in dirs):
        continue
    # The compile command without its output, and with no warnings but the analysis'.
    args, skip = [], False
    for a in shlex.split(entry["command"]) if "command" in entry else entry["arguments"]:
        if skip:
            skip = False
        elif a == "-o":
            skip = True
        elif a != "-c" and not a.startswith("-W"):
            args.append(a)
    units.append((os.path.relpath(path, repo), entry["directory"], args[:1] + flags.split() + args[1:]))
missing = set(only) - {os.path.join(repo, u[0]) for u in units}
if missing:
    sys.exit("thread-safety.sh: not a translation unit of the build: " + ", ".join(sorted(missing)))
if not units:
    sys.exit("thread-safety.sh: no translation units found")


def check(unit):
    name, directory, args = unit
    proc = subprocess.run(args, cwd=directory, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    return name, proc.returncode, proc.stdout


start = time.monotonic()
failed = []
with concurrent.futures.ThreadPoolExecutor(int(jobs)) as pool:
    for name, rc, out in pool.map(check, units):
        if rc != 0:
            failed.append(name)
            print(out, end="")
print(f"thread-safety: {len(units)} translation units, {len(failed)} with findings, "
      f"{time.monotonic() - start:.0f} s on {jobs} jobs")
for name in failed:
    print(f"  findings in {name}")
sys.exit(1 if failed else 0)
EOF
