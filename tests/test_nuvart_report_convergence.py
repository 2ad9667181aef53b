"""The foreign trading service keeps a true picture of an order over the
loopback trading server when reports overtake each other or come again
after a reconnect: each script below is what the server sends, and what the
script's own record must show at the end."""

from rigs.trading import ACCOUNT, make_foreign_rig, wait_for  # noqa: F401


def picture(record):
    return (record.statuscode, record.orderstatus, record.orderqty, record.matchqty, record.nomatchqty,
            record.delqty)


def sync(rig):
    """Returns once every frame sent so far was handled: a refusal of no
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
                  execid=execid, networkid="NA1", matchprice="5000.5")
    values.update(kw)
    return rig.srv.match(pkt, **values)


def order(rig):
    resp, pkt = rig.place()
    return rig.svc._replylogic._SeqData[resp.seq], pkt


def test_an_acknowledgement_sent_again_after_a_reconnect_moves_nothing_back(make_foreign_rig):
    rig = make_foreign_rig()
    record, pkt = order(rig)
    ack = rig.ack(pkt)
    rig.srv.send_frames([ack, fill(rig, pkt, 4, 4, "X1")])
    rig.wait("on_match")
    reconnect(rig)
    rig.srv.send(ack)
    sync(rig)
    assert picture(record) == ("0003", "部份成交", 10, 4, 6, 0)
    assert all(r is record for r in rig.named("on_reply") if r is not None)


def test_a_prefix_given_again_never_books_an_old_fill_on_a_new_order(make_foreign_rig):
    rig = make_foreign_rig(connected=["AAAAA", "AAAAA"])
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


def test_a_reduction_sent_again_after_a_reconnect_applies_once(make_foreign_rig):
    rig = make_foreign_rig()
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


def test_a_fill_sent_again_on_a_new_connection_is_booked_once(make_foreign_rig):
    rig = make_foreign_rig()
    record, pkt = order(rig)
    first = fill(rig, pkt, 4, 4, "X1", seq=pkt["seq"])
    rig.srv.send(first)                 # before the acknowledgement
    rig.wait("on_match")
    reconnect(rig)
    rig.srv.send_frames([rig.ack(pkt), first, fill(rig, pkt, 6, 10, "X2")])
    sync(rig)
    assert picture(record) == ("0004", "完全成交", 10, 10, 0, 0)
    assert [f.matchseq for f in rig.named("on_match")] == ["X1", "X2"]
    assert rig.svc._replylogic._ordernoData["A1"] is record


def test_every_arrival_order_of_an_orders_reports_gives_the_same_picture(make_foreign_rig):
    """Twenty-four orders, each sent its acknowledgement, two fills and one
    fill again in another of the 24 orders of arrival, all on one
    connection: every order ends filled, each fill announced once, and
    every report hands over the order's own record."""
    import itertools
    rig = make_foreign_rig()
    orders, frames = [], []
    for i, perm in enumerate(itertools.permutations(range(4))):
        record, pkt = order(rig)
        orderno = f"P{i:02d}"
        reports = [rig.ack(pkt, orderno=orderno),
                   fill(rig, pkt, 4, 4, f"X{i}a", orderno=orderno, seq=pkt["seq"]),
                   fill(rig, pkt, 6, 10, f"X{i}b", orderno=orderno, seq=pkt["seq"]),
                   fill(rig, pkt, 4, 4, f"X{i}a", orderno=orderno, seq=pkt["seq"])]
        frames += [reports[k] for k in perm]
        orders.append((record, orderno))
    rig.srv.send_frames(frames)
    sync(rig)
    logic = rig.svc._replylogic
    for record, orderno in orders:
        assert picture(record)[0::2] == ("0004", 10, 0), (orderno, record)
        assert record.matchqty == 10 and logic._ordernoData[orderno] is record
    replies = [r for r in rig.named("on_reply") if r is not None]
    assert len(replies) == 3 * len(orders) and {id(r) for r in replies} == {id(o) for o, _ in orders}
    assert sorted(f.matchseq for f in rig.named("on_match")) == sorted(
        f"X{i}{x}" for i in range(len(orders)) for x in "ab")
