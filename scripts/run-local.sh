#!/usr/bin/env bash
# Runs the service locally against local back ends:
#   installs what is missing for running (scripts/install-deps.sh --run), builds Release into
#   build/, starts mysql, mongo, s3 and dynamodb (state in .local/state), writes
#   .local/run/config.json and runs build/unicorn-service in the foreground from .local/run/.
#   Ctrl-C stops the service and the back ends this run started. The four stores keep their
#   data in .local/state from one run to the next.
#
#   scripts/run-local.sh           (scripts/peek.sh NAME shows what a name left)
#   scripts/run-local.sh --fresh   the same with the four stores empty: their data is removed
#                                  first (the generated passwords and keys are kept)
#
# The environment is passed through to the service, except AWS_ACCESS_KEY_ID,
# AWS_SECRET_ACCESS_KEY, AWS_REGION, AWS_ENDPOINT_URL_S3, AWS_ENDPOINT_URL_DYNAMODB and
# AWS_EC2_METADATA_DISABLED, which it sets for the local stores: e.g.
# UNICORN_METRICS_ADDRESS=127.0.0.1:9464 scripts/run-local.sh also serves Prometheus metrics on
# http://127.0.0.1:9464/metrics.
set -euo pipefail

REPO="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
# shellcheck source=lib/usage.bash
source "$REPO/scripts/lib/usage.bash"
check_args "${BASH_SOURCE[0]}" 0 --fresh -- "$@"
FRESH=""
[[ " $* " == *" --fresh "* ]] && FRESH=1
cd "$REPO"
export UNICORN_STATE_DIR="$REPO/.local/state"
RUN_DIR="$REPO/.local/run"
BACKENDS=(mysql mongo s3 dynamodb)

scripts/install-deps.sh --run
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release
cmake --build build -j"$(nproc)" --target unicorn-service

# Only what this run starts is stopped at the end; a stack that was already up stays up.
mapfile -t already < <(scripts/backends.sh status "${BACKENDS[@]}" 2>/dev/null | awk '$2 == "running" {print $1}' || true)
to_stop=()
for name in "${BACKENDS[@]}"; do
  [[ " ${already[*]} " == *" $name "* ]] || to_stop+=("$name")
done

if [[ -n $FRESH ]]; then
  if ((${#already[@]})); then
    echo "run-local: --fresh: ${already[*]} already running from .local/state; stop them first (scripts/backends.sh stop)" >&2
    exit 1
  fi
  echo "run-local: --fresh: removing the stores' data in $UNICORN_STATE_DIR"
  rm -rf "$UNICORN_STATE_DIR/mysql" "$UNICORN_STATE_DIR/mongo" "$UNICORN_STATE_DIR/s3" "$UNICORN_STATE_DIR/dynamodb"
fi

SERVICE_PID=""
cleanup() {
  trap - EXIT INT TERM
  # The terminal's Ctrl-C may also have ended a pager or tee reading our output: keep going
  # without it rather than die of SIGPIPE half-way through stopping the stores.
  trap '' PIPE
  if [[ -n $SERVICE_PID ]] && kill -0 "$SERVICE_PID" 2>/dev/null; then
    kill -TERM "$SERVICE_PID" 2>/dev/null || true
    wait "$SERVICE_PID" 2>/dev/null || true
  fi
  if ((${#to_stop[@]})); then
    "$REPO/scripts/backends.sh" stop "${to_stop[@]}" || true
  fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

scripts/backends.sh start "${BACKENDS[@]}"

# shellcheck disable=SC1091
source "$UNICORN_STATE_DIR/secrets.env"
mkdir -p "$RUN_DIR"
(
  umask 077
  MYSQL_PASSWORD="$MYSQL_PASSWORD_unicorn" /usr/bin/python3 - "$RUN_DIR/config.json" <<'PY'
import json, os, sys
config = {
    "mysql": {"host": "127.0.0.1", "user": "unicorn", "password": os.environ["MYSQL_PASSWORD"],
              "database": "unicorns"},
    "docdb": {"uri": "mongodb://127.0.0.1:27017/?serverSelectionTimeoutMS=500"},
    "s3": {"bucket": "unicorns"},
    "dynamodb": {"table": "unicorns"},
}
with open(sys.argv[1] + ".tmp", "w", encoding="utf-8") as f:
    json.dump(config, f, indent=2)
    f.write("\n")
os.replace(sys.argv[1] + ".tmp", sys.argv[1])
PY
)
chmod 0600 "$RUN_DIR/config.json"

export AWS_ACCESS_KEY_ID=S3RVER AWS_SECRET_ACCESS_KEY=S3RVER AWS_REGION=us-east-1
export AWS_ENDPOINT_URL_S3=http://127.0.0.1:4569 AWS_ENDPOINT_URL_DYNAMODB=http://127.0.0.1:4567
# A local run never asks the instance metadata address for credentials or a region.
export AWS_EC2_METADATA_DISABLED=true

cd "$RUN_DIR"
# Started in the background and waited for, so that Ctrl-C runs the trap at once (bash leaves
# a background job's SIGINT ignored): the trap stops the service with SIGTERM, then the stores.
"$REPO/build/unicorn-service" &
SERVICE_PID=$!
# Said once it answers, not before: a start-up failure has printed its reason by then instead.
until curl -sf -o /dev/null --max-time 1 http://127.0.0.1:8080/healthz; do
  kill -0 "$SERVICE_PID" 2>/dev/null || break
  sleep 0.1
done
if kill -0 "$SERVICE_PID" 2>/dev/null; then
  echo "run-local: serving on http://127.0.0.1:8080 from $RUN_DIR (Ctrl-C stops it)"
fi
rc=0
wait "$SERVICE_PID" || rc=$?
exit "$rc"
