"""What the benchmark drivers (driver.py, log_sink.py, metrics_cost.py, stalled_store.py) share: the core split,
the service's config and environment against the local back ends, starting it, per-process CPU and context
switches from /proc, and the wrk script and output of a recording run."""

import http.client
import json
import os
import subprocess
import time
from pathlib import Path


def split_cores():
    """(service cores, the rest): a quarter for the service, the rest for everything else; on
    one core, both are that core."""
    cores = sorted(os.sched_getaffinity(0))
    k = max(1, len(cores) // 4)
    return cores[:k], cores[k:] or cores


def secrets(state):
    """The KEY=value lines of STATE/secrets.env (scripts/backends.sh writes it)."""
    values = {}
    for line in (Path(state) / "secrets.env").read_text().splitlines():
        if "=" in line and not line.startswith("#"):
            key, _, value = line.partition("=")
            values[key] = value
    return values


def password(state):
    """The MySQL password of the service's user, from STATE/secrets.env."""
    value = secrets(state).get("MYSQL_PASSWORD_unicorn")
    if value is None:
        raise SystemExit("no unicorn password in secrets.env")
    return value


def write_config(directory, password):
    """DIRECTORY/config.json naming the local back ends."""
    directory.mkdir(parents=True, exist_ok=True)
    config = {
        "mysql": {"host": "127.0.0.1", "user": "unicorn", "password": password, "database": "unicorns"},
        "docdb": {"uri": "mongodb://127.0.0.1:27017/?serverSelectionTimeoutMS=2000"},
        "s3": {"bucket": "unicorns"},
        "dynamodb": {"table": "unicorns"},
    }
    (directory / "config.json").write_text(json.dumps(config))


def client_env(home):
    """The service's (and the ceiling driver's) environment: straight to the emulators."""
    return {
        "PATH": "/usr/bin:/bin",
        "HOME": str(home),  # no ~/.aws of whoever runs the benchmark
        "AWS_ACCESS_KEY_ID": "S3RVER",
        "AWS_SECRET_ACCESS_KEY": "S3RVER",
        "AWS_REGION": "us-east-1",
        "AWS_ENDPOINT_URL_S3": "http://127.0.0.1:4569",
        "AWS_ENDPOINT_URL_DYNAMODB": "http://127.0.0.1:4567",
        "AWS_EC2_METADATA_DISABLED": "true",  # never the instance metadata address
    }


def start_service(binary, run, state, log_path, cores, log_mode="wb", **env):
    """BINARY started in RUN against the local back ends (the MySQL password from STATE), its
    output to LOG_PATH (opened with LOG_MODE), pinned to CORES, with ENV on top of client_env;
    returns the process once GET /healthz answers 200, or exits within 15 s. An ENV value of None removes
    that variable."""
    write_config(run, password(state))
    with open(log_path, log_mode) as log:
        proc = subprocess.Popen([binary], cwd=run, env={k: v for k, v in {**client_env(run), **env}.items() if v is not None}, stdin=subprocess.DEVNULL,
                                stdout=log, stderr=log, preexec_fn=lambda: os.sched_setaffinity(0, cores))
    deadline = time.monotonic() + 15
    while True:
        c = http.client.HTTPConnection("127.0.0.1", 8080, timeout=1)
        try:
            c.request("GET", "/healthz")
            if c.getresponse().status == 200:
                return proc
        except OSError:
            pass
        finally:
            c.close()
        if proc.poll() is not None or time.monotonic() > deadline:
            raise SystemExit(f"service did not start (log: {log_path})")
        time.sleep(0.05)


def status_kib(pid, key):
    """A figure in kB from /proc/PID/status (VmRSS, VmHWM)."""
    with open(f"/proc/{pid}/status", encoding="ascii") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    raise KeyError(key)


def cpu_s(pid):
    """utime + stime of one process (all its threads) so far."""
    fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def switches(pid):
    """Voluntary + involuntary context switches of all of a process's threads so far."""
    total = 0
    for task in Path(f"/proc/{pid}/task").iterdir():
        try:
            for line in (task / "status").read_text().splitlines():
                if line.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")):
                    total += int(line.split()[1])
        except OSError:
            pass  # the thread has just exited
    return total


POST_PREFIX_VAR = "POST_PREFIX"


def write_post_lua(path):
    """A wrk script at PATH: every request is POST /unicorn {"name": "$POST_PREFIX-T-N"}, a name
    never sent before (T the wrk thread, N its count). Returns PATH."""
    path.write_text(f"""
local n = 0
local prefix = os.getenv("{POST_PREFIX_VAR}")
function setup(thread) n = n + 1; thread:set("tid", n) end
function init() i = 0 end
function request()
  i = i + 1
  return wrk.format("POST", "/unicorn", {{["Content-Type"] = "application/json"}},
                    '{{"name":"' .. prefix .. '-' .. tid .. '-' .. i .. '"}}')
end
""")
    return path


def wrk_figures(stdout):
    """(requests per second, requests) from wrk's own report."""
    rps = requests = 0
    for line in stdout.splitlines():
        if line.startswith("Requests/sec:"):
            rps = float(line.split()[1])
        if "requests in" in line:
            requests = int(line.split()[0])
    return rps, requests
