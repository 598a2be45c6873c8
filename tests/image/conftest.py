"""The black-box fixtures (tests/blackbox/conftest.py) for the image suite, plus containers of
the image $UNICORN_IMAGE started by scripts/image.sh (its podman settings and run line)."""

import json
import os
import subprocess
import sys
import time
import uuid
from pathlib import Path

import pytest
import requests

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "blackbox"))
from reuse import blackbox_fixtures  # noqa: E402

# A pytest session of its own (see tests/blackbox/reuse.py).
_bb = blackbox_fixtures(globals())

IMAGE_SH = _bb.REPO / "scripts" / "image.sh"
URL = "http://127.0.0.1:8080"
START_TIMEOUT_S = 30


def podman(*args, check=True, timeout=120):
    """podman ARGS on the project's image store (scripts/image.sh podman); the completed process."""
    result = subprocess.run([str(IMAGE_SH), "podman", *args], capture_output=True, text=True, timeout=timeout)
    if check and result.returncode != 0:
        pytest.fail(f"podman {' '.join(args)} exited {result.returncode}:\n{result.stdout}{result.stderr}")
    return result


class Container:
    def __init__(self, name):
        self.name = name

    def inspect(self, template):
        return podman("inspect", "--format", template, self.name).stdout.strip()

    def exec(self, *argv, check=True):
        return podman("exec", self.name, *argv, check=check)

    def logs(self):
        result = podman("logs", self.name, check=False)
        return result.stdout + result.stderr

    def remove(self):
        podman("rm", "--force", "--time", "0", self.name, check=False)


@pytest.fixture
def container(backends, tmp_path):
    """Factory: container(env=None) starts the image with deploy/README.md's run line (scripts/image.sh
    run, detached) against the local back ends and waits for /healthz; removed at the end."""
    if not os.environ.get("UNICORN_IMAGE"):
        pytest.skip("UNICORN_IMAGE not set: scripts/image.sh check runs this suite")
    started = []

    def start(env=None):
        config = tmp_path / f"config-{len(started)}.json"
        config.write_text(json.dumps(_bb.base_config(backends)), encoding="utf-8")
        config.chmod(0o644)  # read by uid 10001 in the container
        full_env = {
            "AWS_ACCESS_KEY_ID": "S3RVER", "AWS_SECRET_ACCESS_KEY": "S3RVER", "AWS_REGION": "us-east-1",
            "AWS_ENDPOINT_URL_S3": backends.endpoint("s3proxy"),
            "AWS_ENDPOINT_URL_DYNAMODB": backends.endpoint("dynamodbproxy"),
            "AWS_EC2_METADATA_DISABLED": "true",
        }
        full_env.update(env or {})
        name = f"unicorn-test-{uuid.uuid4().hex[:8]}"
        argv = [str(IMAGE_SH), "run", str(config), "--detach", "--rm=false", "--name", name]
        for key, value in full_env.items():
            argv += ["-e", f"{key}={value}"]
        result = subprocess.run(argv, capture_output=True, text=True, timeout=120)
        c = Container(name)
        started.append(c)
        assert result.returncode == 0, result.stdout + result.stderr
        deadline = time.monotonic() + START_TIMEOUT_S
        while True:
            try:
                if requests.get(f"{URL}/healthz", timeout=1).status_code == 200:
                    break
            except requests.RequestException:
                pass
            if c.inspect("{{.State.Running}}") != "true" or time.monotonic() > deadline:
                pytest.fail(f"container did not answer /healthz:\n{c.logs()}")
            time.sleep(0.05)
        return c

    yield start
    for c in started:
        c.remove()
