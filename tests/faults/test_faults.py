"""Back ends stopped, killed, stalled and restarted under steady recording load, one store at
a time and all four at once. For every round: the service stays up and answers every recording
200, every member reported true has its record (audited with independent clients), /healthz
keeps answering, the stores recover by themselves once back (MySQL by re-opening its one
connection), and a stalled cloud store costs about its 1-second bounds.

By default a lean subset runs, one round each, as part of the black-box suite. With
UNICORN_FAULTS_FULL=1 every fault on every store (and on all four) runs UNICORN_FAULTS_ROUNDS
rounds (default 10) and RSS after the last round is held to the first: scripts/faults.sh.
"""

import os

import pytest

import faultlib

FULL = os.environ.get("UNICORN_FAULTS_FULL") == "1"
ROUNDS = int(os.environ.get("UNICORN_FAULTS_ROUNDS", "10")) if FULL else 1
HOLD_S = float(os.environ.get("UNICORN_FAULTS_HOLD_S", "3" if FULL else "2"))
HEALTHZ_BOUND_S = 1.0  # generous: measured maxima are a few milliseconds
CLOUD_STALL_BOUND_S = 3.0  # the step's 1 s read time-out plus the other steps, with margin

ALL = tuple(faultlib.STORES)
if FULL:
    CASES = [((store,), fault) for store in ALL for fault in faultlib.FAULTS]
    CASES += [(ALL, fault) for fault in faultlib.FAULTS]
else:
    CASES = [(("mysql",), "kill"), (("mongo",), "stop"), (("s3",), "kill"), (("dynamodb",), "stall"),
             (ALL, "kill")]


def label(stores, fault):
    return f"{fault} {'all four' if stores == ALL else stores[0]}"


@pytest.mark.parametrize("stores,fault", CASES, ids=[label(*c).replace(" ", "-") for c in CASES])
def test_fault_rounds(backends, service, mysql_conn, mongo, s3, dynamodb, stores, fault):
    svc = service()
    auditor = faultlib.Auditor(mysql_conn, mongo, s3, dynamodb)
    summary = faultlib.FaultSummary(label(stores, fault))
    faultlib.SUMMARIES.append(summary)
    for i in range(ROUNDS):
        r = faultlib.run_round(svc, backends, auditor, stores, fault, hold_s=HOLD_S)
        summary.rounds.append(r)
        where = f"round {i + 1} of {summary.label}"
        assert r.alive, f"{where}: service died:\n{svc.log()[-4000:]}"
        assert not r.not_200, f"{where}: answers other than 200: {r.not_200[:5]}"
        assert not r.false_trues, f"{where}: members reported true without a record: " + \
            ", ".join(f"{s}: {len(v)} ({v[:3]})" for s, v in r.false_trues.items())
        assert not r.healthz_failures, f"{where}: /healthz failed: {r.healthz_failures[:5]}"
        assert r.healthz_max_s < HEALTHZ_BOUND_S, f"{where}: /healthz took {r.healthz_max_s:.2f} s"
        assert all(v is not None for v in r.recovery_s.values()), f"{where}: not recovered: {r.recovery_s}"
        if fault == "stall" and set(stores) <= {"s3", "dynamodb"}:
            assert r.fault_answer_max_s < CLOUD_STALL_BOUND_S, \
                f"{where}: a recording took {r.fault_answer_max_s:.2f} s while the store was stalled"
    if ROUNDS >= 10:
        first, last = summary.rounds[0].rss_kib, summary.rounds[-1].rss_kib
        assert last <= first * 1.10, f"{summary.label}: RSS grew from {first} KiB to {last} KiB"
