"""The black-box fixtures (tests/blackbox/conftest.py) for the fault suite, plus the table of
fault rounds printed at the end of the session (and written to $UNICORN_FAULTS_REPORT)."""

import os
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "blackbox"))
from reuse import blackbox_fixtures  # noqa: E402

# Run in a pytest session of its own (see tests/blackbox/reuse.py).
blackbox_fixtures(globals())

sys.path.insert(0, str(Path(__file__).resolve().parent))
import faultlib  # noqa: E402


def pytest_terminal_summary(terminalreporter):
    if not faultlib.SUMMARIES:
        return
    rows = [s.row() for s in faultlib.SUMMARIES if s.rounds]
    terminalreporter.write_sep("=", "fault rounds")
    terminalreporter.write_line(faultlib.table(rows))
    report = os.environ.get("UNICORN_FAULTS_REPORT")
    if report:
        faultlib.dump(report, [dict(row, rss_kib_by_round=[r.rss_kib for r in s.rounds])
                               for row, s in zip(rows, (s for s in faultlib.SUMMARIES if s.rounds))])
        terminalreporter.write_line(f"(written to {report})")
