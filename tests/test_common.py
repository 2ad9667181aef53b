"""Common value helpers: number parsing, product kinds, symbol check, frame rotation."""
import math
import random

import pytest

from conftest import assert_exports, rotate_body, run_threads

from korvane.core import common
from korvane.core.common import Common

HEADER = 50


def test_public_names_are_common_and_function():
    assert_exports(common, ["Common", "function"], ordered=False)
    assert isinstance(common.function, str) and common.function == "X"


def test_common_is_never_instantiated():
    with pytest.raises(TypeError):
        Common()


# ---------------------------------------------------------------- parse_float

@pytest.mark.parametrize("value, expected", [
    ("21614.7500000", 21614.75),
    ("21614.75\n", 21614.75),           # last field of a quote record
    ("  -0.5 ", -0.5),
    ("+3", 3.0),
    ("1e-3", 0.001),
    ("0.1", 0.1),
    ("", 0.0),
    ("   ", 0.0),
    ("\n", 0.0),
    (None, 0.0),
    (7, 7.0),
    (2.25, 2.25),
    (-0.0, -0.0),
])
def test_parse_float_values(value, expected):
    got = Common.parse_float(value)
    assert type(got) is float
    assert got == expected and math.copysign(1, got) == math.copysign(1, expected)


@pytest.mark.parametrize("text", [
    "0.1", "21614.7500000", "1.0000000000000002", "9007199254740993",
    "123456789.123456789", "2.2250738585072011e-308", "4.9e-324", "1e400",
])
def test_parse_float_rounds_like_the_interpreter(text):
    assert Common.parse_float(text) == float(text)
    assert Common.parse_float(text + "\n") == float(text)


@pytest.mark.parametrize("value, error", [
    ("abc", ValueError),
    ("1.2.3", ValueError),
    ("12,5", ValueError),
    ("5 5", ValueError),
    (True, TypeError),
    (b"1.5", TypeError),
    ([1.5], TypeError),
])
def test_parse_float_refuses(value, error):
    with pytest.raises(error):
        Common.parse_float(value)


# ---------------------------------------------------------------- parse_number

@pytest.mark.parametrize("value, expected", [
    ("5", 5),
    ("5\n", 5),
    ("  12 ", 12),
    ("-3", -3),
    ("007", 7),
    ("5.0000", 5),
    ("5.0000\n", 5),
    ("-3.", -3),
    (".0", 0),
    ("-0.00", 0),
    ("123456789012345678901234567890.000", 123456789012345678901234567890),
    ("", 0),
    ("  ", 0),
    ("\n", 0),
    (None, 0),
    (42, 42),
    (4.0, 4),
    (-2.0, -2),
])
def test_parse_number_values(value, expected):
    got = Common.parse_number(value)
    assert type(got) is int
    assert got == expected


@pytest.mark.parametrize("value, error", [
    ("5.5", ValueError),
    ("5.0001", ValueError),
    ("5.5\n", ValueError),
    ("abc", ValueError),
    ("1e3", ValueError),
    (".", ValueError),
    ("-", ValueError),
    ("5.0x", ValueError),
    ("1.2.0", ValueError),
    (4.5, ValueError),
    (float("nan"), ValueError),
    (float("inf"), ValueError),
    (True, TypeError),
    (b"5", TypeError),
    ([5], TypeError),
])
def test_parse_number_refuses(value, error):
    with pytest.raises(error):
        Common.parse_number(value)


def test_parsers_take_one_positional_argument():
    for fn in (Common.parse_float, Common.parse_number, Common.get_productkind):
        with pytest.raises(TypeError):
            fn()
        with pytest.raises(TypeError):
            fn("1", "2")
    with pytest.raises(TypeError):
        Common.parse_float(value="1")


def test_parsers_from_many_threads():
    texts = [(f"{i}.{i % 100:02d}", f"{i}.0000\n") for i in range(2000)]

    def work(_):
        return [(f, n) for f, n in texts
                if Common.parse_float(f) != float(f) or Common.parse_number(n) != int(float(n))]

    assert run_threads(4, work) == [[]] * 4


# ---------------------------------------------------------------- product kinds

@pytest.mark.parametrize("productid, kind", [
    ("TXFL4", "1"),
    ("MXFA5", "1"),
    ("TXF", "1"),
    ("", "1"),
    ("TXFAL45", "1"),          # longer, but no strike price before a letter
    ("TXO18000L4", "2"),
    ("TXO18000X4", "2"),       # put month
    ("txo18000l4", "2"),
    ("TX118000C4", "2"),       # weekly series
    ("TX05", "1"),             # short: never an option
    ("TXO18000Y4", "1"),       # Y is no month letter
    ("TXFL4/M5", "4"),
    ("MXFA5/B5", "4"),
    ("TXO18000L4/M4", "4"),
])
def test_get_productkind(productid, kind):
    got = Common.get_productkind(productid)
    assert type(got) is str and len(got) == 1
    assert got == kind


@pytest.mark.parametrize("value", [None, 5, b"TXFL4"])
def test_get_productkind_refuses_non_text(value):
    with pytest.raises(TypeError):
        Common.get_productkind(value)


@pytest.mark.parametrize("exchange, symbol, allowed", [
    ("CME", "ES", True),
    ("SGX", "CN", True),
    ("", "ES", False),
    ("CME", "", False),
    (None, "ES", False),
    ("CME", None, False),
    (1, 2, False),
])
def test_check_symbol(exchange, symbol, allowed):
    assert Common.check_symbol(exchange, symbol) is allowed


# ---------------------------------------------------------------- rotation

@pytest.fixture(scope="module")
def frames():
    rng = random.Random(20261217)
    sizes = [51, 52, 57, 58, 64, 300, 4096, 65_586] + [rng.randint(51, 65_586) for _ in range(6)]
    return [rng.randbytes(n) for n in sizes]


def test_shift_round_trip_keeps_header_and_length(frames):
    for frame in frames:
        shifted = Common.bit_array_to_shift_left(HEADER, frame)
        assert type(shifted) is bytes
        assert len(shifted) == len(frame)
        assert shifted[:HEADER] == frame[:HEADER]
        assert Common.bit_array_to_shift_right(HEADER, shifted) == frame
        assert Common.bit_array_to_shift_left(HEADER, Common.bit_array_to_shift_right(HEADER, frame)) == frame


def test_shift_left_matches_the_rotation_rule(frames):
    for frame in frames[:8]:
        assert Common.bit_array_to_shift_left(HEADER, frame) == rotate_body(frame, HEADER)
    # every byte value at every residue of the rotation
    body = bytes(range(256)) * 7
    frame = b"H" * HEADER + body
    assert Common.bit_array_to_shift_left(HEADER, frame) == rotate_body(frame, HEADER)
    for h in (0, 1, 7, 13):
        assert Common.bit_array_to_shift_left(h, body) == rotate_body(body, h)


def test_shift_known_bytes():
    # 0x81 rotated left by 1, 2, ..., 7 and then by 1 again
    frame = b"HH" + b"\x81" * 8
    assert Common.bit_array_to_shift_left(2, frame) == b"HH\x03\x06\x0c\x18\x30\x60\xc0\x03"
    assert Common.bit_array_to_shift_right(2, b"HH\x03\x06\x0c\x18\x30\x60\xc0\x03") == frame


def test_shift_matches_the_loopback_broker(frames):
    sim = pytest.importorskip("sim.tcp")
    for frame in frames[:8]:
        assert Common.bit_array_to_shift_left(HEADER, frame) == sim.shift_left(frame, HEADER)
        assert sim.shift_right(Common.bit_array_to_shift_left(HEADER, frame), HEADER) == frame


@pytest.mark.parametrize("kind", [bytes, bytearray, memoryview])
def test_shift_accepts_bytes_like(kind):
    frame = bytes(range(50)) + b"body\n"
    got = Common.bit_array_to_shift_left(HEADER, kind(frame))
    assert type(got) is bytes
    assert got == rotate_body(frame, HEADER)
    assert Common.bit_array_to_shift_right(HEADER, kind(got)) == frame


@pytest.mark.parametrize("frame", [b"", b"short", bytes(50)])
def test_shift_of_a_frame_without_body_is_unchanged(frame):
    assert Common.bit_array_to_shift_left(HEADER, frame) == frame
    assert Common.bit_array_to_shift_right(HEADER, frame) == frame
    assert Common.bit_array_to_shift_left(10**30, b"abc") == b"abc"


@pytest.mark.parametrize("header_length, frame, error", [
    (-1, b"x" * 60, ValueError),
    (-10**30, b"x" * 60, ValueError),
    ("50", b"x" * 60, TypeError),
    (50.0, b"x" * 60, TypeError),
    (True, b"x" * 60, TypeError),
    (None, b"x" * 60, TypeError),
    (50, "x" * 60, TypeError),
    (50, None, TypeError),
])
def test_shift_refuses(header_length, frame, error):
    for fn in (Common.bit_array_to_shift_left, Common.bit_array_to_shift_right):
        with pytest.raises(error):
            fn(header_length, frame)


def test_shift_leaves_its_input_alone():
    frame = bytearray(b"H" * 50 + b"\x01\x02\x03")
    before = bytes(frame)
    Common.bit_array_to_shift_left(HEADER, frame)
    assert frame == before
