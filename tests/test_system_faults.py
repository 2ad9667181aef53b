"""The library as a trader relies on it, under broker failures.

A script logs in through `Korvane` against the whole loopback broker
(tests/sim/world.py) with all seven services entitled, subscribes domestic,
foreign and securities quotes (several kinds each) and places domestic and
foreign orders that the servers fill in parts, while the test
kills the broker's connections again and again (hang-ups, resets, a server
that refuses for a while then comes back, a frame cut in half before the
cut) in random order across the channels of CHANNELS, and script threads
subscribe, unsubscribe, query and order all the while; a quote query
(domestic, foreign or securities) is answered by its own item's record or
fails cleanly within its time-out, never by another query's record and
never late.

After every reconnect:
- each quote server holds exactly the registrations of what its service has
  subscribed, written before the service reports the connection (items a
  script thread was changing at that moment excepted);
- each trading server got one report subscription per account.
At the end every fill each trading server wrote landed once, on the order it
belongs to (the server's ledger against the script's callbacks and the
order table), and threads and descriptors are back where they were; the C
heap does not grow with the reconnects.

The normal suite kills 30 connections; `--system-kills 120` runs the full
count and prints the figures; KORVANE_SYSTEM_SEED picks another random
order of kills and script steps.
"""

import gc
import os
import random
import threading
import time
import weakref
from dataclasses import dataclass

import pytest

from rigs.events import wait_for
from rigs.services import quick_client
from sim.tcp import CONNECTING_HEAD, build_frame
from sim.world import World

import korvane.korvane as kv
from korvane.trade.ulvada import DOrderObject
from korvane.trade.yorvix import FOrderObject

ACCOUNTS = ("1234567", "7654321")
ITEMS = ("TXFA6", "MXFA6", "TXFB6", "MXFB6", "TXFC6")
# Foreign contracts: (exchange, symbol, ym, strike, cp); the script's
# threads know each by its symbol.
FOREIGN = {c[1]: c for c in (("CME", "NQ", "202509", "", "F"), ("CME", "ES", "202509", "", "F"),
                             ("CBT", "ZS", "202511", "", "F"))}
# Securities: stocks (three kinds each) and OTC items (three kinds each).
STOCKS, OTC = ("2330", "2317"), ("5483", "6488")
SECURITY_CODES = {"stock": {"1", "6", "12"}, "otc": {"22", "27", "32"}}
REG, UNREG = 0x20, 0x21
CI_KILLS = 30
QUERY_TIMEOUT = 0.3        # seconds; a loopback answer takes a few milliseconds


# ---------------------------------------------------------------- channels

def quote_registrations(frames, conn):
    """(code, item) registered on connection `conn`, by its frames in order."""
    held = set()
    for f in frames:
        if f.conn != conn or f.head not in (REG, UNREG):
            continue
        key = (f.body[:2].decode(), f.body[3:23].decode().strip())
        if f.head == REG:
            held.add(key)
        else:
            held.discard(key)
    return held


QUOTE_LISTS = ("020", "080", "022", "082", "021")


def quote_subscribed(svc):
    return {(code[1:], item) for code in QUOTE_LISTS for item in getattr(svc, f"i{code}_subscribes")}


def quote_check(system, svc, frames, conn, busy):
    """What the quote server holds on the new connection is what the
    service lists, but for the items a script thread was changing."""
    held = {r for r in quote_registrations(frames, conn) if r[1] not in busy}
    want = {r for r in quote_subscribed(svc) if r[1] not in busy}
    return None if held == want else f"connection {conn}: registered {sorted(held)}, subscribed {sorted(want)}"


def foreign_quote_check(system, svc, frames, conn, busy):
    """The foreign quote server holds the contracts the service lists."""
    held = set()
    for f in frames:
        if f.conn != conn or f.head not in (0x50, 0x51):
            continue
        _, exchange, symbol, ym, cp, strike = f.body.decode().split("\x01")[:6]
        (held.add if f.head == 0x50 else held.discard)((exchange, symbol, ym, strike, cp))
    held = {c for c in held if c[1] not in busy}
    want = {(c.exchage, c.symbol, c.ym, c.strike, c.cp) for c in svc.subscribes if c.symbol not in busy}
    return None if held == want else f"connection {conn}: registered {sorted(held)}, subscribed {sorted(want)}"


def securities_check(system, svc, frames, conn, busy):
    """The securities quote server holds every kind of every item the
    service lists: three kinds a stock, three an OTC item."""
    from sim.tavelo import CODE_OF, REG as SREG, UNREG as SUNREG
    held = {}
    for f in frames:
        if f.conn != conn or f.head not in (SREG, SUNREG):
            continue
        code, item = CODE_OF.get(f.body[0], str(f.body[0])), f.body[3:].decode().strip()
        kinds = held.setdefault(item, set())
        (kinds.add if f.head == SREG else kinds.discard)(code)
    held = {i: k for i, k in held.items() if k and i not in busy}
    want = {i: SECURITY_CODES["stock" if i in STOCKS else "otc"] for i in svc.subscribes if i not in busy}
    return None if held == want else f"connection {conn}: registered {sorted(held.items())}, " \
                                     f"subscribed {sorted(want.items())}"


def trading_check(system, svc, frames, conn, busy, server="trading"):
    """The trading server's connected frame comes after the service reports
    the connection: the subscriptions follow it, one per account."""
    def subscribed():
        return sorted(f.body.split(b"\x01")[1].decode() for f in getattr(system.world, server).settle()
                      if f.conn == conn and f.head == 0x30 and f.fields["function"] == b"SU1")
    try:
        wait_for(lambda: len(subscribed()) >= len(ACCOUNTS), timeout=5)
    except AssertionError:
        pass
    got = subscribed()
    return None if got == sorted(ACCOUNTS) else f"connection {conn}: subscriptions {got}"


@dataclass
class Channel:
    name: str
    service: str         # the facade's attribute
    module: str          # where the service finds its TCP client
    server: str          # the World's attribute
    check: object        # (system, service, frames, conn, busy items) -> None or what is wrong
    check_in_callback: bool
    half_frame: bytes    # the start of a frame the server writes before a cut
    connecting: int = CONNECTING_HEAD["quote"]   # the head of the frame a new connection begins with


CHANNELS = [
    Channel("domestic quotes", "lumaro", "korvane.quote.lumaro", "quote", quote_check, True,
            build_frame(0x23, b"x|21TXFA6@090000@17250", channel="quote")[:40]),
    Channel("domestic trading", "morpex", "korvane.trade.morpex", "trading", trading_check, False,
            build_frame(0x30, b"1\x01N1\x01", fields={"function": "301"})[:55]),
    Channel("foreign quotes", "sevrin", "korvane.quote.sevrin", "fquote", foreign_quote_check, True,
            build_frame(0x52, b"|PTCME\x01NQ\x01202509\x01\x01F\x011\x011@P1\x011\x0121857", channel="quote")[:60]),
    Channel("securities quotes", "tavelo", "korvane.quote.tavelo", "tavelo", securities_check, True,
            build_frame(0xA8, b"6\x012330\x010930001\x01 \x010\x0112000", channel="tavelo")[:60],
            CONNECTING_HEAD["tavelo"]),
    Channel("foreign trading", "nuvart", "korvane.trade.nuvart", "ftrading",
            lambda *a: trading_check(*a, server="ftrading"), False,
            build_frame(0x30, b"1\x01N1\x01", fields={"function": "311"})[:55]),
]


# ---------------------------------------------------------------- faults

def hang_up(server):
    server.hangup()


def reset(server):
    server.reset()


def refuse_a_while(server):
    server.refuse()
    server.reset()
    time.sleep(0.3)
    server.listen()


def half_frame(channel):
    def cut(server):
        server.send(channel.half_frame)
        server.reset()
    return cut


FAULTS = {"hang-up": lambda ch: hang_up, "reset": lambda ch: reset, "refusal": lambda ch: refuse_a_while,
          "half frame": half_frame}


# ---------------------------------------------------------------- late answers

class LateAnswers:
    """A quote server's query answerer that now and then holds an answer
    back and writes it just before the next one, after the query it answers
    has given up: the next query (another item, often) sees a record that is
    not its own first."""

    def __init__(self, answer, rng, share=0.05):
        self.answer, self.rng, self.share = answer, rng, share
        self.held = []
        self.late = self.written = 0     # answers held back; of them, written late

    def __call__(self, frame):      # on the server's thread only
        got = self.answer(frame)
        if got is None:
            return None
        frames = [got] if isinstance(got, (bytes, bytearray)) else list(got)
        if self.rng.random() < self.share:
            self.held.extend(frames)
            self.late += 1
            return None
        if self.held:
            self.written += 1
        out, self.held = self.held + frames, []
        return out


# ---------------------------------------------------------------- the system

class System:
    """The world, the logged-in facade, the checks made at each reconnect
    and what the script threads did."""

    def __init__(self, seed):
        self.rng = random.Random(seed)
        self.world = World(seed=seed, entitle=("tavelo", "nuvart"))
        self.k = kv.Korvane()
        self.errors = []
        self.k.on_error = self.errors.append
        r = self.k.login(self.world.web.url, "A123456789", "pw", "", "")
        assert r.ok, (r, self.errors)
        self.lock = threading.Lock()
        self.busy = {}            # item -> operations under way
        self.recent = {}          # item -> when its last operation ended
        self.problems = []
        self.connected = {ch.name: 0 for ch in CHANNELS}
        self.cond = threading.Condition()
        self.matches = []
        self.fmatches = []
        self.orders_sent = self.foreign_orders_sent = 0
        self.queries = 0
        # quote queries by service: asked, answered with a record, and how
        # the others failed (their error texts, or the exception's type)
        self.quote_queries = {name: {"asked": 0, "answered": 0, "failed": {}}
                              for name in ("domestic", "foreign", "securities")}
        for svc in (self.k.lumaro, self.k.sevrin, self.k.tavelo):
            svc.timeoutinterval = QUERY_TIMEOUT
        self.late = {}
        for service, server in (("domestic", self.world.quote), ("foreign", self.world.fquote),
                                ("securities", self.world.tavelo)):
            server.on_frame = self.late[service] = LateAnswers(server.on_frame, random.Random(f"{seed}:{service}"))
        for ch in CHANNELS:
            svc = getattr(self.k, ch.service)
            svc.on_error = self.errors.append
            svc.on_connected = self._on_connected(ch, svc)
        self.k.morpex.on_match = self.matches.append
        self.k.nuvart.on_match = self.fmatches.append

    def server(self, ch):
        return getattr(self.world, ch.server)

    def busy_items(self, since):
        with self.lock:
            return {i for i, n in self.busy.items() if n} | {i for i, t in self.recent.items() if t >= since}

    def _on_connected(self, ch, svc):
        def on_connected(*args):
            if ch.check_in_callback:
                # What the service wrote before this call is what it
                # registered; read it all before anything else changes.
                frames = self.server(ch).settle()
                conn = max(f.conn for f in frames if f.head == ch.connecting)
                problem = ch.check(self, svc, frames, conn, self.busy_items(self.killed_at))
                if problem:
                    self.problems.append(f"{ch.name}: {problem}")
            with self.cond:
                self.connected[ch.name] += 1
                self.cond.notify_all()
        return on_connected

    killed_at = 0.0

    def kill(self, ch, fault):
        server = self.server(ch)
        before = self.connected[ch.name]
        self.killed_at = time.monotonic()
        FAULTS[fault](ch)(server)
        with self.cond:
            assert self.cond.wait_for(lambda: self.connected[ch.name] > before, 10), f"{ch.name} did not come back"
        if not ch.check_in_callback:
            frames = server.settle()
            conn = max(f.conn for f in frames if f.head == ch.connecting)
            problem = ch.check(self, getattr(self.k, ch.service), frames, conn, set())
            if problem:
                self.problems.append(f"{ch.name}: {problem}")

    # -- the script's threads --------------------------------------------

    def operate(self, item, op):
        with self.lock:
            self.busy[item] = self.busy.get(item, 0) + 1
        try:
            op()
        finally:
            with self.lock:
                self.busy[item] -= 1
                self.recent[item] = time.monotonic()

    def ask(self, service, item, query, named):
        """Runs a quote query for `item` and checks its answer: the record
        it returns names `item` (`named(record)`); a failure carries no
        record; either comes within the time-out."""
        began = time.monotonic()
        r = query()
        took = time.monotonic() - began
        counts = self.quote_queries[service]
        with self.lock:
            counts["asked"] += 1
            if r.ok:
                counts["answered"] += 1
            else:
                why = r.error if isinstance(r.error, str) else type(r.error).__name__
                counts["failed"][why] = counts["failed"].get(why, 0) + 1
        if r.ok and named(r.data) != item:
            self.problems.append(f"{service} query for {item} answered by {named(r.data)}")
        if not r.ok and (r.data is not None or r.error in ("", None)):
            self.problems.append(f"{service} query for {item} failed with {r.error!r} and {r.data!r}")
        if took > QUERY_TIMEOUT + 2:
            self.problems.append(f"{service} query for {item} took {took:.1f} s")

    def run(self, step, stop, seed):
        """A script thread: `step(rng)` again and again, a short random
        pause between, until `stop` is set."""
        rng = random.Random(seed)
        while not stop.is_set():
            step(rng)
            stop.wait(rng.uniform(0.005, 0.03))

    def query_step(self, rng):
        """A foreign trade query or a securities tick query (stocks and OTC
        items, which share one reply queue)."""
        sevrin, tavelo = self.k.sevrin, self.k.tavelo
        roll = rng.random()
        if roll < 0.5:
            symbol = rng.choice(list(FOREIGN))
            exchange, _, ym, strike, cp = FOREIGN[symbol]
            self.ask("foreign", FOREIGN[symbol],
                     lambda: sevrin.query_tick_data_trade(exchange, symbol, ym, strike, cp),
                     lambda d: (d.exchage, d.symbol, d.ym, d.strike, d.cp))
        elif roll < 0.75:
            stock = rng.choice(STOCKS)
            self.ask("securities", stock, lambda: tavelo.query_tick_data(stock), lambda d: d.stock_code.strip())
        else:
            otc = rng.choice(OTC)
            self.ask("securities", otc, lambda: tavelo.query_otc_tick_data(otc), lambda d: d.stock_code.strip())

    def foreign_step(self, rng):
        """Foreign quotes, securities quotes or a foreign order."""
        sevrin, tavelo, nuvart = self.k.sevrin, self.k.tavelo, self.k.nuvart
        roll = rng.random()
        symbol = rng.choice(list(FOREIGN))
        exchange, _, ym, strike, cp = FOREIGN[symbol]
        stock, otc = rng.choice(STOCKS), rng.choice(OTC)
        if roll < 0.2:
            self.operate(symbol, lambda: sevrin.subscribe(exchange, symbol, ym, cp, strike))
        elif roll < 0.3:
            self.operate(symbol, lambda: sevrin.unsubscribe(exchange, symbol, ym, cp, strike))
        elif roll < 0.4:
            self.operate(stock, lambda: tavelo.sub_stock(stock))
        elif roll < 0.45:
            self.operate(stock, lambda: tavelo.unsub_stock(stock))
        elif roll < 0.55:
            self.operate(otc, lambda: tavelo.sub_otc(otc))
        elif roll < 0.6:
            self.operate(otc, lambda: tavelo.unsub_otc(otc))
        else:
            r = nuvart.order(FOrderObject(
                actno=ACCOUNTS[0], subactno="", exchange="CME", symbol="NQ", maturitymonthyear="202509",
                putorcall="F", strikeprice="", symbol2="", maturitymonthyear2="", putorcall2="",
                strikeprice2="", side1="", side2="", bs=rng.choice("BS"), ordertype="L", price="21857.25",
                stopprice="0", orderqty=str(rng.randint(1, 6)), ordercondition="R", opencloseflag="0",
                morpex="N", note="sys"))
            if r.issend:
                self.foreign_orders_sent += 1

    def domestic_step(self, rng):
        """Domestic quotes, a domestic order, a margin query or a quote
        query."""
        lumaro, morpex, pexolm = self.k.lumaro, self.k.morpex, self.k.pexolm
        roll = rng.random()
        item = rng.choice(ITEMS)
        if roll < 0.3:
            self.operate(item, lambda: lumaro.subscribe_trade_bid_offer(item))
        elif roll < 0.45:
            self.operate(item, lambda: lumaro.unsubscribe_trade_bid_offer(item))
        elif roll < 0.55:
            self.operate(item, lambda: lumaro.subscribe_high_low(item))
        elif roll < 0.6:
            self.operate(item, lambda: lumaro.unsubscribe_high_low(item))
        elif roll < 0.8:
            r = morpex.order(DOrderObject(actno=ACCOUNTS[0], subactno="", productid=item, bs=rng.choice("BS"),
                                          ordertype="L", price="21730", orderqty=str(rng.randint(1, 6)),
                                          ordercondition="R", opencloseflag="0", morpex="N", note="sys"))
            if r.issend:
                self.orders_sent += 1
        elif roll < 0.9:
            assert pexolm.get_margin(ACCOUNTS[0], "TWD").ok
            self.queries += 1
        else:
            # Answered by its own reply, or refused or timed out while
            # the connection is down; never by another query's record.
            self.ask("domestic", item, lambda: lumaro.query_tick_data_trade(item), lambda d: d.commodityid)

    def fill_and_wait(self):
        """Fills some working orders on both trading servers and waits until
        the script has them."""
        written = self.world.desk.fill_some(3) + self.world.fdesk.fill_some(3)
        want, fwant = len(self.world.desk.ledger), len(self.world.fdesk.ledger)
        wait_for(lambda: len(self.matches) >= want and len(self.fmatches) >= fwant, timeout=10)
        return written

    def close(self):
        self.k.logout()
        self.world.close()


def open_fds():
    return len(os.listdir("/proc/self/fd"))



@pytest.fixture
def fast_reconnects(monkeypatch):
    for ch in CHANNELS:
        mod = __import__(ch.module, fromlist=["Gavrel"])
        monkeypatch.setattr(mod, "Gavrel", quick_client(0.05))


@pytest.mark.slow
def test_broker_failures_with_subscriptions_and_orders_in_flight(request, in_tmp, no_proxy, fast_reconnects):
    kills = request.config.getoption("--system-kills") or CI_KILLS
    seed = int(os.environ.get("KORVANE_SYSTEM_SEED", "26"))
    System(seed).close()        # what the first log-in of a process keeps (the modules, their caches)
    gc.collect()
    threads_before, fds_before = threading.active_count(), open_fds()
    system = System(seed)
    services = [weakref.ref(getattr(system.k, ch.service)) for ch in CHANNELS]
    try:
        for item in ITEMS[:3]:
            assert system.k.lumaro.subscribe_trade_bid_offer(item) == (True, "")
        exchange, symbol, ym, strike, cp = FOREIGN["NQ"]
        assert system.k.sevrin.subscribe(exchange, symbol, ym, cp, strike) == (True, "")
        assert system.k.tavelo.sub_stock(STOCKS[0]) == (True, "")
        assert system.k.tavelo.sub_otc(OTC[0]) == (True, "")
        system.world.feed.items = list(ITEMS)
        system.world.feed.run(rate=1000)        # quote packages in flight through every kill
        system.world.ffeed.items = list(FOREIGN.values())
        system.world.ffeed.run(rate=500)
        system.world.sfeed.items = list(STOCKS + OTC)
        system.world.sfeed.run(rate=500)
        stop = threading.Event()
        # Three domestic script threads, a foreign one and a querying one
        # (no list of the steps is kept: it would keep the services alive).
        scripts = [threading.Thread(target=system.run, args=(step, stop, seed + i), daemon=True)
                   for i, step in enumerate([system.domestic_step] * 3 + [system.foreign_step, system.query_step])]
        for t in scripts:
            t.start()
        time.sleep(0.3)
        faults_done = {}
        rng = system.rng
        for _ in range(kills):
            ch = rng.choice(CHANNELS)
            fault = rng.choice(list(FAULTS))
            system.kill(ch, fault)
            faults_done[(ch.name, fault)] = faults_done.get((ch.name, fault), 0) + 1
            system.fill_and_wait()
        stop.set()
        for t in scripts:
            t.join(10)
        system.fill_and_wait()

        assert system.problems == []
        # Each service's queries were made, and some were answered.
        assert all(q["answered"] > 0 for q in system.quote_queries.values()), system.quote_queries
        # Every fill the server wrote landed once, on its own order.
        ledger = system.world.desk.ledger
        got = sorted((m.orderno, m.matchqty, str(m.matchseq)) for m in system.matches)
        assert got == sorted((f.orderno, f.qty, f.execid) for f in ledger)
        table = system.k.morpex._replylogic._ordernoData
        per_order = {}
        for f in ledger:
            per_order[f.orderno] = per_order.get(f.orderno, 0) + f.qty
        assert {n: table[n].matchqty for n in per_order} == per_order
        # The same for the foreign orders.
        fledger = system.world.fdesk.ledger
        got = sorted((m.orderno, m.matchqty, str(m.matchseq)) for m in system.fmatches)
        assert got == sorted((f.orderno, f.qty, f.execid) for f in fledger)
        ftable = system.k.nuvart._replylogic._ordernoData
        per_forder = {}
        for f in fledger:
            per_forder[f.orderno] = per_forder.get(f.orderno, 0) + f.qty
        assert {n: ftable[n].matchqty for n in per_forder} == per_forder
        if request.config.getoption("--system-kills"):
            print(f"\n{kills} kills {sorted(faults_done.items())}; {len(ledger)} domestic fills over "
                  f"{len(per_order)} orders and {len(fledger)} foreign fills over {len(per_forder)} orders "
                  f"checked against the ledgers; {system.orders_sent} domestic and {system.foreign_orders_sent} "
                  f"foreign orders sent, {system.queries} account queries; quote queries "
                  + "; ".join(f"{name} {q['answered']} answered of {q['asked']} ({system.late[name].late} answers "
                              f"held back, {system.late[name].written} times written late), "
                              f"failed {sorted(q['failed'].items())}" for name, q in system.quote_queries.items())
                  + f"; {len(system.errors)} reports")
    finally:
        system.close()
    del system
    wait_for(lambda: threading.active_count() <= threads_before, timeout=10)
    gc.collect()
    assert [ref() for ref in services] == [None] * len(services)
    # The HTTP client keeps up to 8 idle handle pairs for the whole
    # process, each with its wake-up descriptor and a kept connection.
    pool = 2 * 8
    wait_for(lambda: gc.collect() is not None and open_fds() <= fds_before + pool, timeout=10, interval=0.1)


@pytest.mark.slow
def test_reconnects_leave_native_memory_flat(in_tmp, no_proxy, fast_reconnects):
    # Every kill makes the services connect again, register again and take
    # the fills that follow; what a reconnect allocates goes with it (a
    # receive buffer kept per connection would be 128 KB a kill; the
    # loopback broker's own records of each connection stay within the
    # bound).
    from conftest import native_growth
    from korvane.trade.ulvada import DOrderObject

    system = System(7)
    try:
        for item in ITEMS[:3]:
            system.k.lumaro.subscribe_trade_bid_offer(item)
        for _ in range(5):
            system.k.morpex.order(DOrderObject(actno=ACCOUNTS[0], subactno="", productid="TXFA6", bs="B",
                                               ordertype="L", price="21730", orderqty="10000", ordercondition="R",
                                               opencloseflag="0", morpex="N", note="n"))
        rng = random.Random(7)

        def cycle():
            system.kill(rng.choice(CHANNELS), rng.choice(list(FAULTS)))
            system.fill_and_wait()

        grown = native_growth(cycle, 10, warm_up=10, batches=3)
    finally:
        system.close()
    assert grown < 64 * 1024, f"{grown} bytes of C heap kept by 10 reconnects"
