"""A domestic trading service started against the scripted trading server
and the loopback web API, for the tests of the report channel, order entry,
queries and reload.

    rig = make_rig(orders=[row, ...], checkmode="0", limit=0, ...)
    resp, pkt = rig.place(note="n1")        # an order, and the packet as the server read it
    rig.srv.send(rig.srv.reply(pkt, orderno="A1", exectype="0", leavesqty=10))
    rig.wait("on_reply")                    # the callbacks' arguments, in order
"""

import threading
import time
import types

import pytest

from sim.http import HttpBroker
from sim.trading import TradingServer
from sim.webapi import BASE, serve_reports

__all__ = ["ACCOUNT", "OTHER", "Rig", "make_rig", "order_row", "new_order", "RecordingLog", "wait_for"]

ACCOUNT = "1234567"     # may order
OTHER = "7654321"       # may not order
PASSWORD = "cert-pw-Z9!"


class RecordingLog:
    def __init__(self, folder, log_file_name="log.txt"):
        self.folder, self.file = folder, log_file_name
        self.lines, self.closed = [], False
        self._lock = threading.Lock()

    def log(self, line):
        with self._lock:
            self.lines.append(line)

    def close(self):
        self.closed = True


def wait_for(pred, timeout=5.0):
    deadline = time.monotonic() + timeout
    while not pred():
        if time.monotonic() > deadline:
            raise AssertionError("condition not met in time")
        time.sleep(0.005)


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


def new_order(**kw):
    from korvane.trade.ulvada import DOrderObject
    fields = dict(actno=ACCOUNT, subactno="", productid="TXFA6", bs="B", ordertype="L", price="21730",
                  orderqty="10", ordercondition="R", opencloseflag="0", morpex="N", note="n")
    fields.update(kw)
    return DOrderObject(**fields)


class Rig:
    def __init__(self, svc, srv, web, settings):
        self.svc, self.srv, self.web, self.settings = svc, srv, web, settings
        self.events = []
        self.cond = threading.Condition()
        for name in ("on_reply", "on_match", "on_error"):
            setattr(svc, name, self.hook(name))

    def hook(self, name):
        def record(arg):
            with self.cond:
                self.events.append((name, arg))
                self.cond.notify_all()
        return record

    def named(self, name):
        with self.cond:
            return [a for n, a in self.events if n == name]

    def wait(self, name, count=1, timeout=5.0):
        deadline = time.monotonic() + timeout
        with self.cond:
            while len([1 for n, _ in self.events if n == name]) < count:
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError(f"waited for {count} x {name}, saw {self.events!r}")
                self.cond.wait(left)
        return self.named(name)

    @property
    def lines(self):
        return self.svc.logger.lines

    def place(self, **kw):
        """Sends a new order; returns the response and the packet the server read."""
        before = len(self.srv.orders())
        resp = self.svc.order(new_order(**kw))
        assert resp.issend, resp
        return resp, self.srv.wait_orders(before + 1)[before]

    def replace(self, replacetype, orderno, **kw):
        from korvane.trade.ulvada import DReplaceObject
        before = len(self.srv.orders())
        resp = self.svc.replace_order(DReplaceObject(replacetype=replacetype, orderno=orderno, actno=ACCOUNT, **kw))
        assert resp.issend, resp
        return resp, self.srv.wait_orders(before + 1)[before]

    def ack(self, pkt, orderno="A1", **kw):
        """The server confirms the new order `pkt` under `orderno`."""
        qty = int(pkt["orderqty"])
        values = dict(exectype="0", orderno=orderno, networkid="N" + orderno, orinetworkid="N" + orderno,
                      befsqty=0, leavesqty=qty)
        values.update(kw)
        return self.srv.reply(pkt, **values)


def settings(srv, web, *, accounts=None, checkmode="0", limit=0, ca_path="", auth=True, host="127.0.0.1",
             password=PASSWORD):
    if accounts is None:
        accounts = {ACCOUNT: True, OTHER: False}
    return types.SimpleNamespace(
        userid="u123", intervalSeconds=60, url=web.url + BASE, auth_morpex=auth,
        morpex_default_serverip=host, morpex_default_serverport=srv.port, morpex_limit_counts=limit,
        morpex_server_list={}, checkmode=checkmode, signid="A123456789", ca_path=ca_path, ca_password=password,
        accounts={a: types.SimpleNamespace(company="F002000", actno=a, alloworder=ok) for a, ok in accounts.items()})


@pytest.fixture
def make_rig(monkeypatch, in_tmp, no_proxy):
    """make_rig(orders=(), matches=(), connected=prefixes, shift=True, start=True, **settings) -> Rig,
    started and subscribed (unless start is false)."""
    from korvane.core.gavrel import Gavrel
    from korvane.trade import morpex
    monkeypatch.setattr(morpex, "BackgroundLogger", RecordingLog)
    # Reconnects at once, so that a hang-up costs no time.
    monkeypatch.setattr(morpex, "Gavrel", lambda *a, **kw: Gavrel(*a, reconnect_interval=0.02, **kw))
    made, closers = [], []

    def build(*, orders=(), matches=(), connected=("AAAAA", "BBBBB", "CCCCC", "DDDDD"), shift=True, start=True,
              **kw):
        srv = TradingServer(connected=list(connected), shift=shift)
        web = HttpBroker()
        closers.extend([srv, web])
        serve_reports(web, orders, matches)
        svc = morpex.Morpex()
        svc._usersettings = settings(srv, web, **kw)
        rig = Rig(svc, srv, web, svc._usersettings)
        made.append(svc)
        if start:
            svc.start()
            if svc._usersettings.accounts:
                srv.wait_subscriptions(len(svc._usersettings.accounts))
            wait_for(lambda: svc._gavrel.connected)
        return rig

    yield build
    for svc in made:
        svc.close()
    for c in closers:
        c.close()
