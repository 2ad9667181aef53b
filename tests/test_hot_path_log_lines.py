"""The log of a trading session is the same whichever road its lines take.

A scripted session (orders, order and match reports, an order answer, an
unknown function) runs against the loopback trading server with the real
background log, once with everything as the library made it (the short
roads taken: record texts made by the log's writer, reports applied from
their fields) and once with each road's condition broken: a replaced logger,
a request record of another class, a replaced text form, a replaced
`Common`, replaced report records and a replaced order-logic method.  The
log's lines (their time stamps aside) are compared with lines made here by
the interpreter itself: the request record's str(), the plain frame's repr(),
the report body decoded with Python's big5 codec.  Replaced parts are
called.
"""

import dataclasses
import math
import os
import re
import time

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from rigs.trading import ACCOUNT, make_rig, wait_for  # noqa: F401

STAMP = re.compile(r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} ")
HEADER = 50


def report_line(frame):
    """The code bytes and the list of fields as the interpreter prints them."""
    body = bytes(frame)[HEADER:-1].decode("big5")
    return f"gavrel_on_message -function {bytes(frame)[20:23]!r} reply {body.split(chr(1))!r}"


def file_lines(path):
    with open(path, encoding="utf-8") as f:
        raw = f.read().splitlines()
    for line in raw:
        assert STAMP.match(line), line
    return [line[24:] for line in raw]


class Session:
    """The rig with the real log, and the lines the session should log."""

    def __init__(self, rig, folder):
        from korvane.core.logger import BackgroundLogger
        self.rig, self.path = rig, os.path.join(folder, "hot.log")
        self.real = BackgroundLogger(folder, "hot.log")
        rig.svc.logger = self.real
        self.expected = []
        self.request_class = None

    def request(self, **kw):
        from korvane.trade.ulvada import DOrderObject
        cls = self.request_class or DOrderObject
        fields = dict(actno=ACCOUNT, subactno="", productid="TXFA6", bs="B", ordertype="L", price="21730",
                      orderqty="10", ordercondition="R", opencloseflag="0", morpex="N", note="n")
        fields.update(kw)
        return cls(**fields)

    def order(self, **kw):
        rig = self.rig
        before = len(rig.srv.orders())
        obj = self.request(**kw)
        self.expected.append(f"order {obj} begin")
        resp = rig.svc.order(obj)
        assert resp.issend, resp
        pkt = rig.srv.wait_orders(before + 1)[before]
        plain = rig.srv.frames_of("200")[before].plain
        self.expected.append(f"order -seq {resp.seq} data {plain!r}")
        return pkt

    def refused(self, **kw):
        obj = self.request(actno="nobody", **kw)
        self.expected.append(f"order {obj} begin")
        assert self.rig.svc.order(obj).errorcode == "MSG005"

    def send(self, frame, wait=None):
        """Sends a frame; with `wait`, waits for one more call of that
        callback (frames are handled in order, so also for the frames sent
        before it)."""
        rig = self.rig
        self.expected.append(report_line(frame))
        n = len(rig.named(wait)) if wait else 0
        rig.srv.send(frame)
        if wait:
            rig.wait(wait, n + 1)

    def close(self):
        self.real.close()
        return [x for x in file_lines(self.path) if x.startswith(("order ", "gavrel_on_message"))]


def script(s):
    """Orders with varied values, a confirmation, a fill twice, an answer, an
    unknown function, and refused requests whose begin line still shows."""
    rig = s.rig
    pkt = s.order(price=21730.5, orderqty=10, note='it\'s "半" 中文')
    s.send(rig.ack(pkt, orderno="A1"), "on_reply")
    fill = rig.srv.match(pkt, orderno="A1", matchqty=3, matchprice="21730.5", execid="X1", cumqty=3,
                         befsqty=10, leavesqty=7)
    s.send(fill, "on_match")
    s.send(fill)   # applied before: the log line only
    s.send(rig.srv.frame("777", "AAAAA0009", ["x", "", "y\tz"]))
    s.send(rig.ack(pkt, orderno="A1"), "on_reply")   # confirmed again
    pkt2 = s.order(price=None, orderqty=-3, note="a|b\\c")
    s.send(rig.srv.answer(pkt2["seq"], "E000001", "拒絕|原因"), "on_reply")
    for value in (0.1 + 0.2, -0.0, 1e16, 1e-5, math.inf, math.nan, 2 ** 70, True, "\x00\x7f\n", "\U0001F600"):
        s.refused(price=value)


def replace_logger(s, monkeypatch):
    class Passing:
        def __init__(self, real):
            self.real = real

        def log(self, line):
            self.real.log(line)

        def close(self):
            self.real.close()
    s.rig.svc.logger = Passing(s.real)


def other_record_class(s, monkeypatch):
    from korvane.trade.ulvada import DOrderObject

    @dataclasses.dataclass
    class Mine(DOrderObject):
        pass
    s.request_class = Mine


def replaced_text_form(s, monkeypatch):
    from korvane.trade.ulvada import DOrderObject
    monkeypatch.setattr(DOrderObject, "__repr__", lambda self: f"<order of {self.actno!r} at {self.price!r}>")


def renamed_class(s, monkeypatch):
    """The text form shows the class's name as it is now."""
    from korvane.trade.ulvada import DOrderObject
    original = DOrderObject.__qualname__
    DOrderObject.__qualname__ = "Renamed"
    # monkeypatch would delete the name on undo, which a class refuses.
    s.cleanup(lambda: setattr(DOrderObject, "__qualname__", original))


def replaced_log_method(s, monkeypatch):
    from korvane.core.logger import BackgroundLogger
    calls = []
    original = BackgroundLogger.log

    def log(self, line):
        calls.append(line)
        original(self, line)
    monkeypatch.setattr(BackgroundLogger, "log", log)
    return lambda: calls


def replaced_common(s, monkeypatch):
    from korvane.core.common import Common
    from korvane.trade import brisen, morpex
    calls = []

    class Counting(Common):
        @staticmethod
        def parse_number(v):
            calls.append(v)
            return Common.parse_number(v)
    for mod in (brisen, morpex):
        monkeypatch.setattr(mod, "Common", Counting)
    return lambda: calls


def replaced_report_records(s, monkeypatch):
    from korvane.trade.brisen import Brisen
    calls = []
    for name in ("Response300", "Response301"):
        base = getattr(Brisen, name)

        class Counting(base):
            def __init__(self, data, _name=name):
                calls.append(_name)
                super().__init__(data)
        monkeypatch.setattr(Brisen, name, Counting)
    return lambda: calls


def replaced_order_logic(s, monkeypatch):
    from korvane.trade.brisen import Brisen
    calls = []
    for name in ("parse_reply", "parse_match"):
        original = getattr(Brisen, name)

        def method(self, obj, seq, _original=original, _name=name):
            calls.append((_name, type(obj).__name__))
            return _original(self, obj, seq)
        monkeypatch.setattr(Brisen, name, method)
    return lambda: calls


def replaced_instance_method(s, monkeypatch):
    logic = s.rig.svc._replylogic
    calls = []
    original = logic.parse_match

    def method(obj, seq):
        calls.append(type(obj).__name__)
        return original(obj, seq)
    logic.parse_match = method
    return lambda: calls


BROKEN = [
    ("as made", None, None),
    ("replaced logger", replace_logger, None),
    ("replaced log method", replaced_log_method, "some"),
    ("other record class", other_record_class, None),
    ("replaced text form", replaced_text_form, None),
    ("renamed class", renamed_class, None),
    ("replaced Common", replaced_common, "some"),
    ("replaced report records", replaced_report_records,
     ["Response300", "Response301", "Response301", "Response300"]),
    ("replaced order logic", replaced_order_logic,
     [("parse_reply", "Response300"), ("parse_match", "Response301"), ("parse_match", "Response301"),
      ("parse_reply", "Response300")]),
    ("method of the instance", replaced_instance_method, ["Response301", "Response301"]),
]


@pytest.mark.parametrize("name,breaks,called", BROKEN, ids=[b[0] for b in BROKEN])
def test_the_log_is_the_same_on_every_road(make_rig, in_tmp, monkeypatch, request, name, breaks, called):
    rig = make_rig(shift=False)
    s = Session(rig, str(in_tmp))
    s.cleanup = request.addfinalizer
    seen = breaks(s, monkeypatch) if breaks else None
    script(s)
    assert s.close() == s.expected
    if called == "some":
        assert seen()
    elif called is not None:
        assert seen() == called
    # The reports reached the order logic either way.
    order = rig.named("on_reply")[0]
    assert (order.orderno, order.matchqty, order.nomatchqty) == ("A1", 3, 7)
    assert [f.matchqty for f in rig.named("on_match")] == [3]


@pytest.mark.serial
def test_a_record_line_reaches_the_file_without_a_close(make_rig, in_tmp):
    """The writer looks at its queue every 50 ms; a generous bound here, as
    the machine may be busy."""
    rig = make_rig(shift=False)
    s = Session(rig, str(in_tmp))
    obj = s.request(price=1.5)
    began = time.monotonic()
    rig.svc.order(obj)
    wait_for(lambda: os.path.exists(s.path) and f"order {obj} begin" in open(s.path, encoding="utf-8").read(),
             timeout=2.0)
    assert time.monotonic() - began < 1.0
    s.real.close()


@pytest.mark.parametrize("changes", [
    {"note": "changed", "price": 1.25},
    {"price": object(), "orderqty": 2 ** 70},   # values no snapshot could take
    {"actno": "nobody"},
], ids=["new values", "other types", "other account"])
def test_a_begin_line_shows_the_request_as_it_was_at_the_call(make_rig, in_tmp, changes):
    """The script may change its request the moment order() returns, before
    the log's writer makes the line: the line still shows the call's values."""
    rig = make_rig(shift=False)
    s = Session(rig, str(in_tmp))
    sent = s.request(price=21730.5, note="原來")
    refused = s.request(actno="nobody", note="refused")
    before = len(rig.srv.orders())
    for obj in (sent, refused):
        s.expected.append(f"order {obj} begin")
        resp = rig.svc.order(obj)
        for name, value in changes.items():
            setattr(obj, name, value)
        if obj is sent:
            assert resp.issend, resp
            rig.srv.wait_orders(before + 1)
            s.expected.append(f"order -seq {resp.seq} data {rig.srv.frames_of('200')[before].plain!r}")
    assert s.close() == s.expected


VALUES = st.one_of(st.floats(allow_nan=True, allow_infinity=True), st.integers(), st.text(), st.none(),
                   st.sampled_from([-0.0, 1e16, 1e-5, 0.1 + 0.2, 5e-324, 1.7976931348623157e308, 1e22, 123456789.0]))


def test_record_text_is_the_interpreters(make_rig, in_tmp):
    rig = make_rig(shift=False)
    runs = iter(range(10 ** 6))

    @settings(max_examples=40, deadline=None)
    @given(prices=st.lists(VALUES, min_size=1, max_size=30), notes=st.lists(st.text(), min_size=1, max_size=3))
    def check(prices, notes):
        s = Session(rig, str(in_tmp / f"run{next(runs)}"))
        for i, price in enumerate(prices):
            s.refused(price=price, note=notes[i % len(notes)], orderqty=i)
        assert s.close() == s.expected

    check()


BIG5_TEXT = st.text(st.characters(codec="big5", exclude_characters="\x01"), max_size=40)


def test_report_text_decodes_as_the_big5_codec(make_rig):
    """Bodies of ASCII and Big5 pairs (trail bytes below 0x80 included), read
    through the report line; the codec's own reading is the reference."""
    rig = make_rig(shift=False)
    sent = [0]

    @settings(max_examples=60, deadline=None)
    @given(fields=st.lists(BIG5_TEXT, min_size=1, max_size=6))
    def check(fields):
        frame = rig.srv.frame("777", "AAAAA0009", fields)
        rig.srv.send(frame)
        sent[0] += 1
        wait_for(lambda: sum(x.startswith("gavrel_on_message") for x in rig.lines) == sent[0])
        assert rig.lines[-1] == report_line(frame)

    check()
    assert rig.named("on_error") == []


def test_report_lines_made_by_the_writer_are_the_interpreters(make_rig, in_tmp):
    """The same bodies through the real log, whose writer thread makes the
    list's text from a copy of the decoded body."""
    rig = make_rig(shift=False)
    runs = iter(range(10 ** 6))

    @settings(max_examples=25, deadline=None)
    @given(bodies=st.lists(st.lists(BIG5_TEXT | st.sampled_from(["", "'", "\"'", "\\", "\t\x7f\x00"]), min_size=1,
                                    max_size=6), min_size=1, max_size=4))
    def check(bodies):
        s = Session(rig, str(in_tmp / f"run{next(runs)}"))
        for fields in bodies:
            s.send(rig.srv.frame("777", "AAAAA0009", fields))
        # An answer no request carries reaches on_reply: every frame before
        # it was handled.
        s.send(rig.srv.answer("AAAAA9999", "E000001", "x"), "on_reply")
        assert s.close() == s.expected

    check()


@pytest.mark.parametrize("body", [b"ok\x01\x80\x40", b"\xa4\xa4\xff", b"end\xa4"], ids=["lead 0x80", "lead 0xff",
                                                                                       "cut pair"])
def test_a_body_the_codec_refuses_fails_as_before(make_rig, body):
    rig = make_rig(shift=False)
    rig.srv.send(rig.srv.frame("777", "AAAAA0009", [], raw_body=body))
    errors = rig.wait("on_error")
    with pytest.raises(UnicodeDecodeError) as refused:
        body.decode("big5")
    assert errors[0] == f"gavrel_on_message -Exception {refused.value}"


# ---------------------------------------------------------------- quotes

def quote_session(folder, monkeypatch, breaks):
    """Real-time frames with good and failing packages to a Lumaro with the
    real log; returns (the log's lines, the records delivered, the lines and
    records expected)."""
    import importlib

    from korvane.core.logger import BackgroundLogger
    from sim.tcp import build_frame
    from test_lumaro import fields_of
    lumaro = importlib.import_module("korvane.quote.lumaro")
    svc = lumaro.Lumaro()
    svc.logger = BackgroundLogger(folder, "quotes.log")
    got, errors = [], []
    svc.on_tick_data_trade = svc.on_tick_data_bid_offer = got.append
    svc.on_error = errors.append
    if breaks:
        breaks(svc, monkeypatch, lumaro)
    trade, book = fields_of("trade"), fields_of("book")
    bodies = ["x|21" + "@".join(trade) + "|22" + "@".join(book), "x|21" + "@".join(trade[:3] + ["bad"]),
              "x|22" + "@".join(book[:5]) + "|21" + "@".join(trade)]
    for body in bodies:
        svc._gavrel_on_message(build_frame(0x23, body.encode(), channel="quote"))
    svc.logger.close()
    lines = file_lines(os.path.join(folder, "quotes.log"))
    svc.close()
    return lines, got, errors, [trade, book, trade]


def quotes_common_replaced(svc, monkeypatch, lumaro):
    from korvane.core.common import Common
    from korvane.quote import ulvada

    class Counting(Common):
        calls = 0

        @staticmethod
        def parse_float(v):
            Counting.calls += 1
            return Common.parse_float(v)
    monkeypatch.setattr(ulvada, "Common", Counting)


def quotes_record_replaced(svc, monkeypatch, lumaro):
    from korvane.quote import ulvada

    class Mine(ulvada.DTickDataTrade):
        pass
    monkeypatch.setattr(lumaro, "DTickDataTrade", Mine)


def quotes_logger_replaced(svc, monkeypatch, lumaro):
    real = svc.logger

    class Passing:
        def log(self, line):
            real.log(line)

        def close(self):
            real.close()
    svc.logger = Passing()


@pytest.mark.parametrize("breaks", [None, quotes_common_replaced, quotes_record_replaced, quotes_logger_replaced],
                         ids=["as made", "replaced Common", "replaced record class", "replaced logger"])
def test_the_quote_log_is_the_same_on_every_road(in_tmp, monkeypatch, breaks):
    from korvane.quote import ulvada
    lines, got, errors, sent = quote_session(str(in_tmp), monkeypatch, breaks)
    assert lines == errors and len(errors) == 2
    assert all(e.startswith("gavrel_on_message -Exception ") for e in errors)
    classes = [ulvada.DTickDataTrade, ulvada.DTickDataBidOffer, ulvada.DTickDataTrade]
    assert [vars(r) for r in got] == [vars(c(list(f))) for c, f in zip(classes, sent)]
    if breaks is quotes_record_replaced:
        assert [type(r).__name__ for r in got] == ["Mine", "DTickDataBidOffer", "Mine"]
    if breaks is quotes_common_replaced:
        assert ulvada.Common.calls > 0


@pytest.mark.filterwarnings("ignore:nanobind. attempted to access an uninitialized instance:RuntimeWarning")
def test_a_logger_never_initialised_fails_as_its_log_does(make_rig):
    from korvane.core.logger import BackgroundLogger
    from rigs.trading import new_order
    rig = make_rig(shift=False)
    blank = BackgroundLogger.__new__(BackgroundLogger)
    with pytest.raises(Exception) as direct:
        blank.log("x")
    rig.svc.logger = blank
    with pytest.raises(type(direct.value)) as through:
        rig.svc.order(new_order(price=1.0))
    assert str(through.value) == str(direct.value)
    rig.svc.logger = None
