"""Cost of the foreign trading service on its two hot paths.

  order()     a request record to bytes on the loopback socket (checkmode
              "0"): the checks, the symbol check, the packet, numbering and
              tracking, the log line and the write, with the real logger,
              limiter and socket
  reports     a shifted Big5 order report (310) and match report (311) from
              the frame to on_reply / on_match, called the way the TCP client
              calls the frame handler

Both are timed against a twin written in plain Python in this file from the
same rules (order entry, the report channel and the foreign order logic),
sharing the same connection, logger, limiter, records and frame builder, in
the same run, round by round on fresh order logic: each ratio is printed
beside its target as the median of the rounds' ratios (and the best).  The server
process, the quiet log and the report record twin are trading_bench's, the
packet and report layouts the loopback server's.

    PYTHONPATH=build/dev-<tag>/pkg python3.12 bench/bench_nuvart.py [--orders N] [--rounds R]
"""

import argparse
import contextlib
import os
import struct
import sys
import tempfile
import threading
import time
import types
from datetime import datetime

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(1, os.path.join(os.path.dirname(HERE), "tests"))   # the layouts of the loopback server

from korvane.core.common import Common  # noqa: E402
from korvane.core.error import Error  # noqa: E402
from korvane.core.gavrel import Raw, ServiceSpec  # noqa: E402
from korvane.trade import nuvart  # noqa: E402
from korvane.trade.ostrim import Ostrim  # noqa: E402
from korvane.trade.yorvix import FMatchReply, FOrderObject, FOrderReply, FOrderResponse  # noqa: E402
from sim.trading import R310, R311, SEND210  # noqa: E402
from trading_bench import PyReport, frame, launch_server, print_table, start_service, timed_rounds  # noqa: E402

ACCOUNT = "1234567"
PREFIX = "BENCH"

LEGS = ("exchange", "symbol", "maturitymonthyear", "putorcall", "strikeprice", "side1", "symbol2",
        "maturitymonthyear2", "putorcall2", "strikeprice2", "side2")
R310_FLOATS, R310_NUMBERS = {22, 23}, {24, 27, 28, 29, 37}
R311_FLOATS, R311_NUMBERS = {22}, {23, 24, 25, 26, 32}


def report_frames(n):
    """An acknowledgement and a fill for each of the orders PREFIX0002..:
    shifted, Big5 bodies, the header number blank-filled to ten."""
    out = []
    for i in range(n):
        seq = f"{PREFIX}{i + 2:04d}"
        r = dict.fromkeys(R310, "")
        r.update(tradeseq=str(i), networkid=f"N{i}", exectype="0", orderno=f"A{i:06d}", productkind="1",
                 brokerid="F002000", investoracno=ACCOUNT, exchange="CME", symbol="ES", maturitymonthyear="202703",
                 putorcall="F", bs="B", ordertype="L", price="5000.25", stopprice="0", orderqty="2",
                 ordercondition="R", opencloseflag="0", befsqty="0", leavesqty="2", cumqty="0",
                 statuscode="0000", orderstatus="委託成功", pricebase="0", note="測試備註")
        m = dict.fromkeys(R311, "")
        m.update(tradeseq=str(i), networkid=f"N{i}", exectype="1", orderno=f"A{i:06d}", productkind="1",
                 brokerid="F002000", investoracno=ACCOUNT, exchange="CME", symbol="ES", maturitymonthyear="202703",
                 putorcall="F", bs="B", matchprice="5000.5", matchqty="1", befsqty="2", leavesqty="1", cumqty="1",
                 execid=f"E{i}", pricebase="0")
        out.append(frame("310", seq, [r[k] for k in R310]))
        out.append(frame("311", seq, [m[k] for k in R311]))
    return out


# ---------------------------------------------------------------- plain Python twin

class PySend210:
    def __init__(self):
        for name in SEND210:
            setattr(self, name, "")
        self.price = self.stopprice = self.orderqty = 0
        self.odrsrc, self.order_src, self.infor_src, self.id, self.aeflag = "s", "A", "999", "N", "0"


def now():
    return datetime.now().strftime("%Y-%m-%d %H:%M:%S")


class PyOstrim:
    """The foreign order logic's new orders, confirmations and fills."""

    def __init__(self):
        self._SeqData, self._NewSeqData, self._ordernoData = {}, {}, {}
        self._matchData, self._NetWorkidData = {}, {}
        self._order_current_serial = 0
        self._lock = threading.Lock()
        self._beginseq = ""

    def set_beginseq(self, seq):
        seq = seq.strip()
        if seq:
            with self._lock:
                self._beginseq, self._order_current_serial = seq, 0

    def getseq(self):
        with self._lock:
            self._order_current_serial += 1
            return self._beginseq + f"{self._order_current_serial:04d}"

    def order_send(self, obj):
        body = b""
        for name in SEND210:
            v = getattr(obj, name)
            b = (v if isinstance(v, str) else str(v)).encode("utf-8")
            if b"\x01" in b:
                raise ValueError(f"packet field '{name}' holds the byte 0x01")
            body += b + b"\x01"
        qty = Common.parse_number(obj.orderqty)
        seq = self.getseq()
        raw = seq.encode("utf-8")
        if len(raw) > 10:
            raise ValueError("sequence number too long")
        o = FOrderReply()
        o.seq = seq
        o.ordertime = datetime.now().strftime("%H:%M:%S")
        o.mdate = now()
        o.orderno = obj.orderno
        spread = obj.symbol2 not in (None, "")
        future = obj.putorcall == "F"
        o.productkind = ("3" if future else "4") if spread else ("1" if future else "2")
        for name in ("brokerid", "investoracno", "subact") + LEGS + ("bs", "ordertype", "price", "stopprice"):
            setattr(o, name, getattr(obj, name))
        o.orderqty = qty
        o.pricebase = 0
        o.ordercondition = obj.ordercondition
        o.opencloseflag = obj.opencloseflag
        o.matchqty = o.nomatchqty = o.delqty = 0
        o.statuscode, o.orderstatus = "STAR", "委託中"
        o.ae, o.odrmedia, o.order_src = obj.ae, obj.odrmedia, obj.order_src
        o.tradedate = datetime.now().strftime("%Y%m%d")
        o.op, o.aeflag, o.loginid, o.note = obj.op, obj.aeflag, obj.loginid, obj.note
        o.rawstatus = "1"
        self._SeqData[seq] = o
        frame_, plain = ServiceSpec.msg(ServiceSpec.NUVART_ORDER, raw, body)
        return seq, frame_, plain

    def _find(self, seq, obj):
        o = None
        for key in (seq, seq.strip()):
            if key:
                o = self._SeqData.get(key)
                if o is not None:
                    break
        if o is None:
            o = self._ordernoData.get(obj.orderno)
        return o

    @staticmethod
    def _quantities(o, obj, reset):
        o.nomatchqty = obj.leavesqty if reset or o.nomatchqty >= obj.leavesqty else o.nomatchqty
        if o.matchqty <= obj.cumqty:
            o.matchqty = obj.cumqty
        o.delqty = max(o.orderqty - o.nomatchqty - o.matchqty, 0)

    def parse_reply(self, obj, seq):
        o = self._find(seq, obj)
        if o is None:
            raise NotImplementedError("the bench applies reports to tracked orders only")
        o.orderno, o.tradedate, o.ordertime = obj.orderno, obj.tradedate, obj.ordertime
        if obj.exectype != "8":
            self._quantities(o, obj, obj.exectype == "0")
        o.mdate = now()
        o.networkid, o.pricebase = obj.networkid, obj.pricebase
        if obj.exectype == "0":
            o.orderstatus, o.statuscode = "委託成功", "0000"
        o.rawstatus += "2"
        if obj.orderno and obj.orderno not in self._ordernoData:
            self._ordernoData[obj.orderno] = o
        if obj.networkid and obj.networkid not in self._NetWorkidData:
            self._NetWorkidData[obj.networkid] = o
        return o

    def parse_match(self, obj, seq):
        if obj.execid in self._matchData:
            return None
        m = FMatchReply()
        for name in ("brokerid", "investoracno", "networkid", "matchtime", "orderno", "subact", "productkind") \
                + LEGS + ("bs", "matchprice", "matchqty", "pricebase"):
            setattr(m, name, getattr(obj, name))
        m.matchseq = obj.execid
        m.mdate = now()
        self._matchData[obj.execid] = m
        o = self._find(seq, obj)
        if o is None:
            raise NotImplementedError("the bench applies fills to tracked orders only")
        o.orderno, o.tradedate = obj.orderno, obj.tradedate
        if not o.seq:
            o.seq = seq
        o.mdate = now()
        o.networkid = obj.networkid
        if obj.exectype != "8":
            self._quantities(o, obj, False)
        o.pricebase = obj.pricebase
        if obj.exectype in ("1", "2"):
            o.orderstatus, o.statuscode = (("部份成交", "0003") if o.orderqty - o.matchqty > 0
                                           else ("完全成交", "0004"))
        o.rawstatus += "2"
        return o, m


class PyNuvart:
    """Order entry and the frame handler as plain Python, on the service's
    own connection, logger, limiter and settings."""

    def __init__(self, svc):
        self._usersettings = svc._usersettings
        self._gavrel = svc._gavrel
        self.logger = svc.logger
        self._limmiter = svc._limmiter
        self._enabled = True
        self._replylogic = PyOstrim()
        self.on_error = self.on_reply = self.on_match = None

    def order(self, obj):
        resp = FOrderResponse()

        def refuse(code, msg):
            resp.errorcode, resp.errormsg = code, msg
            if self.on_error is not None:
                self.on_error("order " + msg)
            return resp
        if self._enabled == False:  # noqa: E712
            return refuse("MSG011", Error.MSG011)
        self.logger.log("order " + str(obj) + " begin")
        if Common.check_symbol(obj.exchange, obj.symbol) == False:  # noqa: E712
            return refuse("MSG012", "無此商品權限")
        if not self._limmiter.check_count_by_minute():
            return refuse("MSG012", Error.MSG012)
        resp.note = obj.note
        if not self._gavrel.connected:
            return refuse("MSG014", Error.MSG014)
        account = self._usersettings.accounts.get(obj.actno)
        if account is None:
            return refuse("MSG005", Error.MSG005)
        if account.alloworder == False:  # noqa: E712
            return refuse("MSG016", "不允許下單")
        p = PySend210()
        p.exectype = Ostrim.NEW_ORDER
        spread = obj.symbol2 != ""
        future = (obj.putorcall2 if spread else obj.putorcall) == "F"
        p.productkind = ("3" if future else "4") if spread else ("1" if future else "2")
        p.brokerid = account.company
        p.investoracno = obj.actno
        p.subact = obj.subactno
        for name in LEGS + ("bs", "ordertype", "price", "stopprice", "orderqty", "ordercondition"):
            setattr(p, name, getattr(obj, name))
        p.opencloseflag = "2" if obj.morpex == "Y" else obj.opencloseflag
        p.pricebase = 0
        p.note = obj.note
        p.loginid = self._usersettings.userid
        if self._usersettings.checkmode in ("1", "2"):
            raise NotImplementedError("the twin does not sign")
        try:
            seq, data, plain = self._replylogic.order_send(p)
            self.logger.log("order -seq " + seq + " data " + str(plain))
            self._gavrel.socket.sendall(data)
            resp.issend, resp.seq = True, seq
        except Exception as e:
            text = "orderSend -Exception " + str(e)
            if self.on_error is not None:
                self.on_error(text)
            self.logger.log(text)
            resp.errorcode, resp.errormsg = "MSG016", text
        return resp

    def _gavrel_on_message(self, message):
        try:
            h = ServiceSpec.Header(*struct.unpack(ServiceSpec.HEADER_FORMAT, message[:Raw.HEADER_LENGTH]))
            if h.head != Raw.HEAD_VIPMSG:
                return
            if h.encode.decode("utf-8") == "1":
                message = Common.bit_array_to_shift_right(Raw.HEADER_LENGTH, message)
            fields = message[Raw.HEADER_LENGTH:-1].decode("big5").split("\x01")
            self.logger.log("gavrel_on_message -function " + str(h.function) + " reply " + str(fields))
            s = h.seq.decode("utf-8")
            fn = h.function.decode("utf-8")
            accounts = self._usersettings.accounts
            if fn == "310":
                order = self._replylogic.parse_reply(PyReport(R310, fields, R310_FLOATS, R310_NUMBERS), s)
                if accounts.get(order.investoracno) is None:
                    return
                if self.on_reply is not None:
                    self.on_reply(order)
            elif fn == "311":
                pair = self._replylogic.parse_match(PyReport(R311, fields, R311_FLOATS, R311_NUMBERS), s)
                if pair is None:
                    return
                order, fill = pair
                if accounts.get(order.investoracno) is None:
                    return
                if self.on_reply is not None:
                    self.on_reply(order)
                if self.on_match is not None:
                    self.on_match(fill)
            elif fn == "200":
                raise NotImplementedError("the bench sends no order answers")
        except Exception as e:
            text = "gavrel_on_message -Exception " + str(e)
            if self.on_error is not None:
                self.on_error(text)
            self.logger.log(text)


# ---------------------------------------------------------------- set-up

def settings(port, url):
    acct = types.SimpleNamespace(company="F002000", actno=ACCOUNT, alloworder=True)
    return types.SimpleNamespace(
        userid="A123456789", intervalSeconds=60, url=url, auth_nuvart=True, nuvart_default_serverip="127.0.0.1",
        nuvart_default_serverport=port, nuvart_limit_counts=0, nuvart_server_list={}, checkmode="0",
        signid="A123456789", ca_path="", ca_password="", accounts={ACCOUNT: acct})


def requests(n):
    return [FOrderObject(actno=ACCOUNT, subactno="", exchange="CME", symbol="ES", maturitymonthyear="202703",
                         putorcall="F", strikeprice="", symbol2="", maturitymonthyear2="", putorcall2="",
                         strikeprice2="", side1="", side2="", bs="B", ordertype="L", price="5000.25", stopprice="0",
                         orderqty="2", ordercondition="R", opencloseflag="0", morpex="N", note=f"n{i}")
            for i in range(n)]


def fresh_logic(obj, cls):
    obj._replylogic = cls()
    obj._replylogic.set_beginseq(PREFIX)
    obj._replylogic.getseq()      # the subscription's number


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--orders", type=int, default=5000)
    ap.add_argument("--rounds", type=int, default=5)
    a = ap.parse_args()
    n = a.orders
    work = tempfile.mkdtemp(prefix="bench-nuvart-")
    frames_file = os.path.join(work, "frames.bin")
    with open(frames_file, "wb") as f:
        f.write(b"")
    server, port = launch_server(frames_file)
    devnull = open(os.devnull, "w")
    try:
        os.chdir(work)
        svc = nuvart.Nuvart()
        svc._usersettings = settings(port, "http://127.0.0.1:9")
        start_service(svc, PREFIX, devnull)
        twin = PyNuvart(svc)
        svc.on_error = twin.on_error = print
        times = timed_rounds(svc, twin, requests(n), report_frames(n), a.rounds,
                            lambda side, obj: fresh_logic(obj, Ostrim if side == "kv" else PyOstrim), PREFIX, devnull)
        svc.close()
    finally:
        server.kill()
        server.wait()
        devnull.close()

    print_table(times, n, a.rounds, 2.5, 3.0)


if __name__ == "__main__":
    main()
