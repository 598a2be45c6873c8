#!/usr/bin/env bash
# Local back ends for running and testing the service, as plain background processes.
#
#   scripts/backends.sh start|stop|status [NAME...]      (default: all, in this order)
#
#   mysql          MariaDB on 127.0.0.1:3306, database/table `unicorns`
#   mysql2         a second MariaDB on 127.0.0.2:3306 with the same schema and accounts
#   mongo          CongoDB (MongoDB wire protocol) on 127.0.0.1:27017, data in STATE/mongo/data.json
#   s3             s3rver on 127.0.0.1:4569, bucket `unicorns`, data in STATE/s3/data
#   dynamodb       dynalite on 127.0.0.1:4567, tables `unicorns` (key name) and `unicorns_by_id` (key id),
#                  data in STATE/dynamodb/data (LevelDB)
#   s3proxy        SigV4-verifying proxy 127.0.0.1:4568 -> s3
#   dynamodbproxy  SigV4-verifying proxy 127.0.0.1:4566 -> dynamodb
#                  (both also accept the temporary pairs tests put in STATE/aws-keys.d/*.keys)
#
# Not in the default list (a real S3 engine and TLS, for tests/blackbox/test_real_s3.py):
#   rgw            = cephmon cephosd radosgw: a one-host Ceph cluster (monitor on 127.0.0.1:6789,
#                  one in-memory OSD on 127.0.0.1:6800-6809, messenger v1, no cephx) and the RADOS
#                  Gateway on http://127.0.0.1:7480 and https://127.0.0.1:7443, DNS name s3.test
#                  for virtual-hosted buckets; user `unicorn` with the generated RGW_* keys and
#                  bucket `unicorns`. A fresh cluster at every start (the OSD keeps data in memory).
#   tls            = stunnel: TLS terminators with the test CA's certificates (STATE/tls/):
#                  127.0.0.1:4570 -> dynamodbproxy, 127.0.0.1:27018 -> mongo, 127.0.0.1:4573 ->
#                  radosgw (good certificate),
#                  127.0.0.1:4571 (certificate for another host name) and 127.0.0.1:4572 (expired
#                  certificate), both -> radosgw. The CA and certificates are made at first start
#                  (openssl); the CA's key never leaves STATE/tls.
#   repl           = repl1 repl2: two MariaDB servers for a GTID primary/replica pair, on
#                  127.0.0.11:3306 and 127.0.0.12:3306 (server ids 11 and 12), binary log with
#                  GTIDs and log_slave_updates, replication not started (tests/ha sets it up). A
#                  fresh datadir at every start.
#   galera         = galera1 galera2 galera3: a three-node Galera cluster on 127.0.0.21-23:3306
#                  (group communication on port 4567 of each address, IST 4568, rsync state
#                  transfer 4444). A node started while no other runs bootstraps a new cluster;
#                  the others join it by state transfer; a fresh datadir at every start. Started
#                  as root they run as the mysql user (the rsync daemon of the state transfer
#                  would otherwise write as nobody), in STATE/NAME, or in /tmp when that user may
#                  not reach STATE.
#
# State (data, logs, PID files, secrets.env) lives in ${UNICORN_STATE_DIR:-REPO/.local/state}.
# MySQL passwords and a test AWS key pair are generated at first start into STATE/secrets.env
# (mode 0600); source it to use them. The four stores keep their data there across restarts
# (scripts/run-local.sh --fresh starts them empty). Starting a running back end does nothing; a port held by
# a process that is not ours is reported and fails the start.
#
# UNICORN_BIND_ADDRESS (default 127.0.0.1) is the address every back end but mysql2 listens on:
# the scale-out harness sets it to its stores namespace's own address so that replicas in other
# namespaces reach them.
set -euo pipefail

REPO="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
# shellcheck source=lib/usage.bash
source "$REPO/scripts/lib/usage.bash"
check_args "${BASH_SOURCE[0]}" 99 -- "$@"
STATE="${UNICORN_STATE_DIR:-$REPO/.local/state}"
PYTHON=/usr/bin/python3
MYSQL_USERS=(unicorn root admin Root administrator)
CMD=()
START_TIMEOUT_S=30
TABLE="$REPO/scripts/backends.table"
STOP_TIMEOUT_S=20

say() { printf 'backends: %s\n' "$*" >&2 || true; }
die() { say "$*"; exit 1; }

# The table (scripts/backends.table): ALL is the default list in its order, EXTRA the back ends
# started only when named, GROUPS_OF the groups that name them; KIND, HOST, PORT and
# START_TIMEOUT by name (HOST and PORT also for the other listeners, NAME.ROLE).
ALL=()
EXTRA=()
declare -A GROUPS_OF=() KIND=() HOST=() PORT=() START_TIMEOUT=()
load_table() {
  local name kind host port start_s list
  while read -r name kind host port start_s list; do
    [[ -z $name || $name == \#* ]] && continue
    [[ $host == bind ]] && host="${UNICORN_BIND_ADDRESS:-127.0.0.1}"
    HOST[$name]=$host
    PORT[$name]=$port
    [[ $kind == - ]] && continue
    KIND[$name]=$kind
    [[ $start_s == - ]] && start_s=$START_TIMEOUT_S
    START_TIMEOUT[$name]=$start_s
    if [[ $list == default ]]; then
      ALL+=("$name")
    else
      EXTRA+=("$name")
      GROUPS_OF[$list]="${GROUPS_OF[$list]:+${GROUPS_OF[$list]} }$name"
    fi
  done <"$TABLE"
}
load_table

host_of() { echo "${HOST[$1]}"; }
port_of() { [[ -n ${PORT[$1]:-} ]] && echo "${PORT[$1]}"; }
start_timeout_of() { echo "${START_TIMEOUT[$1]}"; }

# Runs KIND_STEP NAME for NAME's kind when its block has that step (prepare, provision).
step() {
  local fn="${KIND[$2]}_$1"
  if declare -F "$fn" >/dev/null; then "$fn" "$2"; fi
}

# The path of a server program: on PATH, else where Debian puts it (/usr/sbin is not on a
# normal user's PATH). False when it is in neither.
find_program() {
  local dir
  command -v "$1" 2>/dev/null && return 0
  for dir in /usr/sbin /usr/bin /sbin /bin; do
    [[ -x $dir/$1 ]] && { echo "$dir/$1"; return 0; }
  done
  return 1
}
need_program() {
  find_program "$2" >/dev/null \
    || die "$1: $2 not found on PATH or in /usr/sbin, /usr/bin: install Debian's $3 (scripts/install-deps.sh --run does)"
}

pid_file() { echo "$STATE/$1.pid"; }
log_file() { echo "$STATE/$1.log"; }

# A MySQL server's directory (its datadir and temporary files): STATE/NAME; a Galera node's is
# galera_dir's.
mysql_dir() { if [[ ${KIND[$1]:-} == galera ]]; then galera_dir "$1"; else echo "$STATE/$1"; fi; }

# Unix socket paths are limited to 107 bytes; a deep state directory gets one under /tmp. A Galera
# node started as root runs as the mysql user: its socket is in its own directory.
mysql_socket() {
  local sock="$STATE/$1.sock"
  if [[ ${KIND[$1]:-} == galera ]]; then sock="$(galera_dir "$1")/mysqld.sock"; fi
  if ((${#sock} > 100)); then
    sock="${TMPDIR:-/tmp}/unicorn-$(printf '%s' "$STATE" | sha1sum | cut -c1-12)-$1.sock"
  fi
  echo "$sock"
}

# Alive means the process exists and is not a zombie (an exited child that PID 1 has not
# reaped yet still answers kill -0).
alive() {
  local pid=$1 state
  [[ -r /proc/$pid/status ]] || return 1
  state="$(awk '/^State:/ {print $2}' "/proc/$pid/status" 2>/dev/null)" || return 1
  [[ -n $state && $state != Z && $state != X ]]
}

# The PID recorded for NAME if that process is alive and still the one we started.
running_pid() {
  local name=$1 file pid
  file="$(pid_file "$name")"
  [[ -f $file ]] || return 1
  pid="$(<"$file")"
  [[ $pid =~ ^[0-9]+$ ]] || return 1
  alive "$pid" || return 1
  tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null | grep -qF -- "$(cmd_marker "$name")" || return 1
  echo "$pid"
}

# A string every command line of ours for NAME contains, to tell a reused PID apart.
cmd_marker() { "${KIND[$1]}_marker" "$1"; }

port_open() { (exec 3<>"/dev/tcp/$1/$2") 2>/dev/null; }

# port_holder HOST PORT: who listens there, as "NAME (pid PID)"; ss shows the process of another
# user's socket to root only, so without root such a socket is "held by another user's process".
port_holder() {
  local host=$1 port=$2 line holders
  if command -v ss >/dev/null; then
    line="$(ss -Hltnp "sport = :$port" 2>/dev/null | awk -v want="$host:$port" '$4 == want || $4 ~ /^(\*|0\.0\.0\.0|\[::\]):/' | head -n 1)"
    holders="$(grep -oE '"[^"]+",pid=[0-9]+' <<<"$line" | sed -E 's/^"([^"]+)",pid=([0-9]+)$/\1 (pid \2)/' | paste -sd, - || true)"
    if [[ -n $holders ]]; then echo "held by $holders"; return; fi
    if [[ -n $line && $(id -u) -ne 0 ]]; then echo "held by another user's process"; return; fi
  fi
  echo "held by a process ss does not name"
}

random_secret() { tr -dc 'A-Za-z0-9' </dev/urandom | head -c "${1:-24}"; }

# secrets.env: MYSQL_PASSWORD_<user> for each account, and AWS key pairs the verifying proxies
# know besides the emulators' fixed S3RVER/S3RVER.
ensure_secrets() {
  local file="$STATE/secrets.env" user
  mkdir -p "$STATE"
  if [[ ! -s $file ]]; then
    local tmp="$file.tmp.$$"
    (
      umask 077
      {
        echo "# Generated by scripts/backends.sh; keep private."
        for user in "${MYSQL_USERS[@]}"; do
          echo "MYSQL_PASSWORD_$user=$(random_secret 24)"
        done
        echo "TEST_AWS_ACCESS_KEY_ID=AKIDUNICORNTEST$(random_secret 5 | tr a-z A-Z)"
        echo "TEST_AWS_SECRET_ACCESS_KEY=$(random_secret 40)"
        echo "TEST_AWS_SESSION_ACCESS_KEY_ID=ASIAUNICORNTEST$(random_secret 5 | tr a-z A-Z)"
        echo "TEST_AWS_SESSION_SECRET_ACCESS_KEY=$(random_secret 40)"
        echo "TEST_AWS_SESSION_TOKEN=$(random_secret 64)"
      } >"$tmp"
    )
    mv "$tmp" "$file"
  fi
  chmod 0600 "$file"
  # The RADOS Gateway user's pair, added to a secrets.env written before it existed.
  if ! grep -q '^RGW_ACCESS_KEY_ID=' "$file"; then
    {
      echo "RGW_ACCESS_KEY_ID=AKIDUNICORNRGW$(random_secret 6 | tr a-z A-Z)"
      echo "RGW_SECRET_ACCESS_KEY=$(random_secret 40)"
    } >>"$file"
  fi
  # shellcheck disable=SC1090
  source "$file"
  (
    umask 077
    {
      echo "$TEST_AWS_ACCESS_KEY_ID $TEST_AWS_SECRET_ACCESS_KEY"
      echo "$TEST_AWS_SESSION_ACCESS_KEY_ID $TEST_AWS_SESSION_SECRET_ACCESS_KEY $TEST_AWS_SESSION_TOKEN"
    } >"$STATE/aws-keys"
  )
}

# Sets CMD to the command line that runs NAME in the foreground.
server_command() { "${KIND[$1]}_command" "$1"; }

# --- Ceph (monitor, OSD, RADOS Gateway) and the TLS terminators -------------------------------

ceph_dir() { echo "$STATE/rgw"; }
# Admin sockets are Unix sockets (at most 107 bytes): a deep state directory gets them under /tmp.
ceph_run_dir() {
  local run="$STATE/rgw/run"
  if ((${#run} > 70)); then
    run="${TMPDIR:-/tmp}/unicorn-$(printf '%s' "$STATE" | sha1sum | cut -c1-12)-ceph"
  fi
  echo "$run"
}
ceph_conf() { echo "$STATE/rgw/ceph.conf"; }
tls_dir() { echo "$STATE/tls"; }
ceph_cli() { timeout 20 ceph -c "$(ceph_conf)" --connect-timeout 5 "$@"; }
# A monitor that has just started, or is short of CPU, may refuse a command once ("problem getting
# command descriptions from mon"): the commands given to this are idempotent, so try again.
ceph_cli_retried() {
  local attempt
  for attempt in 1 2 3 4 5; do
    ceph_cli "$@" && return 0
    ((attempt < 5)) && sleep 1
  done
  return 1
}

# Messenger v1 only and no cephx: with msgr2 and auth none radosgw loops on refused auth
# requests. The two "update on start = false" settings keep the OSD from failing its first
# start on a crush update ("wrong fsid", "unable to update_crush_device_class").
ceph_write_conf() {
  local dir fsid tls run
  dir="$(ceph_dir)"
  tls="$(tls_dir)"
  run="$(ceph_run_dir)"
  fsid="$(cat /proc/sys/kernel/random/uuid)"
  cat >"$(ceph_conf)" <<EOF
[global]
fsid = $fsid
mon host = v1:127.0.0.1:$(port_of cephmon)
mon initial members = a
ms bind msgr2 = false
ms bind ipv6 = false
ms bind port min = $(port_of cephosd)
ms bind port max = $(($(port_of cephosd) + 9))
public addr = 127.0.0.1
auth cluster required = none
auth service required = none
auth client required = none
keyring = /dev/null
osd pool default size = 1
osd pool default min size = 1
osd pool default pg num = 8
osd pool default pgp num = 8
osd pool default pg autoscale mode = off
osd crush chooseleaf type = 0
mon allow pool size one = true
mon max pg per osd = 1000
mon warn on pool no redundancy = false
run dir = $run
admin socket = $run/\$name.asok
log file = $dir/\$name.log
crash dir = $dir/crash
[mon.a]
mon data = $dir/mon
[osd.0]
osd data = $dir/osd
osd objectstore = memstore
memstore device bytes = 1073741824
osd class update on start = false
osd crush update on start = false
[client.rgw.unicorns]
rgw frontends = beast endpoint=$(host_of radosgw):$(port_of radosgw) ssl_endpoint=$(host_of radosgw.https):$(port_of radosgw.https) ssl_certificate=$tls/good.pem ssl_private_key=$tls/good.key
rgw dns name = s3.test
rgw data = $dir/rgw
EOF
}

# A fresh cluster, unless an OSD or gateway of the current one still runs.
ceph_init_cluster() {
  local dir
  dir="$(ceph_dir)"
  if running_pid cephosd >/dev/null || running_pid radosgw >/dev/null; then
    [[ -f $(ceph_conf) ]] && return 0
  fi
  rm -rf "$dir" "$(ceph_run_dir)"
  mkdir -p "$(ceph_run_dir)" "$dir/crash" "$dir/mon" "$dir/osd" "$dir/rgw"
  ceph_write_conf
  ceph-mon -c "$(ceph_conf)" --id a --mkfs --keyring /dev/null >>"$(log_file cephmon)" 2>&1 \
    || die "cephmon: ceph-mon --mkfs failed (log: $(log_file cephmon))"
}

# The OSD's uuid is kept beside it, so that a creation cut short is finished by the next start
# rather than refused ("id 0 already in use and does not match uuid").
ceph_init_osd() {
  local dir uuid
  dir="$(ceph_dir)"
  [[ -f $dir/osd/ready ]] && return 0
  [[ -s $dir/osd-uuid ]] || cat /proc/sys/kernel/random/uuid >"$dir/osd-uuid"
  uuid="$(cat "$dir/osd-uuid")"
  {
    ceph_cli_retried osd create "$uuid" 0 &&
      ceph_cli_retried osd crush add osd.0 1 root=default &&
      ceph-osd -c "$(ceph_conf)" --id 0 --mkfs --osd-uuid "$uuid"
  } >>"$(log_file cephosd)" 2>&1 || die "cephosd: creating the OSD failed (log: $(log_file cephosd))"
  touch "$dir/osd/ready"
}

# The user with the generated pair (the pair added again if the user lost it) and the bucket.
rgw_provision() {
  local out
  if ! out="$(timeout 60 radosgw-admin -c "$(ceph_conf)" user info --uid=unicorn 2>&1)"; then
    timeout 60 radosgw-admin -c "$(ceph_conf)" user create --uid=unicorn --display-name=unicorn \
      --access-key="$RGW_ACCESS_KEY_ID" --secret-key="$RGW_SECRET_ACCESS_KEY" >/dev/null \
      || die "radosgw: creating user unicorn failed"
  elif ! grep -qF "\"$RGW_ACCESS_KEY_ID\"" <<<"$out"; then
    timeout 60 radosgw-admin -c "$(ceph_conf)" key create --uid=unicorn --key-type=s3 \
      --access-key="$RGW_ACCESS_KEY_ID" --secret-key="$RGW_SECRET_ACCESS_KEY" >/dev/null \
      || die "radosgw: adding the key of user unicorn failed"
  fi
  RGW_ACCESS_KEY_ID="$RGW_ACCESS_KEY_ID" RGW_SECRET_ACCESS_KEY="$RGW_SECRET_ACCESS_KEY" \
    "$PYTHON" - "http://$(host_of radosgw):$(port_of radosgw)" <<'EOF' || die "radosgw: creating bucket unicorns failed"
import os, sys, boto3, botocore.config
s3 = boto3.client("s3", endpoint_url=sys.argv[1], region_name="us-east-1",
                  aws_access_key_id=os.environ["RGW_ACCESS_KEY_ID"],
                  aws_secret_access_key=os.environ["RGW_SECRET_ACCESS_KEY"],
                  config=botocore.config.Config(retries={"max_attempts": 3}, s3={"addressing_style": "path"}))
try:
    s3.create_bucket(Bucket="unicorns")
except s3.exceptions.BucketAlreadyOwnedByYou:
    pass
# The first object creates the data pool, which takes seconds: longer than the service's 1 s
# read time-out. Written and removed here, so a test's first upload finds the pool ready.
for _ in range(2):
    s3.put_object(Bucket="unicorns", Key=".warm-up", Body=b"")
    s3.delete_object(Bucket="unicorns", Key=".warm-up")
EOF
}

# The test CA and three leaf certificates, made once per state directory: good.pem (s3.test,
# *.s3.test, localhost, 127.0.0.1), otherhost.pem (other.test only) and expired.pem (the good
# names, no longer valid). ca.pem is what clients trust; the keys stay here, mode 0600.
ensure_tls_files() {
  local dir
  dir="$(tls_dir)"
  [[ -s $dir/ca.pem && -s $dir/good.pem && -s $dir/otherhost.pem && -s $dir/expired.pem ]] && return 0
  command -v openssl >/dev/null || die "tls: openssl not found (run scripts/install-deps.sh)"
  rm -rf "$dir"
  mkdir -p "$dir"
  (
    umask 077
    cd "$dir"
    # leaf NAME DAYS NAMES: a certificate for the comma-separated NAMES; DAYS -1 makes one
    # whose validity ended a day before it was issued.
    leaf() {
      local san
      san="$(sed 's/\([^,]*\)/DNS:\1/g; s/DNS:\([0-9.]*\)\(,\|$\)/IP:\1\2/g' <<<"$3")"
      openssl req -new -newkey rsa:2048 -nodes -keyout "$1.key" -subj "/CN=${3%%,*}" -out "$1.csr" &&
        printf 'subjectAltName=%s\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' "$san" >"$1.ext" &&
        openssl x509 -req -in "$1.csr" -CA ca.pem -CAkey ca.key -CAcreateserial -days "$2" \
          -sha256 -extfile "$1.ext" -out "$1.pem" && rm -f "$1.csr" "$1.ext"
    }
    {
      openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 30 -sha256 \
        -subj "/CN=unicorn test CA" -addext basicConstraints=critical,CA:TRUE \
        -addext keyUsage=critical,keyCertSign,cRLSign &&
        leaf good 30 "s3.test,*.s3.test,localhost,127.0.0.1" &&
        leaf otherhost 30 "other.test" &&
        leaf expired -1 "s3.test,*.s3.test,localhost,127.0.0.1"
    } >"$dir/openssl.log" 2>&1
  ) || die "tls: making the test CA and certificates failed (log: $dir/openssl.log)"
  chmod 0644 "$dir"/*.pem
}

stunnel_write_conf() {
  local dir
  dir="$(tls_dir)"
  cat >"$dir/stunnel.conf" <<EOF
; Generated by scripts/backends.sh. debug = info logs every accepted connection and whether
; its TLS session was new or reused (the tests count handshakes from it).
foreground = yes
pid =
debug = info
[dynamodb]
accept = 127.0.0.1:$(port_of stunnel)
connect = $(host_of dynamodbproxy):$(port_of dynamodbproxy)
cert = $dir/good.pem
key = $dir/good.key
[mongo]
accept = $(host_of stunnel.mongo):$(port_of stunnel.mongo)
connect = $(host_of mongo):$(port_of mongo)
cert = $dir/good.pem
key = $dir/good.key
[s3]
accept = $(host_of stunnel.s3):$(port_of stunnel.s3)
connect = $(host_of radosgw):$(port_of radosgw)
cert = $dir/good.pem
key = $dir/good.key
[otherhost]
accept = $(host_of stunnel.otherhost):$(port_of stunnel.otherhost)
connect = $(host_of radosgw):$(port_of radosgw)
cert = $dir/otherhost.pem
key = $dir/otherhost.key
[expired]
accept = $(host_of stunnel.expired):$(port_of stunnel.expired)
connect = $(host_of radosgw):$(port_of radosgw)
cert = $dir/expired.pem
key = $dir/expired.key
EOF
}

mysql_admin_user() { if [[ $(id -u) -eq 0 ]]; then echo root; else id -un; fi; }

# mysql_init_datadir NAME [OS_USER]: the datadir, owned by OS_USER (default: the one running this).
mysql_init_datadir() {
  local name=$1 data
  data="$(mysql_dir "$1")/data"
  [[ -d $data/mysql ]] && return 0
  rm -rf "$data"
  mkdir -p "$data"
  # root@localhost authenticates by Unix socket as the OS user running this script, so the
  # setup below needs no password and no account without one is reachable over TCP.
  # --force skips the host name look-up, which fails on machines without /etc/hosts entries.
  # The set-up's temporary tables go to a directory of their own: their names in /tmp are made
  # from the PID, which another set-up in another PID namespace sharing /tmp can have too.
  local user_opt=(--user="${2:-$(id -un)}") tmp
  tmp="$(mysql_dir "$1")/tmp"
  mkdir -p "$tmp"
  if [[ $(id -u) -eq 0 && -n ${2:-} ]]; then chown "$2:" "$tmp"; fi
  if ! "$(find_program mariadb-install-db)" --no-defaults "${user_opt[@]}" --datadir="$data" --skip-test-db --force \
      --auth-root-authentication-method=socket --auth-root-socket-user="$(id -un)" \
      --innodb-log-file-size=8M --tmpdir="$tmp" >"$STATE/$name.install.log" 2>&1; then
    tail -n 20 "$STATE/$name.install.log" >&2
    die "$name: mariadb-install-db failed (log: $STATE/$name.install.log)"
  fi
}

sql_quote() { printf "'%s'" "${1//\'/\'\'}"; }

# Database, table and accounts; run at every start so a dropped table or a regenerated
# secrets.env is put right.
mysql_provision() {
  local name=$1 user pw
  {
    echo "CREATE DATABASE IF NOT EXISTS unicorns CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_ci;"
    echo "CREATE TABLE IF NOT EXISTS unicorns.unicorns (id BIGINT AUTO_INCREMENT PRIMARY KEY,"
    echo "  name MEDIUMTEXT CHARACTER SET utf8mb4 COLLATE utf8mb4_bin NOT NULL);"
    for user in "${MYSQL_USERS[@]}"; do
      pw="MYSQL_PASSWORD_$user"
      echo "CREATE USER IF NOT EXISTS '$user'@'%' IDENTIFIED BY $(sql_quote "${!pw}");"
      echo "ALTER USER '$user'@'%' IDENTIFIED BY $(sql_quote "${!pw}");"
      echo "GRANT INSERT, SELECT, DELETE ON unicorns.* TO '$user'@'%';"
    done
    echo "GRANT ALL PRIVILEGES ON *.* TO 'root'@'%' WITH GRANT OPTION;"
    echo "FLUSH PRIVILEGES;"
  } | mariadb --no-defaults --socket="$(mysql_socket "$name")" -u"$(mysql_admin_user)" --batch \
    || die "$name: setting up database and accounts failed"
}

# Waits until NAME answers; false if the process died or the time ran out.
wait_ready() {
  local name=$1 pid=$2 deadline
  deadline=$((SECONDS + $(start_timeout_of "$name")))
  while ((SECONDS < deadline)); do
    alive "$pid" || return 1
    "${KIND[$name]}_ready" "$name" && return 0
    sleep 0.05
  done
  return 1
}

# s3rver writes an object, then its .md5, then its metadata.json, each in place. A SIGKILL in
# between leaves a partial entry (a 0-byte or cut metadata.json makes every listing of the
# bucket fail with 500, so the start never sees the bucket answer). The emulator cannot serve
# such an entry (and may have answered its PUT already: it answers once the body is hashed,
# while the object file can still be being written), so it is removed whole: an object whose
# metadata.json is missing or is not a JSON object, or whose .md5 does not match its bytes; also
# .md5/metadata.json files without their object. Complete objects stay (the fault suite audits
# them across restarts).
s3_drop_partial_objects() {
  "$PYTHON" - "$STATE/s3/data" <<'EOF'
import hashlib, json, os, sys
OBJ, MD5, META = "._S3rver_object", "._S3rver_object.md5", "._S3rver_metadata.json"
root = sys.argv[1]
dropped = []
for top, dirs, files in os.walk(root):
    dirs[:] = [d for d in dirs if not d.endswith("._S3rver_uploads")]  # multipart parts
    names = set(files)
    for f in files:
        base = next((f[:-len(x)] for x in (MD5, OBJ, META) if f.endswith(x)), None)
        if base is None or (not f.endswith(OBJ) and base + OBJ in names):
            continue
        entry = os.path.join(top, base)
        ok = f.endswith(OBJ)
        if ok:
            try:
                with open(entry + META, "rb") as m:
                    ok = isinstance(json.load(m), dict)
                with open(entry + OBJ, "rb") as o:
                    digest = hashlib.md5(o.read()).hexdigest()
                if os.path.exists(entry + MD5):
                    with open(entry + MD5, encoding="ascii", errors="replace") as m:
                        ok = ok and m.read().strip() == digest
            except (OSError, ValueError):
                ok = False
        if not ok:
            for x in (OBJ, MD5, META):
                try:
                    os.remove(entry + x)
                except FileNotFoundError:
                    pass
            dropped.append(os.path.relpath(entry, root))
for d in sorted(set(dropped)):
    print(f"backends: s3: removed partial object {d!r} (left by a killed s3rver)", file=sys.stderr)
EOF
}

# --- The back ends: one block per kind ------------------------------------------------------
# Each kind KIND of scripts/backends.table has KIND_prerequisites (dies naming what is missing),
# KIND_marker (see cmd_marker), KIND_command (sets CMD), KIND_ready (true once NAME answers),
# and optionally KIND_prepare (before the start) and KIND_provision (once it answers). Each
# takes the back end's name.

# mysql, mysql2: MariaDB; database, table and accounts set up at every start.
mysql_prerequisites() {
  need_program "$1" mariadbd mariadb-server
  need_program "$1" mariadb-install-db mariadb-server
  need_program "$1" mariadb-admin mariadb-client
}
mysql_prepare() { mysql_init_datadir "$1" && mkdir -p "$STATE/$1/tmp"; }
mysql_marker() { echo "--datadir=$STATE/$1/data"; }
mysql_command() {
  local name=$1 user_opt=()
  [[ $(id -u) -eq 0 ]] && user_opt=(--user=root)
  CMD=("$(find_program mariadbd)" --no-defaults "${user_opt[@]}" --datadir="$STATE/$name/data" \
    --socket="$(mysql_socket "$name")" --pid-file="$STATE/$name/mariadbd.pid" \
    --port="$(port_of "$name")" --bind-address="$(host_of "$name")" --skip-name-resolve \
    --character-set-server=utf8mb4 --collation-server=utf8mb4_unicode_ci \
    --innodb-log-file-size=8M --log-error="$(log_file "$name")" --tmpdir="$STATE/$name/tmp")
}
mysql_ready() {
  "$(find_program mariadb-admin)" --no-defaults --socket="$(mysql_socket "$1")" -u"$(mysql_admin_user)" \
    --connect-timeout=2 ping >/dev/null 2>&1
}
# mysql_provision: above.

# repl1, repl2: MariaDB with the binary log, for a GTID primary/replica pair; the server id is
# the last byte of the address. Replication is set up by whoever uses the pair (tests/ha), so
# both start as they are at every start: empty, writable, not replicating.
mysqlrepl_prerequisites() { mysql_prerequisites "$1"; }
mysqlrepl_prepare() { rm -rf "${STATE:?}/$1" && mysql_init_datadir "$1"; }
mysqlrepl_marker() { mysql_marker "$1"; }
mysqlrepl_command() {
  mysql_command "$1"
  CMD+=(--server-id="$(server_id_of "$1")" --log-bin=mysql-bin --relay-log=relay-bin --log-slave-updates
    --binlog-format=ROW --gtid-strict-mode=ON --skip-slave-start --innodb-buffer-pool-size=32M)
}
mysqlrepl_ready() { mysql_ready "$1"; }
mysqlrepl_provision() { mysql_provision "$1"; }

server_id_of() { local host; host="$(host_of "$1")"; echo "${host##*.}"; }

# galera1..3: Galera nodes. The group's ports are on each node's own address (the DynamoDB
# emulator holds 127.0.0.1:4567). Failure detection is quick (a node silent for 1 s is suspected,
# after 2 s it is out) so that a partitioned node leaves the primary component within seconds.
GALERA_GCOMM_PORT=4567
GALERA_IST_PORT=4568
GALERA_SST_PORT=4444
GALERA_PROVIDER=/usr/lib/galera/libgalera_smm.so
galera_nodes() {
  local name
  for name in "${EXTRA[@]}"; do
    if [[ ${KIND[$name]} == galera ]]; then echo "$name"; fi
  done
}
# Root runs the node as the mysql user, as the packaged server does.
galera_os_user() { if [[ $(id -u) -eq 0 ]]; then echo mysql; else id -un; fi; }
# A node's directory (datadir, temporary files, socket, PID file): STATE/NAME, unless the node runs
# as the mysql user and that user may not reach STATE (a state directory in a private home): then
# one under /tmp named after STATE. Its log is its standard error, in STATE/NAME.log.
galera_dir() {
  if [[ $(id -u) -ne 0 ]] || runuser -u mysql -- test -x "$STATE" 2>/dev/null; then
    echo "$STATE/$1"
  else
    echo "${TMPDIR:-/tmp}/unicorn-$(printf '%s' "$STATE" | sha1sum | cut -c1-12)-$1"
  fi
}
galera_prerequisites() {
  mysql_prerequisites "$1"
  [[ -f $GALERA_PROVIDER ]] || die "$1: $GALERA_PROVIDER not found: install Debian's galera-4"
  need_program "$1" rsync rsync
  need_program "$1" wsrep_sst_rsync mariadb-server
  id "$(galera_os_user)" >/dev/null 2>&1 || die "$1: no user $(galera_os_user) to run the node as (Debian's mariadb-server makes it)"
}
galera_prepare() {
  local user dir
  user="$(galera_os_user)"
  dir="$(galera_dir "$1")"
  rm -rf "${dir:?}"
  mkdir -p "$dir"
  if [[ $(id -u) -eq 0 ]]; then
    chown "$user:" "$dir"
    runuser -u "$user" -- test -w "$dir" \
      || die "$1: the user $user cannot reach $dir (a parent directory it may not search): use a state directory it can (UNICORN_STATE_DIR, TMPDIR)"
  fi
  mysql_init_datadir "$1" "$user"
}
galera_marker() { echo "--datadir=$(galera_dir "$1")/data"; }
galera_command() {
  local name=$1 host dir other peers=() new=()
  host="$(host_of "$name")"
  dir="$(galera_dir "$name")"
  # The first node of a cluster bootstraps it; with another node running it joins.
  new=(--wsrep-new-cluster)
  for other in $(galera_nodes); do
    peers+=("$(host_of "$other"):$GALERA_GCOMM_PORT")
    if [[ $other != "$name" ]] && running_pid "$other" >/dev/null; then new=(); fi
  done
  local IFS=,
  CMD=("$(find_program mariadbd)" --no-defaults --user="$(galera_os_user)" --datadir="$dir/data"
    --socket="$(mysql_socket "$name")" --pid-file="$dir/mariadbd.pid"
    --port="$(port_of "$name")" --bind-address="$host" --skip-name-resolve
    --character-set-server=utf8mb4 --collation-server=utf8mb4_unicode_ci
    --innodb-log-file-size=8M --innodb-buffer-pool-size=32M --tmpdir="$dir/tmp"
    --server-id="$(server_id_of "$name")" --binlog-format=ROW --innodb-autoinc-lock-mode=2
    --wsrep-on=ON --wsrep-provider="$GALERA_PROVIDER" --wsrep-cluster-name=unicorns
    --wsrep-cluster-address="gcomm://${peers[*]}" --wsrep-node-address="$host" --wsrep-node-name="$name"
    --wsrep-sst-method=rsync --wsrep-sst-receive-address="$host:$GALERA_SST_PORT"
    "--wsrep-provider-options=gmcast.listen_addr=tcp://$host:$GALERA_GCOMM_PORT;ist.recv_addr=$host:$GALERA_IST_PORT;gcache.size=16M;evs.keepalive_period=PT0.3S;evs.inactive_check_period=PT0.3S;evs.suspect_timeout=PT1S;evs.inactive_timeout=PT2S;evs.install_timeout=PT2S"
    "${new[@]}")
}
# Ready once it is a synced member of the primary component.
galera_ready() {
  mysql_ready "$1" || return 1
  [[ "$("$(find_program mariadb)" --no-defaults --socket="$(mysql_socket "$1")" -u"$(mysql_admin_user)" \
    --connect-timeout=2 -N -B -e "SHOW STATUS LIKE 'wsrep_local_state'" 2>/dev/null)" == *$'\t'4 ]]
}
galera_provision() { mysql_provision "$1"; }

# mongo, s3, dynamodb: the Node.js servers from node_modules.
node_prerequisites() {
  need_program "$1" node nodejs
  [[ -d $REPO/node_modules/s3rver && -d $REPO/node_modules/dynalite && -d $REPO/node_modules/@push.rocks/smartmongo ]] \
    || die "$1: node_modules incomplete (run scripts/install-deps.sh --run; it runs npm ci)"
}

# mongo: CongoDB, its data written to a JSON file (scripts/congodb/server.mjs).
mongo_prerequisites() { node_prerequisites "$1"; }
mongo_prepare() { mkdir -p "$STATE/mongo"; }
mongo_marker() { echo "server.mjs $(host_of "$1") $(port_of "$1")"; }
mongo_command() {
  CMD=(node "$REPO/scripts/congodb/server.mjs" "$(host_of "$1")" "$(port_of "$1")" "$STATE/mongo/data.json")
}
mongo_ready() {
  port_open "$(host_of "$1")" "$(port_of "$1")" || return 1
  "$PYTHON" - "$(host_of "$1")" "$(port_of "$1")" <<'EOF'
import sys, pymongo
client = pymongo.MongoClient(sys.argv[1], int(sys.argv[2]), serverSelectionTimeoutMS=2000)
sys.exit(0 if client.admin.command("ping").get("ok") == 1 else 1)
EOF
}

# s3: s3rver with bucket `unicorns`.
s3_prerequisites() { node_prerequisites "$1"; }
s3_prepare() { mkdir -p "$STATE/s3/data" && s3_drop_partial_objects; }
s3_marker() { echo "-d $STATE/s3/data"; }
s3_command() {
  CMD=(node "$REPO/node_modules/s3rver/bin/s3rver.js" -d "$STATE/s3/data" -a "$(host_of "$1")" -p "$(port_of "$1")"
    --configure-bucket unicorns)
}
# The bucket answers once s3rver has created it and listens.
s3_ready() {
  [[ "$(curl -s -o /dev/null -w '%{http_code}' --max-time 2 "http://$(host_of "$1"):$(port_of "$1")/unicorns")" == 200 ]]
}

# dynamodb: dynalite; the tables are created by its readiness check.
dynamodb_prerequisites() { node_prerequisites "$1"; }
dynamodb_prepare() { mkdir -p "$STATE/dynamodb/data"; }
dynamodb_marker() { echo "dynalite/cli.js --host $(host_of "$1") --port $(port_of "$1")"; }
dynamodb_command() {
  CMD=(node "$REPO/node_modules/dynalite/cli.js" --host "$(host_of "$1")" --port "$(port_of "$1")"
    --path "$STATE/dynamodb/data" --createTableMs 0 --deleteTableMs 0 --updateTableMs 0)
}
dynamodb_ready() {
  port_open "$(host_of "$1")" "$(port_of "$1")" || return 1
  "$PYTHON" - "http://$(host_of "$1"):$(port_of "$1")" <<'EOF'
import sys, boto3, botocore.config
ddb = boto3.client("dynamodb", endpoint_url=sys.argv[1], region_name="us-east-1",
                   aws_access_key_id="S3RVER", aws_secret_access_key="S3RVER",
                   config=botocore.config.Config(retries={"max_attempts": 1}, connect_timeout=2, read_timeout=5))
existing = set(ddb.list_tables()["TableNames"])
for table, key in (("unicorns", "name"), ("unicorns_by_id", "id")):
    if table not in existing:
        ddb.create_table(TableName=table, BillingMode="PAY_PER_REQUEST",
                         AttributeDefinitions=[{"AttributeName": key, "AttributeType": "S"}],
                         KeySchema=[{"AttributeName": key, "KeyType": "HASH"}])
for table in ("unicorns", "unicorns_by_id"):
    ddb.get_waiter("table_exists").wait(TableName=table, WaiterConfig={"Delay": 0.1, "MaxAttempts": 50})
EOF
}

# s3proxy, dynamodbproxy: the SigV4-verifying proxy in front of NAME without "proxy".
sigv4proxy_prerequisites() { [[ -x $PYTHON ]] || die "$1: $PYTHON not found (run scripts/install-deps.sh)"; }
sigv4proxy_marker() { echo "--listen $(host_of "$1"):$(port_of "$1")"; }
sigv4proxy_command() {
  local upstream=${1%proxy}
  CMD=("$PYTHON" "$REPO/tests/blackbox/proxies/sigv4_proxy.py" --mode "$upstream"
    --listen "$(host_of "$1"):$(port_of "$1")" --upstream "$(host_of "$upstream"):$(port_of "$upstream")"
    --keys-file "$STATE/aws-keys" --keys-dir "$STATE/aws-keys.d")
}
sigv4proxy_ready() {
  [[ "$(curl -s -o /dev/null -w '%{http_code}' --max-time 2 "http://$(host_of "$1"):$(port_of "$1")/")" != 000 ]]
}

# cephmon, cephosd, radosgw: the one-host Ceph cluster and its gateway.
ceph_prerequisites() {
  local bin
  for bin in ceph-mon ceph-osd radosgw radosgw-admin ceph openssl; do
    command -v "$bin" >/dev/null || die "$1: $bin not found (run scripts/install-deps.sh)"
  done
}
cephmon_prerequisites() { ceph_prerequisites "$1"; }
cephmon_prepare() { ceph_init_cluster; }
cephmon_marker() { echo "-c $(ceph_conf) --id a"; }
cephmon_command() { CMD=(ceph-mon -f -c "$(ceph_conf)" --id a); }
cephmon_ready() { ceph_cli -s >/dev/null 2>&1; }

cephosd_prerequisites() { ceph_prerequisites "$1"; }
cephosd_prepare() { ceph_init_osd; }
cephosd_marker() { echo "-c $(ceph_conf) --id 0"; }
cephosd_command() { CMD=(ceph-osd -f -c "$(ceph_conf)" --id 0); }
cephosd_ready() { [[ "$(ceph_cli osd stat -f json 2>/dev/null)" == *'"num_up_osds":1'* ]]; }

radosgw_prerequisites() { ceph_prerequisites "$1"; }
radosgw_prepare() { ensure_tls_files; }
radosgw_marker() { echo "-c $(ceph_conf) -n client.rgw.unicorns"; }
radosgw_command() { CMD=(radosgw -f -c "$(ceph_conf)" -n client.rgw.unicorns); }
radosgw_ready() {
  [[ "$(curl -s -o /dev/null -w '%{http_code}' --max-time 2 "http://$(host_of "$1"):$(port_of "$1")/")" == 200 ]]
}
radosgw_provision() { rgw_provision; }

# stunnel: the TLS terminators.
stunnel_prerequisites() { command -v stunnel4 >/dev/null || die "$1: stunnel4 not found (run scripts/install-deps.sh)"; }
stunnel_prepare() { ensure_tls_files && stunnel_write_conf; }
stunnel_marker() { echo "$STATE/tls/stunnel.conf"; }
stunnel_command() { CMD=(stunnel4 "$STATE/tls/stunnel.conf"); }
stunnel_ready() {
  port_open "$(host_of "$1")" "$(port_of "$1")" && port_open "$(host_of "$1")" "$(port_of stunnel.mongo)"
}

# --- Starting, stopping, status ---------------------------------------------------------------

check_prerequisites() { "${KIND[$1]}_prerequisites" "$1"; }

start_one() {
  local name=$1 host port pid
  host="$(host_of "$name")"
  port="$(port_of "$name")"
  if pid="$(running_pid "$name")"; then
    say "$name: already running (pid $pid) on $host:$port"
    return 0
  fi
  rm -f "$(pid_file "$name")"
  if port_open "$host" "$port"; then
    die "$name: $host:$port is already in use by a process not started from $STATE ($(port_holder "$host" "$port")). Stop it, or use its state directory (UNICORN_STATE_DIR)."
  fi
  check_prerequisites "$name"
  step prepare "$name"
  server_command "$name"
  local log
  log="$(log_file "$name")"
  printf '\n--- %s start %s\n' "$(date -u +%FT%TZ)" "$name" >>"$log"
  # A session of its own: a Ctrl-C meant for the caller reaches only the caller, which
  # then stops the servers in order.
  (cd "$STATE" && exec setsid "${CMD[@]}" </dev/null >>"$log" 2>&1) &
  pid=$!
  echo "$pid" >"$(pid_file "$name")"
  if ! wait_ready "$name" "$pid"; then
    say "$name: did not come up within $(start_timeout_of "$name")s; last lines of $log:"
    tail -n 15 "$log" >&2 || true
    stop_one "$name" quiet
    exit 1
  fi
  step provision "$name"
  say "$name: started (pid $pid) on $host:$port"
}

wait_gone() {
  local pid=$1 deadline=$((SECONDS + $2))
  while ((SECONDS < deadline)); do
    alive "$pid" || return 0
    sleep 0.05
  done
  ! alive "$pid"
}

stop_one() {
  local name=$1 quiet=${2:-} pid
  if ! pid="$(running_pid "$name")"; then
    rm -f "$(pid_file "$name")"
    [[ -n $quiet ]] || say "$name: not running"
    return 0
  fi
  kill -TERM "$pid" 2>/dev/null || true
  if ! wait_gone "$pid" "$STOP_TIMEOUT_S"; then
    say "$name: pid $pid ignored SIGTERM for ${STOP_TIMEOUT_S}s, sending SIGKILL"
    kill -KILL "$pid" 2>/dev/null || true
    wait_gone "$pid" 5 || die "$name: pid $pid does not go away"
  fi
  rm -f "$(pid_file "$name")"
  [[ -n $quiet ]] || say "$name: stopped (pid $pid)"
}

status_one() {
  local name=$1 pid
  if pid="$(running_pid "$name")"; then
    printf '%-14s running  pid %-8s %s:%s\n' "$name" "$pid" "$(host_of "$name")" "$(port_of "$name")"
  else
    printf '%-14s stopped\n' "$name"
    return 1
  fi
}

main() {
  local action=${1:-}
  [[ $# -gt 0 ]] && shift
  local names=() name
  for name in "$@"; do
    # shellcheck disable=SC2206
    if [[ -n ${GROUPS_OF[$name]:-} ]]; then names+=(${GROUPS_OF[$name]}); else names+=("$name"); fi
  done
  ((${#names[@]})) || names=("${ALL[@]}")
  for name in "${names[@]}"; do
    [[ -n ${KIND[$name]:-} ]] || die "unknown back end '$name' (known: ${ALL[*]} ${!GROUPS_OF[*]} ${EXTRA[*]})"
  done
  mkdir -p "$STATE"
  case $action in
    start)
      ensure_secrets
      for name in "${names[@]}"; do start_one "$name"; done
      ;;
    stop)
      # Proxies first, then what they front.
      local i
      for ((i = ${#names[@]} - 1; i >= 0; i--)); do stop_one "${names[i]}"; done
      ;;
    status)
      local rc=0
      for name in "${names[@]}"; do status_one "$name" || rc=3; done
      return $rc
      ;;
    *) usage_error "${BASH_SOURCE[0]}" "unknown action '$action' (start, stop or status)" ;;
  esac
}

main "$@"
