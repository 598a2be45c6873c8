"""The S3 step against a real S3 engine: the RADOS Gateway of a one-host Ceph cluster
(`scripts/backends.sh start rgw`), in both addressing styles:

- path-style on the IP endpoint http://127.0.0.1:7480 (ENDPOINT/BUCKET/KEY);
- virtual-hosted on the host-name endpoint http://s3.test:7480 (BUCKET.s3.test/KEY), the
  service resolving the names through a test hosts file in a mount namespace of its own.

The objects are read back with boto3, path-style on the IP endpoint. The emulator tests
(test_s3.py) cover the rest of the S3 step quickly; these prove that signing, key encoding and
error parsing hold against an engine that checks signatures itself and answers errors the way a
real one does (an empty <Message>). DynamoDB stays on the emulator behind its verifying proxy,
which is told the gateway user's key pair.
"""

import re
import time

import pytest
from botocore.exceptions import ClientError

from conftest import base_config, errors, post_and_log, private_hosts_launcher
from test_s3 import NAMES

S3_ERROR = "Failed to upload to S3: "
BUCKET = "unicorns"
STYLES = ("path", "virtual")


@pytest.fixture(scope="module")
def rgw_s3(real_engines):
    return real_engines.s3()


@pytest.fixture
def rgw_service(backends, real_engines, service, proxy_keys, tmp_path):
    """rgw_service(style, config=None, env=None): the service with the gateway as its S3 endpoint
    and the gateway user's keys (also accepted by the DynamoDB proxy)."""
    proxy_keys.set("rgw", [(real_engines.key_id, real_engines.secret)])

    def start(style, config=None, env=None):
        full_env = {"AWS_ACCESS_KEY_ID": real_engines.key_id, "AWS_SECRET_ACCESS_KEY": real_engines.secret}
        launcher = ()
        if style == "path":
            full_env["AWS_ENDPOINT_URL_S3"] = real_engines.rgw_http
        else:
            aws_config = tmp_path / "aws-config"
            aws_config.write_text("[default]\ns3 =\n  addressing_style = virtual\n")
            full_env["AWS_CONFIG_FILE"] = str(aws_config)
            full_env["AWS_ENDPOINT_URL_S3"] = "http://s3.test:7480"
            launcher = private_hosts_launcher(tmp_path)
        full_env.update(env or {})
        return service(config=config, env=full_env, launcher=launcher)

    return start


def object_bytes(s3, key):
    return s3.get_object(Bucket=BUCKET, Key=key)["Body"].read()


def keys_with_prefix(s3, prefix):
    return [o["Key"] for o in s3.list_objects_v2(Bucket=BUCKET, Prefix=prefix).get("Contents", [])]


def wait_for_access_line(log_path, pattern, timeout=5):
    """The gateway writes one access line per request ("beast: ... "PUT /KEY HTTP/1.1" 200 ..."),
    a moment after answering."""
    deadline = time.monotonic() + timeout
    while True:
        text = log_path.read_text(encoding="utf-8", errors="replace")
        match = re.search(pattern, text)
        if match:
            return match
        assert time.monotonic() < deadline, f"no {pattern!r} in {log_path}"
        time.sleep(0.05)


@pytest.mark.parametrize("style", STYLES)
@pytest.mark.parametrize("text", [t for _, t in NAMES], ids=[n for n, _ in NAMES])
def test_awkward_names_read_back_byte_exact(rgw_service, rgw_s3, unique_name, style, text):
    s = rgw_service(style)
    name = unique_name() + text
    answer, lines = post_and_log(s, name)
    assert answer == {"mysql": True, "mongodb": True, "s3": True, "dynamodb": True}, lines
    assert object_bytes(rgw_s3, name + ".txt") == name.encode("utf-8")


@pytest.mark.parametrize("style,request_path", [("path", "/unicorns/{}.txt"), ("virtual", "/{}.txt")])
def test_addressing_style_is_what_the_gateway_sees(rgw_service, real_engines, unique_name, style, request_path):
    s = rgw_service(style)
    name = unique_name()
    answer, _ = post_and_log(s, name)
    assert answer["s3"] is True
    wait_for_access_line(real_engines.rgw_log, re.escape(f'"PUT {request_path.format(name)} HTTP/1.1" 200 '))


@pytest.mark.parametrize("style", STYLES)
def test_empty_name_is_object_dot_txt(rgw_service, rgw_s3, style):
    s = rgw_service(style)
    answer, lines = post_and_log(s, "")
    assert answer["s3"] is True, lines
    assert object_bytes(rgw_s3, ".txt") == b""


@pytest.mark.parametrize("style", STYLES)
@pytest.mark.parametrize("suffix", ["/slash", "/", "\x00nul"], ids=["slash", "only slash", "NUL"])
def test_refused_names_upload_nothing(rgw_service, rgw_s3, unique_name, style, suffix):
    s = rgw_service(style)
    name = unique_name() + suffix
    answer, lines = post_and_log(s, name)
    assert answer == {"mysql": True, "mongodb": True, "s3": False, "dynamodb": True}
    assert len(errors(lines, S3_ERROR)) == 1
    assert keys_with_prefix(rgw_s3, name.split("/")[0].split("\x00")[0]) == []


# The gateway answers errors with an empty <Message>: the text names the code and the HTTP reason.
@pytest.mark.parametrize("style", STYLES)
@pytest.mark.parametrize("case,expected", [
    ("wrong secret", "An error occurred (SignatureDoesNotMatch) when calling the PutObject operation: Forbidden"),
    ("unknown key", "An error occurred (InvalidAccessKeyId) when calling the PutObject operation: Forbidden"),
    ("missing bucket", "An error occurred (NoSuchBucket) when calling the PutObject operation: Not Found"),
])
def test_refusals_name_the_code(backends, rgw_service, rgw_s3, unique_name, style, case, expected):
    env, config = {}, None
    if case == "wrong secret":
        env = {"AWS_SECRET_ACCESS_KEY": "not-the-real-secret"}
    elif case == "unknown key":
        env = {"AWS_ACCESS_KEY_ID": "AKIDUNKNOWNUNKNOWN00"}
    else:
        config = base_config(backends)
        config["s3"]["bucket"] = "no-such-bucket"
    s = rgw_service(style, config=config, env=env)
    name = unique_name()
    answer, lines = post_and_log(s, name)
    assert answer["s3"] is False
    assert errors(lines, S3_ERROR) == [expected]
    assert keys_with_prefix(rgw_s3, name) == []
    s.stop()
    assert "not-the-real-secret" not in s.log()
    with pytest.raises(ClientError):  # nothing made the missing bucket
        rgw_s3.head_bucket(Bucket="no-such-bucket")


def test_virtual_hosted_bucket_whose_host_does_not_resolve(backends, rgw_service, unique_name):
    config = base_config(backends)
    config["s3"]["bucket"] = "unlisted-bucket"
    s = rgw_service("virtual", config=config)
    name = unique_name()
    answer, lines = post_and_log(s, name)
    assert answer == {"mysql": True, "mongodb": True, "s3": False, "dynamodb": True}
    [text] = errors(lines, S3_ERROR)
    assert text.startswith(f'Could not connect to the endpoint URL: "http://unlisted-bucket.s3.test:7480/{name}.txt" ('), text
    assert "unlisted-bucket.s3.test" in text.split("(", 1)[1]
