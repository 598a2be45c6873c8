"""The service with no static keys, getting temporary credentials from each kind of source: a
container credentials endpoint (with a refresh in the middle), STS web identity, and instance
metadata (IMDSv2, credentials and region). Each source is a small fake in this process on
loopback that checks what it is sent and hands out fresh key pairs with a session token; the
verifying proxies learn those pairs (tests/blackbox/proxies/sigv4_proxy.py --keys-dir) and check
every request is signed with one, token included. Stores are checked with boto3 straight
against the emulators."""

import contextlib
import datetime
import html
import json
import os
import secrets
import signal
import socket
import time
import urllib.parse

import boto3
import botocore.config
import pytest
from botocore.exceptions import ClientError

from conftest import errors, post_and_log, post_concurrently
from fakes import SILENT, FakeEndpoint

S3_ERROR = "Failed to upload to S3: "
DYNAMODB_ERROR = "Failed to insert to dynamodb: "
BUCKET = "unicorns"
TABLE = "unicorns"
NO_STATIC_KEYS = {"AWS_ACCESS_KEY_ID": None, "AWS_SECRET_ACCESS_KEY": None}
@pytest.fixture
def fake_endpoint():
    """fake_endpoint(answer) -> a started FakeEndpoint, closed after the test."""
    started = []

    def start(answer):
        fake = FakeEndpoint(answer)
        started.append(fake)
        return fake

    yield start
    for fake in started:
        fake.close()


def new_pair(tag):
    """A fresh temporary key pair: (access key id, secret, session token)."""
    return ("ASIA" + tag + secrets.token_hex(6).upper(), secrets.token_urlsafe(30), secrets.token_urlsafe(48))


def iso8601(t):
    return t.astimezone(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")


def whole_second_now():
    return datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0)


def assert_stored(s3, dynamodb, name):
    assert s3.get_object(Bucket=BUCKET, Key=name + ".txt")["Body"].read() == name.encode()
    assert dynamodb.get_item(TableName=TABLE, Key={"name": {"S": name}})["Item"] == {"name": {"S": name}}


def assert_all_written(s, s3, dynamodb, name):
    answer, lines = post_and_log(s, name)
    assert answer == {"mysql": True, "mongodb": True, "s3": True, "dynamodb": True}, lines
    assert_stored(s3, dynamodb, name)


def assert_not_in_log(s, *values):
    s.stop()
    log = s.log()
    for v in values:
        assert v not in log


def through_proxy(backends, pair):
    """A boto3 S3 client signing with PAIR, sent through the verifying proxy."""
    return boto3.client(
        "s3", endpoint_url=backends.endpoint("s3proxy"), region_name="us-east-1",
        aws_access_key_id=pair[0], aws_secret_access_key=pair[1], aws_session_token=pair[2],
        config=botocore.config.Config(retries={"max_attempts": 1}, s3={"addressing_style": "path"}))


def wait_until(predicate, timeout=3):
    deadline = time.monotonic() + timeout
    while not predicate():
        assert time.monotonic() < deadline, "timed out"
        time.sleep(0.02)


# --- container credentials (ECS, EKS Pod Identity) -----------------------------------------


def test_container_credentials_across_a_refresh(backends, service, s3, dynamodb, proxy_keys, fake_endpoint,
                                                tmp_path, unique_name):
    token_file = tmp_path / "agent-token"
    token_file.write_text("agent-token-1\n")
    agent = {"token": "agent-token-1"}
    issued = []  # (pair, Expiration)

    def answer(req):
        if req.method != "GET" or req.path != "/v1/credentials":
            return 404, ""
        if req.headers.get("authorization") != agent["token"]:
            return 401, '{"message": "invalid authorization token"}'
        pair = new_pair("CONT")
        # The first set is good for 15 minutes and 3 s: after those 3 s the service is inside
        # its refresh window. The next one lasts an hour.
        expiration = whole_second_now() + (datetime.timedelta(minutes=15, seconds=3) if not issued
                                           else datetime.timedelta(hours=1))
        issued.append((pair, expiration))
        proxy_keys.set("container", [p for p, _ in issued])
        return 200, json.dumps({"AccessKeyId": pair[0], "SecretAccessKey": pair[1], "Token": pair[2],
                                "Expiration": iso8601(expiration)})

    agent_endpoint = fake_endpoint(answer)
    s = service(env={**NO_STATIC_KEYS,
                     "AWS_CONTAINER_CREDENTIALS_FULL_URI": agent_endpoint.url + "/v1/credentials",
                     "AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE": str(token_file)})
    assert agent_endpoint.requests == [], "contacted at start-up"

    assert_all_written(s, s3, dynamodb, unique_name())
    assert len(agent_endpoint.requests) == 1, "fetched per step instead of once"
    first, first_expiration = issued[0]

    # The agent rotates its token (the file is read at every fetch); then the first set
    # enters the refresh window.
    token_file.write_text("agent-token-2\n")
    agent["token"] = "agent-token-2"
    time.sleep(max(0.0, (first_expiration - datetime.timedelta(minutes=15)
                         - datetime.datetime.now(datetime.timezone.utc)).total_seconds()) + 0.2)
    assert_all_written(s, s3, dynamodb, unique_name())  # still the first set, a refresh under way
    wait_until(lambda: len(issued) == 2)
    assert agent_endpoint.requests[1].headers["authorization"] == "agent-token-2"
    second, _ = issued[1]

    # The first set revoked at the proxies: writing goes on with the second.
    proxy_keys.set("container", [second])
    with pytest.raises(ClientError) as refused:
        through_proxy(backends, first).put_object(Bucket=BUCKET, Key=unique_name() + ".txt", Body=b"x")
    assert refused.value.response["Error"]["Code"] == "InvalidAccessKeyId"
    for _ in range(2):
        assert_all_written(s, s3, dynamodb, unique_name())
    assert len(agent_endpoint.requests) == 2
    assert_not_in_log(s, "agent-token-1", "agent-token-2", *first[1:], *second[1:])


@pytest.mark.parametrize("answer,text", [
    ((401, '{"message": "invalid authorization token"}'),
     "Error when retrieving credentials from container-role: HTTP 401 Unauthorized"),
    ((200, '{"AccessKeyId": "ASIAX"}'),
     "Error when retrieving credentials from container-role: Missing required key in response: 'SecretAccessKey'"),
    (SILENT, None),
], ids=["refused", "incomplete answer", "silent"])
def test_container_endpoint_faults_fail_both_cloud_steps_quickly(service, fake_endpoint, tmp_path, unique_name,
                                                                 answer, text):
    agent_endpoint = fake_endpoint(lambda req: answer)
    token_file = tmp_path / "agent-token"
    token_file.write_text("agent-token-secret")
    s = service(env={**NO_STATIC_KEYS,
                     "AWS_CONTAINER_CREDENTIALS_FULL_URI": agent_endpoint.url + "/creds",
                     "AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE": str(token_file)})
    t0 = time.monotonic()
    result, lines = post_and_log(s, unique_name())
    took = time.monotonic() - t0
    assert result == {"mysql": True, "mongodb": True, "s3": False, "dynamodb": False}
    if text is None:
        # One fetch at most 1 s for each cloud step: a read time-out or the wait bound.
        assert took < 3.5, took
        for prefix in (S3_ERROR, DYNAMODB_ERROR):
            [e] = errors(lines, prefix)
            assert e.startswith("Error when retrieving credentials from container-role: "), e
    else:
        assert errors(lines, S3_ERROR) == [text]
        assert errors(lines, DYNAMODB_ERROR) == [text]
    assert_not_in_log(s, "agent-token-secret")


# --- STS web identity (EKS service-account roles) ------------------------------------------

ROLE_ARN = "arn:aws:iam::123456789012:role/unicorn-writer"


def fake_sts(fake_endpoint, proxy_keys, token_file, issued):
    def answer(req):
        form = urllib.parse.parse_qs(req.body.decode(), keep_blank_values=True)
        expected = {"Action": ["AssumeRoleWithWebIdentity"], "Version": ["2011-06-15"], "RoleArn": [ROLE_ARN],
                    "RoleSessionName": ["unicorn-pod"], "WebIdentityToken": [token_file.read_text().strip()]}
        if req.method != "POST" or "authorization" in req.headers:
            return 400, "<ErrorResponse><Error><Code>InvalidAction</Code><Message>unsigned POST expected</Message>" \
                        "</Error></ErrorResponse>"
        if form != expected:
            return 400, "<ErrorResponse><Error><Type>Sender</Type><Code>InvalidIdentityToken</Code><Message>The " \
                        "ID Token provided is not a valid JWT.</Message></Error></ErrorResponse>"
        pair = new_pair("WEB")
        issued.append(pair)
        proxy_keys.set("web-identity", issued)
        expiration = iso8601(whole_second_now() + datetime.timedelta(hours=1))
        return 200, ("<AssumeRoleWithWebIdentityResponse xmlns=\"https://sts.amazonaws.com/doc/2011-06-15/\">"
                     "<AssumeRoleWithWebIdentityResult><Credentials>"
                     f"<AccessKeyId>{pair[0]}</AccessKeyId><SecretAccessKey>{pair[1]}</SecretAccessKey>"
                     f"<SessionToken>{pair[2]}</SessionToken><Expiration>{expiration}</Expiration>"
                     "</Credentials></AssumeRoleWithWebIdentityResult></AssumeRoleWithWebIdentityResponse>")

    return fake_endpoint(answer)


@pytest.mark.parametrize("sent_token_ok", [True, False], ids=["token accepted", "token refused"])
def test_web_identity_token_file_and_role(service, s3, dynamodb, proxy_keys, fake_endpoint, tmp_path, unique_name,
                                          sent_token_ok):
    token_file = tmp_path / "token"
    jwt = "eyJhbGciOiJSUzI1NiJ9." + secrets.token_urlsafe(40)
    token_file.write_text(jwt + "\n")
    issued = []
    sts = fake_sts(fake_endpoint, proxy_keys, token_file if sent_token_ok else tmp_path / "what-sts-expects",
                   issued)
    if not sent_token_ok:
        (tmp_path / "what-sts-expects").write_text("eyJ.another-token")
    s = service(env={**NO_STATIC_KEYS, "AWS_WEB_IDENTITY_TOKEN_FILE": str(token_file), "AWS_ROLE_ARN": ROLE_ARN,
                     "AWS_ROLE_SESSION_NAME": "unicorn-pod", "AWS_ENDPOINT_URL_STS": sts.url})
    assert sts.requests == [], "contacted at start-up"
    name = unique_name()
    if sent_token_ok:
        assert_all_written(s, s3, dynamodb, name)
        assert_all_written(s, s3, dynamodb, unique_name())
        assert len(sts.requests) == 1
        assert_not_in_log(s, jwt, *issued[0][1:])
    else:
        result, lines = post_and_log(s, name)
        assert result == {"mysql": True, "mongodb": True, "s3": False, "dynamodb": False}
        text = ("Error when retrieving credentials from assume-role-with-web-identity: An error occurred "
                "(InvalidIdentityToken) when calling the AssumeRoleWithWebIdentity operation: The ID Token "
                "provided is not a valid JWT.")
        assert errors(lines, S3_ERROR) == [text]
        assert errors(lines, DYNAMODB_ERROR) == [text]
        assert_not_in_log(s, jwt)


# --- instance metadata (EC2, IMDSv2) -------------------------------------------------------


def fake_imds(fake_endpoint, proxy_keys, issued, region="eu-west-1", role="unicorn-node", document=None):
    """An IMDSv2 fake; .session_tokens lists the tokens it handed out. `document(pair, token)`,
    when given, makes the credentials answer instead of the usual one."""
    session = {"token": None}
    session_tokens = []

    def answer(req):
        if req.method == "PUT" and req.path == "/latest/api/token":
            if req.headers.get("x-aws-ec2-metadata-token-ttl-seconds") != "21600":
                return 400, ""
            session["token"] = secrets.token_urlsafe(32)
            session_tokens.append(session["token"])
            return 200, session["token"]
        if req.method != "GET":
            return 405, ""
        if session["token"] is None or req.headers.get("x-aws-ec2-metadata-token") != session["token"]:
            return 401, ""
        if req.path == "/latest/meta-data/placement/region":
            return 200, region
        if req.path == "/latest/meta-data/iam/security-credentials/":
            return (200, role) if role else (404, "")
        if role and req.path == "/latest/meta-data/iam/security-credentials/" + role:
            pair = new_pair("IMDS")
            issued.append(pair)
            proxy_keys.set("instance-metadata", issued)
            if document:
                return document(pair, session["token"])
            return 200, json.dumps({"Code": "Success", "Type": "AWS-HMAC", "AccessKeyId": pair[0],
                                    "SecretAccessKey": pair[1], "Token": pair[2],
                                    "Expiration": iso8601(whole_second_now() + datetime.timedelta(hours=6))})
        return 404, ""

    fake = fake_endpoint(answer)
    fake.session_tokens = session_tokens
    return fake


def metadata_env(endpoint, **more):
    return {**NO_STATIC_KEYS, "AWS_EC2_METADATA_DISABLED": None, "AWS_EC2_METADATA_SERVICE_ENDPOINT": endpoint,
            **more}


def test_instance_metadata_credentials_and_region(service, s3, dynamodb, proxy_keys, fake_endpoint, unique_name):
    issued = []
    imds = fake_imds(fake_endpoint, proxy_keys, issued)
    s = service(env=metadata_env(imds.url + "/", AWS_REGION=None))
    assert imds.requests == [], "contacted at start-up"
    assert_all_written(s, s3, dynamodb, unique_name())
    assert_all_written(s, s3, dynamodb, unique_name())
    paths = [(r.method, r.path) for r in imds.requests]
    # Region and credentials each once, each in a session of its own.
    assert sorted(paths) == sorted([
        ("PUT", "/latest/api/token"), ("GET", "/latest/meta-data/placement/region"),
        ("PUT", "/latest/api/token"), ("GET", "/latest/meta-data/iam/security-credentials/"),
        ("GET", "/latest/meta-data/iam/security-credentials/unicorn-node")])
    assert len(issued) == 1
    assert_not_in_log(s, *issued[0][1:], *imds.session_tokens)


@pytest.mark.parametrize("case", ["no role", "silent"])
def test_instance_metadata_faults_name_what_was_tried(service, proxy_keys, fake_endpoint, unique_name, case):
    if case == "silent":
        imds = fake_endpoint(lambda req: SILENT)
    else:
        imds = fake_imds(fake_endpoint, proxy_keys, [], role=None)
    s = service(env=metadata_env(imds.url))
    t0 = time.monotonic()
    result, lines = post_and_log(s, unique_name())
    took = time.monotonic() - t0
    assert result == {"mysql": True, "mongodb": True, "s3": False, "dynamodb": False}
    tried = ("Unable to locate credentials (tried: environment, web identity, profile default, container, "
             "instance metadata: ")
    for prefix in (S3_ERROR, DYNAMODB_ERROR):
        [e] = errors(lines, prefix)
        if case == "silent":
            assert e.startswith(tried), e
        else:
            assert e == tried + "no IAM role is attached to the instance)"
    assert took < 3.5, took
    assert_not_in_log(s, *getattr(imds, "session_tokens", ()))


def test_silent_metadata_region_lookup_bounds_concurrent_requests(service, fake_endpoint, unique_name):
    """No region configured and a metadata service that never answers: concurrent requests
    share one lookup and all fail within its 1 s budget per step, where they failed at 1, 2,
    ... N s, each waiting for the one before to give up and then looking up again."""
    imds = fake_endpoint(lambda req: SILENT)
    s = service(env={"AWS_EC2_METADATA_DISABLED": None, "AWS_EC2_METADATA_SERVICE_ENDPOINT": imds.url,
                     "AWS_REGION": None})
    took = post_concurrently(s, [unique_name() for _ in range(6)])
    assert [a for _, a in took] == [{"mysql": True, "mongodb": True, "s3": False, "dynamodb": False}] * 6
    assert max(t for t, _ in took) < 3.5, sorted(t for t, _ in took)
    assert errors(s.log().splitlines(), S3_ERROR)[0].startswith("You must specify a region.")


# --- credential_process ----------------------------------------------------------------------

def test_credential_process_gets_only_its_pipes_and_default_signals(service, s3, dynamodb, proxy_keys, tmp_path,
                                                                    unique_name):
    # The helper records what it was given, and leaves a process behind that outlives the
    # service (as a helper that hangs would): it must hold neither the port nor a connection.
    pair = new_pair("PROC")
    proxy_keys.set("process", [pair])
    home = tmp_path / "home"
    (home / ".aws").mkdir(parents=True)
    helper = tmp_path / "get-creds"
    helper.write_text(f"""#!/bin/bash
ls -l /proc/$$/fd > {tmp_path}/fds
grep -E '^Sig(Blk|Ign):' /proc/self/status > {tmp_path}/signals
sleep 30 </dev/null >/dev/null 2>&1 &
echo $! > {tmp_path}/left-behind
echo '{{"Version": 1, "AccessKeyId": "{pair[0]}", "SecretAccessKey": "{pair[1]}", "SessionToken": "{pair[2]}"}}'
""")
    helper.chmod(0o755)
    (home / ".aws" / "config").write_text(f"[default]\ncredential_process = {helper}\n")
    s = service(env=NO_STATIC_KEYS, cwd=home)
    try:
        assert_all_written(s, s3, dynamodb, unique_name())
        fds = dict((left.split()[-1], target) for left, target in
                   (line.split(" -> ", 1) for line in (tmp_path / "fds").read_text().splitlines() if " -> " in line))
        fds = {fd: target for fd, target in fds.items() if target != str(helper)}  # the shell's script
        assert fds.keys() == {"0", "1", "2"}, fds
        assert fds["0"] == "/dev/null" and fds["1"].startswith("pipe:") and fds["2"].startswith("pipe:"), fds
        # Masks of signals 1-64, bit N-1 for signal N. glibc's own signals 32 and 33 are ignored
        # in every child of posix_spawn; the standard ones must all be at their defaults.
        masks = dict(line.split(":\t") for line in (tmp_path / "signals").read_text().splitlines())
        assert int(masks["SigBlk"], 16) == 0, masks
        assert int(masks["SigIgn"], 16) & 0x7fffffff == 0, masks
        assert s.stop() == 0
        with pytest.raises(OSError):
            socket.create_connection(("127.0.0.1", 8080), timeout=0.5).close()
    finally:
        os.kill(int((tmp_path / "left-behind").read_text()), signal.SIGKILL)


def test_a_hung_credential_process_holds_up_neither_a_request_nor_the_exit(service, tmp_path, unique_name):
    # The fetch runs on a thread of its own: a request waits for it up to its bound, and the
    # service, stopped while the process still hangs, exits without waiting for it.
    home = tmp_path / "home"
    (home / ".aws").mkdir(parents=True)
    helper = tmp_path / "hang"
    helper.write_text(f"#!/bin/bash\necho $$ > {tmp_path}/hung\nexec sleep 120 </dev/null >/dev/null 2>&1\n")
    helper.chmod(0o755)
    (home / ".aws" / "config").write_text(f"[default]\ncredential_process = {helper}\n")
    s = service(env=NO_STATIC_KEYS, cwd=home)
    try:
        answer, lines = post_and_log(s, unique_name())
        assert answer == {"mysql": True, "mongodb": True, "s3": False, "dynamodb": False}
        timed_out = "Error when retrieving credentials from custom-process: no answer within 1 s"
        assert errors(lines, S3_ERROR) == [timed_out] and errors(lines, DYNAMODB_ERROR) == [timed_out], lines
        assert (tmp_path / "hung").exists()
        os.kill(int((tmp_path / "hung").read_text()), 0)  # still hanging
        assert s.stop(timeout=10) == 0
    finally:
        if (tmp_path / "hung").exists():
            with contextlib.suppress(ProcessLookupError):  # ended already at its deadline
                os.kill(int((tmp_path / "hung").read_text()), signal.SIGKILL)


PROCESS_DEADLINE_TEXT = ("Error when retrieving credentials from custom-process: it did not exit within 5 s; its "
                         "process group was killed")


def process_group_gone(pgid):
    try:
        os.killpg(pgid, 0)
    except ProcessLookupError:
        return True
    return False


@pytest.mark.parametrize("case", ["prints, exits and leaves a child holding its stdout", "hangs once, then works"])
def test_a_credential_process_that_misbehaves_once_costs_seconds(service, s3, dynamodb, proxy_keys, tmp_path,
                                                                 unique_name, case):
    # The helper's exit ends the read, whatever it left holding its pipes; a helper that does
    # not exit is killed with its process group at the deadline (5 s), that fetch fails, and
    # the next request runs the helper again.
    pair = new_pair("PROC")
    proxy_keys.set("process", [pair])
    home = tmp_path / "home"
    (home / ".aws").mkdir(parents=True)
    creds = (f"""echo '{{"Version": 1, "AccessKeyId": "{pair[0]}", "SecretAccessKey": "{pair[1]}", """
             f""""SessionToken": "{pair[2]}"}}'""")
    misbehaviour = {
        "prints, exits and leaves a child holding its stdout":
            f"sleep 60 & echo $! > {tmp_path}/left-behind\n{creds}\n",
        "hangs once, then works":
            f"if [ ! -e {tmp_path}/hung ]; then\n  echo $$ > {tmp_path}/hung\n  sleep 60 &\n  exec sleep 60\nfi\n"
            f"{creds}\n",
    }[case]
    helper = tmp_path / "get-creds"
    helper.write_text("#!/bin/bash\n" + misbehaviour)
    helper.chmod(0o755)
    (home / ".aws" / "config").write_text(f"[default]\ncredential_process = {helper}\n")
    s = service(env=NO_STATIC_KEYS, cwd=home)
    try:
        started = time.monotonic()
        if case.startswith("prints"):
            assert_all_written(s, s3, dynamodb, unique_name())  # the first request takes what it printed
            assert time.monotonic() - started < 3
            os.kill(int((tmp_path / "left-behind").read_text()), 0)  # what it started is its own business
        else:
            answer, lines = post_and_log(s, unique_name())
            assert answer == {"mysql": True, "mongodb": True, "s3": False, "dynamodb": False}, lines
            while True:
                name = unique_name()
                answer, lines = post_and_log(s, name)
                if answer["s3"] and answer["dynamodb"]:
                    break
                assert time.monotonic() - started < 10, "the hung helper still holds up every fetch"
            assert 5 <= time.monotonic() - started
            assert answer == {"mysql": True, "mongodb": True, "s3": True, "dynamodb": True}, lines
            assert_stored(s3, dynamodb, name)
            assert PROCESS_DEADLINE_TEXT in errors(s.log().splitlines(), S3_ERROR)
            # Its group, the child it started included, is gone (once its orphan is reaped).
            wait_until(lambda: process_group_gone(int((tmp_path / "hung").read_text())))
    finally:
        for left in ("left-behind", "hung"):
            if (tmp_path / left).exists():
                pid = int((tmp_path / left).read_text())
                with contextlib.suppress(ProcessLookupError):
                    if os.getpgid(pid) == pid:  # a group of its own: it and what it started
                        os.killpg(pid, signal.SIGKILL)
                    else:
                        os.kill(pid, signal.SIGKILL)


# --- sources that quote what they were sent or hand out ------------------------------------


def echoing_container(fake_endpoint, tmp_path):
    token = "agent-" + secrets.token_urlsafe(24)
    (tmp_path / "agent-token").write_text(token)
    agent = fake_endpoint(lambda req: (499, "", "Token " + req.headers.get("authorization", "") + " is odd"))
    env = {"AWS_CONTAINER_CREDENTIALS_FULL_URI": agent.url + "/creds",
           "AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE": str(tmp_path / "agent-token")}
    return env, [token], "Error when retrieving credentials from container-role: HTTP 499 Token **** is odd"


def echoing_sts(fake_endpoint, tmp_path, encode=lambda token: token):
    """STS quoting the identity token it was sent, as encode(token) reads once the XML is decoded."""
    jwt = "eyJhbGciOiJSUzI1NiJ9." + secrets.token_urlsafe(40)
    (tmp_path / "token").write_text(jwt + "\n")

    def answer(req):
        sent = urllib.parse.parse_qs(req.body.decode())["WebIdentityToken"][0]
        return 400, ("<ErrorResponse><Error><Code>InvalidIdentityToken</Code><Message>Token " +
                     html.escape(encode(sent), quote=False) + " is not valid</Message></Error></ErrorResponse>")

    sts = fake_endpoint(answer)
    env = {"AWS_WEB_IDENTITY_TOKEN_FILE": str(tmp_path / "token"), "AWS_ROLE_ARN": ROLE_ARN,
           "AWS_ROLE_SESSION_NAME": "unicorn-pod", "AWS_ENDPOINT_URL_STS": sts.url}
    return env, [jwt], ("Error when retrieving credentials from assume-role-with-web-identity: An error occurred "
                        "(InvalidIdentityToken) when calling the AssumeRoleWithWebIdentity operation: Token **** is "
                        "not valid")


def echoing_imds(fake_endpoint, tmp_path, proxy_keys):
    issued = []

    def document(pair, session_token):
        return 200, json.dumps({"Code": f"Failed:{pair[1]}:{pair[2]}:{session_token}", "AccessKeyId": pair[0],
                                "SecretAccessKey": pair[1], "Token": pair[2]})

    imds = fake_imds(fake_endpoint, proxy_keys, issued, document=document)
    env = metadata_env(imds.url)
    # What must not be logged is known only once the fake has answered.
    return env, lambda: [*imds.session_tokens, *(v for p in issued for v in p[1:])], (
        "Unable to locate credentials (tried: environment, web identity, profile default, container, instance "
        "metadata: the credentials answer reports Failed:****:****:**** instead of Success)")


def references_wrapped(token):
    """Each character that is not a letter or digit as a character reference, and the whole
    wrapped at 20 columns."""
    text = "".join(c if c.isalnum() else f"&#{ord(c)};" for c in token)
    return "\n".join(text[i:i + 20] for i in range(0, len(text), 20))


@pytest.mark.parametrize("source", ["container", "web identity", "web identity, encoded", "instance metadata"])
def test_sources_quoting_their_tokens_never_reach_the_log(service, fake_endpoint, proxy_keys, tmp_path, unique_name,
                                                          source):
    if source == "container":
        env, hidden, text = echoing_container(fake_endpoint, tmp_path)
    elif source == "web identity":
        env, hidden, text = echoing_sts(fake_endpoint, tmp_path)
    elif source == "web identity, encoded":
        env, hidden, text = echoing_sts(fake_endpoint, tmp_path, references_wrapped)
    else:
        env, hidden, text = echoing_imds(fake_endpoint, tmp_path, proxy_keys)
    s = service(env={**NO_STATIC_KEYS, **env})
    result, lines = post_and_log(s, unique_name())
    assert result == {"mysql": True, "mongodb": True, "s3": False, "dynamodb": False}
    assert errors(lines, S3_ERROR) == [text]
    assert errors(lines, DYNAMODB_ERROR) == [text]
    values = hidden() if callable(hidden) else hidden
    assert values
    assert_not_in_log(s, *values)
