"""The S3 step, checked with boto3 straight against s3rver: the staging file NAME.txt in the
working directory, the object NAME.txt with exactly the name's bytes, signatures verified by
the botocore-based proxy in front of s3rver, and the error texts of refused, unreachable and
silent endpoints. The standard AWS configuration (variables, shared files) is covered here too,
for both cloud steps."""

import threading
import time

import pytest
from botocore.exceptions import ClientError

from conftest import base_config, errors, post_and_log

S3_ERROR = "Failed to upload to S3: "
DYNAMODB_ERROR = "Failed to insert to dynamodb: "
BUCKET = "unicorns"


def object_bytes(s3, key):
    return s3.get_object(Bucket=BUCKET, Key=key)["Body"].read()


def object_exists(s3, key):
    try:
        s3.head_object(Bucket=BUCKET, Key=key)
        return True
    except ClientError as e:
        if e.response["Error"]["Code"] in ("404", "NoSuchKey", "NotFound"):
            return False
        raise


NAMES = [
    ("plain", ""),
    ("spaces and quotes", ' say "neigh" '),
    ("reserved characters", "+ % ~ * ' ( ) = & ? ! , ; : @ # $ [ ]"),
    ("percent escapes", "%20%2F%00"),
    ("non-ASCII and emoji", "Zürich 日本語 🦄 e\u0301"),
    ("dots", ".."),
    ("backslash and control characters", "back\\slash\ttab\nnewline"),
]


@pytest.mark.parametrize("text", [t for _, t in NAMES], ids=[n for n, _ in NAMES])
def test_object_and_staging_file_hold_the_name(service, s3, unique_name, text):
    s = service()
    name = unique_name() + text
    answer, lines = post_and_log(s, name)
    assert answer["s3"] is True, lines
    assert errors(lines, S3_ERROR) == []
    assert object_bytes(s3, name + ".txt") == name.encode("utf-8")
    staging = s.cwd / (name + ".txt")
    assert staging.read_bytes() == name.encode("utf-8")
    assert staging.stat().st_mode & 0o777 == 0o644


def test_empty_name_is_object_dot_txt(service, s3):
    s = service()
    (s.cwd / ".txt").write_bytes(b"left over from before")
    answer, _ = post_and_log(s, "")
    assert answer["s3"] is True
    assert (s.cwd / ".txt").read_bytes() == b""
    assert object_bytes(s3, ".txt") == b""


def test_same_name_twice_overwrites_one_object(service, s3, unique_name):
    s = service()
    name = unique_name()
    assert s.post(name).json()["s3"] is True
    assert s.post(name).json()["s3"] is True
    listed = s3.list_objects_v2(Bucket=BUCKET, Prefix=name)["Contents"]
    assert [o["Key"] for o in listed] == [name + ".txt"]
    assert object_bytes(s3, name + ".txt") == name.encode()


@pytest.mark.parametrize("suffix,dynamodb_ok", [("/slash", True), ("/", True), ("\x00nul", True)],
                         ids=["slash", "only slash", "NUL"])
def test_name_that_cannot_be_a_file_fails_only_s3(service, s3, unique_name, suffix, dynamodb_ok):
    s = service()
    name = unique_name() + suffix
    answer, lines = post_and_log(s, name)
    assert answer == {"mysql": True, "mongodb": True, "s3": False, "dynamodb": dynamodb_ok}
    assert len(errors(lines, S3_ERROR)) == 1
    assert list(s.cwd.glob("*.txt")) == []
    assert s3.list_objects_v2(Bucket=BUCKET, Prefix=name.split("/")[0].split("\x00")[0]).get("KeyCount", 0) == 0


def test_unwritable_staging_file_fails_without_upload(service, s3, unique_name):
    s = service()
    name = unique_name()
    (s.cwd / (name + ".txt")).mkdir()
    answer, lines = post_and_log(s, name)
    assert answer["s3"] is False
    assert answer["dynamodb"] is True
    assert errors(lines, S3_ERROR) == ["Is a directory"]
    assert not object_exists(s3, name + ".txt")


def test_missing_bucket_is_the_service_error(backends, service, unique_name):
    cfg = base_config(backends)
    cfg["s3"]["bucket"] = "no-such-bucket-" + unique_name("b")[2:]
    s = service(config=cfg)
    answer, lines = post_and_log(s, unique_name())
    assert answer["s3"] is False
    assert errors(lines, S3_ERROR) == [
        "An error occurred (NoSuchBucket) when calling the PutObject operation: The specified bucket does not exist"]


def test_endpoint_down_is_could_not_connect(backends, service, unique_name):
    s = service()
    backends.stop("s3proxy")
    t0 = time.monotonic()
    answer, lines = post_and_log(s, unique_name())
    assert time.monotonic() - t0 < 3
    assert answer["s3"] is False
    assert answer["dynamodb"] is True
    [text] = errors(lines, S3_ERROR)
    assert text.startswith(f'Could not connect to the endpoint URL: "{backends.endpoint("s3proxy")}/{BUCKET}/')


def test_silent_endpoint_is_a_read_timeout_after_about_a_second(backends, service, unique_name):
    s = service()
    assert s.post(unique_name()).json()["s3"] is True  # a kept-alive connection exists now
    backends.pause("s3proxy")
    name = unique_name()
    t0 = time.monotonic()
    answer, lines = post_and_log(s, name)
    took = time.monotonic() - t0
    assert 0.9 <= took < 4, took
    assert answer["s3"] is False
    assert errors(lines, S3_ERROR) == [
        f'Read timeout on endpoint URL: "{backends.endpoint("s3proxy")}/{BUCKET}/{name}.txt"']
    backends.resume("s3proxy")
    assert s.post(unique_name()).json()["s3"] is True


def test_wrong_secret_is_refused_and_never_logged(service, unique_name):
    s = service(env={"AWS_SECRET_ACCESS_KEY": "not-the-real-secret"})
    answer, lines = post_and_log(s, unique_name())
    assert answer["s3"] is False
    assert answer["dynamodb"] is False
    [s3_text] = errors(lines, S3_ERROR)
    assert s3_text.startswith("An error occurred (SignatureDoesNotMatch) when calling the PutObject operation: ")
    [ddb_text] = errors(lines, DYNAMODB_ERROR)
    assert ddb_text.startswith("An error occurred (InvalidSignatureException) when calling the PutItem operation: ")
    s.stop()
    assert "not-the-real-secret" not in s.log()


@pytest.mark.parametrize("token_ok", [True, False], ids=["right token", "wrong token"])
def test_session_token_is_sent_and_signed(backends, service, dynamodb, unique_name, token_ok):
    secrets = backends.secrets
    token = secrets["TEST_AWS_SESSION_TOKEN"] if token_ok else "wrong-token"
    s = service(env={"AWS_ACCESS_KEY_ID": secrets["TEST_AWS_SESSION_ACCESS_KEY_ID"],
                     "AWS_SECRET_ACCESS_KEY": secrets["TEST_AWS_SESSION_SECRET_ACCESS_KEY"],
                     "AWS_SESSION_TOKEN": token})
    name = unique_name()
    answer, lines = post_and_log(s, name)
    [s3_text] = errors(lines, S3_ERROR)
    if token_ok:
        # Past the verifying proxy; s3rver itself knows no key but its own.
        assert s3_text.startswith("An error occurred (InvalidAccessKeyId) when calling the PutObject operation")
        assert answer["dynamodb"] is True
        assert dynamodb.get_item(TableName="unicorns", Key={"name": {"S": name}})["Item"] == {"name": {"S": name}}
    else:
        assert s3_text.startswith("An error occurred (InvalidToken) when calling the PutObject operation")
        assert answer["dynamodb"] is False
    s.stop()
    assert token not in s.log()
    assert secrets["TEST_AWS_SESSION_SECRET_ACCESS_KEY"] not in s.log()


def test_concurrent_names_distinct_and_repeated(service, s3, unique_name):
    s = service()
    distinct = [unique_name() for _ in range(12)]
    repeated = unique_name("twin")
    names = distinct + [repeated] * 12
    barrier = threading.Barrier(len(names))
    answers = {}

    def post(i, n):
        barrier.wait()
        answers[i] = s.post(n).json()

    threads = [threading.Thread(target=post, args=(i, n)) for i, n in enumerate(names)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert all(a["s3"] for a in answers.values()), answers
    for n in distinct + [repeated]:
        assert object_bytes(s3, n + ".txt") == n.encode()
        assert (s.cwd / (n + ".txt")).read_bytes() == n.encode()


# --- the standard AWS configuration, for both cloud steps -----------------------------------


def test_credentials_region_and_endpoints_from_shared_files(backends, service, s3, dynamodb, tmp_path,
                                                            unique_name):
    home = tmp_path / "home"
    (home / ".aws").mkdir(parents=True)
    (home / ".aws" / "credentials").write_text(
        "[local]\naws_access_key_id = S3RVER\naws_secret_access_key = S3RVER\n")
    (home / ".aws" / "config").write_text(
        "[profile local]\nregion = us-east-1\nservices = emulators\n"
        f"[services emulators]\ns3 =\n  endpoint_url = {backends.endpoint('s3proxy')}\n"
        f"dynamodb =\n  endpoint_url = {backends.endpoint('dynamodbproxy')}\n")
    s = service(env={"HOME": str(home), "AWS_PROFILE": "local", "AWS_ACCESS_KEY_ID": None,
                     "AWS_SECRET_ACCESS_KEY": None, "AWS_REGION": None, "AWS_ENDPOINT_URL_S3": None,
                     "AWS_ENDPOINT_URL_DYNAMODB": None})
    name = unique_name()
    answer, lines = post_and_log(s, name)
    assert answer == {"mysql": True, "mongodb": True, "s3": True, "dynamodb": True}, lines
    assert object_bytes(s3, name + ".txt") == name.encode()
    assert dynamodb.get_item(TableName="unicorns", Key={"name": {"S": name}})["Item"] == {"name": {"S": name}}


@pytest.mark.parametrize("removed,text", [
    (("AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY"),
     "Unable to locate credentials (tried: environment, web identity, profile default, container; "
     "instance metadata is disabled by AWS_EC2_METADATA_DISABLED)"),
    (("AWS_REGION",), "You must specify a region. Set AWS_REGION, or region in [default] of ~/.aws/config "
                      "(AWS_CONFIG_FILE)."),
], ids=["no credentials", "no region"])
def test_missing_credentials_or_region_fail_each_request(service, unique_name, removed, text):
    s = service(env={k: None for k in removed})
    for _ in range(2):
        answer, lines = post_and_log(s, unique_name())
        assert answer == {"mysql": True, "mongodb": True, "s3": False, "dynamodb": False}
        assert errors(lines, S3_ERROR) == [text]
        assert errors(lines, DYNAMODB_ERROR) == [text]


@pytest.mark.parametrize("env,files,needle", [
    ({"AWS_ENDPOINT_URL_S3": "localhost:4568"}, {}, "AWS_ENDPOINT_URL_S3"),
    ({"AWS_ENDPOINT_URL_DYNAMODB": "ftp://127.0.0.1:4566"}, {}, "AWS_ENDPOINT_URL_DYNAMODB"),
    ({}, {"config": "[default]\nregion\n"}, "config"),
    ({}, {"credentials": "[default]\naws_secret_access_key SUPERSECRETVALUE\n"}, "credentials"),
], ids=["endpoint without scheme", "endpoint with another scheme", "unparsable config", "unparsable credentials"])
def test_start_up_fails_on_bad_configuration(service, tmp_path, env, files, needle):
    home = tmp_path / "home"
    (home / ".aws").mkdir(parents=True)
    for name, text in files.items():
        (home / ".aws" / name).write_text(text)
    rc, out = service(env={"HOME": str(home), **env}, expect_fail=True)
    assert rc != 0
    assert needle in out
    assert "SUPERSECRETVALUE" not in out
