"""MySQL recording follows the primary through a failover behind haproxy, under paced load.

The service's MySQL host is haproxy (halib.Haproxy: `option mysql-check`, `on-marked-down
shutdown-sessions`), which has the primary as its one server, or a name the service looks up in
a hosts file of its own (halib.HostsRoute), as a DNS name; the other three stores are the
black-box back ends. While 50 recordings a second with fresh names run (every answer kept, and
written to answers.jsonl in the test's directory), one event happens, the new primary is made
writable and the route moved to it: by a graceful reload (sessions through the old worker are not
cut), or by re-pointing the name (the open connection stays on the old server). Then:

- MySQL recording is true again within RECOVERY_BOUND_S of the moment a new connection through
  haproxy first lands on the writable server (probed independently), or of the name's move;
- every answer from then on is true;
- every true answer's name is in the table of the server that is primary afterwards, read with an
  independent client straight from that server: no false true;
- every answer is a 200, and none took longer than the MySQL step's bound plus the other
  stores' time.

The events, one per row of EVENTS:
- a planned switchover: the primary set read_only=1 and left running (its sessions stay open, as
  operators and managed databases do it), the replica promoted once it has applied everything;
- an unplanned one: the primary killed (SIGKILL), the replica promoted once it has applied all it
  received (semi-synchronous replication: nothing acknowledged is lost with the primary);
- a Galera partition: the node behind the route cut off from the other two (it keeps answering,
  with 1047 to every write), the route moved to a node of the primary component.
"""

import time
from typing import NamedTuple

import pytest

import halib
from conftest import blackbox

RATE = 50  # recordings per second
BEFORE_S = 1.0  # load on the first primary before the event
AFTER_S = 1.0  # load after the first true answer on the new primary
RECOVERY_BOUND_S = 2.0
RECOVERY_DEADLINE_S = 10.0  # how long a test waits for a true answer after the route moved
ANSWER_BOUND_S = 4.0  # the MySQL step's 3 s bound (MysqlStore::STEP_BOUND) and the other three stores


class Event(NamedTuple):
    id: str
    label: str
    topology: str  # the fixture that starts it
    action: str  # the topology's method: does the event, returns the new primary
    route: str  # "haproxy" (the fixture) or "hosts" (halib.HostsRoute)
    route_move: str


RELOAD = "haproxy reload (SIGUSR2 to the master: old worker keeps its sessions)"
EVENTS = [
    Event("planned-switchover", "planned switchover (old primary read-only, left running)", "pair",
          "planned_switchover", "haproxy", RELOAD),
    Event("planned-switchover-dns", "planned switchover, the service straight to the server by name", "pair",
          "planned_switchover", "hosts", "the name re-pointed (a private /etc/hosts, no proxy)"),
    Event("primary-killed", "primary killed (SIGKILL), replica promoted", "pair", "primary_killed", "haproxy",
          RELOAD),
    Event("galera-partition", "Galera node behind the route partitioned (1047)", "galera", "partition", "haproxy",
          RELOAD),
]


@pytest.mark.parametrize("event", EVENTS, ids=[e.id for e in EVENTS])
def test_recording_follows_the_primary(request, event, backends, service, haproxy, unique_name, tmp_path):
    topo = request.getfixturevalue(event.topology)
    config = blackbox.base_config(backends)
    if event.route == "hosts":
        route = halib.HostsRoute(tmp_path, topo.servers)
        route.start(topo.primary)
        launcher = blackbox.hosts_file_launcher(route.path)
        config["mysql"]["host"] = route.NAME
    else:
        route, launcher = haproxy(topo), ()
        config["mysql"]["host"] = halib.PROXY_ADDRESS
    svc = service(config=config, launcher=launcher)
    prefix = unique_name("ha") + "-"
    result = halib.EventResult(event.label, event.route_move, log_path=str(tmp_path / "answers.jsonl"))
    halib.RESULTS.append(result)

    with halib.PacedLoad(svc.url, prefix, result.log_path, rate=RATE) as load:
        halib.wait_until("a true MySQL answer before the event",
                         lambda: any(a.mysql for a in load.snapshot()), 10)
        time.sleep(BEFORE_S)
        result.t_event = time.monotonic()
        new_primary = getattr(topo, event.action)()
        route.route(new_primary)
        result.t_route = route.reached(topo.password, topo.server_id(new_primary))
        try:
            first = halib.wait_until("a true MySQL answer after the route moved", lambda: min(
                (a.end for a in load.snapshot() if a.mysql and a.start >= result.t_route), default=None),
                RECOVERY_DEADLINE_S)
            time.sleep(max(0.0, first + AFTER_S - time.monotonic()))
        except RuntimeError:
            pass
    result.answers = load.snapshot()
    with topo.conn(new_primary) as conn:
        present = halib.names_in(conn, prefix)
    result.false_trues = sorted(a.name for a in result.answers if a.mysql and a.name not in present)
    print(result.row())

    where = f"{event.label} (every answer: {result.log_path})"
    assert svc.proc.poll() is None, f"{where}: the service died:\n{svc.log()[-4000:]}"
    not_200 = [(a.name, a.status) for a in result.answers if a.status != 200]
    assert not not_200, f"{where}: answers other than 200: {not_200[:5]}"
    slow = sorted(((round(a.end - a.start, 2), a.name) for a in result.answers if a.end - a.start > ANSWER_BOUND_S),
                  reverse=True)
    assert not slow, f"{where}: answers slower than {ANSWER_BOUND_S} s: {slow[:5]}"
    assert not result.false_trues, f"{where}: {len(result.false_trues)} true answers whose name " \
        f"{new_primary} does not have: {result.false_trues[:5]}"
    after_route = result.after(result.t_route)
    assert result.recovery_s is not None, \
        f"{where}: no true MySQL answer within {RECOVERY_DEADLINE_S} s of the route reaching {new_primary} " \
        f"({len(after_route)} answers, all false); the service's log ends:\n{svc.log()[-3000:]}"
    assert result.recovery_s <= RECOVERY_BOUND_S, \
        f"{where}: the first true MySQL answer came {result.recovery_s:.2f} s after the route reached {new_primary}"
    first_true = result.t_route + result.recovery_s
    late_false = [a.name for a in result.after(first_true) if not a.mysql]
    assert not late_false, f"{where}: false MySQL answers after the first true one on {new_primary}: {late_false[:5]}"
