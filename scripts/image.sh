#!/usr/bin/env bash
# Builds the Dockerfile into an image and runs it against the local back ends, with no container
# registry: the base image debian:bookworm-slim is made from Debian's archive by debootstrap.
#
#   scripts/image.sh build [--prebuilt BINARY]   base (made once, kept in .local/image/), then the
#                        Dockerfile (buildah, docker format so that HEALTHCHECK stays); with
#                        --prebuilt, BINARY goes into the image instead of compiling the tree again
#   scripts/image.sh check   whether this machine can run a container (says why not, exit 0, when
#                        it cannot), then tests/image against the image and the local back ends
#   Where buildah and podman cannot have the private mount namespace they need (a chroot, a
#   container without CAP_SYS_ADMIN, not root), build and check say why and exit 0.
#   scripts/image.sh run CONFIG_JSON [PODMAN_RUN_OPTION...]   the image in the foreground with
#                        deploy/README.md's run line, on the host's network
#   scripts/image.sh podman ARG...   podman on this project's image store, with the settings below
#   scripts/image.sh machine | machine-remove   a tree of Debian with systemd and the image's
#                        binary installed as deploy/systemd/ says (tests/image/machine.Containerfile,
#                        built with the image), mounted and its path printed, for booting in
#                        systemd-nspawn (tests/image); then unmounted and removed
#   UNICORN_IMAGE=NAME   check or run another image of the store than localhost/unicorn-service:test
#
# Images and containers live in .local/image/ (storage.conf, containers.conf), not in the
# machine's own store. podman as root on some machines needs two workarounds, both applied here:
# crun asks for more open files and processes than the hard limits allow (containers.conf sets
# them to the hard limits), and a cgroup v2 hierarchy mounted beside the v1 ones ("cgroups in
# hybrid mode not supported") is unmounted in a private mount namespace of each podman call.
# buildah with chroot isolation needs neither.
set -euo pipefail

REPO="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
# shellcheck source=lib/usage.bash
source "$REPO/scripts/lib/usage.bash"
# The options of `run` and `podman` are podman's, passed through.
case "${1:-}" in
  run | podman) check_args "${BASH_SOURCE[0]}" 1 -- "$1" ;;
  *) check_args "${BASH_SOURCE[0]}" 3 --prebuilt -- "$@" ;;
esac
IMAGE_DIR="$REPO/.local/image"
# UNICORN_IMAGE names another image of this store for check and run (a from-source build, say).
IMAGE=${UNICORN_IMAGE:-localhost/unicorn-service:test}
MACHINE=localhost/unicorn-machine:test
MACHINE_CONTAINER=unicorn-machine
# Imported under localhost/, where the Dockerfile's short name debian:bookworm-slim finds it.
BASE=localhost/debian:bookworm-slim
SUITE=bookworm

say() { printf 'image: %s\n' "$*" >&2; }

setup_store() {
  mkdir -p "$IMAGE_DIR"
  cat >"$IMAGE_DIR/storage.conf" <<EOF
[storage]
driver = "overlay"
graphroot = "$IMAGE_DIR/storage"
runroot = "$IMAGE_DIR/run"
EOF
  local nofile nproc
  nofile="$(ulimit -Hn)"
  nproc="$(ulimit -Hu)"
  [[ $nofile == unlimited ]] && nofile=1048576
  [[ $nproc == unlimited || $nproc -gt 32768 ]] && nproc=32768
  cat >"$IMAGE_DIR/containers.conf" <<EOF
[containers]
default_ulimits = ["nofile=$nofile:$nofile", "nproc=$nproc:$nproc"]
[engine]
cgroup_manager = "cgroupfs"
events_logger = "file"
events_logfile_path = "$IMAGE_DIR/events.log"
EOF
  export CONTAINERS_STORAGE_CONF="$IMAGE_DIR/storage.conf" CONTAINERS_CONF="$IMAGE_DIR/containers.conf"
}

pm() {
  if [[ -n "$(cat /sys/fs/cgroup/unified/cgroup.controllers 2>/dev/null)" ]]; then
    unshare --mount --propagation private sh -c 'umount /sys/fs/cgroup/unified && exec podman "$@"' podman "$@"
  else
    podman "$@"
  fi
}

# The first Debian archive URI of the machine's apt sources (deb822 or one-line form).
debian_mirror() {
  local uri
  uri="$(grep -hsiE '^URIs:' /etc/apt/sources.list.d/*.sources | awk '{print $2; exit}')"
  [[ -n $uri ]] || uri="$(grep -hsE '^deb ' /etc/apt/sources.list /etc/apt/sources.list.d/*.list \
    | awk '$2 !~ /^\[/ {print $2; exit} {print $3; exit}')"
  [[ -n $uri ]] || { say "no Debian archive in /etc/apt/sources.list*: cannot make the base"; return 1; }
  printf '%s\n' "$uri"
}

# debian:bookworm-slim, made by debootstrap the way the official slim image is: minbase, apt's
# sources of this machine, no documentation, no package caches. Kept as a tarball in
# .local/image/ and imported when the store lacks it.
make_base() {
  local tarball="$IMAGE_DIR/base-$SUITE.tar"
  if pm image exists "$BASE"; then return 0; fi
  if [[ ! -s $tarball ]]; then
    local tree="$IMAGE_DIR/base-tree" start=$SECONDS mirror
    mirror="$(debian_mirror)"
    rm -rf "$tree"
    say "making the base $BASE with debootstrap"
    # A second try after a failed download; the log of the last one is shown.
    if ! debootstrap --variant=minbase "$SUITE" "$tree" "$mirror" >"$IMAGE_DIR/debootstrap.log" 2>&1; then
      say "debootstrap failed; trying once more"
      rm -rf "$tree"
      debootstrap --variant=minbase "$SUITE" "$tree" "$mirror" >"$IMAGE_DIR/debootstrap.log" 2>&1 \
        || { tail -n 20 "$IMAGE_DIR/debootstrap.log" >&2; return 1; }
    fi
    # debootstrap can leave the tree's /proc mounted; nothing mounted goes into the tarball.
    local target
    while read -r target; do
      umount "$target" 2>/dev/null || umount -l "$target"
    done < <(findmnt -rn -o TARGET | grep -F "$tree/" | sort -r)
    rm -f "$tree"/etc/apt/sources.list
    cp -a /etc/apt/sources.list.d/. "$tree/etc/apt/sources.list.d/"
    [[ -f /etc/apt/sources.list ]] && cp /etc/apt/sources.list "$tree/etc/apt/sources.list"
    find "$tree/etc/apt/sources.list.d" -type f ! -name '*.list' ! -name '*.sources' -delete
    printf '%s\n' 'path-exclude /usr/share/doc/*' 'path-include /usr/share/doc/*/copyright' \
      'path-exclude /usr/share/man/*' 'path-exclude /usr/share/info/*' 'path-exclude /usr/share/locale/*' \
      >"$tree/etc/dpkg/dpkg.cfg.d/docker"
    printf '%s\n' 'APT::Install-Recommends "false";' >"$tree/etc/apt/apt.conf.d/docker-no-recommends"
    printf '%s\n' 'Acquire::Languages "none";' >"$tree/etc/apt/apt.conf.d/docker-no-languages"
    rm -rf "$tree"/var/cache/apt/archives/*.deb "$tree"/var/cache/apt/*.bin "$tree"/var/lib/apt/lists/* \
      "$tree"/usr/share/man/* "$tree"/usr/share/info/* "$tree"/var/log/* "$tree"/tmp/*
    find "$tree/usr/share/doc" -mindepth 1 -not -name copyright -not -type d -delete
    rm -rf "$tree"/usr/share/locale/*
    tar -C "$tree" --numeric-owner -cf "$tarball.tmp" .
    mv "$tarball.tmp" "$tarball"
    rm -rf "$tree"
    say "base made in $((SECONDS - start)) s ($(du -m "$tarball" | cut -f1) MB)"
  fi
  pm import --quiet "$tarball" "$BASE" >/dev/null
}

cmd_build() {
  local prebuilt=""
  if (($#)); then
    [[ $1 == --prebuilt && $# -eq 2 ]] || usage_error "${BASH_SOURCE[0]}" "build takes [--prebuilt BINARY]"
    prebuilt="$(realpath "$2")"
    [[ -x $prebuilt ]] || { say "no executable $prebuilt"; return 1; }
  fi
  if skip_if_cannot_build "build the image"; then return 0; fi
  setup_store
  make_base
  local context="$REPO" args=()
  if [[ -n $prebuilt ]]; then
    # A context of its own: the repository's .dockerignore leaves build trees out.
    context="$IMAGE_DIR/context"
    rm -rf "$context"
    mkdir -p "$context/scripts" "$context/prebuilt"
    cp "$REPO/Dockerfile" "$context/"
    cp "$REPO/scripts/debian-packages.txt" "$context/scripts/"
    install -m 0755 -s "$prebuilt" "$context/prebuilt/unicorn-service"
    args+=(--target image-prebuilt)
  fi
  local start=$SECONDS
  # Layers are kept, so that a second build with an unchanged package list installs nothing.
  buildah bud --isolation chroot --format docker --layers --pull=never --network host \
    --build-arg JOBS="$(nproc)" "${args[@]}" -f "$context/Dockerfile" -t "$IMAGE" "$context"
  local size
  size="$(pm image inspect --format '{{.Size}}' "$IMAGE")"
  say "built $IMAGE in $((SECONDS - start)) s: $((size / 1000000)) MB"
  build_machine
}

build_machine() {
  local context="$IMAGE_DIR/machine" start=$SECONDS
  rm -rf "$context"
  mkdir -p "$context"
  cp "$REPO/scripts/debian-packages.txt" "$REPO/deploy/systemd/unicorn-service.service" "$context/"
  buildah bud --isolation chroot --format docker --layers --pull=never --network host \
    --build-arg BASE="$BASE" --build-arg IMAGE="$IMAGE" \
    -f "$REPO/tests/image/machine.Containerfile" -t "$MACHINE" "$context" >"$IMAGE_DIR/machine.log" 2>&1 \
    || { tail -n 20 "$IMAGE_DIR/machine.log" >&2; return 1; }
  say "built $MACHINE (for systemd-nspawn) in $((SECONDS - start)) s"
}

cmd_machine() {
  setup_store
  buildah rm "$MACHINE_CONTAINER" >/dev/null 2>&1 || true
  buildah from --pull=never --name "$MACHINE_CONTAINER" "$MACHINE" >/dev/null
  buildah mount "$MACHINE_CONTAINER"
}

cmd_machine_remove() {
  setup_store
  buildah umount "$MACHINE_CONTAINER" >/dev/null 2>&1 || true
  buildah rm "$MACHINE_CONTAINER" >/dev/null 2>&1 || true
}

# Why buildah and podman cannot work here, or nothing when they can. Both make a mount namespace
# of their own as root and make its mounts private (buildah's chroot isolation remounts / with
# MS_REC|MS_PRIVATE): the ways tests/blackbox/conftest.py tries (as root, propagation private or
# unchanged; in a user namespace) are tried the same way, and only the first, the one they use,
# will do. In a chroot (/ not a mount point) or a container without CAP_SYS_ADMIN it fails.
cannot_build() {
  local why=() out
  ((EUID == 0)) || why+=("as root: not root")
  command -v unshare >/dev/null || why+=("unshare not found")
  command -v buildah >/dev/null || why+=("buildah not found")
  if ((${#why[@]} == 0)); then
    out="$(unshare --mount --propagation private -- true 2>&1)" \
      || why+=("as root (propagation private): ${out##*$'\n'}")
  fi
  if ((${#why[@]})); then
    # What the other ways say, for the record: they give a namespace, but not private mounts.
    out="$(unshare --mount --propagation unchanged -- true 2>&1)" \
      && why+=("as root (propagation unchanged): works, but buildah and podman need private mounts") \
      || why+=("as root (propagation unchanged): ${out##*$'\n'}")
    out="$(unshare --user --map-root-user --mount -- true 2>&1)" \
      && why+=("in a user namespace: works, but buildah and podman here run as root") \
      || why+=("in a user namespace: ${out##*$'\n'}")
    printf '%s\n' "${why[@]}"
    return 0
  fi
  return 1
}

# skip_if_cannot_build WHAT: says why and succeeds (the caller then stops) where it cannot build.
skip_if_cannot_build() {
  local why
  why="$(cannot_build)" || return 1
  say "SKIP: cannot $1 here: buildah and podman need a mount namespace with private mounts as root:"
  printf '%s\n' "$why" | sed 's/^/image:   /' >&2
  return 0
}

# Why this machine cannot run a container, or nothing when it can: the base image runs true.
cannot_run() {
  local out
  if ! out="$(pm run --rm --network host --pull never "$BASE" /bin/true 2>&1)"; then
    printf '%s\n' "$out"
    return 0
  fi
  return 1
}

# containers/storage mounts the store's overlay folder onto itself, and the root of every
# working container, and leaves them mounted when the command ends: build and check take
# them down again, so that nothing stays mounted under .local/image/ once they are done.
release_mounts() {
  buildah rm --all >/dev/null 2>&1 || true
  local target
  while read -r target; do
    umount "$target" 2>/dev/null || umount -l "$target" 2>/dev/null || true
  done < <(findmnt -rn -o TARGET | grep -F "$IMAGE_DIR/" | sort -r)
}

cmd_check() {
  if skip_if_cannot_build "build or run the image"; then return 0; fi
  setup_store
  pm image exists "$IMAGE" || { say "no image $IMAGE: run scripts/image.sh build first"; return 1; }
  local why
  if why="$(cannot_run)"; then
    say "this machine cannot run a container, so the image was built but not run. podman said:"
    printf '  %s\n' "$why" >&2
    return 0
  fi
  local rc=0
  mkdir -p "$REPO/.local/pytest"
  UNICORN_IMAGE="$IMAGE" /usr/bin/python3 -m pytest -q -p no:cacheprovider --basetemp="$REPO/.local/pytest/image" ${UNICORN_IMAGE_REPORT:+--junitxml="$UNICORN_IMAGE_REPORT"} \
    "$REPO/tests/image" || rc=$?
  if ((rc == 5)); then echo "pytest collected no tests"; fi
  return $rc
}

# deploy/README.md's run line, on the host's network (the local back ends are on its loopback).
cmd_run() {
  (($# >= 1)) || usage_error "${BASH_SOURCE[0]}" "run takes CONFIG_JSON [PODMAN_RUN_OPTION...]"
  local config
  config="$(realpath "$1")"
  shift
  setup_store
  pm run --rm --network host --pull never --stop-timeout 60 --read-only \
    --tmpfs /srv/unicorn:rw,mode=0750,U --cap-drop=ALL --security-opt no-new-privileges \
    -v "$config:/srv/unicorn/config.json:ro" "$@" "$IMAGE"
}

case "${1:-}" in
  build) shift; trap release_mounts EXIT; cmd_build "$@" ;;
  check) shift; (($# == 0)) || usage_error "${BASH_SOURCE[0]}" "check takes no arguments"; trap release_mounts EXIT; cmd_check ;;
  run) shift; cmd_run "$@" ;;
  podman) shift; setup_store; pm "$@" ;;
  machine) cmd_machine ;;
  machine-remove) cmd_machine_remove ;;
  *) usage_error "${BASH_SOURCE[0]}" "build [--prebuilt BINARY] | check | run CONFIG_JSON [OPTION...] | podman ARG... | machine | machine-remove" ;;
esac
