#!/usr/bin/env bash
# Tries the README's two commands on a fresh Debian 12 root, as root or as a user with
# passwordless sudo, and prints how long each step took (the figures of docs/first-run.md).
#
#   bench/first-run.sh make ROOT MIRROR   debootstrap bookworm into ROOT (plus sudo, git,
#                                         ca-certificates), user newbie with passwordless sudo,
#                                         and a clone of this repository (its current branch) in
#                                         /root/unicorn-service and /home/newbie/unicorn-service
#   bench/first-run.sh install ROOT WHO [--run]   scripts/install-deps.sh [--run] as WHO
#                                         (root or newbie), with the network (the registries)
#   bench/first-run.sh run-local ROOT WHO run-local.sh, POST /unicorn, peek.sh, Ctrl-C, run-local.sh
#                                         again, peek.sh again, Ctrl-C (loopback only)
#   bench/first-run.sh test ROOT WHO      scripts/test.sh as WHO (loopback only); UNICORN_SKIP_ASAN
#                                         is passed on
#   bench/first-run.sh boot-state ROOT    what ROOT starts at boot, one line each, sorted: enabled
#                                         system units, enabled user units (for every user), SysV
#                                         start links (/etc/rc?.d/S*); diff two of them
#
# Needs root. Every step runs chrooted into ROOT in mount and PID namespaces of its own, with
# /proc, /dev, /sys and a fresh /run mounted there and unmounted again at its end; the
# listening steps also in a network namespace with loopback only. The root's / is not a mount
# point, as in any chroot. Machines behind a TLS-inspecting proxy: `make` copies the CA
# certificates in /usr/local/share/ca-certificates and /etc/npmrc into ROOT when there are any.
set -euo pipefail

REPO="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
# shellcheck source=../scripts/lib/usage.bash
source "$REPO/scripts/lib/usage.bash"
check_args "${BASH_SOURCE[0]}" 3 --run -- "$@"
(($# >= 2)) || usage_error "${BASH_SOURCE[0]}" "needs an action and ROOT"
[[ $(id -u) -eq 0 ]] || { echo "first-run: needs root (debootstrap, chroot, namespaces)" >&2; exit 1; }
ACTION=$1 ROOT=$(realpath -m "$2")
say() { printf 'first-run: %s\n' "$*"; }

# in_root WHO NET COMMAND: COMMAND in ROOT's clone as WHO; NET "net" or "loopback".
in_root() {
  local who=$1 net=$2 cmd=$3 ns=(--mount --pid --fork)
  [[ $net == loopback ]] && ns+=(--net)
  unshare "${ns[@]}" bash -c '
    root=$1 who=$2 cmd=$3 net=$4
    mount --make-rprivate /
    [[ $net == loopback ]] && ip link set lo up
    mount -t proc proc "$root/proc"
    mount --rbind /dev "$root/dev" && mount --make-rslave "$root/dev"
    mount -t sysfs sys "$root/sys"
    mount -t tmpfs tmpfs "$root/run"
    rc=0
    if [[ $who == root ]]; then
      chroot "$root" /bin/bash -lc "cd /root/unicorn-service && $cmd" || rc=$?
    else
      chroot "$root" su - "$who" -c "cd ~/unicorn-service && $cmd" || rc=$?
    fi
    umount "$root/run"; umount "$root/sys"; umount -R "$root/dev"; umount "$root/proc"
    exit $rc' first-run "$ROOT" "$who" "$cmd" "$net"
}

timed() {
  local start=$SECONDS rc=0
  "$@" || rc=$?
  say "$ACTION: exit $rc after $((SECONDS - start)) s"
  return $rc
}

case $ACTION in
  make)
    (($# == 3)) || usage_error "${BASH_SOURCE[0]}" "make needs ROOT and MIRROR"
    [[ ! -e $ROOT ]] || { say "$ROOT exists"; exit 1; }
    debootstrap --include=sudo,git,ca-certificates bookworm "$ROOT" "$3"
    if compgen -G "/usr/local/share/ca-certificates/*.crt" >/dev/null; then
      cp /usr/local/share/ca-certificates/*.crt "$ROOT/usr/local/share/ca-certificates/"
      chroot "$ROOT" update-ca-certificates >/dev/null
    fi
    [[ -f /etc/npmrc ]] && cp /etc/npmrc "$ROOT/etc/npmrc"
    # The machine's apt sources (security and updates too), as scripts/image.sh's base has.
    rm -f "$ROOT/etc/apt/sources.list"
    cp -a /etc/apt/sources.list.d/. "$ROOT/etc/apt/sources.list.d/"
    [[ -f /etc/apt/sources.list ]] && cp /etc/apt/sources.list "$ROOT/etc/apt/sources.list"
    find "$ROOT/etc/apt/sources.list.d" -type f ! -name '*.list' ! -name '*.sources' -delete
    cp /etc/resolv.conf "$ROOT/etc/resolv.conf"
    echo "127.0.1.1 $(hostname)" >>"$ROOT/etc/hosts"
    chroot "$ROOT" useradd -m -s /bin/bash -G sudo newbie
    echo 'newbie ALL=(ALL) NOPASSWD:ALL' >"$ROOT/etc/sudoers.d/newbie"
    chmod 0440 "$ROOT/etc/sudoers.d/newbie"
    branch="$(git -C "$REPO" rev-parse --abbrev-ref HEAD)"
    git clone -q --branch "$branch" "$REPO" "$ROOT/root/unicorn-service"
    git clone -q --branch "$branch" "$REPO" "$ROOT/home/newbie/unicorn-service"
    chroot "$ROOT" chown -R newbie:newbie /home/newbie/unicorn-service
    ;;
  install)
    (($# >= 3)) || usage_error "${BASH_SOURCE[0]}" "install needs ROOT and WHO"
    timed in_root "$3" net "scripts/install-deps.sh ${4:-}"
    ;;
  run-local)
    (($# == 3)) || usage_error "${BASH_SOURCE[0]}" "run-local needs ROOT and WHO"
    timed in_root "$3" loopback '
      name=fresh-machine
      start() {
        t0=$SECONDS
        set -m
        scripts/run-local.sh >"/tmp/run-local-$1.log" 2>&1 &
        pid=$!
        set +m
        until grep -q "run-local: serving on" "/tmp/run-local-$1.log" 2>/dev/null; do
          kill -0 $pid 2>/dev/null || { tail -n 20 "/tmp/run-local-$1.log"; exit 1; }
          sleep 0.5
        done
        echo "run-local $1: serving after $((SECONDS - t0)) s"
      }
      stop() {
        kill -INT -- -$pid
        rc=0; wait $pid || rc=$?
        echo "run-local $1: Ctrl-C: exit $rc"
      }
      start 1
      curl -s -X POST -H "Content-Type: application/json" -d "{\"name\":\"$name\"}" http://127.0.0.1:8080/unicorn
      echo
      scripts/peek.sh "$name"; echo "peek.sh: exit $?"
      stop 1
      start 2
      scripts/peek.sh "$name"; echo "peek.sh after the second start: exit $?"
      stop 2'
    ;;
  test)
    (($# == 3)) || usage_error "${BASH_SOURCE[0]}" "test needs ROOT and WHO"
    timed in_root "$3" loopback "set -o pipefail; UNICORN_SKIP_ASAN=${UNICORN_SKIP_ASAN:-} scripts/test.sh 2>&1 | tail -n 40"
    ;;
  boot-state)
    (($# == 2)) || usage_error "${BASH_SOURCE[0]}" "boot-state needs ROOT"
    {
      # list-unit-files exits 1 when it lists nothing.
      { systemctl --root="$ROOT" list-unit-files --state=enabled --no-legend --no-pager || true; } \
        | awk '{print "system", $1}'
      { systemctl --root="$ROOT" --global list-unit-files --state=enabled --no-legend --no-pager || true; } \
        | awk '{print "user", $1}'
      (cd "$ROOT/etc" && compgen -G 'rc?.d/S*' | sed 's/^/sysv /') || true
    } | sort
    ;;
  *) usage_error "${BASH_SOURCE[0]}" "unknown action '$ACTION'" ;;
esac
