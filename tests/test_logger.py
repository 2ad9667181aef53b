"""The background log: lines, threads, a stalled disk, close and interpreter exit."""
import collections
import datetime
import fcntl
import gc
import os
import re
import select
import stat
import sys
import termios
import threading
import time

import pytest

from conftest import reap, run_fresh, run_threads, spawn_fresh
from rigs.events import wait_for
from korvane.core.logger import BackgroundLogger

LINE = re.compile(r"^(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}) (.*)$")


def read_lines(path):
    with open(path, encoding="utf-8") as f:
        data = f.read()
    assert data.endswith("\n")
    return data[:-1].split("\n")


def texts(path):
    """The text of every line without its time stamp; each line must carry one."""
    out = []
    for line in read_lines(path):
        m = LINE.match(line)
        assert m, line
        out.append(m.group(2))
    return out


def native_threads():
    return len(os.listdir("/proc/self/task"))


# ---------------------------------------------------------------- construction

def test_creates_the_folder_and_writes_stamped_lines(tmp_path):
    folder = tmp_path / "a" / "b" / "logs"
    before = datetime.datetime.now().replace(microsecond=0)
    lg = BackgroundLogger(str(folder), log_file_name="korvane.txt")
    assert folder.is_dir()
    assert lg
    assert lg.log("login begin") is None
    lg.log("第一行 中文")
    lg.close()
    after = datetime.datetime.now()
    lines = read_lines(folder / "korvane.txt")
    assert [LINE.match(x).group(2) for x in lines] == ["login begin", "第一行 中文"]
    stamp = datetime.datetime.strptime(LINE.match(lines[0]).group(1), "%Y-%m-%d %H:%M:%S.%f")
    assert before <= stamp <= after


def test_default_file_name_and_existing_folder(tmp_path):
    lg = BackgroundLogger(str(tmp_path))
    lg.log("x")
    lg.close()
    assert texts(tmp_path / "log.txt") == ["x"]


@pytest.fixture
def umask_022():
    old = os.umask(0o022)
    yield
    os.umask(old)


def mode(path):
    return stat.S_IMODE(os.stat(path).st_mode)


def test_folders_and_file_it_creates_are_private(tmp_path, umask_022):
    """Log lines carry account numbers and signed orders: nothing it creates
    is readable by other users, even under the usual umask."""
    folder = tmp_path / "a" / "logs"
    lg = BackgroundLogger(str(folder) + "/", log_file_name="korvane.txt")
    lg.log("x")
    lg.close()
    assert [mode(p) for p in (tmp_path / "a", folder, folder / "korvane.txt")] == [0o700, 0o700, 0o600]


def test_existing_folder_and_file_keep_their_modes(tmp_path, umask_022):
    folder = tmp_path / "shared"
    folder.mkdir(mode=0o755)
    (folder / "old.txt").write_text("")
    os.chmod(folder / "old.txt", 0o644)
    for name in ("old.txt", "new.txt"):
        lg = BackgroundLogger(str(folder), log_file_name=name)
        lg.log("x")
        lg.close()
    assert [mode(folder), mode(folder / "old.txt"), mode(folder / "new.txt")] == [0o755, 0o644, 0o600]


def test_folder_that_cannot_be_made_raises_oserror(tmp_path):
    blocker = tmp_path / "plain-file"
    blocker.write_text("not a folder")
    with pytest.raises(OSError):
        BackgroundLogger(str(blocker / "logs"), log_file_name="x.txt")


# ---------------------------------------------------------------- lines

class BadStr:
    def __str__(self):
        raise ValueError("no text for you")


class NotText:
    def __str__(self):
        return 42


class BadBoth:
    def __str__(self):
        raise BadRepr()


class BadRepr(Exception):
    def __repr__(self):
        raise RuntimeError("nor a repr")


@pytest.mark.parametrize("obj, expected", [
    ("plain", "plain"),
    (ConnectionResetError(104, "Connection reset by peer"), "[Errno 104] Connection reset by peer"),
    (None, "None"),
    (12.5, "12.5"),
    ("bad \ud800 surrogate", "bad \\ud800 surrogate"),
    (BadStr(), "<str() failed for BadStr: ValueError('no text for you')>"),
    (NotText(), "<str() failed for NotText: TypeError('__str__ returned non-string (type int)')>"),
    (BadBoth(), "<str() failed for BadBoth>"),
])
def test_text_form_of_any_object(tmp_path, obj, expected):
    lg = BackgroundLogger(str(tmp_path), log_file_name="t.txt")
    lg.log(obj)
    lg.close()
    assert texts(tmp_path / "t.txt") == [expected]


def test_interrupt_inside_str_passes_on(tmp_path):
    class Interrupting:
        def __str__(self):
            raise KeyboardInterrupt

    lg = BackgroundLogger(str(tmp_path), log_file_name="t.txt")
    with pytest.raises(KeyboardInterrupt):
        lg.log(Interrupting())
    lg.log("still working")
    lg.close()
    assert texts(tmp_path / "t.txt") == ["still working"]


def test_close_is_idempotent_and_later_lines_are_dropped(tmp_path):
    lg = BackgroundLogger(str(tmp_path), log_file_name="t.txt")
    lg.log("before")
    assert lg.close() is None
    assert lg.close() is None
    assert lg.log("after close") is None
    lg.close()
    assert texts(tmp_path / "t.txt") == ["before"]


def test_log_takes_one_positional_argument(tmp_path):
    lg = BackgroundLogger(str(tmp_path))
    try:
        with pytest.raises(TypeError):
            lg.log()
        with pytest.raises(TypeError):
            lg.log("a", "b")
    finally:
        lg.close()


# ---------------------------------------------------------------- threads

def test_lines_from_many_threads_arrive_once_and_whole(tmp_path):
    lg = BackgroundLogger(str(tmp_path), log_file_name="many.txt")
    threads, per_thread = 8, 10_000

    def payload(t, k):
        return f"t{t}-{k} " + "x" * ((t * 31 + k) % 97)

    def work(t):
        for k in range(per_thread):
            lg.log(payload(t, k))

    run_threads(threads, work)
    lg.close()

    got = collections.Counter(texts(tmp_path / "many.txt"))
    expected = collections.Counter(payload(t, k) for t in range(threads) for k in range(per_thread))
    assert got == expected
    # and in order within each thread
    order = collections.defaultdict(list)
    for text in texts(tmp_path / "many.txt"):
        t, k = text.split(" ")[0][1:].split("-")
        order[t].append(int(k))
    assert all(v == sorted(v) for v in order.values())


def test_two_loggers_on_one_file_append(tmp_path):
    path = tmp_path / "shared.txt"
    path.write_text("kept from before\n", encoding="utf-8")
    a = BackgroundLogger(str(tmp_path), log_file_name="shared.txt")
    b = BackgroundLogger(str(tmp_path), log_file_name="shared.txt")

    def work(lg, name):
        for k in range(5000):
            lg.log(f"{name} {k} " + "y" * (k % 50))

    ta = threading.Thread(target=work, args=(a, "a"))
    tb = threading.Thread(target=work, args=(b, "b"))
    ta.start(), tb.start()
    ta.join(), tb.join()
    a.close()
    b.close()

    lines = read_lines(path)
    assert lines[0] == "kept from before"
    got = collections.Counter(LINE.match(x).group(2) for x in lines[1:])
    expected = collections.Counter(f"{n} {k} " + "y" * (k % 50) for n in "ab" for k in range(5000))
    assert got == expected


# ---------------------------------------------------------------- a stalled disk

@pytest.mark.serial
def test_log_returns_at_once_while_the_file_is_stalled(tmp_path):
    """The log file is a pipe that nobody reads: the writer blocks in write()."""
    path = tmp_path / "stalled.txt"
    os.mkfifo(path)
    rfd = os.open(path, os.O_RDONLY | os.O_NONBLOCK)  # present, but not reading
    try:
        capacity = fcntl.fcntl(rfd, fcntl.F_GETPIPE_SZ)
        lg = BackgroundLogger(str(tmp_path), log_file_name="stalled.txt")
        filler = "f" * 200
        fill_lines = 2 * capacity // 200  # twice what the pipe holds
        for k in range(fill_lines):
            lg.log(f"fill {k} {filler}")

        def pending():
            buf = bytearray(4)
            fcntl.ioctl(rfd, termios.FIONREAD, buf)
            return int.from_bytes(buf, sys.byteorder)

        # The writer holds more than the pipe takes: once the pipe stops
        # filling, it is stuck in write().
        deadline = time.monotonic() + 10
        last = -1
        while (now := pending()) == 0 or now != last:
            assert time.monotonic() < deadline, "the writer never filled the pipe"
            last = now
            time.sleep(0.1)

        t0 = time.perf_counter()
        for k in range(10_000):
            lg.log(f"late {k}")
        elapsed = time.perf_counter() - t0
        assert elapsed < 1.0, f"10,000 log() calls took {elapsed:.3f} s"
        assert pending() == last  # the writer made no progress meanwhile

        os.set_blocking(rfd, True)
        chunks = []
        reader = threading.Thread(target=lambda: chunks.extend(iter(lambda: os.read(rfd, 1 << 16), b"")))
        reader.start()
        lg.close()
        reader.join(10)
        assert not reader.is_alive()
    finally:
        os.close(rfd)

    data = b"".join(chunks).decode()
    got = [LINE.match(x).group(2) for x in data[:-1].split("\n")]
    assert got == [f"fill {k} {filler}" for k in range(fill_lines)] + [f"late {k}" for k in range(10_000)]


# ---------------------------------------------------------------- the end of a logger

@pytest.mark.serial
def test_garbage_collection_writes_the_lines_and_ends_the_thread(tmp_path):
    gc.collect()
    baseline = native_threads()
    lg = BackgroundLogger(str(tmp_path), log_file_name="gc.txt")
    assert native_threads() == baseline + 1
    for k in range(1000):
        lg.log(f"line {k}")
    del lg
    gc.collect()
    assert texts(tmp_path / "gc.txt") == [f"line {k}" for k in range(1000)]
    wait_for(lambda: native_threads() == baseline)   # the writer thread ends


def test_close_from_several_threads_at_once(tmp_path):
    lg = BackgroundLogger(str(tmp_path), log_file_name="c.txt")
    for k in range(20_000):
        lg.log(f"line {k}")
    closers = [threading.Thread(target=lg.close) for _ in range(4)]
    for c in closers:
        c.start()
    for c in closers:
        c.join(10)
    assert not any(c.is_alive() for c in closers)
    # each close() returns only after the lines are in the file
    assert len(texts(tmp_path / "c.txt")) == 20_000


def run_script(code, folder, timeout=30):
    t0 = time.monotonic()
    proc = run_fresh(code, folder, timeout=timeout)
    return proc, time.monotonic() - t0


def test_exit_with_an_unclosed_logger_writes_its_lines(tmp_path):
    proc, _ = run_script("""
        import sys
        from korvane.core.logger import BackgroundLogger
        lg = BackgroundLogger(sys.argv[1], log_file_name="exit.txt")
        for k in range(20000):
            lg.log(f"line {k}")
    """, tmp_path)
    assert proc.returncode == 0, proc.stderr
    assert texts(tmp_path / "exit.txt") == [f"line {k}" for k in range(20000)]


def test_exit_while_a_daemon_thread_still_logs(tmp_path):
    proc, _ = run_script("""
        import sys, threading, time
        from korvane.core.logger import BackgroundLogger
        lg = BackgroundLogger(sys.argv[1], log_file_name="daemon.txt")

        def run(lg=lg):
            k = 0
            while True:
                lg.log(f"daemon {k}")
                k += 1
                if k % 500 == 0:
                    time.sleep(0.001)

        threading.Thread(target=run, daemon=True).start()
        time.sleep(0.2)
        lg.log("main last")
    """, tmp_path)
    assert proc.returncode == 0, proc.stderr
    got = texts(tmp_path / "daemon.txt")
    assert "main last" in got
    daemon = [x for x in got if x != "main last"]
    assert daemon == [f"daemon {k}" for k in range(len(daemon))]


def test_exit_does_not_hang_on_a_stalled_file(tmp_path):
    os.mkfifo(tmp_path / "fifo.txt")  # nobody ever opens it for reading
    proc, elapsed = run_script("""
        import sys
        from korvane.core.logger import BackgroundLogger
        lg = BackgroundLogger(sys.argv[1], log_file_name="fifo.txt")
        lg.log("never read")
    """, tmp_path)
    assert proc.returncode == 0, proc.stderr
    assert elapsed < 15


@pytest.mark.parametrize("held_by", ["module global", "daemon thread"])
def test_exit_waits_for_lines_queued_behind_a_slow_file(tmp_path, held_by):
    """The file is a pipe that is first read only after the script has ended.

    A logger held by a module global is ended by its destructor; one held by
    a thread that never finishes outlives the interpreter.  Either way the
    lines queued at exit must reach the file.
    """
    os.mkfifo(tmp_path / "slow.txt")
    hold = held_by == "daemon thread"
    proc = spawn_fresh(f"""
        import sys, threading, time
        from korvane.core.logger import BackgroundLogger
        lg = BackgroundLogger(sys.argv[1], log_file_name="slow.txt")
        for k in range(2000):
            lg.log(f"line {{k}}")
        if {hold}:
            threading.Thread(target=lambda lg=lg: time.sleep(3600), daemon=True).start()
        print("ready", flush=True)
    """, tmp_path, text=True)
    try:
        assert proc.stdout.readline() == "ready\n"
        time.sleep(0.3)  # the script is ending meanwhile
        fd = os.open(tmp_path / "slow.txt", os.O_RDONLY | os.O_NONBLOCK)
        try:
            poller = select.poll()
            poller.register(fd, select.POLLIN)
            data = bytearray()
            while poller.poll(5000):
                try:
                    chunk = os.read(fd, 1 << 16)
                except BlockingIOError:
                    continue
                if not chunk:
                    break
                data += chunk
        finally:
            os.close(fd)
        assert proc.wait(10) == 0, proc.stderr.read()
    finally:
        reap(proc)
    got = [LINE.match(x).group(2) for x in data.decode()[:-1].split("\n")] if data else []
    assert got == [f"line {k}" for k in range(2000)]
