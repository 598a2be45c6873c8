"""The black-box fixtures (conftest.py beside this file) for a suite run in a pytest session of
its own (tests/faults, tests/image). Together with tests/blackbox in one session, that suite's
modules could get the other conftest from `import conftest`, with classes of a second copy of
theirs; so the conftest is loaded once, as the module blackbox_fixtures."""

import importlib.util
import sys
from pathlib import Path

FIXTURES = ("backends", "_restore_backends", "service", "mysql_conn", "mongo", "s3", "dynamodb", "unique_name")


def blackbox_fixtures(namespace):
    """Loads the black-box conftest (once), puts its fixtures into NAMESPACE (a conftest's
    globals()) and returns the module."""
    module = sys.modules.get("blackbox_fixtures")
    if module is None:
        spec = importlib.util.spec_from_file_location("blackbox_fixtures", Path(__file__).resolve().parent / "conftest.py")
        module = importlib.util.module_from_spec(spec)
        sys.modules["blackbox_fixtures"] = module
        spec.loader.exec_module(module)
    for name in FIXTURES:
        namespace[name] = getattr(module, name)
    return module
