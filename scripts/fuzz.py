#!/usr/bin/env python3
"""Feeds hostile bytes to every decoder and parser that reads what a server
sends: the frame cutter and the receive path, the domestic, foreign and
securities quote decoders (real-time frames and answers), the domestic and
foreign report channels, the order kits' report application and the HTTP
replies of the product tables, the account queries and the bar history.

Each target is one row of TARGETS: its seed corpus (real frames, rows or
reports, built from the loopback broker under tests/sim), its feeder (how
one input reaches the code: a service's message handler is one
HandlerFeeder with its callbacks and reply queues) and how many inputs it
gets in CI and with --full.  Input i of a
target is made from a generator seeded with (seed, target, i) alone, so any
input is made again with `--only NAME --start i --count 1`.  Half the inputs
are seeds mutated (bytes flipped, cut, repeated, spliced, numbers and
separators swapped for awkward ones, Big5 pairs put in), the rest are
random.

A target fails when the code it feeds lets an exception through where the
service promises to report it, when a good input after the hostile ones is
no longer handled, or when the cutter's cuts differ from the ones written
out here.  Run under the sanitizers by scripts/sanitize.sh, any memory or
undefined-behaviour fault ends the process with the sanitizer's report.

    python3.12 scripts/fuzz.py                    # the counts for CI
    python3.12 scripts/fuzz.py --full             # the larger counts, by hand
    python3.12 scripts/fuzz.py --only quote-realtime --start 812 --count 1 -v
"""

import argparse
import faulthandler
import json
import os
import random
import struct
import sys
import threading
import time
import types
from dataclasses import dataclass

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests"))

from sim.facade import FacadeServers  # noqa: E402
from sim.tcp import Broker, build_frame  # noqa: E402
from sim.trading import R300, R301, TradingServer  # noqa: E402

HEADER = 50
DEFAULT_SEED = 20261217


# ---------------------------------------------------------------- mutation

AWKWARD_NUMBERS = [b"", b"-", b".", b"0", b"-0", b"-1", b"1e308", b"-1e309", b"nan", b"inf", b"0x10", b"1_000",
                   b"9" * 20, b"9" * 400, b"4294967296", b"2147483648", b"-9223372036854775809", b"1.5e-320",
                   b" 12 ", b"\xef\xbc\x91", b"12.34.56", b"+7"]
SEPARATORS = [b"|", b"@", b"\x01", b"||", b"@@", b"\x01\x01", b"\n", b"\x00"]
AWKWARD_BYTES = [0x00, 0x01, 0x0A, 0x13, 0x23, 0x24, 0x30, 0x40, 0x7C, 0x7F, 0x80, 0xA1, 0xA3, 0xAA, 0xFE, 0xFF]
BIG5_PAIRS = [b"\xa4\xa4", b"\xb8\xea", b"\xf9\xd6", b"\xc8\xa0", b"\xa2\x47", b"\xa4\x7c", b"\xa5\x40",
              b"\xff\xfe", b"\x81\x40", b"\xa4"]


def _digit_runs(data):
    runs, i = [], 0
    while i < len(data):
        if 0x30 <= data[i] <= 0x39:
            j = i
            while j < len(data) and (0x30 <= data[j] <= 0x39 or data[j] == 0x2E):
                j += 1
            runs.append((i, j))
            i = j
        else:
            i += 1
    return runs


def mutate_bytes(rng, data, corpus, *, start=0):
    """`data` with one to eight mutations at or after offset `start`."""
    out = bytearray(data)
    for _ in range(rng.choice((1, 1, 1, 2, 2, 3, 4, 8))):
        op = rng.randrange(11)
        n = len(out)
        pos = rng.randrange(start, n + 1) if n >= start else n
        if op == 0 and n > start:
            out[min(pos, n - 1)] ^= 1 << rng.randrange(8)
        elif op == 1 and n > start:
            out[min(pos, n - 1)] = rng.choice(AWKWARD_BYTES)
        elif op == 2:
            out[pos:pos] = rng.choice(SEPARATORS)
        elif op == 3 and n > start:
            end = min(n, pos + rng.choice((1, 2, 4, 16, 256)))
            del out[pos:end]
        elif op == 4 and n > start:
            end = min(n, pos + rng.choice((1, 4, 16, 64)))
            out[pos:pos] = out[pos:end] * rng.choice((1, 2, 10))
        elif op == 5:
            del out[pos:]
        elif op == 6:
            out[pos:pos] = bytes(rng.randrange(256) for _ in range(rng.choice((1, 3, 17))))
        elif op == 7:
            runs = [r for r in _digit_runs(out) if r[0] >= start]
            if runs:
                a, b = rng.choice(runs)
                out[a:b] = rng.choice(AWKWARD_NUMBERS)
        elif op == 8:
            out[pos:pos] = rng.choice(BIG5_PAIRS)
        elif op == 9 and corpus:
            other = rng.choice(corpus)
            a = rng.randrange(len(other) + 1)
            out[pos:] = other[a:]
        elif op == 10:
            out[pos:pos] = rng.choice(corpus)[start:] if corpus else b""
    return bytes(out)


def refit_length(frame):
    """The frame with its length field saying how long its body is, as a
    server that builds frames right would write it; None when the body no
    longer fits in the field."""
    if len(frame) < HEADER + 1:
        return frame
    body = len(frame) - HEADER - 1
    if body > 0xFFFF:
        return None
    return frame[:48] + struct.pack(">H", body) + frame[50:]


def random_text(rng):
    kind = rng.randrange(8)
    if kind == 0:
        return ""
    if kind == 1:
        return rng.choice(AWKWARD_NUMBERS).decode("latin-1")
    if kind == 2:
        return "".join(chr(rng.randrange(0x20, 0x7F)) for _ in range(rng.randrange(1, 12)))
    if kind == 3:
        return "".join(chr(rng.choice((rng.randrange(0x4E00, 0x9FFF), rng.randrange(0x10000, 0x10FFFF),
                                        0xD800, 0xFFFF, 0))) for _ in range(rng.randrange(1, 5)))
    if kind == 4:
        return "x" * rng.choice((100, 5000))
    if kind == 5:
        return str(rng.randrange(-10 ** 6, 10 ** 6))
    if kind == 6:
        return repr(rng.uniform(-1e6, 1e6))
    return " " + str(rng.randrange(100)) + " "


def random_json_value(rng, depth=0):
    kind = rng.randrange(13 if depth < 3 else 10)
    if kind == 0:
        return None
    if kind == 1:
        return rng.choice((True, False))
    if kind == 2:
        return rng.choice((0, -1, 2 ** 31, 2 ** 63, -(2 ** 64), 10 ** 30))
    if kind == 3:
        return rng.choice((0.0, -0.0, 1e308, -1e-320, 21730.5, float("nan"), float("inf")))
    if kind in (4, 5, 6, 7, 8, 9):
        return random_text(rng)
    if kind in (10, 11):
        return [random_json_value(rng, depth + 1) for _ in range(rng.randrange(4))]
    return {random_text(rng): random_json_value(rng, depth + 1) for _ in range(rng.randrange(4))}


def mutate_json(rng, value, depth=0):
    """`value` with some of its parts replaced, removed or added."""
    if isinstance(value, dict):
        out = {}
        for k, v in value.items():
            roll = rng.random()
            if roll < 0.05:
                continue
            out[k] = random_json_value(rng) if roll < 0.15 else mutate_json(rng, v, depth + 1)
        if rng.random() < 0.1:
            out[random_text(rng)] = random_json_value(rng)
        return out
    if isinstance(value, list):
        out = [mutate_json(rng, v, depth + 1) for v in value if rng.random() > 0.05]
        if out and rng.random() < 0.1:
            out.extend(rng.choice(out) for _ in range(rng.choice((1, 5, 200))))
        if rng.random() < 0.05:
            out.append(random_json_value(rng))
        return out
    if rng.random() < 0.1:
        return random_json_value(rng)
    return value


def json_input(rng, rows, wrap):
    """A reply body from `rows`: structured changes (valid JSON) mostly,
    sometimes byte mutations of the text (often not JSON at all)."""
    roll = rng.random()
    if roll < 0.7:
        text = json.dumps(mutate_json(rng, rows), ensure_ascii=rng.random() < 0.5)
        body = wrap(text.encode("utf-8", "surrogatepass"))
    elif roll < 0.9:
        body = mutate_bytes(rng, wrap(json.dumps(rows, ensure_ascii=False).encode()), [])
    else:
        body = wrap(json.dumps(random_json_value(rng)).encode())
    return body


# ---------------------------------------------------------------- the cutter

def reference_cut(data):
    """Complete frames of a byte stream by their length fields alone."""
    out, off = [], 0
    while len(data) - off >= HEADER + 1:
        total = HEADER + 1 + ((data[off + 48] << 8) | data[off + 49])
        if len(data) - off < total:
            break
        out.append((off, total))
        off += total
    return out, off


def stream_input(rng, corpus):
    parts = []
    for _ in range(rng.randrange(1, 8)):
        frame = rng.choice(corpus)
        roll = rng.random()
        if roll < 0.4:
            frame = mutate_bytes(rng, frame, corpus)
        elif roll < 0.5:
            frame = bytes(rng.randrange(256) for _ in range(rng.randrange(60)))
        elif roll < 0.55:
            frame = build_frame(0x23, b"\x00" * rng.choice((0xFFFF, 65000)), channel="quote")
        parts.append(frame)
    return b"".join(parts)


class CutterFeeder:
    """The cutter on its own: its cuts against the ones above."""

    def __init__(self):
        from korvane.core.gavrel import _cut_frames
        self.cut = _cut_frames

    def feed(self, data):
        cuts, consumed = self.cut(data)
        want, want_consumed = reference_cut(data)
        if [tuple(c) for c in cuts] != want or consumed != want_consumed:
            raise AssertionError(f"cut {cuts!r}/{consumed}, expected {want!r}/{want_consumed}")

    def close(self):
        pass


class ReceiveFeeder:
    """The receive path: a real client on a loopback connection, each input
    written in chunks of random sizes, then the connection hung up; the
    frames handed to on_message are every complete frame of the stream
    except the keep-alives, in order."""

    ALIVE = (0x13, 0xA3)

    def __init__(self):
        from korvane.core.gavrel import Gavrel
        self.broker = Broker("quote")
        self.cond = threading.Condition()
        self.got, self.lost, self.up = [], 0, 0
        self.client = Gavrel("127.0.0.1", self.broker.port, None, bytes(range(256)), alive_interval=30,
                             reconnect_interval=0.01, on_connected=self._up, on_disonnected=self._lost,
                             on_message=self._message, on_error=lambda *a: None)
        self.client.connect()
        self._wait(lambda: self.up >= 1)
        self.broker.wait_connections(1)
        self.rng = random.Random(0)

    def _up(self, *a):
        with self.cond:
            self.up += 1
            self.cond.notify_all()

    def _lost(self, *a):
        with self.cond:
            self.lost += 1
            self.cond.notify_all()

    def _message(self, frame):
        with self.cond:
            self.got.append(bytes(frame))

    def _wait(self, pred, timeout=10):
        with self.cond:
            if not self.cond.wait_for(pred, timeout):
                raise AssertionError("the client did not come back in time")

    def feed(self, data):
        with self.cond:
            self.got.clear()
            lost, up = self.lost, self.up
        sizes = [self.rng.choice((1, 2, 7, 49, 50, 51, 1000, 65536)) for _ in range(8)]
        self.broker.send(data, split=sizes)
        self.broker.hangup()
        self._wait(lambda: self.lost > lost and self.up > up)
        self.broker.wait_connections(up + 1)
        want = [data[o:o + n] for o, n in reference_cut(data)[0] if data[o] not in self.ALIVE]
        with self.cond:
            got = list(self.got)
        if got != want:
            raise AssertionError(f"{len(got)} frames handed on, expected {len(want)}")

    def close(self):
        self.client.close()
        self.broker.close()


# ---------------------------------------------------------------- domestic quotes

REAL, QUERY = 0x23, 0x24
QUOTE_LAYOUTS = {
    "trade": ["TXFA4", "090000123", "17250.5", "3", "120", "40", "38", "090000120", "x", "2", "17251", "1",
              "17252.5", "4"],
    "book": ["TXFA4"] + [str(v) for i in range(10) for v in (17250 - i, i + 1)],
    "highlow": ["TXFA4", "093000", "17300", "17100.5"],
    "index": ["TSE01", "093000", "21000.25"],
    "open": ["TXFA4", "084500", "17200", "55"],
    "settle": ["TXFA4"] + [f"{17000 + i}.5" for i in range(8)] + [str(i * 3) for i in range(11)]
    + ["17111.5", "9000", "12"],
}
QUOTE_CODES = {"21": "trade", "51": "trade", "X020": "trade", "25": "highlow", "X021": "highlow", "27": "trade",
               "56": "open", "22": "book", "X080": "book", "58": "book", "15": "index", "X060": "index",
               "63": "settle", "20": "trade", "23": "open", "26": "open", "60": "index", "80": "book",
               "82": "book", "72": "settle", "55": "highlow"}
QUOTE_CALLBACKS = ("on_tick_data_trade", "on_tick_data_high_low", "on_tick_data_before_trade", "on_tick_data_open",
                   "on_tick_data_bid_offer", "on_tick_data_before_bid_offer", "on_index_data",
                   "on_tick_data_settle")
LUMARO_CODES = ("020", "021", "022", "023", "060", "080", "082", "072")


def quote_package(code):
    return code + "@".join(QUOTE_LAYOUTS[QUOTE_CODES[code]])


def quote_realtime_corpus():
    frames = [build_frame(REAL, ("head|" + quote_package(c)).encode(), channel="quote") for c in QUOTE_CODES]
    frames.append(build_frame(REAL, "|".join(["x"] + [quote_package(c) for c in ("21", "22", "25", "15")]).encode(),
                              channel="quote"))
    frames.append(build_frame(REAL, b"x|21" + "@".join(QUOTE_LAYOUTS["trade"]).encode() + b"|", channel="quote"))
    return frames


def quote_answer_corpus():
    frames = [build_frame(QUERY, quote_package(c).encode(), channel="quote") for c in QUOTE_CODES]
    frames += [build_frame(QUERY, c.encode(), channel="quote") for c in ("X021", "25", "2", "")]
    return frames


class _Counter:
    """A callback that counts its calls."""

    def __init__(self):
        self.calls = 0

    def __call__(self, *args):
        self.calls += 1


class _NullLog:
    def log(self, line):
        pass

    def close(self):
        pass


def frame_input(rng, corpus, *, fit=0.85):
    """A seed frame mutated past its head byte (the head now and then too),
    its length field made right most of the time; or random bytes after a
    seed's header."""
    base = rng.choice(corpus)
    if rng.random() < 0.1:
        data = base[:HEADER] + bytes(rng.randrange(256) for _ in range(rng.randrange(200))) + base[-1:]
    else:
        data = mutate_bytes(rng, base, corpus, start=1 if rng.random() < 0.9 else 0)
    if rng.random() < fit:
        data = refit_length(data) or data
    return data


class HandlerFeeder:
    """Frames into a service's message handler, every callback of
    `callbacks` set so that every record is built and the reply queues of
    `queues` emptied now and then, as a script's queries would.  `setup`
    gives the service what it reads (settings, a connection that swallows
    what is written).  The handler reports what fails to on_error and never
    raises; `good()` returns a frame and how many callbacks it makes, which
    it must still make after the hostile ones."""

    def __init__(self, path, cls, callbacks, *, queues=(), setup=None, good=None, teardown=None):
        import importlib
        self.svc = getattr(importlib.import_module(path), cls)()
        self.svc.logger = _NullLog()
        self.records = _Counter()
        self.errors = _Counter()
        for name in callbacks:
            setattr(self.svc, name, self.records)
        self.svc.on_error = self.errors
        self.queues = queues
        self.good = good
        self.fed = 0
        self.teardown = teardown
        if setup is not None:
            setup(self.svc)

    def feed(self, data):
        self.svc._gavrel_on_message(data)
        self.fed += 1
        if self.fed % 64 == 0:
            self.drain()

    def drain(self):
        for name in self.queues:
            q = getattr(self.svc, name)
            while not q.empty():
                q.get_nowait()

    def check(self):
        if self.good is None:
            return
        frame, calls = self.good()
        before = self.records.calls
        self.svc._gavrel_on_message(frame)
        if self.records.calls - before != calls:
            raise AssertionError(f"a good frame made {self.records.calls - before} callbacks, not {calls}")

    def close(self):
        self.drain()
        if self.teardown is not None:
            self.teardown()
        for name in ("_gavrel", "_usersettings"):
            if hasattr(self.svc, name):
                setattr(self.svc, name, None)


def quote_feeder():
    return HandlerFeeder("korvane.quote.lumaro", "Lumaro", QUOTE_CALLBACKS,
                         queues=[f"i{code}_queue" for code in LUMARO_CODES],
                         good=lambda: (quote_realtime_corpus()[-2], 4))


def quote_feeder_replaced():
    """The decoder's other road: the record module's `Common` replaced by a
    script's subclass, so every record is made by calling its class."""
    import importlib
    records = importlib.import_module("korvane.quote.ulvada")
    original = records.Common

    class Replaced(original):
        pass
    records.Common = Replaced
    return HandlerFeeder("korvane.quote.lumaro", "Lumaro", QUOTE_CALLBACKS,
                         queues=[f"i{code}_queue" for code in LUMARO_CODES],
                         good=lambda: (quote_realtime_corpus()[-2], 4),
                         teardown=lambda: setattr(records, "Common", original))


TAVELO_CALLBACKS = ("on_base_data", "on_tick_data", "on_tick_data_open_close", "on_index_data", "on_otc_base_data",
                   "on_otc_tick_data", "on_otc_tick_data_open_close", "on_otc_index_data")
TAVELO_QUEUES = ("base_data_queue", "otc_base_data_queue", "tick_data_queue", "tick_data_open_close_queue",
                 "index_data_queue")


def _tavelo_records():
    from sim.tavelo import base, index, open_close, otc_base, record, tick
    return [record("1", base("2330", "宏碁")), record("22", otc_base("5483", "四維")), record("6", tick()),
            record("27", tick("5483")), record("12", open_close()), record("32", open_close("5483")),
            record("10", index()), record("33", index("IX0043"))]


def securities_corpus():
    from sim.tavelo import big5, body
    records = _tavelo_records()
    return [build_frame(0xA8, body(*records), channel="tavelo"),
            build_frame(0xA7, body(*records[:3]), channel="tavelo"),
            build_frame(0xA8, body(records[0], records[6], trailing_bar=True), channel="tavelo"),
            build_frame(0xA8, big5("1\x012330\x01台積電|四|碁"), channel="tavelo")]


def securities_feeder():
    return HandlerFeeder("korvane.quote.tavelo", "Tavelo", TAVELO_CALLBACKS, queues=TAVELO_QUEUES,
                         good=lambda: (securities_corpus()[0], 8))


# ---------------------------------------------------------------- foreign quotes

SEVRIN_CALLBACKS = ("on_tick_data_trade", "on_tick_data_bid", "on_tick_data_offer", "on_tick_data_implied",
                    "on_tick_data_high_low", "on_tick_data_open_close", "on_tick_data_settle")
SEVRIN_QUEUES = ("tickdatatrade_queue", "tickdatabid_queue", "tickdataoffer_queue", "tickdataimplied_queue",
                 "tickdatahighlow_queue", "tickdataopenclose_queue", "tickdatasettle_queue")


def _foreign_packages():
    from sim.fquote import CODES, contract, element, package, sample_values
    keys = [contract("CME", "NQ", "202509", "", "F"), contract("CBT", "ZS", "202511", "1050", "C", "8", "50")]
    every = package(keys[0], *[element(c, *sample_values(c)) for c in CODES])
    one_each = [package(keys[n % 2], element(c, *sample_values(c, n))) for n, c in enumerate(CODES)]
    return every, one_each


def foreign_realtime_corpus():
    from sim.fquote import body, real_frame
    every, one_each = _foreign_packages()
    return [real_frame(body(every, lead="PT")), real_frame(body(*one_each, lead="PT"))] + \
        [real_frame(body(p)) for p in one_each]


def foreign_answer_corpus():
    from sim.fquote import END_OF_ANSWER, answer_frame, body
    every, one_each = _foreign_packages()
    return [answer_frame(body(every, END_OF_ANSWER)), answer_frame(body(*one_each)),
            answer_frame(body(END_OF_ANSWER)), answer_frame(body(one_each[0], END_OF_ANSWER))]


def foreign_quote_feeder():
    return HandlerFeeder("korvane.quote.sevrin", "Sevrin", SEVRIN_CALLBACKS, queues=SEVRIN_QUEUES,
                         good=lambda: (foreign_realtime_corpus()[0], 7))


# ---------------------------------------------------------------- answers to waiting queries

@dataclass
class Asker:
    """A query that waits on its own thread: `call(svc)` runs it; `named(record)`
    is what the record it returns names, which must be `item`; `closing()` is
    a good answer to it."""
    call: object
    named: object
    item: object
    closing: object


class QueryFeeder:
    """Answer frames handed to a service's message handler while one or two
    of its queries wait, each on a thread of its own (the GIL let go while
    it waits): the hand-off of an answer to a waiting query.

    An input is (frames, waiting, ending): the hostile frames, the askers
    that wait while they are handed on, and what follows them: "good" (a
    good answer to each asker, which must then end with its own item's
    record or "no data"), "late" (nothing, under a short time-out: each
    query ends by itself) or "close" (the service closes: a query still
    waiting ends refused; the service is opened again for the next input).
    A query that raises, returns another item's record, or does not end in
    time fails the target; so does a query kind
    that still counts as waiting once every query has ended (checked now
    and then: an answer with nobody waiting must queue nothing)."""

    WAIT = 10           # seconds before a query that did not send or end fails the target
    LATE = 0.01         # the time-out of a "late" round

    def __init__(self, path, cls, askers, callbacks, *, empty=None, idle=None, queues=()):
        import importlib
        import queue
        self.svc = getattr(importlib.import_module(path), cls)()
        self.svc.logger = _NullLog()
        self.records, self.errors = _Counter(), _Counter()
        for name in callbacks:
            setattr(self.svc, name, self.records)
        self.svc.on_error = self.errors
        self.settings = self.svc._usersettings = types.SimpleNamespace(userid="u")
        self.sent = queue.SimpleQueue()
        self.svc._gavrel = types.SimpleNamespace(connected=True, close=lambda: None,
                                                 socket=types.SimpleNamespace(sendall=self._sent))
        self.svc._enabled = True
        self.askers = askers
        self.empty = empty          # the "no data" record class, if the service has one
        self.idle = idle            # () -> [(frame, queue name)]: answers nobody waits for
        self.queues = queues        # reply queues emptied now and then, as the script's other queries would
        self.fed = 0
        self.go = [queue.SimpleQueue() for _ in askers]
        self.done = [queue.SimpleQueue() for _ in askers]
        self.answered = self.no_data = self.timed_out = self.refused = 0
        self.closed_text = importlib.import_module(path).Error.MSG011
        self.threads = [threading.Thread(target=self._work, args=(i,), name=f"fuzz-query-{i}", daemon=True)
                        for i in range(len(askers))]
        for t in self.threads:
            t.start()

    def _sent(self, frame):
        self.sent.put(True)

    def _work(self, i):
        call = self.askers[i].call
        while self.go[i].get():
            try:
                r = call(self.svc)
            except BaseException as e:      # handed to the feeding thread, which fails the target
                r = e
            self.done[i].put(r)

    def feed(self, data):
        import queue
        frames, waiting, ending = data
        self.svc.timeoutinterval = self.LATE if ending == "late" else self.WAIT
        for i in waiting:
            self.go[i].put(True)
        for _ in waiting:
            try:
                self.sent.get(timeout=self.WAIT)
            except queue.Empty:
                raise AssertionError("a query did not send its request") from None
        for f in frames:
            self.svc._gavrel_on_message(f)
        if ending == "good":
            for i in waiting:
                self.svc._gavrel_on_message(self.askers[i].closing())
        elif ending == "close":
            self.svc.close()
        for i in waiting:
            try:
                r = self.done[i].get(timeout=self.WAIT + 5)
            except queue.Empty:
                raise AssertionError(f"query {i} did not end") from None
            self._judge(self.askers[i], r, ending)
        if ending == "close":       # opened again: a close lets go of the login's settings
            self.svc._usersettings, self.svc._enabled = self.settings, True
        self.fed += 1
        if self.fed % 64 == 0:
            for name in self.queues:
                q = getattr(self.svc, name)
                while not q.empty():
                    q.get_nowait()

    def _judge(self, asker, r, ending):
        if isinstance(r, BaseException):
            raise AssertionError(f"the query raised {r!r}") from r
        if r.ok:
            if self.empty is not None and isinstance(r.data, self.empty) or asker.named(r.data) != asker.item:
                raise AssertionError(f"a query for {asker.item} answered with {r.data!r}")
            self.answered += 1
        elif r.data is not None:
            raise AssertionError(f"a failed query carries {r.data!r}")
        elif r.error == "查無資料":
            self.no_data += 1
        elif r.error == "timeout" and ending == "late":
            self.timed_out += 1
        elif r.error == self.closed_text and ending == "close":
            self.refused += 1
        else:
            raise AssertionError(f"a query for {asker.item} ended with {r.error!r}")

    def check(self):
        """With every query ended, an answer queues nothing where the
        service answers waiting queries only."""
        if self.idle is None:
            return
        for frame, name in self.idle():
            q = getattr(self.svc, name)
            while not q.empty():        # put there while its query was ending: drained before a request
                q.get_nowait()
            self.svc._gavrel_on_message(frame)
            if not q.empty():
                raise AssertionError(f"{name} took an answer while no query waited")

    def close(self):
        for q in self.go:
            q.put(False)
        for t in self.threads:
            t.join(self.WAIT)
            if t.is_alive():
                raise AssertionError(f"{t.name} did not end")
        self.svc._gavrel = self.svc._usersettings = None
        self.svc._enabled = False


def query_input(waiters):
    """(frames, waiting, ending) of a QueryFeeder from a frame corpus."""
    def make(rng, corpus):
        frames = tuple(frame_input(rng, corpus) for _ in range(rng.choice((1, 1, 2, 3))))
        waiting = (rng.randrange(waiters),) if waiters == 1 or rng.random() < 0.6 else tuple(range(waiters))
        roll = rng.random()
        return frames, waiting, "late" if roll < 1 / 32 else "close" if roll < 1 / 32 + 1 / 1024 else "good"
    return make


NQ_Q, ES_Q = ("CME", "NQ", "202509", "", "F"), ("CME", "ES", "202512", "", "F")    # exchange, symbol, ym, strike, cp


def _foreign_answer(q, code):
    from sim.fquote import END_OF_ANSWER, answer_frame, body, contract, element, package, sample_values
    return answer_frame(body(package(contract(*q),
                                     element(code, *sample_values(code))), END_OF_ANSWER))


def foreign_query_corpus():
    from sim.fquote import END_OF_ANSWER, answer_frame, body, contract, element, package, sample_values
    nq, es = contract(*NQ_Q), contract(*ES_Q)
    both = package(nq, element("P1", *sample_values("P1")), element("P2", *sample_values("P2", 3)))
    return foreign_answer_corpus() + [
        _foreign_answer(NQ_Q, "P1"), _foreign_answer(ES_Q, "P2"), _foreign_answer(ES_Q, "P1"),
        answer_frame(body(both)), answer_frame(body(both, END_OF_ANSWER, package(es, element("P2", 1, 2)))),
        answer_frame(body(package(nq, element("P5", *sample_values("P5"))), END_OF_ANSWER)),
    ]


def foreign_query_feeder():
    def fields(d):
        return (d.exchage, d.symbol, d.ym, d.strike, d.cp)
    import importlib
    yorvix = importlib.import_module("korvane.quote.yorvix")
    return QueryFeeder("korvane.quote.sevrin", "Sevrin", [
        Asker(lambda s: s.query_tick_data_trade(*NQ_Q), fields, NQ_Q, lambda: _foreign_answer(NQ_Q, "P1")),
        Asker(lambda s: s.query_tick_data_bid(*ES_Q), fields, ES_Q, lambda: _foreign_answer(ES_Q, "P2")),
    ], SEVRIN_CALLBACKS, empty=yorvix.FContract,
        idle=lambda: [(_foreign_answer(NQ_Q, "P1"), "tickdatatrade_queue"),
                      (_foreign_answer(ES_Q, "P2"), "tickdatabid_queue")])


def securities_query_corpus():
    from sim.tavelo import index, record, reply_frame, tick
    return securities_corpus() + [
        reply_frame(record("6", tick("2330"))), reply_frame(record("6", tick("2317")), record("27", tick("2330 "))),
        reply_frame(record("10", index("IX0001")), record("33", index("IX0043"))),
        reply_frame(record("6", tick("2330")), trailing_bar=True), reply_frame(record("6")),
    ]


def securities_query_feeder():
    from sim.tavelo import index, record, reply_frame, tick
    return QueryFeeder("korvane.quote.tavelo", "Tavelo", [
        Asker(lambda s: s.query_tick_data("2330"), lambda d: d.stock_code.strip(), "2330",
              lambda: reply_frame(record("6", tick("2330")))),
        Asker(lambda s: s.query_index_data("IX0001"), lambda d: d.index_code.strip(), "IX0001",
              lambda: reply_frame(record("10", index("IX0001")))),
    ], TAVELO_CALLBACKS, queues=TAVELO_QUEUES)


# ---------------------------------------------------------------- domestic reports

ACCOUNT, OTHER = "1234567", "7654321"


def _packet(seq, **kw):
    pkt = dict(productkind="1", brokerid="F002000", investoracno=ACCOUNT, subact="", productid="TXFA6", bs="B",
               ordertype="L", price="21730", orderqty="10", ordercondition="R", opencloseflag="0", note="n", seq=seq)
    pkt.update(kw)
    return pkt


def report_corpus():
    srv = TradingServer.__new__(TradingServer)   # only its frame builders: no sockets
    srv.shift, srv._tradeseq, srv._lock = True, 0, threading.Lock()
    frames = [build_frame(0x02, fields={"seq": "AAAAA", "returnCode": "0000000", "encode": "0"})]
    for shift in (True, False):
        for n, seq in enumerate(("AAAAA0001", "AAAAA0002", "ZZZZZ0001")):
            pkt = _packet(seq, investoracno=(ACCOUNT, OTHER, ACCOUNT)[n])
            frames += [
                srv.reply(pkt, orderno=f"A{n}", exectype="0", networkid=f"N{n}", orinetworkid=f"N{n}", befsqty=0,
                          leavesqty=10, shift=shift),
                srv.match(pkt, orderno=f"A{n}", exectype="1", matchqty=3, leavesqty=7, cumqty=3, execid=f"X{n}",
                          matchprice="21731", networkid=f"N{n}", shift=shift),
                srv.reply(pkt, orderno=f"A{n}", exectype="4", networkid=f"N{n}", orinetworkid=f"N{n}", befsqty=7,
                          leavesqty=0, shift=shift),
                srv.answer(seq, "E000001", "拒絕 宏碁", shift=shift),
            ]
    frames.append(srv.frame("777", "AAAAA0001", ["a", "b"]))
    return frames


def trading_setup(svc):
    """The settings of two accounts and a connection that swallows what the
    service writes; the first connected frame gives the prefix."""
    accounts = {a: types.SimpleNamespace(actno=a, company="F002000", alloworder=a == ACCOUNT)
                for a in (ACCOUNT, OTHER)}
    svc._usersettings = types.SimpleNamespace(accounts=accounts, userid="u")
    svc._gavrel = types.SimpleNamespace(socket=types.SimpleNamespace(sendall=lambda frame: None))
    svc._gavrel_on_message(report_corpus()[0])


def good_report():
    srv = TradingServer.__new__(TradingServer)
    srv.shift, srv._tradeseq, srv._lock = True, 10 ** 6, threading.Lock()
    return srv.reply(_packet("QQQQQ0001"), orderno="CHECK", exectype="0", networkid="NCHECK", leavesqty=1), 1


def report_feeder():
    return HandlerFeeder("korvane.trade.morpex", "Morpex", ("on_reply", "on_match"), setup=trading_setup,
                         good=good_report)


def foreign_report_corpus():
    from sim.trading import SEND210, ForeignTradingServer
    srv = ForeignTradingServer.__new__(ForeignTradingServer)   # only its frame builders: no sockets
    srv.shift, srv._tradeseq, srv._lock = True, 0, threading.Lock()
    frames = [build_frame(0x02, fields={"seq": "AAAAA", "returnCode": "0000000", "encode": "0"})]
    for shift in (True, False):
        for n, seq in enumerate(("AAAAA0001 ", "AAAAA0002 ", "ZZZZZ0001 ")):
            pkt = {k: "" for k in SEND210}
            pkt.update(productkind="1", brokerid="F002000", investoracno=(ACCOUNT, OTHER, ACCOUNT)[n],
                       exchange="CME", symbol="NQ", maturitymonthyear="202509", side1="B", bs="B",
                       ordertype="L", price="21857.25", orderqty="10", ordercondition="R", opencloseflag="0",
                       note="n", seq=seq)
            frames += [
                srv.reply(pkt, orderno=f"F{n}", exectype="0", networkid=f"N{n}", befsqty=0, leavesqty=10,
                          shift=shift),
                srv.match(pkt, orderno=f"F{n}", exectype="1", matchqty=3, leavesqty=7, cumqty=3, execid=f"X{n}",
                          matchprice="21857.5", networkid=f"N{n}", shift=shift),
                srv.reply(pkt, orderno=f"F{n}", exectype="4", networkid=f"N{n}", befsqty=7, leavesqty=0,
                          shift=shift),
                srv.answer(seq, "E000001", "拒絕 宏碁", shift=shift),
            ]
    return frames


def good_foreign_report():
    from sim.trading import ForeignTradingServer
    srv = ForeignTradingServer.__new__(ForeignTradingServer)
    srv.shift, srv._tradeseq, srv._lock = True, 10 ** 6, threading.Lock()
    return srv.reply(seq="QQQQQ0001 ", investoracno=ACCOUNT, orderno="CHECK", exectype="0", networkid="NCHECK",
                     orderqty=1, leavesqty=1), 1


def foreign_report_feeder():
    return HandlerFeeder("korvane.trade.nuvart", "Nuvart", ("on_reply", "on_match"), setup=trading_setup,
                         good=good_foreign_report)


# ---------------------------------------------------------------- order kits

R310 = ["tradeseq", "networkid", "exectype", "ordertime", "orderno", "productkind", "brokerid", "investoracno",
        "subact", "exchange", "symbol", "maturitymonthyear", "putorcall", "strikeprice", "side1", "symbol2",
        "maturitymonthyear2", "putorcall2", "strikeprice2", "side2", "bs", "ordertype", "price", "stopprice",
        "orderqty", "ordercondition", "opencloseflag", "befsqty", "leavesqty", "cumqty", "statuscode",
        "orderstatus", "ae", "odrsrc", "odrmedia", "order_src", "tradedate", "pricebase", "note", "op", "aeflag",
        "loginid"]
R311 = ["tradeseq", "networkid", "exectype", "matchtime", "orderno", "productkind", "brokerid", "investoracno",
        "subact", "exchange", "symbol", "maturitymonthyear", "putorcall", "strikeprice", "side1", "symbol2",
        "maturitymonthyear2", "putorcall2", "strikeprice2", "side2", "bs", "opencloseflag", "matchprice",
        "matchqty", "befsqty", "leavesqty", "cumqty", "ae", "exectranstype", "execid", "ordexecid", "tradedate",
        "pricebase"]
KIT_VALUES = {
    "exectype": ["0", "1", "2", "4", "5", "m", "M", "8", "9", "", "F"],
    "orderno": ["A1", "A2", "A3", "", " A1 "],
    "networkid": ["N1", "N2", "N3", ""], "orinetworkid": ["N1", "N2", "N3", ""],
    "ordercondition": ["R", "I", "F", ""], "execid": ["X1", "X2", "X3", ""], "ordexecid": ["X1", ""],
    "statuscode": ["0000", "9948", "", "E001"], "oriseq": ["ABCDE0001 ", "ABCDE0002", "ABCDE0003", ""],
    "investoracno": [ACCOUNT, OTHER, ""], "productkind": ["1", "2", "3", "4", ""], "pricebase": ["0", "2", "-1"],
}
KIT_NUMBERS = {"orderqty", "befsqty", "leavesqty", "cumqty", "matchqty", "matchqty1", "matchqty2", "price",
               "stopprice", "matchprice", "matchprice1", "matchprice2"}
KIT_SEQS = ["ABCDE0001", "ABCDE0001 ", "ABCDE0002", "ABCDE0003", "ABCDE0004", "", " ", "ZZZZZ0001"]


def kit_field(rng, name):
    if rng.random() < 0.08:
        return random_text(rng)
    if name in KIT_VALUES:
        return rng.choice(KIT_VALUES[name])
    if name in KIT_NUMBERS:
        return str(rng.choice((0, 1, 2, 3, 5, 7, 10, 10, -1, 2 ** 31, 10 ** 20)))
    return rng.choice(("", "TXFA6", "B", "S", "L", "M", "0", "CL"))


def kit_report(rng, names):
    fields = [kit_field(rng, n) for n in names]
    roll = rng.random()
    if roll < 0.03:
        del fields[rng.randrange(len(fields)):]
    elif roll < 0.06:
        fields.extend(random_text(rng) for _ in range(rng.randrange(1, 4)))
    return fields


class KitFeeder:
    """A sequence of order sends and reports into one side of the order kit:
    a new engine per input, every step at random.  A report that does not
    make a record, or that the rules refuse, raises to the caller, which the
    report channel reports; only a fault of the process fails here."""

    def __init__(self, module, cls, reports, packet, legs=False):
        import importlib
        self.cls = getattr(importlib.import_module(module), cls)
        self.reports = reports      # [(record class name, field names, method)]
        self.packet = packet
        self.legs = legs
        self.steps = self.raised = 0

    def make(self, rng):
        return rng.getstate()

    def feed(self, state):
        rng = random.Random()
        rng.setstate(state)
        engine = self.cls()
        engine.set_beginseq("ABCDE")
        for _ in range(rng.randrange(1, 24)):
            self.steps += 1
            try:
                if rng.random() < 0.3:
                    packet = getattr(self.cls, self.packet)()
                    packet.exectype = rng.choice(("0", "0", "4", "5", "m", "M", "8", ""))
                    packet.orderno = rng.choice(KIT_VALUES["orderno"])
                    packet.orderqty = rng.choice((10, 1, 0, "3", "x", -1))
                    packet.price = rng.choice((21730, "21730.5", "", 1e308))
                    packet.ordercondition = rng.choice(KIT_VALUES["ordercondition"])
                    if self.legs:
                        packet.symbol2 = rng.choice(("", "CL"))
                    engine.order_send(packet)
                elif rng.random() < 0.1:
                    engine.parse_error(rng.choice(("E000001", "", "9")), random_text(rng), rng.choice(KIT_SEQS))
                else:
                    record, names, method = rng.choice(self.reports)
                    report = getattr(self.cls, record)(kit_report(rng, names))
                    getattr(engine, method)(report, rng.choice(KIT_SEQS))
            except Exception:
                self.raised += 1

    def close(self):
        pass


# ---------------------------------------------------------------- HTTP replies

MARGIN = [{"total_count": "1", "current_count": "1", "company": "F002000", "actno": ACCOUNT, "currency": "TWD",
           "exrate": "1.0", "ctdab": "125000.5", "update_date": "20260105"}]
POSITIONS = [{"total_count": "1", "current_count": "1", "actno": ACCOUNT, "product": "TXF", "month": "202601",
              "strike_price": "0", "ot_qty_b": "1", "floating_pnl": "-200.0", "productid": "TXFA6"}]
NET = [{"TAG0": ACCOUNT, "TAG1": "", "TAG2": "00", "TAG3": "ok"}]
BARS = [{"productId": "TXFA6", "productkind": "1", "date": "20260105", "time": "090000", "open": 1.0,
         "high": "2", "low": 0.5, "close": 1.5, "volume": 3}] * 3
COMBINE_ARGS = ("3", ACCOUNT, "TXO", "202501", "21000", "C", "B", 1, "TXO", 202501, 21000.5, "P", "S", "2")


def envelope(function):
    def wrap(data):
        head = {"TIME": "090000000", "FUNCTION": function, "SYSTEMCODE": "API", "RETURNCODE": "0"}
        return b'{"ROOT": {"HEAD": ' + json.dumps(head).encode() + b', "BODY": {"DATA": ' + data + b"}}}"
    return wrap


def bars_wrap(data):
    return b'{"success": true, "message": "", "data": ' + data + b"}"


def plain(data):
    return data


class Session(FacadeServers):
    """A real facade logged in to the loopback broker (web API, account
    desk, domestic trading and quotes), shared by the HTTP targets.  Each
    target installs one route that answers the body of the input at hand."""

    _one = None

    @classmethod
    def get(cls):
        if cls._one is None:
            cls._one = cls()
        return cls._one

    def __init__(self):
        import tempfile

        import korvane.korvane as kv
        for var in ("http_proxy", "https_proxy", "all_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY"):
            os.environ.pop(var, None)
        self.folder = tempfile.TemporaryDirectory(prefix="korvane-fuzz-")
        os.chdir(self.folder.name)
        super().__init__(connected="FUZZA")
        self.errors = _Counter()
        self.k = kv.Korvane()
        self.k.on_error = self.errors
        r = self.k.login(self.web.url, "A123456789", "pw", "", "")
        if not r.ok:
            raise RuntimeError(f"the fuzz session could not log in: {r.error}")
        for svc in (self.k.morpex, self.k.lumaro, self.k.sevrin, self.k.pexolm, self.k.rindal):
            svc.on_error = self.errors
        self.body = b"[]"

    def answer(self, req):
        from sim.http import Reply
        return Reply(200, self.body, content_type="application/json; charset=utf-8")

    def route(self, path, method="POST"):
        self.web.route(path, self.answer, method=method)

    def close(self):
        self.k.logout()
        super().close()
        os.chdir(HERE)
        self.folder.cleanup()


class HttpFeeder:
    """Reply bodies from the loopback web server into one request of the
    logged-in facade.  A reply that cannot be read is an answer with ok
    false or a report; nothing may raise into the script."""

    def __init__(self, install, calls):
        self.session = Session.get()
        install(self.session)
        self.calls = calls

    def feed(self, body):
        self.session.body = body
        for call in self.calls:
            call(self.session.k)

    def close(self):
        from sim.webapi import serve_reports, serve_webapi
        serve_webapi(self.session.web, self.session.settings)
        serve_reports(self.session.web, [], [])


def _tables(session):
    from sim.webapi import BASE
    for path in ("/X42", "/hulvor", "/exchange"):
        session.route(BASE + path)


def _queries(session):
    from sim.webapi import BASE
    for path in ("/X41MF", "/X41M", "/garnex", "/Q01", "/DOrderReply", "/DMatchReply"):
        session.route(BASE + path)


def _desk(session):
    session.route("/WS_GetJson")


def _bars(session):
    session.route("/Bar", method="GET")
    session.route("/Bar_fmarket", method="GET")


def _query_calls():
    import datetime
    start = datetime.datetime(2026, 1, 5)
    return {
        "tables": [lambda k: k._ini_products()],
        "queries": [lambda k: k.get_domestic_contracts("TXF", "F"), lambda k: k.get_domestic_contracts("TXO", "O"),
                    lambda k: k.get_foreign_contracts("CME", "ES", "F"), lambda k: k.get_domestic_product_info("TXF"),
                    lambda k: k.morpex.query_reply(ACCOUNT, 0, "", "", "", "", "Y"),
                    lambda k: k.morpex.query_match(ACCOUNT, 0, "", "", "", "")],
        "desk": [lambda k: k.pexolm.get_margin(ACCOUNT, "TWD"), lambda k: k.pexolm.get_position(ACCOUNT),
                 lambda k: k.pexolm.get_unliquidation(ACCOUNT), lambda k: k.pexolm.get_combine(*COMBINE_ARGS),
                 lambda k: k.pexolm.get_net(ACCOUNT), lambda k: k.rindal.get_margin(ACCOUNT),
                 lambda k: k.rindal.get_position(ACCOUNT, "g1", "t9"),
                 lambda k: k.rindal.get_unliquidation(actno=ACCOUNT)],
        "bars": [lambda k: k.lumaro.get_history_bardata("D", start, start, "1", "TXFA6", "5"),
                 lambda k: k.sevrin.get_history_bardata("D", start, start, "1", "CME", "NQ", "202509", "F", "",
                                                        "5")],
    }


def http_seeds():
    from sim.webapi import (DOMESTIC_PRODUCTS, EXCHANGES, FOREIGN_CONTRACTS, FUTURES_CONTRACTS,
                            PRODUCT_INFO, FOREIGN_PRODUCTS)
    orders = [dict({k: "" for k in ("brokerid investoracno networkid ordertime orderno subact productkind productid "
                                    "bs ordertype price orderqty nomatchqty matchqty delqty ordercondition "
                                    "opencloseflag ae odrsrc odrmedia order_src tradedate note aeflag loginid mdate "
                                    "orderstatus statuscode seq rawstatus").split()},
                   investoracno=ACCOUNT, orderno="A1", price="21730.0000", orderqty="1", nomatchqty="1")]
    return {
        "tables": ([(DOMESTIC_PRODUCTS, plain), (FOREIGN_PRODUCTS, plain), (EXCHANGES, plain)]),
        "queries": [(FUTURES_CONTRACTS, plain), (FOREIGN_CONTRACTS, plain), (PRODUCT_INFO, plain), (orders, plain)],
        "desk": [(MARGIN, envelope("107")), (POSITIONS, envelope("103")), (NET, envelope("120")),
                 (MARGIN, envelope("009")), (POSITIONS, envelope("002"))],
        "bars": [(BARS, bars_wrap)],
    }


# ---------------------------------------------------------------- the table

@dataclass
class Target:
    name: str
    make_corpus: object     # () -> list of seeds
    make_input: object      # (rng, corpus) -> one input
    make_feeder: object     # () -> feeder with feed(input), close() and maybe check()
    ci: int                 # inputs in CI
    full: int               # inputs with --full


def _http_target(name, install, ci, full):
    return Target(f"http-{name}", lambda: http_seeds()[name],
                  lambda rng, corpus: json_input(rng, *rng.choice(corpus)),
                  lambda: HttpFeeder(install, _query_calls()[name]), ci, full)


def _kit_target(name, module, cls, reports, packet, legs, ci, full):
    feeder = {}

    def make_feeder():
        feeder["it"] = KitFeeder(module, cls, reports, packet, legs)
        return feeder["it"]
    return Target(name, lambda: [None], lambda rng, corpus: rng.getstate(), make_feeder, ci, full)


TARGETS = [
    Target("cutter", quote_realtime_corpus, stream_input, CutterFeeder, 50000, 300000),
    Target("receive", quote_realtime_corpus, stream_input, ReceiveFeeder, 600, 10000),
    Target("quote-realtime", quote_realtime_corpus, frame_input, quote_feeder, 60000, 300000),
    Target("quote-answers", quote_answer_corpus, frame_input, quote_feeder, 30000, 150000),
    Target("quote-replaced", quote_realtime_corpus, frame_input, quote_feeder_replaced, 10000, 100000),
    Target("securities", securities_corpus, frame_input, securities_feeder, 30000, 300000),
    Target("reports", report_corpus, frame_input, report_feeder, 50000, 300000),
    Target("fquote-realtime", foreign_realtime_corpus, frame_input, foreign_quote_feeder, 30000, 300000),
    Target("fquote-answers", foreign_answer_corpus, frame_input, foreign_quote_feeder, 20000, 150000),
    Target("fquote-query", foreign_query_corpus, query_input(2), foreign_query_feeder, 3500, 50000),
    Target("securities-query", securities_query_corpus, query_input(2), securities_query_feeder, 2000, 30000),
    Target("freports", foreign_report_corpus, frame_input, foreign_report_feeder, 30000, 300000),
    _kit_target("kit-domestic", "korvane.trade.brisen", "Brisen",
                [("Response300", list(R300), "parse_reply"), ("Response301", list(R301), "parse_match")],
                "Send200", False, 10000, 100000),
    _kit_target("kit-foreign", "korvane.trade.ostrim", "Ostrim",
                [("Response310", R310, "parse_reply"), ("Response311", R311, "parse_match")],
                "Send210", True, 10000, 100000),
    _http_target("tables", _tables, 1500, 20000),
    _http_target("queries", _queries, 1000, 15000),
    _http_target("desk", _desk, 600, 10000),
    _http_target("bars", _bars, 2000, 30000),
]


def run_target(t, args):
    corpus = t.make_corpus()
    count = args.count if args.count is not None else (t.full if args.full else t.ci)
    feeder = t.make_feeder()
    began = time.monotonic()
    index = args.start
    try:
        for index in range(args.start, args.start + count):
            rng = random.Random(f"{args.seed}:{t.name}:{index}")
            data = t.make_input(rng, corpus)
            if args.verbose:
                print(f"  {t.name} #{index}: {data!r}"[:2000], flush=True)
            feeder.feed(data)
            if hasattr(feeder, "check") and index % 500 == 499:
                feeder.check()
        if hasattr(feeder, "check"):
            feeder.check()
    except BaseException:
        print(f"fuzz: {t.name} failed at input #{index} (seed {args.seed}); again with:\n"
              f"  {sys.executable} {sys.argv[0]} --seed {args.seed} --only {t.name} --start {index} --count 1 -v",
              file=sys.stderr, flush=True)
        raise
    finally:
        feeder.close()
    took = time.monotonic() - began
    extra = ""
    if isinstance(feeder, KitFeeder):
        extra = f", {feeder.steps} steps"
    elif isinstance(feeder, QueryFeeder):
        extra = (f" ({feeder.answered} answered, {feeder.no_data} no data, {feeder.timed_out} timed out, "
                 f"{feeder.refused} closed)")
    print(f"fuzz: {t.name:15} {count:8} inputs{extra} in {took:6.1f} s", flush=True)
    return count


def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--seed", type=int, default=DEFAULT_SEED)
    p.add_argument("--full", action="store_true", help="the larger counts, for a run by hand")
    p.add_argument("--count", type=int, help="inputs per target (instead of the table's)")
    p.add_argument("--start", type=int, default=0, help="the index of the first input")
    p.add_argument("--only", action="append", help="this target only (repeatable)")
    p.add_argument("--list", action="store_true", help="list the targets and their counts")
    p.add_argument("--hang", type=float, default=600, help="seconds one target may take before its stacks are "
                   "dumped and the run ends")
    p.add_argument("-v", "--verbose", action="store_true", help="print every input")
    args = p.parse_args(argv)
    if args.list:
        for t in TARGETS:
            print(f"{t.name:15} ci {t.ci:8}  full {t.full:8}")
        return 0
    chosen = [t for t in TARGETS if not args.only or t.name in args.only]
    unknown = set(args.only or ()) - {t.name for t in TARGETS}
    if unknown:
        p.error(f"no target {sorted(unknown)}; --list shows them")
    total = 0
    began = time.monotonic()
    try:
        for t in chosen:
            faulthandler.dump_traceback_later(args.hang, exit=True)
            total += run_target(t, args)
            faulthandler.cancel_dump_traceback_later()
    finally:
        if Session._one is not None:
            Session._one.close()
    print(f"fuzz: {total} inputs over {len(chosen)} targets in {time.monotonic() - began:.1f} s (seed {args.seed})")
    return 0


if __name__ == "__main__":
    sys.exit(main())
