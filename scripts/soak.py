#!/usr/bin/env python3
"""A logged-in script at realistic rates over loopback, for an hour (or
`--minutes N`), printing at intervals what it holds and how quickly its
callbacks are called; it stops by itself.

    python3.12 scripts/soak.py                       # 60 minutes
    python3.12 scripts/soak.py --minutes 10 --every 60
    python3.12 scripts/soak.py --cycles 200          # log-in/log-out cycles only

The loopback broker (tests/sim/world.py) streams quote packages for what
the script subscribed, acknowledges every order at once and fills it later
in parts, and answers the account queries.  The services the soak drives
are rows of SOAKED: what each does after every log-in, what it does on its
own timer, and which server connection the reconnects cut.  Every
`--reconnect` seconds one service's connection is reset by the server;
every `--relogin` seconds the script logs out and in again.

Each line: minutes run; resident size, the C heap in use and the heap's
arenas (MB); descriptors; threads; then per service what it did since the
last line and the latency of its callbacks (p50/p99/max in ms): a quote
package from the server's write to the script's callback, an order from
order() to the callback of its acknowledgement, a query from call to
answer.  Callbacks over 20 ms are counted by what they came after (a
log-in or log-out, a connection reset by the broker, the soak's own line or
a garbage collection: each holds the interpreter, or stops the flow, while
it runs), with the slowest that came after nothing the soak did itself.
"""

import argparse
import ctypes
import gc
import os
import random
import re
import sys
import tempfile
import threading
import time
from dataclasses import dataclass, field

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests"))

from sim.world import World  # noqa: E402

ACCOUNT = "1234567"
ITEMS = ("TXFA6", "MXFA6", "TXFB6", "TXO21000A6")


# ---------------------------------------------------------------- what the process holds

class Mallinfo2(ctypes.Structure):
    _fields_ = [(name, ctypes.c_size_t) for name in
                ("arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks", "uordblks", "fordblks",
                 "keepcost")]


_libc = ctypes.CDLL(None)
_mallinfo2 = getattr(_libc, "mallinfo2", None)
if _mallinfo2 is not None:
    _mallinfo2.restype = Mallinfo2
_malloc_info = getattr(_libc, "malloc_info", None)
if _malloc_info is not None:
    _malloc_info.argtypes = [ctypes.c_int, ctypes.c_void_p]
    _libc.fdopen.restype = ctypes.c_void_p
    _libc.fdopen.argtypes = [ctypes.c_int, ctypes.c_char_p]
    _libc.fclose.argtypes = [ctypes.c_void_p]


def _status(key):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return 0


def holdings():
    """What the process holds now: resident and anonymous resident size,
    C heap in use and its arenas' size (bytes), malloc arenas, descriptors,
    OS threads, blocks the interpreter's allocator holds."""
    out = {"rss": _status("VmRSS") * 1024, "anon": _status("RssAnon") * 1024, "threads": _status("Threads"),
           "fds": len(os.listdir("/proc/self/fd")), "blocks": sys.getallocatedblocks()}
    if _mallinfo2 is not None:
        m = _mallinfo2()
        out["heap"] = m.uordblks + m.hblkhd
        out["arena"] = m.arena + m.hblkhd
    out["arenas"] = malloc_arenas()
    return out


def malloc_arenas():
    """How many malloc arenas the process has (malloc_info's heaps)."""
    if _malloc_info is None:
        return -1
    with tempfile.TemporaryFile() as f:
        stream = _libc.fdopen(os.dup(f.fileno()), b"w")
        _malloc_info(0, stream)
        _libc.fclose(stream)
        f.seek(0)
        return len(re.findall(rb"<heap nr=", f.read()))


def mb(n):
    return f"{n / 1048576:7.1f}"


SLOW_MS = 20.0


class Latency:
    """Callback latencies of one interval as a histogram (10 µs buckets to
    10 ms, 1 ms buckets to 1 s), so that recording one builds no object and
    reading the percentiles sorts nothing: the soak's own bookkeeping must
    not hold the interpreter long enough to show in what it measures.
    Samples over SLOW_MS keep the time they were taken, to be explained."""

    def __init__(self):
        self.counts = [0] * 2000
        self.n = 0
        self.max = 0.0
        self.slow = []              # (ms, perf_counter seconds)

    def add(self, ms, when):
        if ms < 10.0:
            self.counts[int(ms * 100) if ms > 0 else 0] += 1
        else:
            self.counts[min(1999, 990 + int(ms))] += 1
            if ms >= SLOW_MS:
                self.slow.append((ms, when))
        self.n += 1
        if ms > self.max:
            self.max = ms

    def percentile(self, q):
        want, seen = q * self.n, 0
        for i, c in enumerate(self.counts):
            seen += c
            if seen > want:
                return min(self.max, (i + 0.5) / 100 if i < 1000 else i - 990 + 0.5)
        return self.max

    def summary(self):
        if not self.n:
            return "      -"
        return f"{self.percentile(0.5):6.2f}/{self.percentile(0.99):6.2f}/{self.max:7.2f}"


class Events:
    """What the script and the broker did, and when (perf_counter seconds),
    so that a line can say what a latency's maximum came after: a log-in,
    a reset of a connection, the soak's own line, a garbage collection."""

    def __init__(self):
        self.spans = []             # (name, began, ended)
        self.lock = threading.Lock()
        self._gc_began = None
        self.gc_max = 0.0
        gc.callbacks.append(self._gc)

    def _gc(self, phase, info):
        now = time.perf_counter()
        if phase == "start":
            self._gc_began = now
        elif self._gc_began is not None:
            took, self._gc_began = now - self._gc_began, None
            self.gc_max = max(self.gc_max, took)
            if took > 0.005:
                self.add(f"gc{info['generation']}", now - took, now)

    def add(self, name, began, ended=None):
        with self.lock:
            self.spans.append((name, began, began if ended is None else ended))
            del self.spans[:-200]

    def near(self, when, within=0.5):
        """The name of the event that ended last before `when` (or was
        going on then), within `within` seconds; "" when none."""
        with self.lock:
            best = None
            for name, began, ended in self.spans:
                if began - 0.01 <= when <= ended + within:
                    gap = max(0.0, when - ended)
                    if best is None or gap < best[1]:
                        best = (name, gap)
        return "" if best is None else best[0]


def worst(lat, events):
    """What the slow samples came after, and the slowest of those that
    followed nothing the soak itself did (its line, a collection)."""
    if not lat.slow:
        return ""
    causes, own = {}, 0.0
    for ms, when in lat.slow:
        cause = events.near(when)
        causes[cause] = causes.get(cause, 0) + 1
        if cause not in ("the soak's line",) and not cause.startswith("gc"):
            own = max(own, ms)
    said = ", ".join(f"{n} after {c or 'nothing'}" for c, n in sorted(causes.items()))
    return f" [over {SLOW_MS:.0f} ms: {said}; slowest not after the soak's line or a collection {own:.1f} ms]"


# ---------------------------------------------------------------- the services

@dataclass
class Soaked:
    """One service the soak drives."""
    name: str                       # the facade's attribute
    begin: object                   # (soak, service) after every log-in
    act: object = None              # (soak, service) on its timer
    every: float = 0.0              # seconds between acts
    channel: str = ""               # the broker's server whose connections the reconnects cut
    counts: dict = field(default_factory=dict)
    latency: Latency = field(default_factory=Latency)
    due: float = 0.0


def count(row, what, n=1):
    row.counts[what] = row.counts.get(what, 0) + n


def quotes_begin(soak, svc):
    row = soak.row("lumaro")

    svc.on_tick_data_trade = timed(row, "infotime")
    for item in ITEMS:
        svc.subscribe_trade_bid_offer(item)


def orders_begin(soak, svc, name="morpex"):
    row = soak.row(name)

    def on_reply(order):
        # The first report of an order is its acknowledgement; it may come
        # before order() has returned its number.
        now = time.perf_counter()
        seq = str(order.seq).strip()
        with soak.orders_lock:
            if seq in soak.answered:
                return
            soak.answered.add(seq)
            began = soak.sent_at.pop(seq, None)
            if began is None:
                soak.early[seq] = now
                return
        row.latency.add((now - began) * 1e3, now)
        count(row, "acks")

    def on_match(fill):
        count(row, "fills")
    svc.on_reply, svc.on_match = on_reply, on_match


def domestic_order():
    from korvane.trade.ulvada import DOrderObject
    return DOrderObject(actno=ACCOUNT, subactno="", productid="TXFA6", bs=random.choice("BS"), ordertype="L",
                        price="21730", orderqty=str(random.randint(1, 5)), ordercondition="R", opencloseflag="0",
                        morpex="N", note="soak")


def foreign_order():
    from korvane.trade.yorvix import FOrderObject
    return FOrderObject(actno=ACCOUNT, subactno="", exchange="CME", symbol="NQ", maturitymonthyear="202509",
                        putorcall="F", strikeprice="", symbol2="", maturitymonthyear2="", putorcall2="",
                        strikeprice2="", side1="", side2="", bs=random.choice("BS"), ordertype="L",
                        price="21857.25", stopprice="0", orderqty=str(random.randint(1, 5)), ordercondition="R",
                        opencloseflag="0", morpex="N", note="soak")


def orders_act(soak, svc, name="morpex", make=domestic_order):
    row = soak.row(name)
    order = make()
    began = time.perf_counter()
    resp = svc.order(order)
    if resp.issend:
        seq = str(resp.seq).strip()
        with soak.orders_lock:
            came = soak.early.pop(seq, None)
            if came is None:
                soak.sent_at[seq] = began
        if came is not None:
            row.latency.add((came - began) * 1e3, came)
            count(row, "acks")
        count(row, "orders")
    else:
        count(row, "refused")


FOREIGN_ITEMS = (("CME", "NQ", "202509", "", "F"), ("CME", "ES", "202509", "", "F"), ("CBT", "ZS", "202511", "", "F"))
SECURITIES_ITEMS = ("2330", "2317", "2454")


def timed(row, stamp):
    """A quote callback that counts the package and times it from its
    `stamp` field, the server's write time in microseconds."""
    def callback(rec):
        now = time.perf_counter_ns()
        count(row, "packages")
        row.latency.add((now - int(getattr(rec, stamp)) * 1000) / 1e6, now / 1e9)
    return callback


def foreign_quotes_begin(soak, svc):
    svc.on_tick_data_trade = timed(soak.row("sevrin"), "time")
    for exchange, symbol, ym, strike, cp in FOREIGN_ITEMS:
        svc.subscribe(exchange, symbol, ym, cp, strike)


def securities_begin(soak, svc):
    svc.on_tick_data = timed(soak.row("tavelo"), "match_time")
    for item in SECURITIES_ITEMS:
        svc.sub_stock(item)


def account_act(soak, svc):
    row = soak.row("pexolm")
    began = time.perf_counter()
    r = svc.get_margin(ACCOUNT, "TWD")
    now = time.perf_counter()
    row.latency.add((now - began) * 1e3, now)
    count(row, "answers" if r.ok else "failed")


SOAKED = [
    Soaked("lumaro", quotes_begin, channel="quote"),
    Soaked("morpex", orders_begin, orders_act, every=1.0, channel="trading"),
    Soaked("pexolm", lambda soak, svc: None, account_act, every=5.0),
    Soaked("sevrin", foreign_quotes_begin, channel="fquote"),
    Soaked("tavelo", securities_begin, channel="tavelo"),
    Soaked("nuvart", lambda soak, svc: orders_begin(soak, svc, "nuvart"),
           lambda soak, svc: orders_act(soak, svc, "nuvart", foreign_order), every=1.0, channel="ftrading"),
]
# The services the broker must stand up beyond the ones every log-in has.
ENTITLED = ("tavelo", "nuvart")


# ---------------------------------------------------------------- the broker's process

def serve(args):
    """The loopback broker in a process of its own, so that the soak's
    process holds nothing of what the broker records.  Prints its web
    address, then (with traffic) streams quotes, fills working orders every
    second and resets one channel's connection every `--reconnect` seconds,
    printing "reset <channel>"; serves until its input ends."""
    world = World(seed=args.seed, entitle=ENTITLED)
    print(world.web.url, flush=True)
    done = threading.Event()
    threading.Thread(target=lambda: (sys.stdin.read(), done.set()), daemon=True).start()
    if args.traffic:
        rng = random.Random(args.seed)
        # Half the packages on the domestic channel, a quarter on each of
        # the foreign and the securities channels.
        world.feed.items = list(ITEMS)
        world.feed.run(args.rate / 2)
        world.ffeed.items = list(FOREIGN_ITEMS)
        world.ffeed.run(args.rate / 4)
        world.sfeed.items = list(SECURITIES_ITEMS)
        world.sfeed.run(args.rate / 4)
        channels = {"quote": world.quote, "trading": world.trading, "fquote": world.fquote,
                    "tavelo": world.tavelo, "ftrading": world.ftrading}
        next_reset = time.monotonic() + args.reconnect
        while not done.wait(1.0):
            world.desk.fill_some(2)
            world.fdesk.fill_some(2)
            if time.monotonic() >= next_reset:
                name = rng.choice(sorted({r.channel for r in SOAKED if r.channel}))
                try:
                    channels[name].reset()
                    print("reset", name, flush=True)
                except AssertionError:
                    pass
                next_reset = time.monotonic() + args.reconnect
    done.wait()
    world.close()


def spawn_broker(args, traffic):
    import subprocess
    cmd = [sys.executable, os.path.abspath(__file__), "--serve", "--seed", str(args.seed), "--rate", str(args.rate),
           "--reconnect", str(args.reconnect)] + (["--traffic"] if traffic else [])
    child = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    return child, child.stdout.readline().strip()


# ---------------------------------------------------------------- the run

class Soak:
    def __init__(self, args):
        import korvane.korvane as kv
        self.args = args
        self.kv = kv
        self.rows = {r.name: r for r in SOAKED}
        self.sent_at, self.early, self.answered = {}, {}, set()
        self.orders_lock = threading.Lock()
        self.errors = []
        self.k = None
        self.logins = self.reconnects = 0
        self.events = Events()
        self.child, self.url = spawn_broker(args, True)
        threading.Thread(target=self._resets, daemon=True).start()

    def _resets(self):
        for line in self.child.stdout:
            if line.startswith("reset"):
                self.reconnects += 1
                self.events.add(line.strip(), time.perf_counter())

    def row(self, name):
        return self.rows[name]

    def login(self):
        began = time.perf_counter()
        self.k = self.kv.Korvane()
        self.k.on_error = self.errors.append
        r = self.k.login(self.url, "A123456789", "pw", "", "")
        if not r.ok:
            raise RuntimeError(f"log-in failed: {r.error}")
        self.logins += 1
        for row in SOAKED:
            svc = getattr(self.k, row.name)
            svc.on_error = self.errors.append
            row.begin(self, svc)
        self.events.add("log-in", began, time.perf_counter())

    def logout(self):
        began = time.perf_counter()
        self.k.logout()
        self.k = None
        self.events.add("log-out", began, time.perf_counter())

    def line(self, began, last):
        t0 = time.perf_counter()
        gc.collect()
        h = holdings()
        self.events.add("the soak's line", t0, time.perf_counter())
        now = time.monotonic()
        parts = [f"{(now - began) / 60:6.1f} min", f"rss {mb(h['rss'])}", f"heap {mb(h.get('heap', 0))}",
                 f"arena {mb(h.get('arena', 0))} ({h['arenas']})", f"py blocks {h['blocks']}", f"fds {h['fds']:3}",
                 f"threads {h['threads']:3}", f"gc max {self.events.gc_max * 1e3:.0f} ms"]
        self.events.gc_max = 0.0
        for row in SOAKED:
            lat, row.latency = row.latency, Latency()
            counts, row.counts = row.counts, {}
            what = " ".join(f"{k} {v / max(now - last, 1e-9):.0f}/s" if k == "packages" else f"{k} {v}"
                            for k, v in sorted(counts.items()))
            parts.append(f"| {row.name}: {what} {lat.summary()} ms{worst(lat, self.events)}")
        parts.append(f"| logins {self.logins} resets {self.reconnects} reports {len(self.errors)}")
        print("  ".join(parts), flush=True)

    def run(self):
        a = self.args
        print("latency columns: p50/p99/max", flush=True)
        self.login()
        began = last = time.monotonic()
        end = began + a.minutes * 60
        next_line = began
        next_relogin = began + a.relogin
        try:
            while True:
                now = time.monotonic()
                if now >= next_line or now >= end:
                    self.line(began, last)
                    last, next_line = now, now + a.every
                if now >= end:
                    break
                for row in SOAKED:
                    if row.act is not None and now >= row.due:
                        row.due = now + row.every
                        row.act(self, getattr(self.k, row.name))
                if now >= next_relogin:
                    self.logout()
                    self.login()
                    next_relogin = now + a.relogin
                time.sleep(0.02)
        finally:
            if self.k is not None:
                self.logout()
            self.child.stdin.close()
            self.child.wait(10)
        losses = [e for e in self.errors if "Connection reset" in str(e) or "closed by the server" in str(e)]
        other = [e for e in self.errors if e not in losses]
        print(f"reports: {len(losses)} lost connections, {len(other)} others", *map(str, other[:5]), sep="\n  ")


def cycles(args):
    """Log-in/log-out cycles with no traffic, the process's holdings every
    `--every-cycles`: what a cycle leaves behind, by kind.  The broker runs
    in a process of its own (it records every frame and request it gets)
    unless `--same-process`."""
    import korvane.korvane as kv
    if args.same_process:
        world, child = World(seed=args.seed, entitle=ENTITLED), None
        url = world.web.url
    else:
        world = None
        child, url = spawn_broker(args, False)
    errors = []

    def cycle():
        k = kv.Korvane()
        k.on_error = errors.append
        r = k.login(url, "A123456789", "pw", "", "")
        if not r.ok:
            raise RuntimeError(f"log-in failed: {r.error}")
        k.logout()

    for _ in range(args.warm_up):
        cycle()
    gc.collect()
    first = holdings()
    print(f"{'cycles':>6} {'rss':>8} {'anon':>8} {'heap':>8} {'arena':>8} {'arenas':>6} {'blocks':>8} {'fds':>4} "
          f"{'threads':>7}")
    done = 0
    while done < args.cycles:
        for _ in range(args.every_cycles):
            cycle()
        done += args.every_cycles
        gc.collect()
        h = holdings()
        print(f"{done:6} {mb(h['rss'])} {mb(h['anon'])} {mb(h.get('heap', 0))} {mb(h.get('arena', 0))} "
              f"{h['arenas']:6} {h['blocks']:8} {h['fds']:4} {h['threads']:7}", flush=True)
    per = {k: (h[k] - first[k]) / done for k in h}
    print(f"per cycle after {args.warm_up} warm-up cycles: rss {per['rss'] / 1024:.2f} KB, anon "
          f"{per['anon'] / 1024:.2f} KB, heap {per.get('heap', 0) / 1024:.2f} KB, arena "
          f"{per.get('arena', 0) / 1024:.2f} KB, blocks {per['blocks']:.1f}, fds {per['fds']:.2f}, "
          f"threads {per['threads']:.2f}; errors {len(errors)}")
    if world is not None:
        world.close()
    else:
        child.stdin.close()
        child.wait(10)


def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--minutes", type=float, default=60)
    p.add_argument("--every", type=float, default=60, help="seconds between lines")
    p.add_argument("--rate", type=float, default=3000, help="quote packages per second across the three quote channels")
    p.add_argument("--reconnect", type=float, default=150, help="seconds between connection resets")
    p.add_argument("--relogin", type=float, default=240, help="seconds between log-out and log-in")
    p.add_argument("--seed", type=int, default=1)
    p.add_argument("--cycles", type=int, help="only log-in/log-out cycles, this many")
    p.add_argument("--warm-up", type=int, default=20)
    p.add_argument("--every-cycles", type=int, default=25)
    p.add_argument("--same-process", action="store_true", help="cycles against a broker in this process")
    p.add_argument("--serve", action="store_true", help=argparse.SUPPRESS)
    p.add_argument("--traffic", action="store_true", help=argparse.SUPPRESS)
    args = p.parse_args(argv)
    folder = tempfile.TemporaryDirectory(prefix="korvane-soak-")
    os.chdir(folder.name)           # the services' logs
    for var in ("http_proxy", "https_proxy", "all_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY"):
        os.environ.pop(var, None)
    try:
        if args.serve:
            serve(args)
        elif args.cycles:
            cycles(args)
        else:
            Soak(args).run()
    finally:
        os.chdir(HERE)
        folder.cleanup()
    return 0


if __name__ == "__main__":
    sys.exit(main())
