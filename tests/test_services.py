"""The services' common life cycle, one table row per service: construction,
start, server functions, the connection against the loopback broker, the
throttled outage reports, the callback guard and close.

Each row of the service table (tests/rigs/services.py) holds what differs
between the services (names, texts, answer shapes, the frames of its
channel); these tests take the services with a TCP channel."""

import gc
import importlib
import queue
import struct
import threading
import time
import types
import weakref

import pytest

from conftest import native_growth, plain_connection, run_fresh
from rigs.events import Events, wait_for
from rigs.log import RecordingLog
from rigs.services import BRISEN, LIST, OSTRIM, MSG011, NOT_ALLOWED, QUEUE, SERVICE, TCP_SERVICES, settings
from sim.tcp import Broker


def rows(select=lambda r: True):
    return pytest.mark.parametrize("row", [r for r in TCP_SERVICES if select(r)], ids=str)


def reports(ev):
    return [a[0] for a in ev.named("on_error")]


def connected_service(stand, row, broker, **kw):
    """A started service whose client has connected to `broker`."""
    svc, ev = stand(row, port=broker.port, **kw)
    svc.start()
    ev.wait("on_connected")
    return svc, ev


# The connecting frame of each channel, read by the published header layouts.
def check_connecting(row, frame, userid):
    raw = frame.raw
    if row.channel == "quote":
        head, _t, old, new, user = struct.unpack("c9s9s9s20s", raw[:48])
        assert (head, user, frame.body, raw[-1:]) == (b"\x01", userid.encode().ljust(20), b"", b"\n")
    elif row.channel == "tavelo":
        head, _t, old, new, user, _tc, _os = struct.unpack("c9s9s9s18s1s1s", raw[:48])
        assert (head, user, frame.body, raw[-1:]) == (b"\xa1", userid.encode().ljust(18), b"", b"\xaa")
    else:
        head, _t, seq, fn, system, _rc, _enc, _data = struct.unpack("c9s10s3s3s7sc14s", raw[:48])
        assert (head, system, frame.body, frame.plain[-1:]) == (b"\x01", b"API", userid.encode(), b"\n")


# ---------------------------------------------------------------- construction

@rows()
def test_construction_sets_the_attributes_in_order_and_nothing_more(row):
    svc = row.cls()
    assert list(vars(svc)) == [n for n, _ in row.attrs]
    for name, init in row.attrs:
        value = getattr(svc, name)
        if init is QUEUE:
            assert type(value) is queue.Queue and value.empty() and value.maxsize == 0
        elif init is LIST:
            assert type(value) is list and value == []
        elif init is BRISEN:
            from korvane.trade.brisen import Brisen
            assert type(value) is Brisen and value._ordernoData == {} and value._SeqData == {}
        elif init is OSTRIM:
            from korvane.trade.ostrim import Ostrim
            assert type(value) is Ostrim and value._ordernoData == {} and value._SeqData == {}
        else:
            assert value == init and type(value) is type(init), name
    # Each instance has its own queues and lists.
    other = row.cls()
    assert all(getattr(svc, n) is not getattr(other, n) for n, init in row.attrs if init in (QUEUE, LIST, BRISEN, OSTRIM))
    for name in row.after_start:
        assert not hasattr(svc, name)
    svc.close()   # safe on a service never started
    assert svc._enabled is False and svc._usersettings is None


# ---------------------------------------------------------------- start

@rows(lambda r: r.channel)
@pytest.mark.parametrize("auth", [False, 0])   # the test is `== False`
def test_not_entitled_builds_log_and_client_and_stays_silent(refused_port, stand, row, auth):
    svc, ev = stand(row, auth=auth, port=refused_port, journal=True)
    svc.start()
    assert svc.logger.file == f"{row.name}.txt" and svc.logger.folder.endswith("/logs")
    assert svc._gavrel is not None and svc._gavrel.thread is None   # never asked to connect
    assert svc._enabled is auth
    assert svc.logger.lines == [] and ev.items == []
    for name in row.after_start:
        assert hasattr(svc, name) == (name not in row.entitled_only)

    # With on_error set, the server getters refuse and report.
    assert svc.get_current_server() == (False, MSG011)
    assert svc.get_server_list() == (False, MSG011)
    assert reports(ev) == [MSG011, MSG011]
    # The switch: its begin line and its report, in the service's order.
    events, result = row.refused_switch
    assert svc.set_sever_by_name("A") == result
    assert [("report" if name == "on_error" else name, *args) for name, args in ev.items] == [
        ("report", MSG011), ("report", MSG011)] + events

    for getter, (_, _, _, refusal) in row.list_getters.items():
        first, second = getattr(svc, getter)(), getattr(svc, getter)()
        assert first == refusal and (refusal is None or first is not second)

    # Without on_error, only the services that always refuse still do.
    svc.on_error = None
    if row.unentitled_getters_refuse_silently:
        assert svc.get_current_server() == (False, MSG011)
    else:
        assert svc.get_current_server() == ("127.0.0.1", svc._gavrel.port)
        assert svc.get_server_list() is svc._usersettings.__dict__[f"{row.name}_server_list"]


@rows()
def test_entitled_without_a_server_reports_once_then_a_switch_connects(stand, row):
    if row.channel is None:
        pytest.skip("no TCP channel")
    with Broker(row.channel) as b:
        svc, ev = stand(row, host=None, port=7, servers={"A": ("127.0.0.1", b.port)})
        svc.start()
        assert reports(ev) == [NOT_ALLOWED]
        assert svc.logger.lines == [NOT_ALLOWED]
        assert svc._gavrel.thread is None
        for name in row.entitled_only:
            assert not hasattr(svc, name)
        assert svc.get_current_server() == (None, 7)
        assert svc.set_sever_by_name("A") == row.switch_answer
        b.wait_connections(1)
        ev.wait("on_connected")


@rows(lambda r: r.channel)
@pytest.mark.parametrize("auth", [True, None])   # anything but a false value entitles
def test_connects_writes_the_connecting_frame_then_calls_on_connected(stand, row, auth):
    opts = {"connected": "A0001"} if row.channel == "trading" else {}
    with Broker(row.channel, **opts) as b:
        svc, ev = stand(row, auth=auth, port=b.port, userid="trader7")
        svc.start()
        frames = b.wait_frames(1)
        check_connecting(row, frames[0], "trader7")
        assert ev.wait("on_connected") == [()]
        # The working-order reload at the end of start runs beside the
        # connection, its lines among the connection's.
        lines = [x for x in svc.logger.lines if not x.startswith("reload_working_orders")]
        assert lines[:2] == [f"connecting to server 127.0.0.1 {b.port}", "recv connected"]
        for name in row.after_start:
            assert hasattr(svc, name)
        if row.channel == "trading":
            # The server's connected frame is taken in and dropped, quietly.
            time.sleep(0.2)
        assert reports(ev) == [] and svc.last_disconnect_status is False
        assert svc.get_current_server() == ("127.0.0.1", b.port)


# ---------------------------------------------------------------- server switch

@rows(lambda r: r.channel)
def test_switch_by_name(stand, row):
    with Broker(row.channel) as first, Broker(row.channel) as second:
        svc, ev = connected_service(stand, row, first, servers={"B": ("127.0.0.1", second.port)})
        del svc.logger.lines[:]

        # Unknown: reported, answered, nothing moves; only the begin line.
        text, result = row.unknown_switch
        assert svc.set_sever_by_name("nope") == result
        assert reports(ev) == [text]
        assert svc.logger.lines == ["set_severbyname nope begin"]
        assert svc.get_current_server() == ("127.0.0.1", first.port)

        # Known: the answer comes at once; the client moves to the new server.
        assert svc.set_sever_by_name("B") == row.switch_answer
        mine = [l for l in svc.logger.lines[1:] if isinstance(l, str) and l.startswith(("set_sev", "connecting"))]
        assert mine == ["set_severbyname B begin", f"connecting to server 127.0.0.1 {second.port}",
                        "set_severbyname OK"]   # the client's own lines may come in between
        assert svc.get_current_server() == ("127.0.0.1", second.port)
        second.wait_connections(1)
        ev.wait("on_connected", 2)
        first.wait_disconnects(1)   # never two connections at once


# ---------------------------------------------------------------- outage reports

class Clock:
    def __init__(self):
        self.now = 1000.0

    def __call__(self):
        return self.now


# A timeline of (time, event); "error" is one failure notice (error handler,
# then disconnect handler), "connect" a successful connection.  Expected: the
# texts reported at each step.
THROTTLE = [
    # intervalSeconds 10: the first error passes at once, the first disconnect
    # notice only sets the reference time; 10 s is not more than 10.
    (10, [(0, "error"), (10, "error"), (20, "error"), (30, "error"), (35, "connect"), (100, "error")],
     [["E"], [], ["E", "disconnected"], [], [], ["E", "disconnected"]]),
    # Given as text, the interval is still a number.
    ("10", [(0, "error"), (11, "error"), (12, "error")], [["E"], ["E", "disconnected"], []]),
    (10.5, [(0, "error"), (10.4, "error"), (10.6, "error")], [["E"], [], ["E", "disconnected"]]),
]


@rows(lambda r: r.channel)
@pytest.mark.parametrize("interval, timeline, expected", THROTTLE)
def test_outage_reports_are_throttled(stand, monkeypatch, row, interval, timeline, expected):
    svc, ev = stand(row, auth=False, interval=interval)
    svc.start()
    svc._gavrel.socket = types.SimpleNamespace(sendall=lambda frame: None)
    clock = Clock()
    monkeypatch.setattr(time, "time", clock)
    start = clock.now
    failure = OSError("connect time out")
    calls = 0
    for (at, what), want in zip(timeline, expected):
        clock.now = start + at
        before = len(reports(ev))
        if what == "error":
            svc._gavrel_on_error(failure)
            svc._gavrel_on_disconnected("disonnected")
            calls += 1
        else:
            svc._gavrel_on_connected("recv connected")
        got = reports(ev)[before:]
        assert got == [row.error_label + "connect time out" if t == "E" else t for t in want], (at, got)
    assert len(ev.named("on_disonnected")) == calls   # at every notice


@rows(lambda r: r.channel)
def test_error_handler_logs_the_failure_itself_in_the_service_order(stand, row):
    svc, ev = stand(row, auth=False)
    svc.start()
    order = []
    svc.on_error = lambda text: order.append("report")
    svc.logger.log = lambda line: order.append(("log", line))
    failure = OSError("boom")
    svc._gavrel_on_error(failure)
    assert order == [("log", failure) if what == "log" else what for what in row.failure_order]
    svc.on_error = None
    svc._gavrel_on_error(failure)   # nothing to report to: logged only
    assert order[-1] == ("log", failure)


@rows(lambda r: r.channel)
def test_outage_reports_live_with_small_intervals(refused_port, stand, row):
    svc, ev = stand(row, port=refused_port, interval=0.3)
    svc.start()
    ev.wait("on_disonnected", 3)
    first = reports(ev)
    assert first[0].startswith(row.error_label) and "disconnected" not in first
    wait_for(lambda: "disconnected" in reports(ev))
    got = reports(ev)
    assert got.count("disconnected") == 1
    n = len(ev.named("on_disonnected"))
    ev.wait("on_disonnected", n + 3)
    assert reports(ev).count("disconnected") == 1   # at most once per connection
    assert svc.last_disconnect_status is True


# ---------------------------------------------------------------- callbacks

@rows(lambda r: r.channel)
def test_callback_guard(stand, row):
    svc, ev = stand(row)
    boom = ValueError("boom")

    def raising(*args):
        raise boom

    got = []
    svc._callback(None)
    svc._callback(lambda *a: got.append(a), 1, "x")
    svc._callback(raising, 1)
    assert got == [(1, "x")] and ev.named("on_error") == [(boom,)]

    def failing_on_error(err):
        raise KeyError("from on_error")

    svc.on_error = failing_on_error
    with pytest.raises(KeyError):
        svc._callback(raising)
    svc.on_error = None
    svc._callback(raising)   # nobody to tell: swallowed

    with pytest.raises(KeyboardInterrupt):
        svc._callback(lambda: (_ for _ in ()).throw(KeyboardInterrupt()))
    with pytest.raises(TypeError, match=r"_callback\(\) missing 1 required positional argument: 'callback'"):
        svc._callback()


@rows(lambda r: r.channel)
def test_callback_guard_binds_like_the_python_method(stand, row):
    svc, ev = stand(row)
    got = []
    svc._callback(callback=lambda *a: got.append(a))
    assert got == [()]
    q = f"{row.cls_name}._callback"
    for call, message in [
        (lambda: svc._callback(**{"\udc80": 1}), f"{q}() got an unexpected keyword argument '\udc80'"),
        (lambda: svc._callback(print, 1, callback=print), f"{q}() got multiple values for argument 'callback'"),
        (lambda: svc._callback(1, other=2), f"{q}() got an unexpected keyword argument 'other'"),
    ]:
        with pytest.raises(TypeError) as info:
            call()
        assert str(info.value) == message


@rows(lambda r: r.channel)
def test_on_connected_raising_goes_to_on_error_and_the_connection_stays(stand, row):
    with Broker(row.channel) as b:
        svc, ev = stand(row, port=b.port)
        boom = RuntimeError("script fault")

        def on_connected():
            raise boom

        svc.on_connected = on_connected
        svc.start()
        wait_for(lambda: ev.named("on_error"))
        assert ev.named("on_error") == [(boom,)]
        assert svc._gavrel.connected and b.disconnects == 0


@rows(lambda r: r.channel)
def test_connecting_frame_that_cannot_be_written_is_reported(stand, row):
    svc, ev = stand(row, auth=False)
    svc.start()

    class Refusing:
        def sendall(self, data):
            raise OSError("Broken pipe")

    svc._gavrel.socket = Refusing()
    svc._gavrel_on_connected("recv connected")
    line = "gavrel_on_connected -Exception Broken pipe"
    assert reports(ev) == [line] and svc.logger.lines[-1] == line
    assert ev.named("on_connected") == [] and svc.last_disconnect_status is False


# ---------------------------------------------------------------- close

@rows(lambda r: r.channel)
def test_close_order_and_nothing_reported_after(stand, row):
    with Broker(row.channel) as b:
        svc, ev = connected_service(stand, row, b)
        lists = {n: getattr(svc, n) for n in row.close_lists}
        for lst in lists.values():
            lst.append("kept")
        for n in row.close_slots:
            setattr(svc, n, "pending")
        client, log = svc._gavrel, svc.logger
        seen = {}
        log.close = lambda: seen.update(client_closed=not client.enabled, closed=True)

        svc.close()
        assert seen == {"client_closed": True, "closed": True}   # the client before the log
        assert svc._enabled is False and svc._usersettings is None
        assert svc._gavrel is client and svc.logger is log
        for n, old in lists.items():
            assert getattr(svc, n) == [] and getattr(svc, n) is not old and old == ["kept"]
        for n in row.close_slots:
            assert getattr(svc, n) is None
        b.wait_disconnects(1)
        before = list(ev.items)
        time.sleep(0.3)
        assert ev.items == before
        # Refusing again, and close twice is safe.
        assert svc.get_current_server() == (False, MSG011)
        svc.close()


@rows(lambda r: r.channel)
def test_handlers_during_close_return_quietly(stand, row):
    svc, ev = stand(row, auth=False)
    svc.start()
    svc._usersettings = None   # close has dropped the settings, the client not closed yet
    svc._gavrel_on_connected("recv connected")
    svc._gavrel_on_error(OSError("reset"))
    svc._gavrel_on_disconnected("disonnected")
    assert ev.items == []


@rows(lambda r: r.channel)
def test_server_functions_before_start_answer_as_not_entitled(stand, row):
    svc, ev = stand(row, with_settings=False, on_error=False)
    assert svc.get_current_server() == (False, MSG011)
    assert svc.get_server_list() == (False, MSG011)
    assert svc.set_sever_by_name("A") == row.refused_switch[1]
    svc.on_error = ev.hook("on_error")
    svc.get_current_server()
    assert reports(ev) == [MSG011]


@rows(lambda r: r.channel)
def test_start_again_closes_the_previous_client_first(stand, row):
    with Broker(row.channel) as b:
        svc, ev = connected_service(stand, row, b)
        first, first_log = svc._gavrel, svc.logger
        svc.start()   # a login retried without a logout
        assert svc._gavrel is not first and first_log.closed and not first.enabled
        b.wait_disconnects(1)
        ev.wait("on_connected", 2)
        time.sleep(0.2)
        assert len(ev.named("on_connected")) == 2 and b.connections == 2 and b.disconnects == 1


# ---------------------------------------------------------------- list getters

@rows(lambda r: r.list_getters)
def test_list_getters_log_and_hand_out_the_live_list(stand, row):
    svc, ev = stand(row, auth=True, host=None)
    svc.start()
    for getter, (name, first_line, label, _) in row.list_getters.items():
        del svc.logger.lines[:]
        lst = getattr(svc, getter)()
        assert lst is getattr(svc, name)
        assert svc.logger.lines == [first_line, f"{label} 0"]
        lst.append("TXFA4")
        lst.append("MXFA4")
        assert getattr(svc, getter)() is lst and svc.logger.lines[-1] == f"{label} 2"


# ---------------------------------------------------------------- re-registration

def test_domestic_walk_registers_exactly_what_was_subscribed(stand):
    row = SERVICE["lumaro"]
    import korvane.core.common as common
    with Broker("quote") as b:
        svc, ev = stand(row, port=b.port, userid="u1")
        svc.i020_subscribes.extend(["TXFA4", "TXOAX1234", "MXF0X"])   # plain, X product, five characters
        svc.i080_subscribes.extend(["TXFA4", "TXOAX1234", "MXF0X"])
        svc.i022_subscribes.extend(["TXFA4", "TXOAX1234", "MXF0X"])
        svc.i082_subscribes.extend(["TXFA4", "TXOAX1234", "MXF0X"])
        svc.i021_subscribes.append("TXOax1234")
        svc.i023_subscribes.append("TXOAX1234")
        svc.i060_subscribes.append("TSE01")
        svc.i072_subscribes.append("TXOAX1234")
        svc.start()
        ev.wait("on_connected")
        frames = b.wait_frames(1)[1:]

        def expect(code, pid, x=False):
            kind = common.Common.get_productkind(pid)
            if x:
                return (0x20, "\x01".join([common.function, code, kind, pid]).encode())
            return (0x20, code.encode().ljust(2) + kind.encode().ljust(1) + pid.encode().ljust(20))

        want = [expect("20", "TXFA4"), expect("X020", "TXOAX1234", True), expect("20", "MXF0X"),
                expect("X021", "TXOax1234", True),
                expect("22", "TXFA4"), expect("22", "MXF0X"),          # no pre-open frame for an X product
                expect("23", "TXOAX1234"),
                expect("60", "TSE01"),
                expect("80", "TXFA4"), expect("X080", "TXOAX1234", True), expect("80", "MXF0X"),
                expect("82", "TXFA4"), expect("82", "MXF0X"),
                expect("72", "TXOAX1234")]
        assert [(f.head, f.body) for f in b.wait_frames(1 + len(want))[1:]] == want
        assert all(f.fields["userid"] == b"u1".ljust(20) for f in frames)
        assert ev.named("on_connected") == [()]


def test_domestic_walk_failure_stops_and_reports(stand, monkeypatch):
    row = SERVICE["lumaro"]
    import korvane.core.common as common
    mod = row.module

    class Kinds(common.Common):
        @staticmethod
        def get_productkind(pid):
            if pid == "BAD":
                raise ValueError("no kind")
            return "1"

    monkeypatch.setattr(mod, "Common", Kinds)
    with Broker("quote") as b:
        svc, ev = stand(row, port=b.port)
        svc.i020_subscribes.append("TXFA4")
        svc.i021_subscribes.extend(["MXFA4", "BAD", "ZZZZ"])
        svc.start()
        wait_for(lambda: reports(ev))
        assert reports(ev) == ["gavrel_on_connected -Exception no kind"]
        time.sleep(0.1)
        assert [f.body[:2] for f in b.received[1:]] == [b"20", b"21"]
        assert ev.named("on_connected") == []


def test_foreign_walk_registers_every_stored_contract(stand):
    row = SERVICE["sevrin"]
    with Broker("quote") as b:
        svc, ev = stand(row, port=b.port, userid="u2")
        contract = lambda *f: types.SimpleNamespace(**dict(zip(("exchage", "symbol", "ym", "strike", "cp"), f)))
        svc.subscribes.extend([contract("CME", "ES", "202412", "", ""), contract("CBOT", "ZC", "202503", "450", "C")])
        svc.start()
        ev.wait("on_connected")
        frames = b.wait_frames(3)
        assert [f.head for f in frames] == [0x01, 0x50, 0x50]
        assert [f.body.split(b"\x01")[-5:] for f in frames[1:]] == [
            [b"CME", b"ES", b"202412", b"", b""], [b"CBOT", b"ZC", b"202503", b"C", b"450"]]


# ---------------------------------------------------------------- resources

def started_for_real(row, broker):
    """A service with its real log, started and connected to `broker`."""
    svc = row.cls()
    ev = Events()
    svc.on_connected = ev.hook("on_connected")
    svc._usersettings = settings(row, port=broker.port)
    svc.start()
    ev.wait("on_connected")
    return svc


@rows(lambda r: r.channel)
def test_started_closed_and_dropped_service_is_collected(in_tmp, row):
    with Broker(row.channel) as b:
        svc = started_for_real(row, b)
        svc.close()
        ref = weakref.ref(svc)
        del svc
        gc.collect()
        assert ref() is None


@rows(lambda r: r.channel)
def test_service_dropped_without_close_lives_while_its_client_runs(in_tmp, row):
    # The running client keeps its handlers, so the service it calls back
    # lives until the client is closed; then the service and its client are
    # garbage together, though nobody closed the service.
    with Broker(row.channel) as b:
        svc = started_for_real(row, b)
        client, logger = svc._gavrel, svc.logger
        ref, client_ref = weakref.ref(svc), weakref.ref(client)
        del svc
        gc.collect()
        assert ref() is not None
        threads = threading.active_count()
        client.close()
        logger.close()
        del client, logger
        gc.collect()
        assert (ref(), client_ref()) == (None, None)
        assert threading.active_count() < threads
        b.wait_disconnects(1)


@pytest.mark.slow
def test_start_close_cycles_keep_native_memory_flat(monkeypatch, in_tmp):
    # Nothing the service makes per start (its client, the client's handlers,
    # its log) may stay behind once it is closed.
    row = SERVICE["lumaro"]
    monkeypatch.setattr(row.module, "BackgroundLogger", RecordingLog)   # keeps no list of the logs made
    with Broker(row.channel) as b:
        usersettings = settings(row, port=b.port)

        def cycle():
            svc = row.cls()
            up = threading.Event()
            svc.on_connected = up.set
            svc._usersettings = usersettings
            svc.start()
            assert up.wait(5)
            svc.close()

        baseline = native_growth(lambda: plain_connection(b), 200, warm_up=100)
        grown = native_growth(cycle, 200, warm_up=100)
    assert grown - baseline < 16 * 1024, (grown, baseline)


@pytest.mark.serial
def test_connected_idle_services_use_well_under_one_percent_of_a_core(tmp_path):
    brokers = {ch: Broker(ch, connected="A0001" if ch == "trading" else None) for ch in ("quote", "tavelo", "trading")}
    try:
        code = """
            import sys, time, os
            os.chdir(sys.argv[1])
            from rigs.services import TCP_SERVICES, settings
            ports = dict(quote=int(sys.argv[2]), tavelo=int(sys.argv[3]), trading=int(sys.argv[4]))
            services = []
            for row in TCP_SERVICES:
                s = row.cls()
                s._usersettings = settings(row, port=ports[row.channel], userid="u")
                s.start()
                services.append(s)
            time.sleep(0.5)
            assert all(s._gavrel.connected for s in services)
            c0, t0 = time.process_time(), time.monotonic()
            time.sleep(1.0)
            print((time.process_time() - c0) / (time.monotonic() - t0))
            for s in services:
                s.close()
        """
        res = run_fresh(code, tmp_path, brokers["quote"].port, brokers["tavelo"].port, brokers["trading"].port)
        assert res.returncode == 0, res.stderr
        share = float(res.stdout.split()[-1])
        print("idle CPU share", share)
        assert share < 0.01, share
    finally:
        for b in brokers.values():
            b.close()


def test_real_log_file_gets_the_service_lines(in_tmp):
    from korvane.trade.morpex import Morpex
    svc = Morpex()
    svc._usersettings = settings(SERVICE["morpex"], host=None)
    svc.start()
    svc.close()
    text = (in_tmp / "logs" / "morpex.txt").read_text(encoding="utf-8")
    assert NOT_ALLOWED in text


FORMATS = {
    "korvane.quote.lumaro": {
        "I020": "20", "I021": "21", "I022": "22", "I023": "23", "I060": "60", "I080": "80", "I082": "82",
        "I072": "72", "X020": "X020", "X021": "X021", "X060": "X060", "X080": "X080", "X010": "X010",
        "I020_HEAD": {"21", "51"}, "I021_HEAD": {"25", "55"}, "I022_HEAD": {"27", "57"}, "I023_HEAD": {"26", "56"},
        "I060_HEAD": {"15"}, "I080_HEAD": {"22", "52"}, "I082_HEAD": {"28", "58"}, "I072_HEAD": {"33", "63"}},
    "korvane.quote.sevrin": {
        "TICKDATATRADE": "P1", "TICKDATABID": "P2", "TICKDATAOFFER": "P3", "TICKDATAIMPLIED": "P4",
        "TICKDATAHIGHLOW": "P5", "TICKDATAOPENCLOSE": "P6", "TICKDATASETTLE": "P7"},
    "korvane.quote.tavelo": {
        "Data01": "1", "Data03": "3", "Data06": "6", "Data10": "10", "Data12": "12", "OTC_Data01": "22",
        "OTC_Data03": "24", "OTC_Data06": "27", "OTC_Data11": "32", "OTC_Data12": "33"},
}


@pytest.mark.parametrize("module", FORMATS)
def test_format_constants(module):
    fmt = importlib.import_module(module).Format
    got = {k: v for k, v in vars(fmt).items() if not k.startswith("_")}
    assert got == FORMATS[module]


def test_tavelo_format_lists_the_listed_codes_then_the_otc_codes():
    fmt = importlib.import_module("korvane.quote.tavelo").Format
    assert [k for k in vars(fmt) if not k.startswith("_")] == list(FORMATS["korvane.quote.tavelo"])
