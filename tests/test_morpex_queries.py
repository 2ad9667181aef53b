"""Domestic order and match queries over the loopback web API, and the reload
of the working orders at start, with a report arriving while it runs."""

import json
import threading
import urllib.parse

import pytest

from rigs.trading import ACCOUNT, OTHER, make_rig, new_order, order_row, wait_for  # noqa: F401
from sim.http import Reply
from sim.webapi import BASE

MATCH_ROW = dict(brokerid="F002000", investoracno=ACCOUNT, networkid="N1", matchtime="09:01:02", orderno="A1",
                 subact="", productkind="1", productid="TXFA6", bs="B", matchprice="21731.0000", matchqty="1",
                 matchseq="X1", matchpricefoot1="0", matchpricefoot2="0", note="n")


def query_of(rig):
    req = rig.web.requests[-1]
    return req, urllib.parse.urlsplit(req.path)


# ---------------------------------------------------------------- queries

def test_query_reply_without_workingorder_sends_the_key_empty(make_rig):
    rig = make_rig()
    rig.svc.query_reply(ACCOUNT, 1, "", "", "", "")
    assert query_of(rig)[1].query.endswith("&end_order_time=&workingorder=")
    with pytest.raises(TypeError):
        rig.svc.query_reply(ACCOUNT, 1, "", "", "")
    with pytest.raises(TypeError):
        rig.svc.query_match(ACCOUNT, 1, "", "", "", "", "")


def test_rows_become_records_unconverted(make_rig):
    rows = [order_row(orderno="W1", extra="ignored"), order_row(orderno="W2", nomatchqty="0")]
    rig = make_rig(orders=rows, matches=[MATCH_ROW])
    r = rig.svc.query_reply(ACCOUNT, 0, "", "", "", "")
    assert (r.ok, r.error) == (True, "") and [o.orderno for o in r.data] == ["W1", "W2"]
    o = r.data[0]
    assert (o.price, o.orderqty, o.aeflag, o.rawstatus, o.op) == ("21730.0000", "2", None, None, "")
    assert o not in rig.svc._replylogic._ordernoData.values()
    m = rig.svc.query_match(ACCOUNT, 0, "", "", "", "")
    assert m.ok and (m.data[0].matchprice, m.data[0].matchseq) == ("21731.0000", "X1")
    assert rig.lines[-2] == ("query_match actno1234567 num_of_query0 network_id_start network_id_end "
                             "begin_order_time end_order_time begin")
    assert rig.lines[-1].startswith("query_match -response HttpResponse(ok=True, statuscode=200")


def failed(code, body):
    return lambda rig: rig.web.route(BASE + "/DOrderReply", Reply(code, body), method="POST") or \
        rig.web.route(BASE + "/DMatchReply", Reply(code, body), method="POST")


def bad_rows(body):
    return failed(200, body)


# setup, account, (error text or exception type), logged lines after the begin line
QUERY_FAILURES = [
    ("not enabled", lambda rig: setattr(rig.svc, "_enabled", False), ACCOUNT, "不允許操作!", None),
    ("unknown account", None, "0000001", "該帳號不允許操作!", 0),
    ("http 500", failed(500, "server down"), ACCOUNT, "server down", 1),
    ("not json", bad_rows("<html>"), ACCOUNT, json.JSONDecodeError, 2),
    ("not an array", bad_rows('{"a": 1}'), ACCOUNT, TypeError, 2),
    ("row lacks a key", bad_rows(json.dumps([order_row() | MATCH_ROW, {"orderno": "X"}])), ACCOUNT, KeyError, 2),
]


@pytest.mark.parametrize("which", ["query_reply", "query_match"])
@pytest.mark.parametrize("label,setup,actno,error,logged", QUERY_FAILURES, ids=[q[0] for q in QUERY_FAILURES])
def test_query_failures(make_rig, which, label, setup, actno, error, logged):
    rig = make_rig()
    if setup:
        setup(rig)
    lines = len(rig.lines)
    r = getattr(rig.svc, which)(actno, 0, "", "", "", "")
    assert (r.ok, r.data) == (False, None)
    new = rig.lines[lines:]
    reported = rig.named("on_error")
    if isinstance(error, str):
        assert r.error == error
        head = "query_reply - " if which == "query_reply" else "query_match - Exception "
        assert reported == [head + error]
        assert len(new) == (0 if logged is None else 1 + logged)
    else:
        assert isinstance(r.error, error)
        assert reported == [f"{which} - Exception {r.error}"]
        assert new[-1] == f"{which} -Exception {r.error}"
        assert len(new) == 1 + logged


def test_query_limit_is_shared_and_counts_refused_accounts(make_rig):
    rig = make_rig(limit=3)   # the reload at start used one admission
    assert rig.svc.query_reply("0000001", 0, "", "", "", "").error == "該帳號不允許操作!"
    assert rig.svc.order(new_order()).issend
    r = rig.svc.query_match(ACCOUNT, 0, "", "", "", "")
    assert (r.ok, r.error) == (False, "超過每分鐘限制!")
    assert rig.named("on_error")[-1] == "query_match - Exception 超過每分鐘限制!"


# ---------------------------------------------------------------- reload

def test_reload_at_start_files_the_working_orders(make_rig):
    rows = [order_row(orderno="W1", networkid="N1"),
            order_row(orderno="", networkid="N0"),                 # converted, not filed
            order_row(orderno="W2", networkid="", rawstatus="1E"),
            order_row(orderno="W3", networkid="N3", statuscode=None, nomatchqty="1"),
            order_row(orderno="W3", networkid="N3b", nomatchqty="1", price="5"),   # replaces the first W3
            order_row(orderno="V1", investoracno=OTHER)]           # an account that may not order
    rig = make_rig(orders=rows)
    logic = rig.svc._replylogic
    assert sorted(logic._ordernoData) == ["W1", "W2", "W3"]
    w1 = logic._ordernoData["W1"]
    assert (w1.price, w1.orderqty, w1.nomatchqty, w1.matchqty, w1.delqty) == (21730.0, 2, 2, 0, 0)
    assert (w1.rawstatus, w1.aeflag, w1.loginid) == ("2", None, None)
    assert logic._ordernoData["W2"].rawstatus == "1E" and logic._ordernoData["W3"].statuscode == "0000"
    assert logic._ordernoData["W3"].price == 5.0
    assert set(logic._NetWorkidData) == {"N1", "N3", "N3b"}
    assert logic._NetWorkidData["N1"] is w1
    assert "reload_working_orders -count 3" in rig.lines
    queried = [urllib.parse.parse_qs(urllib.parse.urlsplit(r.path).query) for r in rig.web.requests]
    assert [q["investorNo"] for q in queried] == [[ACCOUNT]]
    assert queried[0]["workingorder"] == ["Y"] and queried[0]["maxcount"] == ["0"]
    # A reloaded order can be changed.
    _, pkt = rig.replace("4", "W1")
    assert pkt["orderno"] == "W1"


def test_reload_after_a_failed_account_goes_on(make_rig):
    second = "2222222"
    rig = make_rig(start=False, accounts={ACCOUNT: True, second: True},
                   orders=[order_row(orderno="S1", investoracno=second)])
    calls = []

    def answer(req):
        calls.append(req)
        if len(calls) == 1:
            return Reply(503, "busy")
        return Reply.json([order_row(orderno="S1", investoracno=second)])
    rig.web.route(BASE + "/DOrderReply", answer, method="POST")
    assert rig.svc.start() is None
    assert rig.named("on_error")[:2] == ["query_reply - busy", "reload_working_orders - busy"]
    assert f"reload_working_orders -actno {ACCOUNT} error busy" in rig.lines
    assert list(rig.svc._replylogic._ordernoData) == ["S1"]
    assert "reload_working_orders -count 1" in rig.lines


def test_reload_stops_at_a_row_it_cannot_convert(make_rig):
    rig = make_rig(orders=[order_row(orderno="W1"), order_row(orderno="W2", orderqty="x")])
    assert list(rig.svc._replylogic._ordernoData) == ["W1"]
    (err,) = [e for e in rig.named("on_error") if e.startswith("reload")]
    assert err.startswith("reload_working_orders - Exception ")
    assert rig.svc.reload_working_orders() == 0


def test_reload_when_not_enabled_and_argument_errors(make_rig):
    rig = make_rig(start=False)
    rig.svc._replylogic._ordernoData["K"] = "kept"
    assert rig.svc.reload_working_orders() == 0
    assert rig.svc._replylogic._ordernoData == {"K": "kept"} and rig.svc.logger is None
    with pytest.raises(TypeError):
        rig.svc.reload_working_orders(1)
    with pytest.raises(TypeError):
        rig.svc._normalize_orderreply()


def test_a_report_during_the_reload_keeps_its_record(make_rig):
    """The order report for W1 reaches the script while the reload's query is
    under way; the reload then leaves W1's record in place, and a later report
    keeps updating the record the script holds."""
    rig = make_rig(start=False)
    released = threading.Event()

    def answer(req):
        # The connection is up and subscribed; a report for W1 comes first.
        rig.srv.wait_subscriptions(2)
        rig.srv.send(rig.srv.reply(None, exectype="0", orderno="W1", orinetworkid="N1", investoracno=ACCOUNT,
                                   orderqty=2, befsqty=0, leavesqty=2, seq="ZZZZZ0001"))
        rig.wait("on_reply")
        released.set()
        return Reply.json([order_row(orderno="W1", networkid="N1"), order_row(orderno="W2", networkid="N2")])
    rig.web.route(BASE + "/DOrderReply", answer, method="POST")
    rig.svc.start()
    assert released.is_set()
    (mine,) = rig.named("on_reply")
    logic = rig.svc._replylogic
    assert logic._ordernoData["W1"] is mine and logic._NetWorkidData["N1"] is mine
    assert logic._ordernoData["W2"].orderno == "W2"
    assert "reload_working_orders -count 1" in rig.lines
    rig.srv.send(rig.srv.match(None, orderno="W1", exectype="1", matchqty=1, leavesqty=1, cumqty=1, execid="X",
                               investoracno=ACCOUNT, networkid="N1"))
    rig.wait("on_reply", 2)
    assert rig.named("on_reply")[1] is mine and mine.matchqty == 1


def test_reload_shares_the_one_second_limit_with_orders(make_rig):
    rig = make_rig(limit=1)
    r = rig.svc.order(new_order())
    assert (r.errorcode, r.errormsg) == ("MSG012", "超過每分鐘限制!")
