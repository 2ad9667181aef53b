"""The foreign quote service against the loopback broker: register and
unregister frames, the decoder of real-time data and answers, the seven
queries with their replies, the re-registration after a hang-up and bar
history over HTTP.

Frames the service writes are read back with `struct` and compared with
bodies encoded here; packages the broker sends are encoded by sim.fquote;
records are checked against the record classes called in Python with the
same contract and field lists."""

import datetime
import importlib
import struct
import threading
import time
import types
import urllib.parse

import pytest

import rigs
from rigs.log import RecordingLog
from rigs.services import SERVICE
from sim.fquote import (ANSWER, CODES, END_OF_ANSWER, REAL, REG, UNREG, Responder, answer_frame, body, contract,
                        element, package, real_frame, sample_values)
from sim.http import HttpBroker, Reply
from sim.tcp import Broker

MSG011, MSG013, MSG014 = "不允許操作!", "超過商品數限制!", "尚未連線"

sevrin = importlib.import_module("korvane.quote.sevrin")
yorvix = importlib.import_module("korvane.quote.yorvix")

SEVRIN = SERVICE["sevrin"]
NQ = ("CME", "NQ", "202509", "F", "")          # subscribe order: exchange, symbol, ym, cp, strike
NQ_Q = ("CME", "NQ", "202509", "", "F")        # query order: exchange, symbol, ym, strike, cp
ES_Q = ("CME", "ES", "202512", "", "F")
OPT = ("CME", "NQ", "202509", "C", "21000")    # an option, cp before strike

# kind code -> (record class, callback, queue, query)
KINDS = {
    "P1": ("FTickDataTrade", "on_tick_data_trade", "tickdatatrade_queue", "query_tick_data_trade"),
    "P2": ("FTickDataBid", "on_tick_data_bid", "tickdatabid_queue", "query_tick_data_bid"),
    "P3": ("FTickDataOffer", "on_tick_data_offer", "tickdataoffer_queue", "query_tick_data_offer"),
    "P4": ("FTickDataImplied", "on_tick_data_implied", "tickdataimplied_queue", "query_tick_data_implied"),
    "P5": ("FTickDataHighLow", "on_tick_data_high_low", "tickdatahighlow_queue", "query_tick_data_high_low"),
    "P6": ("FTickDataOpenclose", "on_tick_data_open_close", "tickdataopenclose_queue", "query_tick_data_open_close"),
    "P7": ("FTickDataSettle", "on_tick_data_settle", "tickdatasettle_queue", "query_tick_data_settle"),
}


def key_of(q):
    """The contract key of query-ordered contract texts."""
    return contract(*q)


def expected(code, q, values, denominator="1", multiply="1"):
    """The record the Python constructors make of these wire fields."""
    c = yorvix.FContract(q[0], q[1], q[2], q[3], q[4], denominator, multiply)
    return getattr(yorvix, KINDS[code][0])(c, [code] + [str(v) for v in values])


# ---------------------------------------------------------------- fixtures

@pytest.fixture
def make(stand):
    """make(port, **settings) -> (service, events), started when a port is given."""
    def build(port=None, *, start=True, limit=10, token="tok-1", bar_url="http://127.0.0.1:9", timeout=None,
              reconnect=0.05):
        svc, ev = stand(SEVRIN, with_settings=port is not None, hooks=("on_error", "on_connected"),
                        events=rigs.Events(unwrap=True), port=port, lumrao_max_reg_counts=limit,
                        technical_analysis_ip=bar_url, technical_analysis_token=token, reconnect=reconnect)
        if timeout is not None:
            svc.timeoutinterval = timeout
        if port is not None and start:
            svc.start()
            ev.wait("on_connected")
        return svc, ev

    return build


@pytest.fixture
def bare():
    """A service that is never started, its handler called directly."""
    svc = sevrin.Sevrin()
    svc.logger = RecordingLog(".")
    ev = rigs.Events(flat=True)
    svc.on_error = ev.hook("on_error")
    return svc, ev


def wire(head, userid, *fields):
    """The whole frame the service must write, by the published layout:
    head, 9-digit time, two blank sequence fields, user id padded to 20,
    big-endian body length, body, end byte."""
    text = "\x01".join(fields).encode()
    return head, b" " * 9, b" " * 9, userid.encode().ljust(20), len(text), text


def parsed(frame):
    head, stamp, old, new, user, length = struct.unpack(">c9s9s9s20sH", frame.raw[:50])
    assert stamp.isdigit() and frame.raw[-1] == 0x0A and len(frame.raw) == 51 + length
    return head[0], old, new, user, length, frame.raw[50:-1]


# ---------------------------------------------------------------- subscriptions

@pytest.mark.parametrize("args", [NQ, OPT, ("SGX", "CN", "202601", "P", "13500.5")])
def test_register_and_unregister_frames_byte_for_byte(make, args):
    with Broker("quote") as b:
        svc, ev = make(b.port)
        b.wait_frames(1)
        assert svc.subscribe(*args) == (True, "")
        assert svc.subscribe(*args) == (True, "")             # sent again, listed once
        assert svc.unsubscribe(*args) == (True, "")
        assert svc.unsubscribe(*args) == (True, "")           # not listed: still sent
        got = [parsed(f) for f in b.wait_frames(5)[1:]]
        assert got == [wire(REG, "u123", "PT", *args)] * 2 + [wire(UNREG, "u123", "PT", *args)] * 2
        assert svc.subscribes == []
        ex, sym, ym, cp, strike = args
        begin = f"subscribe exchange{ex} symbol{sym} ym{ym} cp{cp} strike{strike}begin"
        at = svc.logger.lines.index(begin)
        assert svc.logger.lines[at + 1] == f"subscribe exchange{ex} symbol{sym} ym{ym} cp{cp} strike{strike} finished"
        assert f"unsubscribe_ exchange{ex} symbol{sym} ym{ym} cp{cp} strike{strike}begin" in svc.logger.lines
        assert ev.named("on_error") == []


def test_the_list_holds_contracts_strike_before_cp(make):
    with Broker("quote") as b:
        svc, ev = make(b.port)
        svc.subscribe(*NQ)
        svc.subscribe(*OPT)
        assert svc.get_subscribe() is svc.subscribes
        assert svc.subscribes == [yorvix.FContract("CME", "NQ", "202509", "", "F", 0, 0),
                                  yorvix.FContract("CME", "NQ", "202509", "21000", "C", 0, 0)]
        assert svc.unsubscribe("CME", "NQ", "202509 ", "F", "") == (True, "")   # compared exactly
        assert len(svc.subscribes) == 2


def test_the_limit_refuses_new_contracts_only(make):
    with Broker("quote") as b:
        svc, ev = make(b.port, limit=1)
        assert svc.subscribe(*NQ) == (True, "")
        n = len(b.wait_frames(2))
        assert svc.subscribe(*OPT) == (False, MSG013)
        assert svc.subscribe(*NQ) == (True, "")            # already listed: never refused by the limit
        assert len(b.wait_frames(n + 1)) == n + 1
        assert ev.named("on_error") == [MSG013]
        assert svc.unsubscribe(*NQ) == (True, "")          # no limit on an unsubscription
        svc._usersettings.lumrao_max_reg_counts = 0
        assert svc.subscribe(*NQ) == (False, MSG013)


@pytest.mark.parametrize("bad", [0, None, type("S", (str,), {})("x")])
@pytest.mark.parametrize("at", range(5))
def test_contract_texts_must_be_exactly_text(make, bad, at):
    svc, ev = make()
    args = list(NQ)
    args[at] = bad
    for method in ("subscribe", "unsubscribe"):
        with pytest.raises(TypeError, match=["exchange", "symbol", "ym", "cp", "strike"][at]):
            getattr(svc, method)(*args)
    assert ev.named("on_error") == []


@pytest.mark.parametrize("at,sep", [(0, "|"), (1, "@"), (2, "\x01"), (3, "|"), (4, "@")])
def test_a_separator_in_a_contract_text_is_refused_before_anything_is_sent(make, at, sep):
    names = ["exchange", "symbol", "ym", "cp", "strike"]
    with Broker("quote") as b:
        svc, ev = make(b.port, timeout=0.3)
        b.wait_frames(1)
        args = list(NQ)
        args[at] = "N" + sep + "Q"
        refusal = f"參數 {names[at]} 含有分隔字元"
        assert svc.subscribe(*args) == (False, refusal)
        assert svc.unsubscribe(*args) == (False, refusal)
        q = list(NQ_Q)
        q_at = {0: 0, 1: 1, 2: 2, 3: 4, 4: 3}[at]
        q[q_at] = args[at]
        reply = svc.query_tick_data_trade(*q)
        assert (reply.ok, reply.error, reply.data) == (False, refusal, None)
        assert ev.named("on_error") == [refusal] * 3
        assert svc.subscribes == []
        time.sleep(0.1)
        assert len(b.received) == 1


def test_subscription_refusals_and_failures(make, monkeypatch):
    svc, ev = make()
    assert svc.subscribe(*NQ) == (False, MSG011)           # never started
    assert svc.unsubscribe(*NQ) == (False, MSG011)
    assert ev.named("on_error") == [MSG011, MSG011]

    with Broker("quote") as b:
        svc, ev = make(b.port)
        monkeypatch.setattr(sevrin.Common, "check_symbol", staticmethod(lambda e, s: e != "BAD"))
        assert svc.subscribe("BAD", "NQ", "202509", "F", "") == (False, "商品不存在")
        assert ev.named("on_error") == [] and svc.subscribes == []
        monkeypatch.setattr(sevrin.Common, "check_symbol", staticmethod(lambda e, s: 1 / 0))
        ok, why = svc.subscribe(*NQ)
        assert (ok, why) == (False, "註冊商品發生失敗 division by zero")
        assert ev.named("on_error") == ["subscribe_tradebidoffer -Exception division by zero"]
        assert svc.logger.lines[-1] == "subscribe_tradebidoffer -Exception division by zero"


# ---------------------------------------------------------------- decoder: real time

def all_callbacks(svc, ev):
    for code, (_, cb, _, _) in KINDS.items():
        setattr(svc, cb, ev.hook(cb))


def test_every_element_code_reaches_its_record_and_callback_in_order(bare):
    svc, ev = bare
    all_callbacks(svc, ev)
    frame = real_frame(body(
        package(key_of(NQ_Q), *[element(c, *sample_values(c, 1)) for c in CODES]),
        package(contract("CME", "NQ", "202509", "21000", "C", "100", "2"),
                *[element(c, *sample_values(c, 2)) for c in reversed(CODES)]),
        "PT", lead="anything"))
    svc._gavrel_on_message(frame)
    want = [(KINDS[c][1], expected(c, NQ_Q, sample_values(c, 1))) for c in CODES]
    want += [(KINDS[c][1], expected(c, ("CME", "NQ", "202509", "21000", "C"), sample_values(c, 2), "100", "2"))
             for c in reversed(CODES)]
    assert ev.items == want
    assert ev.items[7][1].display_denominator == 100.0 and ev.items[7][1].cp == "C"


def test_the_trade_of_the_example_frame(bare):
    svc, ev = bare
    svc.on_tick_data_trade = ev.hook("trade")
    trade = package(key_of(NQ_Q), element("P1", "33017", "21857.75", "1", "141835084"))
    for text in (body(trade, "PT"), body(trade)):     # with and without the closing "PT"
        svc._gavrel_on_message(real_frame(text))
    a, b2 = ev.named("trade")
    assert a == b2
    assert (a.exchage, a.symbol, a.ym, a.strike, a.cp, a.total, a.lastprice, a.lastvolume, a.time) == \
        ("CME", "NQ", "202509", "", "F", 33017, 21857.75, 1, "141835084")     # no line feed in time
    assert ev.named("on_error") == [] and svc.logger.lines == []


def test_a_package_of_the_end_byte_alone_is_skipped_inside_a_frame_too(bare):
    svc, ev = bare
    all_callbacks(svc, ev)
    nq = package(key_of(NQ_Q), element("P1", *sample_values("P1", 1)))
    es = package(key_of(ES_Q), element("P1", *sample_values("P1", 2)))
    svc._gavrel_on_message(real_frame(body(nq, "PT\n", es, "PT\n")))
    assert ev.items == [("on_tick_data_trade", expected("P1", NQ_Q, sample_values("P1", 1))),
                        ("on_tick_data_trade", expected("P1", ES_Q, sample_values("P1", 2)))]
    assert svc.logger.lines == []


def test_without_a_callback_no_record_is_built(bare, monkeypatch):
    svc, ev = bare
    built = []
    monkeypatch.setattr(sevrin, "FTickDataTrade", lambda *a: built.append(a))
    svc._gavrel_on_message(real_frame(body(package(key_of(NQ_Q), element("P1", *sample_values("P1"))))))
    assert built == [] and ev.items == [] and svc.logger.lines == []


@pytest.mark.parametrize("text", [
    "PT" + "@".join([key_of(NQ_Q), element("P1", *sample_values("P1"))]),   # no "|": nothing
    body("XX" + "@".join([key_of(NQ_Q), element("P1", *sample_values("P1"))])),   # not "PT"
    body("PT"), body(""), "|", "",
    body(package(key_of(NQ_Q), element("P9", 1, 2))),                      # no such kind
])
def test_what_is_not_data_is_skipped_quietly(bare, text):
    svc, ev = bare
    all_callbacks(svc, ev)
    svc._gavrel_on_message(real_frame(text))
    assert ev.items == [] and svc.logger.lines == []


def test_one_bad_element_or_callback_costs_nothing_else(bare):
    svc, ev = bare
    all_callbacks(svc, ev)

    def boom(rec):
        ev.record("boom", rec)
        raise RuntimeError("callback failed")
    svc.on_tick_data_bid = boom
    frame = real_frame(body(
        package(key_of(NQ_Q), element("P1", "x", "1", "1", "t"), element("P2", *sample_values("P2")),
                element("P5", "1", "2")),
        package("CME\x01NQ\x01202509\x01\x01F\x011", element("P1", *sample_values("P1"))),   # six key fields
        package(key_of(ES_Q), element("P6", "3", "4"), element("P1"))))
    svc._gavrel_on_message(frame)
    names = [i[0] for i in ev.items]
    assert names == ["on_error", "boom", "on_error", "on_tick_data_high_low", "on_error", "on_tick_data_open_close",
                     "on_error"]
    errors = ev.named("on_error")
    assert errors[0].startswith("gavrel_on_message -Exception ") and "x" in errors[0]
    assert errors[1] == "gavrel_on_message -Exception callback failed"
    assert errors[2] == "gavrel_on_message -Exception list index out of range"
    assert errors[3] == "gavrel_on_message -Exception list index out of range"
    assert svc.logger.lines == errors
    assert ev.named("on_tick_data_open_close")[0].symbol == "ES"


def test_frames_that_cannot_be_read_are_reported(bare):
    svc, ev = bare
    all_callbacks(svc, ev)
    svc._gavrel_on_message(bytes([REAL]) + b" " * 10)
    svc._gavrel_on_message(bytes([REAL]) + b" " * 49 + b"|PT\xff\xfe\n")
    errors = ev.named("on_error")
    assert len(errors) == 2 and all(e.startswith("gavrel_on_message -Exception ") for e in errors)
    assert "utf-8" in errors[1]


def test_a_failing_report_leaves_the_handler(bare):
    svc, ev = bare

    def refuse(text):
        raise LookupError("on_error failed")
    svc.on_error = refuse
    svc.on_tick_data_trade = lambda rec: 1 / 0
    with pytest.raises(LookupError):
        svc._gavrel_on_message(real_frame(body(package(key_of(NQ_Q), element("P1", *sample_values("P1"))))))


def test_replaced_contract_and_record_classes_are_used(bare, monkeypatch):
    svc, ev = bare
    svc.on_tick_data_trade = ev.hook("trade")

    class Contract(yorvix.FContract):
        pass
    monkeypatch.setattr(sevrin, "FContract", Contract)
    seen = []
    monkeypatch.setattr(sevrin, "FTickDataTrade", lambda c, data: seen.append((c, data)) or "made")
    svc._gavrel_on_message(real_frame(body(package(key_of(NQ_Q), element("P1", 1, 2, 3, 4)))))
    assert ev.named("trade") == ["made"]
    c, data = seen[0]
    assert type(c) is Contract and (c.exchage, c.strike, c.cp, c.display_denominator) == ("CME", "", "F", "1")
    assert data == ["P1", "1", "2", "3", "4"]


def test_numbers_match_the_record_constructors(bare):
    svc, ev = bare
    svc.on_tick_data_trade = ev.hook("trade")
    texts = ["1", " 2 ", "-3", "007", "1e3", "12345678901234567890", "0.1", "", " ", "5.", ".5", "1_0"]
    for t in texts:
        values = [t, t, t, "t"]
        try:
            want = expected("P1", NQ_Q, values)
        except Exception as e:
            want = type(e)
        svc._gavrel_on_message(real_frame(body(package(key_of(NQ_Q), element("P1", *values)))))
        got = ev.items.pop() if ev.items else None
        if isinstance(want, type):
            assert got[0] == "on_error", t
        else:
            assert got == ("trade", want), t


# ---------------------------------------------------------------- decoder: answers

def test_an_answer_over_several_frames_is_queued_at_its_end(bare):
    svc, ev = bare
    h = svc.tickdatahighlow_queue
    # The queue of a kind is answered only while its query waits: stand one in.
    import korvane.quote.sevrin as m
    data = package(key_of(NQ_Q), element("P1", *sample_values("P1")), element("P5", *sample_values("P5")))
    svc._gavrel_on_message(answer_frame(body(data)))
    assert svc.tickdatatrade_temp == expected("P1", NQ_Q, sample_values("P1"))
    assert svc.tickdatahighlow_temp == expected("P5", NQ_Q, sample_values("P5"))
    assert h.empty()
    svc._gavrel_on_message(answer_frame(body(END_OF_ANSWER)))
    assert svc.tickdatatrade_temp is None and svc.tickdatahighlow_temp is None
    assert h.empty() and svc.tickdatatrade_queue.empty()      # nobody asked: nothing piles up
    assert ev.items == []


def test_a_half_received_answer_keeps_its_slots_through_a_bad_package(bare):
    svc, ev = bare
    svc._gavrel_on_message(answer_frame(body(package(key_of(NQ_Q), element("P1", *sample_values("P1"))))))
    svc._gavrel_on_message(answer_frame(body("PT", "PTCME\x01NQ")))
    assert svc.tickdatatrade_temp is not None
    assert ev.named("on_error") == ["gavrel_on_message -Exception list index out of range"]


# ---------------------------------------------------------------- queries

QUERIES = [(code, KINDS[code][3]) for code in CODES]


@pytest.mark.parametrize("code,query", QUERIES)
def test_each_query_sends_its_frame_and_gets_its_kind(make, code, query):
    responder = Responder({NQ_Q: CODES}, seed=3)
    with Broker("quote", on_frame=responder) as b:
        svc, ev = make(b.port, timeout=5)
        reply = getattr(svc, query)(*NQ_Q)
        assert (reply.ok, reply.error) == (True, "")
        assert reply.data == expected(code, NQ_Q, sample_values(code, 3))
        assert type(reply).__name__ == KINDS[code][0] + "Response"
        q = [f for f in b.received if f.head == ANSWER]
        assert [parsed(f) for f in q] == [wire(ANSWER, "u123", "PT", "CME", "NQ", "202509", "F", "")]
        label = query.replace("query_tick_data_", "query_tickdata").replace("_", "")
        label = "query_" + label[len("query"):]
        assert svc.logger.lines[-2:] == [f"{label} exchangeCME symbolNQ ym202509 cpF strikebegin",
                                         f"{label} exchangeCME symbolNQ ym202509 cpF strike response{reply.data!r}"]
        # the other kinds of the same answer answer no later query
        for other, other_query in QUERIES:
            assert getattr(svc, KINDS[other][2]).empty()
        assert ev.named("on_error") == []


def test_an_answer_over_several_frames_and_two_answers_in_one_frame(make):
    responder = Responder({NQ_Q: ("P1", "P2"), ES_Q: ("P1",)})
    with Broker("quote", on_frame=responder) as b:
        svc, ev = make(b.port, timeout=5)
        results = {}

        def ask(name, q):
            results[name] = svc.query_tick_data_trade(*q) if name == "trade" else svc.query_tick_data_bid(*q)
        responder.hold()
        threads = [threading.Thread(target=ask, args=("trade", ES_Q)), threading.Thread(target=ask, args=("bid", NQ_Q))]
        for t in threads:
            t.start()
        rigs.wait_for(lambda: len(responder.queries) == 2)
        es = package(key_of(ES_Q), element("P1", *sample_values("P1", 7)))
        nq = package(key_of(NQ_Q), element("P1", *sample_values("P1")), element("P2", *sample_values("P2")))
        # one answer cut at its data package, the end of it and the next answer's start in one frame
        b.send_frames([answer_frame(body(nq)), answer_frame(body(END_OF_ANSWER, es)),
                       answer_frame(body(END_OF_ANSWER))], split=[60, 7, 300])
        for t in threads:
            t.join(5)
        assert results["bid"].data == expected("P2", NQ_Q, sample_values("P2"))
        assert results["trade"].data == expected("P1", ES_Q, sample_values("P1", 7))   # NQ's trade was skipped
        assert ev.named("on_error") == []


def test_an_answer_without_the_asked_kind_answers_no_data_at_once(make):
    with Broker("quote", on_frame=Responder({NQ_Q: ("P1",)})) as b:
        svc, ev = make(b.port, timeout=10)
        t0 = time.monotonic()
        reply = svc.query_tick_data_settle(*NQ_Q)
        assert (reply.ok, reply.error, reply.data) == (False, "查無資料", None)
        reply = svc.query_tick_data_bid(*ES_Q)            # an answer with no data package at all
        assert (reply.ok, reply.error, reply.data) == (False, "查無資料", None)
        assert time.monotonic() - t0 < 5
        assert ev.named("on_error") == []


@pytest.mark.parametrize("code,query", QUERIES)
def test_time_outs_per_kind(make, code, query):
    with Broker("quote") as b:                            # nothing answers
        svc, ev = make(b.port, timeout=0.2)
        label = query.replace("query_tick_data_", "query_tickdata").replace("_", "")
        label = "query_" + label[len("query"):]
        reply = getattr(svc, query)(*NQ_Q)
        assert (reply.ok, reply.error, reply.data) == (False, "timeout", None)
        assert ev.named("on_error") == [f"{label} -timeout"]
        assert svc.logger.lines[-1] == f"{label} -timeout"


def test_a_late_or_foreign_contract_record_is_never_returned(make):
    responder = Responder({NQ_Q: ("P1",), ES_Q: ("P1",)})
    with Broker("quote", on_frame=responder) as b:
        svc, ev = make(b.port, timeout=0.3)
        responder.hold()
        assert svc.query_tick_data_trade(*NQ_Q).error == "timeout"
        late = responder.held
        responder.held = None
        b.send_frames(late)                               # NQ's answer comes late
        rigs.wait_for(lambda: svc.tickdatatrade_queue.empty() and svc.tickdatatrade_temp is None)
        responder.seed = 9
        reply = svc.query_tick_data_trade(*ES_Q)
        assert reply.data == expected("P1", ES_Q, sample_values("P1", 9))
        # a foreign contract's answer arriving while a query waits is skipped
        responder.hold()
        got = {}
        t = threading.Thread(target=lambda: got.update(r=svc.query_tick_data_trade(*NQ_Q)))
        svc.timeoutinterval = 5
        t.start()
        rigs.wait_for(lambda: len(responder.queries) == 3)
        b.send_frames([answer_frame(body(package(key_of(ES_Q), element("P1", *sample_values("P1"))), END_OF_ANSWER))])
        b.send_frames(responder.held)
        t.join(5)
        assert got["r"].data.symbol == "NQ" and got["r"].data == expected("P1", NQ_Q, sample_values("P1", 9))


def test_query_refusals(make, monkeypatch):
    svc, ev = make()
    reply = svc.query_tick_data_bid(*NQ_Q)
    assert (reply.ok, reply.error, reply.data) == (False, MSG011, None)
    assert ev.named("on_error") == [MSG011]
    with Broker("quote") as b:
        svc, ev = make(b.port, timeout=0.2)
        monkeypatch.setattr(sevrin.Common, "check_symbol", staticmethod(lambda e, s: False))
        reply = svc.query_tick_data_trade(*NQ_Q)
        assert (reply.ok, reply.error) == (False, "無此商品權限")
        monkeypatch.setattr(sevrin.Common, "check_symbol", staticmethod(lambda e, s: {}[e]))
        reply = svc.query_tick_data_trade(*NQ_Q)
        assert reply.ok is False and isinstance(reply.error, KeyError)
        assert ev.named("on_error") == ["query_tickdatatrade -Exception 'CME'"]
        svc._gavrel.connected = False
        reply = svc.query_tick_data_trade(*NQ_Q)
        assert (reply.ok, reply.error) == (False, MSG014)
        time.sleep(0.1)
        assert [f.head for f in b.received] == [0x01]
        with pytest.raises(TypeError):
            svc.query_tick_data_trade("CME", "NQ", "202509", "")


def test_close_and_a_new_connection_empty_queues_and_pending_replies(make):
    with Broker("quote", answer_alive=True) as b:
        svc, ev = make(b.port)
        svc._gavrel_on_message(answer_frame(body(package(key_of(NQ_Q), element("P1", *sample_values("P1"))))))
        svc.tickdatabid_queue.put("left over")
        b.hangup()
        ev.wait("on_connected", 2)
        assert svc.tickdatatrade_temp is None and svc.tickdatabid_queue.empty()
        svc._gavrel_on_message(answer_frame(body(package(key_of(NQ_Q), element("P1", *sample_values("P1"))))))
        svc.tickdatabid_queue.put("left over")
        svc.close()
        assert svc.tickdatatrade_temp is None and svc.tickdatabid_queue.empty()


# ---------------------------------------------------------------- re-registration

def test_the_same_registrations_are_sent_again_after_a_hangup_before_on_connected(make):
    marker = answer_frame("marker")
    with Broker("quote", answer_alive=True) as b:
        svc, ev = make(b.port)
        svc.subscribe(*NQ)
        svc.subscribe(*OPT)
        b.wait_frames(3)
        # on_connected writes a marker on the same socket: the wire keeps the order of the writes
        svc.on_connected = lambda: svc._gavrel.socket.sendall(marker)
        b.clear()
        b.hangup()
        got = b.wait_frames(4)
        assert got[0].head == 0x01
        assert [parsed(f) for f in got[1:3]] == [wire(REG, "u123", "PT", *NQ), wire(REG, "u123", "PT", *OPT)]
        assert got[3].body == b"marker"


# ---------------------------------------------------------------- bar history

D = datetime.datetime
UTC = datetime.timezone.utc


def rows(n):
    return [{"productId": "CME|NQ|202509|F|", "productkind": None, "date": "20250610", "time": f"09{i:02d}00",
             "open": 21000 + i, "high": "21010.5", "low": 20990, "close": 21005.0, "volume": 10 + i}
            for i in range(n)]


@pytest.fixture
def bar(make):
    with HttpBroker() as http:
        http.route("/Bar_fmarket", lambda req: Reply.json({"success": True, "data": rows(10)}))
        svc, ev = make(1, start=False, bar_url=http.url)
        svc._enabled = True
        svc.technicalanalysisclient = sevrin.Hobrin(http.url, "/Bar_fmarket")
        svc.logger = RecordingLog(".")
        yield svc, ev, http


def test_bar_history_route_header_and_rows(bar):
    svc, ev, http = bar
    start, end = D(2025, 6, 10, 9, 0, tzinfo=UTC), D(2025, 6, 10, 10, 0, tzinfo=UTC)
    reply = svc.get_history_bardata("1K", start, start + datetime.timedelta(minutes=100), "1", "CME", "NQ", "202509",
                                    "F", "", "5")
    assert reply.ok is True and reply.error == "" and len(reply.data) == 5
    b0 = reply.data[0]
    assert (b0.productId, b0.productkind, b0.open, b0.high, b0.volume) == ("CME|NQ|202509|F|", None, 21000.0, 21010.5, 10)
    req = http.requests[-1]
    path, _, query = req.path.partition("?")
    assert path.endswith("/Bar_fmarket")
    assert req.header("X-API-KEY") == "tok-1"
    s = int(start.timestamp())
    assert query == f"interval=1K&fdate=&ftime={s}&date=&time={s + 6000}&productkind=1&productid=CME%7CNQ%7C202509%7CF%7C&count=5"
    assert urllib.parse.parse_qs(query, keep_blank_values=True)["productid"] == ["CME|NQ|202509|F|"]
    assert svc.logger.lines[0] == (f"get_history_bardata -begin interval:1K, startdate:{start}, enddate:"
                                   f"{start + datetime.timedelta(minutes=100)}, productkind:1, exchange:CME, symbol:NQ,"
                                   f" ym:202509, cp:F, strike: count:5")


@pytest.mark.parametrize("count,sent,bars", [(5, "5", 5), ("05", "05", 5), ("100", "100", 10), (0, "0", 0),
                                             ("\u0665", "5", 5)])
def test_bar_history_counts(bar, count, sent, bars):
    svc, ev, http = bar
    start = D(2025, 6, 10, tzinfo=UTC)
    reply = svc.get_history_bardata("D", start, start, "1", "CME", "NQ", "202509", "F", "", count)
    assert reply.ok and len(reply.data) == bars
    assert urllib.parse.parse_qs(http.requests[-1].path.partition("?")[2], keep_blank_values=True)["count"] == [sent]


@pytest.mark.parametrize("interval,span,count,error", [
    ("D", datetime.timedelta(days=100, hours=23), "5", None),
    ("D", datetime.timedelta(days=101), "5", "查詢日K時指定的日期範圍超過100天"),
    ("1K", datetime.timedelta(minutes=100), "5", None),
    ("1K", datetime.timedelta(minutes=100, seconds=1), "5", "查詢分K時指定的日期範圍超過100分鐘"),
    ("d", datetime.timedelta(days=1), "5", "查詢分K時指定的日期範圍超過100分鐘"),
    ("D", -datetime.timedelta(days=300), "5", None),
    ("D", datetime.timedelta(0), "101", "查詢不可超過100筆"),
    ("D", datetime.timedelta(0), "-1", "查詢筆數請輸入數字"),
    ("D", datetime.timedelta(0), "5.0", "查詢筆數請輸入數字"),
    ("D", datetime.timedelta(0), "", "查詢筆數請輸入數字"),
])
def test_bar_history_checks(bar, interval, span, count, error):
    svc, ev, http = bar
    start = D(2025, 6, 10, tzinfo=UTC)
    n = len(http.requests)
    reply = svc.get_history_bardata(interval, start, start + span, "1", "CME", "NQ", "202509", "F", "", count)
    if error is None:
        assert reply.ok
    else:
        assert (reply.ok, reply.error, reply.data) == (False, error, None)
        assert ev.named("on_error") == [error] and len(http.requests) == n


@pytest.mark.parametrize("value", ["A&count=1", "x=y", "a#b", "1+1"])
def test_bar_history_values_cannot_add_or_cut_a_parameter(bar, value):
    svc, ev, http = bar
    start = D(2025, 6, 10, tzinfo=UTC)
    assert svc.get_history_bardata("D", start, start, value, "CME", value, "202509", "F", value, "3").ok
    q = urllib.parse.parse_qs(http.requests[-1].path.partition("?")[2], keep_blank_values=True)
    assert sorted(q) == ["count", "date", "fdate", "ftime", "interval", "productid", "productkind", "time"]
    assert q["productkind"] == [value] and q["productid"] == [f"CME|{value}|202509|F|{value}"] and q["count"] == ["3"]


def test_bar_history_refused_before_start(make):
    svc, ev = make()
    start = D(2025, 6, 10, tzinfo=UTC)
    reply = svc.get_history_bardata("D", start, start, "1", "CME", "NQ", "202509", "F", "", "5")
    assert (reply.ok, reply.error, reply.data) == (False, MSG011, None)


def test_an_answer_package_whose_detail_begins_with_0_ends_the_answer(bare):
    svc, ev = bare
    svc._gavrel_on_message(answer_frame(body(package(key_of(NQ_Q), element("P1", *sample_values("P1"))))))
    assert svc.tickdatatrade_temp is not None
    # kept as the channel defines it: a data detail that begins with "0" is an end package
    svc._gavrel_on_message(answer_frame(body("PT0" + "\x01".join(["NQ", "x"]))))
    assert svc.tickdatatrade_temp is None and ev.items == []
