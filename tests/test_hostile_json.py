"""Hostile JSON in every HTTP reply the library reads.

One table of hostile bodies over one table of routes: each route answers
with a failure that has a short, clear text (or with its own ordinary answer
where it has one, as a product table that cannot be read, which is reported
while the login goes on), without raising into the script, without anything
reaching sys.unraisablehook, and within seconds.

A body is made from the route's ordinary rows: a hostile value replaces the
rows (or every value inside them), and the route wraps the result in its
own envelope, so that the hostile part reaches the reader of the rows and
not only the outermost parse."""

import datetime
import json
import os
import resource
import sys
import time

import pytest

from rigs.facade import install_recorders
from sim.http import AccountDesk, HttpBroker, Reply
from sim.tcp import Broker
from sim.trading import TradingServer
from sim.webapi import (BASE, DOMESTIC_PRODUCTS, EXCHANGES, FOREIGN_CONTRACTS, FOREIGN_PRODUCTS,
                        FUTURES_CONTRACTS, PRODUCT_INFO, login_settings, loopback_settings, serve_reports,
                        serve_webapi)

import korvane.korvane as kv

ACTNO = "1234567"
LONGEST_TEXT = 600          # a clear failure text is short
SECONDS = 10                # and comes within seconds
PEAK_MB = 300               # reading a body holds no more than a few times its size

# ---------------------------------------------------------------- bodies

_LEAF = "\x00LEAF\x00"
_LEAF_JSON = json.dumps(_LEAF).encode()


def _leaves(value):
    if isinstance(value, dict):
        return {k: _leaves(v) for k, v in value.items()}
    if isinstance(value, list):
        return [_leaves(v) for v in value]
    return _LEAF


def every_value(token):
    """Every value inside the rows (not the keys) replaced by `token`, raw JSON bytes."""
    return lambda rows: json.dumps(_leaves(rows)).encode().replace(_LEAF_JSON, token)


def instead(raw):
    """The rows replaced by `raw` (bytes)."""
    return lambda rows: raw


DEEP = 100_000
HOSTILE = {
    "null": instead(b"null"),
    "text instead of rows": instead(b'"rows"'),
    "object instead of rows": instead(b'{"rows": [1, 2]}'),
    "nulls for values": every_value(b"null"),
    "containers for values": every_value(b'[{"x": [1]}]'),
    "1e400 for values": every_value(b"1e400"),
    "NaN for values": every_value(b"NaN"),
    "-Infinity for values": every_value(b"-Infinity"),
    "bad UTF-8 for values": every_value(b'"\xff\xfe\xc3("'),
    "100,000-deep nesting": instead(b"[" * DEEP + b"]" * DEEP),
    "100,000-deep objects": instead(b'{"a":' * DEEP + b"1" + b"}" * DEEP),
    "2 million elements": instead(b"[" + b"0," * 1_999_999 + b"0]"),
    "not JSON": instead(b"\xff\xfe{]"),
}

# ---------------------------------------------------------------- the broker


def envelope(function, data):
    head = {"TIME": "090000000", "FUNCTION": function, "SYSTEMCODE": "API", "RETURNCODE": "0"}
    return b'{"ROOT": {"HEAD": ' + json.dumps(head).encode() + b', "BODY": {"DATA": ' + data + b"}}}"


def bars_body(data):
    return b'{"success": true, "message": "", "data": ' + data + b"}"


MARGIN = [{"total_count": "1", "current_count": "1", "company": "F002000", "actno": ACTNO, "currency": "TWD",
           "exrate": "1.0", "ctdab": "125000.5", "update_date": "20260105"}]
POSITIONS = [{"total_count": "1", "current_count": "1", "actno": ACTNO, "product": "TXF", "month": "202601",
              "strike_price": "0", "ot_qty_b": "1", "floating_pnl": "-200.0", "productid": "TXFA6"}]
NET = [{"TAG0": ACTNO, "TAG1": "", "TAG2": "00", "TAG3": "ok"}]
ORDER_KEYS = ("brokerid investoracno networkid ordertime orderno subact productkind productid bs ordertype price "
              "orderqty nomatchqty matchqty delqty ordercondition opencloseflag ae odrsrc odrmedia order_src "
              "tradedate note aeflag loginid mdate orderstatus statuscode seq rawstatus").split()
MATCH_KEYS = ("brokerid investoracno networkid matchtime orderno subact productkind productid bs matchprice "
              "matchqty matchseq matchpricefoot1 matchpricefoot2 note").split()
ORDERS = [dict({k: "" for k in ORDER_KEYS}, investoracno=ACTNO, orderno="A1", price="21730.0000", orderqty="1",
               nomatchqty="1", aeflag=None)]
MATCHES = [dict({k: "" for k in MATCH_KEYS}, investoracno=ACTNO, orderno="A1", matchprice="21730", matchqty="1")]
BARS = [{"productId": "TXFA6", "productkind": "1", "date": "20260105", "time": "090000", "open": 1.0,
         "high": "2", "low": 0.5, "close": 1.5, "volume": 3}]


class Session:
    """A real facade logged in to the loopback broker with the services the
    queries need (domestic trading, domestic and foreign quotes, both account
    services)."""

    def __init__(self, folder):
        self.web = HttpBroker()
        self.trading = TradingServer(connected="HOSTL")
        self.quote = Broker("quote")
        self.fquote = Broker("quote")
        self.desk = AccountDesk(self.web)
        self.settings = loopback_settings(
            self.web, self.trading, self.quote, self.fquote,
            auth_tavelo=False, auth_nuvart=False)
        serve_webapi(self.web, self.settings)
        serve_reports(self.web, ORDERS, MATCHES)
        self.serve_bars(bars_body(json.dumps(BARS).encode()))
        self.errors = []
        self.k = kv.Korvane()
        self.k.on_error = self.errors.append
        here = os.getcwd()
        os.chdir(folder)
        try:
            r = self.k.login(self.web.url, "A123456789", "pw", "", "")
        finally:
            os.chdir(here)
        assert r.ok and r.error == "", (r, self.errors)
        self.errors.clear()

    def serve_bars(self, body):
        self.web.route("/Bar", Reply(200, body, content_type="application/json"), method="GET")

    def close(self):
        self.k.logout()
        for part in (self.web, self.trading, self.quote, self.fquote):
            part.close()


@pytest.fixture(scope="module")
def session(tmp_path_factory):
    s = Session(tmp_path_factory.mktemp("hostile"))
    yield s
    s.close()


@pytest.fixture
def unraisable(monkeypatch):
    seen = []
    monkeypatch.setattr(sys, "unraisablehook", seen.append)
    return seen


def json_reply(body):
    return Reply(200, body, content_type="application/json; charset=utf-8")


# ---------------------------------------------------------------- routes
#
# Each route: the ordinary rows, how a body is made from them, and a call
# that installs the body, asks and answers (ok, error text, texts reported
# to on_error, whether a failure is the route's own answer).


def _fresh_login(session, in_tmp, route, body):
    """A new facade (services recorded, not started) logging in while
    `route` answers `body`; the session's routes are put back after."""
    web = session.web
    web.route(BASE + route, json_reply(body), method="POST")
    errors = []
    k = kv.Korvane()
    install_recorders(k, [])
    k.on_error = errors.append
    try:
        r = k.login(web.url, "A123456789", "pw", "", "")
        k.logout()
    finally:
        serve_webapi(web, session.settings)
    return r, errors


def via_login(session, in_tmp, body):
    r, errors = _fresh_login(session, in_tmp, "/login", body)
    return r.ok, str(r.error), errors


def via_table(route):
    def ask(session, in_tmp, body):
        r, errors = _fresh_login(session, in_tmp, route, body)
        return r.ok, str(r.error), errors
    return ask


def via_facade_query(route, call):
    def ask(session, in_tmp, body):
        session.web.route(BASE + route, json_reply(body), method="POST")
        try:
            r = call(session.k)
        finally:
            serve_webapi(session.web, session.settings)
        return r.ok, str(r.error), session.errors
    return ask


def via_account(function, call):
    def ask(session, in_tmp, body):
        session.desk.reply(function, json_reply(body))
        try:
            r = call(session.k)
        finally:
            session.desk.reply(function, None)
        return r.ok, str(r.error), session.errors
    return ask


def via_reports(route, call):
    def ask(session, in_tmp, body):
        session.web.route(BASE + route, json_reply(body), method="POST")
        try:
            r = call(session.k.morpex)
        finally:
            serve_reports(session.web, ORDERS, MATCHES)
        return r.ok, str(r.error), session.errors
    return ask


def via_reload(session, in_tmp, body):
    """The reload of working orders: it answers a count and reports a reply
    it cannot read."""
    session.web.route(BASE + "/DOrderReply", json_reply(body), method="POST")
    try:
        count = session.k.morpex.reload_working_orders()
    finally:
        serve_reports(session.web, ORDERS, MATCHES)
    assert isinstance(count, int)
    return True, "", session.errors


def via_bars(session, in_tmp, body):
    session.serve_bars(body)
    start = datetime.datetime(2026, 1, 5)
    try:
        r = session.k.lumaro.get_history_bardata("D", start, start, "1", "TXFA6", "5")
    finally:
        session.serve_bars(bars_body(json.dumps(BARS).encode()))
    return r.ok, str(r.error), session.errors


TABLES = ("domestic products", "foreign products", "exchanges")


def identity(data):
    return data


ROUTES = {
    "login": (login_settings(), identity, via_login),
    "domestic products": (DOMESTIC_PRODUCTS, identity, via_table("/X42")),
    "foreign products": (FOREIGN_PRODUCTS, identity, via_table("/hulvor")),
    "exchanges": (EXCHANGES, identity, via_table("/exchange")),
    "domestic contracts": (FUTURES_CONTRACTS, identity,
                           via_facade_query("/X41MF", lambda k: k.get_domestic_contracts("TXF", "F"))),
    "foreign contracts": (FOREIGN_CONTRACTS, identity,
                          via_facade_query("/garnex", lambda k: k.get_foreign_contracts("CME", "ES", "F"))),
    "product info": (PRODUCT_INFO, identity,
                     via_facade_query("/Q01", lambda k: k.get_domestic_product_info("TXF"))),
    "margin": (MARGIN, lambda d: envelope("107", d), via_account("107", lambda k: k.pexolm.get_margin(ACTNO, "TWD"))),
    "positions": (POSITIONS, lambda d: envelope("103", d), via_account("103", lambda k: k.pexolm.get_position(ACTNO))),
    "net": (NET, lambda d: envelope("120", d), via_account("120", lambda k: k.pexolm.get_net(ACTNO))),
    "orders": (ORDERS, identity,
               via_reports("/DOrderReply", lambda m: m.query_reply(ACTNO, 0, "", "", "", "", "Y"))),
    "matches": (MATCHES, identity, via_reports("/DMatchReply", lambda m: m.query_match(ACTNO, 0, "", "", "", ""))),
    "working-order reload": (ORDERS, identity, via_reload),
    "bar history": (BARS, bars_body, via_bars),
}


@pytest.mark.parametrize("route", list(ROUTES))
def test_ordinary_reply(session, in_tmp, route):
    """Each route is really asked, and its ordinary rows are read."""
    rows, wrap, ask = ROUTES[route]
    session.errors.clear()
    ok, error, reported = ask(session, in_tmp, wrap(json.dumps(rows).encode()))
    assert (ok, error, reported) == (True, "", [])


@pytest.mark.parametrize("hostile", list(HOSTILE))
@pytest.mark.parametrize("route", list(ROUTES))
def test_hostile_reply(session, in_tmp, unraisable, route, hostile):
    rows, wrap, ask = ROUTES[route]
    body = wrap(HOSTILE[hostile](rows))
    session.errors.clear()
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    began = time.monotonic()
    ok, error, reported = ask(session, in_tmp, body)
    took = time.monotonic() - began
    assert took < SECONDS, f"{route} took {took:.1f} s"
    grown = (resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - peak) >> 10
    assert grown < PEAK_MB, f"{route}: the peak memory grew by {grown} MB"
    assert unraisable == []
    if route == "login":
        assert not ok
    elif route in TABLES:
        # A table that cannot be read is reported; the login goes on.
        assert (ok, error) == (True, "")
    if not ok:
        assert error.strip(), f"{route}: a failure without a text"
    assert len(error) <= LONGEST_TEXT, error[:200]
    for text in reported:
        assert isinstance(text, str) and len(text) <= LONGEST_TEXT, str(text)[:200]
    if hostile.startswith(f"{DEEP:,}-deep"):
        # Said as what it is, not as the reader's recursion error.
        said = " ".join([error, *reported])
        assert "nested too deeply" in said and "recursion" not in said, said
    # The session still answers an ordinary request afterwards.
    assert session.k.get_domestic_contracts("TXF", "F").ok
