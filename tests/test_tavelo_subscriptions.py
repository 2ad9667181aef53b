"""The securities quote service's subscriptions against the loopback broker:
the frames of the eight operations read back with `struct`, their answers,
refusals and failures, the kinds each item holds, subscriptions made while
the connection is down, and the re-registration after the broker hangs up."""

import importlib
import struct
import types

import pytest

import rigs
from rigs.log import RecordingLog
from rigs.services import SERVICE
from sim.tavelo import REG, UNREG, SecuritiesDesk
from sim.tcp import Broker

tavelo = importlib.import_module("korvane.quote.tavelo")
MSG011 = "不允許操作!"
ROW = SERVICE["tavelo"]
CONNECTING, ALIVE = 0xA1, 0xA3
STOCK, OTC, INDEX, OTC_INDEX = (0x01, 0x06, 0x0C), (0x16, 0x1B, 0x20), (0x0A,), (0x21,)

OPERATIONS = [
    # method, head, codes, log label, failure label, failure text
    ("sub_stock", REG, STOCK, "sub_stock item", "sub_stock -Exception ", "註冊發生失敗 "),
    ("unsub_stock", UNREG, STOCK, "unsub_stock  item", "unsub_stock -Exception ", "反註冊發生失敗 "),
    ("sub_otc", REG, OTC, "sub_otc item", "sub_otc -Exception ", "註冊發生失敗 "),
    ("unsub_otc", UNREG, OTC, "unsub_otc  item", "unsub_otc -Exception ", "反註冊發生失敗 "),
    ("sub_index", REG, INDEX, "subscribe item", "subscribe -Exception ", "註冊商品發生失敗 "),
    ("unsub_index", UNREG, INDEX, "unsub_index item", "unsub_index -Exception ", "反註冊指數發生失敗 "),
    ("sub_otc_index", REG, OTC_INDEX, "subscribe item", "subscribe -Exception ", "註冊商品發生失敗 "),
    ("unsub_otc_index", UNREG, OTC_INDEX, "unsub_otc_index item", "unsub_otc_index -Exception ",
     "反註冊櫃買發生失敗 "),
]
OPS = [op[0] for op in OPERATIONS]


@pytest.fixture
def make(stand):
    """make(port, **kw) -> (service, events), started and connected when a
    port is given; on_error and on_connected recorded."""
    def build(port=None, *, start=True, **kw):
        svc, ev = stand(ROW, with_settings=port is not None, hooks=("on_error", "on_connected"),
                        events=rigs.Events(unwrap=True), port=port, userid="u123", **kw)
        if port is not None and start:
            svc.start()
            ev.wait("on_connected")
        return svc, ev

    return build


def header(frame):
    """The securities header read back with `struct`."""
    return struct.unpack(">c9s9s9s18s1s1sH", frame.raw[:50])


def expect(head, codes, item):
    """(head, body) of each frame, by the published layout: the code byte,
    two blanks, the item filled with blanks to 20 bytes, UTF-8."""
    return [(head, struct.pack("1s2s20s", bytes([c]), b"  ", item.encode().ljust(20))) for c in codes]


@pytest.mark.parametrize("method,head,codes,label,_fl,_ft", OPERATIONS)
def test_each_operation_writes_its_frames_and_keeps_the_list(make, method, head, codes, label, _fl, _ft):
    item = "IX0001" if "index" in method else "2330"
    with Broker("tavelo") as b:
        svc, ev = make(b.port)
        b.wait_frames(1)
        b.clear()
        subscribe = method.startswith("sub")
        if not subscribe:
            svc.subscribes.append(item)            # listed by hand: no kinds kept, so it goes
        assert getattr(svc, method)(item) == (True, "")
        got = b.wait_frames(len(codes))
        assert [(f.head, f.body) for f in got] == expect(head, codes, item)
        for f in got:
            h = header(f)
            assert h[0] == bytes([head]) and h[4] == b"u123".ljust(18) and h[7] == 23 and len(f.raw) == 74
            assert h[1].isdigit() and h[2] == h[3] == b" " * 9 and f.end == 0xAA
        assert svc.subscribes == ([item] if subscribe else [])
        assert getattr(svc, method)(item) == (True, "")     # again: sent again, listed once
        assert len(b.wait_frames(2 * len(codes))) == 2 * len(codes)
        assert svc.subscribes == ([item] if subscribe else [])
        assert svc.logger.lines[-4:] == [f"{label}{item} begin", f"{label}{item} finished"] * 2
        assert ev.named("on_error") == []


def test_the_empty_text_and_a_long_code_are_sent_as_they_are(make):
    with Broker("tavelo") as b:
        svc, ev = make(b.port)
        b.wait_frames(1)
        b.clear()
        assert svc.sub_index("") == (True, "") and svc.subscribes == [""]
        long = "X" * 25
        assert svc.sub_otc_index(long) == (True, "")
        got = b.wait_frames(2)
        assert got[0].body == b"\x0a  " + b" " * 20
        assert got[1].body == b"\x21  " + long.encode() and header(got[1])[7] == 28


@pytest.mark.parametrize("method", OPS)
def test_refused_while_not_entitled(make, method):
    with Broker("tavelo") as b:
        svc, ev = make(b.port, start=False, auth=False)
        svc.start()
        assert getattr(svc, method)("2330") == (False, MSG011)
        assert ev.named("on_error") == [MSG011] and svc.logger.lines == []
        svc.on_error = None
        assert getattr(svc, method)("2330") == (False, MSG011)
        assert svc.subscribes == [] and svc.get_subscribe() is None
        assert b.received == []


@pytest.mark.parametrize("method", OPS)
@pytest.mark.parametrize("item", [2330, None, b"2330", type("Code", (str,), {})("2330")])
def test_item_must_be_exactly_a_text(make, method, item):
    svc, ev = make()
    svc.logger = RecordingLog(".")
    with pytest.raises(TypeError, match="'item'"):
        getattr(svc, method)(item)
    with pytest.raises(TypeError):
        getattr(svc, method)()
    assert getattr(svc, method)(item="2330") == (False, MSG011)   # by keyword, then refused
    assert ev.named("on_error") == [MSG011] and svc.logger.lines == []


class Socket:
    """A stand-in socket that fails the write numbered `fail_at` (1-based)."""

    def __init__(self, fail_at):
        self.fail_at, self.frames = fail_at, []

    def sendall(self, frame):
        if len(self.frames) + 1 == self.fail_at:
            raise OSError("broken pipe")
        self.frames.append(frame)


@pytest.mark.parametrize("method,head,codes,label,fail_label,fail_text", OPERATIONS)
def test_a_failed_write_is_reported_and_lists_nothing(make, method, head, codes, label, fail_label, fail_text):
    svc, ev = make()
    svc._usersettings = types.SimpleNamespace(userid="u1")
    svc._enabled = True
    sock = Socket(fail_at=len(codes))
    svc._gavrel = types.SimpleNamespace(close=lambda: None, connected=True, host="127.0.0.1", socket=sock)
    svc.logger = RecordingLog(".")
    if method.startswith("unsub"):
        svc.subscribes.append("2330")
    before = list(svc.subscribes)
    assert getattr(svc, method)("2330") == (False, fail_text + "broken pipe")
    assert ev.named("on_error") == [fail_label + "broken pipe"]
    assert svc.logger.lines == [f"{label}2330 begin", fail_label + "broken pipe"]
    assert len(sock.frames) == len(codes) - 1 and svc.subscribes == before


def test_no_server_fails_as_without_a_socket(make):
    svc, ev = make(1, start=False, host=None)
    svc.start()
    ok, text = svc.sub_stock("2330")
    assert ok is False and text.startswith("註冊發生失敗 ")
    assert ev.named("on_error")[-1].startswith("sub_stock -Exception ") and svc.subscribes == []


def test_get_subscribe_hands_out_the_live_list(make):
    with Broker("tavelo") as b:
        svc, ev = make(b.port)
        lst = svc.get_subscribe()
        svc.sub_stock("2330")
        svc.sub_index("IX0001")
        assert lst == ["2330", "IX0001"] and svc.get_subscribe() is lst
        assert svc.logger.lines[-2:] == ["get_subscribe begin", "get_subscribe 2"]
        svc.close()
        assert svc.get_subscribe() is None and lst == ["2330", "IX0001"] and svc.subscribes == []


def test_an_item_stays_listed_while_any_of_its_kinds_remains(make):
    with Broker("tavelo", answer_alive=True) as b:
        svc, ev = make(b.port, alive=0.4)
        svc.sub_stock("2330")
        svc.sub_otc("2330")
        svc.sub_index("IX0001")
        assert svc.unsub_otc("2330") == (True, "")
        assert svc.get_subscribe() == ["2330", "IX0001"]
        b.wait_frames(1 + 3 + 3 + 1 + 3)
        b.clear()
        b.hangup()
        ev.wait("on_connected", 2)
        got = b.wait_frames(1 + 3 + 1, pred=lambda f: f.head != ALIVE)
        assert got[0].head == CONNECTING
        assert [(f.head, f.body) for f in got[1:]] == expect(REG, STOCK, "2330") + expect(REG, INDEX, "IX0001")
        assert svc.unsub_stock("2330") == (True, "") and svc.subscribes == ["IX0001"]
        assert svc.sub_otc("2330") == (True, "") and svc.subscribes == ["IX0001", "2330"]


def test_subscriptions_are_registered_again_before_on_connected(make):
    with Broker("tavelo", answer_alive=True) as b:
        svc, ev = make(b.port, alive=0.4)
        svc.sub_otc("5483")
        svc.sub_stock("2330")
        svc.sub_otc_index("IX0043")
        svc.sub_stock("5483")                      # a second kind of an earlier item
        b.wait_frames(1 + 3 + 3 + 1 + 3)
        b.clear()
        # the script's on_connected subscribes: its frame follows the walk's
        svc.on_connected = lambda: (ev.record("on_connected"), svc.sub_index("IX0001"))
        b.hangup()
        ev.wait("on_connected", 2)
        got = b.wait_frames(1 + 6 + 3 + 1 + 1, pred=lambda f: f.head != ALIVE)
        assert got[0].head == CONNECTING
        assert [(f.head, f.body) for f in got[1:]] == (
            expect(REG, OTC + STOCK, "5483") + expect(REG, STOCK, "2330") + expect(REG, OTC_INDEX, "IX0043")
            + expect(REG, INDEX, "IX0001"))
        assert [e for e in ev.named("on_error") if "connected" in e] == []


def test_a_subscription_made_while_down_is_listed_and_registered_at_the_next_connection(make):
    with Broker("tavelo", answer_alive=True) as b:
        svc, ev = make(b.port, alive=0.4, reconnect=0.5)
        svc.sub_stock("2330")
        b.wait_frames(4)
        b.refuse()                                 # the next attempts fail
        b.hangup()
        rigs.wait_for(lambda: not svc._gavrel.connected)
        assert svc.sub_index("IX0001") == (True, "")
        assert svc.unsub_stock("2330") == (True, "")
        assert svc.sub_otc("5483") == (True, "")
        assert svc.get_subscribe() == ["IX0001", "5483"]
        b.clear()
        b.listen()
        ev.wait("on_connected", 2, timeout=10)
        got = b.wait_frames(1 + 1 + 3, pred=lambda f: f.head != ALIVE)
        assert got[0].head == CONNECTING
        assert [(f.head, f.body) for f in got[1:]] == expect(REG, INDEX, "IX0001") + expect(REG, OTC, "5483")
        assert [e for e in ev.named("on_error") if "sub" in e or "connected" in e] == []


def test_a_write_refused_by_a_connection_going_down_is_listed(make):
    svc, ev = make()
    svc._usersettings = types.SimpleNamespace(userid="u1")
    svc._enabled = True
    sock = Socket(fail_at=2)
    svc._gavrel = types.SimpleNamespace(close=lambda: None, connected=True, enabled=True, host="127.0.0.1",
                                        socket=sock)
    svc.logger = RecordingLog(".")
    assert svc.sub_stock("2330") == (True, "")
    assert svc.sub_otc("2330") == (True, "")
    assert svc.unsub_stock("2330") == (True, "")
    assert svc.subscribes == ["2330"] and ev.named("on_error") == []


def test_an_item_no_frame_can_carry_is_refused_also_while_down(make):
    with Broker("tavelo") as b:
        svc, ev = make(b.port, reconnect=0.5)
        b.refuse()
        b.hangup()
        rigs.wait_for(lambda: not svc._gavrel.connected)
        ok, text = svc.sub_stock("\ud800")
        assert ok is False and text.startswith("註冊發生失敗 ") and "surrogate" in text
        assert svc.subscribes == []


def test_one_item_that_cannot_be_registered_again_leaves_the_others(make, monkeypatch):
    real = tavelo.TaveloSpec

    class Spec(real):
        @staticmethod
        def data(userid, format, transcode, product_id):
            if product_id == "BAD" and format == real.REG_ITEM and Spec.walking:
                raise ValueError("cannot frame BAD")
            return real.data(userid, format, transcode, product_id)
        walking = False

    monkeypatch.setattr(tavelo, "TaveloSpec", Spec)
    with Broker("tavelo", answer_alive=True) as b:
        svc, ev = make(b.port, alive=0.4)
        for item in ("2330", "BAD", "5483"):
            svc.sub_stock(item)
        b.wait_frames(1 + 9)
        b.clear()
        Spec.walking = True
        b.hangup()
        ev.wait("on_connected", 2)
        got = b.wait_frames(1 + 6, pred=lambda f: f.head != ALIVE)
        assert [(f.head, f.body) for f in got[1:]] == expect(REG, STOCK, "2330") + expect(REG, STOCK, "5483")
        assert "gavrel_on_connected -Exception cannot frame BAD" in ev.named("on_error")
        assert "gavrel_on_connected -Exception cannot frame BAD" in svc.logger.lines
        assert svc.subscribes == ["2330", "BAD", "5483"]
