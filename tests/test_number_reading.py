"""Wire texts to numbers at the limits of the short reader.

Plain decimals are read by one short reader wherever a number comes from the
wire: `Common.parse_float`/`parse_number`, the `float()`/`int()` fields of
the securities records and the domestic quote decoder, which reads straight
from the bytes of a frame.  Texts past the reader's limits go to the
interpreter's own reader.  Each text here sits on one side of a limit (the
integer 2^53, 22 fraction digits, 19 significant digits, the long long
range), and every path must give exactly what the interpreter's `float()`,
`int()` and `Decimal` give for it: the same value, bit for bit, the sign of a
zero included."""

import importlib
import struct
from decimal import Decimal

import pytest

from sim.tcp import build_frame

common = importlib.import_module("korvane.core.common")
ulvada = importlib.import_module("korvane.quote.ulvada")
axmera = importlib.import_module("korvane.quote.axmera")
lumaro = importlib.import_module("korvane.quote.lumaro")

REAL = 0x23

FLOAT_TEXTS = [
    # the digits as one integer: at 2^53, just past it
    "9007199254740992", "9007199254740993", "-9007199254740993", "9007199254740995",
    "900719925474099.2", "900719925474099.3", "90071992547409.93",
    # 22 and 23 fraction digits
    "0.0000000000000000000001", "0.00000000000000000000001", "-0.0000000000000000000123",
    "1.0000000000000000000001", "0.0000000000000000000009",
    # 19 and 20 significant digits, and past what 64 bits hold
    "1234567890123456789", "12345678901234567890", "0.1234567890123456789", "0.12345678901234567891",
    "9999999999999999999", "99999999999999999999", "18446744073709551616", "1844674407370955161.5",
    # leading zeros do not count (before the point or after it), trailing zeros do
    "000000000000000000000000017250.5", "17250.500000000000000000000", "0000.0000000000000000000000",
    "0000000000.0000000000000000000005", "0.0000000000001234567890123456789", "10.0000000000000000001",
    "00.000", "-.0",
    # 15 and 16 significant digits
    "123456789012345.6", "999999999999999", "9999999999999999", "0.999999999999999", "17250.123456789012345",
    # signs, white space, a point without digits on one side
    "-0", "-0.0", "+0.5", " 5.25\n", "\t-17250.5 ", "5.", ".5", "-.5", "0.30000000000000004",
    # forms only the interpreter's reader takes
    "1e22", "2.5E-3", "1_000.5", "inf", "-nan",
]

INT_TEXTS = [
    "9223372036854775807", "9223372036854775808", "-9223372036854775808", "-9223372036854775809",
    "18446744073709551615", "18446744073709551616", "99999999999999999999",
    "999999999999999999", "1000000000000000000",
    "0000000000000000000000000000042", "-000000000000000000000009223372036854775808", "0000000000000000000000",
    "-0", "+17", " 12\n", "\t7 ", "1_000",
]

# parse_number: a decimal whose fraction is all zeros is its whole part
WHOLE_DECIMALS = ["5.0000", "-3.", "9223372036854775808.000", "0000000000000000000000000001.0"]


def bits(x):
    return struct.pack(">d", x)


def same_float(got, want):
    return type(got) is float and (bits(got) == bits(want) or (want != want and got != got))


def float_paths(text):
    """The float each path gives for one wire text."""
    svc = lumaro.Lumaro()
    seen = []
    svc.on_tick_data_high_low = seen.append
    svc.on_error = seen.append
    svc._gavrel_on_message(build_frame(REAL, ("x|25TXFA4@093000@" + text + "@1").encode(), channel="quote"))
    assert len(seen) == 1 and not isinstance(seen[0], str), seen
    return {
        "Common.parse_float": common.Common.parse_float(text),
        "record class": ulvada.DTickDataHighLow(["TXFA4", "093000", text, "1"]).dayhighprice,
        "decoder": seen[0].dayhighprice,
        "float() field": axmera.IndexData(["t00", "093000", text]).latest_index,
    }


@pytest.mark.parametrize("text", FLOAT_TEXTS)
def test_float_texts_read_as_the_interpreter_reads_them(text):
    want = float(text)
    if want == want and "_" not in text:
        assert bits(float(Decimal(text))) == bits(want)      # the oracles agree
    for path, got in float_paths(text).items():
        assert same_float(got, want), (path, got, want)


def tick_fields(volume):
    return ["2330", "093000", " ", " ", volume] + ["1"] * 22


def int_paths(text):
    svc = lumaro.Lumaro()
    seen = []
    svc.on_tick_data_open = seen.append
    svc.on_error = seen.append
    svc._gavrel_on_message(build_frame(REAL, ("x|26TXFA4@084500@17200@" + text + "@x").encode(), channel="quote"))
    assert len(seen) == 1 and not isinstance(seen[0], str), seen
    paths = {
        "Common.parse_number": common.Common.parse_number(text),
        "record class": ulvada.DTickDataOpen(["TXFA4", "084500", "17200", text]).openquantity,
        "decoder": seen[0].openquantity,
    }
    if "." not in text:
        paths["int() field"] = axmera.TickData(tick_fields(text)).cumulative_volume
    return paths


@pytest.mark.parametrize("text", INT_TEXTS + WHOLE_DECIMALS)
def test_whole_texts_read_as_the_interpreter_reads_them(text):
    want = int(Decimal(text.replace("_", "")))
    if "." not in text:
        assert int(text) == want
    for path, got in int_paths(text).items():
        assert type(got) is int and got == want, (path, got, want)


@pytest.mark.parametrize("text", ["5.5", "1e3", "9223372036854775808.5", "0.0000000000000000000001", "-", "12a"])
def test_texts_that_are_no_whole_number_fail_alike_on_every_path(text):
    with pytest.raises(ValueError) as direct:
        common.Common.parse_number(text)
    with pytest.raises(ValueError) as record:
        ulvada.DTickDataOpen(["TXFA4", "084500", "17200", text])
    assert str(record.value) == str(direct.value)
    svc = lumaro.Lumaro()
    seen = []
    svc.on_tick_data_open = seen.append
    svc.on_error = seen.append
    svc._gavrel_on_message(build_frame(REAL, ("x|26TXFA4@084500@17200@" + text).encode(), channel="quote"))
    assert seen == ["gavrel_on_message -Exception " + str(direct.value)]
