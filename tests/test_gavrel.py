"""The TCP client against the loopback broker, with its intervals made small."""

import gc
import os
import re
import select
import signal
import struct
import sys
import textwrap
import threading
import time
import weakref

import pytest

from korvane.core.gavrel import Gavrel, Raw, ServiceSpec, TaveloSpec
from conftest import native_growth, plain_connection, run_fresh, run_threads, spawn_fresh
from rigs.events import Events as _Recorder, wait_for
from sim.tcp import Broker, alive_frame, build_frame

HEAD_REAL = 0x23
HEAD_QUERY = 0x24


def Events():
    """Every callback of one client, in order; a call's one argument as itself."""
    return _Recorder(unwrap=True)



@pytest.fixture
def broker():
    with Broker("trading") as b:
        yield b


@pytest.fixture
def make_client():
    clients = []

    def make(port, *, heads=(HEAD_REAL, HEAD_QUERY), probe=None, alive=30, reconnect=5,
             host="127.0.0.1", **callbacks):
        ev = Events()
        kwargs = {name: ev.hook(name) for name in
                  ("on_connected", "on_disonnected", "on_alive", "on_message", "on_error")}
        kwargs.update(callbacks)
        accept = {bytes([h]) for h in heads} if heads is not None else None
        args = [host, port, probe] + ([accept] if accept is not None else [])
        g = Gavrel(*args, alive_interval=alive, reconnect_interval=reconnect, **kwargs)
        clients.append(g)
        return g, ev

    yield make
    for g in clients:
        g.close()


def connected(g, ev, broker, n=1):
    g.connect()
    ev.wait("on_connected", n)
    broker.wait_connections(n)
    assert g.connected


# ------------------------------------------------------------------ cutting frames

def test_frames_in_one_read_and_split_across_reads_arrive_whole_in_order(broker, make_client):
    g, ev = make_client(broker.port)
    connected(g, ev, broker)
    frames = [build_frame(HEAD_REAL, bytes([i]) * (i * 7)) for i in range(1, 30)]
    # Several frames in one write, then the same stream cut at awkward places
    # (inside the header, inside the length field, inside bodies).
    broker.send_frames(frames)
    broker.send_frames(frames, split=[3, 45, 2, 1, 100, 7, 400], delay=0.01)
    got = ev.wait("on_message", 2 * len(frames))
    assert got == frames + frames
    assert all(type(f) is bytes for f in got)


@pytest.mark.parametrize("stream, expected", [
    # 50 bytes buffered with a zero length: nothing is cut yet.
    (build_frame(HEAD_REAL)[:50], []),
    # 51 bytes with a zero length: one frame.
    (build_frame(HEAD_REAL), [build_frame(HEAD_REAL)]),
    # The end byte is never tested.
    (build_frame(HEAD_REAL, b"xy", end=0x99), [build_frame(HEAD_REAL, b"xy", end=0x99)]),
    # A head neither accepted nor keep-alive is skipped by its length.
    (build_frame(0x77, b"skip me") + build_frame(HEAD_QUERY, b"q"), [build_frame(HEAD_QUERY, b"q")]),
])
def test_cutting_by_length_alone(broker, make_client, stream, expected):
    g, ev = make_client(broker.port)
    connected(g, ev, broker)
    broker.send(stream)
    marker = build_frame(HEAD_REAL, b"marker")
    if len(stream) % 51 == 50 and not expected:
        # Complete the pending header: the 51st byte ends a zero-length frame.
        broker.send(b"\n")
        expected = [stream + b"\n"]
    broker.send(marker)
    assert ev.wait("on_message", len(expected) + 1) == expected + [marker]


@pytest.mark.parametrize("channel, head", [("trading", 0x13), ("tavelo", 0xA3)])
def test_keep_alive_frames_reach_only_on_alive(broker, make_client, channel, head):
    # Accepting the keep-alive head does not route it to on_message; its body,
    # if any, is skipped whole.
    g, ev = make_client(broker.port, heads=(HEAD_REAL, head))
    connected(g, ev, broker)
    broker.send_frames([alive_frame(channel), build_frame(head, b"body!", channel=channel),
                        build_frame(HEAD_REAL, b"after")])
    assert ev.wait("on_message") == [build_frame(HEAD_REAL, b"after")]
    assert ev.wait("on_alive", 2) == ["recv alive", "recv alive"]


def test_client_without_accepted_heads_delivers_nothing(broker, make_client):
    g, ev = make_client(broker.port, heads=None)
    connected(g, ev, broker)
    broker.send_frames([build_frame(HEAD_REAL, b"a"), alive_frame()])
    ev.wait("on_alive")
    assert ev.named("on_message") == []


def test_callbacks_run_on_the_receive_thread_and_a_raising_callback_is_reported(broker, make_client):
    boom = ValueError("bad handler")
    seen = []

    def on_message(frame):
        seen.append(frame)
        if len(seen) == 1:
            raise boom

    g, ev = make_client(broker.port, on_message=on_message)
    connected(g, ev, broker)
    f1, f2 = build_frame(HEAD_REAL, b"1"), build_frame(HEAD_REAL, b"2")
    broker.send_frames([f1, f2])
    assert ev.wait("on_error") == [boom]
    wait_for(lambda: len(seen) >= 2)
    assert seen == [f1, f2]
    assert g.connected
    assert broker.connections == 1


def test_guard_passes_keyboard_interrupt_class_errors_through(broker, make_client):
    g, ev = make_client(broker.port)
    with pytest.raises(KeyboardInterrupt):
        g._callback(lambda *a: (_ for _ in ()).throw(KeyboardInterrupt()), "x")
    err = RuntimeError("e")

    def raiser(*args):
        raise err

    g._callback(raiser, 1, 2)
    assert ev.named("on_error") == [err]
    g._callback(None, 1)  # an empty slot is skipped


# ------------------------------------------------------------------ reading ahead, beside a busy thread

def test_a_burst_beyond_the_read_ahead_arrives_whole_in_order_before_the_loss(broker, make_client):
    # More than the receive thread reads ahead at once (a few MiB), frames of
    # every size up to the largest, then the server hangs up: every frame
    # comes, in order, and only then the loss.
    g, ev = make_client(broker.port, reconnect=5)
    connected(g, ev, broker)
    sizes = [0xFFFF, 1, 0, 40000, 777, 0xFFFE, 3] * 40
    frames = [build_frame(HEAD_REAL, i.to_bytes(2, "big") + bytes([i % 251]) * max(size - 2, 0))
              for i, size in enumerate(sizes)]
    assert sum(map(len, frames)) > 6 * 2**20
    broker.send_frames(frames)
    broker.hangup()
    [err] = ev.wait("on_error", timeout=20)
    assert isinstance(err, ConnectionResetError)
    names = [name for name, _ in ev.items]
    last_message = len(names) - 1 - names[::-1].index("on_message")
    assert last_message < names.index("on_error")
    assert ev.named("on_message") == frames


def _timed(fn, arg):
    t0 = time.perf_counter()
    fn(arg)
    return time.perf_counter() - t0


@pytest.fixture
def slow_frame():
    """A frame and a callback that runs no Python code yet takes about a
    millisecond per frame (a regular expression that backtracks), with the
    seconds one call takes."""
    pattern = re.compile(rb"(?:a+)+b")
    for k in range(12, 40):
        frame = build_frame(HEAD_REAL, b"a" * k)
        took = min(_timed(pattern.search, frame) for _ in range(3))
        if took >= 0.001:
            return frame, pattern.search, took
    pytest.skip("no backtracking slow enough")


def test_a_busy_python_thread_keeps_running_while_frames_are_handed_to_native_callbacks(
        broker, make_client, slow_frame):
    # Callbacks that run no Python code never let the interpreter switch
    # threads by itself; the receive thread must still let a busy thread run
    # about every switch interval while it works through a backlog.
    frame, search, took = slow_frame
    done = threading.Event()
    g, ev = make_client(broker.port, on_message=search, on_alive=lambda _: done.set())
    connected(g, ev, broker)
    n = int(0.8 / took) + 1
    t0 = prev = time.perf_counter()
    broker.send_frames([frame] * n + [alive_frame()])
    gap = 0.0
    while True:
        now = time.perf_counter()
        gap = max(gap, now - prev)
        prev = now
        if done.is_set():
            break
        assert now - t0 < 30, "the backlog was never worked through"
    assert prev - t0 > 0.4      # the receive thread had that much to do
    assert gap < 0.25, f"the busy thread stood still for {gap:.3f} s"


def test_close_is_prompt_while_a_backlog_is_handed_on(broker, make_client, slow_frame):
    frame, search, took = slow_frame
    g, ev = make_client(broker.port, on_message=search)
    connected(g, ev, broker)
    broker.send_frames([frame] * (int(5 / took) + 1))
    time.sleep(0.3)
    receive = g.receive_thread
    t0 = time.monotonic()
    g.close()
    assert time.monotonic() - t0 < 1.0
    assert not receive.is_alive()
    assert ev.named("on_error") == [] and ev.named("on_disonnected") == []


# ------------------------------------------------------------------ heartbeat

def test_probe_after_the_quiet_period_and_an_answer_keeps_the_connection(make_client):
    with Broker("trading", answer_alive=True) as b:
        probe = ServiceSpec.alive()
        g, ev = make_client(b.port, probe=probe, alive=0.6, reconnect=0.3)
        connected(g, ev, b)
        frames = b.wait_frames(2, timeout=3, pred=lambda f: f.head == 0x13)
        assert all(f.raw == probe for f in frames)
        # Probes are at least the quiet period apart, and nothing was lost.
        assert frames[1].at - frames[0].at > 0.3
        assert ev.named("on_error") == [] and g.connected and b.connections == 1


def test_unanswered_probe_leads_to_loss_then_reconnect(broker, make_client):
    probe = ServiceSpec.alive()
    g, ev = make_client(broker.port, probe=probe, alive=0.6, reconnect=0.3)
    t0 = time.monotonic()
    connected(g, ev, broker)
    [err] = ev.wait("on_error")
    lost_after = time.monotonic() - t0
    assert isinstance(err, OSError) and str(err) == "expired heartbeat'"
    assert 0.6 <= lost_after < 2.0
    probes = broker.wait_frames(1, pred=lambda f: f.head == 0x13)
    assert probes[0].raw == probe
    assert ev.wait("on_disonnected") == ["disonnected"]
    ev.wait("on_connected", 2)
    broker.wait_connections(2)
    # Order on the loss: error, disconnect notice, new connection.
    names = [n for n, _ in ev.items if n != "on_alive"]
    assert names[:4] == ["on_connected", "on_error", "on_disonnected", "on_connected"]


def test_a_missed_probe_window_still_leads_to_a_probe_then_a_loss(broker, make_client):
    # The handler holds the receive thread through the whole probe window;
    # the probe goes out late and the server still gets its time to answer.
    def on_message(frame):
        time.sleep(0.9)

    probe = ServiceSpec.alive()
    g, ev = make_client(broker.port, probe=probe, alive=0.6, reconnect=0.3, on_message=on_message)
    connected(g, ev, broker)
    t0 = time.monotonic()
    broker.send(build_frame(HEAD_REAL, b"slow"))
    [p] = broker.wait_frames(1, pred=lambda f: f.head == 0x13)
    assert p.raw == probe
    [err] = ev.wait("on_error")
    assert str(err) == "expired heartbeat'"
    assert time.monotonic() - t0 >= 0.9 + 0.3


def test_loss_without_probe_frame_still_follows_silence(broker, make_client):
    g, ev = make_client(broker.port, probe=None, alive=0.5, reconnect=0.2)
    connected(g, ev, broker)
    [err] = ev.wait("on_error")
    assert str(err) == "expired heartbeat'"
    assert [f for f in broker.received if f.head == 0x13] == []


def test_any_byte_restarts_the_silence(broker, make_client):
    g, ev = make_client(broker.port, probe=ServiceSpec.alive(), alive=0.6, reconnect=0.3)
    connected(g, ev, broker)
    # A fragment every 0.2 s keeps the connection quiet-free: no probe at all.
    frame = build_frame(HEAD_REAL, b"x" * 20)
    for i in range(0, len(frame), 4):
        broker.send(frame[i:i + 4])
        time.sleep(0.1)
    assert ev.wait("on_message") == [frame]
    assert [f for f in broker.received if f.head == 0x13] == []
    assert ev.named("on_error") == []


# ------------------------------------------------------------------ failures and reconnection

def test_refused_connection_is_retried_until_the_server_listens(make_client):
    with Broker("trading") as b:
        b.refuse()
        g, ev = make_client(b.port, reconnect=0.2)
        g.connect()
        errs = ev.wait("on_error", 2)
        assert all(str(e) == "connect time out" and isinstance(e, OSError) for e in errs)
        assert ev.named("on_disonnected")[:2] == ["disonnected", "disonnected"]
        assert not g.connected
        b.listen()
        ev.wait("on_connected")
        b.wait_connections(1)
        assert g.connected


def test_reset_by_the_server_is_reported_and_repaired(broker, make_client):
    g, ev = make_client(broker.port, reconnect=0.2)
    connected(g, ev, broker)
    broker.reset()
    [err] = ev.wait("on_error")
    assert isinstance(err, ConnectionResetError)
    ev.wait("on_connected", 2)
    broker.wait_connections(2)
    # A partial frame buffered at the loss is discarded.
    broker.send(build_frame(HEAD_REAL, b"ok"))
    assert ev.wait("on_message") == [build_frame(HEAD_REAL, b"ok")]


def test_partial_frame_is_dropped_with_its_connection(broker, make_client):
    g, ev = make_client(broker.port, reconnect=0.2)
    connected(g, ev, broker)
    broker.send(build_frame(HEAD_REAL, b"never complete")[:30])
    time.sleep(0.1)
    broker.reset()
    ev.wait("on_connected", 2)
    broker.wait_connections(2)
    whole = build_frame(HEAD_REAL, b"fresh")
    broker.send(whole)
    assert ev.wait("on_message") == [whole]


def test_new_host_and_port_are_used_by_the_next_automatic_attempt(make_client):
    with Broker("trading") as first, Broker("trading") as second:
        first.refuse()
        g, ev = make_client(first.port, reconnect=0.2)
        g.connect()
        ev.wait("on_error")
        g.port = second.port
        ev.wait("on_connected")
        second.wait_connections(1)
        assert first.connections == 0


def test_address_of_the_wrong_kind_is_reported_and_retried(make_client):
    g, ev = make_client("not a port", reconnect=0.1)
    g.connect()
    errs = ev.wait("on_error", 2)
    assert all(isinstance(e, TypeError) for e in errs)


def test_loss_is_handled_even_when_on_error_raises(broker, make_client, monkeypatch):
    unraisable = []
    monkeypatch.setattr(sys, "unraisablehook", lambda u: unraisable.append(u.exc_value))
    ev = Events()

    def on_error(err):
        raise RuntimeError("handler broke")

    g, ev = make_client(broker.port, reconnect=0.2, on_error=on_error)
    connected(g, ev, broker)
    broker.reset()
    ev.wait("on_disonnected")
    ev.wait("on_connected", 2)
    broker.wait_connections(2)
    assert any(str(e) == "handler broke" for e in unraisable)


# ------------------------------------------------------------------ server switch and close

def test_connect_again_ends_the_current_connection_first(make_client):
    with Broker("trading") as first, Broker("trading") as second:
        g, ev = make_client(first.port)
        connected(g, ev, first)
        old_thread = g.receive_thread
        g.port = second.port
        g.connect()
        ev.wait("on_connected", 2)
        second.wait_connections(1)
        first.wait_disconnects(1)
        assert not old_thread.is_alive()
        # A deliberate switch is not a loss.
        assert ev.named("on_error") == [] and ev.named("on_disonnected") == []
        second.send(build_frame(HEAD_REAL, b"from second"))
        assert ev.wait("on_message") == [build_frame(HEAD_REAL, b"from second")]


def test_close_is_prompt_and_final(broker, make_client):
    g, ev = make_client(broker.port, reconnect=5)
    connected(g, ev, broker)
    receive = g.receive_thread
    t0 = time.monotonic()
    g.close()
    assert time.monotonic() - t0 < 1.0
    assert not receive.is_alive() and not g.connected and g.stop_event.is_set()
    time.sleep(0.2)
    assert ev.named("on_message") == [] and ev.named("on_error") == []
    g.connect()  # a closed client stays closed
    time.sleep(0.1)
    assert broker.connections == 1 and not g.connected


def test_close_during_failing_attempts_reports_nothing(make_client):
    with Broker("trading") as b:
        b.refuse()
        g, ev = make_client(b.port, reconnect=5)
        g.connect()
        ev.wait("on_error")
        before = len(ev.items)
        t0 = time.monotonic()
        g.close()
        assert time.monotonic() - t0 < 1.0
        time.sleep(0.2)
        assert len(ev.items) == before
        assert not g.thread.is_alive()


def test_close_from_inside_a_callback(broker, make_client):
    done = threading.Event()
    holder = {}

    def on_message(frame):
        holder["g"].close()
        done.set()

    g, ev = make_client(broker.port, on_message=on_message)
    holder["g"] = g
    connected(g, ev, broker)
    broker.send_frames([build_frame(HEAD_REAL, b"1"), build_frame(HEAD_REAL, b"2")])
    assert done.wait(5)
    g.receive_thread.join(5)
    assert not g.receive_thread.is_alive()


# ------------------------------------------------------------------ exit

def _exit_script(port, body):
    """A script that connects a client to the broker at `port`, prints "up"
    once connected and then runs `body` (dedented) with `g` and `frames`."""
    return f"""
import os, sys, threading, time
from korvane.core.gavrel import Gavrel
up = threading.Event()
frames = []
def on_message(frame):
    frames.append(frame)
    print("frame", frame[50:-1].decode(), flush=True)
    if frame[50:-1] == b"stop":
        g.close()
g = Gavrel("127.0.0.1", {port}, None, {{b"#"}}, on_connected=lambda m: up.set(), on_message=on_message)
""" + textwrap.dedent(body)


def _wait_line(proc, text, timeout=10):
    """Reads the script's output up to the line `text`, byte by byte, so that
    communicate() later gets everything after it."""
    deadline = time.monotonic() + timeout
    line = b""
    fd = proc.stdout.fileno()
    while time.monotonic() < deadline:
        if not select.select([fd], [], [], 0.1)[0]:
            continue
        c = os.read(fd, 1)
        if not c:
            break
        if c != b"\n":
            line += c
        elif line.decode() == text:
            return
        else:
            line = b""
    raise AssertionError(f"no {text!r} from the script")


def _spawn(script):
    return spawn_fresh(script, bufsize=0)


def _finish(proc, timeout):
    out, err = proc.communicate(timeout=timeout)
    return out.decode(), err.decode()


def test_a_script_whose_main_thread_ends_keeps_receiving_until_close(broker):
    # The interpreter's exit waits for the client's threads: frames sent after
    # the main thread has ended still arrive, until a callback closes it.
    proc = _spawn(_exit_script(broker.port, """
        g.connect()
        up.wait(10)
        print("up", flush=True)
    """))
    try:
        _wait_line(proc, "up")
        time.sleep(0.3)  # the main thread has ended by now
        broker.send_frames([build_frame(HEAD_REAL, b"one")])
        time.sleep(0.3)
        broker.send_frames([build_frame(HEAD_REAL, b"two"), build_frame(HEAD_REAL, b"stop")])
        out, err = _finish(proc, 20)
    finally:
        proc.kill()
    assert proc.returncode == 0, err
    assert out.split("\n")[:3] == ["frame one", "frame two", "frame stop"]
    assert "leaked" not in err and err == ""
    broker.wait_disconnects(1)


@pytest.mark.parametrize("how", ["ctrl-c", "os._exit", "daemon", "busy daemon", "fork"])
def test_exit_paths_neither_hang_nor_crash(broker, how):
    body = {
        # Ctrl-C while the interpreter waits for the client's threads.
        # (The handler is set in case this runs where SIGINT is ignored, as in a
        # background job.)
        "ctrl-c": """
            import signal
            signal.signal(signal.SIGINT, signal.default_int_handler)
            g.connect()
            up.wait(10)
            print("up", flush=True)
        """,
        "os._exit": """
            g.connect()
            up.wait(10)
            print("up", flush=True)
            os._exit(0)
        """,
        # A client run from a daemon thread does not hold the exit up.
        "daemon": """
            t = threading.Thread(target=g.connect, daemon=True)
            t.start()
            up.wait(10)
            print("up", flush=True)
        """,
        # A closed client and a daemon thread of the script still running at
        # exit: nothing to report.
        "busy daemon": """
            def idle():
                time.sleep(30)
            threading.Thread(target=idle, daemon=True).start()
            g.connect()
            up.wait(10)
            g.close()
            print("up", flush=True)
        """,
        # A forked child leaves the parent's connection alone and exits.
        "fork": """
            g.connect()
            up.wait(10)
            pid = os.fork()
            if pid == 0:
                sys.exit(0)
            _, status = os.waitpid(pid, 0)
            print("up", flush=True)
            print("child", status, flush=True)
        """,
    }[how]
    proc = _spawn(_exit_script(broker.port, body))
    try:
        _wait_line(proc, "up")
        if how == "ctrl-c":
            time.sleep(0.3)
            proc.send_signal(signal.SIGINT)
        if how == "fork":
            time.sleep(0.2)
            broker.send_frames([build_frame(HEAD_REAL, b"stop")])
        out, err = _finish(proc, 15)
    finally:
        proc.kill()
    assert proc.returncode >= 0, err  # no signal ended it
    assert "Fatal" not in err and "terminate" not in err and "leaked" not in err, err
    if how == "fork":
        # The child's exit did not touch the parent's connection, which still
        # delivered the frame that made the parent close.
        assert proc.returncode == 0, err
        assert "child 0" in out and "frame stop" in out
        assert broker.connections == 1
    elif how != "ctrl-c":
        assert proc.returncode == 0 and err == "", err


@pytest.mark.slow
def test_a_daemon_thread_in_a_client_call_at_exit_never_crashes_the_process(broker):
    # The interpreter ends a thread that wants the GIL back once it has begun
    # to finalise.  A daemon thread of the script inside connect() (starting
    # the client's thread) or a client thread handing a frame to a callback
    # at that moment used to be unwound through frames that let go of objects
    # without the GIL: a crash at exit, a few times in a hundred.
    body = """
        t = threading.Thread(target=g.connect, daemon=True)
        t.start()
        up.wait(10)
        print("up", flush=True)
    """
    script = _exit_script(broker.port, body)
    results = []

    def run():
        proc = _spawn(script)
        try:
            out, err = _finish(proc, 30)
        finally:
            proc.kill()
        results.append((proc.returncode, err))

    for _ in range(10):
        batch = [threading.Thread(target=run) for _ in range(12)]
        for t in batch:
            t.start()
        for t in batch:
            t.join()
    bad = [(rc, err[-500:]) for rc, err in results if rc != 0]
    assert not bad, bad


# ------------------------------------------------------------------ writing

def test_frames_from_many_threads_arrive_whole(broker, make_client):
    g, ev = make_client(broker.port)
    connected(g, ev, broker)
    threads, per = 8, 1000

    def writer(t):
        for i in range(per):
            body = f"{t}:{i}:".encode() + bytes([65 + t]) * (i % 300)
            g.socket.sendall(build_frame(HEAD_REAL, body))

    run_threads(threads, writer)
    frames = broker.wait_frames(threads * per, timeout=20)
    seen = {t: [] for t in range(threads)}
    for f in frames:
        t, i, rest = f.body.split(b":", 2)
        t, i = int(t), int(i)
        assert rest == bytes([65 + t]) * (i % 300)
        assert f.end == 0x0A and f.length == len(f.body)
        seen[t].append(i)
    assert all(seen[t] == list(range(per)) for t in range(threads))


def test_sendall_waits_for_room_and_fails_cleanly_when_closed(broker, make_client):
    g, ev = make_client(broker.port)
    connected(g, ev, broker)
    broker.stall()
    big = build_frame(HEAD_REAL, b"z" * 60000)
    sent = []

    def writer():
        try:
            for _ in range(200):
                g.socket.sendall(big)
                sent.append(1)
        except OSError as e:
            sent.append(e)

    w = threading.Thread(target=writer)
    w.start()
    time.sleep(0.5)
    assert w.is_alive()  # blocked for room, with the GIL released
    broker.stall(False)
    w.join(20)
    assert not w.is_alive() and all(s == 1 for s in sent) and len(sent) == 200
    assert len(broker.wait_frames(200, timeout=20, pred=lambda f: f.length == 60000)) == 200
    g.close()
    with pytest.raises(OSError):
        g.socket.sendall(big)


# ------------------------------------------------------------------ interface

def test_constructor_defaults_and_argument_errors():
    g = Gavrel("h", 1)
    assert (g.host, g.port, g.handshakebuffer, g.accepthead) == ("h", 1, None, [])
    assert (g.alive_interval, g.reconnect_interval) == (30, 5)
    assert (g.connected, g.alive, g.enabled) == (False, True, True)
    assert g.socket is None and g.thread is None and g.receive_thread is None
    assert not g.stop_event.is_set()
    assert Gavrel("h", 2).accepthead is g.accepthead  # one shared default
    with pytest.raises(TypeError, match=r"^Gavrel.__init__\(\) missing 1 required positional argument: 'port'$"):
        Gavrel("h")
    with pytest.raises(TypeError, match=r"unexpected keyword argument 'on_disconnected'"):
        Gavrel("h", 1, on_disconnected=print)
    assert Gavrel.close.__doc__ == "關閉連線"
    assert Gavrel._connect.__doc__ == "建立連線"
    assert Gavrel._excetion_for_error.__doc__ == "錯誤重連處理"
    assert Gavrel._callback.__doc__.splitlines()[0] == "引發註冊事件"
    assert "callback 引發function" in Gavrel._callback.__doc__
    assert "*args 參數" in Gavrel._callback.__doc__
    g.close()


def test_frame_constants_reach_the_client_module():
    assert Raw.HEAD_ALIVE == b"\x13" and TaveloSpec.HEAD_ALIVE == b"\xa3"


# ------------------------------------------------------------------ resources

def _open_fds():
    return len(os.listdir("/proc/self/fd"))


class Owner:
    """Holds its client the way every service does: its own bound methods
    are the client's callbacks."""

    def __init__(self, port):
        self.frames = []
        self.up = threading.Event()
        self.client = Gavrel("127.0.0.1", port, None, {bytes([HEAD_REAL])},
                             on_connected=self.on_connected, on_message=self.on_message,
                             on_error=self.on_error)

    def on_connected(self, message):
        self.up.set()

    def on_message(self, frame):
        self.frames.append(frame)

    def on_error(self, error):
        pass


def test_a_closed_and_dropped_owner_is_collected_with_its_socket_and_threads(broker):
    gc.collect()
    fds, threads = _open_fds(), threading.active_count()
    refs = []
    for i in range(20):
        owner = Owner(broker.port)
        owner.client.connect()
        assert owner.up.wait(5)
        owner.client.close()
        refs.append((weakref.ref(owner), weakref.ref(owner.client)))
        del owner
    gc.collect()
    assert [r for pair in refs for r in pair if r() is not None] == []
    # Threads and descriptors left by earlier tests may end meanwhile; none
    # may be added.  A thread an earlier test left behind may hold a
    # descriptor for a moment (an HTTP transfer ending), so the counts get a
    # few seconds to settle; a client that kept its socket or thread keeps
    # it for good, 20 times over.
    settle = time.monotonic() + 3
    while (threading.active_count() > threads or _open_fds() > fds) and time.monotonic() < settle:
        time.sleep(0.05)
    assert threading.active_count() <= threads
    assert _open_fds() <= fds
    broker.wait_disconnects(20)


@pytest.mark.slow
def test_connect_close_cycles_keep_native_memory_flat(broker):
    # Every connection used to allocate a method definition that was never
    # freed; the allocator's own count of bytes in use shows it.
    def cycle():
        up = threading.Event()
        g = Gavrel("127.0.0.1", broker.port, None, on_connected=lambda m: up.set())
        g.connect()
        assert up.wait(5)
        g.close()

    baseline = native_growth(lambda: plain_connection(broker), 400)
    grown = native_growth(cycle, 400)
    # Two definitions per cycle were about 40 KiB a batch; allow noise well below.
    assert grown - baseline < 16 * 1024, (grown, baseline)


# ------------------------------------------------------------------ intervals

@pytest.mark.parametrize("interval, pauses", [
    (1e10, True), (9.3e9, True), (float("inf"), True), (1e300, True),
    # No pause at all: 0 as given, and what cannot be a pause counts as 0.
    (0, False), (-1, False), (float("nan"), False),
])
def test_reconnect_interval_extremes_never_overflow_the_pause(make_client, interval, pauses):
    with Broker("trading") as b:
        b.refuse()
        g, ev = make_client(b.port, reconnect=interval)
        g.connect()
        ev.wait("on_error")
        time.sleep(0.3)
        attempts = len(ev.named("on_error"))
        t0 = time.monotonic()
        g.close()
        assert time.monotonic() - t0 < 1.0
        if pauses:
            assert attempts == 1
        else:
            assert attempts > 5


# ------------------------------------------------------------------ interface: callbacks

class _PyGavrel:
    """The argument binding of the guard as the interpreter gives it."""

    def _callback(self, callback, *args):
        pass


_PyGavrel.__name__ = _PyGavrel.__qualname__ = "Gavrel"
_PyGavrel._callback.__qualname__ = "Gavrel._callback"


@pytest.mark.parametrize("args, kwargs", [
    ((), {}),
    ((), {"\udc80": 1}),
    (("self",), {"\udc80": 1}),
    (("self",), {"nope": 1}),
    (("self", print), {"callback": print}),
    (("self",), {}),
    ((), {"callback": print}),
])
def test_guard_argument_errors_are_the_interpreters(args, kwargs):
    def message(fn, self_obj):
        call_args = tuple(self_obj if a == "self" else a for a in args)
        with pytest.raises(TypeError) as info:
            fn(*call_args, **kwargs)
        return str(info.value)

    g = Gavrel("h", 1)
    assert message(Gavrel._callback, g) == message(_PyGavrel._callback, _PyGavrel())


def test_guard_takes_its_callable_by_keyword_and_reports_to_on_error(make_client):
    g, ev = make_client(1)
    got = []
    g._callback(got.append, 7)
    g._callback(callback=lambda: got.append("kw"))  # no further arguments: called with none
    assert got == [7, "kw"]
    err = ValueError("x")

    def raiser(*a):
        raise err

    g._callback(callback=raiser)
    assert ev.named("on_error") == [err]
    # An error of on_error itself reaches the caller of the guard.
    g.on_error = raiser
    with pytest.raises(ValueError):
        g._callback(lambda: 1 / 0)


CALLBACKS = ("on_connected", "on_disonnected", "on_alive", "on_message", "on_error")


@pytest.mark.parametrize("name", CALLBACKS)
@pytest.mark.parametrize("value", [None, 42, "text", print])
def test_callback_attributes_take_any_object(name, value):
    g = Gavrel("h", 1)
    setattr(g, name, value)
    assert getattr(g, name) is value


def test_cleared_callbacks_are_skipped(broker, make_client):
    g, ev = make_client(broker.port)
    connected(g, ev, broker)
    for name in CALLBACKS:
        setattr(g, name, None)
    broker.send_frames([alive_frame(), build_frame(HEAD_REAL, b"nobody listens")])
    time.sleep(0.2)
    got = []
    g.on_message = got.append
    broker.send(build_frame(HEAD_REAL, b"heard"))
    wait_for(lambda: got)
    assert got == [build_frame(HEAD_REAL, b"heard")]
    assert g.connected and broker.connections == 1


# ------------------------------------------------------------------ waiting

def test_a_pause_on_the_main_thread_gives_way_to_ctrl_c(broker):
    # The loss path's pause, run by a script on its main thread, runs the
    # interpreter's signal handlers while it waits.
    out = run_fresh(f"""
        import os, signal, threading, time
        from korvane.core.gavrel import Gavrel
        signal.signal(signal.SIGINT, signal.default_int_handler)   # also in a background job
        g = Gavrel("127.0.0.1", {broker.port}, reconnect_interval=30)
        threading.Timer(0.3, os.kill, (os.getpid(), signal.SIGINT)).start()
        t0 = time.monotonic()
        try:
            g._excetion_for_error(OSError("lost"))
        except KeyboardInterrupt:
            print("interrupted", round(time.monotonic() - t0, 1), flush=True)
        g.close()
    """, timeout=20)
    assert out.returncode == 0, out.stderr
    word, seconds = out.stdout.split()
    assert word == "interrupted" and float(seconds) < 2


# ------------------------------------------------------------------ the frame cutter

def _frame(body_len, head=HEAD_REAL):
    return struct.pack(">B47sH", head, b" " * 47, body_len) + bytes(i % 251 for i in range(body_len)) + b"\n"


def _feed(stream, points):
    """Feeds `stream` to the cutter cut at `points`, as a receive buffer
    would: returns the frames in order and the bytes left over."""
    from korvane.core.gavrel import _cut_frames

    pending, frames, last = b"", [], 0
    for p in list(points) + [len(stream)]:
        pending += stream[last:p]
        last = p
        cuts, consumed = _cut_frames(pending)
        offset = 0
        for off, length in cuts:
            assert off == offset  # frames follow each other
            frames.append(pending[off:off + length])
            offset += length
        assert consumed == offset
        pending = pending[consumed:]
    return frames, pending


STREAMS = {
    "one empty body": [_frame(0)],
    "largest body": [_frame(65535)],
    "several": [_frame(n) for n in (0, 1, 49, 50, 51, 300, 0, 1024)],
    "keep-alive and odd heads": [_frame(5, 0x13), _frame(0, 0xA3), _frame(7, 0x77)],
}


@pytest.mark.parametrize("name", STREAMS)
@pytest.mark.parametrize("split", ["whole", "every byte", "header", "odd"])
def test_cutter_finds_each_frame_by_its_length_at_any_split(name, split):
    frames = STREAMS[name]
    stream = b"".join(frames)
    if split == "every byte" and len(stream) > 5000:
        points = list(range(1, 300)) + list(range(len(stream) - 300, len(stream)))
    else:
        points = {
            "whole": [],
            "every byte": range(1, len(stream)),
            "header": [p for p in (1, 48, 49, 50, 51, 52) if p < len(stream)],
            "odd": range(7, len(stream), 97),
        }[split]
    got, rest = _feed(stream, points)
    assert got == frames and rest == b""


@pytest.mark.parametrize("data, cut, consumed", [
    (b"", [], 0),
    (_frame(0)[:50], [], 0),                     # a header alone, even of length 0
    (_frame(0), [(0, 51)], 51),
    (_frame(300)[:-1], [], 0),                   # one byte short
    (_frame(2) + _frame(3)[:30], [(0, 53)], 53),  # a half header stays
    (_frame(1, 0x13) + _frame(0), [(0, 52), (52, 51)], 103),
])
def test_cutter_edges(data, cut, consumed):
    from korvane.core.gavrel import _cut_frames

    assert _cut_frames(data) == (cut, consumed)
