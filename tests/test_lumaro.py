"""The domestic quote service against the loopback broker: subscriptions and
their frames, the market-data decoder, the queries with their replies, the
re-registration after a hang-up and bar history over HTTP.

Frames the service writes are read back with `struct` by the published quote
layout; records are checked against the record classes called in Python
with the same field lists."""

import datetime
import importlib
import json
import struct
import threading
import time
import types
import urllib.parse

import pytest

import rigs
from conftest import run_threads, spawn_fresh
from rigs.log import RecordingLog
from rigs.services import SERVICE
from sim.http import HttpBroker, Reply
from sim.tcp import Broker, build_frame

MSG011, MSG013, MSG014 = "不允許操作!", "超過商品數限制!", "尚未連線"
REG, UNREG, QUERY, REAL = 0x20, 0x21, 0x24, 0x23

lumaro = importlib.import_module("korvane.quote.lumaro")
common = importlib.import_module("korvane.core.common")
ulvada = importlib.import_module("korvane.quote.ulvada")


# ---------------------------------------------------------------- fixtures

LUMARO = SERVICE["lumaro"]


def Events():
    return rigs.Events(unwrap=True)


@pytest.fixture
def make(stand):
    """make(port, **settings) -> (service, events), started when a port is given."""
    def build(port=None, *, alive=30, start=True, limit=10, token="tok-1", bar_url="http://127.0.0.1:9"):
        svc, ev = stand(LUMARO, with_settings=port is not None, hooks=("on_error", "on_connected"), events=Events(),
                        alive=alive, port=port, lumrao_max_reg_counts=limit, technical_analysis_ip=bar_url,
                        technical_analysis_token=token)
        if port is not None and start:
            svc.start()
            ev.wait("on_connected")
        return svc, ev

    return build


def frame(head, body):
    return build_frame(head, body.encode() if isinstance(body, str) else body, channel="quote")


def plain(code, pid, kind=None):
    """The body of a plain register or query frame, by the published layout."""
    kind = common.Common.get_productkind(pid) if kind is None else kind
    return struct.pack("2s1s20s", code.encode(), kind.encode(), pid.encode().ljust(20))


def xbody(code, pid, kind=None):
    kind = common.Common.get_productkind(pid) if kind is None else kind
    return "\x01".join([common.function, code, kind, pid]).encode()


# ---------------------------------------------------------------- subscriptions

SUBSCRIBE_CASES = [
    # method, args, frames as (code, x), lists holding the id afterwards
    ("subscribe_trade_bid_offer", ("TXFA4",), [("20", 0), ("80", 0), ("22", 0), ("82", 0)],
     ["i020_subscribes", "i080_subscribes", "i022_subscribes", "i082_subscribes"]),
    ("subscribe_trade_bid_offer", ("TXOax1234",), [("X020", 1), ("X080", 1)],
     ["i020_subscribes", "i080_subscribes", "i022_subscribes", "i082_subscribes"]),
    ("subscribe_trade_bid_offer", ("MXF0X",), [("20", 0), ("80", 0), ("22", 0), ("82", 0)],
     ["i020_subscribes", "i080_subscribes", "i022_subscribes", "i082_subscribes"]),
    ("subscribe_high_low", ("TXFA4",), [("21", 0)], ["i021_subscribes"]),
    ("subscribe_high_low", ("TXOAX1234",), [("X021", 1)], ["i021_subscribes"]),
    ("subscribe_open", ("TXOAX1234",), [("23", 0)], ["i023_subscribes"]),
    ("subscribe_settle", ("TXOAX1234",), [("72", 0)], ["i072_subscribes"]),
    ("subscribe_index_data", ("9", "TSE01"), [("60", 0)], ["i060_subscribes"]),
    ("subscribe_index_data", ("9", "TSEAX01"), [("X060", 1)], ["i060_subscribes"]),
]


@pytest.mark.parametrize("method,args,frames,lists", SUBSCRIBE_CASES)
def test_subscribe_and_unsubscribe_write_their_frames_and_keep_the_lists(make, method, args, frames, lists):
    with Broker("quote") as b:
        svc, ev = make(b.port)
        b.wait_frames(1)
        pid = args[-1]
        kind = args[0] if "index" in method else None

        def expect(head):
            return [(head, (xbody if x else plain)(code, pid, kind)) for code, x in frames]

        assert getattr(svc, method)(*args) == (True, "")
        got = b.wait_frames(1 + len(frames))[1:]
        assert [(f.head, f.body) for f in got] == expect(REG)
        assert all(getattr(svc, n) == [pid] for n in lists)
        assert getattr(svc, method)(*args) == (True, "")          # again: frames again, no second entry
        assert [(f.head, f.body) for f in b.wait_frames(1 + 2 * len(frames))[1 + len(frames):]] == expect(REG)
        assert all(getattr(svc, n) == [pid] for n in lists)
        b.clear()
        assert getattr(svc, "un" + method)(*args) == (True, "")
        assert [(f.head, f.body) for f in b.wait_frames(len(frames))] == expect(UNREG)
        assert all(getattr(svc, n) == [] for n in lists)
        assert getattr(svc, "un" + method)(*args) == (True, "")    # not listed: still sent, still fine
        label = method.replace("_trade_bid_offer", "_tradebidoffer").replace("_high_low", "_highlow") \
            .replace("_index_data", "_indexdata")
        begin = f"{label} kind{args[0]} index{pid} begin" if kind else f"{label} productid{pid} begin"
        assert begin in svc.logger.lines
        assert ev.named("on_error") == []


def test_limits_count_the_operations_own_list(make):
    with Broker("quote") as b:
        svc, ev = make(b.port, limit=2)
        b.wait_frames(1)
        assert svc.subscribe_trade_bid_offer("TXFA4") == (True, "")
        assert svc.subscribe_trade_bid_offer("MXFA4") == (True, "")
        n = len(b.wait_frames(9))
        assert svc.subscribe_trade_bid_offer("TXFB4") == (False, MSG013)
        assert svc.subscribe_trade_bid_offer("TXFA4") == (True, "")     # listed: never refused by the limit
        assert svc.i020_subscribes == ["TXFA4", "MXFA4"]
        assert svc.subscribe_high_low("TXFA4") == (True, "")                # another list
        assert ev.named("on_error") == [MSG013]
        assert svc.logger.lines[-4:] == ["subscribe_tradebidoffer productidTXFA4 begin",
                                         "subscribe_tradebidoffer productidTXFA4 finished",
                                         "subscribe_highlow productidTXFA4 begin",
                                         "subscribe_highlow productidTXFA4 finished"]
        assert len(b.wait_frames(n + 4 + 1)) == n + 4 + 1
        svc._usersettings.lumrao_max_reg_counts = 0
        assert svc.subscribe_open("TXFA4") == (False, MSG013)


def test_refusals_and_failures_of_subscriptions(make):
    svc, ev = make()
    assert svc.subscribe_high_low("TXFA4") == (False, MSG011)      # never started
    assert svc.unsubscribe_settle("TXFA4") == (False, MSG011)
    assert ev.named("on_error") == [MSG011, MSG011]

    svc, ev = make(1, start=False)
    svc._enabled = True
    svc._gavrel = types.SimpleNamespace(close=lambda: None, socket=types.SimpleNamespace(sendall=lambda f: (_ for _ in ()).throw(
        OSError("broken pipe"))))
    svc.logger = RecordingLog(".")
    cases = [("subscribe_high_low", ("TXFA4",), "subscribe_highlow -Exception ", "註冊發生失敗 "),
             ("unsubscribe_trade_bid_offer", ("TXFA4",), "unsubscribe_tradebidoffer -Exception ", "反註冊發生錯誤 "),
             ("unsubscribe_open", ("TXFA4",), "unsubscribe_open -Exception ", "反註冊發生失敗 "),
             ("unsubscribe_index_data", ("9", "TSE01"), "unsubscribe__indexdata -Exception ", "反註冊發生失敗 ")]
    for method, args, label, text in cases:
        assert getattr(svc, method)(*args) == (False, text + "broken pipe")
        assert ev.named("on_error")[-1] == label + "broken pipe" == svc.logger.lines[-1]
    assert svc.i021_subscribes == [] and svc.i060_subscribes == []
    ok, why = svc.subscribe_high_low(5)                     # not text: fails at its first use as text
    assert ok is False and why.startswith("註冊發生失敗 ")
    with pytest.raises(TypeError):
        svc.subscribe_high_low()


# ---------------------------------------------------------------- decoder

def fields_of(kind):
    """Wire fields of one package of each layout, numbers varied."""
    if kind == "trade":
        return ["TXFA4", "090000123", "17250.5", "3", "120", "40", "38", "090000120", "x", "2", "17251", "1",
                "17252.5", "4"]
    if kind == "book":
        return ["TXFA4"] + [str(v) for i in range(10) for v in (17250 - i, i + 1)]
    if kind == "highlow":
        return ["TXFA4", "093000", "17300", "17100.5"]
    if kind == "index":
        return ["TSE01", "093000", "21000.25"]
    if kind == "open":
        return ["TXFA4", "084500", "17200", "55"]
    if kind == "settle":
        return ["TXFA4"] + [f"{17000 + i}.5" for i in range(8)] + [str(i * 3) for i in range(11)] \
            + ["17111.5", "9000", "12"]
    raise KeyError(kind)


LAYOUTS = [
    # kind code, field layout, record class, callback
    ("21", "trade", "DTickDataTrade", "on_tick_data_trade"),
    ("51", "trade", "DTickDataTrade", "on_tick_data_trade"),
    ("X020", "trade", "DTickDataTrade", "on_tick_data_trade"),
    ("25", "highlow", "DTickDataHighLow", "on_tick_data_high_low"),
    ("X021", "highlow", "DTickDataHighLow", "on_tick_data_high_low"),
    ("27", "trade", "DTickDataBeforeTrade", "on_tick_data_before_trade"),
    ("56", "open", "DTickDataOpen", "on_tick_data_open"),
    ("22", "book", "DTickDataBidOffer", "on_tick_data_bid_offer"),
    ("X080", "book", "DTickDataBidOffer", "on_tick_data_bid_offer"),
    ("58", "book", "DTickDataBeforeBidOffer", "on_tick_data_before_bid_offer"),
    ("15", "index", "DIndexData", "on_index_data"),
    ("X060", "index", "DIndexData", "on_index_data"),
    ("63", "settle", "DTickDataSettle", "on_tick_data_settle"),
]


@pytest.fixture
def bare():
    """A service that is never started, its handler called directly."""
    svc = lumaro.Lumaro()
    svc.logger = RecordingLog(".")
    ev = Events()
    svc.on_error = ev.hook("on_error")
    return svc, ev


@pytest.mark.parametrize("code,layout,record,callback", LAYOUTS)
def test_every_package_layout_becomes_its_record(bare, code, layout, record, callback):
    svc, ev = bare
    setattr(svc, callback, ev.hook("data"))
    data = fields_of(layout)
    svc._gavrel_on_message(frame(REAL, "head|" + code + "@".join(data)))
    got = ev.named("data")
    assert got == [getattr(ulvada, record)(list(data))] and type(got[0]) is getattr(ulvada, record)
    assert ev.named("on_error") == []


def test_real_time_frames_are_cut_into_packages(bare):
    svc, ev = bare
    svc.on_tick_data_trade = ev.hook("trade")
    svc.on_tick_data_high_low = ev.hook("highlow")
    t, h = fields_of("trade"), fields_of("highlow")
    trade = "21" + "@".join(t)
    svc._gavrel_on_message(frame(REAL, f"{trade}|{trade}|25{'@'.join(h)}"))
    # the first piece is never a package; the last field keeps no end byte
    assert ev.named("trade") == [ulvada.DTickDataTrade(t)]
    assert ev.named("highlow") == [ulvada.DTickDataHighLow(h)]
    # the end byte stays out of the last field, also where that field is text
    svc._gavrel_on_message(frame(REAL, "x|21" + "@".join(t[:8])))
    assert ev.named("trade")[-1].matchtime == t[7]
    svc._gavrel_on_message(frame(QUERY, "21" + "@".join(t[:8])))
    assert svc.i020_temp.matchtime == t[7]
    del ev.items[-1:]
    for body in (trade, f"x|{trade}|", "x|21", "x|X099@1@2", "x|X0", "x|2", "\n"):
        svc._gavrel_on_message(frame(REAL, body))
    assert len(ev.named("trade")) == 2 and ev.named("on_error") == []   # the second frame's trade only


def test_a_failing_package_is_reported_and_the_next_is_decoded(bare):
    svc, ev = bare
    seen = []

    def on_trade(rec):
        seen.append(rec.commodityid)
        if rec.commodityid == "B":
            raise RuntimeError("script bug")

    svc.on_tick_data_trade = on_trade
    svc.on_tick_data_high_low = ev.hook("highlow")
    t = fields_of("trade")[1:]
    pk = lambda pid: "21" + "@".join([pid] + t)
    body = "|".join(["x", pk("A"), pk("B"), "25short", "", pk("C"), "25" + "@".join(fields_of("highlow"))])
    svc._gavrel_on_message(frame(REAL, body))
    assert seen == ["A", "B", "C"]
    errs = ev.named("on_error")
    assert errs[0] == "gavrel_on_message -Exception script bug"
    assert errs[1].startswith("gavrel_on_message -Exception ")           # the short high-low package
    assert errs[2] == "gavrel_on_message -Exception string index out of range"   # "||"
    assert len(ev.named("highlow")) == 1 and errs == svc.logger.lines


def test_a_failing_report_leaves_the_handler(bare):
    svc, ev = bare
    calls = []

    def on_error(text):
        calls.append(text)
        raise LookupError("handler broke")

    svc.on_error = on_error
    svc.on_tick_data_trade = lambda rec: 1 / 0
    with pytest.raises(LookupError, match="handler broke"):
        svc._gavrel_on_message(frame(REAL, "x|21" + "@".join(fields_of("trade")) + "|21" + "@".join(fields_of("trade"))))
    assert calls == ["gavrel_on_message -Exception division by zero"]      # once; the rest of the frame is dropped


def test_without_a_callback_nothing_is_built(bare):
    svc, ev = bare
    svc._gavrel_on_message(frame(REAL, "x|21bad|25bad"))
    assert ev.named("on_error") == []


@pytest.mark.parametrize("raw,text", [
    (b"\x23" + b" " * 20, "gavrel_on_message -Exception unpack requires a buffer of 50 bytes"),
    (frame(REAL, b"x|21\xff@1"), "gavrel_on_message -Exception 'utf-8' codec can't decode byte 0xff in "
                                 "position 4: invalid start byte"),
])
def test_frames_that_cannot_be_read_are_reported(bare, raw, text):
    svc, ev = bare
    svc.on_tick_data_trade = ev.hook("trade")
    svc._gavrel_on_message(raw)
    assert ev.named("on_error") == [text]


def test_replaced_record_class_and_common_are_used(bare, monkeypatch):
    svc, ev = bare
    svc.on_tick_data_open = ev.hook("open")

    class Mine:
        def __init__(self, data):
            self.data = data

    monkeypatch.setattr(lumaro, "DTickDataOpen", Mine)
    svc._gavrel_on_message(frame(REAL, "x|26" + "@".join(fields_of("open"))))
    assert ev.named("open")[0].data == fields_of("open")


NUMBER_TEXTS = ["17250.5", "-3", "0", "007", "-0.25", "", "  ", " 12 ", "5.0", "5.50", "1e3", "1_000", "+4",
                "12345678901234567890", "-", ".5", "5.", "nan", "１２", "abc", "3.0000000000000000001",
                "0.1", "-0.0", "9007199254740993", "123456789012345.6", "0.0000000000000000000000001",
                "17250.123456789012345", "999999999999999", "1234567890.12345"]


def test_numbers_read_from_the_bytes_match_the_record_constructors(bare):
    """Every field text gives the record (or the failure) that the record
    class gives for the same list."""
    import random
    svc, ev = bare
    rng = random.Random(5)
    cases = [(code, layout, rec, cb) for code, layout, rec, cb in LAYOUTS]
    for _ in range(600):
        code, layout, record, callback = rng.choice(cases)
        data = fields_of(layout)
        if layout == "trade":
            data = data[:rng.choice([8, 9, 11, 14])]
        data = [rng.choice(NUMBER_TEXTS) if i and rng.random() < 0.3 else v for i, v in enumerate(data)]
        got = []
        setattr(svc, callback, got.append)
        svc.on_error = got.append
        svc._gavrel_on_message(frame(REAL, "x|" + code + "@".join(data)))
        try:
            want = getattr(ulvada, record)(list(data))
        except Exception as exc:
            want = "gavrel_on_message -Exception " + str(exc)
        assert repr(got) == repr([want]), data      # repr: nan compares unequal to itself
        if not isinstance(want, str):
            assert [type(getattr(got[0], f)) for f in vars(want)] == [type(v) for v in vars(want).values()]


def test_replaced_common_readers_are_called(bare, monkeypatch):
    svc, ev = bare
    svc.on_tick_data_high_low = ev.hook("hl")

    class Loud(common.Common):
        @staticmethod
        def parse_float(v):
            return "float:" + v

    monkeypatch.setattr(ulvada, "Common", Loud)
    svc._gavrel_on_message(frame(REAL, "x|25" + "@".join(fields_of("highlow"))))
    monkeypatch.setattr(ulvada, "Common", common.Common)
    monkeypatch.setattr(common.Common, "parse_number", staticmethod(lambda v: -1))
    svc.on_tick_data_open = ev.hook("open")
    svc._gavrel_on_message(frame(REAL, "x|26" + "@".join(fields_of("open"))))
    assert ev.named("hl")[0].dayhighprice == "float:17300"
    assert ev.named("open")[0].openquantity == -1


def test_reply_frames_fill_the_pending_reply_and_the_queue(bare):
    svc, ev = bare
    a, b2 = fields_of("highlow"), ["MXFA4"] + fields_of("highlow")[1:]
    for body in ("25" + "@".join(a), "55" + "@".join(b2), "25"):
        svc._gavrel_on_message(frame(QUERY, body))
    assert svc.i021_queue.get_nowait() == ulvada.DTickDataHighLow(b2) and svc.i021_temp is None
    for body in ("X021", "X021", "20" + "@".join(a), "2", ""):
        svc._gavrel_on_message(frame(QUERY, body))
    assert [svc.i021_queue.get_nowait(), svc.i021_queue.get_nowait()] == [None, None]
    assert svc.i021_queue.empty() and svc.i020_queue.empty() and ev.named("on_error") == []
    svc._gavrel_on_message(frame(QUERY, "21@1"))          # a record that does not build
    assert ev.named("on_error")[0].startswith("gavrel_on_message -Exception ") and svc.i020_temp is None


# ---------------------------------------------------------------- queries

QUERIES = [
    # method, request code, X code, reply kind code, layout
    ("query_tick_data_trade", "20", "X020", "21", "trade"),
    ("query_tick_data_high_low", "21", "X021", "55", "highlow"),
    ("query_tick_data_before_trade", "22", None, "27", "trade"),
    ("query_tick_data_open", "23", None, "26", "open"),
    ("query_index_data", "60", "X060", "15", "index"),
    ("query_tick_data_bid_offer", "80", "X080", "22", "book"),
    ("query_tick_data_before_bid_offer", "82", None, "58", "book"),
    ("query_tick_data_settle", "72", None, "33", "settle"),
]


RECORDS = {"query_tick_data_trade": "DTickDataTrade", "query_tick_data_high_low": "DTickDataHighLow",
           "query_tick_data_before_trade": "DTickDataBeforeTrade", "query_tick_data_open": "DTickDataOpen",
           "query_index_data": "DIndexData", "query_tick_data_bid_offer": "DTickDataBidOffer",
           "query_tick_data_before_bid_offer": "DTickDataBeforeBidOffer",
           "query_tick_data_settle": "DTickDataSettle"}
PREFIXES = {"query_tick_data_trade": "query_tickdatatrade", "query_tick_data_high_low": "query_tickdatahighlow",
            "query_tick_data_before_trade": "query_tickdatabeforetrade", "query_tick_data_open": "query_tickdataopen",
            "query_index_data": "query_indexdata", "query_tick_data_bid_offer": "query_tickdatabidoffer",
            "query_tick_data_before_bid_offer": "query_tickdatabeforebidoffer",
            "query_tick_data_settle": "query_tick_data_settle"}


def responder(answers):
    """on_frame for the broker: a query frame is answered by answers(frame)."""
    def on_frame(f):
        if f.head == QUERY:
            return answers(f)
    return on_frame


def trade_replies(delay):
    """Answers each trade query, after `delay` seconds, with a trade record
    for the product it asked for and the end frame."""
    data = fields_of("trade")

    def answers(f):
        pid = f.body[3:].decode().strip()
        time.sleep(delay)
        return [frame(QUERY, "21" + "@".join([pid] + data[1:])), frame(QUERY, "21")]
    return responder(answers)


@pytest.mark.parametrize("method,code,xcode,kind,layout", QUERIES)
def test_queries_send_their_frame_and_answer_the_reply(make, method, code, xcode, kind, layout):
    data = fields_of(layout)
    pid = data[0]
    rec = getattr(ulvada, RECORDS[method])
    first = [data[0]] + ["1"] * (len(data) - 1)
    replies = {"record": [frame(QUERY, kind + "@".join(first)), frame(QUERY, kind + "@".join(data)), frame(QUERY, kind)],
               "none": [frame(QUERY, kind)]}
    mode = {"v": "record"}
    with Broker("quote", on_frame=responder(lambda f: replies[mode["v"]])) as b:
        svc, ev = make(b.port)
        r = getattr(svc, method)(pid)
        assert (r.ok, r.error, r.data) == (True, "", rec(list(data)))
        assert type(r).__name__ == rec.__name__ + "Response"
        q = [f for f in b.received if f.head == QUERY][-1]
        assert q.body == plain(code, pid)
        mode["v"] = "none"
        r = getattr(svc, method)(pid)
        assert (r.ok, r.error, r.data) == (False, "查無資料", None)      # the book query too
        xpid = "TXOAX1234"
        getattr(svc, method)(xpid)
        q = [f for f in b.received if f.head == QUERY][-1]
        assert q.body == (xbody(xcode, xpid) if xcode else plain(code, xpid))
        prefix = PREFIXES[method]
        assert svc.logger.lines[-1] == f"{prefix} productid{xpid}{' end' * (code == '20')} responseNone"
        assert ev.named("on_error") == []


def test_query_refusals_and_time_out(make):
    svc, ev = make()
    r = svc.query_tick_data_trade("TXFG5")
    assert (r.ok, r.error, r.data) == (False, MSG011, None) and ev.named("on_error") == [MSG011]
    with Broker("quote") as b:
        b.refuse()
        svc, ev = make(b.port, start=False)
        svc.start()
        r = svc.query_tick_data_open("TXFG5")
        assert (r.ok, r.error) == (False, MSG014) and MSG014 in ev.named("on_error")
        assert svc.logger.lines[-1] == "query_tickdataopen productidTXFG5 begin"
    with Broker("quote") as b:
        svc, ev = make(b.port)
        svc.timeoutinterval = 0.2
        t0 = time.monotonic()
        r = svc.query_tick_data_high_low("TXFG5")
        assert 0.15 < time.monotonic() - t0 < 2
        assert (r.ok, r.error, r.data) == (False, "timeout", None)
        assert ev.named("on_error") == ["query_tickdatahighlow -timeout"] and \
            svc.logger.lines[-1] == "query_tickdatahighlow -timeout"


# No overflow: the reply still answers.  (A NaN wait is refused as a
# negative one: test_quote_query_waits.py.)
@pytest.mark.parametrize("interval", [float("inf"), 1e300, 1e12])
def test_query_wait_extremes_never_overflow(make, interval):
    with Broker("quote", on_frame=trade_replies(0.05)) as b:
        svc, ev = make(b.port)
        svc.timeoutinterval = interval
        r = svc.query_tick_data_trade("TXFA4")
        assert r.ok and r.data.commodityid == "TXFA4"


def test_a_late_reply_or_another_products_reply_never_answers_a_query(make):
    data = fields_of("open")
    late = {}

    def answers(f):
        pid = f.body[3:].decode().strip()
        if pid == "SLOW":
            return None                                   # answered later, below
        other = ["OTHER"] + data[1:]
        return [frame(QUERY, "26" + "@".join(other)), frame(QUERY, "26"),      # another product's reply
                frame(QUERY, "26" + "@".join([pid] + data[1:])), frame(QUERY, "26")]

    with Broker("quote", on_frame=responder(answers)) as b:
        svc, ev = make(b.port)
        svc.timeoutinterval = 0.2
        assert svc.query_tick_data_open("SLOW").error == "timeout"
        b.send(frame(QUERY, "26" + "@".join(["SLOW"] + data[1:])) + frame(QUERY, "26"))   # too late
        time.sleep(0.1)
        svc.timeoutinterval = 5
        r = svc.query_tick_data_open("TXFA4")
        assert r.ok and r.data.commodityid == "TXFA4"


def test_queries_of_one_kind_on_many_threads_each_get_their_own_reply(make):
    with Broker("quote", on_frame=trade_replies(0.01)) as b:
        svc, ev = make(b.port)
        got = run_threads(6, lambda i: svc.query_tick_data_trade(f"P{i}"))
        assert [r.data.commodityid for r in got] == [f"P{i}" for i in range(6)]


def test_close_and_a_new_connection_forget_unfinished_replies(make):
    with Broker("quote", answer_alive=True) as b:
        svc, ev = make(b.port, alive=0.4)
        svc._gavrel_on_message(frame(QUERY, "15" + "@".join(fields_of("index"))))
        svc._gavrel_on_message(frame(QUERY, "26"))
        assert svc.i060_temp is not None and svc.i023_queue.qsize() == 1
        b.hangup()
        ev.wait("on_connected", 2)
        assert svc.i060_temp is None and svc.i023_queue.empty()
        svc._gavrel_on_message(frame(QUERY, "26"))
        svc._gavrel_on_message(frame(QUERY, "15" + "@".join(fields_of("index"))))
        svc.close()
        assert svc.i060_temp is None and svc.i023_queue.empty()


# ---------------------------------------------------------------- re-registration

def test_subscriptions_are_registered_again_after_a_hangup(make):
    with Broker("quote", answer_alive=True) as b:
        svc, ev = make(b.port, alive=0.4)
        svc.subscribe_trade_bid_offer("TXFA4")
        svc.subscribe_index_data("9", "TSE01")
        svc.subscribe_settle("TXOAX1234")
        b.wait_frames(1 + 4 + 1 + 1)
        b.clear()
        b.hangup()
        ev.wait("on_connected", 2)
        got = b.wait_frames(7)
        assert got[0].head == 0x01
        assert [(f.head, f.body) for f in got[1:]] == [
            (REG, plain("20", "TXFA4")), (REG, plain("22", "TXFA4")), (REG, plain("60", "TSE01", "9")),
            (REG, plain("80", "TXFA4")), (REG, plain("82", "TXFA4")), (REG, plain("72", "TXOAX1234"))]


# ---------------------------------------------------------------- bar history

def rows(n):
    return [{"productId": "TXFA4", "productkind": "1", "date": "20250610", "time": f"09{i:02d}00",
             "open": 17000 + i, "high": "17010.5", "low": 16990, "close": 17005.0, "volume": 10 + i, "x": 1}
            for i in range(n)]


@pytest.fixture
def bar(make):
    with HttpBroker() as http:
        http.route("/Bar", lambda req: Reply.json({"success": True, "data": rows(10)}))
        svc, ev = make(1, start=False, bar_url=http.url)
        svc._enabled = True
        svc.technicalanalysisclient = lumaro.Hobrin(http.url, "/Bar")
        svc.logger = RecordingLog(".")
        yield svc, ev, http


D = datetime.datetime


def test_bar_history_request_and_rows(bar):
    svc, ev, http = bar
    start, end = D(2025, 6, 10, 9, 0, tzinfo=datetime.timezone.utc), D(2025, 6, 10, 10, 40, tzinfo=datetime.timezone.utc)
    r = svc.get_history_bardata("1K", start, end, "1", "TXF A&4", "03")
    assert r.ok and r.error == "" and len(r.data) == 3
    req = http.last
    assert req.method == "GET" and req.route.endswith("/Bar") and req.header("X-API-KEY") == "tok-1"
    assert req.query == ("interval=1K&fdate=&ftime=%d&date=&time=%d&productkind=1&productid=TXF%%20A%%264&count=03"
                         % (start.timestamp(), end.timestamp()))
    b0 = r.data[0]
    assert (b0.productId, b0.time, b0.open, b0.high, b0.low, b0.close, b0.volume) == \
        ("TXFA4", "090000", 17000.0, 17010.5, 16990.0, 17005.0, 10)
    assert type(b0.open) is float and type(b0.volume) is int
    naive = D(2025, 6, 10)
    svc.get_history_bardata("D", naive, naive, "1", "TXFA4", 2)
    assert f"ftime={int(naive.timestamp())}&" in http.last.query
    assert svc.get_history_bardata("D", naive, naive, "1", "TXFA4", 0).data == []   # count 0: no bars


@pytest.mark.parametrize("interval,days,seconds,count,error", [
    ("D", 100, 0, "5", None), ("D", 100, 23 * 3600, "5", None), ("D", 101, 0, "5", "查詢日K時指定的日期範圍超過100天"),
    ("d", 0, 6000, "5", None), ("d", 0, 6001, "5", "查詢分K時指定的日期範圍超過100分鐘"),
    ("1K", 0, 6001, "5", "查詢分K時指定的日期範圍超過100分鐘"), ("1K", -5, 0, "5", None),
    ("1K", 0, 60, 100, None), ("1K", 0, 60, 101, "查詢不可超過100筆"),
    ("1K", 0, 60, "-1", "查詢筆數請輸入數字"), ("1K", 0, 60, "2.0", "查詢筆數請輸入數字"),
    ("1K", 0, 60, " 5", "查詢筆數請輸入數字"), ("1K", 0, 60, "", "查詢筆數請輸入數字"),
    ("1K", 0, 60, "abc", "查詢筆數請輸入數字"), ("1K", 0, 60, "²", "查詢筆數請輸入數字"),
])
def test_bar_history_checks(bar, interval, days, seconds, count, error):
    svc, ev, http = bar
    start = D(2025, 1, 1)
    end = start + datetime.timedelta(days=days, seconds=seconds)
    r = svc.get_history_bardata(interval, start, end, "1", "TXFA4", count)
    if error is None:
        assert r.ok
    else:
        assert (r.ok, r.error, r.data) == (False, error, None) and ev.named("on_error") == [error]
        assert http.requests == [] and len(svc.logger.lines) == 1


@pytest.mark.parametrize("reply,error,report", [
    (Reply.json({"success": False, "message": "沒有資料"}), "沒有資料", "get_history_bardata -Error 沒有資料"),
    (Reply.json({"success": True, "data": [{k: v for k, v in rows(1)[0].items() if k != "volume"}]}),
     "'volume'", "get_history_bardata -Exception 'volume'"),
    (Reply.json({"success": True, "data": [dict(rows(1)[0], volume="5.0")]}),
     "invalid literal for int() with base 10: '5.0'", None),
    (Reply(200, "not json"), None, None),
])
def test_bar_history_failures(bar, reply, error, report):
    svc, ev, http = bar
    http.route("/Bar", reply)                     # the newest route answers
    start = D(2025, 1, 1)
    r = svc.get_history_bardata("D", start, start, "1", "TXFA4", "5")
    assert r.ok is False and r.data is None
    if error:
        assert r.error == error
    line = ev.named("on_error")[-1]
    assert line == (report or line) and line == svc.logger.lines[-1]
    assert line.startswith("get_history_bardata -")


def test_bar_history_refused_before_start(make):
    svc, ev = make()
    r = svc.get_history_bardata("D", D(2025, 1, 1), D(2025, 1, 2), "1", "TXFA4", "5")
    assert (r.ok, r.error, r.data) == (False, MSG011, None)


# ---------------------------------------------------------------- fuzz

@pytest.mark.slow
def test_random_and_mutated_frames_never_stop_the_handler():
    code = r'''
import random, sys, types
sys.path.insert(0, sys.argv[1])
from rigs.fuzz import mutated
from sim.tcp import build_frame
import korvane.quote.lumaro as lumaro
svc = lumaro.Lumaro()
svc.logger = None
errors, got = [], []
svc.on_error = errors.append
for cb in ("on_tick_data_trade", "on_tick_data_high_low", "on_index_data", "on_tick_data_bid_offer",
           "on_tick_data_before_trade", "on_tick_data_before_bid_offer", "on_tick_data_open", "on_tick_data_settle"):
    setattr(svc, cb, got.append)
rng = random.Random(int(sys.argv[2]))
good = build_frame(0x23, b"x|21TXFA4@1@2@3@4@5@6@7|22" + "@".join(["TXFA4"] + ["1"] * 20).encode()
                   + b"|1512@34@5.5|X06012@1@2", channel="quote")
seeds = [good, build_frame(0x24, b"21TXFA4@1@2@3@4@5@6@7", channel="quote"), build_frame(0x24, b"21", channel="quote")]
alphabet = b"|@X0123456789.-\n\xff\xe4\xb8\xad "
for i in range(20000):
    base = mutated(rng, seeds, alphabet, 80)
    svc._gavrel_on_message(base)
    before = len(got)
    svc._gavrel_on_message(good)
    assert len(got) == before + 4, (base, got[before:])
print("ok", len(errors))
'''
    import os
    procs = [spawn_fresh(code, os.path.dirname(__file__), seed) for seed in (1, 2)]     # side by side
    try:
        for proc in procs:
            out, err = proc.communicate(timeout=120)
            assert proc.returncode == 0 and out.startswith(b"ok"), err[-2000:].decode(errors="replace")
    finally:
        for proc in procs:
            proc.kill()
