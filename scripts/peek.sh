#!/usr/bin/env bash
# Prints what the local stores hold for one unicorn's name: the MySQL rows, the document-database
# documents, the S3 object and the DynamoDB item, each read directly from its server (not through
# the service).
#
#   scripts/peek.sh [--] NAME
#
# Reads the stack scripts/run-local.sh starts (scripts/backends.sh: MariaDB on 127.0.0.1:3306,
# the MongoDB-wire server on :27017, s3rver on :4569, dynalite on :4567), with the passwords in
# its secrets.env; UNICORN_STATE_DIR picks another state directory (default REPO/.local/state).
# Exits 0 when all four stores hold the name, 1 when one or more do not (or can't be read).
set -euo pipefail

REPO="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
# shellcheck source=lib/usage.bash
source "$REPO/scripts/lib/usage.bash"
check_args "${BASH_SOURCE[0]}" 1 -- "$@"
[[ ${1:-} == -- ]] && shift
(($# == 1)) || usage_error "${BASH_SOURCE[0]}" "needs one NAME"
NAME=$1
STATE="${UNICORN_STATE_DIR:-$REPO/.local/state}"
[[ -r $STATE/secrets.env ]] \
  || { echo "peek: no $STATE/secrets.env: start the stores first (scripts/run-local.sh)" >&2; exit 1; }
# shellcheck disable=SC1091
source "$STATE/secrets.env"

# MySQL through its own client (the password from a pipe, not the command line); the name goes in as hex, so no text of it is ever read as SQL.
hex="$(printf '%s' "$NAME" | od -An -tx1 -v | tr -d ' \n')"
mysql_ok=1
rows="$(mariadb --defaults-file=<(printf '[client]\npassword=%s\n' "$MYSQL_PASSWORD_unicorn") \
  -h 127.0.0.1 -P 3306 -u unicorn --connect-timeout=3 -B -N unicorns \
  -e "SELECT id FROM unicorns WHERE name = CONVERT(X'${hex:-}' USING utf8mb4) ORDER BY id" 2>&1)" || mysql_ok=0

/usr/bin/python3 - "$NAME" "$mysql_ok" "$rows" <<'PY'
import json, sys
import boto3, botocore.config, botocore.exceptions, pymongo

name, mysql_ok, mysql_rows = sys.argv[1], sys.argv[2] == "1", sys.argv[3]
found = 0
shown = json.dumps(name, ensure_ascii=False)
aws = dict(region_name="us-east-1", aws_access_key_id="S3RVER", aws_secret_access_key="S3RVER",
           config=botocore.config.Config(retries={"max_attempts": 1}, connect_timeout=3, read_timeout=5))


def step(label, read):
    global found
    try:
        text = read()
    except Exception as e:  # a store that is down is reported, not a crash
        print(f"{label:<9} cannot read: {(str(e).strip().splitlines() or [type(e).__name__])[0]}")
        return
    if text is None:
        print(f"{label:<9} nothing for {shown}")
    else:
        found += 1
        print(f"{label:<9} {text}")


def mongodb():
    client = pymongo.MongoClient("127.0.0.1", 27017, serverSelectionTimeoutMS=3000)
    docs = [{k: str(v) if k == "_id" else v for k, v in d.items()}
            for d in client.test.unicorns.find({"name": name})]
    return f"test.unicorns: {json.dumps(docs, ensure_ascii=False)}" if docs else None


def s3():
    client = boto3.client("s3", endpoint_url="http://127.0.0.1:4569", **aws)
    try:
        body = client.get_object(Bucket="unicorns", Key=name + ".txt")["Body"].read()
    except botocore.exceptions.ClientError as e:
        if e.response["Error"]["Code"] in ("NoSuchKey", "404"):
            return None
        raise
    return f"s3://unicorns/{name}.txt: {len(body)} bytes: {json.dumps(body.decode('utf-8', 'replace'), ensure_ascii=False)}"


def dynamodb():
    client = boto3.client("dynamodb", endpoint_url="http://127.0.0.1:4567", **aws)
    item = client.get_item(TableName="unicorns", Key={"name": {"S": name}}, ConsistentRead=True).get("Item")
    return f"unicorns: {json.dumps(item, ensure_ascii=False)}" if item else None


def mysql():
    if not mysql_ok:
        raise RuntimeError(mysql_rows)
    rows = [{"id": int(i), "name": name} for i in mysql_rows.split()]
    return f"unicorns.unicorns: {json.dumps(rows, ensure_ascii=False)}" if rows else None


step("mysql", mysql)
step("mongodb", mongodb)
step("s3", s3)
step("dynamodb", dynamodb)
sys.exit(0 if found == 4 else 1)
PY
