"""Frame layouts and builders of the three TCP channels, and the server entry.

Every expected frame is written out independently here: with Python's
``struct`` and the published layouts, or as literal bytes.  The nine-digit
time stamp is read back from each frame and checked against the local clock
taken just before and just after the call.
"""
import dataclasses
import os
import struct
import sys
import threading
import time
from datetime import datetime

import pytest

from conftest import assert_argument_errors_like, assert_exports, assert_same_dataclass, error_text, rotate_body, run_threads
from korvane.core import common, zoltem

Raw = zoltem.Raw
ServiceSpec = zoltem.ServiceSpec
QuoteSpec = zoltem.QuoteSpec
TaveloSpec = zoltem.TaveloSpec
Server = zoltem.Server

HEADER = 50
# The body length is written in the byte order opposite to the host's.
LEN = ">H" if sys.byteorder == "little" else "<H"
little_only = pytest.mark.skipif(sys.byteorder != "little", reason="literal bytes of a little-endian host")

BLANKS9 = b" " * 9


# ---------------------------------------------------------------- helpers

def clock9(moment):
    return moment.strftime("%H%M%S%f")[:9].encode()


def timed(call, frame_of=None):
    """Runs ``call`` and checks the time stamp of its frame against the clock.

    Returns (result, stamp).  The stamp must lie between the local time taken
    just before and just after the call, milliseconds cut.  The frame is the
    result, the plain member of a pair, or what ``frame_of(result)`` gives.
    """
    while True:
        before = datetime.now()
        result = call()
        after = datetime.now()
        if before.date() == after.date():  # not across midnight
            break
    if frame_of is not None:
        frame = frame_of(result)
    else:
        frame = result[1] if isinstance(result, tuple) else result
    stamp = frame[1:10]
    assert len(stamp) == 9 and stamp.isdigit(), stamp
    assert clock9(before) <= stamp <= clock9(after)
    return result, stamp


def trading_plain(head, stamp, seq, function, systemcode, encode, body):
    """A trading-layout frame: "c9s10s3s3s7sc14s", the length, body, 0x0A."""
    return (struct.pack("c9s10s3s3s7sc14s", head, stamp, seq, function, systemcode,
                        b"0000000", encode, b" " * 14)
            + struct.pack(LEN, len(body)) + body + b"\n")


def quote_frame(head, stamp, userid20, body):
    """A futures-quote frame by "c9s9s9s20s2s"."""
    return (struct.pack("c9s9s9s20s2s", head, stamp, BLANKS9, BLANKS9, userid20,
                        struct.pack(LEN, len(body)))
            + body + b"\n")


def tavelo_frame(head, stamp, userid18, body):
    """A securities-quote frame by "c9s9s9s18s1s1s2s", ending in 0xAA."""
    return (struct.pack("c9s9s9s18s1s1s2s", head, stamp, BLANKS9, BLANKS9, userid18,
                        b" ", b" ", struct.pack(LEN, len(body)))
            + body + b"\xaa")


# ---------------------------------------------------------------- Python twins
#
# What the same declarations give when written in Python.  Their qualified
# names carry the "Twin." prefix, which ``untwin`` takes off again.

class Twin:
    class Raw:
        @staticmethod
        def get_body_len(buffer): pass

    class ServiceSpec:
        @staticmethod
        def alive(): pass

        @staticmethod
        def connecting(userid): pass

        @staticmethod
        def msg(function, seq, body): pass

        @dataclasses.dataclass
        class Header:
            head: "bytes"
            messagetime: "bytes"
            seq: "bytes"
            function: "bytes"
            systemcode: "bytes"
            returnCode: "bytes"
            encode: "bytes"
            data: "bytes"
            length: "int"

    class QuoteSpec:
        @staticmethod
        def alive(userid): pass

        @staticmethod
        def connecting(userid): pass

        @staticmethod
        def data(userid, format, type, productkind, productid): pass

        @staticmethod
        def xdata(userid, format, type, productkind, productid): pass

        @staticmethod
        def yorvix(userid, format, function, exchage, symbol, Ym, cp, strike): pass

        @staticmethod
        def msg(systemcode, function, body): pass

        @dataclasses.dataclass
        class Header:
            head: "bytes"
            messagetime: "bytes"
            oldseq: "bytes"
            newseq: "bytes"
            userid: "bytes"
            length: "bytes"

    class TaveloSpec:
        @staticmethod
        def alive(userid): pass

        @staticmethod
        def connecting(userid): pass

        @staticmethod
        def data(userid, format, transcode, product_id): pass

        @dataclasses.dataclass
        class Header:
            head: "bytes"
            messagetime: "bytes"
            oldseq: "bytes"
            newseq: "bytes"
            userid: "bytes"
            transcode: "bytes"
            ordersrc: "bytes"
            length: "bytes"

    class Server:
        def __init__(self, data):
            self.name = data["name"]
            self.ip = data["ip"]
            self.port = data["port"]


def untwin(text):
    return text.replace("Twin.", "")


# ---------------------------------------------------------------- constants

CONSTANTS = {
    Raw: [
        ("HEADER_LENGTH", 50), ("END_LENGTH", 1),
        ("HEAD_CONNECTING", b"\x01"), ("HEAD_CONNECTED", b"\x02"), ("HEAD_ALIVE", b"\x13"),
        ("HEAD_MSG", b"\x11"), ("HEAD_VIPMSG", b"0"), ("END", b"\n"),
    ],
    ServiceSpec: [
        ("MORPEX_ORDER", "200"), ("MORPEX_RERLY", "300"), ("MORPEX_MATCH", "301"),
        ("NUVART_ORDER", "210"), ("NUVART_RERLY", "310"), ("NUVART_MATCH", "311"),
        ("HEADER_FORMAT", "c9s10s3s3s7sc14sh"), ("SYSTEMCODE", "API"),
    ],
    QuoteSpec: [
        ("HEADER_FORMAT", "c9s9s9s20s2s"), ("DATA_FORMAT", "2s1s20s"),
        ("REG_ITEM", b"\x20"), ("UNREG_ITEM", b"\x21"), ("HEAD_REAL", b"\x23"), ("HEAD_QUERY", b"\x24"),
        ("FREG_ITEM", b"\x50"), ("FUNREG_ITEM", b"\x51"), ("FHEAD_REAL", b"\x52"), ("FHEAD_QUERY", b"\x53"),
        ("SPLIT_CODE", "\x01"),
    ],
    TaveloSpec: [
        ("HEADER_FORMAT", "c9s9s9s18s1s1s2s"), ("DATA_FORMAT", "2s1s20s"),
        ("HEAD_CONNECTING", b"\xa1"), ("HEAD_CONNECTED", b"\xa2"), ("HEAD_ALIVE", b"\xa3"),
        ("REG_ITEM", b"\xa4"), ("UNREG_ITEM", b"\xa5"), ("HEAD_QUERY", b"\xa6"), ("HEAD_REPLY", b"\xa7"),
        ("HEAD_REAL", b"\xa8"), ("SPLIT_CODE", "\x01"), ("END", b"\xaa"),
    ],
    TaveloSpec.TransCode: [
        ("Data01", b"\x01"), ("Data03", b"\x03"), ("Data06", b"\x06"), ("Data10", b"\x0a"),
        ("Data12", b"\x0c"), ("OTC_Data01", b"\x16"), ("OTC_Data03", b"\x18"), ("OTC_Data06", b"\x1b"),
        ("OTC_Data11", b"\x20"), ("OTC_Data12", b"\x21"),
    ],
}

# Public names beyond the constants: records, nested classes and builders.
OTHER_NAMES = {
    Raw: {"get_body_len"},
    ServiceSpec: {"Header", "alive", "connecting", "msg"},
    QuoteSpec: {"Header", "Data", "alive", "connecting", "data", "xdata", "yorvix", "msg"},
    TaveloSpec: {"TransCode", "Header", "Data", "alive", "connecting", "data"},
    TaveloSpec.TransCode: set(),
}


@pytest.mark.parametrize("cls", list(CONSTANTS), ids=lambda c: c.__qualname__)
def test_constants_values_types_and_order(cls):
    table = CONSTANTS[cls]
    public = [k for k in vars(cls) if not k.startswith("_")]
    assert [k for k in public if k in dict(table)] == [k for k, _ in table]
    assert set(public) == set(dict(table)) | OTHER_NAMES[cls]
    for name, value in table:
        got = getattr(cls, name)
        assert type(got) is type(value) and got == value, name
    assert cls.__module__ == "korvane.core.zoltem"


def test_transcode_values_and_the_blank_code():
    codes = TaveloSpec.TransCode
    assert codes.OTC_Data11 == b" "
    # the record format number is the byte's value
    assert [getattr(codes, k)[0] for k, _ in CONSTANTS[codes]] == [1, 3, 6, 10, 12, 22, 24, 27, 32, 33]


def test_header_formats_describe_50_bytes():
    for fmt in (ServiceSpec.HEADER_FORMAT, QuoteSpec.HEADER_FORMAT, TaveloSpec.HEADER_FORMAT):
        assert struct.calcsize(fmt) == Raw.HEADER_LENGTH
    assert struct.calcsize("c9s10s3s3s7sc14s") == 48


@pytest.mark.parametrize("cls", [QuoteSpec.Data, TaveloSpec.Data], ids=["QuoteSpec.Data", "TaveloSpec.Data"])
def test_data_classes_only_declare_three_names(cls):
    assert cls.__qualname__.endswith(".Data")
    assert list(cls.__annotations__) == ["type", "productkind", "productid"]
    assert not any(hasattr(cls, n) for n in ("type", "productkind", "productid"))
    cls()
    with pytest.raises(TypeError):
        cls(1)


def test_nested_classes_are_reached_through_their_qualnames():
    for cls in (ServiceSpec.Header, QuoteSpec.Header, TaveloSpec.Header, QuoteSpec.Data,
                TaveloSpec.Data, TaveloSpec.TransCode):
        outer, inner = cls.__qualname__.split(".")
        assert getattr(getattr(zoltem, outer), inner) is cls
        assert cls.__name__ == inner and cls.__module__ == "korvane.core.zoltem"


# ---------------------------------------------------------------- time stamp

@pytest.mark.parametrize("build", [
    lambda: ServiceSpec.alive(),
    lambda: ServiceSpec.connecting(b"u"),
    lambda: ServiceSpec.msg("SU1", b"1", b""),
    lambda: QuoteSpec.alive("API"),
    lambda: QuoteSpec.data("API", QuoteSpec.REG_ITEM, "20", "1", "TXF"),
    lambda: QuoteSpec.msg("API", "SU1", b""),
    lambda: TaveloSpec.connecting("API"),
    lambda: TaveloSpec.data("API", TaveloSpec.HEAD_QUERY, TaveloSpec.TransCode.Data01, "2330"),
], ids=["svc.alive", "svc.connecting", "svc.msg", "q.alive", "q.data", "q.msg", "t.connecting", "t.data"])
def test_time_stamp_is_local_time_with_milliseconds_cut(build):
    # Repeated calls land in every part of a millisecond; a stamp rounded to
    # the nearest millisecond would soon lie past the clock read after it.
    for _ in range(300):
        timed(build)


@pytest.fixture
def other_zone():
    saved = os.environ.get("TZ")

    def use(tz):
        os.environ["TZ"] = tz
        time.tzset()

    yield use
    if saved is None:
        os.environ.pop("TZ", None)
    else:
        os.environ["TZ"] = saved
    time.tzset()


@pytest.mark.parametrize("tz", ["AAA-14", "BBB+12", "CCC-5:30", "UTC0"])
def test_time_stamp_follows_the_local_zone(other_zone, tz):
    other_zone(tz)
    for build in (ServiceSpec.alive, lambda: QuoteSpec.alive("API"), lambda: TaveloSpec.alive("API")):
        timed(build)


# ---------------------------------------------------------------- Raw.get_body_len

def frame_with_length(two, size=HEADER, fill=0xEE):
    buf = bytearray([fill]) * size
    buf[48:50] = two
    return bytes(buf)


@pytest.mark.parametrize("two, expected", [
    (b"\x00\x00", 0), (b"\x00\x17", 23), (b"\x01\x2c", 300), (b"\x2c\x01", 11265),
    (b"\xff\xfe", 65534), (b"\xff\xff", 65535),
])
@little_only
def test_get_body_len_reads_bytes_48_and_49_big_endian(two, expected):
    assert Raw.get_body_len(frame_with_length(two)) == expected
    assert expected == int.from_bytes(two, "big")
    assert Raw.get_body_len(buffer=frame_with_length(two, 400)) == expected


@little_only
@pytest.mark.parametrize("fill", [0x00, 0x0A, 0x13, 0xFF])
@pytest.mark.parametrize("kind", [bytes, bytearray, memoryview])
def test_get_body_len_reads_nothing_else(fill, kind):
    # head, end byte, missing end byte, long tail: only bytes 48-49 count
    for size in (50, 51, 53, 1000):
        buf = kind(frame_with_length(b"\x01\x2c", size, fill))
        got = Raw.get_body_len(buf)
        assert type(got) is int and got == 300


@pytest.mark.parametrize("size", [0, 1, 48, 49])
@pytest.mark.parametrize("kind", [bytes, bytearray, memoryview])
def test_get_body_len_of_a_short_buffer_raises_index_error(size, kind):
    buf = kind(b"\x01" * size)
    with pytest.raises(IndexError) as ref:
        buf[48] * 256 + buf[49]
    with pytest.raises(IndexError) as info:
        Raw.get_body_len(buf)
    assert str(info.value) == str(ref.value)


# ---------------------------------------------------------------- trading channel

@little_only
def test_service_alive_literal_frame():
    frame, stamp = timed(ServiceSpec.alive)
    assert type(frame) is bytes
    assert frame == (b"\x13" + stamp + stamp + b" " + b"   " + b"API" + b"0000000" + b"0"
                     + b" " * 14 + b"\x00\x00" + b"\x0a")
    assert len(frame) == 51
    # packed whole by the published layout with a length of 0
    assert frame == struct.pack(ServiceSpec.HEADER_FORMAT, b"\x13", stamp, stamp + b" ", b"   ", b"API",
                                b"0000000", b"0", b" " * 14, 0) + Raw.END


@little_only
def test_service_connecting_six_byte_user():
    shifted, stamp = timed(lambda: ServiceSpec.connecting(b"A12345"))
    plain = (b"\x01" + stamp + b"0" + b" " * 9 + b"   " + b"API" + b"0000000" + b"1" + b" " * 14
             + b"\x00\x06" + b"A12345" + b"\x0a")
    assert len(plain) == 57
    assert type(shifted) is bytes and len(shifted) == 57
    assert rotate_body(shifted, right=True) == plain
    assert shifted[:HEADER] == plain[:HEADER]
    assert shifted != plain  # only the shifted frame is returned
    assert shifted == rotate_body(plain)


@pytest.mark.parametrize("userid", [b"", b"u", b"A1234567890", bytes(range(256)) * 3, "測試".encode()])
def test_service_connecting_un_shifts_to_the_plain_frame(userid):
    shifted, stamp = timed(lambda: ServiceSpec.connecting(userid=userid))
    plain = trading_plain(b"\x01", stamp, b"0" + b" " * 9, b"   ", b"API", b"1", userid)
    assert rotate_body(shifted, right=True) == plain
    assert shifted[:HEADER] == plain[:HEADER] and len(shifted) == len(plain) == 51 + len(userid)
    assert Raw.get_body_len(shifted) == len(userid)


@little_only
def test_service_msg_su1_with_empty_body():
    (shifted, plain), stamp = timed(lambda: ServiceSpec.msg("SU1", b"000000001", b""))
    assert plain == (b"0" + stamp + b"000000001 " + b"SU1" + b"API" + b"0000000" + b"1" + b" " * 14
                     + b"\x00\x00" + b"\x0a")
    assert len(plain) == 51
    # the end byte is the first byte past the header: rotated left by 1
    assert shifted == plain[:50] + b"\x14"


@pytest.mark.parametrize("function, seq, seq_field, function_field", [
    ("200", b"123456789", b"123456789 ", b"200"),
    ("SU1", b"", b" " * 10, b"SU1"),
    ("2", b"1234567890", b"1234567890", b"2  "),
    ("2101", b"123456789012", b"1234567890", b"210"),          # cut to 10 and to 3
    ("", bytearray(b"12"), b"12" + b" " * 8, b"   "),
    ("測", b"1", b"1" + b" " * 9, "測".encode()),             # 5 bytes after filling, cut to 3
    ("A測", b"1", b"1" + b" " * 9, b"A" + "測".encode()[:2]),  # cut inside a character
])
def test_service_msg_fields(function, seq, seq_field, function_field):
    body = b"price=1\x00\xff" * 3
    (shifted, plain), stamp = timed(lambda: ServiceSpec.msg(function, seq, body))
    assert plain == trading_plain(b"0", stamp, seq_field, function_field, b"API", b"1", body)
    assert type(shifted) is bytes and type(plain) is bytes
    assert rotate_body(shifted, right=True) == plain and rotate_body(plain) == shifted
    assert shifted[:HEADER] == plain[:HEADER] and len(shifted) == len(plain)


def test_service_msg_by_keyword_and_long_body():
    body = bytes(range(256)) * 4
    (shifted, plain), stamp = timed(lambda: ServiceSpec.msg(body=body, seq=b"987654321", function=ServiceSpec.NUVART_ORDER))
    assert plain == trading_plain(b"0", stamp, b"987654321 ", b"210", b"API", b"1", body)
    assert rotate_body(shifted, right=True) == plain
    assert Raw.get_body_len(shifted) == Raw.get_body_len(plain) == 1024


def test_trading_headers_hold_no_zero_bytes_before_the_length():
    frames = [ServiceSpec.alive(), ServiceSpec.connecting(b"x" * 7), *ServiceSpec.msg("", b"", b"abc"),
              QuoteSpec.msg("", "", b""), QuoteSpec.alive(""), TaveloSpec.alive(""),
              QuoteSpec.data("", QuoteSpec.HEAD_QUERY, "", "", ""),
              TaveloSpec.data("", TaveloSpec.REG_ITEM, TaveloSpec.TransCode.Data01, "")]
    for frame in frames:
        assert b"\x00" not in frame[:48], frame


class FakeCommon:
    """Stands in for the common module's class to see what the builders hand it."""

    calls = []
    result = b"shifted!"

    @classmethod
    def bit_array_to_shift_left(cls, header_length, frame):
        cls.calls.append((header_length, frame))
        return cls.result


@pytest.fixture
def fake_common(monkeypatch):
    FakeCommon.calls = []
    monkeypatch.setattr(zoltem, "Common", FakeCommon)
    return FakeCommon


def test_builders_hand_the_whole_plain_frame_to_the_shift(fake_common):
    got, stamp = timed(lambda: ServiceSpec.connecting(b"abc"), lambda _: FakeCommon.calls[-1][1])
    assert got is FakeCommon.result
    assert FakeCommon.calls == [(50, trading_plain(b"\x01", stamp, b"0" + b" " * 9, b"   ", b"API", b"1", b"abc"))]
    assert type(FakeCommon.calls[0][0]) is int

    FakeCommon.calls.clear()
    (shifted, plain), stamp = timed(lambda: ServiceSpec.msg("200", b"1", b"xyz"))
    assert shifted is FakeCommon.result
    assert FakeCommon.calls == [(50, plain)]
    assert plain == trading_plain(b"0", stamp, b"1" + b" " * 9, b"200", b"API", b"1", b"xyz")


def test_shift_failure_and_absence_propagate(monkeypatch, keep_module):
    boom = ValueError("boom")

    class Broken:
        @staticmethod
        def bit_array_to_shift_left(header_length, frame):
            raise boom

    monkeypatch.setattr(keep_module(zoltem), "Common", Broken)
    with pytest.raises(ValueError) as info:
        ServiceSpec.connecting(b"u")
    assert info.value is boom
    with pytest.raises(ValueError):
        ServiceSpec.msg("200", b"1", b"")
    monkeypatch.delattr(zoltem, "Common")
    for call in (lambda: ServiceSpec.connecting(b"u"), lambda: ServiceSpec.msg("200", b"1", b"")):
        with pytest.raises(NameError, match="'Common'"):
            call()
    # the heartbeat is never shifted
    assert len(ServiceSpec.alive()) == 51


def test_common_is_the_common_modules_class():
    assert zoltem.Common is common.Common
    assert zoltem.function is common.function


# ---------------------------------------------------------------- greetings of the quote channels

# Each quote channel's alive and connecting builders with their head bytes,
# and its frame by the published layout.
GREETINGS = {
    "quote": ([(QuoteSpec.alive, b"\x13"), (QuoteSpec.connecting, b"\x01")], quote_frame),
    "tavelo": ([(TaveloSpec.alive, b"\xa3"), (TaveloSpec.connecting, b"\xa1")], tavelo_frame),
}
# What follows the head and the stamp in a greeting from the user "API".
GREETING_REST = {
    "quote": b" " * 18 + b"API" + b" " * 17 + b"\x00\x00" + b"\x0a",
    "tavelo": b" " * 18 + b"API" + b" " * 15 + b"\x20\x20" + b"\x00\x00" + b"\xaa",
}


@little_only
@pytest.mark.parametrize("channel, build, head", [(channel, build, head) for channel, (builders, _) in GREETINGS.items()
                                                  for build, head in builders])
def test_alive_and_connecting_literal(channel, build, head):
    frame, stamp = timed(lambda: build("API"))
    assert frame == head + stamp + GREETING_REST[channel]
    assert len(frame) == 51


@pytest.mark.parametrize("channel, userid, field", [
    ("quote", "API", b"API" + b" " * 17),
    ("quote", "A" * 20, b"A" * 20),
    ("quote", "ABCDEFGHIJKLMNOPQRSTUVWXY", b"ABCDEFGHIJKLMNOPQRST"),   # 25 characters keep 20 bytes
    ("quote", "", b" " * 20),
    ("quote", "測試", "測試".encode() + b" " * 14),                    # filled to 20 characters, cut to 20 bytes
    ("quote", "測" * 7, ("測" * 7).encode()[:20]),                      # cut inside a character
    ("tavelo", "A" * 20, b"A" * 18),
    ("tavelo", "ABCDEFGHIJKLMNOPQR", b"ABCDEFGHIJKLMNOPQR"),
    ("tavelo", "", b" " * 18),
    ("tavelo", "測試", "測試".encode() + b" " * 12),
])
def test_userid_field(channel, userid, field):
    builders, frame_of = GREETINGS[channel]
    for build, head in builders:
        frame, stamp = timed(lambda: build(userid=userid))
        assert frame == frame_of(head, stamp, field, b"")
        if channel == "tavelo":
            assert frame[46:48] == b"  "      # transcode and order source stay blank


# ---------------------------------------------------------------- futures-quote channel

@little_only
def test_quote_data_register_frame_literal():
    frame, stamp = timed(lambda: QuoteSpec.data("API", QuoteSpec.REG_ITEM, "20", "1", "TXF"))
    assert len(frame) == 74
    assert frame[:1] == b"\x20" and frame[48:50] == b"\x00\x17" and frame[-1:] == b"\x0a"
    assert frame[50:73] == b"201TXF" + b" " * 17
    assert frame == quote_frame(b"\x20", stamp, b"API" + b" " * 17, b"201TXF" + b" " * 17)


@pytest.mark.parametrize("type_, kind, pid, body", [
    ("20", "1", "TXFL4", b"201TXFL4" + b" " * 15),
    ("2", "", "", b"2 " + b" " + b" " * 20),
    ("", "", "TXF", b"   TXF" + b" " * 17),
    ("20", "1", "P" * 22, b"201" + b"P" * 22),                 # a body field is never cut
    ("201", "12", "TXF", b"20112TXF" + b" " * 17),             # nor a longer code
    ("20", "1", "台指", b"201" + "台指".encode() + b" " * 18),  # filled by characters
])
def test_quote_data_body(type_, kind, pid, body):
    for head in (QuoteSpec.REG_ITEM, QuoteSpec.UNREG_ITEM, QuoteSpec.HEAD_QUERY, bytearray(b"\x24")):
        frame, stamp = timed(lambda: QuoteSpec.data(userid="U1", format=head, type=type_, productkind=kind,
                                                     productid=pid))
        assert frame == quote_frame(bytes(head), stamp, b"U1" + b" " * 18, body)
        assert Raw.get_body_len(frame) == len(body) == len(frame) - 51


@pytest.mark.parametrize("function", ["X", "X0", "測"])
def test_quote_xdata_body_starts_with_the_module_function(monkeypatch, function):
    monkeypatch.setattr(zoltem, "function", function)
    frame, stamp = timed(lambda: QuoteSpec.xdata("API", QuoteSpec.HEAD_QUERY, "X020", "1", "TXFX4"))
    body = function.encode() + b"\x01X020\x011\x01TXFX4"
    assert frame == quote_frame(b"\x24", stamp, b"API" + b" " * 17, body)


def test_quote_xdata_uses_the_common_text_and_no_filling():
    frame, stamp = timed(lambda: QuoteSpec.xdata(productid="", productkind="", type="", format=QuoteSpec.REG_ITEM,
                                                 userid="API"))
    body = common.function.encode() + b"\x01\x01\x01"
    assert frame == quote_frame(b"\x20", stamp, b"API" + b" " * 17, body)


def test_quote_xdata_without_function(monkeypatch, keep_module):
    monkeypatch.delattr(keep_module(zoltem), "function")
    with pytest.raises(NameError, match="'function'"):
        QuoteSpec.xdata("API", QuoteSpec.HEAD_QUERY, "X020", "1", "TXFX4")


@pytest.mark.parametrize("value", [None, b"X", 5])
def test_quote_xdata_with_a_function_that_is_no_text(monkeypatch, value):
    monkeypatch.setattr(zoltem, "function", value)
    with pytest.raises(AttributeError):
        QuoteSpec.xdata("API", QuoteSpec.HEAD_QUERY, "X020", "1", "TXFX4")


@pytest.mark.parametrize("fields, body", [
    (("PT", "CME", "ES", "202412", "C", "5000"), b"PT\x01CME\x01ES\x01202412\x01C\x015000"),
    (("PT", "CME", "ES", "202412", "", ""), b"PT\x01CME\x01ES\x01202412\x01\x01"),
    (("PT", "CME", "", "202412", "C", "5000"), b"PT\x01CME\x01\x01202412\x01C\x015000"),
    (("", "", "", "", "", ""), b"\x01" * 5),
    (("PT", "東京", "N225", "2412", "", ""), "PT\x01東京\x01N225\x012412\x01\x01".encode()),
])
def test_quote_yorvix_body(fields, body):
    frame, stamp = timed(lambda: QuoteSpec.yorvix("U2", QuoteSpec.FREG_ITEM, *fields))
    assert frame == quote_frame(b"\x50", stamp, b"U2" + b" " * 18, body)


def test_quote_yorvix_by_keyword():
    frame, stamp = timed(lambda: QuoteSpec.yorvix(strike="1", cp="P", Ym="202501", symbol="NQ", exchage="CME",
                                                  function="PT", format=QuoteSpec.FHEAD_QUERY, userid="U"))
    assert frame == quote_frame(b"\x53", stamp, b"U" + b" " * 19, b"PT\x01CME\x01NQ\x01202501\x01P\x011")


@pytest.mark.parametrize("systemcode, function, sys_field, fn_field", [
    ("API", "SU1", b"API", b"SU1"),
    ("A", "", b"A  ", b"   "),
    ("ABCD", "1234", b"ABC", b"123"),
])
def test_quote_msg_trading_layout_unshifted(systemcode, function, sys_field, fn_field):
    body = bytes(range(40))
    frame, stamp = timed(lambda: QuoteSpec.msg(systemcode, function, body))
    assert type(frame) is bytes  # one plain frame, no pair
    expected = (struct.pack("c9s10s3s3s7sc14s", b"\x11", stamp, stamp + b" ", fn_field, sys_field, b"0000000",
                            b"0", b" " * 14) + struct.pack(LEN, len(body)) + body + b"\x0a")
    assert frame == expected


# ---------------------------------------------------------------- securities-quote channel

@little_only
def test_tavelo_data_register_literal():
    frame, stamp = timed(lambda: TaveloSpec.data("API", TaveloSpec.REG_ITEM, TaveloSpec.TransCode.Data06, "2330"))
    assert frame == (b"\xa4" + stamp + b" " * 18 + b"API" + b" " * 15 + b"  " + b"\x00\x17"
                     + b"\x06" + b"  " + b"2330" + b" " * 16 + b"\xaa")
    assert len(frame) == 74


@pytest.mark.parametrize("code", [v for _, v in CONSTANTS[TaveloSpec.TransCode]])
@pytest.mark.parametrize("pid, pid_field", [
    ("2330", b"2330" + b" " * 16),
    ("P" * 22, b"P" * 22),                             # not cut
    ("台積電", "台積電".encode() + b" " * 17),
])
def test_tavelo_data_body(code, pid, pid_field):
    for head in (TaveloSpec.REG_ITEM, TaveloSpec.UNREG_ITEM, TaveloSpec.HEAD_QUERY):
        frame, stamp = timed(lambda: TaveloSpec.data(product_id=pid, transcode=code, format=head, userid="U9"))
        body = code + b"  " + pid_field
        assert frame == tavelo_frame(head, stamp, b"U9" + b" " * 16, body)
        assert Raw.get_body_len(frame) == len(body)


def test_tavelo_data_otc_data11_starts_with_three_blanks():
    frame = TaveloSpec.data("API", TaveloSpec.HEAD_QUERY, TaveloSpec.TransCode.OTC_Data11, "6488")
    assert frame[50:53] == b"   " and frame[53:57] == b"6488"


# ---------------------------------------------------------------- headers read back

@little_only
def test_service_header_length_is_not_the_body_length():
    (shifted, plain), stamp = timed(lambda: ServiceSpec.msg("200", b"000000001", b"b" * 300))
    assert plain[48:50] == b"\x01\x2c" == shifted[48:50]
    values = struct.unpack(ServiceSpec.HEADER_FORMAT, shifted[:Raw.HEADER_LENGTH])
    header = ServiceSpec.Header(*values)
    assert header == ServiceSpec.Header(b"0", stamp, b"000000001 ", b"200", b"API", b"0000000", b"1",
                                        b" " * 14, 11265)
    assert header.length == 11265
    assert Raw.get_body_len(shifted) == 300


@little_only
def test_service_header_of_connecting_and_alive():
    frame, stamp = timed(lambda: ServiceSpec.connecting(b"A12345"))
    header = ServiceSpec.Header(*struct.unpack(ServiceSpec.HEADER_FORMAT, frame[:50]))
    assert (header.head, header.seq, header.function, header.encode, header.length) == \
        (Raw.HEAD_CONNECTING, b"0" + b" " * 9, b"   ", b"1", 0x0600)
    frame, stamp = timed(ServiceSpec.alive)
    header = ServiceSpec.Header(*struct.unpack(ServiceSpec.HEADER_FORMAT, frame[:50]))
    assert header == ServiceSpec.Header(Raw.HEAD_ALIVE, stamp, stamp + b" ", b"   ", b"API", b"0000000", b"0",
                                        b" " * 14, 0)


@little_only
def test_quote_and_tavelo_headers_read_back():
    body300 = "p" * 297
    frame, stamp = timed(lambda: QuoteSpec.data("API", QuoteSpec.HEAD_QUERY, "20", "1", body300))
    header = QuoteSpec.Header(*struct.unpack(QuoteSpec.HEADER_FORMAT, frame[:Raw.HEADER_LENGTH]))
    assert header == QuoteSpec.Header(b"\x24", stamp, BLANKS9, BLANKS9, b"API" + b" " * 17, b"\x01\x2c")
    assert header.head == QuoteSpec.HEAD_QUERY and Raw.get_body_len(frame) == 300

    frame, stamp = timed(lambda: TaveloSpec.data("API", TaveloSpec.HEAD_QUERY, TaveloSpec.TransCode.Data01, "2330"))
    header = TaveloSpec.Header(*struct.unpack(TaveloSpec.HEADER_FORMAT, frame[:Raw.HEADER_LENGTH]))
    assert header == TaveloSpec.Header(b"\xa6", stamp, BLANKS9, BLANKS9, b"API" + b" " * 15, b" ", b" ",
                                       b"\x00\x17")
    for build in (TaveloSpec.alive, TaveloSpec.connecting):
        header = TaveloSpec.Header(*struct.unpack(TaveloSpec.HEADER_FORMAT, build("X")[:50]))
        assert (header.transcode, header.ordersrc, header.length) == (b" ", b" ", b"\x00\x00")


# ---------------------------------------------------------------- body length limits

def x(n):
    return b"x" * n


LIMIT_CASES = {
    "svc.connecting": (lambda n: ServiceSpec.connecting(x(n)), 0),
    "svc.msg": (lambda n: ServiceSpec.msg("200", b"1", x(n))[1], 0),
    "q.data": (lambda n: QuoteSpec.data("API", QuoteSpec.REG_ITEM, "20", "1", "p" * (n - 3)), 23),
    "q.xdata": (lambda n: QuoteSpec.xdata("API", QuoteSpec.REG_ITEM, "X020", "1",
                                          "p" * (n - len(zoltem.function.encode()) - 8)), 30),
    "q.yorvix": (lambda n: QuoteSpec.yorvix("API", QuoteSpec.FREG_ITEM, "PT", "C", "E", "Y", "", "s" * (n - 10)), 10),
    "q.msg": (lambda n: QuoteSpec.msg("API", "SU1", x(n)), 0),
    "t.data": (lambda n: TaveloSpec.data("API", TaveloSpec.REG_ITEM, TaveloSpec.TransCode.Data01, "p" * (n - 3)), 23),
}


@pytest.mark.parametrize("name", list(LIMIT_CASES))
def test_body_of_65535_bytes_is_the_limit(name):
    build, _ = LIMIT_CASES[name]
    frame = build(65535)
    assert len(frame) == 50 + 65535 + 1
    assert frame[48:50] == b"\xff\xff"
    assert Raw.get_body_len(frame) == 65535
    with pytest.raises(struct.error) as info:
        build(65536)
    with pytest.raises(struct.error) as ref:
        struct.pack(LEN, 65536)
    assert str(info.value) == str(ref.value)


@little_only
def test_body_of_300_bytes_gets_01_2c():
    for name, (build, _) in LIMIT_CASES.items():
        assert build(300)[48:50] == b"\x01\x2c", name


# ---------------------------------------------------------------- records

RECORDS = [
    (ServiceSpec.Header, Twin.ServiceSpec.Header,
     (b"0", b"090507123", b"123456789 ", b"300", b"API", b"0000000", b"1", b" " * 14, 11265)),
    (QuoteSpec.Header, Twin.QuoteSpec.Header,
     (b"\x23", b"090507123", BLANKS9, BLANKS9, b"API" + b" " * 17, b"\x01\x2c")),
    (TaveloSpec.Header, Twin.TaveloSpec.Header,
     (b"\xa8", b"235959999", BLANKS9, BLANKS9, b"API" + b" " * 15, b" ", b" ", b"\x00\x17")),
]
RECORD_IDS = ["ServiceSpec.Header", "QuoteSpec.Header", "TaveloSpec.Header"]


@pytest.mark.parametrize("cls, twin, values", RECORDS, ids=RECORD_IDS)
def test_record_is_a_default_data_class(cls, twin, values):
    assert_same_dataclass(cls, twin)
    assert cls.__qualname__ == untwin(twin.__qualname__)
    for f in dataclasses.fields(cls):
        assert f.default is dataclasses.MISSING and f.default_factory is dataclasses.MISSING
        assert (f.init, f.repr, f.compare, f.hash, f.kw_only) == (True, True, True, None, False)


@pytest.mark.parametrize("cls, twin, values", RECORDS, ids=RECORD_IDS)
def test_record_text_form_equality_and_no_hash(cls, twin, values):
    rec, mirror = cls(*values), twin(*values)
    assert repr(rec) == untwin(repr(mirror))
    assert repr(rec).startswith(cls.__qualname__ + "(head=b")
    assert str(rec) == repr(rec)
    names = [f.name for f in dataclasses.fields(cls)]
    assert cls(**dict(zip(names, values))) == rec
    assert rec == cls(*values) and not (rec != cls(*values))
    changed = list(values)
    changed[-1] = b"\xff\xff" if isinstance(values[-1], bytes) else 0
    assert rec != cls(*changed)
    assert rec != mirror and not (rec == mirror)
    assert rec.__eq__(mirror) is NotImplemented
    assert rec != tuple(values)
    with pytest.raises(TypeError):
        hash(rec)
    assert cls.__hash__ is None
    with pytest.raises(TypeError):
        rec < cls(*values)
    assert dataclasses.asdict(rec) == dataclasses.asdict(mirror) == dict(zip(names, values))
    assert dataclasses.astuple(rec) == values
    rec.head = b"\x00"  # not frozen
    assert rec.head == b"\x00"


@pytest.mark.parametrize("cls, twin, values", RECORDS, ids=RECORD_IDS)
def test_record_constructor_errors(cls, twin, values):
    n = len(values)
    for args, kwargs in [((), {}), (values[:-1], {}), (values + (1,), {}), (values, {"extra": 1}),
                         (values[:1], {"head": values[0]})]:
        got = error_text(lambda: cls(*args, **kwargs))
        assert got == untwin(error_text(lambda: twin(*args, **kwargs)))
    assert error_text(lambda: cls(*values[:n - 1])).endswith("missing 1 required positional argument: 'length'")


# ---------------------------------------------------------------- argument errors

BUILDERS = [
    (Raw.get_body_len, Twin.Raw.get_body_len, ["buffer"]),
    (ServiceSpec.alive, Twin.ServiceSpec.alive, []),
    (ServiceSpec.connecting, Twin.ServiceSpec.connecting, ["userid"]),
    (ServiceSpec.msg, Twin.ServiceSpec.msg, ["function", "seq", "body"]),
    (QuoteSpec.alive, Twin.QuoteSpec.alive, ["userid"]),
    (QuoteSpec.connecting, Twin.QuoteSpec.connecting, ["userid"]),
    (QuoteSpec.data, Twin.QuoteSpec.data, ["userid", "format", "type", "productkind", "productid"]),
    (QuoteSpec.xdata, Twin.QuoteSpec.xdata, ["userid", "format", "type", "productkind", "productid"]),
    (QuoteSpec.yorvix, Twin.QuoteSpec.yorvix,
     ["userid", "format", "function", "exchage", "symbol", "Ym", "cp", "strike"]),
    (QuoteSpec.msg, Twin.QuoteSpec.msg, ["systemcode", "function", "body"]),
    (TaveloSpec.alive, Twin.TaveloSpec.alive, ["userid"]),
    (TaveloSpec.connecting, Twin.TaveloSpec.connecting, ["userid"]),
    (TaveloSpec.data, Twin.TaveloSpec.data, ["userid", "format", "transcode", "product_id"]),
    (Server, Twin.Server, ["data"]),
]


@pytest.mark.parametrize("real, twin, params", BUILDERS, ids=lambda v: getattr(v, "__qualname__", None))
def test_argument_errors_read_like_the_interpreters(real, twin, params):
    assert_argument_errors_like(real, twin, params, untwin=untwin)


def test_keyword_calls_work():
    checks = [
        (lambda: QuoteSpec.alive(userid="API"), lambda s: quote_frame(b"\x13", s, b"API" + b" " * 17, b"")),
        (lambda: QuoteSpec.connecting(userid="API"), lambda s: quote_frame(b"\x01", s, b"API" + b" " * 17, b"")),
        (lambda: QuoteSpec.msg(body=b"b", function="SU1", systemcode="API"),
         lambda s: struct.pack("c9s10s3s3s7sc14s", b"\x11", s, s + b" ", b"SU1", b"API", b"0000000", b"0",
                               b" " * 14) + struct.pack(LEN, 1) + b"b\n"),
        (lambda: TaveloSpec.alive(userid="API"), lambda s: tavelo_frame(b"\xa3", s, b"API" + b" " * 15, b"")),
        (lambda: ServiceSpec.connecting(userid=b"u"),
         lambda s: rotate_body(trading_plain(b"\x01", s, b"0" + b" " * 9, b"   ", b"API", b"1", b"u"))),
    ]
    for call, expected in checks:
        frame, stamp = timed(call)
        assert frame == expected(stamp)


# ---------------------------------------------------------------- bad argument types

def q_frames(userid="API", head=QuoteSpec.REG_ITEM, code="20", kind="1", pid="TXF"):
    return [
        lambda: QuoteSpec.data(userid, head, code, kind, pid),
        lambda: QuoteSpec.xdata(userid, head, code, kind, pid),
        lambda: QuoteSpec.yorvix(userid, head, "PT", "CME", "ES", "202412", "C", "5000"),
    ]


@pytest.mark.parametrize("head", ["\x20", "A", 0x20, b"", b"\x20\x20", None, [0x20]])
def test_head_of_the_wrong_type_raises_the_packing_error(head):
    with pytest.raises(struct.error) as ref:
        struct.pack("c", head)
    builds = q_frames(head=head) + [
        lambda: TaveloSpec.data("API", head, TaveloSpec.TransCode.Data01, "2330"),
    ]
    for build in builds:
        with pytest.raises(struct.error) as info:
            build()
        assert str(info.value) == str(ref.value)


@pytest.mark.parametrize("bad", [None, b"API", 5, ["API"]])
def test_userid_that_is_no_text_raises_attribute_error(bad):
    # what filling and encoding a non-text gives in Python
    with pytest.raises(AttributeError) as ref:
        bad.ljust(20).encode("utf-8")
    builds = [
        lambda: QuoteSpec.alive(bad), lambda: QuoteSpec.connecting(bad),
        lambda: TaveloSpec.alive(bad), lambda: TaveloSpec.connecting(bad),
        lambda: TaveloSpec.data(bad, TaveloSpec.REG_ITEM, TaveloSpec.TransCode.Data01, "2330"),
        *q_frames(userid=bad),
    ]
    for build in builds:
        with pytest.raises(AttributeError) as info:
            build()
        assert str(info.value) == str(ref.value)


@pytest.mark.parametrize("bad", [None, b"TXF", 7])
def test_other_text_fields_that_are_no_text(bad):
    builds = [
        lambda: QuoteSpec.data("API", QuoteSpec.REG_ITEM, bad, "1", "TXF"),
        lambda: QuoteSpec.data("API", QuoteSpec.REG_ITEM, "20", bad, "TXF"),
        lambda: QuoteSpec.data("API", QuoteSpec.REG_ITEM, "20", "1", bad),
        lambda: QuoteSpec.xdata("API", QuoteSpec.REG_ITEM, "20", "1", bad),
        lambda: QuoteSpec.yorvix("API", QuoteSpec.FREG_ITEM, "PT", "CME", "ES", bad, "C", "5000"),
        lambda: QuoteSpec.yorvix("API", QuoteSpec.FREG_ITEM, "PT", "CME", "ES", "202412", "C", bad),
        lambda: QuoteSpec.msg(bad, "SU1", b""),
        lambda: QuoteSpec.msg("API", bad, b""),
        lambda: TaveloSpec.data("API", TaveloSpec.REG_ITEM, TaveloSpec.TransCode.Data01, bad),
        lambda: ServiceSpec.msg(bad, b"1", b""),
    ]
    for build in builds:
        with pytest.raises(AttributeError):
            build()


@pytest.mark.parametrize("transcode", ["\x01", "1", "06", None, 1, memoryview(b"\x01"), [1]])
def test_tavelo_transcode_that_is_no_byte_string_raises_type_error(transcode):
    # the interpreter's own error for joining the code with the body
    with pytest.raises(TypeError) as ref:
        transcode + b"  "
    for pid in ("2330", None):  # the code fails before the product id
        with pytest.raises(TypeError) as info:
            TaveloSpec.data("API", TaveloSpec.REG_ITEM, transcode, pid)
        assert str(info.value) == str(ref.value)


def test_tavelo_transcode_as_bytearray_joins_like_bytes():
    frame, stamp = timed(lambda: TaveloSpec.data("API", TaveloSpec.REG_ITEM, bytearray(b"\x06"), "2330"))
    assert frame == tavelo_frame(b"\xa4", stamp, b"API" + b" " * 15, b"\x06  2330" + b" " * 16)


def test_trading_builders_with_arguments_of_the_wrong_type():
    for call in (lambda: ServiceSpec.connecting("A12345"), lambda: ServiceSpec.connecting(None),
                 lambda: ServiceSpec.connecting(6),
                 lambda: ServiceSpec.msg("200", b"1", "body"), lambda: ServiceSpec.msg("200", b"1", None),
                 lambda: QuoteSpec.msg("API", "SU1", "body")):
        with pytest.raises(TypeError):
            call()
    # a text sequence number reaches the packing, which wants bytes
    with pytest.raises(struct.error):
        ServiceSpec.msg("200", "000000001", b"")
    with pytest.raises(AttributeError):
        ServiceSpec.msg("200", None, b"")
    with pytest.raises(AttributeError):
        ServiceSpec.msg(b"200", b"1", b"")


# ---------------------------------------------------------------- Server

def test_server_keeps_the_three_values_as_given():
    port = "5566"
    ip = "https://api.example.invalid/"
    data = {"extra": 1, "port": port, "ip": ip, "name": "正式", "note": None}
    s = Server(data)
    assert type(s) is Server
    assert list(vars(s).items()) == [("name", "正式"), ("ip", ip), ("port", "5566")]
    assert s.port is port and s.ip is ip
    assert type(s.port) is str
    assert vars(s) == vars(Twin.Server(data))
    assert Server(data={"name": "n", "ip": "1.2.3.4", "port": 80}).port == 80
    data["ip"] = "changed"
    assert s.ip == ip


@pytest.mark.parametrize("data, missing", [
    ({}, "name"),
    ({"ip": "h", "port": 1}, "name"),
    ({"port": 1}, "name"),
    ({"name": "n", "port": 1}, "ip"),
    ({"name": "n"}, "ip"),
    ({"name": "n", "ip": "h"}, "port"),
])
def test_server_missing_key_names_the_first_missing(data, missing):
    with pytest.raises(KeyError) as info:
        Server(data)
    assert info.value.args == (missing,)
    with pytest.raises(KeyError) as ref:
        Twin.Server(data)
    assert info.value.args == ref.value.args


class DictChild(dict):
    pass


@pytest.mark.parametrize("data", [None, [("name", "n")], DictChild(name="n", ip="h", port=1), "name", 0])
def test_server_refuses_anything_but_a_plain_dict(data):
    expected = f"Argument 'data' has incorrect type (expected dict, got {type(data).__name__})"
    with pytest.raises(TypeError) as info:
        Server(data)
    assert str(info.value) == expected
    with pytest.raises(TypeError) as info:
        Server(data=data)
    assert str(info.value) == expected


# ---------------------------------------------------------------- module

def test_public_names():
    assert_exports(zoltem, ["Common", "function", "Raw", "ServiceSpec", "QuoteSpec", "TaveloSpec", "Server"],
                   ordered=False)


def test_gavrel_import_yields_zoltem_and_its_own_names():
    import select
    import socket
    import typing

    import korvane.core.gavrel as gavrel

    public = {k for k in vars(zoltem) if not k.startswith("_")}
    for name in public:
        assert getattr(gavrel, name) is getattr(zoltem, name), name
    assert gavrel.time is time and gavrel.socket is socket
    assert gavrel.select is select and gavrel.threading is threading
    assert gavrel.Any is typing.Any and gavrel.Callable is typing.Callable and gavrel.Optional is typing.Optional
    own = {k for k in vars(gavrel) if not k.startswith("_")}
    assert own == public | {"time", "socket", "select", "threading", "Any", "Callable", "Optional", "Gavrel"}
    ns = {}
    exec("from korvane.core.gavrel import *", ns)
    assert {"Raw", "ServiceSpec", "QuoteSpec", "TaveloSpec", "Server", "Gavrel"} <= set(ns)


def test_builders_on_many_threads():
    def work(k):
        for i in range(200):
            seq = b"%04d%05d" % (k, i)
            body = bytes([k]) * i
            shifted, plain = ServiceSpec.msg("200", seq, body)
            assert plain[10:20] == seq + b" " and plain[50:-1] == body and rotate_body(shifted, right=True) == plain
            frame = TaveloSpec.data(f"U{k}", TaveloSpec.REG_ITEM, TaveloSpec.TransCode.Data06, f"{i}")
            assert frame[28:30] == f"U{k}".encode()[:2] and frame[53:53 + len(str(i))] == str(i).encode()

    run_threads(8, work)
