"""Every script's --help prints its usage and exits 0, and an unknown option exits 2 with the
usage on stderr, both before anything is installed, built or started."""

import os
import signal
import subprocess
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parents[2]
SCRIPTS = sorted(p.relative_to(REPO) for p in (REPO / "scripts").glob("*.sh")) + [Path("bench/run.sh")]


def run(script, *args):
    proc = subprocess.Popen([str(REPO / script), *args], cwd=REPO, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            text=True, start_new_session=True)
    try:
        out, err = proc.communicate(timeout=10)
    except subprocess.TimeoutExpired:
        os.killpg(proc.pid, signal.SIGKILL)
        proc.communicate()
        pytest.fail(f"{script} {' '.join(args)} was still running after 10 s: it started something")
    return proc.returncode, out, err


def header(script):
    """The script's comment block under its #! line, as --help prints it."""
    lines = []
    for line in (REPO / script).read_text(encoding="utf-8").splitlines()[1:]:
        if not line.startswith("#"):
            break
        lines.append(line[2:] if line.startswith("# ") else line[1:])
    return "\n".join(lines) + "\n"


@pytest.mark.parametrize("script", SCRIPTS, ids=str)
@pytest.mark.parametrize("option", ["--help", "-h"])
def test_help_prints_usage(script, option):
    rc, out, err = run(script, option)
    assert (rc, err) == (0, ""), err
    assert out == header(script) and out.strip()


@pytest.mark.parametrize("script", SCRIPTS, ids=str)
def test_unknown_option_is_a_usage_error(script):
    rc, out, err = run(script, "--no-such-option")
    assert rc == 2 and out == "", (rc, out, err)
    assert err == f"{script.name}: unknown option '--no-such-option'\n" + header(script)
