"""Market data from the wire to the script's callback, for the securities
quote service `Tavelo`, against a plain-Python decoder of the same records
with plain data-class records, in the same run.

Two pools of real-time frames (head 0xA8), handed to the service's message
handler and to the plain-Python handler, every data callback set, best of
interleaved rounds, each figure the median of the rounds' ratios beside its
target (and the ratio of the best rounds):

1. one tick record per frame (listed "6" and OTC "27" alternating, stocks,
   prices, volumes and the five-level book varied);
2. ten index records per frame (listed "10" and OTC "33", values varied).

    PYTHONPATH=build/dev-<tag>/pkg python3.12 bench/bench_tavelo.py [--frames N] [--rounds R]
"""

import argparse
import dataclasses
import os
import random
import statistics
import struct
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import korvane.quote.tavelo as tavelo  # noqa: E402
from bench_lumaro import HEADER, NoLog, ratios, timed_rounds, verdict  # noqa: E402
from bench_records import TickData  # noqa: E402  (the plain twin of axmera.TickData)

TARGETS = {"tick": 3.0, "index": 3.0}


# ---------------------------------------------------------------- frames

def build_frame(head, body):
    header = bytes([head]) + b"0" * 9 + b" " * 38 + struct.pack(">H", len(body))
    return header + body + b"\xaa"


def tick_pool(n, seed=7):
    rng = random.Random(seed)
    frames = []
    for i in range(n):
        code = "6" if i % 2 == 0 else "27"
        stock = rng.choice(["2330", "2317", "2454", "5483", "6488", "3105"])
        price = 100 + rng.randrange(800) + rng.choice([0, 0.5, 0.05, 0.15])
        fields = [stock, f"09{rng.randrange(60):02d}{rng.randrange(60):02d}123456", " ", "0",
                  str(rng.randrange(1000, 900000)), f"{price:.2f}", str(rng.randrange(1, 500))]
        for side in (-1, 1):
            for lvl in range(5):
                fields += [f"{price + side * (lvl + 1) * 0.5:.2f}", str(rng.randrange(1, 999))]
        frames.append(build_frame(0xA8, "\x01".join([code] + fields).encode("big5")))
    return frames


def index_pool(n, seed=9):
    rng = random.Random(seed)
    frames = []
    for _ in range(n):
        records = []
        for r in range(10):
            code = "10" if r % 2 == 0 else "33"
            name = rng.choice(["IX0001", "TW50", "IX0043", "GTSM50", "IX0010"])
            records.append("\x01".join([code, name, f"{9 + rng.randrange(5):02d}{rng.randrange(60):02d}00",
                                        f"{rng.randrange(100, 30000)}.{rng.randrange(100):02d}"]))
        frames.append(build_frame(0xA8, "|".join(records).encode("big5")))
    return frames


# ---------------------------------------------------------------- plain Python

# The index record's plain twin, as bench_records writes TickData's.
@dataclasses.dataclass
class IndexData:
    index_code: str
    index_time: str
    latest_index: float

    def __init__(self, data: list):
        if type(data) is not list:
            raise TypeError(f"Argument 'data' has incorrect type (expected list, got {type(data).__name__})")
        self.index_code = data[0]
        self.index_time = data[1]
        self.latest_index = float(data[2])


class PlainTavelo:
    """The real-time half of the same message handler, written plainly, with
    one guard per record."""

    CODES = {"6": (TickData, "on_tick_data"), "27": (TickData, "on_otc_tick_data"),
             "10": (IndexData, "on_index_data"), "33": (IndexData, "on_otc_index_data")}

    def __init__(self):
        self.on_tick_data = self.on_otc_tick_data = self.on_index_data = self.on_otc_index_data = None
        self.on_error = None

    def on_message(self, message):
        try:
            if message[0] != 0xA8:
                return
            text = message[HEADER:-1].decode("big5")
            for rec in text.split("|"):
                try:
                    fields = rec.split("\x01")
                    row = self.CODES.get(fields[0])
                    if row is None or len(fields) < 2:
                        continue
                    cb = getattr(self, row[1])
                    if cb is not None:
                        cb(row[0](fields[1:]))
                except Exception as exc:
                    if self.on_error:
                        self.on_error("gavrel_on_message -Exception " + str(exc))
        except Exception as exc:
            if self.on_error:
                self.on_error("gavrel_on_message -Exception " + str(exc))


# ---------------------------------------------------------------- timing (bench_lumaro's interleaved rounds)

def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--frames", type=int, default=20000)
    ap.add_argument("--rounds", type=int, default=9)
    args = ap.parse_args()

    count = [0]

    def on_record(rec):
        count[0] += 1

    svc = tavelo.Tavelo()
    svc.logger = NoLog()
    plain = PlainTavelo()
    errors = []
    for h in (svc, plain):
        h.on_error = errors.append
        for cb in ("on_tick_data", "on_otc_tick_data", "on_index_data", "on_otc_index_data"):
            setattr(h, cb, on_record)

    ok = True
    for title, pool, per in (("tick", tick_pool(args.frames), 1), ("index", index_pool(args.frames // 4), 10)):
        count[0] = 0
        times = timed_rounds([("korvane", svc._gavrel_on_message), ("python", plain.on_message)], pool, args.rounds)
        assert not errors, errors[:3]
        assert count[0] == 2 * args.rounds * len(pool) * per
        n = len(pool)
        median, best = ratios(times)
        ok = ok and median >= TARGETS[title]
        k, p = statistics.median(times["korvane"]), statistics.median(times["python"])
        print("%-6s %6d frames of %2d records | korvane %6.2f us/frame | python %6.2f us/frame | %s"
              % (title, n, per, k / n * 1e6, p / n * 1e6, verdict(median, best, TARGETS[title])))
    print("all targets met" if ok else "a target was missed")


if __name__ == "__main__":
    main()
