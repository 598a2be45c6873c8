"""The DynamoDB step, checked with boto3 straight against dynalite: one PutItem of
{"name": {"S": NAME}} per recording into table `unicorns`, through the proxy that verifies
every signature with botocore, and the error texts of refusals, missing tables, unreachable
and silent endpoints."""

import threading
import time

import pytest

from conftest import base_config, errors, post_and_log

DYNAMODB_ERROR = "Failed to insert to dynamodb: "
TABLE = "unicorns"


def item(dynamodb, name, table=TABLE):
    return dynamodb.get_item(TableName=table, Key={"name": {"S": name}}, ConsistentRead=True).get("Item")


NAMES = [
    ("plain", ""),
    ("NUL inside", "nul\x00inside\x00"),
    ("quotes and backslashes", 'say "neigh" \\ \\" \\u0000'),
    ("JSON-looking", '", "Item": {"name": {"N": "1"}}'),
    ("control characters", "tab\tnew\nline\rbell\x07esc\x1b"),
    ("reserved characters", "+ % ~ * ' ( ) = & ? /"),
    ("non-ASCII and emoji", "Zürich 日本語 🦄 𝔲 e\u0301"),
]


@pytest.mark.parametrize("text", [t for _, t in NAMES], ids=[n for n, _ in NAMES])
def test_item_holds_exactly_the_name(service, dynamodb, unique_name, text):
    s = service()
    name = unique_name() + text
    answer, lines = post_and_log(s, name)
    assert answer["dynamodb"] is True, lines
    assert errors(lines, DYNAMODB_ERROR) == []
    assert item(dynamodb, name) == {"name": {"S": name}}


def test_empty_name_is_refused_by_the_table(service):
    # An empty string cannot be a key value; the service's answer says so, the step fails.
    s = service()
    answer, lines = post_and_log(s, "")
    assert answer["dynamodb"] is False
    [text] = errors(lines, DYNAMODB_ERROR)
    assert text.startswith("An error occurred (ValidationException) when calling the PutItem operation: ")


def test_same_name_twice_is_one_item(service, dynamodb, unique_name):
    s = service()
    name = unique_name()
    assert s.post(name).json()["dynamodb"] is True
    assert s.post(name).json()["dynamodb"] is True
    found = dynamodb.scan(TableName=TABLE, FilterExpression="begins_with(#n, :p)",
                          ExpressionAttributeNames={"#n": "name"},
                          ExpressionAttributeValues={":p": {"S": name}})["Items"]
    assert found == [{"name": {"S": name}}]


@pytest.mark.parametrize("table,expected", [
    ("no_such_table", "An error occurred (ResourceNotFoundException) when calling the PutItem operation: "
                      "Requested resource not found"),
    ("unicorns_by_id", "An error occurred (ValidationException) when calling the PutItem operation: "
                       "One or more parameter values were invalid: Missing the key id in the item"),
], ids=["missing table", "other key schema"])
def test_table_errors_are_the_service_text(backends, service, dynamodb, unique_name, table, expected):
    cfg = base_config(backends)
    cfg["dynamodb"]["table"] = table
    s = service(config=cfg)
    name = unique_name()
    answer, lines = post_and_log(s, name)
    assert answer["dynamodb"] is False
    assert answer["s3"] is True
    assert errors(lines, DYNAMODB_ERROR) == [expected]


def test_endpoint_down_is_could_not_connect(backends, service, unique_name):
    s = service()
    backends.stop("dynamodbproxy")
    t0 = time.monotonic()
    answer, lines = post_and_log(s, unique_name())
    assert time.monotonic() - t0 < 3
    assert answer == {"mysql": True, "mongodb": True, "s3": True, "dynamodb": False}
    [text] = errors(lines, DYNAMODB_ERROR)
    assert text.startswith(f'Could not connect to the endpoint URL: "{backends.endpoint("dynamodbproxy")}/"')


def test_silent_endpoint_is_a_read_timeout_after_about_a_second(backends, service, dynamodb, unique_name):
    s = service()
    assert s.post(unique_name()).json()["dynamodb"] is True
    backends.pause("dynamodbproxy")
    t0 = time.monotonic()
    answer, lines = post_and_log(s, unique_name())
    took = time.monotonic() - t0
    assert 0.9 <= took < 4, took
    assert answer["dynamodb"] is False
    assert errors(lines, DYNAMODB_ERROR) == [f'Read timeout on endpoint URL: "{backends.endpoint("dynamodbproxy")}/"']
    backends.resume("dynamodbproxy")
    name = unique_name()
    assert s.post(name).json()["dynamodb"] is True
    assert item(dynamodb, name) == {"name": {"S": name}}


def test_other_key_pair_is_signed_correctly(backends, service, dynamodb, unique_name):
    secrets = backends.secrets
    s = service(env={"AWS_ACCESS_KEY_ID": secrets["TEST_AWS_ACCESS_KEY_ID"],
                     "AWS_SECRET_ACCESS_KEY": secrets["TEST_AWS_SECRET_ACCESS_KEY"]})
    name = unique_name()
    answer, lines = post_and_log(s, name)
    assert answer["dynamodb"] is True, lines
    assert item(dynamodb, name) == {"name": {"S": name}}
    s.stop()
    assert secrets["TEST_AWS_SECRET_ACCESS_KEY"] not in s.log()


def test_signature_error_quoting_the_session_token_never_logs_it(backends, service, unique_name):
    """A wrong secret with a known session token: the refusal's message ends with the canonical
    request, x-amz-security-token included (as DynamoDB's does). The error line keeps the
    message and drops the canonical request; no credential value reaches the log."""
    secrets = backends.secrets
    token = secrets["TEST_AWS_SESSION_TOKEN"]
    s = service(env={"AWS_ACCESS_KEY_ID": secrets["TEST_AWS_SESSION_ACCESS_KEY_ID"],
                     "AWS_SECRET_ACCESS_KEY": "not-the-session-secret", "AWS_SESSION_TOKEN": token})
    answer, lines = post_and_log(s, unique_name())
    assert answer["dynamodb"] is False
    assert errors(lines, DYNAMODB_ERROR) == [
        "An error occurred (InvalidSignatureException) when calling the PutItem operation: The request signature "
        "we calculated does not match the signature you provided. Check your AWS Secret Access Key and signing "
        "method. Consult the service documentation for details."]
    s.stop()
    log = s.log_path.read_bytes()
    for value in (token, "not-the-session-secret"):
        assert value.encode() not in log


def test_concurrent_recordings_each_put_their_item(service, dynamodb, unique_name):
    s = service()
    names = [unique_name() + suffix for suffix in ("", " 🦄", "\x00", '"') * 5]
    barrier = threading.Barrier(len(names))
    answers = []

    def post(n):
        barrier.wait()
        answers.append(s.post(n).json()["dynamodb"])

    threads = [threading.Thread(target=post, args=(n,)) for n in names]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert answers == [True] * len(names)
    for n in names:
        assert item(dynamodb, n) == {"name": {"S": n}}
