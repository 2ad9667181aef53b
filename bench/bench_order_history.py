"""Cost of one report on one order as the order's history grows, domestic
(`Brisen`) and foreign (`Ostrim`), at the order logic.

1. At N prior events on one order (N in --sizes), a batch of reports right
   after N, each timed alone; the median per report, the median of the
   rounds, a fresh engine for every N and round:
     fill in order        a fill of 1 lot, in the server's order
     change ack in order  the script changes the price (order_send, timed
                          apart) and the acknowledgement comes at once
     fill behind an ack   the server fills 1 lot, then applies the script's
                          change; the change's acknowledgement arrives first,
                          the fill after it (the fill is timed)
     fills swapped        two fills of 1 lot arriving in reverse (the
                          earlier, which arrives second, is timed)
   The history is reached with the day's mix: 5 fills of 1 lot, then a
   price change acknowledged at once, over and over.
2. The day: one order of 3,000 lots filled 1 lot at a time and repriced
   before every 5 fills (600 changes), each acknowledgement arriving right
   after its change is sent, or after the next fill (the server filled that
   lot before it applied the change).
3. Memory per event: RSS before and after one order of --mem-events events,
   and the same events over a few orders, each in a process of its own;
   beside it the growth of the interpreter's objects (tracemalloc) over a
   smaller build.

Every report carries its own `tradeseq` and every fill its own `execid`;
the records are made before the timing (the sequence numbers the script's
packets will get are known ahead), and only `order_send`, `parse_reply` and
`parse_match` are timed, with `time.perf_counter_ns`.

    PYTHONPATH=build/dev-<tag>/pkg python3.12 bench/bench_order_history.py \
        [--sizes 10,100,1000,5000] [--rounds R] [--batch B] [--side domestic|foreign|both]
"""

import argparse
import gc
import itertools
import json
import os
import statistics
import subprocess
import sys
import time
import tracemalloc

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "tests"))

from test_order_convergence import ACCOUNT, BROKER, Domestic, Foreign, Sent  # noqa: E402

SIDES = {"domestic": Domestic, "foreign": Foreign}
BIG = 10_000_000   # the quantity of an order whose history is measured: never filled up


# ---------------------------------------------------------------- the server's side of one order

class Order:
    """One order as the server sees it, making its reports in advance.

    Steps are (what, a, b, label): ("send", packet, seq) for the script's
    change, ("reply" | "match", record, header seq) for a report; `label`
    names what the step's time counts for (None: not timed)."""

    tradeseqs = itertools.count(1)

    def __init__(self, side, engine, orderno, qty, prefix):
        self.side, self.prefix = side, prefix
        self.o = Sent(side, engine, orderno, qty, prefix)
        self.serial = 1            # the engine's serial under this prefix
        self.filled = 0            # what the server filled
        self.price = 100
        self.events = 0            # events of the order's book: reports and acknowledged changes

    @property
    def working(self):
        return self.o.qty - self.filled

    def _ts(self):
        return str(next(Order.tradeseqs))

    def new_ack(self, label=None):
        kind, obj, seq = self.side.ack(self.o, tradeseq=self._ts())
        self.events += 1
        return (kind, obj, seq, label)

    def fill(self, label=None):
        """The next lot filled: counted at the server now."""
        self.filled += 1
        o, cum = self.o, self.filled
        kind, obj, seq = self.side.fill(o, 1, cum, f"{o.orderno}X{cum}", tradeseq=self._ts())
        self.events += 1
        return (kind, obj, seq, label)

    def change(self, send_label=None):
        """The script's price change: its packet, its sequence number and the
        acknowledgement's maker (called with the server's state when it
        applies the change)."""
        self.price += 1
        self.serial += 1
        rseq = f"{self.prefix}{self.serial:04d}"
        packet = self.side.packet()
        packet.exectype, packet.orderno, packet.ordercondition = "m", self.o.orderno, "R"
        packet.orderqty, packet.price = 0, self.price
        packet.investoracno, packet.brokerid = ACCOUNT, BROKER
        price = self.price

        def ack(label=None):
            kind, obj, seq = self.side.answer(self.o, "m", self.working, self.working, self.filled, rseq,
                                              price=str(price), tradeseq=self._ts())
            self.events += 1
            return (kind, obj, seq, label)

        return ("send", packet, rseq, send_label), ack

    # -------------------------------------------------------------- arrival forms

    def change_in_order(self, send_label=None, ack_label=None):
        send, ack = self.change(send_label)
        return [send, ack(ack_label)]

    def change_after_next_fill(self, send_label=None, fill_label=None, ack_label=None):
        """The change is sent; the server fills a lot, then applies it; the
        fill arrives first."""
        send, ack = self.change(send_label)
        fill = self.fill(fill_label)
        return [send, fill, ack(ack_label)]

    def fill_behind_ack(self, fill_label=None):
        """As above, but the acknowledgement overtakes the fill."""
        send, ack = self.change()
        fill = self.fill(fill_label)
        return [send, ack(), fill]

    def fills_swapped(self, fill_label=None):
        first, second = self.fill(fill_label), self.fill()
        return [second, first]

    def history(self, n):
        """The new order's acknowledgement, then fills and changes in order
        (5 fills, then a change) up to n events."""
        yield self.new_ack()
        while self.events < n:
            if self.events % 6 == 0:
                yield from self.change_in_order()
            else:
                yield self.fill()


def run(engine, steps, times=None):
    """Delivers steps; each labelled one timed alone into times[label]."""
    clock = time.perf_counter_ns
    send, reply, match = engine.order_send, engine.parse_reply, engine.parse_match
    for what, a, b, label in steps:
        if label is None:
            if what == "send":
                got = send(a)[0]
                assert got == b, (got, b)   # the records were made for this number
            elif what == "reply":
                reply(a, b)
            else:
                match(a, b)
            continue
        if what == "send":
            t0 = clock()
            got = send(a)[0]
            t1 = clock()
            assert got == b, (got, b)
        elif what == "reply":
            t0 = clock()
            reply(a, b)
            t1 = clock()
        else:
            t0 = clock()
            match(a, b)
            t1 = clock()
        times.setdefault(label, []).append(t1 - t0)


def picture(r):
    return (f"{r.statuscode} {r.orderstatus} ordered {r.orderqty} filled {r.matchqty} "
            f"working {r.nomatchqty} removed {r.delqty}")


def sound(order):
    """Whether the record agrees with the server: what it filled, the rest
    working, nothing removed, the quantities adding up."""
    r = order.o.record
    return (r.orderqty == r.matchqty + r.nomatchqty + r.delqty and r.matchqty == order.filled
            and r.nomatchqty == order.working and r.delqty == 0)


# ---------------------------------------------------------------- 1. reports at N prior events

SCENARIOS = [
    # (key, row, one unit of the batch: its steps, the timed report labelled)
    ("fill", "fill in order", lambda o: [o.fill("report")]),
    ("ack", "change ack in order", lambda o: o.change_in_order("send", "report")),
    ("behind", "fill behind an ack", lambda o: o.fill_behind_ack("report")),
    ("swapped", "fills swapped", lambda o: o.fills_swapped("report")),
]


def at_size(side, unit, n, batch):
    engine = side.engine()
    order = Order(side, engine, "A1", BIG, "AB")
    history = list(order.history(n))
    steps = [s for _ in range(batch) for s in unit(order)]
    gc.collect()
    run(engine, history)
    times = {}
    run(engine, steps, times)
    return {label: statistics.median(v) / 1000 for label, v in times.items()}, sound(order), order


def sizes_part(sides, sizes, rounds, batch):
    results, checks = {}, []
    for name in sides:
        side = SIDES[name]
        for key, _, unit in SCENARIOS:
            for n in sizes:
                per_round = []
                for _ in range(rounds):
                    got, ok, order = at_size(side, unit, n, batch)
                    per_round.append(got)
                    if not ok:
                        checks.append(f"{name} {key} N={n}: {picture(order.o.record)} (server: filled "
                                      f"{order.filled}, working {order.working})")
                for label in per_round[0]:
                    results[name, key, label, n] = statistics.median(r[label] for r in per_round)
    return results, checks


def print_sizes(sides, sizes, results, rounds, batch):
    print(f"1. Per report at N prior events on one order: median of {batch} reports, median of {rounds} rounds "
          "(us per report)")
    head = f"{'':<10} {'':<24}" + "".join(f"{'N=' + str(n):>10}" for n in sizes) + \
        f" {'last/first':>10}  target"
    verdicts = []
    for name in sides:
        print(head)
        for key, title, _ in SCENARIOS:
            labels = ["report", "send"] if key == "ack" else ["report"]
            for label in labels:
                row = [results[name, key, label, n] for n in sizes]
                ratio = row[-1] / row[0]
                what = title if label == "report" else "  its order_send"
                target = ""
                if key == "ack" and label == "report":
                    met = ratio <= 2.0
                    target = f"<= 2x {'met' if met else 'NOT met'}"
                    verdicts.append((f"{name}: change ack in order at N={sizes[-1]} within 2x of N={sizes[0]}", met))
                print(f"{name:<10} {what:<24}" + "".join(f"{v:>10.2f}" for v in row) + f" {ratio:>9.1f}x  {target}")
        print()
    return verdicts


# ---------------------------------------------------------------- 2. the day

DAY_LOTS, DAY_EVERY = 3000, 5


def day(side, late):
    """One order of 3,000 lots, filled a lot at a time, repriced before every
    5 fills; `late`: each acknowledgement arrives after the next fill."""
    engine = side.engine()
    order = Order(side, engine, "D1", DAY_LOTS, "DY")
    steps = [order.new_ack("report")]
    while order.filled < DAY_LOTS:
        if late:
            steps += order.change_after_next_fill("send", "report", "report")
        else:
            steps += order.change_in_order("send", "report")
        steps += [order.fill("report") for _ in range(DAY_EVERY - 1 if late else DAY_EVERY)]
    gc.collect()
    times = {}
    run(engine, steps, times)
    r = order.o.record
    ok = sound(order) and r.matchqty == DAY_LOTS
    return times["report"], times["send"], ok, picture(r)


def day_part(sides, rounds):
    out = {}
    for name in sides:
        for late in (False, True):
            per_round = [day(SIDES[name], late) for _ in range(rounds)]
            out[name, late] = per_round
    return out


def print_day(sides, out, rounds):
    print(f"2. The day: {DAY_LOTS:,} lots filled 1 at a time, repriced before every {DAY_EVERY} fills "
          f"({DAY_LOTS // DAY_EVERY} changes); median of {rounds} rounds")
    print(f"{'':<10} {'acknowledgement':<22} {'reports s':>10} {'sends s':>8} {'us/report':>10} "
          f"{'longest ms':>11} {'worst ms':>9}  targets (<= 30 us/report, none > 3 ms)")
    verdicts, finals = [], []
    for name in sides:
        for late in (False, True):
            per_round = out[name, late]
            totals = [sum(r[0]) / 1e9 for r in per_round]
            sends = [sum(r[1]) / 1e9 for r in per_round]
            means = [sum(r[0]) / len(r[0]) / 1000 for r in per_round]
            longest = [max(r[0]) / 1e6 for r in per_round]
            mean, lng = statistics.median(means), statistics.median(longest)
            form = "after the next fill" if late else "in order"
            m1, m2 = mean <= 30, lng <= 3
            print(f"{name:<10} {form:<22} {statistics.median(totals):>10.3f} {statistics.median(sends):>8.3f} "
                  f"{mean:>10.2f} {lng:>11.3f} {max(longest):>9.3f}  "
                  f"mean {'met' if m1 else 'NOT met'}, longest {'met' if m2 else 'NOT met'}")
            verdicts.append((f"{name}: the day, acknowledgement {form}: <= 30 us per report", m1))
            verdicts.append((f"{name}: the day, acknowledgement {form}: no report above 3 ms", m2))
            broken = sum(1 for r in per_round if not r[2])
            report, _, _, pic = per_round[-1]
            finals.append(f"{name:<10} {form:<22} {'ok' if not broken else f'BROKEN in {broken} rounds'}: {pic}  "
                          f"({len(report)} reports)")
    print("final records (the last round's shown):")
    for line in finals:
        print("  " + line)
    print()
    return verdicts


# ---------------------------------------------------------------- 3. memory

def rss_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def memory_child(name, events, orders, trace, seconds):
    """Builds `orders` orders of events/orders events each in one engine
    (stopping after about `seconds`) and prints what the process grew by,
    as JSON."""
    side = SIDES[name]
    engine = side.engine()
    each = events // orders
    deadline = time.perf_counter() + seconds
    gc.collect()
    if trace:
        tracemalloc.start()
        py0 = tracemalloc.get_traced_memory()[0]
    rss0 = rss_bytes()
    built, started, ok, stopped = 0, 0, True, False
    for k in range(orders):
        order = Order(side, engine, f"M{k}", BIG, f"M{k}")
        started += 1
        steps = order.history(each)
        while not stopped:
            chunk = list(itertools.islice(steps, 500))
            if not chunk:
                break
            run(engine, chunk)
            built += sum(1 for s in chunk if s[0] != "send")
            stopped = time.perf_counter() > deadline
        ok = ok and sound(order)
        del order, steps, chunk
        if stopped:
            break
    gc.collect()
    rss1 = rss_bytes()
    py1 = tracemalloc.get_traced_memory()[0] if trace else 0
    print(json.dumps(dict(events=built, orders=started, stopped=stopped, rss=rss1 - rss0,
                          py=py1 - py0 if trace else None, ok=ok)))


def memory_part(sides, events, trace_events, seconds):
    """Two builds at a time, one per side: their figures do not depend on
    their speed."""
    rows = []
    for total, orders, trace in [(events, 1, False), (events, 5, False), (trace_events, 1, True)]:
        wave = [(name, start(name, total, orders, trace, seconds)) for name in sides]
        for name, (proc, t0) in wave:
            out, err = proc.communicate()
            if proc.returncode:
                raise RuntimeError(f"memory build {name} failed: {err}")
            got = json.loads(out.strip().splitlines()[-1])
            got["seconds"] = time.perf_counter() - t0
            rows.append((name, got))
    return rows


def start(name, events, orders, trace, seconds):
    cmd = [sys.executable, os.path.abspath(__file__), "--memory-child",
           f"{name},{events},{orders},{int(trace)},{seconds}"]
    return subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True), time.perf_counter()


def print_memory(rows, seconds):
    print(f"3. Memory per book event (each build in a process of its own, stopped after about {seconds:g} s: "
          "'*' marks a build stopped short)")
    print(f"{'':<10} {'events':>9} {'orders':>7} {'RSS grew':>12} {'bytes/event':>12} {'py objects/event':>17} "
          f"{'build s':>8}  record")
    for name, g in rows:
        traced = g["py"] is not None
        grew = "" if traced else f"{g['rss'] / 1e6:>9.1f} MB"
        per = "" if traced else f"{g['rss'] / g['events']:>12.0f}"
        py = f"{g['py'] / g['events']:>17.0f}" if traced else ""
        mark = "*" if g["stopped"] else " "
        print(f"{name:<10} {g['events']:>8,}{mark} {g['orders']:>7} {grew:>12} {per:>12} {py:>17} "
              f"{g['seconds']:>8.1f}  {'ok' if g['ok'] else 'BROKEN'}")
    print()


# ---------------------------------------------------------------- main

def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--sizes", default="10,100,1000,5000", help="prior events, comma separated")
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--batch", type=int, default=30, help="reports timed after N events")
    ap.add_argument("--side", choices=["domestic", "foreign", "both"], default="both")
    ap.add_argument("--mem-events", type=int, default=50_000)
    ap.add_argument("--trace-events", type=int, default=10_000, help="events built under tracemalloc")
    ap.add_argument("--mem-seconds", type=float, default=15, help="time limit of each memory build")
    ap.add_argument("--memory-child", help=argparse.SUPPRESS)
    a = ap.parse_args()
    if a.memory_child:
        name, events, orders, trace, seconds = a.memory_child.split(",")
        memory_child(name, int(events), int(orders), trace == "1", float(seconds))
        return

    sides = ["domestic", "foreign"] if a.side == "both" else [a.side]
    sizes = [int(s) for s in a.sizes.split(",")]
    t0 = time.perf_counter()
    results, checks = sizes_part(sides, sizes, a.rounds, a.batch)
    verdicts = print_sizes(sides, sizes, results, a.rounds, a.batch)
    runs = len(sides) * len(SCENARIOS) * len(sizes) * a.rounds
    if checks:
        print(f"records that disagree with the server after the batch ({len(checks)} of {runs}):")
        for line in checks:
            print("  BROKEN " + line)
    else:
        print(f"records after the batch: all {runs} agree with the server (filled, working, nothing removed, "
              "ordered = filled + working + removed)")
    print()
    verdicts += print_day(sides, day_part(sides, a.rounds), a.rounds)
    print_memory(memory_part(sides, a.mem_events, a.trace_events, a.mem_seconds), a.mem_seconds)
    print_targets(verdicts, t0)


def print_targets(verdicts, t0):
    """Each target met or not, then the run's time since `t0`."""
    print("targets")
    for what, met in verdicts:
        print(f"  {'met    ' if met else 'NOT met'}  {what}")
    print(f"\n{time.perf_counter() - t0:.0f} s")


if __name__ == "__main__":
    main()
