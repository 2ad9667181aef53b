"""The securities quote service's message handler, called with frames built
by the loopback broker's encoder: every record code into its record and its
queue or callback, Big5 names (the wider code page's too, and "|" as the
second byte of a character), and one guard per record."""

import importlib
import queue

import pytest

import rigs
from rigs.log import RecordingLog
from sim.tavelo import base, big5, body, index, open_close, otc_base, real_frame, record, reply_frame, tick
from sim.tcp import build_frame

tavelo = importlib.import_module("korvane.quote.tavelo")
axmera = importlib.import_module("korvane.quote.axmera")

PREFIX = "gavrel_on_message -Exception "
QUEUES = ("base_data_queue", "otc_base_data_queue", "tick_data_queue", "tick_data_open_close_queue",
          "index_data_queue")
CALLBACKS = ("on_base_data", "on_tick_data", "on_tick_data_open_close", "on_index_data", "on_otc_base_data",
             "on_otc_tick_data", "on_otc_tick_data_open_close", "on_otc_index_data")

CODES = [
    # code, fields, record class, reply queue, real-time callback
    ("1", base(), "BaseData", "base_data_queue", "on_base_data"),
    ("22", otc_base(), "OTCBaseData", "otc_base_data_queue", "on_otc_base_data"),
    ("6", tick(), "TickData", "tick_data_queue", "on_tick_data"),
    ("27", tick("5483", 7), "TickData", "tick_data_queue", "on_otc_tick_data"),
    ("12", open_close(), "TickDataOpenClose", "tick_data_open_close_queue", "on_tick_data_open_close"),
    ("32", open_close("5483", 3), "TickDataOpenClose", "tick_data_open_close_queue", "on_otc_tick_data_open_close"),
    ("10", index(), "IndexData", "index_data_queue", "on_index_data"),
    ("33", index("IX0043", 2), "IndexData", "index_data_queue", "on_otc_index_data"),
]


@pytest.fixture
def bare():
    """A service never started, its handler called directly, every data
    callback recorded."""
    svc = tavelo.Tavelo()
    svc.logger = RecordingLog(".")
    ev = rigs.Events()
    svc.on_error = ev.hook("on_error")
    for cb in CALLBACKS:
        setattr(svc, cb, ev.hook(cb))
    return svc, ev


def drain(q):
    out = []
    while True:
        try:
            out.append(q.get_nowait())
        except queue.Empty:
            return out


def calls(ev):
    return [(name, args[0]) for name, args in ev.items]


@pytest.mark.parametrize("code,fields,cls,q,callback", CODES)
def test_every_record_code_becomes_its_record(bare, code, fields, cls, q, callback):
    svc, ev = bare
    want = getattr(axmera, cls)(list(fields))
    svc._gavrel_on_message(real_frame(record(code, fields)))
    assert calls(ev) == [(callback, want)] and type(ev.items[0][1][0]) is getattr(axmera, cls)
    svc._gavrel_on_message(reply_frame(record(code, fields)))
    for name in QUEUES:
        assert drain(getattr(svc, name)) == ([want] if name == q else [])
    assert len(ev.items) == 1 and svc.logger.lines == []


def test_records_of_one_frame_arrive_in_order(bare):
    svc, ev = bare
    svc._gavrel_on_message(reply_frame(record("10", index()), record("33", index("IX0043")),
                                       record("6", tick("2330")), record("27", tick("5483"))))
    assert [r.index_code for r in drain(svc.index_data_queue)] == ["IX0001", "IX0043"]
    assert [r.stock_code for r in drain(svc.tick_data_queue)] == ["2330", "5483"]
    svc._gavrel_on_message(real_frame(*(record(c, tick(s, i)) for i, (c, s) in
                                        enumerate([("6", "A"), ("27", "B"), ("6", "C")]))))
    assert [(n, r.stock_code) for n, r in calls(ev)] == [("on_tick_data", "A"), ("on_otc_tick_data", "B"),
                                                         ("on_tick_data", "C")]


@pytest.mark.parametrize("name", [
    "台積電",
    "宏碁",          # "碁" only in the wider code page
    "四維航",        # "四" ends in the byte of "|"
    "ＡＢ公司",
])
def test_big5_names_decode_whole(bare, name):
    svc, ev = bare
    fields = base("2330", name)
    svc._gavrel_on_message(real_frame(record("1", fields), record("10", index())))
    assert calls(ev) == [("on_base_data", axmera.BaseData(fields)), ("on_index_data", axmera.IndexData(index()))]
    assert ev.named("on_base_data")[0][0].product_name == big5(name).decode("cp950") == name


def test_a_trail_byte_like_the_separator_stays_in_its_character(bare):
    svc, ev = bare
    name = "四四"
    assert b"|" in big5(name)
    svc._gavrel_on_message(reply_frame(record("22", otc_base("5483", name)), record("22", otc_base("6488", "弋"))))
    got = drain(svc.otc_base_data_queue)
    assert [(r.stock_code, r.product_name) for r in got] == [("5483", name), ("6488", "弋")]
    assert ev.named("on_error") == []


def test_silent_drops(bare):
    svc, ev = bare
    t = tick()
    for head in (real_frame, reply_frame):
        svc._gavrel_on_message(head(record("3", t), record("24", t), record("06", t), record(" 6", t),
                                    record("6 ", t), record("99", t), "", record("6", t), trailing_bar=True))
    assert calls(ev) == [("on_tick_data", axmera.TickData(t))]
    assert drain(svc.tick_data_queue) == [axmera.TickData(t)]
    # a real-time code alone, or a callback not set: nothing built, nothing said
    svc.on_otc_tick_data = None
    svc._gavrel_on_message(real_frame(record("6"), record("27", ["bad"]), record("27", t)))
    svc._gavrel_on_message(build_frame(0xA3, body(record("6", t)), channel="tavelo"))   # another head
    assert len(ev.items) == 1 and svc.logger.lines == []


def test_one_bad_record_is_reported_and_the_next_is_handled(bare):
    svc, ev = bare
    seen = []

    def on_tick(rec):
        seen.append(rec.stock_code)
        if rec.stock_code == "B":
            raise RuntimeError("script bug")

    svc.on_tick_data = on_tick
    bad_bytes = big5("1\x012330\x01") + b"\xff\xfe" + big5("\x01x")
    short = record("6", ["C", "1"])
    svc._gavrel_on_message(real_frame(record("6", tick("A")), record("6", tick("B")), bad_bytes, short,
                                      record("6", ["D"] + tick()[1:4] + ["x"] + tick()[5:]),
                                      record("6", tick("E"))))
    assert seen == ["A", "B", "E"]
    errs = ev.named("on_error")
    with pytest.raises(UnicodeDecodeError) as bad:
        bad_bytes.decode("big5")
    with pytest.raises(Exception) as few:
        axmera.TickData(["C", "1"])
    with pytest.raises(ValueError) as num:
        axmera.TickData(["D"] + tick()[1:4] + ["x"] + tick()[5:])
    assert [e[0] for e in errs] == [PREFIX + "script bug", PREFIX + str(bad.value), PREFIX + str(few.value),
                                    PREFIX + str(num.value)]
    assert [e[0] for e in errs] == svc.logger.lines


def test_a_bad_reply_record_leaves_the_others_queued(bare):
    svc, ev = bare
    svc._gavrel_on_message(reply_frame(record("10", index("A")), record("1"), record("10", index("B"))))
    assert [r.index_code for r in drain(svc.index_data_queue)] == ["A", "B"]
    with pytest.raises(Exception) as e:
        axmera.BaseData([])
    assert [x[0] for x in ev.named("on_error")] == [PREFIX + str(e.value)]
    assert drain(svc.base_data_queue) == []


def test_a_failing_report_leaves_the_handler(bare):
    svc, ev = bare
    said = []

    def on_error(text):
        said.append(text)
        raise LookupError("handler broke")

    svc.on_error = on_error
    svc.on_index_data = lambda rec: 1 / 0
    with pytest.raises(LookupError, match="handler broke"):
        svc._gavrel_on_message(real_frame(record("10", index()), record("10", index())))
    assert said == [PREFIX + "division by zero"]


def test_a_short_frame_is_reported(bare):
    svc, ev = bare
    svc._gavrel_on_message(b"\xa8" + b" " * 20)
    assert [e[0] for e in ev.named("on_error")] == [PREFIX + "unpack requires a buffer of 50 bytes"]
    svc._gavrel_on_message(b"\xa8" + b" " * 49)                  # header alone: an empty body
    svc._gavrel_on_message(build_frame(0xA8, b"", channel="tavelo"))
    assert len(ev.named("on_error")) == 1


@pytest.mark.parametrize("price,volume", [
    ("590.50", "3"), ("0590.5", "03"), (" 7.5 ", " 12 "), ("1_000.5", "1_000"), ("+3", "-0"), ("1e3", "7"),
    ("inf", "9"), ("-0.0", "0"), ("12345678901234567890.5", "123456789012345678901234"),
])
def test_numbers_read_from_the_bytes_match_the_record_constructors(bare, price, volume):
    svc, ev = bare
    fields = tick()
    fields[5], fields[6] = price, volume
    svc._gavrel_on_message(real_frame(record("6", fields)))
    got = ev.named("on_tick_data")[0][0]
    want = axmera.TickData(list(fields))
    assert got == want and repr(got.trade_price) == repr(want.trade_price) and type(got.trade_volume) is int



@pytest.mark.parametrize("lead", [
    b"\xff",        # never a first byte
    b"\x80",        # below every first byte
    b"\xc8",        # a first byte, but no code page defines it with "|"
])
def test_a_byte_that_starts_no_character_never_swallows_the_next_record(bare, lead):
    svc, ev = bare
    for codec in ("big5", "cp950"):
        with pytest.raises(UnicodeDecodeError):
            (lead + b"|").decode(codec)
    first = big5(record("10", index("IX0001"))) + lead
    with pytest.raises(UnicodeDecodeError) as bad:
        first.decode("big5")
    svc._gavrel_on_message(real_frame(first, record("10", index("IX0003"))))
    svc._gavrel_on_message(reply_frame(first, record("10", index("IX0003"))))
    assert [r.index_code for (r,) in ev.named("on_index_data")] == ["IX0003"]
    assert [r.index_code for r in drain(svc.index_data_queue)] == ["IX0003"]
    assert [e[0] for e in ev.named("on_error")] == [PREFIX + str(bad.value)] * 2 == svc.logger.lines
