"""The domestic trading service keeps a true picture of an order over the
loopback trading server when reports overtake each other, come again after a
reconnect, or come garbled: each script below is what the server sends, and
what the script's own record must show at the end."""

import pytest

from rigs.trading import ACCOUNT, make_rig, wait_for  # noqa: F401


def picture(record):
    return (record.statuscode, record.orderstatus, record.orderqty, record.matchqty, record.nomatchqty,
            record.delqty)


def sync(rig):
    """Returns once every frame sent so far was handled: an answer to no
    request comes last and reaches on_reply as None."""
    before = rig.named("on_reply").count(None)
    rig.srv.send(rig.srv.answer("QQQQQ9999", "E000001", "sync"))
    wait_for(lambda: rig.named("on_reply").count(None) > before)


def reconnect(rig):
    """The server hangs up; the client comes back and subscribes again."""
    seen = len(rig.srv.subscriptions())
    rig.srv.reset()
    rig.srv.wait_subscriptions(seen + len(rig.settings.accounts))
    wait_for(lambda: rig.svc._gavrel.connected)


def fill(rig, pkt, qty, cum, execid, **kw):
    values = dict(orderno="A1", exectype="1" if cum < 10 else "2", matchqty=qty, leavesqty=10 - cum, cumqty=cum,
                  execid=execid, networkid="NA1", matchprice="21731")
    values.update(kw)
    return rig.srv.match(pkt, **values)


def order(rig):
    resp, pkt = rig.place()
    return rig.svc._replylogic._SeqData[resp.seq], pkt


def test_an_acknowledgement_sent_again_after_a_reconnect_moves_nothing_back(make_rig):
    rig = make_rig()
    record, pkt = order(rig)
    ack = rig.ack(pkt)
    rig.srv.send_frames([ack, fill(rig, pkt, 4, 4, "X1")])
    rig.wait("on_match")
    reconnect(rig)
    rig.srv.send(ack)
    sync(rig)
    assert picture(record) == ("0003", "部份成交", 10, 4, 6, 0)
    assert all(r is record for r in rig.named("on_reply") if r is not None)


def test_a_prefix_given_again_never_books_an_old_fill_on_a_new_order(make_rig):
    rig = make_rig(connected=["AAAAA", "AAAAA"])
    first, pkt1 = order(rig)
    rig.srv.send(rig.ack(pkt1))
    reconnect(rig)
    second, pkt2 = order(rig)
    assert pkt2["seq"] != pkt1["seq"]
    # The old order's fill comes before the new order's acknowledgement.
    rig.srv.send_frames([fill(rig, pkt1, 4, 4, "X1"), rig.ack(pkt2, orderno="A2")])
    sync(rig)
    assert picture(first) == ("0003", "部份成交", 10, 4, 6, 0)
    assert picture(second) == ("0000", "委託成功", 10, 0, 10, 0)
    logic = rig.svc._replylogic
    assert logic._ordernoData["A1"] is first and logic._ordernoData["A2"] is second
    assert [f.matchseq for f in rig.named("on_match")] == ["X1"]


def test_a_reduction_after_a_fill_that_overtook_the_acknowledgement_settles(make_rig):
    rig = make_rig()
    record, pkt = order(rig)
    rig.srv.send_frames([fill(rig, pkt, 4, 4, "X1", seq=pkt["seq"]), rig.ack(pkt)])
    rig.wait("on_reply", 2)
    _, rpkt = rig.replace("5", "A1", orderqty="2")
    rig.srv.send(rig.srv.reply(rpkt, orderno="A1", exectype="5", orderqty=10, befsqty=6, leavesqty=4))
    rig.wait("on_reply", 3)
    assert picture(record) == ("0001", "減量成功", 10, 4, 4, 2)


def test_a_reduction_sent_again_after_a_reconnect_applies_once(make_rig):
    rig = make_rig()
    record, pkt = order(rig)
    rig.srv.send(rig.ack(pkt))
    rig.wait("on_reply")
    _, rpkt = rig.replace("5", "A1", orderqty="2")
    reduced = rig.srv.reply(rpkt, orderno="A1", exectype="5", orderqty=10, befsqty=10, leavesqty=8)
    rig.srv.send(reduced)
    rig.wait("on_reply", 2)
    reconnect(rig)
    rig.srv.send(reduced)
    sync(rig)
    assert picture(record) == ("0001", "減量成功", 10, 0, 8, 2)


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
