"""Checks of the files that ship the service: Dockerfile, Kubernetes manifests, systemd unit.

Each file is read the way its tool reads it (Dockerfile instructions, YAML documents, a unit
file) and held to what the service does: it listens on 8080, answers GET /healthz, reads
config.json from its working directory and writes staging files there, drains on SIGTERM, and
needs the Debian packages listed in scripts/debian-packages.txt.

Run: /usr/bin/python3 -m pytest -q tests/deploy   (UNICORN_BIN: the built binary, default
build/unicorn-service, for the linked-libraries check).
"""

import configparser
import fnmatch
import http.server
import json
import os
import re
import shlex
import shutil
import socket
import subprocess
import threading
import time
from pathlib import Path

import pytest
import yaml

REPO = Path(__file__).resolve().parents[2]
DOCKERFILE = REPO / "Dockerfile"
PACKAGE_LIST = REPO / "scripts" / "debian-packages.txt"
INSTALL_DEPS = REPO / "scripts" / "install-deps.sh"
K8S_DIR = REPO / "deploy" / "kubernetes"
UNIT_FILE = REPO / "deploy" / "systemd" / "unicorn-service.service"
SERVICE_BIN = (REPO / os.environ.get("UNICORN_BIN", "build/unicorn-service")).resolve()

PORT = 8080
HEALTH_PATH = "/healthz"
METRICS_PORT = 9464
ALERT_RULES = REPO / "deploy" / "prometheus" / "alerts.yml"
ALERT_RULES_TEST = REPO / "deploy" / "prometheus" / "alerts_test.yml"
# A request can stall this long before it is answered (MySQL's 30 s read time-out plus the
# document database's default 30 s server selection); draining must be allowed to wait for it.
LONGEST_REQUEST_S = 60
# What debian:bookworm-slim already has of the binary's direct dependencies.
BASE_IMAGE_PACKAGES = {"libc6", "libgcc-s1", "libstdc++6"}
K8S_KINDS = {"Deployment", "Service", "ServiceAccount", "Secret", "PodDisruptionBudget", "NetworkPolicy"}
SCHEMA_VALIDATOR = REPO / "tests" / "deploy" / "validate_manifests.mjs"


# ---- Dockerfile

def dockerfile_instructions(text):
    """[(stage index, INSTRUCTION, arguments)] with continuations joined and comments dropped."""
    out, stage, pending = [], -1, ""
    for raw in text.splitlines():
        line = raw.strip()
        if not pending and (not line or line.startswith("#")):
            continue
        if pending and line.startswith("#"):
            continue  # comment lines inside a continued instruction are dropped too
        if line.endswith("\\"):
            pending += line[:-1] + " "
            continue
        full = (pending + line).strip()
        pending = ""
        if not full:
            continue
        word, _, args = full.partition(" ")
        word = word.upper()
        if word == "FROM":
            stage += 1
        out.append((stage, word, args.strip()))
    return out


@pytest.fixture(scope="module")
def docker():
    instructions = dockerfile_instructions(DOCKERFILE.read_text(encoding="utf-8"))
    stages = {}
    for stage, word, args in instructions:
        stages.setdefault(stage, []).append((word, args))
    return stages


def stage_values(stage, word):
    return [args for w, args in stage if w == word]


def final_stage(docker):
    """The image's instructions: the stage "runtime" and the last stage, built on it."""
    return docker[1] + docker[max(docker)]


def workdir(docker):
    return stage_values(final_stage(docker), "WORKDIR")[-1]


def image_user(docker):
    return stage_values(final_stage(docker), "USER")[-1]


def entrypoint(docker):
    return json.loads(stage_values(final_stage(docker), "ENTRYPOINT")[-1])


def healthcheck_script(docker):
    (args,) = stage_values(final_stage(docker), "HEALTHCHECK")
    exec_form = args[args.index("CMD") + len("CMD"):].strip()
    argv = json.loads(exec_form)
    assert argv[:2] == ["/bin/bash", "-c"], argv
    return argv[2]


def test_dockerfile_stages(docker):
    froms = [stage_values(docker[s], "FROM")[0] for s in sorted(docker)]
    assert froms == ["debian:bookworm-slim AS build", "debian:bookworm-slim AS runtime", "runtime AS image-prebuilt",
                     "runtime"]
    # The default image (the last stage) and the one with a prebuilt binary (--target
    # image-prebuilt, what scripts/image.sh builds in CI) differ in where the binary comes from only.
    assert docker[3] == [("FROM", "runtime"), ("COPY", "--from=build /out/unicorn-service /usr/local/bin/unicorn-service")]
    assert docker[2] == [("FROM", "runtime AS image-prebuilt"),
                         ("COPY", "prebuilt/unicorn-service /usr/local/bin/unicorn-service")]
    assert "cmake" in " ".join(stage_values(docker[0], "RUN"))
    assert "-DCMAKE_BUILD_TYPE=Release" in " ".join(stage_values(docker[0], "RUN"))
    assert "-G Ninja" in " ".join(stage_values(docker[0], "RUN"))
    assert "--target image-prebuilt" in (REPO / "scripts" / "image.sh").read_text(encoding="utf-8")


def test_dockerfile_image_settings(docker):
    final = final_stage(docker)
    assert workdir(docker) == "/srv/unicorn"
    assert stage_values(final, "EXPOSE") == [str(PORT)]
    assert stage_values(final, "STOPSIGNAL") == ["SIGTERM"]
    assert entrypoint(docker) == ["/usr/local/bin/unicorn-service"]
    uid, _, gid = image_user(docker).partition(":")
    assert uid.isdigit() and int(uid) != 0, "a numeric non-root user, for runAsNonRoot"
    assert gid.isdigit() and int(gid) != 0
    # The user is created, and owns the working directory it writes staging files to.
    run = " ".join(stage_values(final, "RUN"))
    assert f"--uid {uid}" in run
    assert re.search(rf"install -d -o \S+ -g \S+ -m 07\d0 {re.escape(workdir(docker))}\b", run)


def test_healthcheck_asks_healthz_on_the_port(docker):
    script = healthcheck_script(docker)
    assert f"/dev/tcp/127.0.0.1/{PORT}" in script
    assert f"GET {HEALTH_PATH} HTTP/1.1" in script


class _Handler(http.server.BaseHTTPRequestHandler):
    status = 200
    paths = []

    def do_GET(self):  # noqa: N802 (http.server's naming)
        type(self).paths.append(self.path)
        body = b'"OK"'
        self.send_response(self.status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


def _serve(status):
    handler = type("Handler", (_Handler,), {"status": status, "paths": []})
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.05}, daemon=True).start()
    return server, handler


def _run_healthcheck(script, port, timeout=10):
    script = script.replace(f"/dev/tcp/127.0.0.1/{PORT}", f"/dev/tcp/127.0.0.1/{port}")
    start = time.monotonic()
    result = subprocess.run(["/bin/bash", "-c", script], capture_output=True, timeout=timeout)
    return result.returncode, time.monotonic() - start


@pytest.mark.parametrize("status,healthy", [(200, True), (503, False), (404, False)])
def test_healthcheck_command_judges_the_status(docker, status, healthy):
    server, handler = _serve(status)
    try:
        rc, _ = _run_healthcheck(healthcheck_script(docker), server.server_address[1])
    finally:
        server.shutdown()
        server.server_close()
    assert (rc == 0) == healthy
    assert handler.paths == [HEALTH_PATH]


def test_healthcheck_command_fails_when_nothing_listens(docker):
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]  # closed again: nothing listens there
    rc, _ = _run_healthcheck(healthcheck_script(docker), port)
    assert rc != 0


def test_healthcheck_command_gives_up_on_a_silent_server(docker):
    with socket.socket() as listener:
        listener.bind(("127.0.0.1", 0))
        listener.listen()
        rc, elapsed = _run_healthcheck(healthcheck_script(docker), listener.getsockname()[1])
    assert rc != 0
    assert elapsed < 5, "the check must end before Docker's own time-out"


def _docker_context_includes(path, rules):
    """Whether .dockerignore RULES leave PATH in the build context (last matching rule wins,
    a rule that matches a parent directory matches the path)."""
    parts = path.split("/")
    included = True
    for rule in rules:
        negate = rule.startswith("!")
        pattern = rule[1:] if negate else rule
        if any(fnmatch.fnmatchcase("/".join(parts[:i]), pattern.strip("/")) for i in range(1, len(parts) + 1)):
            included = negate
    return included


def test_dockerignore_keeps_what_the_build_copies(docker):
    rules = [line.strip() for line in (REPO / ".dockerignore").read_text(encoding="utf-8").splitlines()
             if line.strip() and not line.strip().startswith("#")]
    sources = []
    # The prebuilt stage's binary comes from scripts/image.sh's own context, never this one.
    for stage in (docker[s] for s in docker if s != 2):
        for args in stage_values(stage, "COPY"):
            words = [w for w in args.split() if not w.startswith("--")]
            if not args.startswith("--from="):
                sources += words[:-1]
    assert sources
    for source in sources:
        assert (REPO / source).exists(), source
        assert _docker_context_includes(source.rstrip("/"), rules), f"{source} is left out of the context"
        if (REPO / source).is_dir():
            for child in (REPO / source).rglob("*"):
                assert _docker_context_includes(child.relative_to(REPO).as_posix(), rules), child
    for private in (".local/state/secrets.env", "node_modules/x", "build/unicorn-service", ".git/config"):
        assert not _docker_context_includes(private, rules), private


def _run_flags(text):
    words = shlex.split(text.replace("\\\n", " "))
    return {w.split("=", 1)[0]: (w.split("=", 1)[1] if "=" in w else words[i + 1] if i + 1 < len(words) else "")
            for i, w in enumerate(words) if w.startswith("--")}


def test_run_lines_drain_and_confine():
    """deploy/README.md's run line, and scripts/image.sh's (what tests/image runs), give the
    drain its time and confine the container."""
    readme = (REPO / "deploy" / "README.md").read_text(encoding="utf-8")
    (line,) = re.findall(r"^docker run .*?(?<!\\)\n", readme, re.S | re.M)
    script = (REPO / "scripts" / "image.sh").read_text(encoding="utf-8")
    (script_line,) = re.findall(r"pm run --rm [^\n]*--stop-timeout.*?\"\$IMAGE\"", script, re.S)
    for flags in (_run_flags(line), _run_flags(script_line)):
        assert int(flags["--stop-timeout"]) >= LONGEST_REQUEST_S, flags
        assert "--read-only" in flags and flags["--cap-drop"] == "ALL", flags
        assert flags["--security-opt"] == "no-new-privileges", flags
        assert flags["--tmpfs"].startswith("/srv/unicorn:"), flags
    assert "about 30 s" in readme and "--format docker" in readme


# ---- Debian package lists

def list_sections(text):
    """{section: [packages]} from scripts/debian-packages.txt's "# [name]" sections."""
    sections, current = {}, None
    for line in text.splitlines():
        header = re.match(r"#\s*\[([a-z-]+)\]", line)
        if header:
            current = header.group(1)
            assert current not in sections, f"section [{current}] twice"
            sections[current] = []
            continue
        package = re.sub(r"#.*", "", line).strip()
        if package:
            assert current, f"{package} is outside any section"
            sections[current].append(package)
    return sections


def install_deps_list():
    """The packages install-deps.sh reads, by running its own reading command on the list."""
    script = INSTALL_DEPS.read_text(encoding="utf-8")
    match = re.search(r'^mapfile -t wanted < <\((.*)\)$', script, re.M)
    assert match, "install-deps.sh no longer reads the list with mapfile"
    out = subprocess.run(["/bin/bash", "-c", match.group(1)], env={"PACKAGE_LIST": str(PACKAGE_LIST)},
                         capture_output=True, text=True, check=True).stdout
    return out.split()


def dockerfile_section_command(stage):
    """The section name and awk command a stage's RUN uses to pick its packages."""
    run = " ".join(stage_values(stage, "RUN"))
    match = re.search(r"\$\((awk -v section=(\w+) '[^']*' /tmp/debian-packages\.txt)\)", run)
    assert match, "the stage does not take its packages from the list"
    assert "apt-get install" in run[:match.start()]
    return match.group(2), match.group(1)


def test_sections_are_the_install_list():
    sections = list_sections(PACKAGE_LIST.read_text(encoding="utf-8"))
    assert {"build", "runtime"} <= set(sections)
    listed = [p for packages in sections.values() for p in packages]
    assert len(listed) == len(set(listed)), "a package is listed twice"
    assert listed == install_deps_list()


def test_run_selection_is_build_runtime_and_run():
    """install-deps.sh --run (what scripts/run-local.sh installs) reads these three sections."""
    match = re.search(r'^\s+mapfile -t wanted < <\((awk -v sections=.*)\)$', INSTALL_DEPS.read_text(encoding="utf-8"),
                      re.M)
    assert match, "install-deps.sh no longer picks the --run sections with awk"
    out = subprocess.run(["/bin/bash", "-c", match.group(1)], env={"PACKAGE_LIST": str(PACKAGE_LIST)},
                         capture_output=True, text=True, check=True).stdout.split()
    sections = list_sections(PACKAGE_LIST.read_text(encoding="utf-8"))
    assert out == sections["build"] + sections["runtime"] + sections["run"]


@pytest.mark.parametrize("stage_index,section", [(0, "build"), (1, "runtime")])
def test_dockerfile_installs_a_section_of_the_list(docker, stage_index, section):
    used, command = dockerfile_section_command(docker[stage_index])
    assert used == section
    # Lean: what apt downloads goes in the same step that installs, so that no layer keeps it.
    (install,) = [run for run in stage_values(docker[stage_index], "RUN") if "apt-get install" in run]
    for part in ("--no-install-recommends", "apt-get clean", "rm -rf /var/lib/apt/lists/*"):
        assert part in install, part
    assert "scripts/debian-packages.txt /tmp/debian-packages.txt" in stage_values(docker[stage_index], "COPY")
    # The image's awk is mawk; run the command as the stage would, on the real list.
    awk = shutil.which("mawk") or shutil.which("awk")
    argv = [awk if word == "awk" else word for word in shlex.split(command)]
    argv[-1] = str(PACKAGE_LIST)
    out = subprocess.run(argv, capture_output=True, text=True, check=True).stdout.split()
    expected = list_sections(PACKAGE_LIST.read_text(encoding="utf-8"))[section]
    assert out == expected and out


def test_build_section_can_build():
    build = set(list_sections(PACKAGE_LIST.read_text(encoding="utf-8"))["build"])
    assert {"cmake", "ninja-build", "g++", "pkg-config"} <= build


def _needed_packages(binary):
    needed = re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]",
                        subprocess.run(["readelf", "-d", str(binary)], capture_output=True, text=True,
                                       check=True).stdout)
    paths = {}
    for line in subprocess.run(["ldd", str(binary)], capture_output=True, text=True, check=True).stdout.splitlines():
        m = re.match(r"\s*(\S+) => (/\S+)", line)
        if m:
            paths[m.group(1)] = m.group(2)
    candidates = {lib: (paths[lib], os.path.realpath(paths[lib])) for lib in needed if lib in paths}
    assert set(candidates) == set(needed), f"ldd cannot find {set(needed) - set(candidates)}"
    # One query for all: dpkg-query is slow to start. Lines are "pkg[, pkg]: path".
    query = subprocess.run(["dpkg-query", "-S", *{p for pair in candidates.values() for p in pair}],
                           capture_output=True, text=True)
    owners_of = {}
    for line in query.stdout.splitlines():
        owners, _, path = line.partition(": ")
        owners_of[path] = {o.strip().split(":")[0] for o in owners.split(",")}
    packages = {}
    for lib, pair in candidates.items():
        owners = set().union(*(owners_of.get(p, set()) for p in pair))
        assert owners, f"no Debian package owns {pair[0]}"
        packages[lib] = owners
    return packages


@pytest.mark.skipif(not SERVICE_BIN.exists(), reason=f"{SERVICE_BIN} not built")
@pytest.mark.skipif(not (shutil.which("readelf") and shutil.which("dpkg-query")), reason="no readelf/dpkg-query")
def test_runtime_section_has_every_linked_library():
    runtime = set(list_sections(PACKAGE_LIST.read_text(encoding="utf-8"))["runtime"])
    missing = {lib: owners for lib, owners in _needed_packages(SERVICE_BIN).items()
               if not owners & (runtime | BASE_IMAGE_PACKAGES)}
    assert not missing, f"the image would lack {missing}"
    assert "ca-certificates" in runtime  # TLS to AWS and to databases with tls=true


# ---- Kubernetes

@pytest.fixture(scope="module")
def manifests():
    docs = {}
    for path in sorted(K8S_DIR.glob("*.yaml")):
        for doc in yaml.safe_load_all(path.read_text(encoding="utf-8")):
            if doc is None:
                continue
            for key in ("apiVersion", "kind", "metadata"):
                assert key in doc, f"{path.name}: no {key}"
            assert doc["metadata"].get("name"), f"{path.name}: no metadata.name"
            assert doc["kind"] not in docs, f"two {doc['kind']} manifests"
            docs[doc["kind"]] = doc
    assert set(docs) == K8S_KINDS
    return docs


@pytest.fixture(scope="module")
def pod(manifests):
    return manifests["Deployment"]["spec"]["template"]["spec"]


@pytest.fixture(scope="module")
def container(pod):
    (c,) = pod["containers"]
    return c


def _port_number(container, port):
    if isinstance(port, int):
        return port
    (p,) = [p for p in container["ports"] if p.get("name") == port]
    return p["containerPort"]


def _quantity(text):
    units = {"m": 1e-3, "Ki": 2**10, "Mi": 2**20, "Gi": 2**30}
    m = re.fullmatch(r"(\d+(?:\.\d+)?)(m|Ki|Mi|Gi)?", str(text))
    assert m, f"unexpected quantity {text}"
    return float(m.group(1)) * units.get(m.group(2), 1)


def test_container_port(container):
    assert [(p["name"], p["containerPort"]) for p in container["ports"]] == [("http", PORT),
                                                                             ("metrics", METRICS_PORT)]


def test_metrics_listener_and_scrape_annotations(manifests, pod, container):
    env = {e["name"]: e for e in container["env"]}
    host, _, port = env["UNICORN_METRICS_ADDRESS"]["value"].rpartition(":")
    assert host == "0.0.0.0" and int(port) == _port_number(container, "metrics")
    annotations = manifests["Deployment"]["spec"]["template"]["metadata"]["annotations"]
    assert annotations["prometheus.io/scrape"] == "true"
    assert int(annotations["prometheus.io/port"]) == METRICS_PORT
    assert annotations["prometheus.io/path"] == "/metrics"
    # Metrics stay off the Service, which carries the public port only.
    assert [p["targetPort"] for p in manifests["Service"]["spec"]["ports"]] == ["http"]


def test_alert_rules_pass_promtool():
    promtool = shutil.which("promtool")
    assert promtool, "promtool missing: scripts/install-deps.sh installs Debian's prometheus package"
    for args in (["check", "rules", str(ALERT_RULES)], ["test", "rules", str(ALERT_RULES_TEST)]):
        result = subprocess.run([promtool, *args], capture_output=True, text=True, timeout=60,
                                cwd=ALERT_RULES.parent)
        assert result.returncode == 0, result.stdout + result.stderr
    rules = yaml.safe_load(ALERT_RULES.read_text(encoding="utf-8"))
    names = [r["alert"] for g in rules["groups"] for r in g["rules"]]
    assert names == ["UnicornStoreFailing", "UnicornMysqlConnectionBroken", "UnicornMysqlNotWritable",
                     "UnicornCredentialsExpiring", "UnicornTargetDown", "UnicornServiceAbsent"]
    # Every rule has a case in the tests that expects it to fire.
    tests = yaml.safe_load(ALERT_RULES_TEST.read_text(encoding="utf-8"))["tests"]
    firing = {case["alertname"] for t in tests for case in t["alert_rule_test"] if case["exp_alerts"]}
    assert firing == set(names)
    readme = (REPO / "deploy" / "README.md").read_text(encoding="utf-8")
    assert all(name in readme for name in names)


@pytest.mark.parametrize("probe", ["livenessProbe", "readinessProbe", "startupProbe"])
def test_probes_ask_healthz(container, probe):
    get = container[probe]["httpGet"]
    assert get["path"] == HEALTH_PATH
    assert _port_number(container, get["port"]) == PORT


def test_service_targets_the_container_port(manifests, container):
    service = manifests["Service"]
    (port,) = service["spec"]["ports"]
    assert _port_number(container, port["targetPort"]) == PORT
    pod_labels = manifests["Deployment"]["spec"]["template"]["metadata"]["labels"]
    assert service["spec"]["selector"].items() <= pod_labels.items()


def test_selectors_match_the_pods(manifests):
    deployment = manifests["Deployment"]
    labels = deployment["spec"]["template"]["metadata"]["labels"]
    assert deployment["spec"]["selector"]["matchLabels"].items() <= labels.items()
    assert manifests["PodDisruptionBudget"]["spec"]["selector"]["matchLabels"].items() <= labels.items()


def test_rolling_update_keeps_capacity(manifests):
    spec = manifests["Deployment"]["spec"]
    assert spec["replicas"] >= 2
    assert spec["strategy"]["type"] == "RollingUpdate"
    assert spec["strategy"]["rollingUpdate"]["maxUnavailable"] == 0
    assert spec["strategy"]["rollingUpdate"]["maxSurge"] >= 1


def _pre_stop_sleep_s(container):
    hook = container["lifecycle"]["preStop"]
    if "sleep" in hook:
        return hook["sleep"]["seconds"]
    command = hook["exec"]["command"]
    assert command[0] in ("/bin/sleep", "/usr/bin/sleep"), command  # coreutils, in the image
    return int(command[1])


def test_draining_fits_the_grace_period(pod, container):
    pause = _pre_stop_sleep_s(container)
    assert pause >= 5, "the load balancer needs a moment to stop sending"
    assert pod["terminationGracePeriodSeconds"] >= pause + LONGEST_REQUEST_S


def test_config_json_mounted_into_the_workdir(docker, manifests, pod, container):
    volumes = {v["name"]: v for v in pod["volumes"]}
    mounts = {m["mountPath"]: m for m in container["volumeMounts"]}
    config_mount = mounts[f"{workdir(docker)}/config.json"]
    assert config_mount["subPath"] == "config.json"
    assert config_mount.get("readOnly") is True
    secret = volumes[config_mount["name"]]["secret"]
    assert secret["secretName"] == manifests["Secret"]["metadata"]["name"]
    assert "config.json" in [i["path"] for i in secret.get("items", [])] or "items" not in secret
    # Readable by the image's user through its group.
    assert secret.get("defaultMode", 0o644) & 0o040


def test_workdir_is_writable(docker, pod, container):
    volumes = {v["name"]: v for v in pod["volumes"]}
    mounts = {m["mountPath"]: m for m in container["volumeMounts"]}
    work = mounts[workdir(docker)]
    assert not work.get("readOnly")
    assert "emptyDir" in volumes[work["name"]]
    # Only the working directory and config.json are mounted: everything else comes from a
    # read-only image.
    assert set(mounts) == {workdir(docker), f"{workdir(docker)}/config.json"}
    assert container["securityContext"]["readOnlyRootFilesystem"] is True


def test_runs_as_the_image_user(docker, pod, container):
    uid, _, gid = image_user(docker).partition(":")
    assert pod["securityContext"]["runAsNonRoot"] is True
    assert pod["securityContext"]["runAsUser"] == int(uid)
    assert pod["securityContext"]["runAsGroup"] == int(gid)
    assert container["securityContext"]["allowPrivilegeEscalation"] is False
    assert container["securityContext"]["capabilities"]["drop"] == ["ALL"]


def test_resources(pod, container):
    resources = container["resources"]
    for kind in ("cpu", "memory", "ephemeral-storage"):
        assert _quantity(resources["requests"][kind]) <= _quantity(resources["limits"][kind])
    assert _quantity(resources["limits"]["memory"]) >= 128 * 2**20
    # The staging files' disk is requested: as much as the working directory may hold.
    (workdir_volume,) = [v for v in pod["volumes"] if v["name"] == "workdir"]
    size_limit = _quantity(workdir_volume["emptyDir"]["sizeLimit"])
    assert _quantity(resources["requests"]["ephemeral-storage"]) == size_limit
    assert size_limit < _quantity(resources["limits"]["ephemeral-storage"]) <= size_limit + 256 * 2**20


def test_disruptions_and_spread(manifests, pod):
    budget = manifests["PodDisruptionBudget"]["spec"]
    assert budget["maxUnavailable"] == 1
    # A crash-looping pod must not block node drains.
    assert budget["unhealthyPodEvictionPolicy"] == "AlwaysAllow"
    labels = manifests["Deployment"]["spec"]["template"]["metadata"]["labels"]
    spread = {c["topologyKey"]: c for c in pod["topologySpreadConstraints"]}
    assert set(spread) == {"kubernetes.io/hostname", "topology.kubernetes.io/zone"}
    for c in spread.values():
        assert c["labelSelector"]["matchLabels"].items() <= labels.items()
        assert c["whenUnsatisfiable"] == "ScheduleAnyway" and c["maxSkew"] == 1


def test_network_policy_opens_metrics_to_the_scraper_only(manifests, container):
    policy = manifests["NetworkPolicy"]["spec"]
    labels = manifests["Deployment"]["spec"]["template"]["metadata"]["labels"]
    assert policy["podSelector"]["matchLabels"].items() <= labels.items()
    assert policy["policyTypes"] == ["Ingress"]
    by_port = {}
    for rule in policy["ingress"]:
        for port in rule["ports"]:
            by_port[_port_number(container, port["port"])] = rule.get("from")
    assert set(by_port) == {PORT, METRICS_PORT}
    assert by_port[PORT] is None  # from anywhere: the Service and whatever fronts it
    (source,) = by_port[METRICS_PORT]
    assert set(source) == {"namespaceSelector"}, "a namespace, not the whole cluster"
    assert source["namespaceSelector"]["matchLabels"]["kubernetes.io/metadata.name"]


def _schema_check(objects):
    node = shutil.which("node")
    assert node, "node missing: scripts/install-deps.sh installs it"
    result = subprocess.run([node, str(SCHEMA_VALIDATOR)], input=json.dumps(objects), capture_output=True,
                            text=True, timeout=60, cwd=REPO)
    assert "Cannot find" not in result.stderr, "kubernetes-models missing: scripts/install-deps.sh runs npm ci"
    return result


def _all_manifests():
    return [{"source": path.name, "object": doc} for path in sorted(K8S_DIR.glob("*.yaml"))
            for doc in yaml.safe_load_all(path.read_text(encoding="utf-8")) if doc is not None]


def test_manifests_match_the_kubernetes_schemas():
    """Every manifest against the Kubernetes API's OpenAPI schemas, offline."""
    objects = _all_manifests()
    result = _schema_check(objects)
    assert result.returncode == 0, result.stdout + result.stderr
    assert result.stdout.splitlines() == [f"ok {o['source']} {o['object']['kind']}" for o in objects]


def _set(path, value):
    def change(doc):
        *parents, last = path
        for key in parents:
            doc = doc[key]
        doc[last] = value
    return change


def _drop(path):
    def change(doc):
        *parents, last = path
        for key in parents:
            doc = doc[key]
        del doc[last]
    return change


POD = ["spec", "template", "spec"]
CONTAINER = POD + ["containers", 0]


@pytest.mark.parametrize("kind,change,where", [
    ("Deployment", _set(["spec", "replicas"], "three"), "/spec/replicas"),
    ("Deployment", _drop(["spec", "selector"]), "selector"),
    ("Deployment", _set(CONTAINER + ["ports", 0, "containerPort"], "8080"), "containerPort"),
    ("Deployment", _set(CONTAINER + ["resources", "limits", "ephemeral-storage"], ["1Gi"]), "ephemeral-storage"),
    ("Deployment", _set(POD + ["topologySpreadConstraints", 1, "maxSkew"], "1"), "maxSkew"),
    ("PodDisruptionBudget", _set(["spec", "unhealthyPodEvictionPolicy"], 1), "unhealthyPodEvictionPolicy"),
    ("NetworkPolicy", _set(["spec", "ingress"], {"ports": []}), "/spec/ingress"),
    ("Service", _set(["spec", "ports", 0, "port"], "eighty"), "/spec/ports/0/port"),
], ids=lambda v: v if isinstance(v, str) and not v.startswith("/") else None)
def test_a_broken_manifest_fails_the_schema_check(kind, change, where):
    """A copy of a manifest with one thing broken is refused, naming the place."""
    (item,) = [o for o in _all_manifests() if o["object"]["kind"] == kind]
    change(item["object"])
    result = _schema_check([item])
    assert result.returncode == 1, result.stdout
    assert result.stdout.startswith(f"invalid {item['source']} {kind}: ") and where in result.stdout, result.stdout


def test_aws_settings(manifests, pod, container):
    env = {e["name"]: e for e in container["env"]}
    assert env["AWS_REGION"]["value"]
    account = manifests["ServiceAccount"]
    assert pod["serviceAccountName"] == account["metadata"]["name"]
    assert re.fullmatch(r"arn:aws:iam::\d{12}:role/[\w+=,.@/-]+",
                        account["metadata"]["annotations"]["eks.amazonaws.com/role-arn"])


def test_example_secret_holds_a_placeholder_config(manifests):
    secret = manifests["Secret"]
    assert "data" not in secret, "readable placeholders only, no encoded values"
    config = json.loads(secret["stringData"]["config.json"])
    keys = {"mysql": {"host", "user", "password", "database"}, "docdb": {"uri"}, "s3": {"bucket"},
            "dynamodb": {"table"}}
    for section, names in keys.items():
        assert names <= set(config[section]), section
        assert all(isinstance(config[section][n], str) for n in names)
    assert config["mysql"]["password"] == "CHANGE-ME"
    assert "CHANGE-ME" in config["docdb"]["uri"]


# ---- systemd

def _unit():
    parser = configparser.RawConfigParser(strict=False, interpolation=None, delimiters=("=",))
    parser.optionxform = str  # keys are case-sensitive
    parser.read_string(UNIT_FILE.read_text(encoding="utf-8"))
    return parser


def _unit_values(key):
    """Every value of a key that may repeat (Environment=, SystemCallFilter=)."""
    return [line.split("=", 1)[1] for line in UNIT_FILE.read_text(encoding="utf-8").splitlines()
            if line.startswith(key + "=")]


def _seconds(text):
    total, rest = 0, text.replace(" ", "")
    for number, unit in re.findall(r"(\d+)(min|s)?", rest):
        total += int(number) * (60 if unit == "min" else 1)
    return total


def test_unit_keys(docker):
    unit = _unit()
    assert unit["Unit"]["Description"]
    service = unit["Service"]
    assert service["ExecStart"] == entrypoint(docker)[0]
    # Active once the port is open: the service reports READY=1 (tests/image/test_systemd.py).
    assert service["Type"] == "notify"
    assert service["User"] not in ("", "root")
    assert service["WorkingDirectory"].startswith("/")
    assert service["Restart"] == "on-failure"
    assert service["KillSignal"] == "SIGTERM"
    assert _seconds(service["TimeoutStopSec"]) >= LONGEST_REQUEST_S
    assert unit["Install"]["WantedBy"] == "multi-user.target"


def test_unit_sandbox_leaves_the_workdir_writable():
    service = _unit()["Service"]
    assert service["ProtectSystem"] == "strict"
    assert service["NoNewPrivileges"] == "yes"
    writable = service.get("ReadWritePaths", "").split()
    state = ["/var/lib/" + d for d in service.get("StateDirectory", "").split()]
    assert service["WorkingDirectory"] in writable + state


def test_unit_aws_settings():
    environment = " ".join(_unit_values("Environment"))
    assert "AWS_REGION=" in environment
    assert _unit_values("EnvironmentFile")


@pytest.mark.skipif(not shutil.which("systemd-analyze"), reason="no systemd-analyze")
def test_unit_verifies(tmp_path):
    """systemd's own parser: unknown keys and bad values are reported on stderr."""
    text = UNIT_FILE.read_text(encoding="utf-8")
    service = _unit()["Service"]
    # verify also wants the executable; the parse is what is checked here.
    copy = tmp_path / UNIT_FILE.name
    copy.write_text(text.replace(f"ExecStart={service['ExecStart']}", "ExecStart=/bin/true"), encoding="utf-8")
    result = subprocess.run(["systemd-analyze", "verify", str(copy)], capture_output=True, text=True, timeout=60)
    assert result.returncode == 0 and not result.stderr.strip(), result.stderr
