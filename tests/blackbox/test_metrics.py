"""Metrics: the opt-in listener of UNICORN_METRICS_ADDRESS, what /metrics holds (and never
holds), start-up refusing a bad address, and a real Prometheus (Debian's package) scraping
the service while a store fails and the MySQL connection breaks and is re-opened."""

import os
import shutil
import socket
import subprocess
import time
from pathlib import Path

import pytest
import requests
import yaml

from conftest import base_config

ADDRESS_VARIABLE = "UNICORN_METRICS_ADDRESS"
METRICS_HOST, METRICS_PORT = "127.0.0.1", 9464
METRICS_URL = f"http://{METRICS_HOST}:{METRICS_PORT}/metrics"
CONTENT_TYPE = "text/plain; version=0.0.4; charset=utf-8"
PROMETHEUS = shutil.which("prometheus") or "/usr/bin/prometheus"
SCRAPE_INTERVAL = "250ms"
SEEN_TIMEOUT_S = 20


def with_metrics(address=f"{METRICS_HOST}:{METRICS_PORT}"):
    return {ADDRESS_VARIABLE: address}


def samples(text, metric):
    """{label text: value} of METRIC's samples in an exposition."""
    found = {}
    for line in text.splitlines():
        if line.startswith(metric + "{") or line.startswith(metric + " "):
            head, _, value = line.rpartition(" ")
            found[head[len(metric):]] = float(value)
    return found


def listening_ports(pid):
    """TCP ports the process PID listens on (from its socket descriptors and /proc/net/tcp*)."""
    inodes = set()
    for fd in Path(f"/proc/{pid}/fd").iterdir():
        try:
            target = os.readlink(fd)
        except OSError:
            continue
        if target.startswith("socket:["):
            inodes.add(target[len("socket:["):-1])
    ports = set()
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        for line in Path(table).read_text().splitlines()[1:]:
            fields = line.split()
            if fields[3] == "0A" and fields[9] in inodes:  # LISTEN
                ports.add(int(fields[1].rsplit(":", 1)[1], 16))
    return ports


def test_unset_opens_nothing_more_and_8080_has_no_metrics(service):
    s = service(env={ADDRESS_VARIABLE: None})
    assert listening_ports(s.proc.pid) == {8080}
    assert requests.get(f"{s.url}/metrics", timeout=5).status_code == 404


def test_metrics_listener_serves_the_exposition(backends, service, unique_name):
    s = service(env=with_metrics())
    assert listening_ports(s.proc.pid) == {8080, METRICS_PORT}
    name = unique_name("metrics-secret-name")
    assert s.post(name).json() == {"mysql": True, "mongodb": True, "s3": True, "dynamodb": True}
    assert requests.get(f"{s.url}/healthz", timeout=5).status_code == 200
    # The service port never serves metrics, whatever the spelling.
    for target in ("/metrics", "/metrics/", "/metrics?x=1"):
        assert requests.get(f"{s.url}{target}", timeout=5, allow_redirects=False).status_code == 404, target

    r = requests.get(METRICS_URL, timeout=5)
    assert r.status_code == 200
    assert r.headers["Content-Type"] == CONTENT_TYPE
    text = r.text
    for store in ("mysql", "mongodb", "s3", "dynamodb"):
        assert samples(text, "unicorn_store_steps_total")[f'{{outcome="ok",store="{store}"}}'] == 1
        assert samples(text, "unicorn_store_step_duration_seconds_count")[f'{{store="{store}"}}'] == 1
    assert samples(text, "unicorn_http_requests_total")['{code="200",route="/unicorn"}'] == 1
    assert samples(text, "unicorn_http_requests_total")['{code="404",route="other"}'] == 3
    assert samples(text, "unicorn_mysql_connection_up") == {"": 1}
    # The connection held once per recording, for a loopback round trip or so.
    hold = samples(text, "unicorn_mysql_hold_seconds_count")
    assert hold == {"": 1}, hold
    assert 0 < samples(text, "unicorn_mysql_hold_seconds_sum")[""] < 3
    buckets = samples(text, "unicorn_mysql_hold_seconds_bucket")
    assert len(buckets) == 17 and buckets['{le="+Inf"}'] == 1, buckets
    for _ in range(2):
        assert s.post(unique_name("metrics-hold")).json()["mysql"] is True
    assert samples(requests.get(METRICS_URL, timeout=5).text, "unicorn_mysql_hold_seconds_count") == {"": 3}
    assert samples(text, "unicorn_http_requests_in_flight") == {"": 0}
    assert samples(text, "unicorn_http_requests_waiting") == {"": 0}
    (version,) = samples(text, "unicorn_build_info")
    assert version.startswith('{version="') and version != '{version=""}'
    for metric in ("process_cpu_seconds_total", "process_resident_memory_bytes", "process_open_fds",
                   "process_max_fds", "process_start_time_seconds", "process_virtual_memory_bytes"):
        assert samples(text, metric), metric
    assert abs(samples(text, "process_start_time_seconds")[""] - time.time()) < 60
    # No name, key or password.
    for secret in (name, "metrics-secret-name", "S3RVER", backends.mysql_password("unicorn")):
        assert secret not in text, secret
    # The metrics port serves /metrics alone, and scrapes are not counted as requests.
    assert requests.get(f"http://{METRICS_HOST}:{METRICS_PORT}/", timeout=5).status_code == 404
    assert requests.post(METRICS_URL, timeout=5).status_code == 405
    text = requests.get(METRICS_URL, timeout=5).text
    assert not any("/metrics" in labels for labels in samples(text, "unicorn_http_requests_total"))


def _alert_test_series():
    """(metric, {label: value}) of every input series in deploy/prometheus/alerts_test.yml, less
    the labels Prometheus adds (instance, job) and its own series (up)."""
    tests = yaml.safe_load((Path(__file__).resolve().parents[2] / "deploy" / "prometheus" / "alerts_test.yml")
                           .read_text(encoding="utf-8"))["tests"]
    out = set()
    for t in tests:
        for series in t["input_series"]:
            metric, _, labels = series["series"].partition("{")
            pairs = dict(p.split("=", 1) for p in labels.rstrip("}").split(",") if p)
            pairs = {k: v.strip('"') for k, v in pairs.items() if k not in ("instance", "job")}
            if metric != "up":
                out.add((metric, tuple(sorted(pairs.items()))))
    return sorted(out)


def test_alert_tests_use_the_series_the_service_exposes(service, unique_name):
    """The alert rules' test series are the service's own: each one is in /metrics from start-up,
    its counters at 0, except the expiry gauge, there once temporary credentials are cached. A
    name the S3 step refuses counts as refused, not as a store failure."""
    s = service(env=with_metrics())
    text = requests.get(METRICS_URL, timeout=5).text
    wanted = _alert_test_series()
    assert wanted
    for metric, labels in wanted:
        label_text = "{" + ",".join(f'{k}="{v}"' for k, v in labels) + "}" if labels else ""
        found = samples(text, metric)
        if metric == "unicorn_credentials_expiry_seconds":
            continue  # no temporary credentials here (static keys)
        assert label_text in found, (metric, label_text, sorted(found))
        if metric.endswith("_total"):
            assert found[label_text] == 0, (metric, label_text)
    assert s.post(unique_name("refused") + "/x").json()["s3"] is False
    steps = samples(requests.get(METRICS_URL, timeout=5).text, "unicorn_store_steps_total")
    assert steps['{outcome="refused",store="s3"}'] == 1
    assert steps['{outcome="failed",store="s3"}'] == 0


def test_ipv6_loopback_address(service):
    s = service(env=with_metrics(f"[::1]:{METRICS_PORT}"))
    r = requests.get(f"http://[::1]:{METRICS_PORT}/metrics", timeout=5)
    assert r.status_code == 200 and "unicorn_build_info" in r.text
    assert s.proc.poll() is None


BAD_ADDRESSES = [
    ("empty", "", "empty"),
    ("no port", "127.0.0.1", "no port"),
    ("port only", "9464", "no port"),
    ("port 0", "127.0.0.1:0", "port 0 is not from 1 to 65535"),
    ("port too large", "127.0.0.1:65536", "port 65536 is not from 1 to 65535"),
    ("port not a number", "127.0.0.1:http", "is not a number"),
    ("the service's own port", "0.0.0.0:8080", "port 8080 is the service's own HTTP port"),
    ("a host name", "localhost:9464", "is not an IP address"),
    ("bad address", "127.0.0.300:9464", "is not an IP address"),
    ("IPv6 without brackets", "::1:9464", "must be in brackets"),
    ("a URL", "http://127.0.0.1:9464/metrics", "expected IPv4:PORT"),
    ("not a local address", "192.0.2.1:9464", "Cannot assign requested address"),
]


@pytest.mark.parametrize("value,message", [c[1:] for c in BAD_ADDRESSES], ids=[c[0] for c in BAD_ADDRESSES])
def test_bad_address_refuses_start_up(service, value, message):
    rc, out = service(env=with_metrics(value), expect_fail=True)
    assert rc == 1, out
    assert ADDRESS_VARIABLE in out and message in out, out
    assert "Listening on" not in out, out


def test_port_in_use_refuses_start_up(service):
    with socket.socket() as taken:
        taken.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        taken.bind((METRICS_HOST, METRICS_PORT))
        taken.listen()
        rc, out = service(env=with_metrics(), expect_fail=True)
    assert rc == 1, out
    assert f"Cannot listen on {METRICS_HOST}:{METRICS_PORT} ({ADDRESS_VARIABLE}): Address already in use" in out, out
    assert "Listening on" not in out, out


# ---- a real Prometheus


@pytest.fixture
def prometheus(tmp_path):
    """Debian's Prometheus on loopback, scraping the metrics listener every 250 ms, with its
    storage in the test's temporary directory. Yields query(expr) -> {labels text: value}."""
    if not os.path.exists(PROMETHEUS):
        pytest.skip("Debian's prometheus binary is not installed (apt-get install prometheus)")
    with socket.socket() as s:  # a free port for its web API
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    config = tmp_path / "prometheus.yml"
    config.write_text(
        "global:\n"
        f"  scrape_interval: {SCRAPE_INTERVAL}\n"
        f"  scrape_timeout: {SCRAPE_INTERVAL}\n"
        "scrape_configs:\n"
        "  - job_name: unicorn-service\n"
        "    static_configs:\n"
        f"      - targets: ['{METRICS_HOST}:{METRICS_PORT}']\n", encoding="utf-8")
    log = open(tmp_path / "prometheus.log", "wb")
    proc = subprocess.Popen(
        [PROMETHEUS, f"--config.file={config}", f"--storage.tsdb.path={tmp_path / 'data'}",
         f"--web.listen-address=127.0.0.1:{port}", "--log.level=warn"],
        stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT)
    api = f"http://127.0.0.1:{port}"
    try:
        deadline = time.monotonic() + 30
        while True:
            try:
                if requests.get(f"{api}/-/ready", timeout=1).status_code == 200:
                    break
            except requests.RequestException:
                pass
            assert proc.poll() is None, (tmp_path / "prometheus.log").read_text()
            assert time.monotonic() < deadline, "Prometheus not ready within 30 s"
            time.sleep(0.1)

        def query(expr):
            r = requests.get(f"{api}/api/v1/query", params={"query": expr}, timeout=5)
            r.raise_for_status()
            body = r.json()
            assert body["status"] == "success", body
            return {str(sorted((k, v) for k, v in item["metric"].items() if k not in ("job", "instance"))):
                    float(item["value"][1]) for item in body["data"]["result"]}

        yield query
    finally:
        proc.terminate()
        try:
            proc.wait(timeout=15)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
        log.close()


def eventually(query, expr, check, what):
    """Queries EXPR until CHECK(result) holds; fails after SEEN_TIMEOUT_S saying WHAT."""
    deadline = time.monotonic() + SEEN_TIMEOUT_S
    while True:
        result = query(expr)
        if check(result):
            return result
        assert time.monotonic() < deadline, f"Prometheus never saw {what}: {expr} = {result}"
        time.sleep(0.2)


def test_prometheus_sees_a_store_failure_and_the_broken_mysql_connection(backends, service, prometheus,
                                                                          unique_name):
    # MySQL on mysql2, which this test then kills; S3 pointed at a bucket that does not exist.
    cfg = base_config(backends)
    cfg["mysql"]["host"] = backends.host("mysql2")
    cfg["s3"]["bucket"] = "no-such-bucket-for-metrics"
    s = service(config=cfg, env=with_metrics())
    eventually(prometheus, 'up{job="unicorn-service"}', lambda r: list(r.values()) == [1], "the target up")

    answer = s.post(unique_name()).json()
    assert answer == {"mysql": True, "mongodb": True, "s3": False, "dynamodb": True}
    eventually(prometheus, 'unicorn_store_steps_total{store="s3",outcome="failed"}',
               lambda r: list(r.values()) == [1], "the failed S3 step")
    eventually(prometheus, "unicorn_mysql_connection_up", lambda r: list(r.values()) == [1],
               "the MySQL connection up")
    # What an alert on a store's failure ratio sees.
    ratio = eventually(
        prometheus,
        'sum by (store) (unicorn_store_steps_total{outcome="failed"}) / sum by (store) (unicorn_store_steps_total)',
        lambda r: len(r) == 4, "a failure ratio per store")
    assert ratio == {"[('store', 's3')]": 1.0, "[('store', 'mysql')]": 0.0, "[('store', 'mongodb')]": 0.0,
                     "[('store', 'dynamodb')]": 0.0}

    backends.kill("mysql2")
    assert s.post(unique_name()).json()["mysql"] is False
    eventually(prometheus, "unicorn_mysql_connection_up", lambda r: list(r.values()) == [0],
               "the MySQL connection broken")
    eventually(prometheus, 'unicorn_store_steps_total{store="mysql",outcome="failed"}',
               lambda r: list(r.values()) == [1], "the failed MySQL step")
    # With the server back, the next recording re-opens the connection.
    backends.start("mysql2")
    assert s.post(unique_name()).json()["mysql"] is True
    eventually(prometheus, "unicorn_mysql_connection_up", lambda r: list(r.values()) == [1],
               "the MySQL connection re-opened")
    eventually(prometheus, 'unicorn_store_steps_total{store="mysql",outcome="ok"}',
               lambda r: list(r.values()) == [2], "the MySQL step recorded again")


# The metrics listener frames requests as the service port does: Transfer-Encoding only as
# exactly "chunked"; anything else is refused and closed, and the chunk data never read as a
# request of its own.
METRICS_FRAMING = [
    ("chunked twice", b"chunked, chunked", 400),
    ("chunked, gzip, chunked", b"chunked, gzip, chunked", 400),
    ("gzip then chunked", b"gzip, chunked", 501),
    ("chunked", b"chunked", 200),
]


@pytest.mark.parametrize("case,coding,status", METRICS_FRAMING, ids=[c[0] for c in METRICS_FRAMING])
def test_metrics_port_refuses_transfer_codings_other_than_chunked(service, case, coding, status):
    service(env=with_metrics())
    with socket.create_connection((METRICS_HOST, METRICS_PORT), timeout=5) as s:
        s.sendall(b"GET /metrics HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: " + coding + b"\r\n\r\n"
                  b"1f\r\nGET /nope HTTP/1.1\r\nHost: x\r\n\r\n\r\n0\r\n\r\n")
        s.settimeout(5)
        data = b""
        try:
            while chunk := s.recv(65536):
                data += chunk
                if status == 200 and b"unicorn_build_info" in data:
                    break
        except socket.timeout:
            pass
    assert data.startswith(b"HTTP/1.1 %d " % status), data[:80]
    # One answer only: nothing answered the request hidden in the chunk data.
    assert data.count(b"HTTP/1.1 ") == 1, data[:200]
