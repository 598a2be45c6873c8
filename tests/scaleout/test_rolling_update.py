"""Rolling update of three replicas behind haproxy under paced load loses nothing.

The cluster comes from scripts/scaleout.py: the stores, each replica and haproxy in network
namespaces of their own (so it needs root). Each replica is replaced in turn as Kubernetes
does it (SIGTERM, wait for the exit, start the new one, wait until haproxy has it up), once
with haproxy learning only from its health checks and once draining the server through
haproxy's runtime API first. Every answer must be a 200 with all four stores true, no client
may see a connection error, and independent clients (pymysql, pymongo, boto3) must find every
all-true answer's row, document, object and item with the right content.
"""

import json
import os
import subprocess
import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "scripts"))
import scaleout  # noqa: E402



def _cannot_make_network_namespaces():
    """Why the named network namespaces scripts/scaleout.py makes (`ip netns add`) cannot be
    made here, or None: they need root, and root in a container without CAP_SYS_ADMIN is refused."""
    if os.geteuid() != 0:
        return "needs root for network namespaces"
    name = f"unicorn-probe-{os.getpid()}"
    r = subprocess.run(["ip", "netns", "add", name], stdin=subprocess.DEVNULL, capture_output=True, text=True,
                       timeout=30)
    if r.returncode != 0:
        return f"needs network namespaces (ip netns add): {(r.stderr.strip().splitlines() or ['refused'])[-1]}"
    subprocess.run(["ip", "netns", "delete", name], stdin=subprocess.DEVNULL, capture_output=True, timeout=30)
    return None


_WHY_NOT = _cannot_make_network_namespaces()
pytestmark = pytest.mark.skipif(_WHY_NOT is not None, reason=_WHY_NOT or "")

REPLICAS = 3
RATE = 60  # requests/s over 8 keep-alive connections to haproxy


@pytest.fixture(scope="module")
def cluster():
    with scaleout.Cluster(REPLICAS) as c:
        yield c


@pytest.mark.parametrize("mode", ["health", "drain"])
def test_rolling_update_loses_nothing(cluster, mode, record_property):
    result = scaleout.rolling_update(cluster, mode, rate=RATE)
    record_property("result", json.dumps(result))
    print(json.dumps(result))
    assert [s["exit_status"] for s in result["steps"]] == [0] * REPLICAS, result["steps"]
    assert result["sent"] > 0
    assert (result["non_200"], result["client_errors"], result["not_all_true_200"]) == (0, 0, 0), \
        result["failures"]
    assert result["audit"]["passed"], result["audit"]
