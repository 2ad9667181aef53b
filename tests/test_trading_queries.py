"""Order and match queries over the loopback web API, and the reload of the
working orders at start, on both trading services: failures, the shared
limiter, a failed account, a row that cannot be converted, and a report
that arrives while the reload runs."""

import importlib
import json
import threading
import urllib.parse
from types import SimpleNamespace

import pytest

from rigs.trading import (ACCOUNT, foreign_match_row, foreign_order_row, make_foreign_rig,  # noqa: F401
                          make_rig, match_row, new_foreign_order, new_order, order_row)
from sim.http import Reply
from sim.webapi import BASE

DOMESTIC = SimpleNamespace(row=order_row, match=match_row(), new=new_order, bad_field="orderqty",
                           network="orinetworkid", reports_first=False, records="korvane.trade.ulvada",
                           replacing="DReplaceObject")
FOREIGN = SimpleNamespace(row=foreign_order_row, match=foreign_match_row(), new=new_foreign_order,
                          bad_field="stopprice", network="networkid", reports_first=True,
                          records="korvane.trade.yorvix", replacing="FReplaceObject")

# The rig of each service, and what its rows and reports look like.
SERVICES = [pytest.param("make_rig", DOMESTIC, id="domestic"),
            pytest.param("make_foreign_rig", FOREIGN, id="foreign")]


def query_of(rig):
    req = rig.web.requests[-1]
    return req, urllib.parse.urlsplit(req.path)


# ---------------------------------------------------------------- queries

@pytest.mark.parametrize("maker,svc", SERVICES)
def test_query_reply_without_workingorder_sends_the_key_empty(request, maker, svc):
    rig = request.getfixturevalue(maker)()
    rig.svc.query_reply(ACCOUNT, 1, "", "", "", "")
    assert query_of(rig)[1].query.endswith("&end_order_time=&workingorder=")
    with pytest.raises(TypeError):
        rig.svc.query_reply(ACCOUNT, 1, "", "", "")
    with pytest.raises(TypeError):
        rig.svc.query_match(ACCOUNT, 1, "", "", "", "", "")


def failed(code, body):
    def setup(rig, svc):
        for route in rig.report_routes:
            rig.web.route(BASE + route, Reply(code, body(svc) if callable(body) else body), method="POST")
    return setup


def without(key):
    def body(svc):
        row = svc.row() | svc.match
        del row[key]
        return json.dumps([row])
    return failed(200, body)


# setup, account, (error text or exception type), logged lines after the begin line
QUERY_FAILURES = [
    ("not enabled", lambda rig, svc: setattr(rig.svc, "_enabled", False), ACCOUNT, "不允許操作!", None),
    ("unknown account", None, "0000001", "該帳號不允許操作!", 0),
    ("http 500", failed(500, "server down"), ACCOUNT, "server down", 1),
    ("not json", failed(200, "<html>"), ACCOUNT, json.JSONDecodeError, 2),
    ("not an array", failed(200, '{"a": 1}'), ACCOUNT, TypeError, 2),
    ("row lacks a key", without("bs"), ACCOUNT, KeyError, 2),
    ("a later row lacks keys", failed(200, lambda svc: json.dumps([svc.row() | svc.match, {"orderno": "X"}])),
     ACCOUNT, KeyError, 2),
]


@pytest.mark.parametrize("maker,svc", SERVICES)
@pytest.mark.parametrize("which", ["query_reply", "query_match"])
@pytest.mark.parametrize("setup,actno,error,logged", [q[1:] for q in QUERY_FAILURES], ids=[q[0] for q in QUERY_FAILURES])
def test_query_failures(request, maker, svc, which, setup, actno, error, logged):
    rig = request.getfixturevalue(maker)()
    if setup:
        setup(rig, svc)
    seen = []
    rig.svc.on_error = lambda e: seen.append((e, list(rig.lines)))
    lines = len(rig.lines)
    r = getattr(rig.svc, which)(actno, 0, "", "", "", "")
    assert (r.ok, r.data) == (False, None)
    new = rig.lines[lines:]
    if isinstance(error, str):
        assert r.error == error
        head = "query_reply - " if which == "query_reply" else "query_match - Exception "
        assert [s[0] for s in seen] == [head + error]
        assert len(new) == (0 if logged is None else 1 + logged)
    else:
        assert isinstance(r.error, error)
        (text, lines_then), = seen
        assert text == f"{which} - Exception {r.error}"
        assert new[-1] == f"{which} -Exception {r.error}"
        if svc.reports_first:
            assert new[-1] not in lines_then   # reported first, then logged
        assert len(new) == 1 + logged


@pytest.mark.parametrize("maker,svc", SERVICES)
def test_query_limit_is_shared_with_orders_and_counts_refused_accounts(request, maker, svc):
    rig = request.getfixturevalue(maker)(limit=3)   # the reload at start used one admission
    assert rig.svc.query_reply("0000001", 0, "", "", "", "").error == "該帳號不允許操作!"
    assert rig.svc.order(svc.new()).issend
    r = rig.svc.query_match(ACCOUNT, 0, "", "", "", "")
    assert (r.ok, r.error) == (False, "超過每分鐘限制!")
    assert rig.named("on_error")[-1] == "query_match - Exception 超過每分鐘限制!"
    r = rig.svc.order(svc.new())
    assert (r.errorcode, r.errormsg) == ("MSG012", "超過每分鐘限制!")


@pytest.mark.parametrize("maker,svc", SERVICES)
def test_reload_shares_the_limit_with_orders(request, maker, svc):
    rig = request.getfixturevalue(maker)(limit=1)
    r = rig.svc.order(svc.new())
    assert (r.errorcode, r.errormsg) == ("MSG012", "超過每分鐘限制!")


# ---------------------------------------------------------------- reload

@pytest.mark.parametrize("maker,svc", SERVICES)
def test_reload_after_a_failed_account_goes_on(request, maker, svc):
    second = "2222222"
    rig = request.getfixturevalue(maker)(start=False, accounts={ACCOUNT: True, second: True},
                                         orders=[svc.row(orderno="S1", investoracno=second)])
    calls = []

    def answer(req):
        calls.append(req)
        if len(calls) == 1:
            return Reply(503, "busy")
        return Reply.json([svc.row(orderno="S1", investoracno=second)])
    rig.web.route(BASE + rig.report_routes[0], answer, method="POST")
    assert rig.svc.start() is None
    assert rig.named("on_error")[:2] == ["query_reply - busy", "reload_working_orders - busy"]
    assert f"reload_working_orders -actno {ACCOUNT} error busy" in rig.lines
    assert list(rig.svc._replylogic._ordernoData) == ["S1"]
    assert "reload_working_orders -count 1" in rig.lines


@pytest.mark.parametrize("maker,svc", SERVICES)
def test_reload_stops_at_a_row_it_cannot_convert(request, maker, svc):
    rig = request.getfixturevalue(maker)(orders=[svc.row(orderno="W1"), svc.row(orderno="W2", **{svc.bad_field: "x"})])
    assert list(rig.svc._replylogic._ordernoData) == ["W1"]
    (err,) = [e for e in rig.named("on_error") if e.startswith("reload")]
    assert err.startswith("reload_working_orders - Exception ")
    assert rig.svc.reload_working_orders() == 0


@pytest.mark.parametrize("maker,svc", SERVICES)
def test_reload_when_not_enabled_and_argument_errors(request, maker, svc):
    rig = request.getfixturevalue(maker)(start=False)
    rig.svc._replylogic._ordernoData["K"] = "kept"
    assert rig.svc.reload_working_orders() == 0
    assert rig.svc._replylogic._ordernoData == {"K": "kept"} and rig.svc.logger is None
    with pytest.raises(TypeError):
        rig.svc.reload_working_orders(1)
    with pytest.raises(TypeError):
        rig.svc._normalize_orderreply()


@pytest.mark.parametrize("maker,svc", SERVICES)
def test_a_report_during_the_reload_keeps_its_record(request, maker, svc):
    """The order report for W1 reaches the script while the reload's query is
    under way; the reload then leaves W1's record in place, and a later report
    keeps updating the record the script holds."""
    rig = request.getfixturevalue(maker)(start=False)
    released = threading.Event()

    def answer(req):
        # The connection is up and subscribed; a report for W1 comes first.
        rig.srv.wait_subscriptions(2)
        rig.srv.send(rig.srv.reply(None, exectype="0", orderno="W1", investoracno=ACCOUNT, orderqty=2, befsqty=0,
                                   leavesqty=2, seq="ZZZZZ0001", **{svc.network: "N1"}))
        rig.wait("on_reply")
        released.set()
        return Reply.json([svc.row(orderno="W1", networkid="N1"), svc.row(orderno="W2", networkid="N2")])
    rig.web.route(BASE + rig.report_routes[0], answer, method="POST")
    rig.svc.start()
    assert released.is_set()
    (mine,) = rig.named("on_reply")
    logic = rig.svc._replylogic
    assert logic._ordernoData["W1"] is mine and logic._NetWorkidData["N1"] is mine
    assert logic._ordernoData["W2"].orderno == "W2"
    assert "reload_working_orders -count 2" in rig.lines
    rig.srv.send(rig.srv.match(None, orderno="W1", exectype="1", matchqty=1, leavesqty=1, cumqty=1, execid="X",
                               investoracno=ACCOUNT, networkid="N1"))
    rig.wait("on_reply", 2)
    assert rig.named("on_reply")[1] is mine and mine.matchqty == 1


def list_orders(rig, rows):
    rig.web.route(BASE + rig.report_routes[0], Reply.json(rows), method="POST")


@pytest.mark.parametrize("maker,svc", SERVICES)
def test_a_reload_refreshes_what_no_report_touched(request, maker, svc):
    """A reload builds its tables anew: it counts every order the server
    lists, takes the server's rows for orders no report touched, and forgets
    what the server no longer lists; what a report filed or updated stays."""
    rig = request.getfixturevalue(maker)(orders=[svc.row(orderno="W1", networkid="N1", price="5000.25"),
                                                svc.row(orderno="W2", networkid="N2")])
    logic = rig.svc._replylogic
    assert "reload_working_orders -count 2" in rig.lines
    assert rig.svc.reload_working_orders() == 2
    # A report about an order the reloads never listed.
    rig.srv.send(rig.srv.reply(None, exectype="0", orderno="R1", investoracno=ACCOUNT, orderqty=2, befsqty=0,
                               leavesqty=2, seq="ZZZZZ0009", **{svc.network: "NR"}))
    (mine,) = rig.wait("on_reply")
    list_orders(rig, [svc.row(orderno="W1", networkid="N1", price="6000")])
    assert rig.svc.reload_working_orders() == 1
    assert logic._ordernoData["W1"].price == 6000.0 and logic._NetWorkidData["N1"] is logic._ordernoData["W1"]
    assert "W2" not in logic._ordernoData and "N2" not in logic._NetWorkidData
    assert logic._ordernoData["R1"] is mine and logic._NetWorkidData["NR"] is mine
    replacing = getattr(importlib.import_module(svc.records), svc.replacing)
    r = rig.svc.replace_order(replacing(replacetype="4", orderno="W2", actno=ACCOUNT, note=""))
    assert (r.issend, r.errormsg) == (False, "委託單不存在")


@pytest.mark.parametrize("maker,svc", SERVICES)
def test_a_reloaded_order_a_report_updated_keeps_its_record(request, maker, svc):
    rig = request.getfixturevalue(maker)(orders=[svc.row(orderno="W1", networkid="N1")])
    logic = rig.svc._replylogic
    w1 = logic._ordernoData["W1"]
    rig.srv.send(rig.srv.match(None, orderno="W1", exectype="1", matchqty=1, leavesqty=1, cumqty=1, execid="X1",
                               investoracno=ACCOUNT, networkid="N1"))
    rig.wait("on_reply")
    assert w1.matchqty == 1
    list_orders(rig, [])
    assert rig.svc.reload_working_orders() == 0
    assert logic._ordernoData["W1"] is w1 and logic._NetWorkidData["N1"] is w1
    list_orders(rig, [svc.row(orderno="W1", networkid="N1", matchqty="1", nomatchqty="1")])
    assert rig.svc.reload_working_orders() == 1
    assert logic._ordernoData["W1"] is w1


@pytest.mark.parametrize("maker,svc", SERVICES)
def test_a_fill_the_reloaded_row_counts_is_not_applied_again(request, maker, svc):
    """A new process reloads W1 with 1 of 2 filled; the server then replays
    the day's fill: W1 stays at 1 filled.  The next fill counts."""
    rig = request.getfixturevalue(maker)(orders=[svc.row(orderno="W1", networkid="N1", orderqty="2", matchqty="1",
                                                         nomatchqty="1", orderstatus="部份成交",
                                                         statuscode="0003")])
    w1 = rig.svc._replylogic._ordernoData["W1"]
    fill = dict(orderno="W1", investoracno=ACCOUNT, networkid="N1")
    rig.srv.send(rig.srv.match(None, exectype="1", matchqty=1, leavesqty=1, cumqty=1, execid="X1", **fill))
    rig.wait("on_match")
    assert (w1.matchqty, w1.nomatchqty, w1.delqty, w1.statuscode) == (1, 1, 0, "0003")
    rig.srv.send(rig.srv.match(None, exectype="2", matchqty=1, leavesqty=0, cumqty=2, execid="X2", **fill))
    rig.wait("on_match", 2)
    assert (w1.matchqty, w1.nomatchqty, w1.delqty, w1.statuscode) == (2, 0, 0, "0004")
