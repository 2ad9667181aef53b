"""Every field of an order is the server's last word, and every fill counts
once.  The price and the order's terms are those of the order report that
stands last among the reports carrying them (a fill's match price only
until one is heard), whatever the arrival; a lot no report explains is
neither removed nor ordered; an empty leavesqty on a change tells nothing
of working; a fill without an execution id is one report by its number and
trading date.  A request whose write failed is out of its order at once,
whatever goes out after it.  A report goes to the record holding its order
number, never to another order by a sequence number alone; the reload files
each account's row by its account; a report is refused only for its own
numbers, every refusal says why, and a refused report leaves nothing.  Both
sides where the case is, at the order logic; then over the wire, both
trading services."""

import gc
import importlib
import re
import sys
from types import SimpleNamespace

import pytest

from rigs.reports import fill as wire_fill, made_elsewhere, order, picture as wire_picture, sync
from rigs.trading import (FailingSocket, ForeignRig, change_request, foreign_order_row, make_foreign_rig,  # noqa: F401
                          make_rig, make_trading_rig, order_row, wait_for)
from sim.world import ForeignDesk, TradingDesk
from test_order_convergence import ACCOUNT, BROKER, Domestic, Foreign, Sent, assert_sound, deliver, picture
from test_order_day import TABLES, tables_of
from test_order_faults import FILL_SIDES, OTHER_ACCOUNT, OTHER_BROKER, Day, quantities
from test_order_natural_place import agrees_with_itself
from test_orderkit_reports import R300, R310, fields

SIDES = [Domestic, Foreign]
IDS = ["domestic", "foreign"]


def numbers(day, count):
    """The server's numbers of the next `count` reports of `day`, in the
    order the server sent them (to deliver them in another)."""
    return [str(day.numbered + i) for i in range(1, count + 1)]


# ---------------------------------------------------------------- a write that failed

# What reaches A1 around the script's cancel whose write fails: each
# history delivers its reports up to `yield` before the cancel, the rest
# once A2's change went out.

def change_made_elsewhere(day, o):
    yield
    day.answer(o, "m", 10, 10, 0, price="105")


def first_fill_late(day, o):
    first, second = numbers(day, 2)
    day.fill(o, 1, 2, 8, "X2", tradeseq=second)
    yield
    day.fill(o, 1, 1, 9, "X1", tradeseq=first)


def fills_out_of_order(day, o):
    yield
    first, second = numbers(day, 2)
    day.fill(o, 2, 4, 6, "X2", tradeseq=second)
    day.fill(o, 2, 2, 8, "X1", tradeseq=first)


# The history; A1 then, and its price.
AFTER_A_FAILED_WRITE = {
    "a change made elsewhere": (change_made_elsewhere, ("0006", "改價成功", 10, 0, 10, 0), 105),
    "its second fill before, its first after": (first_fill_late, ("0003", "部份成交", 10, 2, 8, 0), 100),
    "its fills out of order after": (fills_out_of_order, ("0003", "部份成交", 10, 4, 6, 0), 100),
}


@pytest.mark.parametrize("side", SIDES, ids=IDS)
@pytest.mark.parametrize("then", list(AFTER_A_FAILED_WRITE))
def test_a_request_whose_write_failed_stays_out_once_another_went(side, then):
    history, want, price = AFTER_A_FAILED_WRITE[then]
    day = Day(side)
    a1, a2 = day.send("A1", 10), day.send("A2", 10)
    day.ack(a1)
    day.ack(a2)
    reports = history(day, a1)
    next(reports)
    before = picture(a1.record)
    cancel = day.failed(a1, "4")
    assert cancel not in day.engine._NewSeqData
    assert picture(a1.record) == before
    change = day.request(a2, "m", 101)
    assert change in day.engine._NewSeqData and a2.record.orderstatus == "改價中"
    next(reports, None)
    assert picture(a1.record)[:6] == want and a1.record.price == price
    # A2's change is still on its way.
    assert picture(a2.record)[1:6] == ("改價中", 10, 0, 10, 0)


# ---------------------------------------------------------------- the price

def script_s_change_then_one_made_elsewhere(day):
    o = day.send("A1", 10)
    day.ack(o)
    rseq = day.request(o, "m", 101)
    day.answer(o, "m", 10, 10, 0, rseq, price="101")
    day.answer(o, "m", 10, 10, 0, price="102", ordercondition="I")
    return o.record


def one_made_elsewhere_then_the_script_s_change_answered(day):
    o = day.send("A1", 10)
    day.ack(o)
    rseq = day.request(o, "m", 101)
    day.answer(o, "m", 10, 10, 0, price="102", ordercondition="I")
    day.answer(o, "m", 10, 10, 0, rseq, price="101")
    return o.record


def fill_overtakes_a_change_made_elsewhere(day):
    o = day.send("A1", 10)
    day.ack(o)
    change, fill = numbers(day, 2)
    day.fill(o, 2, 2, 8, "X1", tradeseq=fill)
    day.answer(o, "m", 10, 10, 0, price="101", ordercondition="I", tradeseq=change)
    return o.record


def new_order_report_after_the_fill(day):
    o = day.elsewhere("B1", 10)
    ack, fill = numbers(day, 2)
    record, _ = day.fill(o, 2, 2, 8, "X1", matchprice="99", tradeseq=fill)
    # The match price stands in until an order report is heard.
    assert record.price == 99
    assert day.ack(o, tradeseq=ack) is record
    return record


# Each history, in its arrival order; the record then, its price and order
# condition.
PRICES = {
    "the script's change answered, then one made elsewhere": (
        script_s_change_then_one_made_elsewhere, ("0006", "改價成功", 10, 0, 10, 0), 102, "I"),
    "one made elsewhere, then the script's change answered": (
        one_made_elsewhere_then_the_script_s_change_answered, ("0006", "改價成功", 10, 0, 10, 0), 101, "R"),
    "a change made elsewhere whose fill came first": (
        fill_overtakes_a_change_made_elsewhere, ("0003", "部份成交", 10, 2, 8, 0), 101, "I"),
    "an order first heard of in its fill": (
        new_order_report_after_the_fill, ("0003", "部份成交", 10, 2, 8, 0), 100, "R"),
}


@pytest.mark.parametrize("side", SIDES, ids=IDS)
@pytest.mark.parametrize("history", list(PRICES))
def test_the_price_is_that_of_the_order_report_standing_last(side, history):
    live, want, price, condition = PRICES[history]
    record = live(Day(side))
    assert picture(record)[:6] == want
    assert (record.price, record.ordercondition) == (price, condition)


# ---------------------------------------------------------------- quantities no report explains

def test_a_lot_no_report_explains_is_neither_removed_nor_ordered():
    # Placed elsewhere for 14; a fill of 1 whose report is lost; a change
    # leaving 13; fills of 3 and 10.
    day = Day(Domestic)
    o = day.elsewhere("B1", 14)
    o.record = day.answer(o, "m", 13, 13, 0, price="101")
    steps = [(lambda: None, ("0006", "改價成功", 13, 0, 13, 0)),
             (lambda: day.fill(o, 3, 4, 10, "X2"), ("0003", "部份成交", 14, 4, 10, 0)),
             (lambda: day.fill(o, 10, 14, 0, "X3"), ("0004", "完全成交", 14, 14, 0, 0))]
    for step, want in steps:
        step()
        assert picture(o.record)[:6] == want
        assert_sound(o.record)


@pytest.mark.parametrize("side", SIDES, ids=IDS)
@pytest.mark.parametrize("own", [False, True], ids=["made elsewhere", "the script's"])
def test_an_empty_leavesqty_on_a_change_tells_nothing_of_working(side, own):
    day = Day(side)
    o = day.send("A1", 10)
    day.ack(o)
    rseq = day.request(o, "m", 101) if own else ""
    day.answer(o, "m", 10, "", 0, rseq, price="101")
    assert picture(o.record)[:6] == ("0006", "改價成功", 10, 0, 10, 0) and o.record.price == 101
    day.fill(o, 2, 2, 8, "X1")
    assert picture(o.record)[:6] == ("0003", "部份成交", 10, 2, 8, 0) and o.record.price == 101


# ---------------------------------------------------------------- a fill without an execution id

@FILL_SIDES
def test_a_fill_without_an_execution_id_counts_once(side, cumqty):
    day = Day(side)
    o = day.send("A1", 10)
    day.ack(o)
    heard = [day.fill(o, 3, 3, 7, "", cumqty=cumqty, tradeseq="F1", tradedate="20261217") for _ in range(2)]
    (record, match), repeat = heard
    assert record is o.record and match.matchqty == 3
    assert repeat is None
    assert quantities(o.record) == (10, 3, 7, 0)
    # Its number on another trading day is another fill.
    later = "" if cumqty == "" else 5
    record, match = day.fill(o, 2, 5, 5, "", cumqty=later, tradeseq="F1", tradedate="20261218")
    assert record is o.record and match.matchqty == 2
    assert picture(o.record)[:6] == ("0003", "部份成交", 10, 5, 5, 0)


@pytest.mark.parametrize("side", SIDES, ids=IDS)
def test_a_fill_of_an_account_whose_number_another_account_holds_counts_once(side):
    # The script's A1 at one account; another program's A1 at another,
    # first heard of in its fill, which comes twice under its execid.
    day = Day(side)
    mine = day.send("A1", 10)
    day.ack(mine)
    theirs = Sent(side, side.engine(), "A1", 2, "ZZZZZ", account=(OTHER_ACCOUNT, OTHER_BROKER), networkid="NB1")
    (record, match), repeat = [day.fill(theirs, 1, 1, 1, "XB1") for _ in range(2)]
    assert record is not mine.record and match.matchqty == 1 and repeat is None
    assert (record.investoracno, record.matchqty, record.nomatchqty) == (OTHER_ACCOUNT, 1, 1)
    assert quantities(mine.record) == (10, 0, 10, 0)


# ---------------------------------------------------------------- the reload and the sequence number

SERVICE_OF = {Domestic: ("korvane.trade.morpex", "Morpex", "korvane.trade.ulvada", "DOrderReply", order_row),
              Foreign: ("korvane.trade.nuvart", "Nuvart", "korvane.trade.yorvix", "FOrderReply", foreign_order_row)}


class Reloads:
    """A trading service of `side`, not started, whose reload of the working
    orders (its own, as at log-in) finds the rows `list` gives: its order
    query answers each account's rows.  `engine` is its order logic."""

    def __init__(self, side, accounts):
        module, name, records, record, self.row = SERVICE_OF[side]
        self.record = getattr(importlib.import_module(records), record)
        self.svc = getattr(importlib.import_module(module), name)()
        self.svc._enabled = True
        self.svc._usersettings = SimpleNamespace(
            accounts={a: SimpleNamespace(actno=a, alloworder=True) for a in accounts})
        self.svc.query_reply = self.query
        self.engine = self.svc._replylogic
        self.listed = []

    def query(self, actno, *rest):
        return SimpleNamespace(ok=True, error="", data=[r for r in self.listed if r.investoracno == actno])

    def list(self, *rows):
        """Reloads with the server listing `rows` (each the fields it sets
        on a row of ACCOUNT at BROKER); returns their records."""
        self.listed = [self.record(**self.row(**{"investoracno": ACCOUNT, "brokerid": BROKER, **kw})) for kw in rows]
        assert self.svc.reload_working_orders() == len({r.orderno for r in self.listed})
        return self.listed


def b7(account, broker, networkid, filled):
    return dict(orderno="B7", investoracno=account, brokerid=broker, networkid=networkid, orderqty="10",
                matchqty=str(filled), nomatchqty=str(10 - filled), delqty="0",
                statuscode="0003" if filled else "0000", orderstatus="部份成交" if filled else "委託成功")


def held(engine, rows):
    """Each table of the order logic as {key: the place of the row it files
    among `rows`, or the record itself when it is none of them}."""
    place = {id(r): i for i, r in enumerate(rows)}
    return {name: {key: place.get(id(v), v) for key, v in getattr(engine, name).items()}
            for name in ("_ordernoData", "_NetWorkidData", "_accountData")}


@pytest.mark.parametrize("side", SIDES, ids=IDS)
def test_the_reload_files_each_account_s_row_by_its_account(side):
    reloads = Reloads(side, [ACCOUNT, OTHER_ACCOUNT])
    reloads.list(b7(ACCOUNT, BROKER, "N7A", 1), b7(OTHER_ACCOUNT, OTHER_BROKER, "N7B", 0))
    second = reloads.list(b7(ACCOUNT, BROKER, "N7A", 4), b7(OTHER_ACCOUNT, OTHER_BROKER, "N7B", 0))
    tables = held(reloads.engine, second)
    assert tables["_accountData"] == {(BROKER, ACCOUNT, "B7"): 0, (OTHER_BROKER, OTHER_ACCOUNT, "B7"): 1}
    assert tables["_NetWorkidData"] == {"N7A": 0, "N7B": 1}
    assert list(tables["_ordernoData"]) == ["B7"] and tables["_ordernoData"]["B7"] in (0, 1)
    assert quantities(reloads.engine._accountData[(BROKER, ACCOUNT, "B7")]) == (10, 4, 6, 0)
    # A reload that lists neither takes both out: no report touched them.
    reloads.list()
    assert held(reloads.engine, []) == {"_ordernoData": {}, "_NetWorkidData": {}, "_accountData": {}}


@pytest.mark.parametrize("side", SIDES, ids=IDS)
def test_a_sequence_number_given_again_merges_no_two_orders(side):
    # The reload lists an earlier run's OLD1, sent under AAAAA0001; this
    # run's first order, NEW1, gets that number again.  OLD1's fill comes
    # before NEW1's acknowledgement.
    reloads = Reloads(side, [ACCOUNT])
    (old1,) = reloads.list(dict(orderno="OLD1", networkid="NOLD1", seq="AAAAA0001", orderqty="5", matchqty="1",
                             nomatchqty="4", statuscode="0003", orderstatus="部份成交"))
    engine = reloads.engine
    new1 = Sent(side, engine, "NEW1", 10, "AAAAA")
    assert new1.seq == "AAAAA0001"
    as_sent = picture(new1.record)
    assert as_sent[:3] == ("STAR", "委託中", 10)
    theirs = SimpleNamespace(orderno="OLD1", networkid="NOLD1", seq="AAAAA0001", qty=5, account=(ACCOUNT, BROKER))
    got, match = deliver(engine, side.fill(theirs, 1, 2, "X2", leavesqty=3, tradeseq="2"))
    assert got is old1 and match.matchqty == 1
    assert picture(old1)[:6] == ("0003", "部份成交", 5, 2, 3, 0)
    assert picture(new1.record) == as_sent
    assert deliver(engine, side.ack(new1, tradeseq="3")) is new1.record
    assert picture(new1.record)[:6] == ("0000", "委託成功", 10, 0, 10, 0)
    assert picture(old1)[:6] == ("0003", "部份成交", 5, 2, 3, 0)
    # No third record, none merged.
    assert engine._SeqData["AAAAA0001"] is new1.record
    assert held(engine, [old1, new1.record]) == {
        "_ordernoData": {"OLD1": 0, "NEW1": 1}, "_NetWorkidData": {"NOLD1": 0, "NNEW1": 1},
        "_accountData": {(BROKER, ACCOUNT, "OLD1"): 0, (BROKER, ACCOUNT, "NEW1"): 1}}


# ---------------------------------------------------------------- refused reports

def new_order_report(side, orderno, networkid):
    """The new-order report of `orderno`, an order the engine never heard
    of, built by hand with a network id that is not text."""
    cls, table = (side.engine.Response300, R300) if side is Domestic else (side.engine.Response310, R310)
    extra = dict(oriseq="") if side is Domestic else dict(cumqty=0)
    report = cls(fields(table, exectype="0", orderno=orderno, investoracno=ACCOUNT, brokerid=BROKER, orderqty=10,
                        befsqty=0, leavesqty=10, ordercondition="R", price="100", tradeseq="1", **extra))
    report.networkid = networkid
    if side is Domestic:
        report.orinetworkid = networkid
    return report


@pytest.mark.parametrize("side", SIDES, ids=IDS)
@pytest.mark.parametrize("networkid", [["NB1"], {"NB1": 1}], ids=["a list", "a dictionary"])
def test_a_refused_report_leaves_nothing(side, networkid):
    engine = side.engine()
    empty = {name: [] for name in TABLES if hasattr(engine, name)}

    def refuse(i):
        # No table can file under it: the interpreter's own error.
        with pytest.raises(TypeError, match="unhashable"):
            engine.parse_reply(new_order_report(side, f"B{i}", networkid), f"ZZZZZ{i:04d}")

    refuse(1)
    assert tables_of(engine) == empty
    for i in range(50):
        refuse(i)
    gc.collect()
    blocks = sys.getallocatedblocks()
    for i in range(2000):
        refuse(i)
    gc.collect()
    assert sys.getallocatedblocks() - blocks < 200
    assert tables_of(engine) == empty


@pytest.mark.parametrize("side", SIDES, ids=IDS)
@pytest.mark.parametrize("own", [True, False], ids=["the script's cancel", "a cancel made elsewhere"])
@pytest.mark.parametrize("carried", [0, ""], ids=["orderqty 0", "orderqty empty"])
def test_a_cancel_report_without_an_ordered_quantity_ends_a_known_order(side, own, carried):
    day = Day(side)
    o = day.send("A1", 5)
    day.ack(o)
    day.fill(o, 1, 1, 4, "X1")
    rseq = day.request(o, "4") if own else ""
    assert day.answer(o, "4", 4, 0, 1, rseq, orderqty=carried) is o.record
    assert picture(o.record)[:6] == ("0002", "刪單成功", 5, 1, 0, 4)


@pytest.mark.parametrize("side", SIDES, ids=IDS)
@pytest.mark.parametrize("carried", [0, ""], ids=["orderqty 0", "orderqty empty"])
def test_an_order_first_heard_of_in_a_cancel_without_an_ordered_quantity(side, carried):
    # Placed elsewhere for 5, 1 filled, then cancelled elsewhere: the
    # foreign report carries the quantity filled (an order first heard of
    # with fills shows them in its status), the domestic one not.
    day = Day(side)
    record = day.answer(day.elsewhere("B1", 5), "4", 4, 0, 1, orderqty=carried)
    want = ("0003", "部份成交", 5, 1, 0, 4) if side is Foreign else ("0002", "刪單成功", 4, 0, 0, 4)
    assert picture(record)[:6] == want
    assert_sound(record)


@pytest.mark.parametrize("side", SIDES, ids=IDS)
@pytest.mark.parametrize("before", [5, 9])
def test_a_cancel_of_more_than_was_ordered_is_refused_saying_why(side, before):
    day = Day(side)
    o = day.send("A1", 4)
    day.ack(o)
    shown = dict(vars(o.record))
    why = f"report refused: order 'A1': befsqty {before} is above the ordered quantity 4"
    with pytest.raises(ValueError, match=re.escape(why)):
        day.answer(o, "4", before, 0, 0)
    assert vars(o.record) == shown
    # A report applied, then sent again: the repeat says nothing.
    cancelled = side.answer(o, "4", 4, 0, 0, "", tradeseq="9")
    assert deliver(day.engine, cancelled) is o.record
    deliver(day.engine, cancelled)
    assert picture(o.record)[:6] == ("0002", "刪單成功", 4, 0, 0, 4)
    agrees_with_itself(o.record)


# ---------------------------------------------------------------- over the wire

# As at the order logic: reports up to `yield` before the cancel, the rest
# after A2's change; A1 then, and its price.

def change_of_a1_made_elsewhere(rig, pkt):
    yield
    price = float(pkt["price"]) + 5
    rig.srv.send(rig.srv.reply(pkt, seq="", orderno="A1", exectype="m", orderqty=10, befsqty=10, leavesqty=10,
                               price=price, **made_elsewhere(rig)))
    yield ("0006", "改價成功", 10, 0, 10, 0), price


def first_fill_of_a1_late(rig, pkt):
    first, second = wire_fill(rig, pkt, 1, 1, "X1"), wire_fill(rig, pkt, 1, 2, "X2")
    rig.srv.send(second)
    yield
    rig.srv.send(first)
    yield ("0003", "部份成交", 10, 2, 8, 0), float(pkt["price"])


def fills_of_a1_out_of_order(rig, pkt):
    yield
    first, second = wire_fill(rig, pkt, 2, 2, "X1"), wire_fill(rig, pkt, 2, 4, "X2")
    rig.srv.send_frames([second, first])
    yield ("0003", "部份成交", 10, 4, 6, 0), float(pkt["price"])


WIRE_AFTER_A_FAILED_CANCEL = {"a change made elsewhere": change_of_a1_made_elsewhere,
                              "its second fill before, its first after": first_fill_of_a1_late,
                              "its fills out of order after": fills_of_a1_out_of_order}


@pytest.mark.parametrize("then", list(WIRE_AFTER_A_FAILED_CANCEL))
def test_over_the_wire_a_cancel_whose_write_failed_stays_out_once_another_request_went(make_trading_rig, then):
    rig = make_trading_rig()
    a1, p1 = order(rig)
    rig.srv.send(rig.ack(p1))
    a2, p2 = order(rig)
    rig.srv.send(rig.ack(p2, orderno="A2"))
    rig.wait("on_reply", 2)
    reports = WIRE_AFTER_A_FAILED_CANCEL[then](rig, p1)
    next(reports)
    sync(rig)
    before = wire_picture(a1)
    g = rig.svc._gavrel
    real = g.socket
    g.socket = FailingSocket(real)
    resp = rig.svc.replace_order(change_request(rig, "4", "A1", note="chg"))
    g.socket = real
    assert not resp.issend
    (error,) = rig.named("on_error")
    assert "Broken pipe" in error
    assert wire_picture(a1) == before
    _, cpkt = rig.replace("m", "A2", ordertype="L", price=str(float(p2["price"]) + 1), ordercondition="R")
    assert (cpkt["orderno"], cpkt["exectype"]) == ("A2", "m")
    want, price = next(reports)
    sync(rig)
    assert wire_picture(a1) == want and a1.price == price
    assert a2.orderstatus == "改價中"
    assert rig.named("on_error") == [error]


@pytest.mark.parametrize("carried", [0, ""], ids=["orderqty 0", "orderqty empty"])
def test_over_the_wire_a_cancel_answered_without_an_ordered_quantity_ends_the_order(make_trading_rig, carried):
    rig = make_trading_rig()
    desk = (ForeignDesk if isinstance(rig, ForeignRig) else TradingDesk)(rig.srv, cancel_orderqty=carried)
    resp, _ = rig.place(orderqty="5")
    record = rig.svc._replylogic._SeqData[resp.seq]
    rig.wait("on_reply")
    (orderno,) = desk.orders
    assert desk.fill(orderno, 1) is not None
    rig.wait("on_match")
    rig.replace("4", orderno)
    wait_for(lambda: record.orderstatus != "取消中" or rig.named("on_error"))
    sync(rig)
    assert wire_picture(record) == ("0002", "刪單成功", 5, 1, 0, 4)
    assert rig.named("on_error") == []
