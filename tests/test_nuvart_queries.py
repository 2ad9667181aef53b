"""Foreign order and match queries over the loopback web API, and the reload
of the working orders at start: routes, rows and the limit at start (what
both trading services share runs in test_trading_queries.py)."""

import urllib.parse

from rigs.trading import ACCOUNT, OTHER, foreign_match_row, foreign_order_row, make_foreign_rig  # noqa: F401

MATCH_ROW = foreign_match_row()


# ---------------------------------------------------------------- queries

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


def test_reload_beyond_the_limit_reports_the_refused_accounts(make_foreign_rig):
    second = "2222222"
    rig = make_foreign_rig(limit=1, accounts={ACCOUNT: True, second: True},
                           orders=[foreign_order_row(orderno="W1"), foreign_order_row(orderno="S1",
                                                                                      investoracno=second)])
    assert list(rig.svc._replylogic._ordernoData) == ["W1"]
    assert rig.named("on_error") == ["query_reply - 超過每分鐘限制!", "reload_working_orders - 超過每分鐘限制!"]
    assert len(rig.web.requests) == 1


def test_not_entitled_start_reloads_nothing(make_foreign_rig):
    rig = make_foreign_rig(start=False, auth=False, orders=[foreign_order_row()])
    rig.svc.start()
    assert rig.web.requests == [] and rig.svc._replylogic._ordernoData == {}
    assert rig.svc._gavrel.connected is False


