"""Every script's --help prints its usage and exits 0, and an unknown option exits 2 with the
usage on stderr, both before anything is installed, built or started; scripts/test.sh's summary
of failed tests says why each failed."""

import os
import re
import signal
import subprocess
import sys
from xml.sax.saxutils import escape, quoteattr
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


# test.sh's summary line of a failed test: the reason's last meaningful line, however long the
# message and traceback before it. (JUnit text as pytest writes it, what the summary must show.)
FAILURES = [
    ("AssertionError: unshare: cannot change root filesystem propagation: Invalid argument\n  \nassert 1 == 0",
     "    def test_x():\n>       assert proc.returncode == 0, proc.stderr\n"
     "E       AssertionError: unshare: cannot change root filesystem propagation: Invalid argument\nE         \n"
     "E       assert 1 == 0\nE        +  where 1 = CompletedProcess(args=['unshare'], returncode=1).returncode\n\n"
     "tests/blackbox/test_startup.py:300: AssertionError",
     "AssertionError: unshare: cannot change root filesystem propagation: Invalid argument (assert 1 == 0)"),
    ("subprocess.CalledProcessError: Command '['unshare', '--mount', '--propagation', 'private', '--', 'sh', '-c', "
     "'mount -t tmpfs -o ro tmpfs /dev/shm']' returned non-zero exit status 1.",
     ">       raise CalledProcessError(retcode, process.args,\n"
     "E       subprocess.CalledProcessError: Command '['unshare', '--mount']' returned non-zero exit status 1.\n\n"
     "/usr/lib/python3.11/subprocess.py:571: CalledProcessError",
     "subprocess.CalledProcessError: Command '['unshare', '--mount']' returned non-zero exit status 1."),
    ("Failed", "[ RUN      ] Sigv4.Signs\ntests/unit/sigv4_test.cc:40: Failure\nExpected equality of these values:\n"
     "  signature\n    Which is: \"abc\"\n[  FAILED  ] Sigv4.Signs (0 ms)\n", "[  FAILED  ] Sigv4.Signs (0 ms)"),
]


@pytest.mark.parametrize("message,text,shown", FAILURES, ids=["assertion", "exception", "gtest"])
def test_failure_summary_shows_what_the_reason_says(tmp_path, message, text, shown):
    test_sh = (REPO / "scripts" / "test.sh").read_text(encoding="utf-8")
    summary = re.search(r"^failed_tests\(\) \{\n.*?<<'EOF' \|\| true\n(.*?)\nEOF\n", test_sh, re.S | re.M).group(1)
    report = tmp_path / "blackbox-release.xml"
    report.write_text(f'<testsuites><testsuite name="pytest" tests="1" failures="1"><testcase classname="c" name="t">'
                      f'<failure message={quoteattr(message)}>{escape(text)}</failure></testcase></testsuite></testsuites>')
    out = subprocess.run([sys.executable, "-", str(report)], input=summary, capture_output=True, text=True,
                         timeout=30, check=True).stdout
    assert out.splitlines() == ["  failed in black-box tests (release) (1):", f"    c::t: {shown}"], out
