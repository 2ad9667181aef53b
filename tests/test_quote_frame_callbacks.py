"""The three quote decoders read a data callback as one frame's packages
reach it: a callback that a callback or on_error replaces in the middle of a
frame takes effect at the next package of that frame.  And kind codes are
matched exactly: a code that only resembles a kind's is skipped silently."""

import importlib

import pytest

from rigs.log import RecordingLog
from sim import fquote
from sim import tavelo as stavelo
from sim.tcp import build_frame


def lumaro_frame(*kinds):
    packages = []
    for i, kind in enumerate(kinds):
        if kind == "A":   # trade
            packages.append("21" + "@".join(["TXFA4", "090000123", str(17000 + i), "1", "10", "1", "1", "090000120"]))
        elif kind == "B":  # five-level book
            packages.append("22" + "@".join(["TXFA4"] + [str(17000 + i)] * 20))
        else:              # a trade with too few fields: its record fails
            packages.append("21TXFA4@090000123")
    return build_frame(0x23, ("x|" + "|".join(packages)).encode(), channel="quote")


def sevrin_frame(*kinds):
    key = fquote.contract("CME", "NQ", "202509", "", "F")
    packages = []
    for i, kind in enumerate(kinds):
        if kind == "A":
            packages.append(fquote.package(key, fquote.element("P1", *fquote.sample_values("P1", i))))
        elif kind == "B":
            packages.append(fquote.package(key, fquote.element("P2", *fquote.sample_values("P2", i))))
        else:
            packages.append(fquote.package(key, fquote.element("P1", "1")))
    return fquote.real_frame(fquote.body(*packages))


def tavelo_frame(*kinds):
    records = []
    for i, kind in enumerate(kinds):
        if kind == "A":
            records.append(stavelo.record("6", stavelo.tick(n=i)))
        elif kind == "B":
            records.append(stavelo.record("10", stavelo.index(n=i)))
        else:
            records.append(stavelo.record("6", ["2330", "093000", " ", "0", "x"]))
    return stavelo.real_frame(*records)


# service class, frame maker, the callbacks of kinds A and B
SERVICES = {
    "lumaro": ("korvane.quote.lumaro", "Lumaro", lumaro_frame, "on_tick_data_trade", "on_tick_data_bid_offer"),
    "sevrin": ("korvane.quote.sevrin", "Sevrin", sevrin_frame, "on_tick_data_trade", "on_tick_data_bid"),
    "tavelo": ("korvane.quote.tavelo", "Tavelo", tavelo_frame, "on_tick_data", "on_index_data"),
}


@pytest.fixture(params=sorted(SERVICES))
def quote(request):
    module, cls, frame, cb_a, cb_b = SERVICES[request.param]
    svc = getattr(importlib.import_module(module), cls)()
    svc.logger = RecordingLog(".")
    svc.on_error = None
    for name in (cb_a, cb_b):
        setattr(svc, name, None)
    return svc, frame, cb_a, cb_b


def test_a_callback_set_by_a_callback_takes_the_next_package(quote):
    svc, frame, cb_a, cb_b = quote
    got = []

    def on_a(rec):
        got.append("A")
        setattr(svc, cb_b, lambda rec: got.append("B"))

    setattr(svc, cb_a, on_a)
    # The first B is read while B has no callback; A sets one.
    svc._gavrel_on_message(frame("B", "A", "B"))
    assert got == ["A", "B"]


def test_a_callback_replaced_by_itself_and_removed(quote):
    svc, frame, cb_a, _ = quote
    got = []

    def first(rec):
        got.append("first")
        setattr(svc, cb_a, second)

    def second(rec):
        got.append("second")
        setattr(svc, cb_a, None)

    setattr(svc, cb_a, first)
    svc._gavrel_on_message(frame("A", "A", "A"))
    assert got == ["first", "second"]


def test_a_callback_set_by_on_error_takes_the_next_package(quote):
    svc, frame, cb_a, cb_b = quote
    got, errors = [], []

    def on_error(text):
        errors.append(text)
        setattr(svc, cb_b, lambda rec: got.append("B"))

    svc.on_error = on_error
    setattr(svc, cb_a, lambda rec: got.append("A"))
    svc._gavrel_on_message(frame("B", "bad", "B"))
    assert len(errors) == 1 and errors[0].startswith("gavrel_on_message -Exception ")
    assert got == ["B"]


# Codes next to a kind's: a leading zero, a blank, more digits, another
# case, a long code.  None is any kind's; each record is skipped silently.
@pytest.mark.parametrize("code", ["06", "6 ", "60", "066", " 6", "0000006", "000000006", "6\x00"])
def test_securities_codes_match_exactly(code):
    svc = importlib.import_module("korvane.quote.tavelo").Tavelo()
    svc.logger = RecordingLog(".")
    got, errors = [], []
    svc.on_error = errors.append
    svc.on_tick_data = got.append
    svc._gavrel_on_message(stavelo.real_frame(stavelo.record(code, stavelo.tick()), stavelo.record("6", stavelo.tick())))
    assert errors == [] and len(got) == 1


@pytest.mark.parametrize("code", ["p1", "P01", "P1 ", "P"])
def test_foreign_element_codes_match_exactly(code):
    svc = importlib.import_module("korvane.quote.sevrin").Sevrin()
    svc.logger = RecordingLog(".")
    got, errors = [], []
    svc.on_error = errors.append
    svc.on_tick_data_trade = got.append
    key = fquote.contract("CME", "NQ", "202509", "", "F")
    values = fquote.sample_values("P1")
    frame = fquote.real_frame(fquote.body(fquote.package(key, fquote.element(code, *values),
                                                         fquote.element("P1", *values))))
    svc._gavrel_on_message(frame)
    assert errors == [] and len(got) == 1


# A byte that is not UTF-8 anywhere in the body (the text is tested eight
# bytes at a time, then the rest) stops the frame with the codec's own text.
@pytest.mark.parametrize("at", range(0, 19))
def test_a_body_not_utf8_is_reported_wherever_the_byte_stands(at):
    svc = importlib.import_module("korvane.quote.lumaro").Lumaro()
    svc.logger = RecordingLog(".")
    got, errors = [], []
    svc.on_error = errors.append
    svc.on_tick_data_trade = got.append
    body = bytearray(b"x|21TXFA4@090000123@17000@1@10@1@1@090000120")
    body[at] = 0xFF
    with pytest.raises(UnicodeDecodeError) as expected:
        (bytes(body) + b"\n").decode("utf-8")
    svc._gavrel_on_message(build_frame(0x23, bytes(body), channel="quote"))
    assert got == [] and errors == ["gavrel_on_message -Exception " + str(expected.value)]
