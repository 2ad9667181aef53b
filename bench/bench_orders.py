"""Cost of the domestic order logic on its hot paths.

  order_send    number a new-order packet, track it, serialise it and frame it
  parse_reply   apply a new-order confirmation to the tracked order
  parse_match   apply a fill (a new execution id) to the tracked order

Each is timed against a twin written in plain Python in this file from the
same order rules (with the same refusals: a 0x01 inside a field, a number
longer than the header's sequence field, the quantity tracked as a number,
a report passed over where it contradicts the order its numbers find,
a confirmation applied only once, fills marked seen once applied),
using the same trade records (korvane.trade.ulvada) and the same frame
builder (ServiceSpec.msg), in the same run, over fresh engines each
round: medians of the rounds (and the best) beside each target.  Report
records are prepared before the timing.

    PYTHONPATH=build/dev-<tag>/pkg python3.12 bench/bench_orders.py [--orders N] [--rounds R]
"""

import argparse
import os
import sys
import threading
import time
from datetime import datetime

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "tests"))

from korvane.core.common import Common  # noqa: E402
from korvane.core.gavrel import ServiceSpec  # noqa: E402
from korvane.trade.brisen import Brisen  # noqa: E402
from korvane.trade.ulvada import DMatchReply, DOrderReply  # noqa: E402
from sim.trading import SEND200  # noqa: E402  (the loopback server's packet layout)

FIELDS = SEND200   # the order packet's fields in wire order


# ---------------------------------------------------------------- plain Python

class PyBrisen:
    def __init__(self):
        self._SeqData = {}
        self._NewSeqData = {}
        self._ordernoData = {}
        self._matchData = {}
        self._NetWorkidData = {}
        self._order_current_serial = 0
        self._lock = threading.Lock()
        self._beginseq = ""
        self._beginseqData = {}

    def set_beginseq(self, seq):
        seq = seq.strip()
        if seq:
            with self._lock:
                self._beginseqData[self._beginseq] = self._order_current_serial
                self._beginseq = seq
                self._order_current_serial = self._beginseqData.get(seq, 0)

    def getseq(self):
        with self._lock:
            self._order_current_serial += 1
            return self._beginseq + f"{self._order_current_serial:04d}"

    def convert_to_bytes(self, obj, refuse=False):
        out = b""
        for name in FIELDS:
            v = getattr(obj, name)
            b = (v if isinstance(v, str) else str(v)).encode("utf-8")
            if refuse and b"\x01" in b:
                raise ValueError(f"packet field '{name}' holds the byte 0x01")
            out += b + b"\x01"
        return out

    def order_send(self, obj):
        body = self.convert_to_bytes(obj, True)
        qty = Common.parse_number(obj.orderqty) if obj.exectype == "0" else None
        seq = self.getseq()
        raw = seq.encode("utf-8")
        if len(raw) > 10:
            raise ValueError("sequence number too long")
        if obj.exectype == "0":
            o = DOrderReply()
            o.seq = seq
            o.ordertime = datetime.now().strftime("%H:%M:%S")
            o.mdate = datetime.now().strftime("%Y-%m-%d %H:%M:%S")
            o.orderno = obj.orderno
            o.productkind = obj.productkind
            o.brokerid = obj.brokerid
            o.investoracno = obj.investoracno
            o.subact = obj.subact
            o.productid = obj.productid
            o.bs = obj.bs
            o.ordertype = obj.ordertype
            o.price = obj.price
            o.orderqty = qty
            o.ordercondition = obj.ordercondition
            o.opencloseflag = obj.opencloseflag
            o.matchqty = 0
            o.nomatchqty = 0
            o.delqty = 0
            o.statuscode = "STAR"
            o.orderstatus = "委託中"
            o.ae = obj.ae
            o.odrmedia = obj.odrmedia
            o.order_src = obj.order_src
            o.tradedate = datetime.now().strftime("%Y%m%d")
            o.op = obj.op
            o.aeflag = obj.aeflag
            o.loginid = obj.loginid
            o.note = obj.note
            o.rawstatus = "1"
            self._SeqData[seq] = o
        frame, plain = ServiceSpec.msg(ServiceSpec.MORPEX_ORDER, raw, body)
        return seq, frame, plain

    @staticmethod
    def _differ(mine, theirs):
        return mine != theirs and (not isinstance(mine, str) or not isinstance(theirs, str)
                                   or mine.strip() != theirs.strip())

    def _contradicts(self, o, obj):
        if o.orderno and o.orderno != obj.orderno:
            return True
        if o.investoracno and self._differ(o.investoracno, obj.investoracno):
            return True
        return bool(o.brokerid and obj.brokerid and self._differ(o.brokerid, obj.brokerid))

    def _find(self, key, obj):
        o = self._SeqData.get(key) if key else None
        if o is None or self._contradicts(o, obj):
            o = self._ordernoData.get(obj.orderno)
            if o is not None and self._contradicts(o, obj):
                o = None
        return o

    def parse_reply(self, obj, seq):
        o = self._find(obj.oriseq, obj)
        if o is None:
            raise NotImplementedError("the bench applies reports to tracked orders only")
        t = obj.exectype
        if t == "0" and ((obj.orderno and obj.orderno in self._ordernoData)
                         or ("e" not in o.rawstatus and (o.matchqty > 0 or o.delqty > 0))):
            raise NotImplementedError("the bench applies first confirmations only")
        if t != "8":
            if t in ("4", "5"):
                d = obj.befsqty - obj.leavesqty
                if o.orderqty > 0:
                    if (o.orderqty - o.matchqty) - (o.delqty + obj.befsqty - obj.leavesqty) >= 0:
                        o.delqty += d
                    o.nomatchqty = o.orderqty - o.matchqty - o.delqty
                else:
                    o.delqty += d
            elif t == "0" and "e" not in o.rawstatus:
                o.nomatchqty = obj.leavesqty
        if o.statuscode != "9948":
            if "e" not in o.rawstatus:
                if t == "0":
                    o.orderstatus, o.statuscode = "委託成功", "0000"
                elif t == "4":
                    o.orderstatus, o.statuscode = "刪單成功", "0002"
        if o.statuscode != "9948":
            if t == "0":
                o.rawstatus += "2"
        if t == "0":
            if obj.orinetworkid:
                self._NetWorkidData[obj.orinetworkid] = o
            self._ordernoData[obj.orderno] = o
        o.orderno = obj.orderno
        o.ordertime = obj.ordertime
        o.networkid = obj.networkid
        o.opencloseflag = obj.opencloseflag.strip()
        o.ordertype = obj.ordertype
        o.ordercondition = obj.ordercondition
        o.orderqty = obj.orderqty
        o.price = obj.price
        o.ae = obj.ae
        o.odrsrc = obj.odrsrc
        o.odrmedia = obj.odrmedia
        o.order_src = obj.order_src
        o.tradedate = obj.tradedate
        o.op = obj.op
        o.aeflag = obj.aeflag
        o.loginid = obj.loginid
        o.mdate = datetime.now().strftime("%Y-%m-%d %H:%M:%S")
        return o

    def parse_match(self, obj, seq):
        if obj.execid and obj.execid in self._matchData:
            return None
        m = DMatchReply()
        m.brokerid = obj.brokerid
        m.investoracno = obj.investoracno
        m.networkid = obj.networkid
        m.matchtime = obj.matchtime
        m.orderno = obj.orderno
        m.subact = obj.subact
        m.productkind = obj.productkind
        m.productid = obj.productid
        m.bs = obj.bs
        m.matchprice = obj.matchprice
        m.matchqty = obj.matchqty
        m.matchseq = obj.execid
        m.matchpricefoot1 = obj.matchprice1
        m.matchpricefoot2 = obj.matchprice2
        m.mdate = datetime.now().strftime("%Y-%m-%d %H:%M:%S")
        s = seq.strip()
        o = self._find(s, obj)
        if o is None:
            raise NotImplementedError("the bench applies fills to tracked orders only")
        filled = o.matchqty + obj.matchqty
        working = None
        if o.orderqty > 0:
            working = max(o.orderqty - filled - o.delqty, 0)
        o.orderno = obj.orderno
        o.tradedate = obj.tradedate
        o.networkid = obj.networkid
        if not o.seq:
            o.seq = seq
        o.mdate = datetime.now().strftime("%Y-%m-%d %H:%M:%S")
        o.matchqty = filled
        if working is not None:
            o.nomatchqty = working
        if o.statuscode != "9948" and obj.exectype in ("1", "2"):
            if o.orderqty > 0:
                o.orderstatus, o.statuscode = ("部份成交", "0003") if o.nomatchqty > 0 else ("完全成交", "0004")
            else:
                o.orderstatus, o.statuscode = "完全成交", "0004"
        o.rawstatus += "4"
        if "2" not in o.rawstatus:
            o.rawstatus += "e"
        if obj.execid:
            self._matchData[obj.execid] = m
        return o, m


# ---------------------------------------------------------------- workload

def packets(n):
    out = []
    for i in range(n):
        p = Brisen.Send200()
        p.exectype, p.productkind, p.brokerid, p.investoracno = "0", "1", "F001000", "1234567"
        p.productid, p.bs, p.ordertype, p.price, p.orderqty = "TXFL4", "B", "L", 21730.0 + i % 7, 2
        p.ordercondition, p.opencloseflag, p.note, p.loginid = "R", "0", "bench", "A123456789"
        out.append(p)
    return out


def replies(n, prefix):
    out = []
    for i in range(n):
        seq = f"{prefix}{i + 1:04d}"
        f = [""] * 36
        f[3], f[5], f[2], f[1], f[7], f[8] = "0", f"A{i:06d}", f"N{i}", f"N{i}", "F001000", "1234567"
        f[13], f[14], f[15], f[16], f[17], f[18] = "21730.0", "2", "R", "0", "0", "2"
        f[35] = seq + " "
        out.append((Brisen.Response300(f), seq + " "))
    return out


def fills(n, prefix):
    out = []
    for i in range(n):
        seq = f"{prefix}{i + 1:04d}"
        f = [""] * 32
        f[3], f[5], f[1], f[7], f[8] = "1", f"A{i:06d}", f"N{i}", "F001000", "1234567"
        f[12], f[13], f[15], f[16], f[17], f[18] = "21731.0", "1", "2", "1", "1", f"E{i}"
        out.append((Brisen.Response301(f), seq + " "))
    return out


def run(engine, pkts, reps, fls):
    t0 = time.perf_counter()
    send = engine.order_send
    for p in pkts:
        send(p)
    t1 = time.perf_counter()
    reply = engine.parse_reply
    for r, s in reps:
        reply(r, s)
    t2 = time.perf_counter()
    match = engine.parse_match
    for r, s in fls:
        match(r, s)
    t3 = time.perf_counter()
    return t1 - t0, t2 - t1, t3 - t2


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--orders", type=int, default=20000)
    ap.add_argument("--rounds", type=int, default=7)
    a = ap.parse_args()
    n = a.orders
    pkts, reps, fls = packets(n), replies(n, "ABCDE"), fills(n, "ABCDE")
    rounds = {"kit": [], "py": []}
    for _ in range(a.rounds):
        for name, cls in (("kit", Brisen), ("py", PyBrisen)):
            engine = cls()
            engine.set_beginseq("ABCDE")
            rounds[name].append(run(engine, pkts, reps, fls))
            order = engine._SeqData["ABCDE0001"]
            assert (order.statuscode, order.rawstatus, order.matchqty) == ("0003", "124", 1), name
    targets = {"order_send": 6.0, "parse_reply": 4.0, "parse_match": 4.0, "reports": 4.0}
    print(f"{n} orders, {a.rounds} rounds: median of rounds (best beside it); each ratio is the twin's time over "
          "the kit's in the same round")
    print(f"{'operation':<12} {'kit us/call':>12} {'python us/call':>15} {'ratio':>7} {'best':>6} {'target':>8}")
    for i, op in enumerate(targets):
        def cost(side):
            # The last row: the two report operations together, per report.
            if op == "reports":
                return [(t[1] + t[2]) / 2 for t in rounds[side]]
            return [t[i] for t in rounds[side]]
        kit, py = cost("kit"), cost("py")
        ratios = [p / k for k, p in zip(kit, py)]
        k, p, r = median(kit) / n * 1e6, median(py) / n * 1e6, median(ratios)
        print(f"{op:<12} {k:>12.2f} {p:>15.2f} {r:>6.1f}x {max(ratios):>5.1f}x {'>= ' + str(targets[op]) + 'x':>8} "
              f"{'met' if r >= targets[op] else 'NOT met'}")


def median(values):
    v = sorted(values)
    m = len(v) // 2
    return v[m] if len(v) % 2 else (v[m - 1] + v[m]) / 2


if __name__ == "__main__":
    main()
