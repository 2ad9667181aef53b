"""Order and match reports and order answers in every order the trading
server may send them, on both trading services, shifted and plain, and
across a reconnect: every report hands over the one tracked record, and its
final state."""

import time

import pytest

from rigs.sequences import ack_then, change, fill, fill_first, price_change, refused, state, twice
from rigs.trading import make_foreign_rig, make_rig  # noqa: F401

# label, steps, replies, matches, (statuscode, orderqty, matchqty, nomatchqty, delqty)
SEQUENCES = [
    ("acknowledged", ack_then(), 1, 0, ("0000", 10, 0, 10, 0)),
    ("acknowledged twice", twice, 2, 0, ("0000", 10, 0, 10, 0)),
    ("partly then fully filled", ack_then(fill(4, 6, 4, "X1"), fill(6, 0, 10, "X2")), 3, 2,
     ("0004", 10, 10, 0, 0)),
    ("partly filled", ack_then(fill(4, 6, 4, "X1")), 2, 1, ("0003", 10, 4, 6, 0)),
    ("fill before acknowledgement", fill_first, 2, 1, ("0003", 10, 3, 7, 0)),
    ("duplicate fills", ack_then(fill(2, 8, 2, "X1"), fill(2, 8, 2, "X1"), fill(1, 7, 3, "X3")), 3, 2,
     ("0003", 10, 3, 7, 0)),
    ("cancelled", ack_then(change("4", dict(befsqty=10, leavesqty=0))), 2, 0, ("0002", 10, 0, 0, 10)),
    ("fill between a cancel and its acknowledgement",
     ack_then(change("4", dict(befsqty=6, leavesqty=0, cumqty=4), before_answer=fill(4, 6, 4, "X1"))), 3, 1,
     ("0002", 10, 4, 0, 6)),
    ("reduced", ack_then(change("5", dict(befsqty=10, leavesqty=4), orderqty="6")), 2, 0,
     ("0001", 10, 0, 4, 6)),
    ("price changed", ack_then(price_change), 2, 0, ("0006", 10, 0, 10, 0)),
    ("refused", refused, 1, 0, ("9999", 10, 0, 0, 0)),
]


# The domestic order report carries no filled quantity to answer a cancel with.
FOREIGN_ONLY = {"fill between a cancel and its acknowledgement"}

CASES = [pytest.param(maker, *s, id=f"{s[0]}-{service}")
         for service, maker in (("domestic", "make_rig"), ("foreign", "make_foreign_rig"))
         for s in SEQUENCES if service == "foreign" or s[0] not in FOREIGN_ONLY]


@pytest.mark.parametrize("shift", [True, False], ids=["shifted", "plain"])
@pytest.mark.parametrize("maker,label,steps,replies,matches,expected", CASES)
def test_report_sequences(request, maker, shift, label, steps, replies, matches, expected):
    rig = request.getfixturevalue(maker)(shift=shift)
    resp, pkt = rig.place()
    tracked = rig.svc._replylogic._SeqData[resp.seq]
    steps(rig, pkt)
    got = rig.wait("on_reply", replies)
    if matches:
        rig.wait("on_match", matches)
    time.sleep(0.05)   # nothing more arrives
    assert len(rig.named("on_reply")) == replies and len(rig.named("on_match")) == matches
    # Every report hands over the one tracked record, changed in place.
    assert all(r is tracked for r in got)
    assert state(tracked) == expected, tracked
    assert rig.named("on_error") == []
    fills = rig.named("on_match")
    assert len({f.matchseq for f in fills}) == len(fills)
    if label == "refused":
        assert tracked.orderstatus.endswith("E000123 價格超過漲跌停")
    else:
        assert rig.svc._replylogic._ordernoData["A1"] is tracked
    if label == "price changed":
        price = rig.srv.orders()[1]["price"]
        assert tracked.price == float(price)


@pytest.mark.parametrize("maker", ["make_rig", "make_foreign_rig"], ids=["domestic", "foreign"])
def test_a_reconnect_in_the_middle_with_a_late_acknowledgement(request, maker):
    rig = request.getfixturevalue(maker)()
    resp, pkt = rig.place()
    tracked = rig.svc._replylogic._SeqData[resp.seq]
    rig.srv.send(rig.srv.match(pkt, orderno="A1", exectype="1", matchqty=2, leavesqty=8, cumqty=2, execid="X1"))
    rig.wait("on_reply")
    rig.srv.reset()
    rig.srv.wait_subscriptions(4)
    # The late acknowledgement and a repeated fill come on the new connection.
    rig.srv.send_frames([rig.ack(pkt),
                         rig.srv.match(pkt, orderno="A1", exectype="1", matchqty=2, leavesqty=8, cumqty=2,
                                       execid="X1")])
    got = rig.wait("on_reply", 2)
    time.sleep(0.05)
    assert got == [tracked, tracked] and len(rig.named("on_match")) == 1
    assert state(tracked) == ("0003", 10, 2, 8, 0) and tracked.orderno == "A1"
    # The next order's number is new under the new prefix.
    assert rig.place()[1]["seq"] == "BBBBB0003"
