"""The domestic trading service keeps a true picture of an order over the
loopback trading server when reports overtake each other, come again after a
reconnect, or come garbled: each script below is what the server sends, and
what the script's own record must show at the end."""

from rigs.reports import fill, order, picture, sync
from rigs.trading import ACCOUNT, make_rig  # noqa: F401


def test_a_reduction_after_a_fill_that_overtook_the_acknowledgement_settles(make_rig):
    rig = make_rig()
    record, pkt = order(rig)
    rig.srv.send_frames([fill(rig, pkt, 4, 4, "X1", seq=pkt["seq"]), rig.ack(pkt)])
    rig.wait("on_reply", 2)
    _, rpkt = rig.replace("5", "A1", orderqty="2")
    rig.srv.send(rig.srv.reply(rpkt, orderno="A1", exectype="5", orderqty=10, befsqty=6, leavesqty=4))
    rig.wait("on_reply", 3)
    assert picture(record) == ("0001", "減量成功", 10, 4, 4, 2)


def test_a_report_of_another_order_under_the_header_number_leaves_the_order_in_place(make_rig):
    rig = make_rig()
    record, pkt = order(rig)
    # Another order's report under this order's header number, before this
    # order is acknowledged; then this order's fill and acknowledgement.
    rig.srv.send_frames([rig.srv.reply(None, exectype="0", orderno="B7", investoracno=ACCOUNT, orderqty=2,
                                       leavesqty=2, seq=pkt["seq"]),
                         fill(rig, pkt, 4, 4, "X1", seq=pkt["seq"]), rig.ack(pkt)])
    sync(rig)
    logic = rig.svc._replylogic
    assert logic._SeqData[pkt["seq"]] is record and logic._ordernoData["A1"] is record
    assert picture(record) == ("0003", "部份成交", 10, 4, 6, 0)
    assert logic._ordernoData["B7"] is not record


def test_malformed_reports_never_take_a_confirmed_order_over(make_rig):
    rig = make_rig()
    record, pkt = order(rig)
    rig.srv.send(rig.ack(pkt))
    rig.wait("on_reply")
    before = picture(record)
    rig.srv.send_frames([
        rig.srv.reply(pkt, exectype="0", orderno="Z9", investoracno="", leavesqty=10),
        fill(rig, pkt, 3, 3, "", orderno=""),
        rig.srv.reply(pkt, exectype="4", orderno="A1", brokerid="F00?000", befsqty=10, leavesqty=0),
    ])
    sync(rig)
    assert picture(record) == before
    logic = rig.svc._replylogic
    assert logic._SeqData[pkt["seq"]] is record and logic._ordernoData["A1"] is record
    # A good fill still reaches the script's record and is announced.
    rig.srv.send(fill(rig, pkt, 4, 4, "X1"))
    sync(rig)
    assert picture(record) == ("0003", "部份成交", 10, 4, 6, 0)
    assert [f.matchseq for f in rig.named("on_match")][-1:] == ["X1"]
    assert rig.named("on_reply")[-2] is record
