"""The test machinery itself: each back end answers its independent client, the accounts are
what the service's tests rely on, and the proxies accept exactly the correctly signed requests."""

import hashlib
import json
import os
import shutil
import subprocess
import tempfile
import time
from pathlib import Path

import boto3
import botocore.config
import botocore.exceptions
import pymysql
import pytest
import requests
from botocore.auth import S3SigV4Auth
from botocore.awsrequest import AWSRequest
from botocore.credentials import Credentials
from botocore.exceptions import ClientError
from conftest import BACKENDS_SH

# Key texts that exercise the S3 path encoding: reserved characters, non-ASCII, emoji.
AWKWARD_NAMES = [
    "plain",
    "with space",
    "a+b",
    "100%",
    "tilde~star*",
    "quote'paren()",
    "eq=amp&q?",
    "hash#semi;colon:comma,at@",
    "Zürich café",
    "日本語",
    "🦄 emoji",
    "",
]


def aws_client(service, endpoint, key="S3RVER", secret="S3RVER", token=None, read_timeout=5):
    return boto3.client(service, endpoint_url=endpoint, region_name="us-east-1", aws_access_key_id=key,
                        aws_secret_access_key=secret, aws_session_token=token,
                        config=botocore.config.Config(retries={"max_attempts": 1}, connect_timeout=2,
                                                      read_timeout=read_timeout, s3={"addressing_style": "path"}))


@pytest.mark.parametrize("server", ["mysql", "mysql2"])
@pytest.mark.parametrize("user", ["unicorn", "root", "admin", "Root", "administrator"])
def test_mysql_account_can_use_the_table(mysql_conn, server, user, unique_name):
    name = unique_name()
    conn = mysql_conn(server, user=user)
    with conn.cursor() as cur:
        cur.execute("INSERT INTO unicorns (name) VALUES (%s)", (name,))
        cur.execute("SELECT COUNT(*) FROM unicorns WHERE name = %s", (name,))
        assert cur.fetchone() == (1,)
        cur.execute("DELETE FROM unicorns WHERE name = %s", (name,))


@pytest.mark.parametrize("server", ["mysql", "mysql2"])
@pytest.mark.parametrize("user,password", [
    ("unicorn", "wrong"),
    ("root", ""),
    ("admin", ""),
    ("nobody", ""),
])
def test_mysql_refuses_bad_credentials(mysql_conn, server, user, password):
    with pytest.raises(pymysql.err.OperationalError) as err:
        mysql_conn(server, user=user, password=password)
    # 1045 access denied; 1698 the same for an account that does not exist, on some servers.
    assert err.value.args[0] in (1045, 1698)


def test_mysql_unicorn_account_cannot_change_schema(mysql_conn):
    with mysql_conn("mysql", user="unicorn").cursor() as cur:
        with pytest.raises(pymysql.err.OperationalError) as err:
            cur.execute("DROP TABLE unicorns")
        assert err.value.args[0] == 1142


def test_mysql_column_keeps_exact_text(mysql_conn, unique_name):
    # utf8mb4 with a binary collation: emoji survive and case/accents stay distinct.
    name = unique_name() + " Ünïcörn 🦄"
    with mysql_conn("mysql", user="unicorn").cursor() as cur:
        cur.execute("INSERT INTO unicorns (name) VALUES (%s)", (name,))
        cur.execute("SELECT name FROM unicorns WHERE name = %s", (name.lower(),))
        assert cur.fetchall() == ()
        cur.execute("SELECT name FROM unicorns WHERE name = %s", (name,))
        assert cur.fetchall() == ((name,),)


def test_two_mysql_servers_are_distinct(mysql_conn):
    datadirs = set()
    for server in ("mysql", "mysql2"):
        with mysql_conn(server).cursor() as cur:
            cur.execute("SELECT @@datadir")
            datadirs.add(cur.fetchone()[0])
    assert len(datadirs) == 2


def test_mongo_round_trip(mongo, unique_name):
    name = unique_name()
    mongo.test.unicorns.insert_one({"name": name})
    assert mongo.test.unicorns.count_documents({"name": name}) == 1


def test_mongo_comes_back_after_kill(backends, mongo, unique_name):
    backends.kill("mongo")
    backends.start("mongo")
    name = unique_name()
    mongo.test.unicorns.insert_one({"name": name})
    assert mongo.test.unicorns.count_documents({"name": name}) == 1


# Stopped and started again, as a Ctrl-C of scripts/run-local.sh and its next run do: each store
# keeps what it held in the state directory.
@pytest.mark.parametrize("store", ["mongo", "s3", "dynamodb"])
def test_store_keeps_its_data_across_a_restart(backends, mongo, s3, dynamodb, store, unique_name):
    name = unique_name()
    write, read = {
        "mongo": (lambda: mongo.test.unicorns.insert_one({"name": name}),
                  lambda: [d["name"] for d in mongo.test.unicorns.find({"name": name})]),
        "s3": (lambda: s3.put_object(Bucket="unicorns", Key=name, Body=name.encode()),
               lambda: [s3.get_object(Bucket="unicorns", Key=name)["Body"].read().decode()]),
        "dynamodb": (lambda: dynamodb.put_item(TableName="unicorns", Item={"name": {"S": name}}),
                     lambda: [i["name"]["S"] for i in [dynamodb.get_item(
                         TableName="unicorns", Key={"name": {"S": name}}, ConsistentRead=True).get("Item")] if i]),
    }[store]
    write()
    backends.restart(store)
    assert read() == [name]


@pytest.mark.parametrize("name", AWKWARD_NAMES)
def test_s3_put_through_proxy(backends, s3, name, unique_name):
    key = f"{unique_name()} {name}.txt"
    proxied = aws_client("s3", backends.endpoint("s3proxy"))
    proxied.put_object(Bucket="unicorns", Key=key, Body=name.encode())
    assert s3.get_object(Bucket="unicorns", Key=key)["Body"].read() == name.encode()


@pytest.mark.parametrize("name", ["plain", "a+b", "🦄 emoji"])
def test_dynamodb_put_through_proxy(backends, dynamodb, name, unique_name):
    item = {"name": {"S": f"{unique_name()} {name}"}}
    aws_client("dynamodb", backends.endpoint("dynamodbproxy")).put_item(TableName="unicorns", Item=item)
    assert dynamodb.get_item(TableName="unicorns", Key=item)["Item"] == item


def test_dynamodb_tables_have_their_key_schemas(dynamodb):
    keys = {t: dynamodb.describe_table(TableName=t)["Table"]["KeySchema"] for t in ("unicorns", "unicorns_by_id")}
    assert keys == {"unicorns": [{"AttributeName": "name", "KeyType": "HASH"}],
                    "unicorns_by_id": [{"AttributeName": "id", "KeyType": "HASH"}]}


def keys_for(backends, which):
    s = backends.secrets
    return {
        "wrong secret": ("S3RVER", "not-the-secret", None),
        "unknown key": ("AKIDUNKNOWN", "whatever", None),
        "test pair": (s["TEST_AWS_ACCESS_KEY_ID"], s["TEST_AWS_SECRET_ACCESS_KEY"], None),
        "session pair": (s["TEST_AWS_SESSION_ACCESS_KEY_ID"], s["TEST_AWS_SESSION_SECRET_ACCESS_KEY"],
                         s["TEST_AWS_SESSION_TOKEN"]),
        "session pair, wrong token": (s["TEST_AWS_SESSION_ACCESS_KEY_ID"], s["TEST_AWS_SESSION_SECRET_ACCESS_KEY"],
                                      "wrong-token"),
    }[which]


# s3rver itself only knows S3RVER, so the test pairs pass the S3 proxy and are then refused by
# s3rver as unknown keys; dynalite takes any key.
@pytest.mark.parametrize("which,code", [
    ("wrong secret", "SignatureDoesNotMatch"),
    ("unknown key", "InvalidAccessKeyId"),
    ("test pair", "InvalidAccessKeyId"),
    ("session pair, wrong token", "InvalidToken"),
])
def test_s3_proxy_refuses(backends, which, code):
    client = aws_client("s3", backends.endpoint("s3proxy"), *keys_for(backends, which))
    with pytest.raises(ClientError) as err:
        client.put_object(Bucket="unicorns", Key="refused.txt", Body=b"x")
    assert err.value.response["Error"]["Code"] == code


@pytest.mark.parametrize("which,code", [
    ("wrong secret", "InvalidSignatureException"),
    ("unknown key", "UnrecognizedClientException"),
    ("session pair, wrong token", "UnrecognizedClientException"),
    ("test pair", None),
    ("session pair", None),
])
def test_dynamodb_proxy_checks_keys(backends, which, code):
    client = aws_client("dynamodb", backends.endpoint("dynamodbproxy"), *keys_for(backends, which))
    item = {"name": {"S": "proxy-" + which}}
    if code is None:
        client.put_item(TableName="unicorns", Item=item)
        return
    with pytest.raises(ClientError) as err:
        client.put_item(TableName="unicorns", Item=item)
    assert err.value.response["Error"]["Code"] == code


def test_s3_proxy_error_body_is_s3_xml(backends):
    url = f"{backends.endpoint('s3proxy')}/unicorns/raw-refusal.txt"
    request = AWSRequest(method="PUT", url=url, data=b"x")
    S3SigV4Auth(Credentials("S3RVER", "not-the-secret"), "s3", "us-east-1").add_auth(request)
    answer = requests.put(url, data=b"x", headers=dict(request.headers.items()), timeout=5)
    assert answer.status_code == 403
    # Like S3, the refusal quotes what the proxy computed in elements of their own.
    assert "<Error><Code>SignatureDoesNotMatch</Code><Message>The request signature we calculated does not match " \
           "the signature you provided. Check your key and signing method.</Message>" \
           "<StringToSign>AWS4-HMAC-SHA256\n" in answer.text
    assert "<CanonicalRequest>PUT\n/unicorns/raw-refusal.txt\n" in answer.text
    assert answer.text.endswith("</CanonicalRequest></Error>")


def test_dynamodb_proxy_signature_error_quotes_the_canonical_request(backends):
    """As DynamoDB does: the message ends with the canonical request (session token included)
    and the string to sign."""
    s = backends.secrets
    client = aws_client("dynamodb", backends.endpoint("dynamodbproxy"), s["TEST_AWS_SESSION_ACCESS_KEY_ID"],
                        "not-the-secret", s["TEST_AWS_SESSION_TOKEN"])
    with pytest.raises(ClientError) as err:
        client.put_item(TableName="unicorns", Item={"name": {"S": "proxy-canonical"}})
    message = err.value.response["Error"]["Message"]
    assert err.value.response["Error"]["Code"] == "InvalidSignatureException"
    assert "\n\nThe Canonical String for this request should have been\n'POST\n/\n" in message
    assert f"\nx-amz-security-token:{s['TEST_AWS_SESSION_TOKEN']}\n" in message
    assert "\n\nThe String-to-Sign should have been\n'AWS4-HMAC-SHA256\n" in message


def test_pause_and_resume(backends, s3):
    backends.pause("s3")
    slow = aws_client("s3", backends.endpoint("s3"), read_timeout=1)
    with pytest.raises(botocore.exceptions.ReadTimeoutError):
        slow.head_bucket(Bucket="unicorns")
    backends.resume("s3")
    s3.head_bucket(Bucket="unicorns")



# What a SIGKILL can leave of one PUT in s3rver's data directory (it writes the object, then its
# .md5, then its metadata.json, each in place): suffix -> bytes; a missing suffix is not there.
MD5_OF_X = b"9dd4e461268c8034f5c8564e155c67a6"
PARTIAL_S3_ENTRIES = {
    "empty metadata": {"object": b"x", "object.md5": MD5_OF_X, "metadata.json": b""},
    "cut metadata": {"object": b"x", "object.md5": MD5_OF_X, "metadata.json": b'{\n  "con'},
    "empty md5 no metadata": {"object": b"x", "object.md5": b""},
    "cut object no md5": {"object": b"x"},
    "cut overwrite": {"object": b"x", "object.md5": b"0" * 32, "metadata.json": b"{}"},
    "metadata without object": {"metadata.json": b""},
}


def _s3rver_entry_whole(base, body):
    try:
        json.loads(Path(f"{base}metadata.json").read_text())
        return (Path(f"{base}object").read_bytes() == body
                and Path(f"{base}object.md5").read_text().strip() == hashlib.md5(body).hexdigest())
    except (OSError, ValueError):
        return False


def test_s3_start_drops_what_a_killed_s3rver_left(backends, s3, unique_name):
    """A 0-byte metadata.json made every listing of the bucket fail (500), so the next
    `backends.sh start s3` timed out; complete objects must survive the restart."""
    prefix = unique_name("partial")
    kept = f"{prefix}-kept.txt"
    s3.put_object(Bucket="unicorns", Key=kept, Body=b"kept")
    bucket = backends.state_dir / "s3" / "data" / "unicorns"
    # s3rver answers a PUT once the body has passed its hash, while the object file may still
    # be being written: kill it only once the kept object is whole on disk.
    base = bucket / f"{kept}._S3rver_"
    deadline = time.monotonic() + 10
    while not _s3rver_entry_whole(base, b"kept"):
        assert time.monotonic() < deadline, "s3rver did not finish writing the kept object"
        time.sleep(0.02)
    backends.kill("s3")
    for case, files in PARTIAL_S3_ENTRIES.items():
        for suffix, body in files.items():
            (bucket / f"{prefix}-{case.replace(' ', '_')}.txt._S3rver_{suffix}").write_bytes(body)
    backends.start("s3")
    listed = [o["Key"] for page in s3.get_paginator("list_objects_v2").paginate(Bucket="unicorns", Prefix=prefix)
              for o in page.get("Contents", [])]
    assert listed == [kept]
    assert s3.get_object(Bucket="unicorns", Key=kept)["Body"].read() == b"kept"
    assert {p.name for p in bucket.glob(f"{prefix}-*")} == {
        f"{kept}._S3rver_{suffix}" for suffix in ("object", "object.md5", "metadata.json")}


# Another stack's server on a back end's port: backends.sh refuses to start over it and names
# the process holding it (ss shows the process of another user's socket to root only, so a user
# is told it is another user's).
@pytest.mark.parametrize("other_user", [False, True], ids=["the holder's own user", "another user"])
def test_start_over_a_held_port_names_the_holder(backends, other_user):
    words = [str(BACKENDS_SH), "start", "mysql"]
    if other_user:
        if os.geteuid() != 0 or not shutil.which("setpriv"):
            pytest.skip("starting backends.sh as another user needs root and setpriv")
        as_nobody = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"]
        words = [*as_nobody, *words]
        if subprocess.run([*as_nobody, "test", "-r", str(BACKENDS_SH), "-a", "-x", str(BACKENDS_SH)],
                          stdin=subprocess.DEVNULL).returncode != 0:
            pytest.skip(f"the clone is not open to another user (nobody cannot run {BACKENDS_SH})")
    with tempfile.TemporaryDirectory(prefix="unicorn-held-port-") as state:
        os.chmod(state, 0o777)
        r = subprocess.run(words, env=dict(os.environ, UNICORN_STATE_DIR=f"{state}/state"), stdin=subprocess.DEVNULL,
                           capture_output=True, text=True, timeout=60)
    assert r.returncode != 0, r.stderr
    holder = "another user's process" if other_user else f"mariadbd (pid {backends.pid('mysql')})"
    assert f"127.0.0.1:3306 is already in use by a process not started from {state}/state (held by {holder})" \
        in r.stderr, r.stderr
