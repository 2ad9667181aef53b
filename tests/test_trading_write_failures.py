"""Both trading services when the write of an order or a change fails: no
order is left on its way, the number is used up, a change leaves the order
as it was, and what a report wrote meanwhile stays."""

import pytest

from rigs.trading import (FailingSocket, change_request, live_order, make_foreign_rig, make_rig,  # noqa: F401
                          new_foreign_order, new_order)

# The rig of each service, its new order, and the texts of a failed write:
# the new order's on_error text (None: reported before it is logged, as it
# is), a change's errormsg.
SERVICES = [
    pytest.param("make_rig", new_order, "order - orderSend -Exception Broken pipe",
                 "replace_order -Exception Broken pipe", id="domestic"),
    pytest.param("make_foreign_rig", new_foreign_order, None, "orderSend -Exception Broken pipe", id="foreign"),
]


@pytest.mark.parametrize("maker,new,reported,failed", SERVICES)
def test_a_new_order_whose_write_fails_is_not_left_on_its_way(request, maker, new, reported, failed):
    rig = request.getfixturevalue(maker)()
    seen = []
    rig.svc.on_error = lambda e: seen.append((e, list(rig.lines)))
    g = rig.svc._gavrel
    g.socket = FailingSocket(g.socket)
    resp = rig.svc.order(new())
    assert (resp.issend, resp.errorcode, resp.errormsg, resp.seq) == (
        False, "MSG016", "orderSend -Exception Broken pipe", "")
    (text, lines_then), = seen
    if reported is None:
        assert text == resp.errormsg and resp.errormsg not in lines_then and rig.lines[-1] == resp.errormsg
    else:
        assert text == reported
    assert rig.svc._replylogic._SeqData == {}
    # The number is used up; the next order goes out under the next one.
    assert rig.place()[1]["seq"] == "AAAAA0004"


@pytest.mark.parametrize("maker,new,reported,failed", SERVICES)
@pytest.mark.parametrize("kind,request_fields", [("4", {}), ("5", dict(orderqty="3")),
                                                 ("m", dict(ordertype="L", price="1", ordercondition="I"))],
                         ids=["cancel", "reduce", "change"])
def test_a_change_whose_write_fails_leaves_the_order_as_it_was(request, maker, new, reported, failed, kind,
                                                               request_fields):
    rig = request.getfixturevalue(maker)()
    order, pkt = live_order(rig)
    before = dict(vars(order))
    g = rig.svc._gavrel
    g.socket = FailingSocket(g.socket)
    resp = rig.svc.replace_order(change_request(rig, kind, "A1", note="chg", **request_fields))
    assert (resp.issend, resp.errormsg) == (False, failed)
    assert rig.named("on_error") == ["replace_order - " + failed]
    assert vars(order) == before   # not "取消中" / "改量中" / "改價中"
    assert rig.svc._replylogic._NewSeqData == {}


@pytest.mark.parametrize("maker", ["make_rig", "make_foreign_rig"], ids=["domestic", "foreign"])
def test_a_failed_write_keeps_what_a_report_wrote_meanwhile(request, maker):
    rig = request.getfixturevalue(maker)()
    order, pkt = live_order(rig)
    fill = rig.srv.match(pkt, orderno="A1", exectype="1", matchqty=4, leavesqty=6, cumqty=4, execid="X1")
    g = rig.svc._gavrel
    g.socket = FailingSocket(g.socket, meanwhile=lambda: rig.svc._gavrel_on_message(fill))
    rig.svc.replace_order(change_request(rig, "4", "A1", note="chg"))
    # The fill's status stays; the note the cancel wrote is taken back.
    assert (order.matchqty, order.nomatchqty, order.statuscode) == (4, 6, "0003")
    assert order.note == "mine"


@pytest.mark.parametrize("maker", ["make_rig", "make_foreign_rig"], ids=["domestic", "foreign"])
def test_a_change_whose_write_failed_stays_out_when_a_late_report_is_placed_before_it(request, maker):
    # The server fills 1 and then 1 more; the second fill's report comes
    # first, the script's cancel fails to go out, and then the first fill's
    # report arrives: placed before the second, it brings back nothing of
    # the cancel that never left.
    rig = request.getfixturevalue(maker)()
    order, pkt = live_order(rig)
    first = rig.srv.match(pkt, orderno="A1", exectype="1", matchqty=1, leavesqty=9, cumqty=1, execid="X1")
    second = rig.srv.match(pkt, orderno="A1", exectype="1", matchqty=1, leavesqty=8, cumqty=2, execid="X2")
    rig.svc._gavrel_on_message(second)
    g = rig.svc._gavrel
    real = g.socket
    g.socket = FailingSocket(real)
    rig.svc.replace_order(change_request(rig, "4", "A1", note="chg"))
    g.socket = real
    assert (order.statuscode, order.orderstatus) == ("0003", "部份成交")
    rig.svc._gavrel_on_message(first)
    assert (order.statuscode, order.orderstatus, order.matchqty, order.nomatchqty) == ("0003", "部份成交", 2, 8)
