"""deploy/systemd/unicorn-service.service under a real systemd: a Debian tree with systemd and
the image's binary (scripts/image.sh machine), booted in systemd-nspawn on this network
namespace, the service talking to the local back ends. Type=notify: active once the port
answers, deactivating as soon as a drain begins."""

import json
import os
import shutil
import signal
import subprocess
import threading
import time
from pathlib import Path

import pytest
import requests

from conftest import IMAGE_SH, URL, _bb

BOOT_TIMEOUT_S = 60


class Machine:
    def __init__(self, proc, leader):
        self.proc, self.leader = proc, leader

    def run(self, *argv, check=True, timeout=60):
        """ARGV inside the machine (its mount, PID, UTS and IPC namespaces)."""
        result = subprocess.run(["nsenter", "-t", str(self.leader), "-m", "-p", "-u", "-i", *argv],
                                capture_output=True, text=True, timeout=timeout)
        if check and result.returncode != 0:
            pytest.fail(f"{' '.join(argv)} exited {result.returncode}:\n{result.stdout}{result.stderr}")
        return result

    def show(self, *properties):
        out = self.run("systemctl", "show", "unicorn-service", *(f"--property={p}" for p in properties)).stdout
        return dict(line.split("=", 1) for line in out.splitlines() if "=" in line)

    def journal(self):
        return self.run("journalctl", "--no-pager", "-u", "unicorn-service", check=False).stdout


def _children(pid):
    try:
        return [int(c) for t in Path(f"/proc/{pid}/task").iterdir()
                for c in (t / "children").read_text().split()]
    except OSError:
        return []


def _init_of(pid):
    """The machine's init among PID's children, or None while there is none yet: nspawn's first
    child only sets up the namespaces and exits once it has started init, which nspawn then reaps
    as its subreaper; a slow machine shows the first child for a while."""
    for kid in _children(pid):
        try:
            if Path(f"/proc/{kid}/comm").read_text().strip() == "systemd":
                return kid
        except OSError:
            pass
    return None


@pytest.fixture(scope="module")
def machine(backends, tmp_path_factory):
    if not os.environ.get("UNICORN_IMAGE"):
        pytest.skip("UNICORN_IMAGE not set: scripts/image.sh check runs this suite")
    if not shutil.which("systemd-nspawn"):
        pytest.fail("systemd-nspawn missing: scripts/install-deps.sh installs systemd-container")
    made = subprocess.run([str(IMAGE_SH), "machine"], capture_output=True, text=True, timeout=120)
    assert made.returncode == 0, made.stderr
    root = Path(made.stdout.strip().splitlines()[-1])
    config = root / "var/lib/unicorn-service/config.json"
    config.write_text(json.dumps(_bb.base_config(backends)), encoding="utf-8")
    os.chown(config, 0, _gid(root, "unicorn"))
    config.chmod(0o640)
    env = root / "etc/unicorn-service/aws.env"
    env.write_text("\n".join([
        "AWS_ACCESS_KEY_ID=S3RVER", "AWS_SECRET_ACCESS_KEY=S3RVER",
        f"AWS_ENDPOINT_URL_S3={backends.endpoint('s3proxy')}",
        f"AWS_ENDPOINT_URL_DYNAMODB={backends.endpoint('dynamodbproxy')}",
        "AWS_EC2_METADATA_DISABLED=true", ""]), encoding="utf-8")
    env.chmod(0o600)
    log = open(tmp_path_factory.mktemp("machine") / "boot.log", "wb")
    proc = subprocess.Popen(["systemd-nspawn", "-q", "-D", str(root), "-b", "--register=no", "--keep-unit"],
                            stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT, start_new_session=True)
    try:
        deadline = time.monotonic() + BOOT_TIMEOUT_S
        leader = None
        while leader is None and time.monotonic() < deadline and proc.poll() is None:
            leader = _init_of(proc.pid)
            time.sleep(0.05)
        assert leader, "systemd-nspawn started no init"
        m = Machine(proc, leader)
        state = ""
        while time.monotonic() < deadline:
            state = m.run("systemctl", "is-system-running", check=False).stdout.strip()
            if state in ("running", "degraded"):
                break
            time.sleep(0.2)
        assert state in ("running", "degraded"), f"systemd did not finish booting: {state}"
        yield m
    finally:
        if proc.poll() is None:
            proc.send_signal(signal.SIGTERM)  # nspawn asks the machine's systemd to power off
            try:
                proc.wait(timeout=30)
            except subprocess.TimeoutExpired:
                os.killpg(proc.pid, signal.SIGKILL)
                proc.wait()
        log.close()
        subprocess.run([str(IMAGE_SH), "machine-remove"], capture_output=True, timeout=60)


def _gid(root, group):
    for line in (root / "etc/group").read_text(encoding="utf-8").splitlines():
        name, _, gid, _ = line.split(":", 3)
        if name == group:
            return int(gid)
    raise LookupError(group)


def test_active_once_the_port_answers(machine):
    machine.run("systemctl", "start", "unicorn-service", timeout=60)  # returns on READY=1
    # No waiting: the unit is active only once the service said it listens.
    assert requests.get(f"{URL}/healthz", timeout=2).status_code == 200
    shown = machine.show("Type", "ActiveState", "SubState", "User")
    assert shown == {"Type": "notify", "ActiveState": "active", "SubState": "running", "User": "unicorn"}, shown


def test_drain_begun_by_a_signal_is_reported(machine, backends, mongo, unique_name):
    """SIGTERM from outside systemd (an operator's kill): the unit turns deactivating at once
    (STOPPING=1), the request held on a frozen document store is answered, and the unit ends
    cleanly. (The document store holds an insert for its socket time-out; MySQL's step ends by
    its 3 s bound.)"""
    if machine.show("ActiveState")["ActiveState"] != "active":
        machine.run("systemctl", "start", "unicorn-service", timeout=60)
    # A pooled connection first, so the stalled insert waits on it rather than on a handshake.
    assert requests.post(f"{URL}/unicorn", json={"name": unique_name("systemd-drain-warm")},
                         timeout=30).json()["mongodb"] is True
    name = unique_name("systemd-drain")
    backends.pause("mongo")
    answer = {}
    client = threading.Thread(target=lambda: answer.setdefault(
        "r", requests.post(f"{URL}/unicorn", json={"name": name}, timeout=60)))
    client.start()
    time.sleep(1)
    main_pid = int(machine.show("MainPID")["MainPID"])
    assert main_pid > 0
    machine.run("/bin/sh", "-c", f"kill -TERM {main_pid}")  # not through systemctl
    deadline = time.monotonic() + 5
    while machine.show("ActiveState")["ActiveState"] != "deactivating" and time.monotonic() < deadline:
        time.sleep(0.05)
    assert machine.show("ActiveState")["ActiveState"] == "deactivating", machine.journal()
    assert "r" not in answer
    backends.resume("mongo")
    client.join(30)
    assert answer["r"].status_code == 200 and answer["r"].json()["mongodb"] is True, machine.journal()
    deadline = time.monotonic() + 10
    while machine.show("ActiveState")["ActiveState"] != "inactive" and time.monotonic() < deadline:
        time.sleep(0.1)
    shown = machine.show("ActiveState", "Result")
    assert shown == {"ActiveState": "inactive", "Result": "success"}, machine.journal()
    assert mongo.test.unicorns.count_documents({"name": name}) == 1
