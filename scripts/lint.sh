#!/usr/bin/env bash
# Static checks of the C++ code, each a failure when it finds anything:
#   layers    every #include "FOLDER/..." in src/ runs down the layers of src/ (LAYERS below,
#             lowest first): a file of src/X/ includes only X's own headers and those of the
#             layers below X's, never one above or beside it; a folder of src/ in no layer fails
#   format    clang-format --dry-run --Werror (.clang-format) over src/, tests/unit/, fuzz/ and
#             bench/*.cc
#   tidy      clang-tidy (.clang-tidy, findings as errors) over every source file of src/, with
#             the compile commands of a CMake configure in build-lint/ (configured, not built),
#             and with Clang's thread-safety analysis (-Wthread-safety) in the same parse; a
#             built-in unguarded write must be caught first, so it cannot pass with the analysis off
#   headers   every header of src/ compiled on its own (twice in one file, for its #pragma once)
#             with g++ -fsyntax-only and the build's include paths
# The files are checked in parallel, one per core (nproc).
#
#   scripts/lint.sh                  all four
#   scripts/lint.sh --tidy-only      layers, tidy and headers, no format
#   scripts/lint.sh --layers-only    layers alone (a second)
#   scripts/lint.sh --changed [REV]  only the files changed since REV (default main), committed or
#                                    not; a changed header of src/ has every source file of src/
#                                    tidied again; layers always looks at every file of src/
set -euo pipefail

REPO="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
# shellcheck source=lib/usage.bash
source "$REPO/scripts/lib/usage.bash"
check_args "${BASH_SOURCE[0]}" 1 --tidy-only --layers-only --changed -- "$@"
cd "$REPO"

say() { printf 'lint: %s\n' "$*" >&2; }

FORMAT=1 LAYERS_ONLY=0 CHANGED="" BASE=main
for arg in "$@"; do
  case $arg in
    --tidy-only) FORMAT=0 ;;
    --layers-only) LAYERS_ONLY=1 ;;
    --changed) CHANGED=1 ;;
    *) [[ -n $CHANGED ]] || usage_error "${BASH_SOURCE[0]}" "a revision goes after --changed"; BASE=$arg ;;
  esac
done

# The files each check looks at (tracked, or new and not ignored), as paths from the top.
files() { git ls-files --cached --others --exclude-standard -- "$@"; }

FAILED=()

# The layers of src/, lowest first; the folders on one line are beside each other and include
# nothing of one another. "main" is src/main.cc (and any other file at the top of src/).
LAYERS=(
  "util"          # what every layer may use: log text, redaction, file helpers, the mutex
  "cloud config"  # the AWS client; config.json
  "stores"        # the four store steps and the step contract they implement
  "recording"     # the fan-out over the steps of the store table, which it is given
  "http"          # the server and the routes, which know no store
  "metrics"       # /metrics, which observes the server, the steps and the credentials
  "main"          # start-up: builds the store table and everything else
)
check_layers() {
  local -A rank=()
  local i folder file layer line target allowed bad=0 start=$SECONDS
  for i in "${!LAYERS[@]}"; do
    for folder in ${LAYERS[i]}; do rank[$folder]=$i; done
  done
  for folder in src/*/; do
    folder=${folder#src/}
    folder=${folder%/}
    [[ -n ${rank[$folder]+set} ]] && continue
    say "layers: src/$folder/ is in no layer (LAYERS in scripts/lint.sh)"
    bad=$((bad + 1))
  done
  while IFS= read -r file; do
    layer=main
    [[ $file == src/*/* ]] && layer=${file#src/} && layer=${layer%%/*}
    [[ -n ${rank[$layer]+set} ]] || continue  # said above
    while IFS= read -r line; do
      target=${line#*\"}
      target=${target%%/*}
      [[ $target == "$layer" ]] && continue
      if [[ -n ${rank[$target]+set} ]] && ((rank[$target] < rank[$layer])); then continue; fi
      allowed="${LAYERS[*]:0:rank[$layer]}"
      say "layers: $file:${line%%:*}: includes ${line#*\"}: a file of $layer/ includes only its own" \
        "folder's headers and those of ${allowed// /, }"
      bad=$((bad + 1))
    done < <(grep -nE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"[^"/]+/' "$file" | sed -E 's/"[^"]*$//' \
      | sed -E 's/^([0-9]+):.*include[[:space:]]*"/\1:"/')
  done < <(files 'src/*.cc' 'src/*.h')
  if ((bad)); then
    say "layers: $bad includes against the order, or folders in none, FAILED ($((SECONDS - start)) s)"
    FAILED+=(layers)
  else
    say "layers: every include of src/ runs down the layers ($((SECONDS - start)) s)"
  fi
}
check_layers
if ((LAYERS_ONLY)); then
  ((${#FAILED[@]} == 0)) || { say "FAILED: ${FAILED[*]}"; exit 1; }
  exit 0
fi

JOBS="$(nproc)"
for tool in clang-format clang-tidy g++; do
  command -v "$tool" >/dev/null || { say "$tool not found (scripts/install-deps.sh installs it)"; exit 1; }
done
mapfile -t format_files < <(files 'src/*.cc' 'src/*.h' 'tests/unit/*.cc' 'tests/unit/*.h' 'fuzz/*.cc' 'fuzz/*.h' \
  'bench/*.cc')
mapfile -t tidy_files < <(files 'src/*.cc')
mapfile -t header_files < <(files 'src/*.h')
if [[ -n $CHANGED ]]; then
  git rev-parse --verify --quiet "$BASE^{commit}" >/dev/null || { say "no revision '$BASE'"; exit 2; }
  changed="$( (git diff --name-only "$(git merge-base "$BASE" HEAD)" --; git ls-files --others --exclude-standard) \
    | sort -u)"
  keep() { grep -xF -f <(printf '%s\n' "$changed") || true; }
  # A changed .clang-format changes the layout of every file; a changed header, or a changed
  # .clang-tidy, the findings of any source file.
  if ! grep -qxF .clang-format <<<"$changed"; then
    mapfile -t format_files < <(printf '%s\n' "${format_files[@]}" | keep)
  fi
  mapfile -t header_files < <(printf '%s\n' "${header_files[@]}" | keep)
  if ((${#header_files[@]} == 0)) && ! grep -qxF .clang-tidy <<<"$changed"; then
    mapfile -t tidy_files < <(printf '%s\n' "${tidy_files[@]}" | keep)
  fi
fi

LOGS="$(mktemp -d)"
trap 'rm -rf "$LOGS"' EXIT

# run_parallel NAME COMMAND FILE...: COMMAND FILE for every FILE, JOBS at a time; prints the
# output of each that failed, and how many failed.
run_parallel() {
  local name=$1 command=$2 start=$SECONDS bad=0 f
  shift 2
  if (($# == 0)); then
    say "$name: no files"
    return 0
  fi
  mkdir -p "$LOGS/$name"
  printf '%s\0' "$@" | xargs -0 -P "$JOBS" -I{} bash -c '
    out="$1/$(printf %s "$3" | tr / _)"
    $2 "$3" >"$out" 2>&1 || mv "$out" "$out.failed"' _ "$LOGS/$name" "$command" {}
  for f in "$LOGS/$name"/*.failed; do
    [[ -e $f ]] || continue
    cat "$f"
    bad=$((bad + 1))
  done
  if ((bad)); then
    say "$name: $bad of $# files FAILED ($((SECONDS - start)) s)"
    FAILED+=("$name")
  else
    say "$name: $# files clean ($((SECONDS - start)) s)"
  fi
}

if ((FORMAT)); then
  run_parallel format "clang-format --dry-run --Werror" "${format_files[@]}"
fi

if ((${#tidy_files[@]} + ${#header_files[@]})); then
  start=$SECONDS
  cmake -S . -B build-lint -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_EXPORT_COMPILE_COMMANDS=ON >/dev/null
  say "configure for the compile commands: $((SECONDS - start)) s"
fi

# clang-tidy prints "N warnings generated." for what it did not show; the findings themselves
# fail the file (WarningsAsErrors in .clang-tidy).
export REPO
# The thread-safety analysis for every file and for the canary below alike.
export TIDY_ANALYSIS=--extra-arg=-Wthread-safety
tidy_one() {
  clang-tidy -p "$REPO/build-lint" --quiet "$TIDY_ANALYSIS" "$1" 2>&1 \
    | grep -v -E '^[0-9]+ warnings? generated\.$'
  return "${PIPESTATUS[0]}"
}
export -f tidy_one
if ((${#tidy_files[@]})); then
  canary="$LOGS/canary"
  mkdir "$canary"
  printf '%s\n' '#include "util/mutex.h"' 'struct Counter {' '  unicorn::Mutex mu;' \
    '  int value GUARDED_BY(mu) = 0;' '  void bump() { ++value; }' '};' >"$canary/unguarded.cc"
  if clang-tidy --quiet --config-file="$REPO/.clang-tidy" "$TIDY_ANALYSIS" "$canary/unguarded.cc" \
    -- -std=c++20 -I"$REPO/src" \
    >"$canary/out" 2>&1 || ! grep -q 'requires holding mutex' "$canary/out"; then
    cat "$canary/out" >&2
    say "tidy: a guarded member written without its lock went unnoticed: the thread-safety analysis is off"
    exit 1
  fi
fi
run_parallel tidy tidy_one "${tidy_files[@]}"

# The include paths and definitions of the build's commands, for the headers alone.
if ((${#header_files[@]})); then
  mapfile -t HEADER_FLAGS < <(/usr/bin/python3 - build-lint/compile_commands.json <<'EOF'
import json, shlex, sys
seen = []
for entry in json.load(open(sys.argv[1])):
    words = shlex.split(entry["command"])
    for i, w in enumerate(words):
        flag = None
        if w.startswith(("-I", "-D")) and len(w) > 2:
            flag = [w]
        elif w in ("-isystem", "-I", "-D") and i + 1 < len(words):
            flag = [w, words[i + 1]]
        if flag and flag not in seen:
            seen.append(flag)
for flag in seen:
    for w in flag:
        print(w)
EOF
  )
  export HEADER_FLAGS_TEXT
  HEADER_FLAGS_TEXT="$(printf '%q ' "${HEADER_FLAGS[@]}")"
  header_one() {
    eval "local flags=($HEADER_FLAGS_TEXT)"
    printf '#include "%s"\n#include "%s"\n' "${1#src/}" "${1#src/}" \
      | g++ -std=c++20 -fsyntax-only -Wall -Wextra -Wpedantic -Werror "${flags[@]}" -x c++ -
  }
  export -f header_one
fi
run_parallel headers header_one "${header_files[@]}"

if ((${#FAILED[@]})); then
  say "FAILED: ${FAILED[*]}"
  exit 1
fi
say "all clean"
