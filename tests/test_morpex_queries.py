"""Domestic order and match queries over the loopback web API, and the reload
of the working orders at start (what both trading services share runs in
test_trading_queries.py)."""

import urllib.parse

from rigs.trading import ACCOUNT, OTHER, make_rig, match_row, order_row  # noqa: F401

MATCH_ROW = match_row()


# ---------------------------------------------------------------- queries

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


