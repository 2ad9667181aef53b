"""Market data from the wire to the script's callback, for the foreign quote
service `Sevrin`, against a plain-Python decoder of the same packages with
plain data-class records, in the same run.

Pools of real-time frames (10 packages each, contracts and prices varied):
one trade element per package; one bid element per package; a mix of trade,
bid, offer and high-low elements.  Each pool goes to the service's message
handler and to the plain handler in interleaved rounds: with every callback
set, and with none set (nothing to build); each figure is the median of the
rounds' ratios, beside its target where it has one, with the ratio of the
best rounds.  The plain
records read their numbers through the library's own `Common`, as the
service's records do; the figure with pure-Python number readers is printed
beside it.

    PYTHONPATH=build/dev-<tag>/pkg python3.12 bench/bench_sevrin.py [--frames N] [--rounds R]
"""

import argparse
import dataclasses
import random
import statistics

import korvane.quote.sevrin as sevrin
from bench_lumaro import HEADER, NoLog, build_frame, ratios, timed_rounds, verdict
from korvane.core.common import Common
from plain_quote import PlainCommon

SEP = "\x01"
REAL = 0x52
CONTRACTS = [("CME", "NQ", "202509", "", "F"), ("CME", "ES", "202512", "", "F"), ("CBT", "ZN", "202509", "", "F"),
             ("CME", "NQ", "202509", "21000", "C"), ("SGX", "CN", "202601", "13500", "P")]


# ---------------------------------------------------------------- frames

def trade(rng, price):
    return SEP.join(["P1", str(rng.randrange(1000, 90000)), str(price), str(rng.randrange(1, 20)),
                     f"14{rng.randrange(60):02d}{rng.randrange(60):02d}{rng.randrange(1000):03d}"])


def side(rng, code, price, step):
    levels = []
    for lvl in range(1, 11):
        levels += [str(price + step * lvl), str(rng.randrange(1, 99))]
    return SEP.join([code] + levels)


def high_low(rng, price):
    return SEP.join(["P5", str(price + rng.randrange(50)), str(price - rng.randrange(50))])


def pool(n, kind, seed=11):
    rng = random.Random(seed)
    frames = []
    for _ in range(n):
        packages = []
        for p in range(10):
            ex, sym, ym, strike, cp = rng.choice(CONTRACTS)
            key = SEP.join([ex, sym, ym, strike, cp, "1", "1"])
            price = 21000 + rng.randrange(400) + rng.choice([0, 0.25, 0.5, 0.75])
            if kind == "trade":
                elements = [trade(rng, price)]
            elif kind == "book":
                elements = [side(rng, "P2", price, -0.25)]
            else:
                elements = [trade(rng, price), side(rng, "P2", price, -0.25), side(rng, "P3", price, 0.25)]
                if p % 3 == 0:
                    elements.append(high_low(rng, price))
            packages.append("PT" + "@".join([key] + elements))
        frames.append(build_frame(REAL, ("|" + "|".join(packages) + "|PT").encode()))
    return frames


# ---------------------------------------------------------------- plain Python

# The plain records' number readers, looked up at each call as the
# library's records read their module's `Common`: the library's own, or
# plain Python (plain_quote.py).
common = Common


def use_readers(library):
    global common
    common = Common if library else PlainCommon


@dataclasses.dataclass
class FContract:
    exchage: str
    symbol: str
    ym: str
    strike: str
    cp: str
    display_denominator: float
    display_multiply: float


def contract_fields(self, contract):
    f = common.parse_float
    self.exchage, self.symbol, self.ym = contract.exchage, contract.symbol, contract.ym
    self.cp, self.strike = contract.cp, contract.strike
    self.display_denominator = f(contract.display_denominator)
    self.display_multiply = f(contract.display_multiply)


@dataclasses.dataclass(init=False)
class FTickDataTrade:
    exchage: str
    symbol: str
    ym: str
    cp: str
    strike: str
    display_denominator: float
    display_multiply: float
    total: int
    lastprice: float
    lastvolume: int
    time: str

    def __init__(self, contract, data):
        contract_fields(self, contract)
        self.total = common.parse_number(data[1])
        self.lastprice = common.parse_float(data[2])
        self.lastvolume = common.parse_number(data[3])
        self.time = data[4]


def ten_levels(prefix):
    fields = [(f"{prefix}DOM{k}{part}", float if part == "Price" else int) for k in range(1, 11)
              for part in ("Price", "Volume")]

    def __init__(self, contract, data):
        contract_fields(self, contract)
        f, n = common.parse_float, common.parse_number
        for k in range(1, 11):
            setattr(self, f"{prefix}DOM{k}Price", f(data[2 * k - 1]))
            setattr(self, f"{prefix}DOM{k}Volume", n(data[2 * k]))

    base = [(name, t) for name, t in FContract.__annotations__.items()]
    base = base[:3] + [("cp", str), ("strike", str)] + base[5:]
    cls = dataclasses.make_dataclass(f"FTickData{'Bid' if prefix == 'Bid' else 'Offer'}", base + fields, init=False)
    cls.__init__ = __init__
    return cls


FTickDataBid = ten_levels("Bid")
FTickDataOffer = ten_levels("Offer")


@dataclasses.dataclass(init=False)
class FTickDataHighLow:
    exchage: str
    symbol: str
    ym: str
    cp: str
    strike: str
    display_denominator: float
    display_multiply: float
    High: float
    Low: float

    def __init__(self, contract, data):
        contract_fields(self, contract)
        self.High = common.parse_float(data[1])
        self.Low = common.parse_float(data[2])


KINDS = {"P1": (FTickDataTrade, "on_tick_data_trade"), "P2": (FTickDataBid, "on_tick_data_bid"),
         "P3": (FTickDataOffer, "on_tick_data_offer"), "P5": (FTickDataHighLow, "on_tick_data_high_low")}


class PlainSevrin:
    """The real-time handler of the same packages, written plainly, with the
    same guards: the frame, each package and each element."""

    def __init__(self):
        for _, cb in KINDS.values():
            setattr(self, cb, None)
        self.on_error = None

    def fail(self, exc):
        if self.on_error:
            self.on_error("gavrel_on_message -Exception " + str(exc))

    def on_message(self, message):
        try:
            if message[0] != REAL:
                return
            body = message[HEADER:].decode("utf-8")
            if body.endswith("\n"):
                body = body[:-1]
            for piece in body.split("|")[1:]:
                try:
                    code, detail = piece[:2], piece[2:]
                    if code != "PT" or not detail:
                        continue
                    elements = detail.split("@")
                    contract = FContract(*elements[0].split(SEP)[:7])
                    for element in elements:
                        try:
                            data = element.split(SEP)
                            kind = KINDS.get(data[0])
                            if kind is None:
                                continue
                            cb = getattr(self, kind[1])
                            if cb is not None:
                                cb(kind[0](contract, data))
                        except Exception as exc:
                            self.fail(exc)
                except Exception as exc:
                    self.fail(exc)
        except Exception as exc:
            self.fail(exc)


def service():
    svc = sevrin.Sevrin()
    svc.logger = NoLog()
    return svc


# ---------------------------------------------------------------- the runs

TARGETS = {("trade", True): None, ("book", True): 3.0, ("mixed", True): 2.5,
           ("trade", False): 4.0, ("book", False): 4.0, ("mixed", False): 4.0}


def run(frames, rounds):
    counted = [0]

    def count(rec):
        counted[0] += 1

    svc, plain = service(), PlainSevrin()
    met = True
    print("foreign quote decoder: %d frames of 10 packages each pool, %d interleaved rounds" % (frames, rounds))
    for kind in ("trade", "book", "mixed"):
        raw = pool(frames, kind)
        for callbacks in (True, False):
            for h in (svc, plain):
                for _, cb in KINDS.values():
                    setattr(h, cb, count if callbacks else None)
            figures = {}
            for library in (True, False):
                use_readers(library)
                figures[library] = timed_rounds((("korvane", svc._gavrel_on_message), ("python", plain.on_message)),
                                                raw, rounds)
            use_readers(True)
            n = len(raw)
            k, p = statistics.median(figures[True]["korvane"]), statistics.median(figures[True]["python"])
            pure = statistics.median(figures[False]["python"])
            median, best = ratios(figures[True])
            pure_median, _ = ratios(figures[False])
            target = TARGETS[(kind, callbacks)]
            if target:
                met = met and median >= target
            shown = verdict(median, best, target) if target else "median %.2fx, best %.2fx" % (median, best)
            print("   %-5s %-13s korvane %6.2f us/frame | python (Common) %6.2f us/frame %s"
                  " | python (pure readers) %6.2f us/frame median %5.2fx"
                  % (kind, "callbacks set" if callbacks else "no callbacks", k / n * 1e6, p / n * 1e6, shown,
                     pure / n * 1e6, pure_median))
    print("all targets met" if met else "a target was missed")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--frames", type=int, default=2000)
    ap.add_argument("--rounds", type=int, default=9)
    args = ap.parse_args()
    run(args.frames, args.rounds)


if __name__ == "__main__":
    main()
