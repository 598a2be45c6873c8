"""The black-box fixtures (tests/blackbox/conftest.py) for the fault suite, plus the table of
fault rounds printed at the end of the session (and written to $UNICORN_FAULTS_REPORT)."""

import importlib.util
import os
import sys
from pathlib import Path

_BLACKBOX = Path(__file__).resolve().parents[1] / "blackbox" / "conftest.py"
_spec = importlib.util.spec_from_file_location("blackbox_fixtures", _BLACKBOX)
_bb = importlib.util.module_from_spec(_spec)
sys.modules["blackbox_fixtures"] = _bb
_spec.loader.exec_module(_bb)

# Run in a pytest session of its own: together with tests/blackbox, that suite's modules
# could get this file from `import conftest`, with classes of a second copy of theirs.
backends = _bb.backends
_restore_backends = _bb._restore_backends
service = _bb.service
mysql_conn = _bb.mysql_conn
mongo = _bb.mongo
s3 = _bb.s3
dynamodb = _bb.dynamodb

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
