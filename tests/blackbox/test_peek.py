"""scripts/peek.sh: what the local stores hold for a name, read from the stores themselves."""

import json
import os
import subprocess

import pytest

from conftest import REPO, STATE_DIR

PEEK = REPO / "scripts" / "peek.sh"


def peek(*args):
    env = dict(os.environ, UNICORN_STATE_DIR=str(STATE_DIR))
    return subprocess.run([str(PEEK), *args], capture_output=True, text=True, timeout=60, env=env)


@pytest.mark.parametrize("prefix", ["peek", "peek 'quoted' \\ \"x\"; DROP TABLE unicorns; --", "peek-éñ-🦄"])
def test_peek_shows_all_four_records(service, unique_name, prefix):
    name = prefix + "-" + unique_name()
    assert service().post(name).json() == {"mysql": True, "mongodb": True, "s3": True, "dynamodb": True}
    proc = peek("--", name)
    assert proc.returncode == 0, proc
    lines = dict(line.split(None, 1) for line in proc.stdout.splitlines())
    assert set(lines) == {"mysql", "mongodb", "s3", "dynamodb"}, proc.stdout
    shown = json.dumps(name, ensure_ascii=False)
    rows = json.loads(lines["mysql"].split(": ", 1)[1])
    assert len(rows) == 1 and rows[0]["name"] == name, lines["mysql"]
    assert json.loads(lines["mongodb"].split(": ", 1)[1])[0]["name"] == name
    assert lines["s3"].endswith(f"{len(name.encode())} bytes: {shown}"), lines["s3"]
    assert json.loads(lines["dynamodb"].split(": ", 1)[1]) == {"name": {"S": name}}


def test_peek_says_what_is_missing(backends, unique_name):
    name = unique_name("never-recorded")
    proc = peek(name)
    assert proc.returncode == 1, proc
    assert proc.stdout.count("nothing for") == 4, proc.stdout
    assert len(proc.stdout.splitlines()) == 4, proc.stdout


def test_peek_usage():
    assert peek("--help").returncode == 0
    assert peek().returncode == 2
    assert peek("--nope", "x").returncode == 2
