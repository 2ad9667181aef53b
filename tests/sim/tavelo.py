"""Loopback broker: the securities-quote channel's conversation.

Bodies are Big5 text: records separated by "|", fields by 0x01, the record
code (decimal text) first.  Texts are encoded here with the interpreter's
`big5` codec, character by character falling back to `cp950` for the names
only the wider code page holds (such as "碁"), so that the bytes are an
independent check of the client's decoding.

    desk = SecuritiesDesk({("6", "2330"): [tick("2330")]})
    with Broker("tavelo", on_frame=desk) as b:
        ...                                 # queries are answered by code and item
        b.send(real_frame(record("6", tick("2330"))))
        desk.requests(b)                    # [(head, code, item), ...] of 0xA4/0xA5/0xA6
"""

import struct

from sim.tcp import build_frame

__all__ = ["REG", "UNREG", "QUERY", "REPLY", "REAL", "CODE_OF", "big5", "record", "body", "reply_frame",
           "real_frame", "request", "SecuritiesDesk", "base", "otc_base", "tick", "open_close", "index"]

REG, UNREG, QUERY, REPLY, REAL = 0xA4, 0xA5, 0xA6, 0xA7, 0xA8
# The one-byte code a request carries -> the decimal text its records carry.
CODE_OF = {0x01: "1", 0x03: "3", 0x06: "6", 0x0A: "10", 0x0C: "12", 0x16: "22", 0x18: "24", 0x1B: "27",
           0x20: "32", 0x21: "33"}


def big5(text):
    """`text` in Big5, a character Big5 lacks in the wider code page."""
    try:
        return text.encode("big5")
    except UnicodeEncodeError:
        pass
    out = bytearray()
    for ch in text:
        try:
            out += ch.encode("big5")
        except UnicodeEncodeError:
            out += ch.encode("cp950")
    return bytes(out)


def record(code, fields=None):
    """One record's text: the code, then its fields, 0x01 between; a code
    alone when `fields` is None."""
    return code if fields is None else "\x01".join([code, *fields])


def body(*records, trailing_bar=False):
    """The Big5 body of `records` (texts, or bytes taken as they are)."""
    parts = [r if isinstance(r, bytes) else big5(r) for r in records]
    return b"|".join(parts) + (b"|" if trailing_bar else b"")


def reply_frame(*records, **kw):
    return build_frame(REPLY, body(*records, **kw), channel="tavelo")


def real_frame(*records, **kw):
    return build_frame(REAL, body(*records, **kw), channel="tavelo")


def request(frame):
    """(code text, item) of a register, unregister or query frame: the code
    byte, two blanks, the item filled with blanks to 20 bytes."""
    code, blanks = frame.body[0], frame.body[1:3]
    assert blanks == b"  ", frame
    item = frame.body[3:]
    if len(item) == 20:
        item = item.rstrip(b" ")
    return CODE_OF.get(code, code), item.decode("utf-8")


class SecuritiesDesk:
    """An `on_frame` hook that answers 0xA6 queries: `answers` maps (code
    text, item) to the records (texts) sent back in one 0xA7 frame, or to a
    callable taking (code, item) and returning frames.  A query without an
    answer is left unanswered."""

    def __init__(self, answers=None):
        self.answers = dict(answers or {})

    def __call__(self, frame):
        if frame.head != QUERY:
            return None
        key = request(frame)
        ans = self.answers.get(key)
        if ans is None:
            return None
        if callable(ans):
            return ans(*key)
        return reply_frame(*ans)

    @staticmethod
    def requests(broker, heads=(REG, UNREG, QUERY)):
        """(head, code text, item) of every request frame the broker received."""
        return [(f.head, *request(f)) for f in broker.received if f.head in heads]


# Field lists of each record layout (after the code), values varied by `n`.

def base(item="2330", name="台積電", n=0):
    return [item, name, "24", "ES", "0", f"{580 + n}.00", f"{638 + n}.00", f"{522 + n}.00", "N", "", "", "A",
            "Y", "Y", "0", "N", "1000", "TWD"]


def otc_base(item="5483", name="中美晶", n=0):
    return [item, name, "24", "ES", "0", "1", f"{170 + n}.50", f"{187 + n}.50", f"{153 + n}.50", "N", "", "", "A",
            "Y", "Y", "0", "1000", "TWD"]


def tick(item="2330", n=0):
    book = [v for i in range(5) for v in (f"{590 - i + n / 100:.2f}", str(10 + i))]
    book += [v for i in range(5) for v in (f"{591 + i + n / 100:.2f}", str(20 + i))]
    return [item, f"0930{n % 60:02d}123456", " ", "0", str(12000 + n), f"{590.5 + n / 100:.2f}", str(3 + n)] + book


def open_close(item="2330", n=0):
    return [item, f"{585 + n}.0", f"{595 + n}.5", f"{580 + n}.0", f"{590 + n}.5", str(34000 + n), "133000"]


def index(item="IX0001", n=0):
    return [item, f"0930{n % 60:02d}", f"{21000 + n}.25"]


def pack_request(code, item):
    """The body of a request frame for `code` (one byte) and `item`, by the
    published layout."""
    return struct.pack("1s2s", bytes([code]), b"  ") + item.encode("utf-8").ljust(20, b" ")
