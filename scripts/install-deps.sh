#!/usr/bin/env bash
# Installs what building, running and testing the service needs, and nothing when all of
# it is already there: the Debian packages in scripts/debian-packages.txt, then npm 10 into
# .local/npm (scripts/npm/), then the npm emulators from package-lock.json (npm ci with that
# npm) when node_modules is missing or stale.
#
#   scripts/install-deps.sh          everything: build, run, test, fuzz
#   scripts/install-deps.sh --run    only what building and running locally needs: the list's
#                                    sections [build], [runtime] and [run] (scripts/run-local.sh)
#   scripts/install-deps.sh --build  only the section [build], and no npm: enough to compile, so
#                                    that scripts/test.sh can build while the rest is installed
set -euo pipefail

REPO="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
# shellcheck source=lib/usage.bash
source "$REPO/scripts/lib/usage.bash"
check_args "${BASH_SOURCE[0]}" 0 --run --build -- "$@"
PACKAGE_LIST="$REPO/scripts/debian-packages.txt"

say() { printf 'install-deps: %s\n' "$*" >&2; }

mapfile -t wanted < <(sed -e 's/#.*//' -e 's/[[:space:]]//g' "$PACKAGE_LIST" | grep -v '^$')
RUN_ONLY=""
BUILD_ONLY=""
if [[ " $* " == *" --run "* ]]; then
  RUN_ONLY=1
  mapfile -t wanted < <(awk -v sections=" build runtime run " '/^# \[/ {on = index(sections, " " substr($2, 2, length($2) - 2) " ") > 0; next} on {sub(/#.*/, ""); gsub(/[[:space:]]/, ""); if ($0 != "") print}' "$PACKAGE_LIST")
fi
if [[ " $* " == *" --build "* ]]; then
  BUILD_ONLY=1
  mapfile -t wanted < <(awk -v sections=" build " '/^# \[/ {on = index(sections, " " substr($2, 2, length($2) - 2) " ") > 0; next} on {sub(/#.*/, ""); gsub(/[[:space:]]/, ""); if ($0 != "") print}' "$PACKAGE_LIST")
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

# The packaged servers (mariadb, haproxy, prometheus, the Ceph targets, stunnel, ...) enable
# themselves at boot when installed; the back ends run their own copies, on the same ports. Every
# unit of a package this run installed that is enabled afterwards is disabled again, so the
# machine boots as before: systemd system units, user units (enabled for every user, such as
# gnupg's sockets: `systemctl --global`), and SysV init scripts with start links in /etc/rc?.d
# (which systemd turns into services wanted at boot: `update-rc.d NAME disable` makes them stop
# links). Units of packages it already had are not looked at. What was disabled is listed in
# .local/disabled-units, user units as "NAME (user)" and init scripts as "NAME (SysV)".
disable_new_units() {
  local pkg unit path units=() user_units=() scripts=() disabled=()
  while read -r pkg; do
    while read -r path; do
      unit=${path##*/}
      case $path in
        */systemd/system/*) [[ $unit == *@.* ]] || units+=("$unit") ;;
        */systemd/user/*) [[ $unit == *@.* ]] || user_units+=("$unit") ;;
        /etc/init.d/*) scripts+=("$unit") ;;
      esac
    done < <(dpkg-query -L "$pkg" 2>/dev/null \
      | grep -E '^/(usr/)?lib/systemd/(system|user)/[^/]+\.(service|socket|target|timer|path)$|^/etc/init\.d/[^/]+$')
  done < <(comm -13 <(sort <<<"$1") <(sort <<<"$2"))
  if command -v systemctl >/dev/null; then
    for unit in "${units[@]}"; do
      [[ "$(systemctl is-enabled "$unit" 2>/dev/null || true)" == enabled ]] || continue
      if "${SUDO[@]}" systemctl disable --quiet "$unit" 2>/dev/null; then disabled+=("$unit"); fi
    done
    for unit in "${user_units[@]}"; do
      [[ "$(systemctl --global is-enabled "$unit" 2>/dev/null || true)" == enabled ]] || continue
      if "${SUDO[@]}" systemctl --global disable --quiet "$unit" 2>/dev/null; then disabled+=("$unit (user)"); fi
    done
  fi
  for unit in "${scripts[@]}"; do
    compgen -G "/etc/rc[S2-5].d/S[0-9][0-9]$unit" >/dev/null || continue
    if "${SUDO[@]}" update-rc.d "$unit" disable >/dev/null 2>&1 \
      && ! compgen -G "/etc/rc[S2-5].d/S[0-9][0-9]$unit" >/dev/null; then
      disabled+=("$unit (SysV)")
    fi
  done
  if ((${#disabled[@]})); then
    say "disabled at boot again (enabled by the packages just installed): ${disabled[*]}"
    mkdir -p "$REPO/.local"
    printf '%s\n' "${disabled[@]}" >>"$REPO/.local/disabled-units"
  fi
}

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
  before="$installed"
  if ! "${SUDO[@]}" env DEBIAN_FRONTEND=noninteractive \
      apt-get install -y -q --no-install-recommends "${missing[@]}"; then
    say "apt-get install reported an error; checking what did get installed"
  fi
  installed="$(dpkg-query -W -f='${Package} ${Status}\n' 2>/dev/null | awk '$NF == "installed" {print $1}')"
  disable_new_units "$before" "$installed"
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

[[ -n $BUILD_ONLY ]] && exit 0

cd "$REPO"
# npm's cache and logs stay in the clone too, not in ~/.npm.
export npm_config_cache="$REPO/.local/npm-cache"
# The npm that installs the emulators: npm 10 from the registry, pinned in scripts/npm/'s
# lockfile, in the project's own prefix (.local/npm). Whatever npm the machine has (Debian 12's
# npm 9, or a newer one) only installs it; npm 9 cannot read the alias overrides in package.json.
NPM_DIR="$REPO/.local/npm"
NPM_CLI="$NPM_DIR/node_modules/npm/bin/npm-cli.js"
npm_want="$(cat scripts/npm/package.json scripts/npm/package-lock.json .npmrc | sha256sum | cut -d' ' -f1)"
if [[ -f $NPM_CLI && "$(cat "$NPM_DIR/.unicorn-npm-stamp" 2>/dev/null || true)" == "$npm_want" ]]; then
  say "npm $(node "$NPM_CLI" --version) in .local/npm: up to date"
else
  command -v npm >/dev/null || { say "npm not found: the Debian packages above include it"; exit 1; }
  say "npm in .local/npm: missing or stale, installing it with npm $(npm --version)"
  rm -rf "$NPM_DIR"
  mkdir -p "$NPM_DIR"
  cp scripts/npm/package.json scripts/npm/package-lock.json .npmrc "$NPM_DIR/"
  (cd "$NPM_DIR" && npm ci --no-audit --no-fund --loglevel=error --ignore-scripts)
  printf '%s\n' "$npm_want" >"$NPM_DIR/.unicorn-npm-stamp"
fi
project_npm() { node "$NPM_CLI" "$@"; }

# node_modules is stale when it was not made from the current package.json and
# package-lock.json: a stamp of both is kept beside it after each successful npm ci.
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
  project_npm ci --no-audit --no-fund --loglevel=error "${omit[@]}"
  printf '%s%s\n' "$want_stamp" "${RUN_ONLY:+ run}" > "$STAMP"
fi
