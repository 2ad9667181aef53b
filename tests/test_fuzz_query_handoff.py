"""The fuzz targets that hand answer frames to the foreign and securities
services while their queries wait on threads of their own: a short run is
clean, and the target's judge fails a query that ends with another item's
record or waits past a good answer."""

import importlib
import os
import subprocess
import sys

import pytest

from sim.tavelo import record, reply_frame, tick

SCRIPTS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "scripts")


@pytest.fixture
def fuzz(monkeypatch):
    monkeypatch.syspath_prepend(SCRIPTS)
    return importlib.import_module("fuzz")


def test_a_short_run_of_both_targets_is_clean():
    r = subprocess.run([sys.executable, os.path.join(SCRIPTS, "fuzz.py"), "--only", "fquote-query", "--only",
                        "securities-query", "--count", "300"], capture_output=True, text=True, timeout=120)
    assert r.returncode == 0, r.stderr[-3000:]
    assert "fquote-query" in r.stdout and "securities-query" in r.stdout
    assert "600 inputs over 2 targets" in r.stdout


@pytest.mark.parametrize("feeder,wrong,fault", [
    # the good answer names another contract: the query skips it and waits on
    ("foreign_query_feeder", lambda f: f._foreign_answer(f.ES_Q, "P1"), "ended with 'timeout'"),
    ("securities_query_feeder", lambda f: reply_frame(record("6", tick("2317"))), "ended with 'timeout'"),
])
def test_a_query_left_waiting_after_a_good_answer_fails_the_target(fuzz, feeder, wrong, fault):
    f = getattr(fuzz, feeder)()
    try:
        f.WAIT = 0.3
        f.askers[0].closing = lambda: wrong(fuzz)
        with pytest.raises(AssertionError, match=fault):
            f.feed(((), (0,), "good"))
        f.feed(((), (1,), "good"))          # the other query is answered as before
    finally:
        f.close()


def test_a_record_of_another_item_fails_the_target(fuzz):
    f = fuzz.foreign_query_feeder()
    try:
        f.askers[0].item = fuzz.ES_Q         # the query asks for NQ; its own record no longer counts
        with pytest.raises(AssertionError, match="answered with"):
            f.feed(((), (0,), "good"))
    finally:
        f.close()
