"""The background log gathers lines and writes them in batches: a line
reaches the file within a tenth of a second, whatever the writer was doing
when it came, lines keep their order, a burst does not pile up in memory
(even when the file takes bytes slower than the lines come), and close,
interpreter exit and fork leave every line given before them in the file
(also while a thread waits for room in the queue), and Ctrl-C reaches a
script waiting for room, or for close() or logout(), however slowly the file
takes bytes."""

import os
import re
import select
import signal
import threading
import time

import pytest

from conftest import reap, run_fresh, run_threads, spawn_fresh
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


# The log's queue takes at most 16 MiB (its lines' text and bookkeeping);
# past that a caller waits for the writer, which holds at most as much
# again while it writes.  Growth beyond twice the cap plus the allocator's
# slack is a queue without bound.
GROWTH_BOUND = 48 << 20
BURST_LINES = 400_000            # about 90 MB of lines, five times the cap
FILLER = b"x" * 190
PACE = 32 << 20                  # bytes a second the slow reader takes


class Numbered:
    """Checks, as the bytes come, that the lines are stamped and numbered
    0, 1, 2, ... each followed by FILLER, none missing."""

    def __init__(self):
        self.count, self.rest, self.bad = 0, b"", None
        self.stamp = re.compile(STAMP.pattern.encode())

    def feed(self, chunk):
        lines = (self.rest + chunk).split(b"\n")
        self.rest = lines.pop()
        for line in lines:
            if self.bad is None and (line[24:] != b"%07d %s" % (self.count, FILLER)
                                     or not self.stamp.match(line)):
                self.bad = (self.count, line[:80])
            self.count += 1


def read_fifo(fd, into, fast, stop, pace):
    """Reads the pipe `fd` (opened without blocking) into `into`, taking at
    most `pace` bytes a second until `fast` is set, until `stop` is set and
    the pipe has no writer left."""
    t0, got = None, 0
    while True:
        try:
            chunk = os.read(fd, 1 << 16)
        except BlockingIOError:
            select.select([fd], [], [], 0.1)
            continue
        if not chunk:                    # no writer has the pipe open
            if stop.is_set():
                return
            time.sleep(0.01)
            continue
        into.feed(chunk)
        if not fast.is_set():
            got += len(chunk)
            t0 = t0 or time.monotonic()
            ahead = t0 + got / pace - time.monotonic()
            if ahead > 0:
                time.sleep(ahead)


class Pipe:
    """A pipe at tmp_path/name for a logger to open as its file, open for
    reading here (unless `opened` is false: then a writer's open() blocks
    until read()) but not read until read() starts a thread on it; every
    line is checked by a Numbered."""

    def __init__(self, tmp_path, name, opened=True):
        self.path = tmp_path / name
        os.mkfifo(self.path)
        self.fd = os.open(self.path, os.O_RDONLY | os.O_NONBLOCK) if opened else None
        self.lines = Numbered()
        self.fast, self.stop = threading.Event(), threading.Event()
        self.reader = None

    def read(self, paced, pace=PACE):
        """Reads from now on, at `pace` bytes a second while `paced` and until
        self.fast is set, then as fast as the bytes come."""
        if not paced:
            self.fast.set()
        if self.fd is None:
            self.fd = os.open(self.path, os.O_RDONLY | os.O_NONBLOCK)
        self.reader = threading.Thread(target=read_fifo, args=(self.fd, self.lines, self.fast, self.stop, pace),
                                       daemon=True)
        self.reader.start()

    def finish(self):
        """Once every writer has ended: the last bytes read, the pipe closed."""
        self.fast.set()
        self.stop.set()
        if self.reader is not None:
            self.reader.join(30)
            assert not self.reader.is_alive()
        if self.fd is not None:
            os.close(self.fd)


def run_child(code, *args, then):
    """Runs `code` in a fresh interpreter with `args`; once it has printed
    its first line, calls then(); returns that line once the child has ended
    well."""
    proc = spawn_fresh(code, *args, text=True)
    try:
        first = proc.stdout.readline()
        then()
        assert proc.wait(60) == 0, proc.stderr.read()
        return first
    finally:
        reap(proc)


BURST_SCRIPT = """
import sys
from korvane.core.logger import BackgroundLogger

def status(key):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(key):
                return int(line.split()[1]) * 1024

folder, name, n = sys.argv[1], sys.argv[2], int(sys.argv[3])
text = "x" * 190
lg = BackgroundLogger(folder, log_file_name=name)
lg.log(f"{0:07d} {text}")
with open("/proc/self/clear_refs", "w") as f:
    f.write("5")                         # the peak so far forgotten
base = status("VmRSS:")
for i in range(1, n):
    lg.log(f"{i:07d} {text}")
print(status("VmHWM:") - base, flush=True)
lg.close()
"""


@pytest.mark.parametrize("sink", ["a file", "a pipe read slowly"])
def test_a_burst_does_not_pile_up_in_memory(tmp_path, sink):
    # Lines of about 200 bytes given far faster than the file takes them
    # (the pipe: PACE; the file: whenever the writer gets the CPU).  The
    # logging process's peak memory over the burst stays under the bound,
    # and every line arrives, in order.
    if sink == "a pipe read slowly":
        pipe = Pipe(tmp_path, "burst.txt")
        pipe.read(paced=True)
        try:
            # Once the burst is logged, the rest is read as fast as it comes.
            growth = run_child(BURST_SCRIPT, tmp_path, "burst.txt", BURST_LINES, then=pipe.fast.set)
        finally:
            pipe.finish()
        lines = pipe.lines
    else:
        growth = run_child(BURST_SCRIPT, tmp_path, "burst.txt", BURST_LINES, then=lambda: None)
        lines = Numbered()
        with open(tmp_path / "burst.txt", "rb") as f:
            for chunk in iter(lambda: f.read(1 << 20), b""):
                lines.feed(chunk)
    assert (lines.count, lines.bad, lines.rest) == (BURST_LINES, None, b"")
    assert int(growth) < GROWTH_BOUND, int(growth) / 1e6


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


HELD_SCRIPT = """
import os, sys, threading, time
from korvane.core.logger import BackgroundLogger
folder, how = sys.argv[1], sys.argv[2]
lg = BackgroundLogger(folder, log_file_name="held.txt")
text = "x" * 190
count, busy = 0, True

def keep_logging():
    global count
    while busy and count < 1_000_000:   # 220 MB: a queue without a cap stops here
        lg.log(f"{count:07d} {text}")
        count += 1

threading.Thread(target=keep_logging, daemon=True).start()
last = -1
while count != last:                     # the pipe unread: it stops at the cap
    last = count
    time.sleep(0.3)
print(count, flush=True)                 # the pipe is read from now on
if how == "close":
    lg.close()
    busy = False
elif how == "fork":
    pid = os.fork()
    if pid == 0:
        lg.log("child")
        os._exit(0)
    assert os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]) == 0
    busy = False
    lg.close()
# "exit": the interpreter ends while the thread waits
"""


@pytest.mark.parametrize("how", ["close", "fork", "exit"])
def test_close_fork_and_exit_while_a_thread_waits_at_the_cap(tmp_path, how):
    # A thread logs into a pipe that nobody reads until it waits at the
    # queue's cap; then the pipe is read and the main thread closes the log,
    # forks a child that logs and leaves, or ends the interpreter.  None of
    # them hangs, and the lines logged before it are in the file, in order
    # (the child's line is not: the child has no writer).
    pipe = Pipe(tmp_path, "held.txt")
    try:
        logged = run_child(HELD_SCRIPT, tmp_path, how, then=lambda: pipe.read(paced=False))
    finally:
        pipe.finish()
    assert 0 < int(logged) < 1_000_000
    assert (pipe.lines.bad, pipe.lines.rest) == (None, b"")
    assert pipe.lines.count >= int(logged)


def next_line(proc, within):
    """The next line the child prints (without its end), waited for
    `within` seconds at most."""
    deadline = time.monotonic() + within
    fd = proc.stdout.fileno()
    line = b""
    while not line.endswith(b"\n"):
        if not select.select([fd], [], [], max(0.0, deadline - time.monotonic()))[0]:
            raise AssertionError(f"no line from the child within {within} s (so far {line!r})")
        byte = os.read(fd, 1)
        if not byte:
            proc.kill()
            proc.wait()
            raise AssertionError(f"the child ended (so far {line!r}): {proc.stderr.read().decode()}")
        line += byte
    return line.decode().rstrip("\n")


INTERRUPT_SCRIPT = """
import sys, threading, time
from korvane.core.logger import BackgroundLogger
lg = BackgroundLogger(sys.argv[1], log_file_name=sys.argv[2])
text = "x" * 190
count = 0

def watch():
    last = -1
    while count != last:                 # the main thread stopped at the cap
        last = count
        time.sleep(0.3)
    print("waiting", count, flush=True)

threading.Thread(target=watch, daemon=True).start()
try:
    while count < 1_000_000:             # 220 MB: a queue without a cap stops here
        lg.log(f"{count:07d} {text}")
        count += 1
except KeyboardInterrupt:
    print(count, time.monotonic(), flush=True)
lg.close()
"""

SLOW_PACE = 256 << 10   # bytes a second: the writer's first batch takes seconds


@pytest.mark.parametrize("sink", ["a pipe nobody opens", "a pipe nobody reads", "a pipe read slowly"])
def test_ctrl_c_reaches_the_main_thread_waiting_at_the_cap(tmp_path, sink):
    # The main thread logs until it waits at the queue's cap: the writer is
    # stuck opening the pipe, or writing to it, or writes slowly.  SIGINT
    # then raises KeyboardInterrupt out of log() at once, not when the
    # writer takes the queue (never, or seconds later).  Once the pipe is
    # read, every line logged reaches it in order, the one log() was
    # queueing when interrupted too.
    pipe = Pipe(tmp_path, "cap.txt", opened=sink != "a pipe nobody opens")
    proc = None
    try:
        if sink == "a pipe read slowly":
            pipe.read(paced=True, pace=SLOW_PACE)
        proc = spawn_fresh(INTERRUPT_SCRIPT, tmp_path, "cap.txt")
        waiting = next_line(proc, 30)
        sent = time.monotonic()
        proc.send_signal(signal.SIGINT)
        count, caught = next_line(proc, 5).split()
        if pipe.reader is None:
            pipe.read(paced=False)
        pipe.fast.set()
        assert proc.wait(30) == 0, proc.stderr.read().decode()
    finally:
        if proc is not None:
            reap(proc)
        pipe.finish()
    assert waiting.startswith("waiting ") and 0 < int(waiting.split()[1]) < 1_000_000, waiting
    assert float(caught) - sent < 0.5, float(caught) - sent
    assert (pipe.lines.count, pipe.lines.bad, pipe.lines.rest) == (int(count) + 1, None, b"")


class Kept:
    """Keeps the bytes read from a Pipe (in place of its Numbered)."""

    def __init__(self):
        self.data = bytearray()

    def feed(self, chunk):
        self.data += chunk


# Ctrl-C while close() waits for a slow file.  The main thread queues
# CLOSE_LINES numbered lines (seconds of bytes at SLOW_PACE, well under the
# cap: no log() waits), prints "closing" and closes the log by itself or
# through the facade's logout (services stood in for, logged in to the
# loopback web API).  Interrupted, it logs a line more, which is dropped as
# after any close; then it closes once more, or ends with the lines still
# queued.
CLOSE_LINES = 20_000

CLOSE_SCRIPT = """
import sys, time
from korvane.core.logger import BackgroundLogger
folder, n, then = sys.argv[1], int(sys.argv[2]), sys.argv[3]
text = "x" * 190
lg = BackgroundLogger(folder, log_file_name="close.txt")
for i in range(n):
    lg.log(f"{i:07d} {text}")
print("closing", flush=True)
try:
    lg.close()
except KeyboardInterrupt:
    print("interrupted", time.monotonic(), flush=True)
lg.log("after the close")
if then == "close again":
    lg.close()
    print("closed", flush=True)
"""

LOGOUT_SCRIPT = """
import sys, time
import korvane.korvane as kv
from rigs.facade import CLOSE_ORDER, install_recorders
url, n = sys.argv[1], int(sys.argv[2])
k = kv.Korvane()
journal = []
install_recorders(k, journal)
assert k.login(url, "A123456789", "pw", "", "").ok
text = "x" * 190
for i in range(n):
    k.logger.log(f"{i:07d} {text}")
log = k.logger
print("closing", flush=True)
try:
    k.logout()
except KeyboardInterrupt:
    print("interrupted", time.monotonic(), flush=True)
# The log stays for the next logout to wait for.
assert k.logger is log and k.login_status_flag is False, (k.logger, k.login_status_flag)
log.log("after the close")
k.logout()
assert k.logger is None and [name for name, w, _ in journal if w == "close"] == CLOSE_ORDER * 2, journal
print("closed", flush=True)
"""


@pytest.mark.parametrize("closer, then", [
    ("close()", "close again"),
    ("close()", "exit"),
    ("logout()", "logout again"),
])
def test_ctrl_c_reaches_the_main_thread_waiting_in_close(tmp_path, no_proxy, closer, then):
    # SIGINT comes 1.5 s into the close, the file taking seconds more: the
    # close raises KeyboardInterrupt at once, not once the file took its
    # bytes.  The writer goes on: once the pipe is read fast, every line
    # reaches it, in order, and the second close (or logout) waits for them,
    # as the interpreter's exit does.
    from sim.http import HttpBroker
    from sim.webapi import serve_webapi

    folder = tmp_path / "logs" if closer == "logout()" else tmp_path
    folder.mkdir(exist_ok=True)
    pipe = Pipe(folder, "korvane.txt" if closer == "logout()" else "close.txt")
    pipe.lines = Kept()
    proc = None
    with HttpBroker() as web:
        serve_webapi(web)
        try:
            pipe.read(paced=True, pace=SLOW_PACE)
            if closer == "logout()":
                proc = spawn_fresh(LOGOUT_SCRIPT, web.url, CLOSE_LINES, cwd=tmp_path)
            else:
                proc = spawn_fresh(CLOSE_SCRIPT, tmp_path, CLOSE_LINES, then)
            while next_line(proc, 30) != "closing":    # the facade prints its version first
                pass
            time.sleep(1.5)
            sent = time.monotonic()
            proc.send_signal(signal.SIGINT)
            word, caught = next_line(proc, 5).split()
            unread = len(pipe.lines.data) < CLOSE_LINES * 215   # the close was still waiting
            pipe.fast.set()
            if then != "exit":
                assert next_line(proc, 30) == "closed"
            assert proc.wait(30) == 0, proc.stderr.read().decode()
        finally:
            if proc is not None:
                reap(proc)
            pipe.finish()
    assert word == "interrupted" and unread
    assert float(caught) - sent < 0.5, float(caught) - sent
    lines = pipe.lines.data.decode().split("\n")
    assert lines.pop() == ""
    assert all(STAMP.match(line) for line in lines)
    lines = [line[24:] for line in lines]
    if closer == "logout()":
        # The facade's lines of the login before, its "logout" after.
        head = lines[:-CLOSE_LINES - 1]
        assert head[0].startswith("login -url ") and head[-1] == "login -OK" and lines[-1] == "logout", head
        lines = lines[len(head):-1]
    assert lines == [f"{i:07d} {'x' * 190}" for i in range(CLOSE_LINES)]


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
