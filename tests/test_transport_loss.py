"""A lost peer is noticed at once, and a new connection's own frames go first.

The TCP client against the loopback broker with a heartbeat too long to
matter (30 s): a server that hangs up or resets, or a write that finds the
connection gone, is a loss at once (reported once, repaired after the
reconnect interval).  On every connection the connecting frame is the first
frame and the re-registration comes before anything a script thread writes.
"""

import importlib
import os
import threading
import time
import types

import pytest

from korvane.core.gavrel import Gavrel
from sim.tcp import Broker, build_frame
from rigs.events import Events as _Recorder
from rigs.log import RecordingLog

REG, QUERY, REAL = 0x20, 0x24, 0x23
CONNECTING = 0x01
LONG_HEARTBEAT = 30

lumaro = importlib.import_module("korvane.quote.lumaro")


def Events():
    return _Recorder(unwrap=True)



@pytest.fixture
def make_client():
    clients = []

    def make(port, *, reconnect=0.2, **callbacks):
        ev = Events()
        kwargs = {name: ev.hook(name) for name in
                  ("on_connected", "on_disonnected", "on_alive", "on_message", "on_error")}
        kwargs.update(callbacks)
        g = Gavrel("127.0.0.1", port, None, {bytes([REAL])}, alive_interval=LONG_HEARTBEAT,
                   reconnect_interval=reconnect, **kwargs)
        clients.append(g)
        return g, ev

    yield make
    for g in clients:
        g.close()


def frames_on(broker, conn):
    return [f for f in broker.received if f.conn == conn]


# ------------------------------------------------------------------ a lost peer

@pytest.mark.parametrize("fault, text", [
    ("hangup", "connection closed by the server"),   # FIN: the reads return no bytes
    ("reset", "[Errno 104] Connection reset by peer"),
])
def test_a_server_that_hangs_up_or_resets_is_a_loss_at_once(make_client, fault, text):
    with Broker("trading") as b:
        g, ev = make_client(b.port)
        g.connect()
        ev.wait("on_connected")
        b.wait_connections(1)
        t0 = time.monotonic()
        getattr(b, fault)()
        [err] = ev.wait("on_error", timeout=3)
        assert time.monotonic() - t0 < 1
        assert isinstance(err, ConnectionResetError) and str(err) == text
        ev.wait("on_connected", 2, timeout=3)
        assert time.monotonic() - t0 < 0.2 + 1
        b.wait_connections(2)
        assert g.connected
        assert ev.named("on_disonnected") == ["disonnected"] and len(ev.named("on_error")) == 1
        # The new connection delivers.
        b.send(build_frame(REAL, b"after"))
        assert ev.wait("on_message") == [build_frame(REAL, b"after")]


def test_a_write_that_finds_the_connection_reset_is_the_loss(make_client):
    # The receive thread is held in a handler while the server resets and a
    # script thread writes: the write takes the reset, so the reader later
    # sees only the end of the stream.  That is still the loss, reported
    # once with the writer's error.
    release = threading.Event()

    def on_message(frame):
        release.wait(5)

    with Broker("trading") as b:
        g, ev = make_client(b.port, on_message=on_message)
        g.connect()
        ev.wait("on_connected")
        b.wait_connections(1)
        b.send(build_frame(REAL, b"hold the reader"))
        time.sleep(0.1)
        b.reset()
        failures = []
        deadline = time.monotonic() + 3
        while not failures and time.monotonic() < deadline:
            try:
                g.socket.sendall(build_frame(REAL, b"x"))
            except OSError as e:
                failures.append(e)
            time.sleep(0.01)
        assert failures and isinstance(failures[0], (ConnectionResetError, BrokenPipeError))
        t0 = time.monotonic()
        release.set()
        [err] = ev.wait("on_error", timeout=3)
        assert time.monotonic() - t0 < 1
        assert type(err) is type(failures[0]) and err.errno == failures[0].errno
        ev.wait("on_connected", 2, timeout=3)
        b.wait_connections(2)
        assert ev.named("on_disonnected") == ["disonnected"] and len(ev.named("on_error")) == 1


def test_writers_on_many_threads_make_one_loss_per_reset(make_client):
    with Broker("trading") as b:
        g, ev = make_client(b.port, reconnect=0.1)
        g.connect()
        ev.wait("on_connected")
        stop = threading.Event()
        failed = []

        def writer(t):
            body = build_frame(REAL, bytes([65 + t]) * 200)
            while not stop.is_set():
                try:
                    g.socket.sendall(body)
                except OSError as e:
                    failed.append(e)
                    time.sleep(0.005)

        workers = [threading.Thread(target=writer, args=(t,)) for t in range(4)]
        for w in workers:
            w.start()
        try:
            for n in range(1, 6):
                b.wait_connections(n)
                b.wait_frames(1, pred=lambda f, n=n: f.conn == n)
                b.reset()
                ev.wait("on_connected", n + 1, timeout=3)
        finally:
            stop.set()
            for w in workers:
                w.join(10)
        assert len(ev.named("on_disonnected")) == 5 and len(ev.named("on_error")) == 5
        assert failed and all(isinstance(e, OSError) for e in failed)


# ------------------------------------------------------------------ the gate of a new connection

@pytest.mark.slow
@pytest.mark.parametrize("then", ["handler ends", "socket closed", "write times out"])
def test_other_threads_write_only_after_the_connected_handler(make_client, then):
    entered, go = threading.Event(), threading.Event()
    own = build_frame(CONNECTING, b"own frame", channel="quote")

    def on_connected(message):
        entered.set()
        go.wait(5)
        if then == "handler ends":
            g.socket.sendall(own)

    with Broker("quote") as b:
        g, ev = make_client(b.port, on_connected=on_connected)
        g.connect()
        assert entered.wait(5)
        if then == "write times out":
            g.socket.timeout = 0.3
        outcome = []

        def script():
            t0 = time.monotonic()
            try:
                g.socket.sendall(build_frame(REAL, b"script", channel="quote"))
                outcome.append("sent")
            except OSError as e:
                outcome.append(e)
            outcome.append(time.monotonic() - t0)

        writer = threading.Thread(target=script)
        writer.start()
        time.sleep(0.2)
        assert writer.is_alive()            # held at the gate
        if then == "socket closed":
            g.socket.close()
        writer.join(3)
        go.set()
        writer.join(3)
        assert not writer.is_alive()
        if then == "handler ends":
            assert outcome[0] == "sent"
            got = b.wait_frames(2)
            assert [f.body for f in got] == [b"own frame", b"script"]
        elif then == "socket closed":
            assert isinstance(outcome[0], OSError) and outcome[1] < 1
        else:
            assert isinstance(outcome[0], TimeoutError) and 0.25 < outcome[1] < 2
            assert b.received == []


# ------------------------------------------------------------------ the domestic quote service


def settings(port):
    return types.SimpleNamespace(userid="u123", intervalSeconds=60, auth_lumaro=True,
                                 lumaro_default_serverip="127.0.0.1", lumaro_default_serverport=port,
                                 lumaro_server_list={}, lumrao_max_reg_counts=10000,
                                 technical_analysis_ip="http://127.0.0.1:9", technical_analysis_token="t")


@pytest.fixture
def quote_service(monkeypatch, in_tmp):
    """quote_service(port, reconnect) -> (service, events), started and connected."""
    made = []

    def build(port, reconnect):
        monkeypatch.setattr(lumaro, "BackgroundLogger", RecordingLog)
        monkeypatch.setattr(lumaro, "Gavrel", lambda *a, **k: Gavrel(
            *a, alive_interval=LONG_HEARTBEAT, reconnect_interval=reconnect, **k))
        svc = lumaro.Lumaro()
        ev = Events()
        for name in ("on_error", "on_connected", "on_disonnected"):
            setattr(svc, name, ev.hook(name))
        made.append(svc)
        svc._usersettings = settings(port)
        svc.start()
        ev.wait("on_connected")
        return svc, ev

    yield build
    for svc in made:
        svc.close()


def registered(frames, code="21"):
    """Product ids of the plain register frames of one kind code, in order."""
    return [f.body[3:].decode().strip() for f in frames if f.head == REG and f.body[:2] == code.encode()]


class HeldConnecting:
    """The frame class with a connecting frame that, once armed, waits until
    the test lets it go: the window between a connection and its own frames."""

    def __init__(self, spec):
        self._spec = spec
        self.armed = False
        self.entered, self.go = threading.Event(), threading.Event()

    def __getattr__(self, name):
        return getattr(self._spec, name)

    def connecting(self, userid):
        if self.armed:
            self.entered.set()
            self.go.wait(5)
        return self._spec.connecting(userid)


@pytest.mark.slow
def test_script_calls_during_a_reconnection_never_go_before_its_own_frames(quote_service, monkeypatch):
    spec = HeldConnecting(lumaro.QuoteSpec)
    monkeypatch.setattr(lumaro, "QuoteSpec", spec)
    with Broker("quote") as b:
        svc, ev = quote_service(b.port, 0.1)
        assert svc.subscribe_high_low("TXFA4") == (True, "")
        assert svc.subscribe_open("MXFA4") == (True, "")
        b.wait_frames(3)
        spec.armed = True
        b.reset()
        assert spec.entered.wait(5)
        b.wait_connections(2)
        assert svc._gavrel.connected
        # The new connection is up, its connecting frame not written yet.
        svc.timeoutinterval = 3
        replies = []
        query = threading.Thread(target=lambda: replies.append(svc.query_tick_data_trade("TXFA4")))
        query.start()
        assert svc.subscribe_high_low("TXFB4") == (True, "")        # listed: the walk sends it
        assert svc.unsubscribe_open("MXFA4") == (True, "")          # delisted: the walk leaves it out
        assert svc.i021_subscribes == ["TXFA4", "TXFB4"] and svc.i023_subscribes == []
        time.sleep(0.2)
        spec.armed = False
        spec.go.set()
        ev.wait("on_connected", 2)
        got = b.wait_frames(4, pred=lambda f: f.conn == 2)
        assert [f.head for f in got] == [CONNECTING, REG, REG, QUERY]
        assert registered(got) == ["TXFA4", "TXFB4"]
        query.join(5)
        # After the walk a subscription goes out at once.
        assert svc.subscribe_high_low("TXFC4") == (True, "")
        assert registered(b.wait_frames(5, pred=lambda f: f.conn == 2)) == ["TXFA4", "TXFB4", "TXFC4"]


def open_descriptors():
    return len(os.listdir("/proc/self/fd"))


def settled(count, limit, timeout=3.0):
    """count() once it is at most `limit`, or its last value after `timeout`."""
    deadline = time.monotonic() + timeout
    while True:
        n = count()
        if n <= limit or time.monotonic() > deadline:
            return n
        time.sleep(0.02)


def wait_registered(broker, conn, pids, timeout):
    """The frames of connection `conn` once they register every one of `pids`."""
    deadline = time.monotonic() + timeout
    while True:
        got = frames_on(broker, conn)
        if got and set(registered(got)) >= set(pids):
            return got
        if time.monotonic() > deadline:
            raise AssertionError(f"connection {conn} registered {registered(got)[:20]} within {timeout} s, not {pids}")
        time.sleep(0.005)


class Subscribers:
    """`n` script threads that subscribe and unsubscribe products of their
    own on the service until stopped; every answer is kept."""

    def __init__(self, svc, n):
        self.stop = threading.Event()
        self.answers = []

        def run(t):
            i = 0
            while not self.stop.is_set():
                pid = f"T{t}F{i % 5}"
                self.answers.append(svc.subscribe_high_low(pid))
                if i % 2:
                    self.answers.append(svc.unsubscribe_high_low(pid))
                i += 1
                time.sleep(0.001)

        self.threads = [threading.Thread(target=run, args=(t,)) for t in range(n)]

    def __enter__(self):
        for t in self.threads:
            t.start()
        return self

    def __exit__(self, *exc):
        self.stop.set()
        for t in self.threads:
            t.join(10)

    def check(self):
        # A write that met the lost connection answers its failure; none is lost.
        assert all(ok or why.startswith(("註冊發生失敗 ", "反註冊發生失敗 ")) for ok, why in self.answers)
        assert any(ok for ok, _ in self.answers)


BASE = ["TXFA4", "MXFA4", "TEFA4"]


def subscribed_base(svc, b):
    for pid in BASE:
        assert svc.subscribe_high_low(pid) == (True, "")
    b.wait_frames(1 + len(BASE))


def last_walk_registers_the_lists(svc, b, reconnect):
    """A last reset: the walk registers exactly what the lists now hold."""
    listed = list(svc.i021_subscribes)
    assert set(BASE) <= set(listed)
    conn = b.connections + 1
    b.clear()
    b.reset()
    last = wait_registered(b, conn, listed, reconnect + 1)
    assert last[0].head == CONNECTING and registered(last) == listed


@pytest.mark.slow
def test_resets_while_four_threads_subscribe(quote_service):
    reconnect = 0.2
    with Broker("quote") as b:
        svc, ev = quote_service(b.port, reconnect)
        subscribed_base(svc, b)
        threads_before, fds_before = threading.active_count(), open_descriptors()
        slowest, firsts = 0.0, []
        with Subscribers(svc, 4) as subs:
            for n in range(1, 51):
                b.wait_connections(n)
                t0 = time.monotonic()
                b.reset()
                again = wait_registered(b, n + 1, BASE, reconnect + 1)
                slowest = max(slowest, time.monotonic() - t0)
                firsts.append(again[0].head)
                b.clear()
                time.sleep(0.02)            # subscriptions on a live connection too
        assert slowest < reconnect + 1
        # Every new connection opened with the connecting frame.
        assert firsts == [CONNECTING] * 50
        assert len(ev.named("on_disonnected")) == 50       # one notice per loss
        subs.check()
        last_walk_registers_the_lists(svc, b, reconnect)
        assert settled(threading.active_count, threads_before) <= threads_before
        assert settled(open_descriptors, fds_before) <= fds_before


@pytest.mark.slow
def test_broker_kills_while_two_threads_subscribe(quote_service):
    # The broker goes away (every connection reset, new ones refused) and
    # comes back: subscriptions made while attempts fail are listed and
    # registered by the walk of the next connection, after its connecting frame.
    reconnect = 0.1
    with Broker("quote") as b:
        svc, ev = quote_service(b.port, reconnect)
        subscribed_base(svc, b)
        firsts = []
        with Subscribers(svc, 2) as subs:
            for n in range(1, 11):
                b.wait_connections(n)
                b.refuse()
                b.reset()
                time.sleep(3 * reconnect)
                # While attempts fail, a subscription is listed and answered.
                assert svc.subscribe_high_low(f"K{n}") == (True, "")
                b.listen()
                again = wait_registered(b, n + 1, BASE + [f"K{n}"], 2 * reconnect + 1)
                firsts.append(again[0].head)
                b.clear()
        assert firsts == [CONNECTING] * 10
        assert len(ev.named("on_error")) >= 1
        subs.check()
        last_walk_registers_the_lists(svc, b, reconnect)
