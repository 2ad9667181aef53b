"""The background log gathers lines and writes them in batches: a line
reaches the file within a tenth of a second, whatever the writer was doing
when it came, lines keep their order, a burst does not pile up in memory,
and close, interpreter exit and fork leave every line given before them in
the file."""

import re
import time

import pytest

from conftest import run_fresh, run_threads, spawn_fresh
from korvane.core.logger import BackgroundLogger

STAMP = re.compile(r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} ")
BOUND = 0.1  # seconds from log() to the line in the file


def texts(path):
    """The file's lines without their time stamps, each checked to be whole."""
    out = []
    for line in path.read_text(encoding="utf-8").splitlines():
        assert STAMP.match(line), line
        out.append(line[24:])
    return out


def seconds_until_in_file(path, marker, limit=2.0):
    """Seconds from now until `marker` is in the file (polled every 0.5 ms)."""
    t0 = time.monotonic()
    needle = marker.encode()
    while True:
        try:
            with open(path, "rb") as f:
                if needle in f.read():
                    return time.monotonic() - t0
        except FileNotFoundError:
            pass
        if time.monotonic() - t0 > limit:
            return float("inf")
        time.sleep(0.0005)


@pytest.mark.serial
def test_a_line_reaches_the_file_within_the_bound_whatever_the_writer_was_doing(tmp_path):
    # The writer's states a line can meet: just started, gathering a steady
    # trickle, between two lines further apart than its timer, asleep after a
    # quiet spell of several seconds, and right after a burst.
    path = tmp_path / "lat.txt"
    lg = BackgroundLogger(str(tmp_path), log_file_name="lat.txt")
    late = {}

    def timed(label, marker):
        lg.log(marker)
        late[label] = seconds_until_in_file(path, marker)

    timed("first line", "m-first")
    for i in range(50):
        lg.log(f"trickle {i}")
        time.sleep(0.001)
    timed("in a trickle", "m-trickle")
    time.sleep(0.07)
    timed("after a gap", "m-gap")
    time.sleep(2.5)         # past the two seconds' quiet spell: asleep
    timed("after a quiet spell", "m-quiet")
    timed("just after the one that woke it", "m-next")
    for i in range(20000):
        lg.log(f"burst {i}")
    timed("after a burst", "m-burst")
    lg.close()
    assert all(t < BOUND for t in late.values()), late


def test_order_kept_across_batches_and_threads(tmp_path):
    # Each thread's lines arrive in the order it gave them, across timer
    # batches (pauses), size batches (bursts) and the other threads' lines.
    lg = BackgroundLogger(str(tmp_path), log_file_name="order.txt")
    per_thread = 6000

    def body(k):
        for i in range(per_thread):
            lg.log(f"t{k} {i}")
            if i % 1500 == 0:
                time.sleep(0.03)

    run_threads(6, body)
    lg.close()
    seen = {}
    for t in texts(tmp_path / "order.txt"):
        k, i = t.split()
        seen.setdefault(k, []).append(int(i))
    assert seen == {f"t{k}": list(range(per_thread)) for k in range(6)}


def _rss_bytes():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    raise AssertionError("no VmRSS")


@pytest.mark.serial
def test_a_burst_does_not_pile_up_in_memory(tmp_path):
    # 600,000 lines of about 200 bytes: 120 MB of text given faster than the
    # timer would take it; the queue must be taken as it fills.
    lg = BackgroundLogger(str(tmp_path), log_file_name="burst.txt")
    text = "x" * 190
    lg.log("warm")
    lg.log(text)
    base = _rss_bytes()
    peak = base
    n = 600_000
    for i in range(n):
        lg.log(text)
        if i % 20000 == 0:
            peak = max(peak, _rss_bytes())
    peak = max(peak, _rss_bytes())
    lg.close()
    assert peak - base < 48 * 1024 * 1024, (peak - base) / 1e6
    with open(tmp_path / "burst.txt", "rb") as f:
        assert sum(1 for _ in f) == n + 2


FLUSH_SCRIPT = """
import os, sys
from korvane.core.logger import BackgroundLogger
folder, how = sys.argv[1], sys.argv[2]
lg = BackgroundLogger(folder, log_file_name="f.txt")
for i in range(1000):
    lg.log(f"line {i}")
path = os.path.join(folder, "f.txt")

def count():
    try:
        with open(path, "rb") as f:
            return sum(1 for _ in f)
    except FileNotFoundError:
        return 0

if how == "close":
    lg.close()
elif how == "exit":
    pass                      # the interpreter ends with the log open
elif how == "fork, child reads":
    pid = os.fork()
    if pid == 0:
        os._exit(0 if count() == 1000 else 1)
    _, status = os.waitpid(pid, 0)
    print("child saw all" if os.waitstatus_to_exitcode(status) == 0 else "child missed lines")
    lg.close()
elif how == "fork, parent leaves at once":
    if os.fork() == 0:
        os._exit(0)
    os._exit(0)               # no exit handlers: only the fork flushed
"""


@pytest.mark.parametrize("how", ["close", "exit", "fork, child reads", "fork, parent leaves at once"])
def test_close_exit_and_fork_leave_every_line_in_the_file(tmp_path, how):
    import warnings
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        r = run_fresh("import warnings; warnings.simplefilter('ignore')\n" + FLUSH_SCRIPT, tmp_path, how)
    assert r.returncode == 0, r.stderr
    if how.startswith("fork, child"):
        assert r.stdout.strip() == "child saw all"
    assert texts(tmp_path / "f.txt") == [f"line {i}" for i in range(1000)]


@pytest.mark.slow
@pytest.mark.parametrize("child_ends", ["close(), then _exit()", "sys.exit() with the log open"])
def test_a_child_made_by_fork_may_log_and_end(tmp_path, child_ends):
    # The child has no writer thread: its log must neither hang nor crash,
    # and its exit does not wait for a writer, even while the parent's
    # writer is busy at the moment of the fork.
    code = """
        import os, sys, time, threading, warnings
        warnings.simplefilter("ignore")
        from korvane.core.logger import BackgroundLogger
        lg = BackgroundLogger(sys.argv[1], log_file_name="c.txt")
        lg.log("parent")
        busy = True
        def keep_logging():
            while busy:
                lg.log("more")
        t = threading.Thread(target=keep_logging)
        t.start()
        for _ in range(20):
            t0 = time.monotonic()
            pid = os.fork()
            if pid == 0:
                lg.log("child")
                if sys.argv[2] == "close":
                    lg.close()
                    os._exit(0)
                sys.exit(0)
            _, status = os.waitpid(pid, 0)
            assert os.waitstatus_to_exitcode(status) == 0
            assert time.monotonic() - t0 < 1.5, time.monotonic() - t0
        busy = False
        t.join()
        lg.log("parent again")
        lg.close()
        print("done")
    """
    r = run_fresh(code, tmp_path, "close" if child_ends.startswith("close") else "exit", timeout=60)
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == "done"
    lines = texts(tmp_path / "c.txt")
    assert lines[0] == "parent" and lines[-1] == "parent again" and "child" not in lines


@pytest.mark.serial
def test_idle_loggers_use_well_under_one_percent_of_a_core(tmp_path):
    # Loggers that have just logged (their writers on the timer) and loggers
    # past their quiet spell (asleep) alike; each phase in a process of its
    # own, the two side by side (each measures only its own process's time).
    code = """
        import sys, time
        from korvane.core.logger import BackgroundLogger
        logs = [BackgroundLogger(sys.argv[1], log_file_name=f"{i}.txt") for i in range(8)]
        for lg in logs:
            lg.log("a line")
        if sys.argv[2] == "quiet":
            time.sleep(2.5)             # past the two seconds' quiet spell
        c0, t0 = time.process_time(), time.monotonic()
        time.sleep(1.0)
        print((time.process_time() - c0) / (time.monotonic() - t0))
        for lg in logs:
            lg.close()
    """
    phases = ("just logged", "quiet")
    procs = []
    for phase in phases:
        folder = tmp_path / phase.replace(" ", "-")
        folder.mkdir()
        procs.append(spawn_fresh(code, folder, phase))
    shares = []
    for proc in procs:
        try:
            out, err = proc.communicate(timeout=60)
        finally:
            proc.kill()
        assert proc.returncode == 0, err.decode()
        shares.append(float(out.split()[-1]))
    print("idle CPU share, just logged and quiet:", shares)
    assert all(s < 0.01 for s in shares), shares
