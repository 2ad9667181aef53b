"""Both trading services keep a true picture of an order over the loopback
trading server when reports come again after a reconnect or an order prefix
is given again: each script below is what the server sends, and what the
script's own record must show at the end."""

from rigs.reports import fill, made_elsewhere, order, picture, reconnect, sync
from rigs.trading import make_foreign_rig, make_rig, make_trading_rig  # noqa: F401


def test_an_acknowledgement_sent_again_after_a_reconnect_moves_nothing_back(make_trading_rig):
    rig = make_trading_rig()
    record, pkt = order(rig)
    ack = rig.ack(pkt)
    rig.srv.send_frames([ack, fill(rig, pkt, 4, 4, "X1")])
    rig.wait("on_match")
    reconnect(rig)
    rig.srv.send(ack)
    sync(rig)
    assert picture(record) == ("0003", "部份成交", 10, 4, 6, 0)
    assert all(r is record for r in rig.named("on_reply") if r is not None)


def test_a_prefix_given_again_never_books_an_old_fill_on_a_new_order(make_trading_rig):
    rig = make_trading_rig(connected=["AAAAA", "AAAAA"])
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


def test_a_reduction_sent_again_after_a_reconnect_applies_once(make_trading_rig):
    rig = make_trading_rig()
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


def test_a_cancellation_whose_acknowledgement_names_no_request_ends_the_order_after_a_fill(make_trading_rig):
    # The server filled 4 before it took the script's cancel; the fill comes
    # after the request, and the acknowledgement names no request.
    rig = make_trading_rig()
    record, pkt = order(rig)
    rig.srv.send(rig.ack(pkt))
    rig.wait("on_reply")
    rig.replace("4", "A1")
    cancelled = rig.srv.reply(pkt, seq="", orderno="A1", exectype="4", orderqty=10, befsqty=6, leavesqty=0,
                              **made_elsewhere(rig, 4))
    rig.srv.send_frames([fill(rig, pkt, 4, 4, "X1"), cancelled])
    sync(rig)
    assert picture(record) == ("0002", "刪單成功", 10, 4, 0, 6)


def test_a_report_whose_quantity_cannot_be_is_reported_and_leaves_the_order_as_it_was(make_trading_rig):
    rig = make_trading_rig()
    record, pkt = order(rig)
    rig.srv.send(rig.ack(pkt))
    rig.wait("on_reply")
    before = picture(record)
    lie = rig.srv.reply(pkt, seq="", orderno="A1", exectype="4", orderqty=10, befsqty=10, leavesqty=-3,
                        **made_elsewhere(rig))
    rig.srv.send_frames([lie, fill(rig, pkt, 4, 4, "X1")])
    rig.wait("on_match")
    sync(rig)
    errors = rig.named("on_error")
    assert len(errors) == 1 and "gavrel_on_message -Exception" in errors[0]
    assert "A1" in errors[0] and "leavesqty" in errors[0]
    assert len([r for r in rig.named("on_reply") if r is not None]) == 2   # the acknowledgement and the fill
    assert before[:2] == ("0000", "委託成功")
    assert picture(record) == ("0003", "部份成交", 10, 4, 6, 0)


def test_a_cancel_of_another_account_s_order_under_the_script_s_number(make_trading_rig):
    # The script's B7 and another account's B7, placed elsewhere: the
    # script cancels the other account's; only that one is marked and
    # the packet names its account.
    other = "7777777"
    rig = make_trading_rig(accounts={"1234567": True, other: True})
    record, pkt = order(rig)
    rig.srv.send(rig.ack(pkt, orderno="B7"))
    domestic = hasattr(rig.svc._replylogic, "Response300")
    theirs_ack = rig.srv.reply(pkt, seq="", orderno="B7", exectype="0", investoracno=other, orderqty=4, befsqty=0,
                               leavesqty=4, **made_elsewhere(rig))
    rig.srv.send(theirs_ack)
    got = rig.wait("on_reply", 2)
    theirs = got[1]
    assert theirs is not record and theirs.investoracno == other
    _, cpkt = rig.replace("4", "B7", actno=other)
    assert cpkt["investoracno"] == other and cpkt["orderno"] == "B7"
    assert theirs.orderstatus == "取消中" and record.orderstatus == "委託成功"
    rig.srv.send(rig.srv.reply(cpkt, orderno="B7", exectype="4", investoracno=other, orderqty=4, befsqty=4,
                               leavesqty=0, **({} if domestic else {"cumqty": 0})))
    sync(rig)
    assert picture(theirs) == ("0002", "刪單成功", 4, 0, 0, 4)
    assert picture(record) == ("0000", "委託成功", 10, 0, 10, 0)
