"""Foreign order and match queries over the loopback web API, and the reload
of the working orders at start: routes, rows, failures, the shared limiter,
and a report that arrives while the reload runs."""

import json
import threading
import urllib.parse

import pytest

from rigs.trading import (ACCOUNT, OTHER, foreign_order_row, make_foreign_rig,  # noqa: F401
                          new_foreign_order, wait_for)
from sim.http import Reply
from sim.webapi import BASE

MATCH_ROW = dict(brokerid="F002000", investoracno=ACCOUNT, networkid="N1", matchtime="09:01:02", orderno="A1",
                 subact="", exchange="CME", symbol="ES", maturitymonthyear="202703", putorcall="F",
                 strikeprice="", symbol2="", maturitymonthyear2="", putorcall2="", strikeprice2="", side1="",
                 side2="", bs="B", matchprice="5000.2500", matchqty="1", matchseq="X1", pricebase="0", note="n")


def query_of(rig):
    req = rig.web.requests[-1]
    return req, urllib.parse.urlsplit(req.path)


# ---------------------------------------------------------------- queries

def test_query_reply_without_workingorder_sends_the_key_empty(make_foreign_rig):
    rig = make_foreign_rig()
    rig.svc.query_reply(ACCOUNT, 1, "", "", "", "")
    assert query_of(rig)[1].query.endswith("&end_order_time=&workingorder=")


def test_rows_become_records_unconverted(make_foreign_rig):
    rows = [foreign_order_row(orderno="W1", op="from the server", productkind="3"),
            foreign_order_row(orderno="W2", nomatchqty="0")]
    rig = make_foreign_rig(orders=rows, matches=[dict(MATCH_ROW, productkind="9", mdate="x")])
    r = rig.svc.query_reply(ACCOUNT, 0, "", "", "", "")
    assert (r.ok, r.error) == (True, "") and [o.orderno for o in r.data] == ["W1", "W2"]
    o = r.data[0]
    # The 42 keys as the JSON gives them; op is not read.
    assert {k: getattr(o, k) for k in rows[0] if k != "op"} == {k: v for k, v in rows[0].items() if k != "op"}
    assert o.op == "" and o not in rig.svc._replylogic._ordernoData.values()
    m = rig.svc.query_match(ACCOUNT, 0, "", "", "", "")
    assert m.ok and {k: getattr(m.data[0], k) for k in MATCH_ROW} == MATCH_ROW
    assert (m.data[0].productkind, m.data[0].mdate) == ("", "")
    assert rig.lines[-2] == ("query_match actno1234567 num_of_query0 network_id_start network_id_end "
                             "begin_order_time end_order_time begin")
    assert rig.lines[-1].startswith("query_match -response HttpResponse(ok=True, statuscode=200")


def test_an_empty_array_is_an_empty_success(make_foreign_rig):
    rig = make_foreign_rig()
    r = rig.svc.query_match(ACCOUNT, 5, "", "", "", "")
    assert (r.ok, r.error, r.data) == (True, "", [])


def failed(code, body):
    return lambda rig: rig.web.route(BASE + "/FOrderReply", Reply(code, body), method="POST") or \
        rig.web.route(BASE + "/FMatchReply", Reply(code, body), method="POST")


def without(key):
    row = foreign_order_row() | MATCH_ROW
    del row[key]
    return failed(200, json.dumps([row]))


# setup, account, (error text or exception type), logged lines after the begin line
QUERY_FAILURES = [
    ("not enabled", lambda rig: setattr(rig.svc, "_enabled", False), ACCOUNT, "不允許操作!", None),
    ("unknown account", None, "0000001", "該帳號不允許操作!", 0),
    ("http 500", failed(500, "server down"), ACCOUNT, "server down", 1),
    ("not json", failed(200, "<html>"), ACCOUNT, json.JSONDecodeError, 2),
    ("not an array", failed(200, '{"a": 1}'), ACCOUNT, TypeError, 2),
    ("row lacks a key", without("bs"), ACCOUNT, KeyError, 2),
]


@pytest.mark.parametrize("which", ["query_reply", "query_match"])
@pytest.mark.parametrize("setup,actno,error,logged", [q[1:] for q in QUERY_FAILURES], ids=[q[0] for q in QUERY_FAILURES])
def test_query_failures(make_foreign_rig, which, setup, actno, error, logged):
    rig = make_foreign_rig()
    if setup:
        setup(rig)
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
        # Reported first, then logged.
        assert isinstance(r.error, error)
        (text, lines_then), = seen
        assert text == f"{which} - Exception {r.error}"
        assert new[-1] == f"{which} -Exception {r.error}" and new[-1] not in lines_then
        assert len(new) == 1 + logged


def test_query_limit_is_shared_with_orders(make_foreign_rig):
    rig = make_foreign_rig(limit=3)   # the reload at start used one admission
    assert rig.svc.query_reply("0000001", 0, "", "", "", "").error == "該帳號不允許操作!"
    assert rig.svc.order(new_foreign_order()).issend
    r = rig.svc.query_match(ACCOUNT, 0, "", "", "", "")
    assert (r.ok, r.error) == (False, "超過每分鐘限制!")
    assert rig.named("on_error")[-1] == "query_match - Exception 超過每分鐘限制!"
    r = rig.svc.order(new_foreign_order())
    assert (r.errorcode, r.errormsg) == ("MSG012", "超過每分鐘限制!")


# ---------------------------------------------------------------- reload

def test_reload_at_start_files_the_working_orders(make_foreign_rig):
    rows = [foreign_order_row(orderno="W1", networkid="N1", stopprice="4990.5", pricebase="2"),
            foreign_order_row(orderno="", networkid="N0"),                 # converted, not filed
            foreign_order_row(orderno="W2", networkid="", rawstatus="1E"),
            foreign_order_row(orderno="W3", networkid="N3", statuscode=None, nomatchqty="1"),
            foreign_order_row(orderno="W3", networkid="N3b", nomatchqty="1", price="5"),   # replaces the first
            foreign_order_row(orderno="W4", networkid=None),                # filed by its number only
            foreign_order_row(orderno="V1", investoracno=OTHER)]           # an account that may not order
    rig = make_foreign_rig(orders=rows)
    logic = rig.svc._replylogic
    assert sorted(logic._ordernoData) == ["W1", "W2", "W3", "W4"]
    w1 = logic._ordernoData["W1"]
    assert (w1.price, w1.stopprice, w1.orderqty, w1.nomatchqty, w1.matchqty, w1.delqty, w1.pricebase) == (
        5000.25, 4990.5, 2, 2, 0, 0, 2)
    assert (w1.rawstatus, w1.aeflag, w1.loginid) == ("2", None, None)
    assert logic._ordernoData["W2"].rawstatus == "1E" and logic._ordernoData["W3"].statuscode == "0000"
    assert logic._ordernoData["W3"].price == 5.0
    assert set(logic._NetWorkidData) == {"N1", "N3", "N3b"}
    assert logic._NetWorkidData["N1"] is w1
    assert "reload_working_orders -count 4" in rig.lines
    queried = [urllib.parse.parse_qs(urllib.parse.urlsplit(r.path).query, keep_blank_values=True)
               for r in rig.web.requests]
    assert [q["investorNo"] for q in queried] == [[ACCOUNT]]
    assert queried[0]["workingorder"] == ["Y"] and queried[0]["maxcount"] == ["0"]
    assert queried[0]["networkid_st"] == [""] and queried[0]["end_order_time"] == [""]
    # A reloaded order can be changed.
    _, pkt = rig.replace("4", "W1")
    assert pkt["orderno"] == "W1"


def test_a_null_status_reloads_empty(make_foreign_rig):
    rig = make_foreign_rig(orders=[foreign_order_row(orderno="W1", statuscode=None, rawstatus=None)])
    w1 = rig.svc._replylogic._ordernoData["W1"]
    assert (w1.statuscode, w1.rawstatus) == ("", "2")


def test_reload_after_a_failed_account_goes_on(make_foreign_rig):
    second = "2222222"
    rig = make_foreign_rig(start=False, accounts={ACCOUNT: True, second: True})
    calls = []

    def answer(req):
        calls.append(req)
        if len(calls) == 1:
            return Reply(503, "busy")
        return Reply.json([foreign_order_row(orderno="S1", investoracno=second)])
    rig.web.route(BASE + "/FOrderReply", answer, method="POST")
    assert rig.svc.start() is None
    assert rig.named("on_error")[:2] == ["query_reply - busy", "reload_working_orders - busy"]
    assert f"reload_working_orders -actno {ACCOUNT} error busy" in rig.lines
    assert list(rig.svc._replylogic._ordernoData) == ["S1"]
    assert "reload_working_orders -count 1" in rig.lines


def test_reload_beyond_the_limit_reports_the_refused_accounts(make_foreign_rig):
    second = "2222222"
    rig = make_foreign_rig(limit=1, accounts={ACCOUNT: True, second: True},
                           orders=[foreign_order_row(orderno="W1"), foreign_order_row(orderno="S1",
                                                                                      investoracno=second)])
    assert list(rig.svc._replylogic._ordernoData) == ["W1"]
    assert rig.named("on_error") == ["query_reply - 超過每分鐘限制!", "reload_working_orders - 超過每分鐘限制!"]
    assert len(rig.web.requests) == 1


def test_reload_stops_at_a_row_it_cannot_convert(make_foreign_rig):
    rig = make_foreign_rig(orders=[foreign_order_row(orderno="W1"), foreign_order_row(orderno="W2", stopprice="x")])
    assert list(rig.svc._replylogic._ordernoData) == ["W1"]
    (err,) = [e for e in rig.named("on_error") if e.startswith("reload")]
    assert err.startswith("reload_working_orders - Exception ")


def test_reload_when_not_enabled(make_foreign_rig):
    rig = make_foreign_rig(start=False)
    rig.svc._replylogic._ordernoData["K"] = "kept"
    assert rig.svc.reload_working_orders() == 0
    assert rig.svc._replylogic._ordernoData == {"K": "kept"} and rig.svc.logger is None


def test_not_entitled_start_reloads_nothing(make_foreign_rig):
    rig = make_foreign_rig(start=False, auth=False, orders=[foreign_order_row()])
    rig.svc.start()
    assert rig.web.requests == [] and rig.svc._replylogic._ordernoData == {}
    assert rig.svc._gavrel.connected is False


def test_a_report_during_the_reload_keeps_its_record(make_foreign_rig):
    """The order report for W1 reaches the script while the reload's query is
    under way; the reload then leaves W1's record in place, and a later report
    keeps updating the record the script holds."""
    rig = make_foreign_rig(start=False)
    released = threading.Event()

    def answer(req):
        rig.srv.wait_subscriptions(2)
        rig.srv.send(rig.srv.reply(None, exectype="0", orderno="W1", networkid="N1", investoracno=ACCOUNT,
                                   orderqty=2, befsqty=0, leavesqty=2, seq="ZZZZZ0001"))
        rig.wait("on_reply")
        released.set()
        return Reply.json([foreign_order_row(orderno="W1", networkid="N1"),
                           foreign_order_row(orderno="W2", networkid="N2")])
    rig.web.route(BASE + "/FOrderReply", answer, method="POST")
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
