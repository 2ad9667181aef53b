"""Market data from the wire to the script's callback, for the domestic quote
service `Lumaro`, against a plain-Python decoder of the same messages with
plain data-class records, in the same run.

1. Decoder alone: the same pool of real-time frames (10 packages each: trades
   and five-level books, prices varied) handed to the service's message
   handler and to the plain-Python handler; both callbacks set, then only the
   trade callback, then both with the plain records reading their numbers
   through the library's `Common`.  Interleaved rounds: the median of the
   rounds' ratios against its target, and the ratio of the best rounds.
2. End to end: a sender process pushes the frames over 127.0.0.1 as fast as
   it can, to a started `Lumaro` (its own client) and to a plain-Python
   client (socket, reader thread, frame cutting, the plain handler).
3. Latency: the sender paces 10,000 frames/s and stamps each frame's first
   trade with its monotonic clock; the callback takes the difference.  Once
   with the main thread idle, once with another Python thread busy; rounds
   interleaved, the median of the rounds beside the targets.  "quarters"
   compares the first and last quarter of a run: a queue that grows shows
   there.

    PYTHONPATH=build/dev-<tag>/pkg python3.12 bench/bench_lumaro.py [--frames N] [--rounds R]
"""

import argparse
import multiprocessing
import random
import select
import socket
import statistics
import struct
import sys
import threading
import time
import types

import korvane.quote.lumaro as lumaro
from plain_quote import PlainCommon, records

HEADER = 50


# ---------------------------------------------------------------- frames

def build_frame(head, body):
    header = bytes([head]) + b"0" * 9 + b" " * 38 + struct.pack(">H", len(body))
    return header + body + b"\n"


def pool(n, seed=7, stamp=False):
    rng = random.Random(seed)
    frames = []
    for i in range(n):
        packages = []
        for p in range(10):
            pid = rng.choice(["TXFA4", "MXFA4", "TXO17200L4", "TEFA4"])
            price = 17000 + rng.randrange(400) + rng.choice([0, 0.5])
            if p % 2 == 0:
                t = "STAMP" if stamp and p == 0 else f"09{rng.randrange(60):02d}{rng.randrange(60):02d}123"
                packages.append("21" + "@".join([pid, t, str(price), str(rng.randrange(1, 20)),
                                                 str(rng.randrange(1000, 90000)), str(rng.randrange(900)),
                                                 str(rng.randrange(900)), "090000120"]))
            else:
                book = []
                for lvl in range(10):
                    book += [str(price + (lvl if lvl >= 5 else -lvl - 1)), str(rng.randrange(1, 99))]
                packages.append("22" + "@".join([pid] + book))
        frames.append(("0000|" + "|".join(packages)).encode())
    return frames


# ---------------------------------------------------------------- plain Python
#
# Plain throughout, the number readers included (plain_quote.py).  (With the
# same records reading through the library's own Common, as bench_records.py
# times them, the baseline is faster, and the ratios below shrink
# accordingly: run with --library-common to see them.)

LIBRARY_COMMON = False   # the plain records read numbers through the library's Common

DTickDataTrade, DTickDataBidOffer = records(PlainCommon)


BOOK = ["bp1", "bp2", "bp3", "bp4", "bp5", "bq1", "bq2", "bq3", "bq4", "bq5",
        "sp1", "sp2", "sp3", "sp4", "sp5", "sq1", "sq2", "sq3", "sq4", "sq5"]


I020_HEAD, I080_HEAD = {"21", "51"}, {"22", "52"}


class PlainLumaro:
    """The message handler of the same messages, written plainly (trades and books)."""

    def __init__(self, records=None):
        # The record classes: the module's (plain readers, or the library's
        # Common with --library-common), or the pair given.
        self.records = records
        self.on_tick_data_trade = None
        self.on_tick_data_bid_offer = None
        self.on_error = None

    def on_message(self, message):
        try:
            head = message[0]
            body = message[HEADER:].decode("utf-8")
            if body.endswith("\n"):
                body = body[:-1]
            if head != 0x23:
                return
            trade_cls, book_cls = self.records or (DTickDataTrade, DTickDataBidOffer)
            packages = body.split("|")
            for package in packages[1:]:
                try:
                    fmt = package[:4] if package[:1] == "X" else package[:2]
                    detail = package[len(fmt):]
                    if not detail:
                        continue
                    if fmt in I020_HEAD or fmt == "X020":
                        if self.on_tick_data_trade is not None:
                            self.on_tick_data_trade(trade_cls(detail.split("@")))
                    elif fmt in I080_HEAD or fmt == "X080":
                        if self.on_tick_data_bid_offer is not None:
                            self.on_tick_data_bid_offer(book_cls(detail.split("@")))
                except Exception as exc:
                    if self.on_error:
                        self.on_error("gavrel_on_message -Exception " + str(exc))
        except Exception as exc:
            if self.on_error:
                self.on_error("gavrel_on_message -Exception " + str(exc))


class NoLog:
    def __init__(self, *a, **k):
        pass

    def log(self, line):
        pass

    def close(self):
        pass


def service():
    svc = lumaro.Lumaro()
    svc.logger = NoLog()
    return svc


# ---------------------------------------------------------------- 1. decoder

def interleaved(handlers, raw, rounds):
    """Each (name, handler) fed every frame of `raw` in turn, `rounds` times,
    interleaved; the best seconds of each name."""
    return {name: min(times) for name, times in timed_rounds(handlers, raw, rounds).items()}


def timed_rounds(handlers, raw, rounds):
    """Each (name, handler) fed every frame of `raw` in turn, `rounds` times,
    interleaved; the seconds of every round, per name."""
    times = {name: [] for name, _ in handlers}
    for _ in range(rounds):
        for name, handler in handlers:
            t0 = time.perf_counter()
            for f in raw:
                handler(f)
            times[name].append(time.perf_counter() - t0)
    return times


def ratios(times, ours="korvane", theirs="python"):
    """The median of the rounds' ratios (each round's twin over ours, timed
    at one moment) and the ratio of the best rounds."""
    per_round = sorted(p / k for k, p in zip(times[ours], times[theirs]))
    return statistics.median(per_round), min(times[theirs]) / min(times[ours])


def verdict(median, best, target):
    """The figures beside the target: met when the median reaches it."""
    return "median %.2fx, best %.2fx (target >= %.1fx: %s)" % (
        median, best, target, "met" if median >= target else "NOT MET")


def decoder(frames, rounds):
    """The handler against its plain twin: with pure-Python number readers
    (both callbacks, then the trade callback only), and with the twin's
    records reading numbers through the library's `Common`."""
    from korvane.core.common import Common

    raw = [build_frame(0x23, b) for b in frames]
    counted = [0]

    def count(rec):
        counted[0] += 1

    svc = service()
    print("1. decoder: %d frames of 10 packages, %d interleaved rounds" % (len(raw), rounds))
    met = True
    for title, both, readers, target in (("both callbacks set", True, PlainCommon, 4.0),
                                         ("trade callback only", False, PlainCommon, 3.6),
                                         ("both, twin via Common", True, Common, 2.5)):
        plain = PlainLumaro(records(readers))
        for h in (svc, plain):
            h.on_tick_data_trade = count
            h.on_tick_data_bid_offer = count if both else None
        times = timed_rounds((("korvane", svc._gavrel_on_message), ("python", plain.on_message)), raw, rounds)
        n = len(raw)
        k, p = statistics.median(times["korvane"]), statistics.median(times["python"])
        median, best = ratios(times)
        met = met and median >= target
        print("   %-22s korvane %6.2f us/frame | python %6.2f us/frame | %s"
              % (title, k / n * 1e6, p / n * 1e6, verdict(median, best, target)))
    print("   decoder targets: %s" % ("all met" if met else "a target was missed"))


# ---------------------------------------------------------------- sender process

def sender(port_q, cmd_q, done_q, frames, stamp_pool):
    lst = socket.socket()
    lst.bind(("127.0.0.1", 0))
    lst.listen(1)
    port_q.put(lst.getsockname()[1])
    while True:
        cmd = cmd_q.get()
        if cmd is None:
            return
        kind, arg = cmd
        conn, _ = lst.accept()
        conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        stop = threading.Event()

        def drain():
            # The socket stays blocking: a slow receiver holds the sender back.
            while not stop.is_set():
                try:
                    if not select.select([conn], [], [], 0.2)[0]:
                        continue
                    if not conn.recv(65536):
                        return
                except OSError:
                    return

        threading.Thread(target=drain, daemon=True).start()
        time.sleep(0.3)
        try:
            push(conn, kind, arg, frames, stamp_pool)
        except OSError:
            pass          # the receiver went away early; it reports what it saw
        done_q.get()      # the receiver has seen everything
        stop.set()
        conn.close()


def push(conn, kind, arg, frames, stamp_pool):
    if kind == "blast":
        blob = b"".join(build_frame(0x23, b) for b in frames)
        for _ in range(arg):
            conn.sendall(blob)
    else:   # paced: arg frames at 10,000 frames/s, stamped
        period = 1e-4
        start = time.monotonic()
        for i in range(arg):
            body = stamp_pool[i % len(stamp_pool)].replace(b"STAMP", str(time.monotonic_ns()).encode())
            conn.sendall(build_frame(0x23, body))
            nxt = start + (i + 1) * period
            while time.monotonic() < nxt:
                pass


class PlainClient:
    def __init__(self, port, handler):
        self.sock = socket.create_connection(("127.0.0.1", port))
        self.handler = handler
        self.sock.sendall(build_frame(0x01, b""))
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        buf = b""
        while True:
            try:
                data = self.sock.recv(262144)
            except OSError:
                return
            if not data:
                return
            buf += data
            pos = 0
            while len(buf) - pos >= HEADER + 1:
                n = (buf[pos + 48] << 8) | buf[pos + 49]
                end = pos + HEADER + n + 1
                if end > len(buf):
                    break
                self.handler(buf[pos:end])
                pos = end
            buf = buf[pos:]

    def close(self):
        self.sock.close()


def started_service(port):
    lumaro.BackgroundLogger = NoLog
    svc = lumaro.Lumaro()
    svc._usersettings = types.SimpleNamespace(
        userid="bench", intervalSeconds=60, auth_lumaro=True, lumaro_default_serverip="127.0.0.1",
        lumaro_default_serverport=port, lumaro_server_list={}, lumrao_max_reg_counts=10,
        technical_analysis_ip="http://127.0.0.1:9", technical_analysis_token="")
    return svc


def run_client(which, port, cmd_q, done_q, cmd, expect, on_trade, on_book):
    """Runs one client against the sender; returns the seconds from the first
    callback to the last, or None when not every callback came.  The records
    are counted, not kept (keeping them would make the collector's passes
    part of the figures)."""
    done = threading.Event()
    count = [0]
    stamps = [0.0, 0.0]

    def counting(fn):
        def cb(rec):
            if fn is not None:
                fn(rec)
            if not count[0]:
                stamps[0] = time.perf_counter()
            count[0] += 1
            if count[0] >= expect:
                stamps[1] = time.perf_counter()
                done.set()
        return cb

    cmd_q.put(cmd)
    if which == "korvane":
        svc = started_service(port)
        svc.on_tick_data_trade = counting(on_trade)
        svc.on_tick_data_bid_offer = counting(on_book)
        connected = threading.Event()
        svc.on_connected = connected.set
        svc.start()
        connected.wait(5)
        closer = svc.close
    else:
        plain = PlainLumaro()
        plain.on_tick_data_trade = counting(on_trade)
        plain.on_tick_data_bid_offer = counting(on_book)
        client = PlainClient(port, plain.on_message)
        closer = client.close
    ok = done.wait(120)      # the main thread stays idle
    done_q.put(1)
    closer()
    if not ok:
        print("   %s: only %d of %d callbacks" % (which, count[0], expect))
        return None
    return stamps[1] - stamps[0]


def end_to_end(frames, port, cmd_q, done_q, repeats):
    print("2. end to end over 127.0.0.1: %d frames of 10 packages, both callbacks" % (len(frames) * repeats))
    n = len(frames) * repeats
    res = {}
    for which in ("korvane", "python"):
        dt = run_client(which, port, cmd_q, done_q, ("blast", repeats), n * 10, None, None)
        res[which] = dt
        if dt:
            print("   %-8s %9.0f frames/s  %6.2f us/frame" % (which, n / dt, dt / n * 1e6))
    if res["python"] and res["korvane"]:
        print("   ratio %.2fx (target >= 3x)" % (res["python"] / res["korvane"]))


# Targets, microseconds: idle, p99; with another Python thread busy, p50 and
# p99, and no backlog growth (the last quarter of a run no later than the
# first quarter, give or take BACKLOG_SLACK).
IDLE_P99 = 100
BUSY_P50, BUSY_P99 = 8000, 15000
BACKLOG_SLACK = 2000


def figures(lat):
    """p50, p99, max and the p50 of the first and of the last quarter of the
    run, microseconds; None when nothing came."""
    if not lat:
        return None
    s = sorted(lat)
    q = max(1, len(lat) // 4)
    first, last = sorted(lat[:q]), sorted(lat[-q:])
    return {"p50": s[len(s) // 2] / 1e3, "p99": s[int(len(s) * 0.99)] / 1e3, "max": s[-1] / 1e3,
            "first": first[len(first) // 2] / 1e3, "last": last[len(last) // 2] / 1e3}


def median(values):
    v = sorted(values)
    return v[len(v) // 2] if len(v) % 2 else (v[len(v) // 2 - 1] + v[len(v) // 2]) / 2


def met(ok):
    return "met" if ok else "NOT met"


def latency(port, cmd_q, done_q, stamp_pool, count, busy, rounds=5):
    """`rounds` interleaved rounds (korvane, then python) of `count` paced
    frames; prints each round and the median of the rounds with the targets."""
    lat = []

    def on_trade(rec):
        t = rec.infotime
        if t.isdigit() and len(t) > 12:
            lat.append(time.monotonic_ns() - int(t))

    stop = threading.Event()

    def spin():
        x = 0
        while not stop.is_set():
            x += 1

    if busy:
        threading.Thread(target=spin, daemon=True).start()
    label = "busy thread" if busy else "idle main  "
    runs = {"korvane": [], "python": []}
    for r in range(rounds):
        for which in ("korvane", "python"):
            lat.clear()
            run_client(which, port, cmd_q, done_q, ("paced", count), count * 10, on_trade, None)
            f = figures(list(lat))
            if f:
                runs[which].append(f)
                print("   round %d %-8s %s  p50 %9.1f us  p99 %9.1f us  max %9.1f us  "
                      "quarters %9.1f -> %9.1f us  (%d samples)"
                      % (r + 1, which, label, f["p50"], f["p99"], f["max"], f["first"], f["last"], len(lat)))
    stop.set()
    out = {}
    for which, fs in runs.items():
        if not fs:
            continue
        m = {k: median([f[k] for f in fs]) for k in fs[0]}
        out[which] = m
        line = ("   median of %d %-8s %s  p50 %9.1f us  p99 %9.1f us  max %9.1f us  quarters %9.1f -> %9.1f us"
                % (len(fs), which, label, m["p50"], m["p99"], m["max"], m["first"], m["last"]))
        if which == "korvane":
            if busy:
                grew = m["last"] - m["first"]
                line += ("\n      targets: p50 <= %d us %s, p99 <= %d us %s, no backlog growth "
                         "(last quarter %+.1f us vs first, slack %d us) %s"
                         % (BUSY_P50, met(m["p50"] <= BUSY_P50), BUSY_P99, met(m["p99"] <= BUSY_P99),
                            grew, BACKLOG_SLACK, met(grew <= BACKLOG_SLACK)))
            else:
                line += "\n      target: p99 < %d us %s" % (IDLE_P99, met(m["p99"] < IDLE_P99))
        print(line)
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--frames", type=int, default=2000)
    ap.add_argument("--rounds", type=int, default=9)
    ap.add_argument("--repeats", type=int, default=10)
    ap.add_argument("--paced", type=int, default=20000)
    ap.add_argument("--library-common", action="store_true",
                    help="plain records that read numbers through korvane's Common (bench_records.py)")
    ap.add_argument("--latency-only", action="store_true", help="only part 3, in a process that ran nothing else")
    args = ap.parse_args()
    if args.library_common:
        global DTickDataTrade, DTickDataBidOffer, LIBRARY_COMMON
        from korvane.core.common import Common
        DTickDataTrade, DTickDataBidOffer = records(Common)
        LIBRARY_COMMON = True
    frames = pool(args.frames)
    if not args.latency_only:
        decoder(frames, args.rounds)

    ctx = multiprocessing.get_context("spawn")
    port_q, cmd_q, done_q = ctx.Queue(), ctx.Queue(), ctx.Queue()
    stamp_pool = pool(200, seed=9, stamp=True)
    proc = ctx.Process(target=sender, args=(port_q, cmd_q, done_q, frames, stamp_pool), daemon=True)
    proc.start()
    port = port_q.get(timeout=30)
    try:
        if not args.latency_only:
            end_to_end(frames, port, cmd_q, done_q, args.repeats)
        print("3. latency, sender stamp to trade callback, 10,000 frames/s, %d rounds "
              "(targets: idle p99 < %d us; busy thread p50 <= %d us, p99 <= %d us, no backlog growth)"
              % (args.rounds, IDLE_P99, BUSY_P50, BUSY_P99))
        latency(port, cmd_q, done_q, stamp_pool, args.paced, busy=False, rounds=args.rounds)
        latency(port, cmd_q, done_q, stamp_pool, args.paced, busy=True, rounds=args.rounds)
    finally:
        cmd_q.put(None)
        proc.join(10)
        if proc.is_alive():
            proc.terminate()


if __name__ == "__main__":
    main()
