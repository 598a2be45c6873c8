#!/usr/bin/env bash
# Installs what building, running and testing the service needs, and nothing when all of
# it is already there: the Debian packages in scripts/debian-packages.txt, then the npm
# emulators from package-lock.json (npm ci) when node_modules is missing or stale.
#
#   scripts/install-deps.sh          everything: build, run, test, fuzz
#   scripts/install-deps.sh --run    only what building and running locally needs: the list's
#                                    sections [build], [runtime] and [run] (scripts/run-local.sh)
set -euo pipefail

REPO="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
# shellcheck source=lib/usage.bash
source "$REPO/scripts/lib/usage.bash"
check_args "${BASH_SOURCE[0]}" 0 --run -- "$@"
PACKAGE_LIST="$REPO/scripts/debian-packages.txt"

say() { printf 'install-deps: %s\n' "$*" >&2; }

mapfile -t wanted < <(sed -e 's/#.*//' -e 's/[[:space:]]//g' "$PACKAGE_LIST" | grep -v '^$')
RUN_ONLY=""
if [[ " $* " == *" --run "* ]]; then
  RUN_ONLY=1
  mapfile -t wanted < <(awk -v sections=" build runtime run " '/^# \[/ {on = index(sections, " " substr($2, 2, length($2) - 2) " ") > 0; next} on {sub(/#.*/, ""); gsub(/[[:space:]]/, ""); if ($0 != "") print}' "$PACKAGE_LIST")
fi

# A package counts as present when it is installed or when an installed package provides
# it: Node.js builds from outside Debian ship npm inside the nodejs package and conflict
# with Debian's npm.
installed="$(dpkg-query -W -f='${Package} ${Status}\n' 2>/dev/null | awk '$NF == "installed" {print $1}')"
provided="$(dpkg-query -W -f='${Status}|${Provides}\n' 2>/dev/null \
  | awk -F'|' '$1 ~ / installed$/ {print $2}' | tr ',' '\n' \
  | sed -e 's/(.*)//' -e 's/[[:space:]]//g' | grep -v '^$' || true)"
missing=()
for pkg in "${wanted[@]}"; do
  if ! grep -qxF "$pkg" <<<"$installed" && ! grep -qxF "$pkg" <<<"$provided"; then
    missing+=("$pkg")
  fi
done

if ((${#missing[@]})); then
  say "installing Debian packages: ${missing[*]}"
  SUDO=()
  if [[ $(id -u) -ne 0 ]]; then
    if ! command -v sudo >/dev/null; then
      say "not root and no sudo: cannot install them; ask an administrator to install the above"
      exit 1
    fi
    SUDO=(sudo)
  fi
  # Keep apt from starting packaged servers (mariadb-server's would take port 3306 from
  # the back ends, which run their own); a policy of the machine's own is left alone.
  POLICY=/usr/sbin/policy-rc.d
  if [[ ! -e $POLICY ]]; then
    printf '#!/bin/sh\n# temporary, from install-deps.sh\nexit 101\n' | "${SUDO[@]}" tee "$POLICY" >/dev/null
    "${SUDO[@]}" chmod 0755 "$POLICY"
    trap '"${SUDO[@]}" rm -f "$POLICY"' EXIT
  fi
  "${SUDO[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -q
  # Packages enable their units when installed (podman's socket, service and timer, for one);
  # none of them is wanted at boot, so the links the install adds are taken away again.
  units_before="$(find /etc/systemd/system /etc/systemd/user -type l 2>/dev/null | sort || true)"
  if ! "${SUDO[@]}" env DEBIAN_FRONTEND=noninteractive \
      apt-get install -y -q --no-install-recommends "${missing[@]}"; then
    say "apt-get install reported an error; checking what did get installed"
  fi
  while IFS= read -r link; do
    say "not enabled at boot: $link (the install enabled it)"
    "${SUDO[@]}" rm -f "$link"
  done < <(comm -13 <(printf '%s\n' "$units_before") \
    <(find /etc/systemd/system /etc/systemd/user -type l 2>/dev/null | sort) | grep -v '^$' || true)
  installed="$(dpkg-query -W -f='${Package} ${Status}\n' 2>/dev/null | awk '$NF == "installed" {print $1}')"
  still=()
  for pkg in "${missing[@]}"; do
    grep -qxF "$pkg" <<<"$installed" || still+=("$pkg")
  done
  if ((${#still[@]})); then
    say "still missing after apt-get: ${still[*]}"
    exit 1
  fi
else
  say "Debian packages: all present"
fi

# node_modules is stale when it was not made from the current package.json and
# package-lock.json: a stamp of both is kept beside it after each successful npm ci.
cd "$REPO"
STAMP=node_modules/.unicorn-deps-stamp
# A run needs no devDependencies (the tests' schema validator): its stamp says "run", and a
# full install serves a run too.
want_stamp="$(cat package.json package-lock.json | sha256sum | cut -d' ' -f1)"
have_stamp="$(cat "$STAMP" 2>/dev/null || true)"
omit=()
[[ -n $RUN_ONLY ]] && omit=(--omit=dev)
if [[ $have_stamp == "$want_stamp" || ( -n $RUN_ONLY && $have_stamp == "$want_stamp run" ) ]]; then
  say "node_modules: up to date"
else
  say "node_modules: missing or stale, running npm ci ${omit[*]}"
  npm ci --no-audit --no-fund --loglevel=error "${omit[@]}"
  printf '%s%s\n' "$want_stamp" "${RUN_ONLY:+ run}" > "$STAMP"
fi
