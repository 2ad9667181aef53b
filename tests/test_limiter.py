"""Limiter: the fixed-window request counter and its trace lines."""
import contextlib
import io
import re
import sys
import time
from collections import Counter

import pytest

from conftest import assert_argument_errors_like, run_threads
from korvane.core.limiter import Limiter

BASE_MS = 1_700_000_000_000.0


class Clock:
    """Stands in for time.time; set in milliseconds after BASE_MS."""

    def __init__(self):
        self.ms = BASE_MS
        self.calls = 0

    def at(self, offset_ms):
        self.ms = BASE_MS + offset_ms
        # The check multiplies seconds by 1000: make sure that round trip is
        # exact, so the expected traces below are exact too.
        assert (self.ms / 1000) * 1000 == self.ms

    def __call__(self):
        self.calls += 1
        return self.ms / 1000


@pytest.fixture
def clock(monkeypatch):
    c = Clock()
    monkeypatch.setattr(time, "time", c)
    return c


def check(limiter):
    """One check; its result and exactly what it printed."""
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        result = limiter.check_count_by_minute()
    return result, out.getvalue()


# A step is (ms after BASE_MS, result, trace line, _Countm afterwards,
# _start_time afterwards as ms after BASE_MS).
# Three calls admitted in the window opened at 0 ms, then the fourth refused.
THREE_THEN_FULL = [
    (0, True, "ms : 0 count = 1", 1, 0),
    (10, True, "ms : 10.0 count = 2", 2, 0),
    (20, True, "ms : 20.0 count = 3", 3, 0),
    (30, False, "ms : 30.0 count = 3", 3, 0),
]

# (limit, window ms, steps)
SCENARIOS = {
    "three per second": (3, 1000, THREE_THEN_FULL),
    "999.0 ms is still the old window": (3, 1000, THREE_THEN_FULL + [
        (999.0, False, "ms : 999.0 count = 3", 3, 0),
    ]),
    "999.5 ms opens the next window": (3, 1000, THREE_THEN_FULL + [
        (999.5, True, "ms : 0 count = 1", 1, 999.5),
        (1009.5, True, "ms : 10.0 count = 2", 2, 999.5),
    ]),
    "999.5 ms with room left also starts afresh": (3, 1000, [
        (0, True, "ms : 0 count = 1", 1, 0),
        (999.5, True, "ms : 0 count = 1", 1, 999.5),
    ]),
    "refused calls do not prolong the window": (1, 1000, [
        (0, True, "ms : 0 count = 1", 1, 0),
        (500, False, "ms : 500.0 count = 1", 1, 0),
        (998.5, False, "ms : 998.5 count = 1", 1, 0),
        (999.5, True, "ms : 0 count = 1", 1, 999.5),
    ]),
    "windows open at the first call, not on a grid": (2, 1000, [
        (0, True, "ms : 0 count = 1", 1, 0),
        (1500, True, "ms : 0 count = 1", 1, 1500),
        (2000, True, "ms : 500.0 count = 2", 2, 1500),
        (2499, False, "ms : 999.0 count = 2", 2, 1500),
        (2499.5, True, "ms : 0 count = 1", 1, 2499.5),
    ]),
    "elapsed keeps its fraction": (5, 60000, [
        (0, True, "ms : 0 count = 1", 1, 0),
        (12.5, True, "ms : 12.5 count = 2", 2, 0),
        (640, True, "ms : 640.0 count = 3", 3, 0),
        (59999, True, "ms : 59999.0 count = 4", 4, 0),
    ]),
    "window 0 refuses everything": (2, 0, [
        (0, False, "ms : 0 count = 0", 0, 0),
        (0, False, "ms : 0 count = 0", 0, 0),
        (10, False, "ms : 0 count = 0", 0, 10),
    ]),
    "negative limit refuses everything": (-1, 1000, [
        (0, False, "ms : 0 count = 0", 0, 0),
        (5, False, "ms : 0 count = 0", 0, 5),
        (2000, False, "ms : 0 count = 0", 0, 2000),
    ]),
    "wall clock stepping back keeps the window": (1, 1000, [
        (0, True, "ms : 0 count = 1", 1, 0),
        (-5000, False, "ms : -5000.0 count = 1", 1, 0),
        (999, False, "ms : 999.0 count = 1", 1, 0),
        (999.5, True, "ms : 0 count = 1", 1, 999.5),
    ]),
}


@pytest.mark.parametrize("limit, window, steps", SCENARIOS.values(), ids=SCENARIOS.keys())
def test_check_sequence(clock, limit, window, steps):
    limiter = Limiter(limit, window)
    for n, (offset, result, trace, count, start) in enumerate(steps):
        clock.at(offset)
        got = check(limiter)
        assert got == (result, trace + "\n"), f"step {n} at {offset} ms"
        assert type(got[0]) is bool
        assert vars(limiter) == {"_Countm_MAX": limit, "_minute_MAX": window,
                                 "_Countm": count, "_start_time": BASE_MS + start}, f"step {n}"
    # Exactly one reading of the clock per check.
    assert clock.calls == len(steps)


def test_limit_zero_never_counts_times_or_prints(monkeypatch):
    def no_clock():
        raise AssertionError("the clock must not be read")

    monkeypatch.setattr(time, "time", no_clock)
    limiter = Limiter(0, 1000)
    for _ in range(5):
        assert check(limiter) == (True, "")
    assert vars(limiter) == {"_Countm_MAX": 0, "_minute_MAX": 1000, "_Countm": 0, "_start_time": None}


def test_reads_the_wall_clock():
    limiter = Limiter(2, 60000)
    before = time.time() * 1000
    assert check(limiter) == (True, "ms : 0 count = 1\n")
    after = time.time() * 1000
    start = limiter._start_time
    assert type(start) is float and before <= start <= after


def test_first_check_reads_back_the_window_start(clock):
    # The first admitted call opens the window even though the elapsed time is
    # computed as a float: it prints the integer 0.
    limiter = Limiter(1, 1000)
    clock.at(0.25)
    assert check(limiter) == (True, "ms : 0 count = 1\n")
    assert limiter._start_time == BASE_MS + 0.25


# ---------------------------------------------------------------- construction


def test_constructor_sets_four_attributes_in_order():
    for limiter in (Limiter(3, 1000), Limiter(countm_max=3, minute_MAX=1000), Limiter(3, minute_MAX=1000)):
        assert list(vars(limiter).items()) == [
            ("_Countm_MAX", 3), ("_minute_MAX", 1000), ("_Countm", 0), ("_start_time", None)]
    # No checks of type or range.
    odd = Limiter("x", None)
    assert vars(odd) == {"_Countm_MAX": "x", "_minute_MAX": None, "_Countm": 0, "_start_time": None}


REFERENCE = """
class Limiter:
    def __init__(self, countm_max, minute_MAX):
        pass
    def check_count_by_minute(self):
        pass
    def onTracem(self, message):
        pass
"""

BAD_CALLS = [
    ("__init__", (), {}),
    ("__init__", (1,), {}),
    ("__init__", (1, 2, 3), {}),
    ("__init__", (1,), {"minute_MAX": 2, "other": 3}),
    ("__init__", (1, 2), {"countm_max": 1}),
    ("__init__", (), {"minute_MAX": 2}),
    ("check_count_by_minute", (1,), {}),
    ("check_count_by_minute", (), {"now": 1}),
    ("onTracem", (), {}),
    ("onTracem", ("a", "b"), {}),
    ("onTracem", ("a",), {"message": "b"}),
    # A keyword without a UTF-8 form is named as given.
    ("__init__", (1, 2), {"\udc80": 1}),
    ("onTracem", ("a",), {"\udc80": 1}),
]


def reference():
    ns = {}
    exec(REFERENCE, ns)
    return ns["Limiter"]


@pytest.mark.parametrize("method, args, kwargs", BAD_CALLS)
def test_argument_errors_read_like_the_interpreters(method, args, kwargs):
    ref = reference()

    def message(cls):
        with pytest.raises(TypeError) as err:
            if method == "__init__":
                cls(*args, **kwargs)
            else:
                getattr(cls(3, 1000), method)(*args, **kwargs)
        return str(err.value)

    assert message(Limiter) == message(ref)


@pytest.mark.parametrize("method, params", [
    ("__init__", ["countm_max", "minute_MAX"]), ("check_count_by_minute", []), ("onTracem", ["message"]),
])
def test_every_refused_call_shape_reads_like_the_interpreters(method, params):
    ref = reference()
    if method == "__init__":
        assert_argument_errors_like(Limiter, ref, params)
    else:
        assert_argument_errors_like(getattr(Limiter(3, 1000), method), getattr(ref(3, 1000), method), params)


def test_methods_called_on_the_class():
    limiter = Limiter(0, 1000)
    assert Limiter.check_count_by_minute(limiter) is True
    with pytest.raises(TypeError) as err:
        Limiter.check_count_by_minute()
    assert str(err.value) == "Limiter.check_count_by_minute() missing 1 required positional argument: 'self'"


# ---------------------------------------------------------------- tracing


@pytest.mark.parametrize("message, printed", [
    ("hello", "hello\n"),
    ("", "\n"),
    ("超過每分鐘限制!", "超過每分鐘限制!\n"),
    (12.5, "12.5\n"),
])
def test_on_tracem_prints_one_line(message, printed):
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        assert Limiter(1, 1000).onTracem(message) is None
    assert out.getvalue() == printed


def test_check_hands_the_trace_to_on_tracem(clock):
    class Quiet(Limiter):
        def onTracem(self, message):
            lines.append(message)

    lines = []
    limiter = Quiet(1, 1000)
    clock.at(0)
    assert check(limiter) == (True, "")
    clock.at(7.5)
    assert check(limiter) == (False, "")
    assert lines == ["ms : 0 count = 1", "ms : 7.5 count = 1"]


# ---------------------------------------------------------------- threads


def test_two_threads_admit_exactly_the_limit():
    limit, per_thread = 1000, 3000
    limiter = Limiter(limit, 600_000)
    out = io.StringIO()

    def hammer(_):
        return [limiter.check_count_by_minute() for _ in range(per_thread)]

    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    try:
        with contextlib.redirect_stdout(out):
            results = run_threads(2, hammer)
    finally:
        sys.setswitchinterval(interval)

    assert sum(r.count(True) for r in results) == limit
    assert limiter._Countm == limit
    lines = out.getvalue().splitlines()
    assert len(lines) == 2 * per_thread
    counts = Counter()
    for line in lines:
        m = re.fullmatch(r"ms : (0|\d+\.\d+(e-\d+)?) count = (\d+)", line)
        assert m, line
        counts[int(m.group(3))] += 1
    # Every admitted call saw the one before it: each count once, then the
    # refusals at the limit.
    assert counts == Counter({**{n: 1 for n in range(1, limit)}, limit: 2 * per_thread - (limit - 1)})
