"""An order shows what the server last said, and no fill the server sends is
refused.  The ordered quantity is what the script sent, its new-order
report or a reload's row: a cancel, reduce, change or error report never
replaces a known one, whatever it carries.  Working is the leavesqty of the
report that stands last by the natural order, lost reports or not; removed
is what is neither filled nor working.  A merged record shows the natural
order's status, a report names a request only by its own number, and a
report that fails leaves nothing behind.  Both sides where the case is, at
the order logic; then over the wire, both trading services."""

import gc
import sys

import pytest

from rigs.reports import fill, order, picture as wire_picture, sync
from rigs.trading import make_foreign_rig, make_rig, make_trading_rig  # noqa: F401
from test_order_convergence import ACCOUNT, BROKER, Domestic, Foreign, assert_sound, picture
from test_order_day import reload, same_tables, tables_of
from test_order_faults import Day, quantities
from test_orderkit_reports import R300, R310, fields

SIDES = [Domestic, Foreign]
IDS = ["domestic", "foreign"]
OTHER_PROGRAM = "ZZZZZ0007"     # a request another program sent: never one of this engine's


# ---------------------------------------------------------------- reports carrying another ordered quantity

# (the filled quantity before, the script's request (kind, value), its
# answer (kind, befsqty, leavesqty, the orderqty it carries, other fields),
# the record then, the next fill (matchqty, cumqty, leavesqty), the record then)
CARRIED = {
    # Our own loopback server echoes the reduction packet: orderqty is the cut.
    "a reduction carrying the cut": (
        0, ("5", 2), ("5", 10, 8, 2, {}), ("0001", "減量成功", 10, 0, 8, 2),
        (3, 3, 5), ("0003", "部份成交", 10, 3, 5, 2)),
    "a change after a fill carrying the rest": (
        6, ("m", 101), ("m", 4, 4, 4, dict(price="101")), ("0006", "改價成功", 10, 6, 4, 0),
        (4, 10, 0), ("0004", "完全成交", 10, 10, 0, 0)),
    "a refused reduction carrying the quantity refused": (
        0, ("5", 3), ("8", "", "", 3, dict(statuscode="9922", orderstatus="減量失敗")),
        ("9922", "減量失敗", 10, 0, 10, 0), (4, 4, 6), ("0003", "部份成交", 10, 4, 6, 0)),
}


@pytest.mark.parametrize("side", SIDES, ids=IDS)
@pytest.mark.parametrize("case", list(CARRIED))
def test_a_report_carrying_another_ordered_quantity_keeps_the_known_one(side, case):
    filled, (kind, value), (akind, before, left, carried, extra), answered, (qty, cum, rest), last = CARRIED[case]
    day = Day(side)
    o = day.send("A1", 10)
    day.ack(o)
    if filled:
        day.fill(o, filled, filled, 10 - filled, "X1")
    rseq = day.request(o, kind, value)
    day.answer(o, akind, before, left, filled, rseq, orderqty=carried, **extra)
    assert picture(o.record)[:6] == answered
    got, match = day.fill(o, qty, cum, rest, "X2")
    assert got is o.record and match is not None and match.matchqty == qty
    assert picture(o.record)[:6] == last


def test_a_fill_with_an_empty_cumqty_is_placed_by_what_it_leaves():
    day = Day(Domestic)
    o = day.send("A1", 10)
    day.ack(o)
    for qty, cum, left, execid, want in [(3, 3, 7, "X1", ("0003", "部份成交", 10, 3, 7, 0)),
                                         (7, 10, 0, "X2", ("0004", "完全成交", 10, 10, 0, 0))]:
        got, match = day.fill(o, qty, cum, left, execid, cumqty="")
        assert got is o.record and match is not None and match.matchqty == qty
        assert picture(o.record)[:6] == want


# ---------------------------------------------------------------- after a lost report

@pytest.mark.parametrize("side", SIDES, ids=IDS)
def test_a_fill_after_a_lost_reduction_works_what_it_leaves(side):
    # At the server: a reduction 10 -> 7 made elsewhere (its report lost),
    # then a fill of 1.
    day = Day(side)
    o = day.send("A1", 10)
    day.ack(o)
    day.numbered += 1
    day.fill(o, 1, 1, 6, "X1")
    assert picture(o.record)[:6] == ("0003", "部份成交", 10, 1, 6, 3)


@pytest.mark.parametrize("side", SIDES, ids=IDS)
def test_a_change_after_a_lost_fill_works_what_it_leaves(side):
    # An order of 8 placed elsewhere; at the server a fill of 1 (its report
    # lost), then a change made elsewhere leaving 7.
    day = Day(side)
    o = day.elsewhere("B1", 8)
    o.record = day.ack(o)
    day.numbered += 1
    day.answer(o, "m", 7, 7, 1, price="101")
    assert (o.record.orderstatus, o.record.orderqty, o.record.nomatchqty) == ("改價成功", 8, 7)
    assert_sound(o.record)
    if side is Foreign:
        # Its change report carries the quantity filled.
        assert picture(o.record)[:6] == ("0006", "改價成功", 8, 1, 7, 0)
    day.fill(o, 1, 2, 6, "X2")
    assert picture(o.record)[:6] == ("0003", "部份成交", 8, 2, 6, 0)


@pytest.mark.parametrize("side", SIDES, ids=IDS)
def test_what_is_given_back_for_a_lost_fill_is_bounded_by_what_the_fill_leaves(side):
    # At the server: a reduction 10 -> 8 made elsewhere (lost), a reduction
    # 8 -> 6, a fill of 1 (lost), a fill of 1.
    day = Day(side)
    o = day.send("A1", 10)
    day.ack(o)
    day.numbered += 1
    day.answer(o, "5", 8, 6, 0)
    assert picture(o.record)[:6] == ("0001", "減量成功", 10, 0, 6, 4)
    day.numbered += 1
    day.fill(o, 1, 2, 4, "X2")
    assert picture(o.record)[:6] == ("0003", "部份成交", 10, 2, 4, 4)


# ---------------------------------------------------------------- a reload's row at the late acknowledgement

ROWS = {
    "partly filled": (dict(matchqty=2, nomatchqty=8, delqty=0, statuscode="0003", orderstatus="部份成交"),
                      ("0003", "部份成交", 10, 2, 8, 0)),
    "reduced elsewhere": (dict(matchqty=0, nomatchqty=3, delqty=7, statuscode="0001", orderstatus="減量成功"),
                          ("0001", "減量成功", 10, 0, 3, 7)),
}


@pytest.mark.parametrize("side", SIDES, ids=IDS)
@pytest.mark.parametrize("row", list(ROWS))
def test_a_reload_s_row_merged_at_the_late_acknowledgement_shows_its_own_status(side, row):
    # The script sends M1; the reload lists it before any report of it (the
    # report of what the row shows is lost); then M1's acknowledgement.
    values, want = ROWS[row]
    day = Day(side)
    o = day.send("M1", 10)
    listed = type(o.record)(orderno="M1", investoracno=ACCOUNT, brokerid=BROKER, orderqty=10, rawstatus="2",
                            networkid="NM1", price=100.0, **values)
    reload(day.engine, [listed])
    assert day.ack(o) is o.record
    assert picture(o.record)[:6] == want
    assert day.engine._ordernoData["M1"] is o.record


# ---------------------------------------------------------------- which request a report names

@pytest.mark.parametrize("side", SIDES, ids=IDS)
def test_a_report_naming_another_program_s_request_is_a_change_made_elsewhere(side):
    # oriseq (domestic) or the header (foreign) names another program's
    # request: the script's change to the same price is still on its way.
    day = Day(side)
    o = day.send("A1", 10)
    day.ack(o)
    rseq = day.request(o, "m", 101)
    on_its_way = picture(o.record)[:6]
    assert on_its_way[1] == "改價中"
    day.answer(o, "m", 10, 10, 0, OTHER_PROGRAM, price="101")
    assert picture(o.record)[:6] == on_its_way
    day.answer(o, "m", 10, 10, 0, rseq, price="101")
    assert picture(o.record)[:6] == ("0006", "改價成功", 10, 0, 10, 0)


def test_the_answer_to_the_script_s_change_is_no_repeat_of_one_made_elsewhere():
    # Neither report numbered; they differ only in the header, which names
    # no request in the first, the script's in the second.
    day = Day(Foreign)
    o = day.send("A1", 10)
    day.ack(o)
    day.answer(o, "m", 10, 10, 0, "", price="101", tradeseq="")
    rseq = day.request(o, "m", 101)
    day.answer(o, "m", 10, 10, 0, rseq, price="101", tradeseq="")
    assert picture(o.record)[:6] == ("0006", "改價成功", 10, 0, 10, 0)


@pytest.mark.parametrize("side", SIDES, ids=IDS)
def test_a_report_of_another_trading_day_under_a_number_used_before_is_applied(side):
    day = Day(side)
    o = day.send("A1", 10)
    day.ack(o, tradedate="20261217")
    day.answer(o, "5", 10, 8, 0, tradeseq="3", tradedate="20261217")
    assert quantities(o.record) == (10, 0, 8, 2)
    day.answer(o, "5", 8, 6, 0, tradeseq="3", tradedate="20261218")
    assert picture(o.record)[:6] == ("0001", "減量成功", 10, 0, 6, 4)


# ---------------------------------------------------------------- a report that fails

class Untextual:
    """A value no reading turns into text."""

    def __str__(self):
        raise RuntimeError("no text")

    __repr__ = __str__

    def strip(self, *args):
        raise RuntimeError("no text")


def failing_report(side, tradeseq):
    """A reduction report of B1, an order the engine does not track, built
    by hand with a `tradeseq` that is not text."""
    cls, table = (side.engine.Response300, R300) if side is Domestic else (side.engine.Response310, R310)
    extra = dict(oriseq="") if side is Domestic else dict(cumqty=0)
    report = cls(fields(table, exectype="5", orderno="B1", networkid="NB1", investoracno=ACCOUNT, brokerid=BROKER,
                        orderqty=10, befsqty=10, leavesqty=8, ordercondition="R", price="100", **extra))
    report.tradeseq = tradeseq
    return report


def records(cls):
    """The records of type `cls` alive once the collector ran."""
    gc.collect()
    return [x for x in gc.get_objects() if type(x) is cls]


@pytest.mark.parametrize("side", SIDES, ids=IDS)
def test_a_report_that_fails_leaves_no_record_behind(side):
    day = Day(side)
    o = day.send("A1", 10)
    day.ack(o)
    cls = type(o.record)
    alive = records(cls)
    tables = tables_of(day.engine)

    def fail():
        with pytest.raises(RuntimeError, match="no text"):
            day.engine.parse_reply(failing_report(side, Untextual()), "")

    fail()
    known = {id(x) for x in alive}
    assert [x for x in records(cls) if id(x) not in known] == []
    assert same_tables(tables, tables_of(day.engine))
    # Failing again and again holds nothing more.
    for _ in range(50):
        fail()
    gc.collect()
    blocks = sys.getallocatedblocks()
    for _ in range(1000):
        fail()
    gc.collect()
    assert sys.getallocatedblocks() - blocks < 200
    # The order the engine tracks is as it was.
    assert picture(o.record)[:6] == ("0000", "委託成功", 10, 0, 10, 0)


# ---------------------------------------------------------------- over the wire

def test_a_fill_after_the_server_s_own_reduction_report_reaches_on_match(make_trading_rig):
    # The loopback server answers the reduction with its own report, which
    # echoes the reduction packet: orderqty is the cut.
    rig = make_trading_rig()
    record, pkt = order(rig)
    rig.srv.send(rig.ack(pkt))
    rig.wait("on_reply")
    _, rpkt = rig.replace("5", "A1", orderqty="2")
    assert rpkt["orderqty"] == "2"
    rig.srv.send(rig.srv.reply(rpkt, orderno="A1", networkid="NA1", exectype="5", befsqty=10, leavesqty=8))
    rig.srv.send(fill(rig, pkt, 3, 3, "X1", leavesqty=5))
    sync(rig)
    assert [f.matchseq for f in rig.named("on_match")] == ["X1"]
    assert wire_picture(record) == ("0003", "部份成交", 10, 3, 5, 2)
    assert rig.named("on_error") == []
