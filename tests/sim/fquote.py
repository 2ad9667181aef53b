"""Loopback broker: the foreign quote side of the futures-quote channel.

Plain Python, written apart from the korvane package.  A foreign package is
"PT", the contract key (exchange, symbol, ym, strike, cp, two display
values, joined by 0x01), then "@" and one element per kind (its code "P1" to
"P7" and its values, joined by 0x01).  A body is packages each behind a
"|"; an answer to a query ends with the package "PT0".

    key = contract("CME", "NQ", "202509", "", "F")
    body = package(key, element("P1", 33017, "21857.75", 1, "141835084"))
    frame = real_frame(body)                                 # head 0x52
    broker = Broker("quote", on_frame=Responder({...}))     # answers 0x53 queries
"""

import struct

from sim.tcp import build_frame

__all__ = ["REG", "UNREG", "REAL", "ANSWER", "SEP", "CODES", "contract", "element", "package", "body",
           "real_frame", "answer_frame", "END_OF_ANSWER", "query_fields", "Responder", "sample_values"]

REG, UNREG, REAL, ANSWER = 0x50, 0x51, 0x52, 0x53
SEP = "\x01"
CODES = ("P1", "P2", "P3", "P4", "P5", "P6", "P7")
END_OF_ANSWER = "PT0"


def contract(exchange, symbol, ym, strike, cp, denominator="1", multiply="1"):
    """The contract key of a package: strike before cp."""
    return SEP.join([exchange, symbol, ym, strike, cp, str(denominator), str(multiply)])


def element(code, *values):
    return SEP.join([code] + [str(v) for v in values])


def package(key, *elements):
    return "PT" + "@".join([key, *elements])


def body(*packages, lead=""):
    """Packages each behind a "|"; `lead` is the piece before the first."""
    return lead + "".join("|" + p for p in packages)


def real_frame(text):
    return build_frame(REAL, text.encode("utf-8"), channel="quote")


def answer_frame(text):
    return build_frame(ANSWER, text.encode("utf-8"), channel="quote")


def query_fields(frame):
    """The six fields of a register, unregister or query body: "PT",
    exchange, symbol, ym, cp, strike."""
    return frame.body.decode("utf-8").split(SEP)


def sample_values(code, seed=0):
    """Wire values of one element of kind `code`, varied by `seed`."""
    s = seed
    if code == "P1":
        return [1000 + s, f"{21857.25 + s}", 1 + s % 5, f"1418{s % 60:02d}084"]
    if code in ("P2", "P3"):
        return [v for lvl in range(1, 11) for v in (f"{21850 - lvl + s * 0.25}", lvl + s)]
    if code == "P4":
        return [f"{21855.5 + s}", 3 + s, f"{21856.75 + s}", 4 + s]
    return [f"{21900 + s}.5", f"{21800 + s}.25"]


class Responder:
    """on_frame hook of a quote Broker answering foreign queries (head 0x53).

    `kinds` maps a contract's (exchange, symbol, ym, strike, cp) to the codes
    its answer carries (values from `sample_values`, seeded by `seed`); a
    contract not listed gets an answer with no data package.  Every answer is
    one data package and the end package, in one frame, or cut at `split`
    (a list of package counts per frame).  `hold` keeps answers back until
    `release()`.  Queries received are kept in `queries` (field lists)."""

    def __init__(self, kinds=None, *, seed=0, split=None):
        self.kinds = dict(kinds or {})
        self.seed = seed
        self.split = split
        self.queries = []
        self.held = None

    def answer_for(self, fields):
        _, exchange, symbol, ym, cp, strike = fields
        codes = self.kinds.get((exchange, symbol, ym, strike, cp), ())
        packages = []
        if codes:
            key = contract(exchange, symbol, ym, strike, cp)
            packages.append(package(key, *[element(c, *sample_values(c, self.seed)) for c in codes]))
        packages.append(END_OF_ANSWER)
        if not self.split:
            return [answer_frame(body(*packages))]
        frames, at = [], 0
        for n in self.split:
            frames.append(answer_frame(body(*packages[at:at + n])))
            at += n
        if at < len(packages):
            frames.append(answer_frame(body(*packages[at:])))
        return frames

    def hold(self):
        self.held = []

    def __call__(self, frame):
        if frame.head != ANSWER:
            return None
        fields = query_fields(frame)
        self.queries.append(fields)
        frames = self.answer_for(fields)
        if self.held is not None:
            self.held.extend(frames)
            return None
        return frames


def header_fields(frame_bytes):
    """The quote header by the published layout, read with struct."""
    return struct.unpack(">c9s9s9s20sH", frame_bytes[:50])
