"""An order whose confirmation is lost with its connection, then filled.

The server confirms a new order on the connection it came on; when that
connection drops first, the first the client hears of the order's number is
a fill.  The order must then be known by that number: later reports about
it land on it, and the script can cancel what is left of it."""

import pytest

from korvane.trade.brisen import Brisen
from rigs.trading import ACCOUNT, make_rig  # noqa: F401  (fixture)
from test_orderkit_reports import R300, R301, fields


def sent_order():
    engine = Brisen()
    engine.set_beginseq("ABCDE")
    packet = Brisen.Send200()
    packet.exectype, packet.orderqty, packet.ordercondition, packet.price = "0", 10, "R", 21730
    packet.investoracno, packet.brokerid = ACCOUNT, "F002000"
    seq = engine.order_send(packet)[0]
    return engine, engine._SeqData[seq], seq


def fill(qty, cum, execid, **kw):
    values = dict(exectype="1", orderno="A1", networkid="N1", matchqty=qty, leavesqty=10 - cum, cumqty=cum,
                  execid=execid, matchprice="21731", investoracno=ACCOUNT, brokerid="F002000")
    values.update(kw)
    return Brisen.Response301(fields(R301, **values))


def test_a_fill_files_an_unconfirmed_order_under_its_numbers():
    engine, order, seq = sent_order()
    got, _ = engine.parse_match(fill(3, 3, "X1"), seq)
    assert got is order and order.orderno == "A1" and order.matchqty == 3
    assert engine._ordernoData["A1"] is order
    # A later fill that names the order only by its number lands on it.
    again, _ = engine.parse_match(fill(2, 5, "X2"), "")
    assert again is order and order.matchqty == 5 and order.nomatchqty == 5
    # So does the cancellation of the rest.
    cancelled = engine.parse_reply(Brisen.Response300(fields(
        R300, exectype="4", orderno="A1", orinetworkid="N1", befsqty=5, leavesqty=0, orderqty=10,
        investoracno=ACCOUNT, brokerid="F002000")), "")
    assert cancelled is order and order.delqty == 5 and order.nomatchqty == 0
    assert len({id(o) for o in engine._ordernoData.values()}) == 1


def test_a_fill_never_pushes_another_order_out_of_its_number():
    engine, order, seq = sent_order()
    other = Brisen.Send200()
    other.exectype, other.orderqty, other.ordercondition, other.price = "0", 1, "R", 21730
    other_seq = engine.order_send(other)[0]
    engine.parse_reply(Brisen.Response300(fields(R300, exectype="0", orderno="A1", orinetworkid="N1", orderqty=1,
                                                 leavesqty=1, oriseq=other_seq)), other_seq)
    held = engine._ordernoData["A1"]
    assert held is engine._SeqData[other_seq]
    engine.parse_match(fill(3, 3, "X1", orderno="A9", networkid="N9"), seq)
    assert engine._ordernoData["A1"] is held and engine._ordernoData["A9"] is order


@pytest.mark.parametrize("kind", ["4", "5"])
def test_the_rest_of_an_order_filled_before_its_lost_confirmation_can_be_cancelled(make_rig, kind):
    from korvane.trade.ulvada import DReplaceObject
    rig = make_rig()
    _, pkt = rig.place()
    rig.srv.send(rig.srv.match(pkt, orderno="A1", exectype="1", matchqty=3, leavesqty=7, cumqty=3, execid="X1",
                               matchprice="21731", networkid="N1"))
    rig.wait("on_match")
    resp = rig.svc.replace_order(DReplaceObject(replacetype=kind, orderno="A1", actno=ACCOUNT, orderqty="7",
                                                note="r"))
    assert resp.issend, resp
    assert rig.srv.wait_orders(2)[1]["orderno"] == "A1"
