"""A domestic trading service started against the scripted trading server
and the loopback web API, for the tests of the report channel, order entry,
queries and reload.

    rig = make_rig(orders=[row, ...], checkmode="0", limit=0, ...)
    resp, pkt = rig.place(note="n1")        # an order, and the packet as the server read it
    rig.srv.send(rig.srv.reply(pkt, orderno="A1", exectype="0", leavesqty=10))
    rig.wait("on_reply")                    # the callbacks' arguments, in order
"""

import pytest

from rigs.events import Events, wait_for
from rigs.log import RecordingLog
from rigs.services import SERVICE, stand_up
from rigs.services import settings as service_settings
from sim.http import HttpBroker
from sim.trading import TradingServer
from sim.webapi import BASE, serve_reports

__all__ = ["ACCOUNT", "OTHER", "PASSWORD", "Rig", "make_rig", "order_row", "new_order", "settings", "RecordingLog",
           "wait_for", "match_row", "foreign_match_row", "ForeignRig", "make_foreign_rig", "foreign_order_row", "new_foreign_order",
           "foreign_settings"]

ACCOUNT = "1234567"     # may order
OTHER = "7654321"       # may not order
PASSWORD = "cert-pw-Z9!"
MORPEX = SERVICE["morpex"]


def order_row(**kw):
    """One /DOrderReply row as the server writes it: every value a text,
    three of them null."""
    row = dict(brokerid="F002000", investoracno=ACCOUNT, networkid="N100", ordertime="09:00:00", orderno="W1",
               subact="", productkind="1", productid="TXFA6", bs="B", ordertype="L", price="21730.0000",
               orderqty="2", nomatchqty="2", matchqty="0", delqty="0", ordercondition="R", opencloseflag="0",
               ae="", odrsrc="", odrmedia="", order_src="", tradedate="20261217", note="old", aeflag=None,
               loginid=None, mdate="2026-12-17 09:00:00", orderstatus="委託成功", statuscode="0000",
               seq="ZZZZZ0001", rawstatus=None)
    row.update(kw)
    return row


def match_row(**kw):
    """One /DMatchReply row as the server writes it."""
    row = dict(brokerid="F002000", investoracno=ACCOUNT, networkid="N1", matchtime="09:01:02", orderno="A1",
               subact="", productkind="1", productid="TXFA6", bs="B", matchprice="21731.0000", matchqty="1",
               matchseq="X1", matchpricefoot1="0", matchpricefoot2="0", note="n")
    row.update(kw)
    return row


def new_order(**kw):
    from korvane.trade.ulvada import DOrderObject
    fields = dict(actno=ACCOUNT, subactno="", productid="TXFA6", bs="B", ordertype="L", price="21730",
                  orderqty="10", ordercondition="R", opencloseflag="0", morpex="N", note="n")
    fields.update(kw)
    return DOrderObject(**fields)


class Rig:
    """The service `svc`, the trading server `srv`, the web API `web`; the
    order and match reports and the errors recorded in `events` as
    (callback, argument)."""

    matchprice = "21731"     # the price the rig's fills carry
    report_routes = ("/DOrderReply", "/DMatchReply")     # the web API's order and match queries

    def __init__(self, svc, srv, web, settings, ev=None):
        self.svc, self.srv, self.web, self.settings = svc, srv, web, settings
        self.ev = Events(flat=True) if ev is None else ev
        self.events, self.cond = self.ev.items, self.ev.cond
        if ev is None:
            for name in ("on_reply", "on_match", "on_error"):
                setattr(svc, name, self.hook(name))

    def hook(self, name):
        return self.ev.hook(name)

    def named(self, name):
        return self.ev.named(name)

    def wait(self, name, count=1, timeout=5.0):
        return self.ev.wait(name, count, timeout)

    @property
    def lines(self):
        return self.svc.logger.lines

    def place(self, **kw):
        """Sends a new order; returns the response and the packet the server read."""
        before = len(self.srv.orders())
        resp = self.svc.order(new_order(**kw))
        assert resp.issend, resp
        return resp, self.srv.wait_orders(before + 1)[before]

    def replace(self, replacetype, orderno, actno=ACCOUNT, **kw):
        from korvane.trade.ulvada import DReplaceObject
        before = len(self.srv.orders())
        resp = self.svc.replace_order(DReplaceObject(replacetype=replacetype, orderno=orderno, actno=actno, **kw))
        assert resp.issend, resp
        return resp, self.srv.wait_orders(before + 1)[before]

    def ack(self, pkt, orderno="A1", **kw):
        """The server confirms the new order `pkt` under `orderno`."""
        qty = int(pkt["orderqty"])
        values = dict(exectype="0", orderno=orderno, networkid="N" + orderno, orinetworkid="N" + orderno,
                      befsqty=0, leavesqty=qty)
        values.update(kw)
        return self.srv.reply(pkt, **values)


def trading_settings(service, srv, web, *, accounts=None, checkmode="0", limit=0, ca_path="", auth=True,
                     host="127.0.0.1", password=PASSWORD):
    """The settings of trading service `service` on the servers `srv` and
    `web`; each account in `accounts` maps to whether it may order."""
    if accounts is None:
        accounts = {ACCOUNT: True, OTHER: False}
    return service_settings(service, auth=auth, host=host, port=srv.port, limit=limit, url=web.url + BASE,
                            accounts={a: dict(company="F002000", alloworder=ok) for a, ok in accounts.items()},
                            checkmode=checkmode, signid="A123456789", ca_path=ca_path, ca_password=password)


def settings(srv, web, **kw):
    return trading_settings(MORPEX, srv, web, **kw)


def rig_maker(monkeypatch, service, server_class, rig_class, foreign):
    """A builder of rigs of one trading service, and its closer."""
    made, closers = [], []

    def build(*, orders=(), matches=(), connected=("AAAAA", "BBBBB", "CCCCC", "DDDDD"), shift=True, start=True,
              **kw):
        srv = server_class(connected=list(connected), shift=shift)
        web = HttpBroker()
        closers.extend([srv, web])
        serve_reports(web, orders, matches, foreign=foreign)
        ev = Events(flat=True)
        svc, _, _ = stand_up(monkeypatch, service, usersettings=trading_settings(service, srv, web, **kw),
                             events=ev, hooks=("on_reply", "on_match", "on_error"), reconnect=0.02)
        rig = rig_class(svc, srv, web, svc._usersettings, ev)
        made.append(svc)
        if start:
            svc.start()
            if svc._usersettings.accounts:
                srv.wait_subscriptions(len(svc._usersettings.accounts))
            wait_for(lambda: svc._gavrel.connected)
        return rig

    def close():
        for svc in made:
            svc.close()
        for c in closers:
            c.close()

    return build, close


@pytest.fixture
def make_rig(monkeypatch, in_tmp, no_proxy):
    """make_rig(orders=(), matches=(), connected=prefixes, shift=True, start=True, **settings) -> Rig,
    started and subscribed (unless start is false)."""
    build, close = rig_maker(monkeypatch, MORPEX, TradingServer, Rig, foreign=False)
    yield build
    close()


# ---------------------------------------------------------------- foreign

NUVART = SERVICE["nuvart"]


def foreign_order_row(**kw):
    """One /FOrderReply row as the server writes it: every value a text,
    some of them null."""
    row = dict(brokerid="F002000", investoracno=ACCOUNT, networkid="N100", ordertime="09:00:00", orderno="W1",
               subact="", productkind="1", exchange="CME", symbol="ES", maturitymonthyear="202703", putorcall="F",
               strikeprice="", symbol2="", maturitymonthyear2="", putorcall2="", strikeprice2="", side1="",
               side2="", bs="B", ordertype="L", price="5000.25", stopprice="0", orderqty="2", nomatchqty="2",
               matchqty="0", delqty="0", pricebase="0", ordercondition="R", opencloseflag="0", ae="", odrsrc="",
               odrmedia="", order_src="", tradedate="20261217", note="old", aeflag=None, loginid=None,
               mdate="2026-12-17 09:00:00", orderstatus="委託成功", statuscode="0000", seq="ZZZZZ0001",
               rawstatus=None)
    row.update(kw)
    return row


def foreign_match_row(**kw):
    """One /FMatchReply row as the server writes it."""
    row = dict(brokerid="F002000", investoracno=ACCOUNT, networkid="N1", matchtime="09:01:02", orderno="A1",
               subact="", exchange="CME", symbol="ES", maturitymonthyear="202703", putorcall="F",
               strikeprice="", symbol2="", maturitymonthyear2="", putorcall2="", strikeprice2="", side1="",
               side2="", bs="B", matchprice="5000.2500", matchqty="1", matchseq="X1", pricebase="0", note="n")
    row.update(kw)
    return row


def new_foreign_order(**kw):
    from korvane.trade.yorvix import FOrderObject
    fields = dict(actno=ACCOUNT, subactno="", exchange="CME", symbol="ES", maturitymonthyear="202703",
                  putorcall="F", strikeprice="", symbol2="", maturitymonthyear2="", putorcall2="", strikeprice2="",
                  side1="", side2="", bs="B", ordertype="L", price="5000.25", stopprice="0", orderqty="10",
                  ordercondition="R", opencloseflag="0", morpex="N", note="n")
    fields.update(kw)
    return FOrderObject(**fields)


class ForeignRig(Rig):
    """The foreign trading service on the foreign trading server."""

    matchprice = "5000.5"
    report_routes = ("/FOrderReply", "/FMatchReply")

    def ack(self, pkt, orderno="A1", **kw):
        """The server confirms the new order `pkt` under `orderno`."""
        values = dict(exectype="0", orderno=orderno, networkid="N" + orderno, befsqty=0,
                      leavesqty=int(pkt["orderqty"]))
        values.update(kw)
        return self.srv.reply(pkt, **values)

    def place(self, **kw):
        before = len(self.srv.orders())
        resp = self.svc.order(new_foreign_order(**kw))
        assert resp.issend, resp
        return resp, self.srv.wait_orders(before + 1)[before]

    def replace(self, replacetype, orderno, actno=ACCOUNT, **kw):
        from korvane.trade.yorvix import FReplaceObject
        before = len(self.srv.orders())
        resp = self.svc.replace_order(FReplaceObject(replacetype=replacetype, orderno=orderno, actno=actno, **kw))
        assert resp.issend, resp
        return resp, self.srv.wait_orders(before + 1)[before]


def foreign_settings(srv, web, **kw):
    return trading_settings(NUVART, srv, web, **kw)


@pytest.fixture
def make_foreign_rig(monkeypatch, in_tmp, no_proxy):
    """make_foreign_rig(orders=(), matches=(), connected=prefixes, shift=True, start=True, **settings) ->
    ForeignRig, started and subscribed (unless start is false)."""
    from sim.trading import ForeignTradingServer
    build, close = rig_maker(monkeypatch, NUVART, ForeignTradingServer, ForeignRig, foreign=True)
    yield build
    close()


@pytest.fixture(params=["domestic", "foreign"])
def make_trading_rig(request):
    """make_rig or make_foreign_rig, one per run: the same behaviour tested
    on both trading services."""
    return request.getfixturevalue("make_rig" if request.param == "domestic" else "make_foreign_rig")


# ---------------------------------------------------------------- both services

def started(rig):
    """Starts the rig's service and waits until it is connected and both
    accounts are subscribed."""
    rig.svc.start()
    rig.srv.wait_subscriptions(2)
    wait_for(lambda: rig.svc._gavrel.connected)


def check_refusal(rig, setup, call, expected, reported, logged):
    """After `setup(rig)`, `call(svc)` is refused: its answer carries
    `expected` (errorcode, errormsg, note), on_error hears `reported`, the
    log gains one " begin" line when `logged` (none otherwise), and nothing
    reaches the server or the order tables."""
    setup(rig)
    before = len(rig.named("on_error"))
    lines = list(rig.svc.logger.lines) if rig.svc.logger else []
    sent = len(rig.srv.orders())
    resp = call(rig.svc)
    assert (resp.issend, resp.seq) == (False, "")
    assert (resp.errorcode, resp.errormsg, resp.note) == expected
    assert rig.named("on_error")[before:] == [reported]
    new_lines = (rig.svc.logger.lines if rig.svc.logger else [])[len(lines):]
    new_lines = [x for x in new_lines if not x.startswith(("reload_", "query_", "recv "))]
    assert len(new_lines) == (1 if logged else 0) and all(x.endswith(" begin") for x in new_lines)
    assert len(rig.srv.orders()) == sent
    assert rig.svc._replylogic._SeqData == {}


def verify_signature(tmp_path, ca_pem, signature, text):
    """The openssl command checks the base64 CMS `signature` against the
    CA and finds `text` inside."""
    import base64
    import subprocess
    (tmp_path / "sig.der").write_bytes(base64.b64decode(signature, validate=True))
    r = subprocess.run(["openssl", "cms", "-verify", "-binary", "-inform", "DER", "-in", str(tmp_path / "sig.der"),
                        "-CAfile", ca_pem, "-purpose", "any", "-out", str(tmp_path / "content")],
                       capture_output=True)
    assert r.returncode == 0, r.stderr
    assert (tmp_path / "content").read_bytes() == text.encode()


class FailingSocket:
    """Raises on the next write, after running `meanwhile` (a report that
    lands between numbering and the write)."""

    def __init__(self, real, meanwhile=None):
        self.real, self.meanwhile, self.armed = real, meanwhile, True

    def sendall(self, data):
        if self.armed:
            self.armed = False
            if self.meanwhile:
                self.meanwhile()
            raise OSError("Broken pipe")
        return self.real.sendall(data)


def live_order(rig):
    """An order placed and confirmed as A1: its record and its packet."""
    resp, pkt = rig.place(note="mine")
    rig.srv.send(rig.ack(pkt))
    (order,) = rig.wait("on_reply")
    return order, pkt


def change_request(rig, kind, orderno, **kw):
    """A change request of the rig's service for `orderno` on ACCOUNT."""
    if isinstance(rig, ForeignRig):
        from korvane.trade.yorvix import FReplaceObject as Replace
    else:
        from korvane.trade.ulvada import DReplaceObject as Replace
    return Replace(replacetype=kind, orderno=orderno, actno=ACCOUNT, **kw)
