"""Loopback broker: a scripted domestic trading server.

Plain standard-library Python on top of `sim.tcp.Broker`, written apart from
the korvane package.  It answers every connecting frame with a connected
frame (its prefix per connection, see Broker), parses what the client writes
(order packets, function "200"; report subscriptions, "SU1") and sends the
reports a test scripts: order reports (300), match reports (301) and order
answers (200), shifted or plain, their bodies in Big5 (a character Big5 lacks
is written with the wider Traditional Chinese code page, as the real server
does for such names).

    with TradingServer(connected=["AAAAA", "BBBBB"]) as srv:
        ... client connects to srv.port ...
        pkt = srv.wait_orders(1)[0]               # dict of the 29 packet fields, plus "seq"
        srv.send(srv.reply(pkt, orderno="A1", exectype="0", leavesqty=1))
        srv.send(srv.match(pkt, orderno="A1", matchqty=1, execid="X1"))
        srv.send(srv.answer(pkt["seq"], "E000001", "拒絕"))

`reply`, `match` and `answer` return whole frames; send them in any order,
repeated, on a later connection (`srv.reset()`, then the client's new
connection gets the next prefix), joined with `send_frames`.
"""

import struct
import threading
import time

from .tcp import Broker, Frame, build_frame

__all__ = ["SEND200", "R300", "R301", "SEND210", "R310", "R311", "TradingServer", "ForeignTradingServer",
           "big5_bytes", "packet_fields", "foreign_packet_fields", "parse_subscription"]

# The order packet's fields in wire order.
SEND200 = ("exectype", "orderno", "productkind", "brokerid", "investoracno", "subact", "productid", "bs",
           "ordertype", "price", "orderqty", "ordercondition", "opencloseflag", "ae", "odrsrc", "odrmedia",
           "order_src", "infor_src", "device", "flowgroup", "tradedate", "ip", "id", "oridata", "signdata",
           "note", "op", "aeflag", "loginid")
# Order report body.
R300 = ("tradeseq", "networkid", "orinetworkid", "exectype", "ordertime", "orderno", "productkind", "brokerid",
        "investoracno", "subact", "productid", "bs", "ordertype", "price", "orderqty", "ordercondition",
        "opencloseflag", "befsqty", "leavesqty", "statuscode", "orderstatus", "ordernoserialno",
        "orderreplyserialno", "ae", "odrsrc", "odrmedia", "order_src", "flowgroup", "tradedate", "acccountdate",
        "note", "op", "aeflag", "loginid", "sourcecode", "oriseq")
# Match report body.
R301 = ("tradeseq", "networkid", "orinetworkid", "exectype", "matchtime", "orderno", "productkind", "brokerid",
        "investoracno", "subact", "productid", "bs", "matchprice", "matchqty", "opencloseflag", "befsqty",
        "leavesqty", "cumqty", "execid", "ae", "productid1", "bs1", "matchprice1", "matchqty1", "productid2",
        "bs2", "matchprice2", "matchqty2", "cuttype", "flowgroup", "tradedate", "accountdate")
# Foreign order packet (function "210"): 40 fields in wire order.
_LEGS = ("exchange", "symbol", "maturitymonthyear", "putorcall", "strikeprice", "side1", "symbol2",
         "maturitymonthyear2", "putorcall2", "strikeprice2", "side2")
SEND210 = (("exectype", "orderno", "productkind", "brokerid", "investoracno", "subact") + _LEGS
           + ("bs", "ordertype", "price", "stopprice", "orderqty", "ordercondition", "opencloseflag", "ae",
              "odrsrc", "odrmedia", "order_src", "infor_src", "device", "pricebase", "tradedate", "ip", "id",
              "oridata", "signdata", "note", "op", "aeflag", "loginid"))
# The report bodies carry the legs in the packet's order.
_REPORT_LEGS = _LEGS
# Foreign order report body (310): 42 fields.
R310 = (("tradeseq", "networkid", "exectype", "ordertime", "orderno", "productkind", "brokerid", "investoracno",
         "subact") + _REPORT_LEGS
        + ("bs", "ordertype", "price", "stopprice", "orderqty", "ordercondition", "opencloseflag", "befsqty",
           "leavesqty", "cumqty", "statuscode", "orderstatus", "ae", "odrsrc", "odrmedia", "order_src", "tradedate",
           "pricebase", "note", "op", "aeflag", "loginid"))
# Foreign match report body (311): 33 fields.
R311 = (("tradeseq", "networkid", "exectype", "matchtime", "orderno", "productkind", "brokerid", "investoracno",
         "subact") + _REPORT_LEGS
        + ("bs", "opencloseflag", "matchprice", "matchqty", "befsqty", "leavesqty", "cumqty", "ae",
           "exectranstype", "execid", "ordexecid", "tradedate", "pricebase"))
_NUMBERS = {"stopprice", "pricebase",
            "price", "orderqty", "befsqty", "leavesqty", "matchprice", "matchqty", "cumqty", "matchprice1",
            "matchqty1", "matchprice2", "matchqty2"}


def big5_bytes(text):
    """`text` in Big5, a character Big5 lacks in the wider code page."""
    return b"".join(ch.encode("big5") if _in_big5(ch) else ch.encode("cp950") for ch in text)


def _in_big5(ch):
    try:
        ch.encode("big5")
        return True
    except UnicodeEncodeError:
        return False


def packet_fields(frame):
    """The order packet of a received "200" frame as a dict (texts), with
    the header's sequence number under "seq"."""
    parts = frame.body.split(b"\x01")
    if parts[-1] != b"" or len(parts) != len(SEND200) + 1:
        raise AssertionError(f"not a whole order packet: {frame.body!r}")
    out = {name: value.decode("utf-8") for name, value in zip(SEND200, parts)}
    out["seq"] = frame.fields["seq"].decode("utf-8").strip()
    return out


def foreign_packet_fields(frame):
    """The foreign order packet of a received "210" frame as a dict (texts),
    with the header's sequence number under "seq"."""
    parts = frame.body.split(b"\x01")
    if parts[-1] != b"" or len(parts) != len(SEND210) + 1:
        raise AssertionError(f"not a whole foreign order packet: {frame.body!r}")
    out = {name: value.decode("utf-8") for name, value in zip(SEND210, parts)}
    out["seq"] = frame.fields["seq"].decode("utf-8").strip()
    return out


def parse_subscription(frame):
    """(company, actno, seq) of a received "SU1" frame."""
    company, actno, empty, star = frame.body.split(b"\x01")
    if (empty, star) != (b"", b"*"):
        raise AssertionError(f"not a report subscription: {frame.body!r}")
    return company.decode(), actno.decode(), frame.fields["seq"].decode().strip()


def _function(frame):
    return frame.fields["function"].decode("ascii", "replace")


class TradingServer(Broker):
    """A trading Broker that reads order packets and subscriptions."""

    def __init__(self, *, connected="SIM01", shift=True, **kw):
        super().__init__("trading", connected=connected, **kw)
        self.shift = shift
        self._tradeseq = 0
        self._lock = threading.Lock()

    # -- what the client wrote -------------------------------------------

    def frames_of(self, function):
        return [f for f in self.received if f.head == 0x30 and _function(f) == function]

    def orders(self):
        return [packet_fields(f) for f in self.frames_of("200")]

    def subscriptions(self):
        return [parse_subscription(f) for f in self.frames_of("SU1")]

    def wait_orders(self, n, timeout=5.0):
        self.wait_frames(n, timeout, pred=lambda f: f.head == 0x30 and _function(f) == "200")
        return self.orders()

    def wait_subscriptions(self, n, timeout=5.0):
        self.wait_frames(n, timeout, pred=lambda f: f.head == 0x30 and _function(f) == "SU1")
        return self.subscriptions()

    # -- what it sends -----------------------------------------------------

    def _next_tradeseq(self):
        with self._lock:
            self._tradeseq += 1
            return str(self._tradeseq)

    def frame(self, function, seq, texts, *, return_code="0000000", shift=None, raw_body=None):
        body = raw_body if raw_body is not None else big5_bytes("\x01".join(texts))
        shift = self.shift if shift is None else shift
        fields = {"seq": seq, "function": function, "systemcode": "API", "returnCode": return_code,
                  "encode": "1" if shift else "0"}
        return build_frame(0x30, body, fields=fields, shift=shift)

    def _texts(self, names, base, values):
        merged = dict(base)
        merged.update(values)
        unknown = set(values) - set(names)
        if unknown:
            raise ValueError(f"no report field {sorted(unknown)}")
        return [str(merged.get(n, "0" if n in _NUMBERS else "")) for n in names]

    def reply(self, pkt=None, *, seq=None, shift=None, **values):
        """An order report (300) about the packet `pkt` (its account, product,
        price and quantity unless given), under the packet's sequence number."""
        base = {"tradeseq": self._next_tradeseq()}
        if pkt:
            base.update({k: pkt[k] for k in ("productkind", "brokerid", "investoracno", "subact", "productid",
                                              "bs", "ordertype", "price", "orderqty", "ordercondition",
                                              "opencloseflag", "note")})
            base["oriseq"] = pkt["seq"]
        seq = seq if seq is not None else (pkt["seq"] if pkt else "")
        return self.frame("300", seq, self._texts(R300, base, values), shift=shift)

    def match(self, pkt=None, *, seq=None, shift=None, **values):
        """A match report (301) about the packet `pkt`."""
        base = {"tradeseq": self._next_tradeseq()}
        if pkt:
            base.update({k: pkt[k] for k in ("productkind", "brokerid", "investoracno", "subact", "productid",
                                              "bs", "opencloseflag")})
        seq = seq if seq is not None else (pkt["seq"] if pkt else "")
        return self.frame("301", seq, self._texts(R301, base, values), shift=shift)

    def answer(self, seq, return_code, message, *, shift=None):
        """An order answer (200): the server refuses the request sent under `seq`."""
        return self.frame("200", seq, [message], return_code=return_code, shift=shift)


class ForeignTradingServer(TradingServer):
    """The foreign trading server: reads foreign order packets ("210") and
    subscriptions, sends order reports (310), match reports (311) and order
    answers (200), the header's sequence number blank-filled to ten
    characters.

        pkt = srv.wait_orders(1)[0]               # dict of the 40 packet fields, plus "seq"
        srv.send(srv.reply(pkt, orderno="A1", exectype="0", leavesqty=1))
        srv.send(srv.match(pkt, orderno="A1", matchqty=1, execid="X1"))
        srv.send(srv.answer(pkt["seq"], "E000001", "拒絕"))
    """

    _CARRIED = ("productkind", "brokerid", "investoracno", "subact") + _LEGS + ("bs",)

    def orders(self):
        return [foreign_packet_fields(f) for f in self.frames_of("210")]

    def wait_orders(self, n, timeout=5.0):
        self.wait_frames(n, timeout, pred=lambda f: f.head == 0x30 and _function(f) == "210")
        return self.orders()

    def reply(self, pkt=None, *, seq=None, shift=None, **values):
        """An order report (310) about the packet `pkt` (its account, legs,
        price and quantity unless given), under the packet's sequence number."""
        base = {"tradeseq": self._next_tradeseq()}
        if pkt:
            base.update({k: pkt[k] for k in self._CARRIED + ("ordertype", "price", "stopprice", "orderqty",
                                                             "ordercondition", "opencloseflag", "note")})
        seq = seq if seq is not None else (pkt["seq"] if pkt else "")
        return self.frame("310", seq, self._texts(R310, base, values), shift=shift)

    def match(self, pkt=None, *, seq=None, shift=None, **values):
        """A match report (311) about the packet `pkt`."""
        base = {"tradeseq": self._next_tradeseq()}
        if pkt:
            base.update({k: pkt[k] for k in self._CARRIED + ("opencloseflag",)})
        seq = seq if seq is not None else (pkt["seq"] if pkt else "")
        return self.frame("311", seq, self._texts(R311, base, values), shift=shift)
