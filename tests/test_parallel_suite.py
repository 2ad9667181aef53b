"""The suite's own way of running in parallel: a test marked serial runs
alone and after every other test (none of the run at the same time, on any
worker), and a failure anywhere still fails the run, its assert shown as
rewritten.  A small suite in a fresh folder, run by pytest-xdist on three
workers with this suite's hooks."""

import os

import pytest

from conftest import run_fresh

HOOKS = """
import importlib.util, sys
spec = importlib.util.spec_from_file_location("suite_conftest", {path!r})
suite = sys.modules["suite_conftest"] = importlib.util.module_from_spec(spec)   # its rewriters find it there
spec.loader.exec_module(suite)
pytest_configure = suite.pytest_configure
pytest_collection_modifyitems = suite.pytest_collection_modifyitems
pytest_collection_finish = suite.pytest_collection_finish
pytest_xdist_make_scheduler = suite.pytest_xdist_make_scheduler
pytest_runtest_protocol = suite.pytest_runtest_protocol
pytest_sessionstart = suite.pytest_sessionstart
pytest_configure_node = suite.pytest_configure_node
pytest_unconfigure = suite.pytest_unconfigure
"""

SUITE = """
import os, time
import pytest

def spend(name):
    t0 = time.monotonic()
    time.sleep(0.05)
    with open(os.path.join(os.path.dirname(__file__), "times.txt"), "a") as f:
        f.write(f"{{name}} {{t0}} {{time.monotonic()}}\\n")

@pytest.mark.serial
@pytest.mark.parametrize("i", range(3))
def test_alone(i):
    spend(f"serial{{i}}")

@pytest.mark.parametrize("i", range(24))
def test_together(i):
    spend(f"plain{{i}}")
    assert i != {fail}
"""

RUN = """
import sys, pytest
sys.exit(pytest.main(["-q", "-p", "no:cacheprovider", "-n", "3", "--rootdir", sys.argv[1],
                      "-c", sys.argv[1] + "/pytest.ini", sys.argv[1]]))
"""


def run_suite(folder, fail=-1):
    (folder / "pytest.ini").write_text("[pytest]\n")
    (folder / "conftest.py").write_text(HOOKS.format(path=os.path.join(os.path.dirname(__file__), "conftest.py")))
    (folder / "test_suite.py").write_text(SUITE.format(fail=fail))
    res = run_fresh(RUN, folder, timeout=120, cwd=folder)
    spans = {}
    for line in (folder / "times.txt").read_text().splitlines():
        name, start, end = line.split()
        spans[name] = (float(start), float(end))
    return res, spans


@pytest.mark.slow
def test_a_serial_test_runs_alone(tmp_path):
    res, spans = run_suite(tmp_path)
    assert res.returncode == 0, res.stdout + res.stderr
    assert "27 passed" in res.stdout
    assert len(spans) == 27
    for name, (start, end) in spans.items():
        if name.startswith("serial"):
            overlapping = [other for other, (s, e) in spans.items() if other != name and s < end and e > start]
            assert overlapping == [], name
    # and the others did run side by side, all of them before the first serial one
    plain = sorted(v for k, v in spans.items() if k.startswith("plain"))
    assert any(b[0] < a[1] for a, b in zip(plain, plain[1:]))
    assert max(end for _, end in plain) <= min(start for k, (start, _) in spans.items() if k.startswith("serial"))


@pytest.mark.slow
def test_a_failure_on_any_worker_fails_the_run(tmp_path):
    res, spans = run_suite(tmp_path, fail=17)
    assert res.returncode == 1, res.stdout + res.stderr
    assert "1 failed, 26 passed" in res.stdout and "test_together[17]" in res.stdout
    # The worker ran the module as rewritten once by the main process: the
    # failed assert shows its values.
    assert "assert 17 != 17" in res.stdout, res.stdout
