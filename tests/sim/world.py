"""Loopback broker: every server a logged-in script talks to, with traffic.

Plain standard-library Python on top of the other sim modules, written apart
from the korvane package.  `World` stands up the web API (login, master
data, reports), the account desk, a trading server whose `TradingDesk`
acknowledges every new order at once and fills it later in parts, and a
quote server whose `QuoteFeed` streams real-time frames for what the client
registered:

    with World() as w:
        k = Korvane(); k.login(w.web.url, "A123456789", "pw", "", "")
        k.lumaro.subscribe_trade_bid_offer("TXFA6")
        w.feed.run(rate=2000)                 # packages per second, in the background
        k.morpex.order(...); w.desk.fill_some()
        w.desk.ledger                          # every fill written, in order

A feed package carries the time it was written (`time.perf_counter_ns()`
in microseconds) as its time text (a domestic package's info time, a
foreign trade's time, a securities tick's match time), so that a callback
can tell how long the package took to reach it.
"""

import itertools
import random
import threading
import time

from .http import AccountDesk, HttpBroker
from .tcp import Broker, build_frame
from .trading import ForeignTradingServer, TradingServer, foreign_packet_fields, packet_fields
from .webapi import loopback_settings, serve_reports, serve_webapi

__all__ = ["World", "TradingDesk", "ForeignDesk", "QuoteFeed", "ForeignFeed", "SecuritiesFeed", "Fill",
           "MARGIN_ROWS"]

REAL = 0x23
MARGIN_ROWS = [{"total_count": "1", "current_count": "1", "company": "F002000", "actno": "1234567",
                "currency": "TWD", "exrate": "1.0", "ctdab": "125000.5", "update_date": "20260105"}]


class Fill:
    """One fill as the server wrote it."""

    __slots__ = ("orderno", "execid", "qty", "leaves", "cum", "conn")

    def __init__(self, orderno, execid, qty, leaves, cum, conn):
        self.orderno, self.execid, self.qty, self.leaves, self.cum, self.conn = orderno, execid, qty, leaves, cum, conn

    def __repr__(self):
        return f"Fill({self.orderno}, {self.execid}, qty={self.qty}, leaves={self.leaves}, cum={self.cum})"


class TradingDesk:
    """Order entry on a TradingServer: a new order is acknowledged on the
    connection it came on, under the server's own number; `fill_some` fills
    working orders in parts, `fill` one order by a given quantity.  `ledger`
    lists every fill written to a live connection, `orders` maps the
    server's order numbers to {"pkt", "qty", "cum", "removed"}.

    With `cancel_orderqty` given, a cancel of a working order is done and
    answered on its connection with an order report carrying that value as
    its orderqty (servers write the order's quantity, 0 or nothing there);
    without it, cancels go unanswered."""

    function = b"200"        # the order packets the desk reads
    prefix = "S"             # of the server's order numbers

    def __init__(self, srv, *, seed=0, cancel_orderqty=None):
        self.srv = srv
        self.rng = random.Random(seed)
        self.cancel_orderqty = cancel_orderqty
        self.lock = threading.Lock()
        self.orders = {}
        self.by_seq = {}
        self.ledger = []
        self._numbers = itertools.count(1)
        self._execs = itertools.count(1)
        srv.on_frame = self._on_frame

    @staticmethod
    def _packet(frame):
        return packet_fields(frame)

    def _acknowledged(self, pkt, orderno, qty):
        return self.srv.reply(pkt, orderno=orderno, exectype="0", networkid="N" + orderno,
                              orinetworkid="N" + orderno, befsqty=0, leavesqty=qty)

    def _cancelled(self, pkt, orderno, o, working):
        # The order's own fields; the request named by its sequence number.
        return self.srv.reply(o["pkt"], seq=pkt["seq"], oriseq=pkt["seq"], orderno=orderno, exectype="4",
                              networkid="N" + orderno, orinetworkid="N" + orderno, orderqty=self.cancel_orderqty,
                              befsqty=working, leavesqty=0)

    def _on_frame(self, frame):
        if frame.head != 0x30 or frame.fields["function"] != self.function:
            return None
        pkt = self._packet(frame)
        if pkt["exectype"] == "4" and self.cancel_orderqty is not None:
            with self.lock:
                o = self.orders.get(pkt["orderno"])
                working = o["qty"] - o["cum"] - o["removed"] if o else 0
                if not working:
                    return None
                o["removed"] += working
                return self._cancelled(pkt, pkt["orderno"], o, working)
        if pkt["exectype"] != "0":
            return None
        with self.lock:
            orderno = f"{self.prefix}{next(self._numbers):05d}"
            qty = int(pkt["orderqty"])
            self.orders[orderno] = {"pkt": pkt, "qty": qty, "cum": 0, "removed": 0}
            self.by_seq[pkt["seq"]] = orderno
        return self._acknowledged(pkt, orderno, qty)

    def working(self):
        with self.lock:
            return [n for n, o in self.orders.items() if o["cum"] + o["removed"] < o["qty"]]

    def fill_some(self, count=1):
        """Fills up to `count` working orders by a part each; returns the
        fills written."""
        written = []
        for orderno in self.rng.sample(self.working(), min(count, len(self.working()))):
            with self.lock:
                o = self.orders[orderno]
                fill = self._fill(orderno, o, min(o["qty"] - o["cum"] - o["removed"], self.rng.randint(1, 3)))
            if fill is not None:
                written.append(fill)
        return written

    def fill(self, orderno, qty):
        """Fills `qty` of the working order `orderno`; returns the fill
        written, None when no connection was live."""
        with self.lock:
            return self._fill(orderno, self.orders[orderno], qty)

    def _fill(self, orderno, o, qty):
        cum = o["cum"] + qty
        execid = f"E{next(self._execs):06d}"
        frame = self.srv.match(o["pkt"], orderno=orderno, exectype="1" if cum < o["qty"] else "2",
                               matchqty=qty, leavesqty=o["qty"] - cum - o["removed"], cumqty=cum, execid=execid,
                               matchprice=o["pkt"]["price"], networkid="N" + orderno)
        try:
            conn = self.srv.connections
            self.srv.send(frame)
        except (AssertionError, OSError, TimeoutError):
            return None         # no live connection: not written, not filled
        o["cum"] = cum
        fill = Fill(orderno, execid, qty, o["qty"] - cum - o["removed"], cum, conn)
        self.ledger.append(fill)
        return fill


class ForeignDesk(TradingDesk):
    """Order entry on a ForeignTradingServer: foreign order packets ("210")
    acknowledged with an order report (310), fills as match reports (311)."""

    function = b"210"
    prefix = "F"

    @staticmethod
    def _packet(frame):
        return foreign_packet_fields(frame)

    def _acknowledged(self, pkt, orderno, qty):
        return self.srv.reply(pkt, orderno=orderno, exectype="0", networkid="N" + orderno, befsqty=0,
                              leavesqty=qty)

    def _cancelled(self, pkt, orderno, o, working):
        # The foreign order report carries the quantity filled.
        return self.srv.reply(o["pkt"], seq=pkt["seq"], orderno=orderno, exectype="4", networkid="N" + orderno,
                              orderqty=self.cancel_orderqty, befsqty=working, leavesqty=0, cumqty=o["cum"])


class QuoteFeed:
    """Real-time frames on a quote Broker for the products `items`, each
    frame `per_frame` trade packages, at `rate` packages per second while
    running.  Frames go to the newest live connection; while there is none
    they are not written (`sent` counts the packages written)."""

    def __init__(self, broker, items=("TXFA6",), *, per_frame=5):
        self.broker = broker
        self.items = list(items)
        self.per_frame = per_frame
        self.sent = 0
        self._stop = threading.Event()
        self._thread = None

    def frame(self):
        now = str(time.perf_counter_ns() // 1000)
        parts = ["x"]
        for i in range(self.per_frame):
            item = self.items[(self.sent + i) % len(self.items)]
            parts.append("21" + "@".join([item, now, "17250.5", "3", "120", "40", "38", "090000120", "x", "2",
                                          "17251", "1", "17252.5", "4"]))
        return build_frame(REAL, "|".join(parts).encode(), channel="quote")

    def run(self, rate):
        self.stop()
        self._stop.clear()
        self._thread = threading.Thread(target=self._loop, args=(rate,), name="sim-quote-feed", daemon=True)
        self._thread.start()

    def _loop(self, rate):
        period = self.per_frame / rate
        due = time.monotonic()
        while not self._stop.is_set():
            due += period
            try:
                self.broker.send(self.frame())
                self.sent += self.per_frame
            except (AssertionError, OSError, TimeoutError, RuntimeError):
                pass
            left = due - time.monotonic()
            if left > 0:
                self._stop.wait(left)
            elif left < -1:
                due = time.monotonic()      # fell behind: do not burst to catch up

    def stop(self):
        self._stop.set()
        if self._thread is not None:
            self._thread.join(5)
            self._thread = None


class ForeignFeed(QuoteFeed):
    """Real-time foreign frames (head 0x52): a trade element per package
    for the contracts `items` ((exchange, symbol, ym, strike, cp) each)."""

    def __init__(self, broker, items=(("CME", "NQ", "202509", "", "F"),), *, per_frame=5):
        super().__init__(broker, items, per_frame=per_frame)

    def frame(self):
        from .fquote import body, contract, element, package, real_frame
        now = str(time.perf_counter_ns() // 1000)      # the trade's time: when it was written
        packages = []
        for i in range(self.per_frame):
            key = contract(*self.items[(self.sent + i) % len(self.items)])
            packages.append(package(key, element("P1", 1000 + self.sent + i, "21857.25", 1, now)))
        return real_frame(body(*packages))


class SecuritiesFeed(QuoteFeed):
    """Real-time securities frames (head 0xA8): a tick record per item of
    `items` (stock codes) in turn."""

    def __init__(self, broker, items=("2330",), *, per_frame=5):
        super().__init__(broker, items, per_frame=per_frame)

    def frame(self):
        from .tavelo import real_frame, record, tick
        ticks = [tick(self.items[(self.sent + i) % len(self.items)], self.sent + i) for i in range(self.per_frame)]
        now = str(time.perf_counter_ns() // 1000)      # the match time: when it was written
        return real_frame(*[record("6", [t[0], now, *t[2:]]) for t in ticks])


QUERY = 0x24
TRADE_FIELDS = ["090000123", "17250.5", "3", "120", "40", "38", "090000120", "x", "2", "17251", "1", "17252.5", "4"]


def answer_trade_queries(frame):
    """The quote server's answer to a trade query (code "20"): a trade
    record of the product asked for, then the end frame."""
    if frame.head != QUERY or frame.body[:2] != b"20":
        return None
    item = frame.body[3:23].decode("ascii", "replace").strip()
    record = build_frame(QUERY, ("21" + "@".join([item] + TRADE_FIELDS)).encode(), channel="quote")
    return [record, build_frame(QUERY, b"21", channel="quote")]


def answer_foreign_queries(frame):
    """The foreign quote server's answer to a query (head 0x53): a package
    of the contract asked for with a trade element, then the end package,
    in one frame."""
    from .fquote import ANSWER, END_OF_ANSWER, answer_frame, body, contract, element, package, query_fields
    if frame.head != ANSWER:
        return None
    fields = query_fields(frame)
    if len(fields) != 6:
        return None
    _, exchange, symbol, ym, cp, strike = fields
    key = contract(exchange, symbol, ym, strike, cp)
    return answer_frame(body(package(key, element("P1", 1000, "21857.25", 1, "141835084")), END_OF_ANSWER))


def answer_securities_queries(frame):
    """The securities quote server's answer to a query (head 0xA6): one
    record of the code and item asked for, in the layout of its code."""
    from .tavelo import QUERY as SQUERY, base, index, open_close, otc_base, record, reply_frame, request, tick
    if frame.head != SQUERY:
        return None
    code, item = request(frame)
    layout = {"1": base, "22": otc_base, "6": tick, "27": tick, "12": open_close, "32": open_close, "10": index,
              "33": index}.get(code)
    return None if layout is None else reply_frame(record(code, layout(item)))


class World:
    """The web API, the account desk, the trading server with its desk and
    the domestic quote server with its feed (it answers trade queries with
    a record of the product asked for); `settings` is the login's
    answer, pointing every entitled service at them (foreign trading and
    securities quotes not entitled unless `entitle` names them).  The foreign
    quote server streams with `ffeed` and answers queries with a trade
    element of the contract asked for; with "tavelo" entitled the securities
    quote server `tavelo` streams with `sfeed` and answers queries with a
    record of the code and item asked for; with "nuvart" entitled the
    foreign trading server `ftrading` takes orders on its desk `fdesk`."""

    def __init__(self, *, seed=0, entitle=()):
        self.web = HttpBroker()
        self.trading = TradingServer(connected=lambda n: f"W{n:04d}", answer_alive=True)
        self.quote = Broker("quote", answer_alive=True, on_frame=answer_trade_queries)
        self.fquote = Broker("quote", answer_alive=True, on_frame=answer_foreign_queries)
        self.account = AccountDesk(self.web)
        self.account.rows("107", MARGIN_ROWS)
        self.desk = TradingDesk(self.trading, seed=seed)
        self.feed = QuoteFeed(self.quote)
        self.ffeed = ForeignFeed(self.fquote)
        self.tavelo = self.sfeed = self.ftrading = self.fdesk = None
        more = {}
        if "tavelo" in entitle:
            self.tavelo = Broker("tavelo", answer_alive=True, on_frame=answer_securities_queries)
            self.sfeed = SecuritiesFeed(self.tavelo)
            more.update(tavelo_default_serverip="127.0.0.1", tavelo_default_serverport=self.tavelo.port)
        if "nuvart" in entitle:
            self.ftrading = ForeignTradingServer(connected=lambda n: f"V{n:04d}", answer_alive=True)
            self.fdesk = ForeignDesk(self.ftrading, seed=seed + 1)
            more.update(nuvart_default_serverip="127.0.0.1", nuvart_default_serverport=self.ftrading.port)
        auth = {f"auth_{name}": name in entitle for name in ("tavelo", "nuvart")}
        self.settings = loopback_settings(
            self.web, self.trading, self.quote, self.fquote,
            **auth, **more)
        serve_webapi(self.web, self.settings)
        serve_reports(self.web, [], [])
        if self.ftrading is not None:
            serve_reports(self.web, [], [], foreign=True)

    def close(self):
        for feed in (self.feed, self.ffeed, self.sfeed):
            if feed is not None:
                feed.stop()
        for part in (self.web, self.trading, self.quote, self.fquote, self.tavelo, self.ftrading):
            if part is not None:
                part.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
