"""The foreign trading service keeps a true picture of an order over the
loopback trading server when reports overtake each other or come again
after a reconnect: each script below is what the server sends, and what the
script's own record must show at the end."""

from rigs.reports import fill, order, picture, reconnect, sync
from rigs.trading import make_foreign_rig  # noqa: F401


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
