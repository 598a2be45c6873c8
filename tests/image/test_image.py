"""The image built from the Dockerfile, run the way deploy/README.md says, against the local
back ends: what it records, how it is confined, its HEALTHCHECK, and its stop."""

import threading
import time

import requests

from conftest import URL, podman


def _post(name, timeout=30):
    return requests.post(f"{URL}/unicorn", json={"name": name}, timeout=timeout)


def test_records_in_all_four_stores(container, mysql_conn, mongo, s3, dynamodb, unique_name):
    c = container()
    assert requests.get(f"{URL}/healthz", timeout=5).status_code == 200
    name = unique_name("image")
    r = _post(name)
    assert r.status_code == 200, r.text
    assert r.json() == {"mysql": True, "mongodb": True, "s3": True, "dynamodb": True}, c.logs()
    # Read back from the stores themselves, not through the service.
    with mysql_conn().cursor() as cur:
        cur.execute("SELECT COUNT(*) FROM unicorns WHERE name = %s", (name,))
        assert cur.fetchone()[0] == 1
    assert mongo.test.unicorns.count_documents({"name": name}) == 1
    assert s3.get_object(Bucket="unicorns", Key=name + ".txt")["Body"].read() == name.encode()
    assert dynamodb.get_item(TableName="unicorns", Key={"name": {"S": name}})["Item"] == {"name": {"S": name}}
    # The staging file lands in the tmpfs working directory.
    assert c.exec("cat", f"/srv/unicorn/{name}.txt").stdout == name


def test_confined_as_the_run_line_says(container):
    c = container()
    status = dict(line.split(":", 1) for line in c.exec("cat", "/proc/1/status").stdout.splitlines() if ":" in line)
    assert status["Uid"].split() == ["10001"] * 4
    assert status["Gid"].split() == ["10001"] * 4
    for caps in ("CapInh", "CapPrm", "CapEff", "CapBnd", "CapAmb"):
        assert int(status[caps], 16) == 0, (caps, status[caps])
    assert status["NoNewPrivs"].strip() == "1"
    assert c.inspect("{{.HostConfig.ReadonlyRootfs}}") == "true"
    refused = c.exec("touch", "/usr/local/bin/x", check=False)
    assert refused.returncode != 0 and "Read-only file system" in refused.stderr
    mounts = c.exec("cat", "/proc/mounts").stdout.splitlines()
    (workdir,) = [m.split() for m in mounts if m.split()[1] == "/srv/unicorn"]
    assert workdir[2] == "tmpfs" and "rw" in workdir[3].split(",")
    assert c.inspect("{{.Config.StopSignal}}") in ("15", "SIGTERM")


def test_healthcheck_verdict(container):
    c = container()
    assert c.inspect("{{.Config.Healthcheck.Test}}") != "[]", "HEALTHCHECK lost: build with --format docker"
    assert podman("healthcheck", "run", c.name, check=False).returncode == 0
    # A hung service: the port still accepts, nothing answers; the check gives up after 2 s.
    podman("kill", "--signal", "STOP", c.name)
    try:
        hung = podman("healthcheck", "run", c.name, check=False, timeout=30)
        assert hung.returncode != 0 and "unhealthy" in hung.stdout + hung.stderr, hung
    finally:
        podman("kill", "--signal", "CONT", c.name)
    assert podman("healthcheck", "run", c.name, check=False).returncode == 0


def test_stop_drains_a_request_in_flight(container, backends, mongo, unique_name):
    """A request stalled on the document store when the stop comes is still answered in full,
    and the container exits 0: the run line's --stop-timeout 60 outlasts the default 10 s. (The
    document store holds an insert for its socket time-out; MySQL's step ends by its 3 s bound.)"""
    c = container()
    assert c.inspect("{{.Config.StopTimeout}}") == "60"
    # A pooled connection first, so the stalled insert waits on it rather than on a handshake.
    assert _post(unique_name("drain-warm")).json()["mongodb"] is True
    name = unique_name("drain")
    backends.pause("mongo")
    answer = {}
    client = threading.Thread(target=lambda: answer.setdefault("r", _post(name, timeout=60)))
    client.start()
    time.sleep(1)  # the insert is waiting on the frozen server
    assert "r" not in answer
    started = time.monotonic()
    threading.Timer(12, backends.resume, ("mongo",)).start()  # past the default stop time-out
    podman("stop", c.name, timeout=90)  # the container's own stop time-out
    stopped_after = time.monotonic() - started
    client.join(30)
    assert "r" in answer, "no answer"
    assert answer["r"].status_code == 200 and answer["r"].json()["mongodb"] is True, c.logs()
    assert stopped_after >= 11, "stopped before the request was done"
    assert c.inspect("{{.State.ExitCode}}") == "0", c.logs()
    assert "Shutting down" in c.logs()
    assert mongo.test.unicorns.count_documents({"name": name}) == 1
