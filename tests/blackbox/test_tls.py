"""The cloud steps and the document store over TLS with a private CA made at test time
(scripts/backends.sh start rgw tls): S3 on the RADOS Gateway's own TLS listener, DynamoDB and
the MongoDB-wire server behind stunnel. The CA comes from AWS_CA_BUNDLE or the profile's
ca_bundle (cloud steps) and from tlsCAFile in the connection string (document store). Without
the CA, with a certificate for another host name and with an expired one, each step fails
quickly with the TLS reason in its error line. Pooled connections are kept: stunnel logs one
accepted connection and one negotiated session per connection the service opens.
"""

import re
import time

import pytest

from conftest import base_config, errors, post_and_log, private_hosts_launcher

S3_ERROR = "Failed to upload to S3: "
DYNAMODB_ERROR = "Failed to insert to dynamodb: "
MONGO_ERROR = "Failed to insert to mongodb: "
ALL_TRUE = {"mysql": True, "mongodb": True, "s3": True, "dynamodb": True}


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


# The settings README's "Cloud configuration" shows: the CA in the profile (or AWS_CA_BUNDLE),
# virtual-hosted addressing on a host-name endpoint.
@pytest.mark.parametrize("ca_from,style", [
    ("AWS_CA_BUNDLE", "path"),
    ("profile ca_bundle", "path"),
    ("profile ca_bundle", "virtual"),
])
def test_all_four_stores_over_tls_with_the_private_ca(tls_service, real_engines, mongo, dynamodb, tmp_path,
                                                      unique_name, ca_from, style):
    env, launcher = {}, ()
    profile = ""
    if ca_from == "AWS_CA_BUNDLE":
        env["AWS_CA_BUNDLE"] = str(real_engines.ca)
    else:
        profile += f"ca_bundle = {real_engines.ca}\n"
    s3_endpoint = real_engines.rgw_https
    if style == "virtual":
        profile += "s3 =\n  addressing_style = virtual\n"
        s3_endpoint = "https://s3.test:7443"
        launcher = private_hosts_launcher(tmp_path)
    if profile:
        (tmp_path / "aws-config").write_text("[default]\n" + profile)
        env["AWS_CONFIG_FILE"] = str(tmp_path / "aws-config")
    s = tls_service(s3=s3_endpoint, dynamodb=real_engines.tls_dynamodb,
                    docdb=docdb_uri(*real_engines.tls_mongo, ca=real_engines.ca, timeout_ms=2000),
                    env=env, launcher=launcher)
    name = unique_name() + " Zürich 🦄"
    answer, lines = post_and_log(s, name)
    assert answer == ALL_TRUE, lines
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
