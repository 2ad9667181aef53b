"""What a trading day does to the order picture beside reports that merely
cross: a fill whose report never comes, a price that comes back, a reload
before the first report, two accounts with one order number, the server's
own status pair, and reports whose quantities cannot be.  Whatever arrives
or goes missing, an order shows ordered = filled + working + removed, none
below 0, and a report that lies is refused whole.  Both sides, at the order
logic."""

from types import SimpleNamespace

import pytest

from test_order_convergence import ACCOUNT, BROKER, Domestic, Foreign, Sent, assert_sound, deliver, picture
from test_order_natural_place import agrees_with_itself
from test_orderkit_reports import R300, R301, R310, R311, fields

SIDES = [Domestic, Foreign]
IDS = ["domestic", "foreign"]
OTHER_ACCOUNT, OTHER_BROKER = "1234567", "F009000"
# A fill case on each side, and the domestic one whose cumulative quantity
# is empty.
FILL_SIDES = pytest.mark.parametrize("side,cumqty", [(Domestic, ""), (Domestic, 3), (Foreign, 3)],
                                     ids=["domestic, cumqty empty", "domestic", "foreign"])


class Day:
    """One engine; each report the server sends carries its own number."""

    def __init__(self, side):
        self.side, self.engine, self.numbered = side, side.engine(), 0

    def _number(self, report, **kw):
        self.numbered += 1
        kw.setdefault("tradeseq", str(self.numbered))
        return kw

    def send(self, orderno, qty, prefix="ABCDE"):
        return Sent(self.side, self.engine, orderno, qty, prefix)

    def elsewhere(self, orderno, qty):
        """An order placed by another program: its numbers are not ours."""
        o = Sent(self.side, self.side.engine(), orderno, qty, "ZZZZZ")
        o.record = None
        return o

    def ack(self, o, **kw):
        if o.record is None and self.side is Domestic:
            kw.setdefault("oriseq", "")
        return deliver(self.engine, self.side.ack(o, **self._number(None, **kw)))

    def fill(self, o, qty, cum, left, execid, **kw):
        return deliver(self.engine, self.side.fill(o, qty, cum, execid, leavesqty=left, **self._number(None, **kw)))

    def answer(self, o, kind, before, left, filled, rseq="", **kw):
        return deliver(self.engine, self.side.answer(o, kind, before, left, filled, rseq, **self._number(None, **kw)))

    def request(self, o, kind, value=0, account=(ACCOUNT, BROKER)):
        packet = self.side.packet()
        packet.exectype, packet.orderno, packet.ordercondition = kind, o.orderno, "R"
        packet.orderqty = value if kind == "5" else 0
        packet.price = value if kind == "m" else 100
        packet.investoracno, packet.brokerid = account
        return self.engine.order_send(packet)[0]

    def failed(self, o, kind, value=0, account=(ACCOUNT, BROKER)):
        """The script's request whose write fails (the trading service's
        road); its sequence number."""
        return failed_write(self.side, self.engine, o, kind, value, account)


class BrokenLine:
    """Stands in for the trading service around an engine, connected (as
    far as it knows) on a socket whose writes fail: the service's own
    `replace_order` runs on it, so a request whose write fails takes the
    service's own road."""

    logger = None
    on_error = None
    _enabled = True

    class Socket:
        def sendall(self, data):
            raise OSError("Broken pipe")

    def __init__(self, engine, account=(ACCOUNT, BROKER)):
        self._replylogic = engine
        self._usersettings = SimpleNamespace(
            accounts={account[0]: SimpleNamespace(alloworder=True, company=account[1])}, userid="T", checkmode="0")
        self._limmiter = SimpleNamespace(check_count_by_minute=lambda: True)
        self._gavrel = SimpleNamespace(connected=True, socket=self.Socket())


def failed_write(side, engine, o, kind, value=0, account=(ACCOUNT, BROKER)):
    """The script's cancel, reduction or change of `o` through the trading
    service, whose write fails; the sequence number it was given."""
    if side is Domestic:
        from korvane.trade.morpex import Morpex as service
        from korvane.trade.ulvada import DReplaceObject as request
    else:
        from korvane.trade.nuvart import Nuvart as service
        from korvane.trade.yorvix import FReplaceObject as request
    fields = dict(replacetype=kind, orderno=o.orderno, actno=account[0], note="")
    if kind == "5":
        fields["orderqty"] = str(value)
    if kind == "m":
        fields.update(price=str(value), ordertype="L", ordercondition="R")
    resp = service.replace_order(BrokenLine(engine, account), request(**fields))
    assert not resp.issend and resp.errorcode == "MSG016" and resp.errormsg.endswith("Broken pipe"), vars(resp)
    return engine._beginseq + f"{engine._order_current_serial:04d}"


def failed_new_order(side, engine, account=(ACCOUNT, BROKER)):
    """A new order of 5 through the trading service, whose write fails."""
    if side is Domestic:
        from korvane.trade.morpex import Morpex as service
        from rigs.trading import new_order as request
    else:
        from korvane.trade.nuvart import Nuvart as service
        from rigs.trading import new_foreign_order as request
    resp = service.order(BrokenLine(engine, account), request(actno=account[0], orderqty="5"))
    assert not resp.issend and resp.errorcode == "MSG016" and resp.errormsg.endswith("Broken pipe"), vars(resp)
    return engine._beginseq + f"{engine._order_current_serial:04d}"


def quantities(record):
    return record.orderqty, record.matchqty, record.nomatchqty, record.delqty


# ---------------------------------------------------------------- the server's own code

@pytest.mark.parametrize("ordered", [3, ""], ids=["with its quantity", "quantities empty"])
def test_a_fill_under_the_server_s_own_code_moves_the_quantities(ordered):
    day = Day(Domestic)
    o = day.send("A1", 3)
    day.ack(o)
    day.answer(o, "8", 0, 0, 0, statuscode="9948", orderstatus="處理中", orderqty=ordered)
    day.fill(o, 1, 1, 2, "X1")
    assert picture(o.record)[:6] == ("9948", "處理中", 3, 1, 2, 0)


@pytest.mark.parametrize("side", SIDES, ids=IDS)
def test_an_error_report_s_own_pair_stays_as_the_server_gave_it(side):
    day = Day(side)
    o = day.send("A1", 10)
    day.ack(o)
    day.answer(o, "8", 0, 0, 0, statuscode="0002", orderstatus="刪單成功", orderqty=10)
    assert picture(o.record)[:6] == ("0002", "刪單成功", 10, 0, 10, 0)


# ---------------------------------------------------------------- a fill that never comes

@pytest.mark.parametrize("side", SIDES, ids=IDS)
@pytest.mark.parametrize("late", [False, True], ids=["lost", "late"])
def test_a_lost_fill_is_counted_once(side, late):
    # At the server: a fill of 1 (its report lost), a reduction of 2 made
    # elsewhere, a fill of 3.
    day = Day(side)
    o = day.send("A1", 10)
    day.ack(o)
    day.answer(o, "5", 9, 7, 1)
    assert_sound(o.record)
    day.fill(o, 3, 4, 4, "X2")
    assert quantities(o.record) == (10, 4, 4, 2)
    if late:
        day.fill(o, 1, 1, 9, "X1")
    assert picture(o.record)[:6] == ("0003", "部份成交", 10, 4, 4, 2)


@pytest.mark.parametrize("side", SIDES, ids=IDS)
def test_a_lost_fill_on_an_order_placed_elsewhere_then_the_script_s_change(side):
    day = Day(side)
    o = day.elsewhere("B1", 20)
    o.record = day.ack(o)
    # Lost: a fill of 15.  Then a reduction 5 -> 3 made elsewhere, a fill of 1.
    day.answer(o, "5", 5, 3, 15)
    assert_sound(o.record)
    day.fill(o, 1, 16, 2, "X2")
    assert quantities(o.record) == (20, 16, 2, 2)
    rseq = day.request(o, "m", 105)
    day.answer(o, "m", 2, 2, 16, rseq, price="105")
    assert picture(o.record)[:6] == ("0006", "改價成功", 20, 16, 2, 2)
    assert_sound(o.record)


# ---------------------------------------------------------------- prices that come back

@pytest.mark.parametrize("side", SIDES, ids=IDS)
def test_changes_made_elsewhere_back_to_an_earlier_price(side):
    day = Day(side)
    o = day.send("A1", 10)
    day.ack(o)
    for price in ("101", "102", "101"):
        day.answer(o, "m", 10, 10, 0, price=price)
        assert float(o.record.price) == float(price)
    assert picture(o.record)[:6] == ("0006", "改價成功", 10, 0, 10, 0)


@pytest.mark.parametrize("named", [True, False], ids=["named", "oriseq empty"])
def test_the_script_s_changes_back_to_an_earlier_price_are_each_acknowledged(named):
    day = Day(Domestic)
    o = day.send("A1", 10)
    day.ack(o)
    for price in (101, 102, 101):
        rseq = day.request(o, "m", price)
        assert o.record.orderstatus == "改價中"
        day.answer(o, "m", 10, 10, 0, rseq if named else "", price=str(price))
        assert picture(o.record)[:2] == ("0006", "改價成功")
        assert float(o.record.price) == price


@pytest.mark.parametrize("side", SIDES, ids=IDS)
def test_a_report_sent_again_is_still_a_repeat(side):
    day = Day(side)
    o = day.send("A1", 10)
    day.ack(o)
    report = side.answer(o, "5", 10, 8, 0, "", tradeseq="77")
    deliver(day.engine, report)
    deliver(day.engine, side.answer(o, "5", 10, 8, 0, "", tradeseq="77"))
    assert quantities(o.record) == (10, 0, 8, 2)
    # Without the server's number, the same fields throughout tell a repeat.
    bare = side.answer(o, "5", 8, 6, 0, "", tradeseq="")
    deliver(day.engine, bare)
    deliver(day.engine, side.answer(o, "5", 8, 6, 0, "", tradeseq=""))
    assert quantities(o.record) == (10, 0, 6, 4)


# ---------------------------------------------------------------- the script's order and a reload

@pytest.mark.parametrize("side", SIDES, ids=IDS)
def test_the_script_s_order_and_a_reload_s_row_are_one_record(side):
    day = Day(side)
    o = day.send("M1", 10)
    # The reload lists M1 before any report of it came.
    row = type(o.record)(orderno="M1", investoracno=ACCOUNT, brokerid=BROKER, orderqty=10, matchqty=2,
                         nomatchqty=8, delqty=0, statuscode="0003", orderstatus="部份成交", rawstatus="2",
                         networkid="NM1", price=100.0)
    day.engine._ordernoData = {"M1": row}
    day.engine._NetWorkidData = {"NM1": row}
    got, _ = day.fill(o, 2, 2, 8, "X1")
    assert got is o.record
    assert day.engine._ordernoData["M1"] is o.record
    rseq = day.request(o, "4")
    assert o.record.orderstatus == "取消中"
    assert day.answer(o, "4", 8, 0, 2, rseq) is o.record
    assert day.ack(o) is o.record
    assert picture(o.record)[:6] == ("0002", "刪單成功", 10, 2, 0, 8)
    assert day.engine._ordernoData["M1"] is o.record and day.engine._NetWorkidData["NM1"] is o.record


@pytest.mark.parametrize("side", SIDES, ids=IDS)
def test_a_reload_s_row_touched_before_the_script_s_order_learnt_its_number(side):
    # The row takes a cancellation made elsewhere of 3 lots; then the
    # script's order hears its first fill: one record with both.
    day = Day(side)
    o = day.send("M1", 10)
    row = type(o.record)(orderno="M1", investoracno=ACCOUNT, brokerid=BROKER, orderqty=10, matchqty=0,
                         nomatchqty=10, delqty=0, statuscode="0000", orderstatus="委託成功", rawstatus="2",
                         networkid="NM1", price=100.0)
    day.engine._ordernoData = {"M1": row}
    day.answer(o, "5", 10, 7, 0)
    got, _ = day.fill(o, 2, 2, 5, "X1")
    assert got is o.record and day.engine._ordernoData["M1"] is o.record
    assert quantities(o.record) == (10, 2, 5, 3)
    assert_sound(o.record)


# ---------------------------------------------------------------- two accounts, one order number

@pytest.mark.parametrize("side", SIDES, ids=IDS)
@pytest.mark.parametrize("other", [(OTHER_ACCOUNT, OTHER_BROKER), (ACCOUNT, OTHER_BROKER)],
                         ids=["another account", "the same account at another broker"])
def test_two_accounts_orders_with_one_order_number(side, other):
    day = Day(side)
    mine = day.send("B7", 10)
    day.ack(mine)
    theirs = day.elsewhere("B7", 4)
    acct = dict(investoracno=other[0], brokerid=other[1])
    theirs.record = day.ack(theirs, **acct)
    assert theirs.record is not mine.record
    assert day.answer(theirs, "4", 4, 0, 0, **acct) is theirs.record
    assert picture(theirs.record)[:6] == ("0002", "刪單成功", 4, 0, 0, 4)
    assert picture(mine.record)[:6] == ("0000", "委託成功", 10, 0, 10, 0)
    # The table by order number keeps its key for the script's own order.
    assert day.engine._ordernoData["B7"] is mine.record

    # A fill of each reaches its own.
    got, _ = day.fill(mine, 1, 1, 9, "X1")
    assert got is mine.record and theirs.record.matchqty == 0


@pytest.mark.parametrize("side", SIDES, ids=IDS)
def test_a_request_marks_only_the_order_of_its_own_account(side):
    day = Day(side)
    mine = day.send("B7", 10)
    day.ack(mine)
    theirs = day.elsewhere("B7", 4)
    acct = dict(investoracno=OTHER_ACCOUNT, brokerid=OTHER_BROKER)
    theirs.record = day.ack(theirs, **acct)
    rseq = day.request(theirs, "4", account=(OTHER_ACCOUNT, OTHER_BROKER))
    assert theirs.record.orderstatus == "取消中"
    assert mine.record.orderstatus == "委託成功"
    assert day.answer(theirs, "4", 4, 0, 0, rseq, **acct) is theirs.record
    assert picture(theirs.record)[:6] == ("0002", "刪單成功", 4, 0, 0, 4)
    assert picture(mine.record)[:6] == ("0000", "委託成功", 10, 0, 10, 0)


# ---------------------------------------------------------------- reports that cannot be

BIG = 10 ** 23


def corrupt(side, o, what):
    """A report of `o` whose quantities cannot be, and the field to blame."""
    replies, matches = (R300, R301) if side is Domestic else (R310, R311)
    reply_cls, match_cls = (side.engine.Response300, side.engine.Response301) if side is Domestic else \
        (side.engine.Response310, side.engine.Response311)
    base = dict(orderno=o.orderno, investoracno=ACCOUNT, brokerid=BROKER, orderqty=o.qty, ordercondition="R",
                networkid="N" + o.orderno)
    seq = o.seq.ljust(10)
    fill = dict(base, exectype="1", execid="XB", matchprice="100")
    del fill["orderqty"], fill["ordercondition"]
    table = {
        "fill beyond 64 bits": ("match", dict(fill, matchqty=1, cumqty=BIG, leavesqty=9), "cumqty"),
        "fill of a negative quantity": ("match", dict(fill, matchqty=-5, cumqty=0, leavesqty=10), "matchqty"),
        "fill above the ordered quantity": ("match", dict(fill, matchqty=1, cumqty=11, leavesqty=0), "cumqty"),
        "fill below its own quantity": ("match", dict(fill, matchqty=3, cumqty=2, leavesqty=8), "cumqty"),
        "negative working left": ("reply", dict(base, exectype="4", befsqty=10, leavesqty=-3, cumqty=0), "leavesqty"),
        "negative quantity before": ("reply", dict(base, exectype="5", befsqty=-8, leavesqty=0, cumqty=0),
                                     "befsqty"),
        "reduction leaving more than before": ("reply", dict(base, exectype="5", befsqty=4, leavesqty=6, cumqty=0),
                                               "leavesqty"),
        "change leaving -1": ("reply", dict(base, exectype="m", befsqty=10, leavesqty=-1, cumqty=0, price="101"),
                              "leavesqty"),
        "a report of another kind leaving -2": ("reply", dict(base, exectype="1", befsqty=0, leavesqty=-2, cumqty=0),
                                                 "leavesqty"),
        "a new-order report with every quantity empty": ("reply", dict(base, exectype="0", orderqty="", befsqty="",
                                                                     leavesqty="", cumqty=""), "orderqty"),
        "a cancellation that found more than was ordered": ("reply", dict(base, exectype="4", befsqty=11,
                                                                          leavesqty=0, cumqty=0), "befsqty"),
        "a change leaving more than was ordered": ("reply", dict(base, exectype="m", befsqty=10, leavesqty=12,
                                                                 cumqty=0, price="101"), "leavesqty"),
        "a fill leaving more than was ordered": ("match", dict(fill, matchqty=1, cumqty=1, leavesqty=11),
                                                 "leavesqty"),
    }
    kind, values, field = table[what]
    if side is Domestic and kind == "reply":
        values.pop("cumqty")
        values["oriseq"] = ""
    if side is Foreign and kind == "reply" and "befsqty" not in R310:
        values.pop("befsqty")
    if kind == "reply":
        return ("reply", reply_cls(fields(replies, **values)), seq), field
    return ("match", match_cls(fields(matches, **values)), seq), field


LIES = ["fill beyond 64 bits", "fill of a negative quantity", "fill above the ordered quantity",
        "fill below its own quantity", "negative working left", "negative quantity before",
        "reduction leaving more than before", "change leaving -1", "a report of another kind leaving -2",
        "a new-order report with every quantity empty", "a cancellation that found more than was ordered",
        "a change leaving more than was ordered", "a fill leaving more than was ordered"]


@pytest.mark.parametrize("side", SIDES, ids=IDS)
@pytest.mark.parametrize("what", LIES)
def test_a_report_with_an_impossible_quantity_is_refused_whole(side, what):
    day = Day(side)
    o = day.send("A1", 10)
    day.ack(o)
    before = picture(o.record)
    report, field = corrupt(side, o, what)
    with pytest.raises(ValueError) as caught:
        deliver(day.engine, report)
    assert "A1" in str(caught.value) and field in str(caught.value)
    assert picture(o.record) == before
    # A good report after it applies as usual, a fill under the same
    # execution id included.
    got, _ = day.fill(o, 2, 2, 8, "XB")
    assert got is o.record and picture(o.record)[:6] == ("0003", "部份成交", 10, 2, 8, 0)
    agrees_with_itself(o.record)


@pytest.mark.parametrize("side", SIDES, ids=IDS)
def test_a_change_made_elsewhere_at_the_price_of_the_script_s_change_on_its_way(side):
    # At the server: a change to 102 made elsewhere, a fill, then the
    # script's own change to 102, whose answer names it.
    day = Day(side)
    o = day.send("A1", 2)
    day.ack(o)
    rseq = day.request(o, "m", 102)
    day.answer(o, "m", 2, 2, 0, price="102")
    day.fill(o, 1, 1, 1, "X1")
    day.answer(o, "m", 1, 1, 1, rseq, price="102")
    assert picture(o.record)[:6] == ("0006", "改價成功", 2, 1, 1, 0)


@pytest.mark.parametrize("side", SIDES, ids=IDS)
def test_an_order_first_heard_of_in_fills_works_what_they_leave(side):
    day = Day(side)
    o = day.elsewhere("A1", 3)
    record, _ = day.fill(o, 1, 2, 1, "X2")
    got, _ = day.fill(o, 1, 1, 2, "X1")
    assert got is record
    assert picture(record)[:6] == ("0003", "部份成交", 0, 2, 1, 0)
    agrees_with_itself(record)


@pytest.mark.parametrize("side", SIDES, ids=IDS)
def test_a_refused_report_names_an_order_number_of_any_code_points(side):
    replies = R300 if side is Domestic else R310
    cls = side.engine.Response300 if side is Domestic else side.engine.Response310
    report = cls(fields(replies, exectype="4", orderno="A\udc80", orderqty=5, befsqty=1, leavesqty=-1))
    with pytest.raises(ValueError, match="leavesqty -1 is below 0"):
        side.engine().parse_reply(report, "")
