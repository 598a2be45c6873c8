"""The cloud steps and the document store over TLS with a private CA made at test time
(scripts/backends.sh start rgw tls): S3 on the RADOS Gateway's own TLS listener, DynamoDB and
the MongoDB-wire server behind stunnel. The CA comes from AWS_CA_BUNDLE or the profile's
ca_bundle (cloud steps) and from tlsCAFile in the connection string (document store). Without
the CA, with a certificate for another host name and with an expired one, each step fails
quickly with the TLS reason in its error line; a server that does not speak TLS costs at most
the connect time-out. Pooled connections are kept: stunnel logs one accepted connection and
one negotiated session per connection the service opens.
"""

import json
import re
import socket
import time
from pathlib import Path

import pytest

from conftest import base_config, errors, post_and_log, private_hosts_launcher
from test_real_s3 import wait_for_access_line

S3_ERROR = "Failed to upload to S3: "
DYNAMODB_ERROR = "Failed to insert to dynamodb: "
MONGO_ERROR = "Failed to insert to mongodb: "
ALL_TRUE = {"mysql": True, "mongodb": True, "s3": True, "dynamodb": True}
README = Path(__file__).resolve().parents[2] / "README.md"


def readme_example(real_engines):
    """The AWS config file and the docdb URI of README's TLS example, with its host names, ports
    and CA path replaced by the local ones."""
    text = README.read_text(encoding="utf-8")
    section = text[text.index("**Example: an S3 engine of your own"):]
    ini = re.search(r"```ini\n(.*?)```", section, re.S).group(1)
    uri = json.loads("{" + re.search(r"```json\n(.*?)\n```", section, re.S).group(1) + "}")["docdb"]["uri"]
    local = {
        "/etc/unicorn/private-ca.pem": str(real_engines.ca),
        "https://s3.example.internal": "https://s3.test:7443",
        "https://dynamodb.example.internal": real_engines.tls_dynamodb,
        "docdb.example.internal:27017": "%s:%d" % real_engines.tls_mongo,
    }
    for theirs, ours in local.items():
        assert theirs in ini + uri, theirs
        ini, uri = ini.replace(theirs, ours), uri.replace(theirs, ours)
    return ini, uri + "&serverSelectionTimeoutMS=2000"


def docdb_uri(host, port, ca=None, timeout_ms=500):
    ca_part = f"&tlsCAFile={ca}" if ca else ""
    return f"mongodb://{host}:{port}/?tls=true{ca_part}&serverSelectionTimeoutMS={timeout_ms}"


@pytest.fixture
def tls_service(backends, real_engines, service, proxy_keys, tmp_path):
    """tls_service(s3=URL, dynamodb=URL, docdb=URI, env=None, launcher=()): the service with the
    gateway user's keys (also accepted by the DynamoDB proxy) and the given endpoints."""
    proxy_keys.set("rgw", [(real_engines.key_id, real_engines.secret)])

    def start(s3, dynamodb, docdb, env=None, launcher=()):
        config = base_config(backends)
        config["docdb"]["uri"] = docdb
        full_env = {"AWS_ACCESS_KEY_ID": real_engines.key_id, "AWS_SECRET_ACCESS_KEY": real_engines.secret,
                    "AWS_ENDPOINT_URL_S3": s3, "AWS_ENDPOINT_URL_DYNAMODB": dynamodb, **(env or {})}
        return service(config=config, env=full_env, launcher=launcher)

    return start


# AWS_CA_BUNDLE, a profile's ca_bundle, and README's example as it stands (the CA in the
# profile, endpoints from a services section, virtual-hosted addressing on a host name).
@pytest.mark.parametrize("ca_from", ["AWS_CA_BUNDLE", "profile ca_bundle", "README example"])
def test_all_four_stores_over_tls_with_the_private_ca(tls_service, real_engines, mongo, dynamodb, tmp_path,
                                                      unique_name, ca_from):
    aws_config = tmp_path / "aws-config"
    env = {"AWS_CONFIG_FILE": str(aws_config)}
    endpoints = {"s3": real_engines.rgw_https, "dynamodb": real_engines.tls_dynamodb,
                 "docdb": docdb_uri(*real_engines.tls_mongo, ca=real_engines.ca, timeout_ms=2000)}
    launcher = ()
    if ca_from == "AWS_CA_BUNDLE":
        aws_config.write_text("")
        env["AWS_CA_BUNDLE"] = str(real_engines.ca)
    elif ca_from == "profile ca_bundle":
        aws_config.write_text(f"[default]\nca_bundle = {real_engines.ca}\n")
    else:
        ini, endpoints["docdb"] = readme_example(real_engines)
        aws_config.write_text(ini)
        endpoints["s3"] = endpoints["dynamodb"] = None  # from the services section
        env["AWS_REGION"] = None
        launcher = private_hosts_launcher(tmp_path)
    s = tls_service(s3=endpoints["s3"], dynamodb=endpoints["dynamodb"], docdb=endpoints["docdb"], env=env,
                    launcher=launcher)
    prefix = unique_name()
    name = prefix + " Zürich 🦄"
    answer, lines = post_and_log(s, name)
    assert answer == ALL_TRUE, lines
    if ca_from == "README example":  # the bucket in the host name, not in the path
        wait_for_access_line(real_engines.rgw_log, rf'"PUT /{prefix}[^ "]*\.txt HTTP/1\.1" 200 ')
    assert real_engines.s3().get_object(Bucket="unicorns", Key=name + ".txt")["Body"].read() == name.encode()
    assert dynamodb.get_item(TableName="unicorns", Key={"name": {"S": name}})["Item"] == {"name": {"S": name}}
    assert mongo.test.unicorns.count_documents({"name": name}) == 1


# libcurl's texts (S3, DynamoDB), then libmongoc's (document store).
@pytest.mark.parametrize("case,reason", [
    ("no CA", r"unable to get local issuer certificate"),
    ("another host name",
     r"no alternative certificate subject name matches target host name '127\.0\.0\.1'|IP address mismatch"),
    ("expired", r"certificate has expired"),
], ids=["no CA", "another host name", "expired"])
def test_untrusted_certificate_fails_fast_with_the_tls_reason(tls_service, real_engines, unique_name, case,
                                                             reason):
    if case == "no CA":
        endpoints = (real_engines.rgw_https, real_engines.tls_dynamodb, real_engines.tls_mongo)
        env, ca = {}, None
    else:
        url = real_engines.other_host_tls if case == "another host name" else real_engines.expired_tls
        endpoints = (url, url, ("127.0.0.1", int(url.rsplit(":", 1)[1])))
        env, ca = {"AWS_CA_BUNDLE": str(real_engines.ca)}, real_engines.ca
    s = tls_service(s3=endpoints[0], dynamodb=endpoints[1], docdb=docdb_uri(*endpoints[2], ca=ca), env=env)
    t0 = time.monotonic()
    answer, lines = post_and_log(s, unique_name())
    took = time.monotonic() - t0
    assert answer == {"mysql": True, "mongodb": False, "s3": False, "dynamodb": False}, lines
    # The document store gives up after its server selection time-out (500 ms here).
    assert took < 2.5, took
    for prefix in (S3_ERROR, DYNAMODB_ERROR, MONGO_ERROR):
        [text] = errors(lines, prefix)
        assert re.search(reason, text), (prefix, text)


def handshakes(log_text):
    """{service: (accepted connections, new TLS sessions)} from stunnel's log lines."""
    service_of = {}
    counts = {}
    for m in re.finditer(r"LOG\d\[(\d+)\]: (?:Service \[(\w+)\] accepted connection|(TLS accepted: new session))",
                         log_text):
        conn, service, new_session = m.groups()
        if service:
            service_of[conn] = service
            accepted, sessions = counts.get(service, (0, 0))
            counts[service] = (accepted + 1, sessions)
        elif conn in service_of:
            accepted, sessions = counts[service_of[conn]]
            counts[service_of[conn]] = (accepted, sessions + 1)
    return counts


def test_one_handshake_per_pooled_connection(tls_service, real_engines, unique_name):
    s = tls_service(s3=real_engines.tls_s3, dynamodb=real_engines.tls_dynamodb,
                    docdb=docdb_uri(*real_engines.tls_mongo, ca=real_engines.ca, timeout_ms=2000),
                    env={"AWS_CA_BUNDLE": str(real_engines.ca)})
    start = len(real_engines.stunnel_log.read_text(encoding="utf-8", errors="replace"))
    for _ in range(50):
        assert s.post(unique_name()).json() == ALL_TRUE
    s.stop()
    counts = handshakes(real_engines.stunnel_log.read_text(encoding="utf-8", errors="replace")[start:])
    assert counts["s3"] == (1, 1), counts
    assert counts["dynamodb"] == (1, 1), counts
    # The driver's pool: its server monitor, its round-trip-time monitor and one connection
    # for the inserts.
    assert counts["mongo"] == (3, 3), counts


@pytest.fixture
def silent_listener():
    """A port that completes TCP connections (the kernel's backlog) and never says a word."""
    sock = socket.socket()
    sock.bind(("127.0.0.1", 0))
    sock.listen(16)
    yield sock.getsockname()[1]
    sock.close()


# A plain HTTP server fails the handshake at once; a silent one takes the 1 s connect time-out
# (TCP and TLS) per cloud step and the server selection time-out for the document store.
@pytest.mark.parametrize("case", ["plain HTTP server", "silent server"])
def test_tls_to_a_server_that_does_not_speak_it_fails_in_bounded_time(tls_service, real_engines, unique_name,
                                                                     silent_listener, case):
    port = 7480 if case == "plain HTTP server" else silent_listener
    url = f"https://127.0.0.1:{port}"
    s = tls_service(s3=url, dynamodb=url, docdb=docdb_uri("127.0.0.1", port, ca=real_engines.ca),
                    env={"AWS_CA_BUNDLE": str(real_engines.ca)})
    t0 = time.monotonic()
    answer, lines = post_and_log(s, unique_name())
    took = time.monotonic() - t0
    assert answer == {"mysql": True, "mongodb": False, "s3": False, "dynamodb": False}, lines
    [s3_text], [ddb_text], [mongo_text] = (errors(lines, p) for p in (S3_ERROR, DYNAMODB_ERROR, MONGO_ERROR))
    if case == "plain HTTP server":
        assert took < 1.5, took
        for text in (s3_text, ddb_text, mongo_text):
            assert "wrong version number" in text, text
    else:
        assert took < 3.5, took
        assert s3_text.startswith(f'Connect timeout on endpoint URL: "{url}/unicorns/'), s3_text
        assert ddb_text == f'Connect timeout on endpoint URL: "{url}/"'
        assert mongo_text.startswith("No suitable servers found")
