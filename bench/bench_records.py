"""Cost of building quote records from their wire lists.

Three records on the hot path of the quote services, each built from a pool
of distinct wire lists shaped like the market data that carries them (small
enough to stay in cache, as the lists of a message just split are):

  DTickDataTrade     korvane.quote.ulvada, 8 fields and 2 further matches,
                     numbers through Common.parse_float / parse_number
  DTickDataBidOffer  korvane.quote.ulvada, 21 fields, 20 of them numbers
                     through Common
  TickData           korvane.quote.axmera, 27 fields, 23 of them numbers
                     through the interpreter's int() and float()

Each is timed against the same constructor written in plain Python in this
file or in plain_quote.py (a data class with its own __init__, reading
`Common` at each call, as the records read theirs), over the same lists, in
the same run: best of several interleaved rounds.  The loop that hands the
lists over is part of both timings.

Finally `Common` is replaced in the record module and one of its readers on
the class, to show that the records then call the replacements (and what
that slower road costs), and everything is put back.

    PYTHONPATH=build/dev-quote/pkg python3.12 bench/bench_records.py [--records N] [--pool P] [--rounds R]
"""

import argparse
import dataclasses
import random
import sys
import time

from korvane.core.common import Common
from korvane.quote import axmera, ulvada
from plain_quote import records


# ---------------------------------------------------------------- plain Python

# The domestic records' twins (plain_quote.py) read their numbers through
# korvane's Common, looked up at each call.
DTickDataTrade, DTickDataBidOffer = records(Common)


@dataclasses.dataclass
class TickData:
    stock_code: str
    match_time: str
    limit_up_down_note: str
    status_note: str
    cumulative_volume: int
    trade_price: float
    trade_volume: int
    best_bid_price_1: float
    best_bid_volume_1: int
    best_bid_price_2: float
    best_bid_volume_2: int
    best_bid_price_3: float
    best_bid_volume_3: int
    best_bid_price_4: float
    best_bid_volume_4: int
    best_bid_price_5: float
    best_bid_volume_5: int
    best_ask_price_1: float
    best_ask_volume_1: int
    best_ask_price_2: float
    best_ask_volume_2: int
    best_ask_price_3: float
    best_ask_volume_3: int
    best_ask_price_4: float
    best_ask_volume_4: int
    best_ask_price_5: float
    best_ask_volume_5: int

    def __init__(self, data: list):
        if type(data) is not list:
            raise TypeError(f"Argument 'data' has incorrect type (expected list, got {type(data).__name__})")
        self.stock_code = data[0]
        self.match_time = data[1]
        self.limit_up_down_note = data[2]
        self.status_note = data[3]
        self.cumulative_volume = int(data[4])
        self.trade_price = float(data[5])
        self.trade_volume = int(data[6])
        self.best_bid_price_1 = float(data[7])
        self.best_bid_volume_1 = int(data[8])
        self.best_bid_price_2 = float(data[9])
        self.best_bid_volume_2 = int(data[10])
        self.best_bid_price_3 = float(data[11])
        self.best_bid_volume_3 = int(data[12])
        self.best_bid_price_4 = float(data[13])
        self.best_bid_volume_4 = int(data[14])
        self.best_bid_price_5 = float(data[15])
        self.best_bid_volume_5 = int(data[16])
        self.best_ask_price_1 = float(data[17])
        self.best_ask_volume_1 = int(data[18])
        self.best_ask_price_2 = float(data[19])
        self.best_ask_volume_2 = int(data[20])
        self.best_ask_price_3 = float(data[21])
        self.best_ask_volume_3 = int(data[22])
        self.best_ask_price_4 = float(data[23])
        self.best_ask_volume_4 = int(data[24])
        self.best_ask_price_5 = float(data[25])
        self.best_ask_volume_5 = int(data[26])


# ---------------------------------------------------------------- wire lists

def trade_rows(rng, n):
    rows = []
    for _ in range(n):
        px = 21000 + rng.randrange(2000) / 4
        row = ["TXFG5", f"0845{rng.randrange(60):02d}{rng.randrange(10**6):06d}", f"{px:.2f}",
               str(rng.randrange(1, 20)), str(rng.randrange(10**5)), str(rng.randrange(10**4)),
               str(rng.randrange(10**4)), f"0845{rng.randrange(60):02d}{rng.randrange(10**6):06d}",
               "", "2", f"{px + 1:.2f}", str(rng.randrange(1, 9)), f"{px + 2:.2f}", f"{rng.randrange(1, 9)}\n"]
        rows.append(row)
    return rows


def book_rows(rng, n):
    rows = []
    for _ in range(n):
        mid = 21000 + rng.randrange(2000)
        row = ["TXFG5"]
        for k in range(5):
            row += [f"{mid - k:.2f}", str(rng.randrange(1, 300))]
        for k in range(5):
            row += [f"{mid + 1 + k:.2f}", str(rng.randrange(1, 300))]
        row[-1] += "\n"
        rows.append(row)
    return rows


def tick_rows(rng, n):
    rows = []
    for _ in range(n):
        px = 1000 + rng.randrange(100) * 5
        row = ["2330", f"1{rng.randrange(10**11):011d}", " ", " ", str(rng.randrange(10**6)),
               f"{px:.4f}", str(rng.randrange(1, 500))]
        for k in range(5):
            row += [f"{px - 5 * (k + 1):.4f}", str(rng.randrange(1, 900))]
        for k in range(5):
            row += [f"{px + 5 * k:.4f}", str(rng.randrange(1, 900))]
        rows.append(row)
    return rows


# ---------------------------------------------------------------- timing

def time_once(make, rows, passes=1):
    t = time.perf_counter()
    for _ in range(passes):
        for row in rows:
            make(row)
    return time.perf_counter() - t


def compare(label, native, plain, rows, records, rounds):
    """Best of `rounds` interleaved runs of each; prints and returns the ratio."""
    for row in rows:
        x, y = native(row), plain(row)
        if repr(x) != repr(y) or vars(x) != vars(y):
            raise RuntimeError(f"{label}: the two constructors disagree:\n{x!r}\n{y!r}")
    passes = max(1, records // len(rows))
    best = {"native": float("inf"), "plain": float("inf")}
    for _ in range(rounds):
        best["native"] = min(best["native"], time_once(native, rows, passes))
        best["plain"] = min(best["plain"], time_once(plain, rows, passes))
    n = passes * len(rows)
    print(f"\n{label}: {n:,} records, best of {rounds}")
    for kind in ("native", "plain"):
        secs = best[kind]
        print(f"  {kind:7s} {n / secs:13,.0f} records/s {secs / n * 1e9:8.1f} ns/record")
    ratio = best["plain"] / best["native"]
    print(f"  ratio native/plain (records/s): {ratio:.2f}x")
    return ratio


def replaced_common(rows, rounds):
    """The records take a replaced Common, and a replaced reader on the class."""
    calls = 0
    original = Common.parse_float

    class Counting(Common):
        @staticmethod
        def parse_float(value):
            nonlocal calls
            calls += 1
            return original(value)

    # (what is replaced, on what, under which name, by what)
    replacements = [("ulvada.Common", ulvada, "Common", Counting),
                    ("Common.parse_float", Common, "parse_float", staticmethod(Counting.parse_float))]
    print()
    for label, owner, name, replacement in replacements:
        calls = 0
        saved = owner.__dict__[name]
        setattr(owner, name, replacement)
        try:
            secs = min(time_once(ulvada.DTickDataBidOffer, rows) for _ in range(rounds))
        finally:
            setattr(owner, name, saved)
        if calls != 10 * rounds * len(rows):
            raise RuntimeError(f"replaced {label}: {calls} calls of parse_float")
        print(f"DTickDataBidOffer with {label} replaced: {secs / len(rows) * 1e9:8.1f} ns/record"
              f" ({calls:,} calls of the replacement)")

    calls = 0
    time_once(ulvada.DTickDataBidOffer, rows)
    if calls:
        raise RuntimeError("the replacement is still called after it was put back")
    print("both put back: the records use the original readers again")


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--records", type=int, default=300_000, help="records per kind and round (default 300,000)")
    ap.add_argument("--pool", type=int, default=2_000, help="distinct wire lists per kind (default 2,000)")
    ap.add_argument("--rounds", type=int, default=7, help="interleaved timing rounds (default 7)")
    args = ap.parse_args()
    if args.records < 1 or args.pool < 1 or args.rounds < 1:
        ap.error("--records, --pool and --rounds must be at least 1")

    print(f"python {sys.version.split()[0]}")
    rng = random.Random(20261217)
    trades, books, ticks = (make(rng, args.pool) for make in (trade_rows, book_rows, tick_rows))
    ratios = [
        compare("DTickDataTrade", ulvada.DTickDataTrade, DTickDataTrade, trades, args.records, args.rounds),
        compare("DTickDataBidOffer", ulvada.DTickDataBidOffer, DTickDataBidOffer, books, args.records, args.rounds),
        compare("TickData", axmera.TickData, TickData, ticks, args.records, args.rounds),
    ]
    print(f"\nlowest ratio: {min(ratios):.2f}x")
    replaced_common(books, 3)


if __name__ == "__main__":
    main()
