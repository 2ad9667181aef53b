"""Cost of one report, and of a working-order reload, on an engine that
tracks many orders or holds many unanswered requests, domestic (`Brisen`)
and foreign (`Ostrim`), at the order logic.

1. At N tracked orders (--orders), each sent by the script and acknowledged
   (built once per side and shared by the items below; a and b send orders
   of their own, c and d use tracked ones, each half of them):
     a. new-order ack   the acknowledgement of one more order the script sent
     b. ack after a reload
                        the script sends M (10 lots); the working-order reload
                        lists M (2 filled, 8 working, "0003" 部份成交) before
                        any report of M came; then M's acknowledgement, which
                        makes the script's record and the reload's row one
                        (only the acknowledgement is timed; one reload lists
                        the round's 10 such orders)
     c. reload of 20 rows
                        20 of the tracked orders listed as the server has them
                        (the whole reload call is timed)
     d. fill            a fill of 1 lot of a tracked order
2. One order with K script requests (price changes, --requests) whose
   answers never came (built once per side): each round a batch of fills
   of 1 lot on it, then the acknowledgements of the next 5 of its changes
   (the server answers them in order).
3. P orders (--pending) each with one script request on its way (a cancel
   or a price change, alternately; built once per side), and a few
   acknowledged orders with none: each item, the script cancels one of the
   latter and the write fails, then the next report comes, on another
   order (a fill of 1 lot, or the answer to its request).  Both are timed
   alone: the failed write (the whole `replace_order` call) and the report.
   The failed write is the trading service's own `replace_order`, run on
   the stand-in below with a socket whose writes fail, so whatever that
   road tells the order logic of a request that never left is what is
   timed.
4. One order with P price changes on their way (--pending), first heard of
   in its first fill, the changes sent before its acknowledgement came
   (3 such orders a round, each on a fresh engine): the late new-order
   acknowledgement; change reports naming none of the requests (an empty
   `oriseq` domestic, a header naming none foreign), at a price none of
   the requests carries and at the price of the oldest one not answered;
   fills of 1 lot.
5. One order sent by the script, first heard of in its first fill, then E
   events of one shape (--events): fills of 1 lot, fills whose cumulative
   quantity comes empty (domestic; the foreign side's always carry it),
   or changes made elsewhere at its working quantity; then its new-order
   acknowledgement, which the server sent first (3 such orders a round,
   each on a fresh engine; only the acknowledgement is timed).  Beside the
   3 ms target, the domestic side is held to at most 3 times the foreign
   side's time in the same run.

The reload is the trading service's own (`reload_working_orders`, which
files the rows in the order logic's tables through the trading core), run
on a stand-in for the service whose order query answers the rows given
(and whose socket's writes fail, for the failed writes of section 3);
the rows are made by `listed_row` of tests/test_order_day.py (whose
`reload` leaves the same tables from plain Python: timing it would time
the model, not the trading core).  The orders and reports come from the
helpers of tests/test_order_convergence.py and tests/test_order_faults.py
(`Day`, `Sent`, `Life`).  Every report carries its own `tradeseq` and every
fill its own `execid`; the reports and rows are made before the timing, and
each item is timed alone with `time.perf_counter_ns`, the collector held
off while a batch runs.  Each figure is the median over --rounds rounds of
the batch's median (and of its longest item); the worst item of all the
rounds is shown beside it.  Targets: no report above 3 ms, a reload of 20
rows at most 50 ms (the rounds' longest item against it); the failed
write of section 3, though no report, is held to the report's 3 ms.

    PYTHONPATH=build/dev-<tag>/pkg python3.12 bench/bench_order_scale.py \
        [--orders N] [--requests K] [--pending P] [--events E] [--rounds R] [--batch B] \
        [--side domestic|foreign|both] [--sections 1,2,3,4,5]
"""

import argparse
import gc
import os
import random
import statistics
import sys
import time
from types import SimpleNamespace

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "tests"))

from bench_order_history import print_targets  # noqa: E402
from korvane.trade.morpex import Morpex  # noqa: E402
from korvane.trade.nuvart import Nuvart  # noqa: E402
from korvane.trade.ulvada import DReplaceObject  # noqa: E402
from korvane.trade.yorvix import FReplaceObject  # noqa: E402
from test_order_convergence import ACCOUNT, BROKER, Domestic, Foreign, Life, picture  # noqa: E402
from test_order_day import listed_row  # noqa: E402
from test_order_faults import BrokenLine, Day  # noqa: E402

# Each side's order test helpers, trading service and the service's request
# record of a cancel or change.
SIDES = {"domestic": (Domestic, Morpex, DReplaceObject), "foreign": (Foreign, Nuvart, FReplaceObject)}
QTY = 10                       # every tracked order's quantity
ACKED = ("0000", "委託成功")     # an acknowledged order with nothing filled
PARTLY = ("0003", "部份成交")
REPORT_MS, RELOAD_MS = 3, 50   # targets: no report above 3 ms, a reload of 20 rows at most 50 ms
RELOAD_ROWS = 20


def tradeseq(day):
    """The server's next number of a report (the Day's own count)."""
    return day._number(None)["tradeseq"]


# ---------------------------------------------------------------- the stand-in service: its reload, a failed write

class Desk(BrokenLine):
    """Stands in for the trading service around the order logic: the
    service's own `reload_working_orders` runs on it, its order query
    answering the rows given, and its own `replace_order`, connected (as
    far as it knows) on a socket whose writes fail; every account allowed,
    no log, no limit, no `on_error`."""

    def __init__(self, service, engine, replace=None):
        super().__init__(engine)
        self._reload, self._normalize = service.reload_working_orders, service._normalize_orderreply
        self._replace, self._request = service.replace_order, replace
        self.rows, self.answers = [], []

    def query_reply(self, actno, *args):
        return SimpleNamespace(ok=True, data=self.rows, error="")

    def _normalize_orderreply(self, row):
        self._normalize(self, row)

    def reload(self, rows):
        self.rows = rows
        count = self._reload(self)
        if count != len({r.orderno for r in rows}):
            raise RuntimeError(f"the reload filed {count} of {len(rows)} rows")

    def cancel(self, orderno):
        """The script's cancel of `orderno`, as its request record."""
        return self._request(replacetype="4", orderno=orderno, actno=ACCOUNT, note="bench")

    def write(self, request):
        """`replace_order` of `request` on the broken socket: the service
        answers it as not sent (the answer kept in `answers`).  Whatever the
        service's road does once a write failed happens inside this call:
        the order logic takes the request out of `_NewSeqData` and out of its
        order's book, and the service puts back the fields the request wrote
        on the order."""
        self.answers.append(self._replace(self, request))

    def failed(self):
        """Stops the run unless every answer kept is the failed write's: a
        stand-in that no longer fits the service would otherwise time a
        refusal."""
        for resp in self.answers:
            if resp.issend or resp.errorcode != "MSG016" or "-Exception " not in resp.errormsg \
                    or not resp.errormsg.endswith("Broken pipe"):
                raise RuntimeError(f"the cancel was not a failed write: {vars(resp)}")
        self.answers.clear()


# ---------------------------------------------------------------- timing

def timed(items):
    """Runs each (call, args) alone; the times in ns."""
    clock, out = time.perf_counter_ns, []
    gc.collect()
    gc.disable()
    try:
        for call, args in items:
            t0 = clock()
            call(*args)
            out.append(clock() - t0)
    finally:
        gc.enable()
    return out


def summary(rounds):
    """Median of the rounds' medians, median of the rounds' longest, the
    longest of all."""
    return (statistics.median(statistics.median(r) for r in rounds),
            statistics.median(max(r) for r in rounds), max(max(r) for r in rounds))


def sound(record, filled, working):
    return (record.orderqty == record.matchqty + record.nomatchqty + record.delqty
            and (record.matchqty, record.nomatchqty) == (filled, working))


# ---------------------------------------------------------------- 1. at N tracked orders

def build(side, n):
    day = Day(side)
    tracked = []
    for i in range(n):
        o = day.send(f"A{i}", QTY, "AB" if i == 0 else None)
        day.ack(o)
        tracked.append(o)
    return day, tracked


def new_acks(side, day, r, batch):
    engine, items = day.engine, []
    for k in range(batch):
        o = day.send(f"P{r}x{k}", QTY, None)
        _, obj, seq = side.ack(o, tradeseq=tradeseq(day))
        items.append((engine.parse_reply, (obj, seq)))
    return timed(items), []


def acks_after_reload(side, day, desk, r, batch):
    """The script sends M, the reload lists it partly filled, then M's
    acknowledgement comes."""
    engine, sent, rows, items = day.engine, [], [], []
    for k in range(batch):
        o = day.send(f"M{r}x{k}", QTY, None)
        life = Life(side, o, [("fill", 2)], int(tradeseq(day)))
        tradeseq(day)   # the fill's number, left to the server
        rows.append(listed_row(o, life, 0, PARTLY))
        sent.append(o)
        _, obj, seq = life.ack()
        items.append((engine.parse_reply, (obj, seq)))
    desk.reload(rows)
    assert all(engine._ordernoData[o.orderno] is row for o, row in zip(sent, rows))
    times = timed(items)
    broken = [f"{o.orderno}: {picture(o.record)}" for o in sent
              if not (engine._ordernoData[o.orderno] is o.record and engine._NetWorkidData[o.networkid] is o.record
                      and sound(o.record, 2, 8))]
    return times, broken


def reloads(side, day, desk, tracked, batch, rng):
    """Reloads of 20 tracked orders (of those no fill is timed on), each
    listed working as acknowledged."""
    engine, items = day.engine, []
    listed = []
    for _ in range(batch):
        orders = rng.sample(tracked[len(tracked) // 2:], RELOAD_ROWS)
        listed.append(orders)
        items.append((desk.reload, ([listed_row(o, Life(side, o, []), -1, ACKED) for o in orders],)))
    times = timed(items)
    broken = [f"{o.orderno}: {picture(engine._ordernoData[o.orderno])}" for orders in listed for o in orders
              if engine._ordernoData[o.orderno] is not o.record]
    return times, broken


def fills(side, day, tracked, batch, rng, filled):
    """Fills of 1 lot, each of another tracked order (of those never
    listed by a reload); `filled` counts each order's lots."""
    engine, items = day.engine, []
    hit = rng.sample(tracked[:len(tracked) // 2], batch)
    for o in hit:
        cum = filled[o.orderno] = filled.get(o.orderno, 0) + 1
        _, obj, seq = side.fill(o, 1, cum, f"{o.networkid}X{cum}", leavesqty=QTY - cum, tradeseq=tradeseq(day))
        items.append((engine.parse_match, (obj, seq)))
    times = timed(items)
    broken = [f"{o.orderno}: {picture(o.record)}" for o in hit
              if not sound(o.record, filled[o.orderno], QTY - filled[o.orderno])]
    return times, broken


ITEMS = [
    # (key, title, how many per round: of --batch, or a count of its own, the target in ms)
    ("a", "a. new-order acknowledgement", None, REPORT_MS),
    ("b", "b. acknowledgement after a reload", 10, REPORT_MS),
    ("c", f"c. reload of {RELOAD_ROWS} rows", 5, RELOAD_MS),
    ("d", "d. fill (baseline)", None, REPORT_MS),
]


def scale_part(name, n, rounds, batch):
    side, service, _ = SIDES[name]
    t0 = time.perf_counter()
    day, tracked = build(side, n)
    made = time.perf_counter() - t0
    desk = Desk(service, day.engine)
    rng, filled = random.Random(n), {}
    per = {key: [] for key, *_ in ITEMS}
    broken = []
    for r in range(rounds):
        for key, _, count, _ in ITEMS:
            size = count or batch
            if key == "a":
                times, bad = new_acks(side, day, r, size)
            elif key == "b":
                times, bad = acks_after_reload(side, day, desk, r, size)
            elif key == "c":
                times, bad = reloads(side, day, desk, tracked, size, rng)
            else:
                times, bad = fills(side, day, tracked, size, rng, filled)
            per[key].append(times)
            broken += [f"{name} {key}: {line}" for line in bad]
    return made, per, broken


# ---------------------------------------------------------------- 2. one order, K unanswered requests

FILL_LOTS = 1_000   # the order's quantity: more than the fills of all rounds
ACKS = 5


def requests_part(name, k, rounds, batch):
    """One engine: the order, its K changes, then each round a batch of
    fills and the acknowledgements of the next changes in turn."""
    side = SIDES[name][0]
    day = Day(side)
    o = day.send("K1", FILL_LOTS, "KB")
    day.ack(o)
    changes = []
    for i in range(k):
        price = 101 + i % 50
        changes.append((day.request(o, "m", price), price))
    engine, filled = day.engine, 0
    fill_times, ack_times, broken = [], [], []
    for r in range(rounds):
        fill_items, ack_items = [], []
        for _ in range(batch):
            filled += 1
            _, obj, seq = side.fill(o, 1, filled, f"{o.networkid}X{filled}", leavesqty=FILL_LOTS - filled,
                                    tradeseq=tradeseq(day))
            fill_items.append((engine.parse_match, (obj, seq)))
        working = FILL_LOTS - filled
        answered = changes[r * ACKS:(r + 1) * ACKS]
        for rseq, price in answered:
            _, obj, seq = side.answer(o, "m", working, working, filled, rseq, price=str(price),
                                      tradeseq=tradeseq(day))
            ack_items.append((engine.parse_reply, (obj, seq)))
        fill_times.append(timed(fill_items))
        ack_times.append(timed(ack_items))
        if not (sound(o.record, filled, working) and float(o.record.price) == answered[-1][1]):
            broken.append(f"{name} requests, round {r + 1}: {picture(o.record)}")
    return fill_times, ack_times, broken


# ---------------------------------------------------------------- 3. a failed write among P requests on their way

WRITES = 10   # failed writes per round, each followed by a report: half fills, half answers


def pending_part(name, p, rounds):
    """One engine: P orders, each acknowledged with one request on its way
    (a price change or a cancel, alternately), and acknowledged spare
    orders with none.  Each round, WRITES times: a spare order's cancel
    whose write fails, then a report on another of the P orders (a fill of
    1 lot, or the answer to its request, alternately)."""
    side, service, replace = SIDES[name]
    day = Day(side)
    engine = day.engine
    t0 = time.perf_counter()
    pending = []
    for i in range(p):
        o = day.send(f"Q{i}", QTY, "QB" if i == 0 else None)
        day.ack(o)
        kind = "4" if i % 2 else "m"
        o.on_its_way = (kind, day.request(o, kind, 101))
        pending.append(o)
    spares = []
    for i in range(rounds * WRITES):
        o = day.send(f"S{i}", QTY, None)
        day.ack(o)
        spares.append(o)
    made = time.perf_counter() - t0
    desk = Desk(service, engine, replace)
    targets = random.Random(p).sample(pending, rounds * WRITES)
    writes, fill_times, answer_times, broken = [], [], [], []
    for r in range(rounds):
        items, checks = [], []
        for k in range(WRITES):
            spare, o = spares.pop(), targets.pop()
            items.append((desk.write, (desk.cancel(spare.orderno),)))
            if k % 2 == 0:
                _, obj, seq = side.fill(o, 1, 1, f"{o.networkid}X1", leavesqty=QTY - 1, tradeseq=tradeseq(day))
                items.append((engine.parse_match, (obj, seq)))
                checks.append((spare, o, 1, QTY - 1, None))
            else:
                kind, rseq = o.on_its_way
                left = 0 if kind == "4" else QTY
                price = {"price": "101"} if kind == "m" else {}
                _, obj, seq = side.answer(o, kind, QTY, left, 0, rseq, tradeseq=tradeseq(day), **price)
                items.append((engine.parse_reply, (obj, seq)))
                checks.append((spare, o, 0, left, 101 if kind == "m" else None))
        times = timed(items)
        desk.failed()
        writes.append(times[0::2])
        fill_times.append(times[1::4])
        answer_times.append(times[3::4])
        on_its_way = {id(record) for record in engine._NewSeqData.values()}
        for spare, o, filled, working, price in checks:
            if (spare.record.statuscode, spare.record.orderstatus) != ACKED or not sound(spare.record, 0, QTY) \
                    or id(spare.record) in on_its_way:
                broken.append(f"{name} failed write, round {r + 1}: {picture(spare.record)}")
            if not sound(o.record, filled, working) or (price is not None and float(o.record.price) != price):
                broken.append(f"{name} report after a failed write, round {r + 1}: {picture(o.record)}")
    return made, writes, fill_times, answer_times, broken


# ---------------------------------------------------------------- 4. one order, P requests before its acknowledgement

CHANGES = 5       # change reports naming no request per order, of each kind
NO_PRICE = "99"   # a price none of the order's changes carries (they carry 101 to 150)
LATE = 3          # orders per round, each on an engine of its own


def heard_of_in_its_first_fill(side, orderno, qty, prefix):
    """A fresh engine and an order of `qty` the script sent on it, first
    heard of in its first fill of 1 lot (which files it under its number);
    the server's number of its acknowledgement, which came before."""
    day = Day(side)
    o = day.send(orderno, qty, prefix)
    ack_number = tradeseq(day)
    _, obj, seq = side.fill(o, 1, 1, f"{o.networkid}X1", leavesqty=qty - 1, tradeseq=tradeseq(day))
    day.engine.parse_match(obj, seq)
    return day, o, ack_number


def open_part(name, p, rounds, batch):
    """Each round LATE fresh engines, each with one order first heard of in
    its first fill (which files it under its number), P price changes sent
    on it, then its acknowledgement (which the server sent before that
    fill), change reports naming no request and fills."""
    side = SIDES[name][0]
    per = {"ack": [], "none": [], "carried": [], "fill": []}
    made, broken = [], []
    for r in range(rounds):
        got = {key: [] for key in per}
        for n in range(LATE):
            day, o, ack_number = heard_of_in_its_first_fill(side, f"K{r}x{n}", FILL_LOTS, "KB")
            engine = day.engine
            t0 = time.perf_counter()
            for i in range(p):
                day.request(o, "m", 101 + i % 50)
            made.append(time.perf_counter() - t0)
            _, obj, seq = side.ack(o, tradeseq=ack_number)
            got["ack"] += timed([(engine.parse_reply, (obj, seq))])
            if not sound(o.record, 1, FILL_LOTS - 1):
                broken.append(f"{name} late acknowledgement, round {r + 1}: {picture(o.record)}")
            # Changes made elsewhere at the order's working quantity, naming
            # none of the script's requests: at a price none of them
            # carries, and at the price of the oldest change not answered.
            items = []
            working = FILL_LOTS - 1
            for j in range(CHANGES):
                for price in (NO_PRICE, str(101 + j)):
                    _, obj, seq = side.answer(o, "m", working, working, 1, "", price=price, tradeseq=tradeseq(day))
                    items.append((engine.parse_reply, (obj, seq)))
            times = timed(items)
            got["none"] += times[0::2]
            got["carried"] += times[1::2]
            items = []
            for cum in range(2, batch + 2):
                _, obj, seq = side.fill(o, 1, cum, f"{o.networkid}X{cum}", leavesqty=FILL_LOTS - cum,
                                        tradeseq=tradeseq(day))
                items.append((engine.parse_match, (obj, seq)))
            got["fill"] += timed(items)
            if not sound(o.record, batch + 1, FILL_LOTS - batch - 1):
                broken.append(f"{name} changes and fills, round {r + 1}: {picture(o.record)}")
        for key, times in got.items():
            per[key].append(times)
    return made, per, broken


# ---------------------------------------------------------------- 5. one order, E events before its acknowledgement

SHAPES = {"fill": "fills of 1 lot", "empty": "fills, cumqty empty (domestic)", "change": "changes made elsewhere"}
RATIO = 3   # the domestic side at most 3 times the foreign side


def late_part(name, e, rounds):
    """Per shape, each round LATE fresh engines, each with one order of
    2E lots first heard of in its first fill, then E - 1 events of that
    shape, then its acknowledgement (timed alone)."""
    side = SIDES[name][0]
    qty = 2 * e + QTY
    per, broken = {shape: [] for shape in SHAPES}, []
    for shape in SHAPES:
        for r in range(rounds):
            times = []
            for n in range(LATE):
                day, o, ack_number = heard_of_in_its_first_fill(side, f"L{r}x{n}", qty, "LB")
                engine = day.engine
                for i in range(2, e + 1):
                    if shape == "change":
                        _, obj, seq = side.answer(o, "m", qty - 1, qty - 1, 1, "", price=str(100 + i % 7),
                                                  tradeseq=tradeseq(day))
                        engine.parse_reply(obj, seq)
                    else:
                        cum = 0 if shape == "empty" and side is Domestic else i
                        _, obj, seq = side.fill(o, 1, cum, f"{o.networkid}X{i}", leavesqty=qty - i,
                                                tradeseq=tradeseq(day))
                        engine.parse_match(obj, seq)
                _, obj, seq = side.ack(o, tradeseq=ack_number)
                times += timed([(engine.parse_reply, (obj, seq))])
                filled = 1 if shape == "change" else e
                if not sound(o.record, filled, qty - filled):
                    broken.append(f"{name} {shape}, late acknowledgement, round {r + 1}: {picture(o.record)}")
            per[shape].append(times)
    return per, broken


# ---------------------------------------------------------------- printing

def shown(ns):
    return f"{ns / 1e6:.2f} ms" if ns >= 1e6 else f"{ns / 1e3:.1f} us"


HEAD = f"{'':<10} {'':<36} {'items':>6} {'median':>10} {'longest':>10} {'worst':>10}  target"


def row(name, title, rounds, target_ms, verdicts):
    median, longest, worst = summary(rounds)
    met = longest <= target_ms * 1e6
    verdicts.append((f"{name}: {title.strip()} at most {target_ms} ms", met))
    print(f"{name:<10} {title:<36} {sum(len(r) for r in rounds):>6} {shown(median):>10} {shown(longest):>10} "
          f"{shown(worst):>10}  <= {target_ms} ms {'met' if met else 'NOT met'}")


# ---------------------------------------------------------------- main

def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--orders", type=int, default=100_000, help="tracked orders in section 1")
    ap.add_argument("--requests", type=int, default=3_000, help="unanswered requests in section 2")
    ap.add_argument("--pending", type=int, default=10_000,
                    help="requests on their way in sections 3 (one on each order) and 4 (on one order)")
    ap.add_argument("--events", type=int, default=10_000, help="events of one order before its late report (5)")
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--batch", type=int, default=50, help="new-order acks, fills per round")
    ap.add_argument("--side", choices=["domestic", "foreign", "both"], default="both")
    ap.add_argument("--sections", default="1,2,3,4,5", help="the sections to run, e.g. 3,4")
    a = ap.parse_args()
    sides = ["domestic", "foreign"] if a.side == "both" else [a.side]
    try:
        sections = {int(x) for x in a.sections.split(",")}
    except ValueError:
        sections = set()
    if not sections or not sections <= {1, 2, 3, 4, 5}:
        ap.error("--sections lists some of 1, 2, 3, 4, 5, e.g. 3,4")
    if (a.orders < 2 * max(RELOAD_ROWS, a.batch) or a.rounds >= QTY or a.batch * a.rounds >= FILL_LOTS
            or a.requests < ACKS * a.rounds or a.pending < max(WRITES * a.rounds, CHANGES)):
        ap.error(f"needs --orders >= twice {RELOAD_ROWS} and twice --batch, --rounds < {QTY}, "
                 f"--batch x --rounds < {FILL_LOTS}, --requests >= {ACKS} x --rounds, "
                 f"--pending >= {WRITES} x --rounds and >= {CHANGES}")
    t0 = time.perf_counter()
    verdicts, broken = [], []

    if 1 in sections:
        print(f"1. At N={a.orders:,} tracked orders, each sent and acknowledged: per item, median of {a.rounds} "
              "rounds (median, longest: the rounds' medians; worst: of all items)")
        print(HEAD)
        for name in sides:
            made, per, bad = scale_part(name, a.orders, a.rounds, a.batch)
            broken += bad
            for key, title, _, target in ITEMS:
                row(name, title, per[key], target, verdicts)
            print(f"{name:<10} ({a.orders:,} orders built in {made:.1f} s)")
        print()

    if 2 in sections:
        print(f"2. One order with K={a.requests:,} price changes sent and never answered: per report, "
              f"median of {a.rounds} rounds on one engine")
        print(HEAD)
        for name in sides:
            fills_, acks, bad = requests_part(name, a.requests, a.rounds, a.batch)
            broken += bad
            row(name, "fill of 1 lot", fills_, REPORT_MS, verdicts)
            row(name, "acknowledgement of a change", acks, REPORT_MS, verdicts)
        print()

    if 3 in sections:
        print(f"3. P={a.pending:,} orders with one request on its way each: a cancel whose write fails, then the "
              f"next report on another order; median of {a.rounds} rounds on one engine")
        print(HEAD)
        for name in sides:
            made, writes, fills_, answers, bad = pending_part(name, a.pending, a.rounds)
            broken += bad
            row(name, "failed write (replace_order)", writes, REPORT_MS, verdicts)
            row(name, "next report: fill of 1 lot", fills_, REPORT_MS, verdicts)
            row(name, "next report: answer to a request", answers, REPORT_MS, verdicts)
            print(f"{name:<10} ({a.pending:,} orders and their requests built in {made:.1f} s)")
        print()

    if 4 in sections:
        print(f"4. One order with P={a.pending:,} price changes on their way, sent before its acknowledgement "
              f"came: per report, median of {a.rounds} rounds of {LATE} orders, each on a fresh engine")
        print(HEAD)
        for name in sides:
            made, per, bad = open_part(name, a.pending, a.rounds, a.batch)
            broken += bad
            row(name, "late new-order acknowledgement", per["ack"], REPORT_MS, verdicts)
            row(name, "change naming none, a new price", per["none"], REPORT_MS, verdicts)
            row(name, "change naming none, a sent price", per["carried"], REPORT_MS, verdicts)
            row(name, "fill of 1 lot", per["fill"], REPORT_MS, verdicts)
            print(f"{name:<10} ({a.pending:,} changes sent in {statistics.median(made):.1f} s, median of the rounds)")
        print()

    if 5 in sections:
        print(f"5. One order, E={a.events:,} events of one shape after its first fill, then its new-order "
              f"acknowledgement late: median of {a.rounds} rounds of {LATE} orders, each on a fresh engine")
        print(HEAD)
        late = {}
        for name in sides:
            late[name], bad = late_part(name, a.events, a.rounds)
            broken += bad
            for shape, title in SHAPES.items():
                row(name, title, late[name][shape], REPORT_MS, verdicts)
        if len(late) == 2:
            for shape, title in SHAPES.items():
                domestic, foreign = (summary(late[name][shape])[0] for name in ("domestic", "foreign"))
                met = domestic <= RATIO * foreign
                verdicts.append((f"{title}: domestic at most {RATIO} times foreign", met))
                print(f"{'ratio':<10} {title:<36} domestic / foreign {domestic / foreign:5.1f}  "
                      f"<= {RATIO} {'met' if met else 'NOT met'}")
        print()

    if broken:
        print("records that disagree with the server:")
        for line in broken:
            print("  BROKEN " + line)
    else:
        print("records: every order timed agrees with the server (filed under its numbers, filled and working "
              "as the server has them, ordered = filled + working + removed)")
    print()
    print_targets(verdicts, t0)


if __name__ == "__main__":
    main()
