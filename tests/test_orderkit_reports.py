"""Report records and report application, domestic and foreign.

Each scenario is a short script of what the order entry sends and what the
server reports, with the tracked order's state written out by hand from the
order rules.
"""

import datetime

import pytest

from korvane.core.common import Common
from korvane.trade.brisen import Brisen
from korvane.trade.ostrim import Ostrim

R300 = ["tradeseq", "networkid", "orinetworkid", "exectype", "ordertime", "orderno", "productkind", "brokerid",
        "investoracno", "subact", "productid", "bs", "ordertype", "price", "orderqty", "ordercondition",
        "opencloseflag", "befsqty", "leavesqty", "statuscode", "orderstatus", "ordernoserialno",
        "orderreplyserialno", "ae", "odrsrc", "odrmedia", "order_src", "flowgroup", "tradedate", "acccountdate",
        "note", "op", "aeflag", "loginid", "sourcecode", "oriseq"]
R301 = ["tradeseq", "networkid", "orinetworkid", "exectype", "matchtime", "orderno", "productkind", "brokerid",
        "investoracno", "subact", "productid", "bs", "matchprice", "matchqty", "opencloseflag", "befsqty",
        "leavesqty", "cumqty", "execid", "ae", "productid1", "bs1", "matchprice1", "matchqty1", "productid2", "bs2",
        "matchprice2", "matchqty2", "cuttype", "flowgroup", "tradedate", "accountdate"]
LEGS = ["exchange", "symbol", "maturitymonthyear", "putorcall", "strikeprice", "side1", "symbol2",
        "maturitymonthyear2", "putorcall2", "strikeprice2", "side2"]
R310 = ["tradeseq", "networkid", "exectype", "ordertime", "orderno", "productkind", "brokerid", "investoracno",
        "subact"] + LEGS + ["bs", "ordertype", "price", "stopprice", "orderqty", "ordercondition", "opencloseflag",
                            "befsqty", "leavesqty", "cumqty", "statuscode", "orderstatus", "ae", "odrsrc",
                            "odrmedia", "order_src", "tradedate", "pricebase", "note", "op", "aeflag", "loginid"]
R311 = ["tradeseq", "networkid", "exectype", "matchtime", "orderno", "productkind", "brokerid", "investoracno",
        "subact"] + LEGS + ["bs", "opencloseflag", "matchprice", "matchqty", "befsqty", "leavesqty", "cumqty", "ae",
                            "exectranstype", "execid", "ordexecid", "tradedate", "pricebase"]
FLOATS = {"price", "stopprice", "matchprice", "matchprice1", "matchprice2"}
NUMBERS = {"orderqty", "befsqty", "leavesqty", "cumqty", "matchqty", "matchqty1", "matchqty2", "pricebase"}


def fields(table, **values):
    return [str(values.get(name, "")) for name in table]


def stamp_now():
    return datetime.datetime.now().strftime("%Y-%m-%d %H:%M:%S")


# ---------------------------------------------------------------- report records

RECORDS = [
    (Brisen.Response300, R300, "回報資料"),
    (Brisen.Response301, R301, "成回"),
    (Ostrim.Response310, R310, "回報資料"),
    (Ostrim.Response311, R311, "成回"),
]


@pytest.mark.parametrize("cls,table,doc", RECORDS, ids=[r[0].__qualname__ for r in RECORDS])
def test_report_record(cls, table, doc):
    assert cls.__doc__ == doc and cls.__bases__ == (object,)
    assert "." in cls.__qualname__
    raw = [f" {i} " if name not in FLOATS | NUMBERS else f"{i}.0" if name in FLOATS else str(i)
           for i, name in enumerate(table)]
    rec = cls(raw + ["extra", "more"])
    for i, name in enumerate(table):
        value = getattr(rec, name)
        if name in FLOATS:
            assert value == float(i) and type(value) is float
        elif name in NUMBERS:
            assert value == i and type(value) is int
        elif name == "oriseq":
            assert value == str(i)
        else:
            assert value == raw[i]
    assert cls(data=raw).__dict__ == cls(raw).__dict__
    # No comparison or text form of its own.
    assert cls(raw) != cls(raw) and cls.__repr__ is object.__repr__
    with pytest.raises(IndexError):
        cls(raw[:-1])
    for bad in (tuple(raw), None, type("L", (list,), {})(raw)):
        with pytest.raises(TypeError, match="Argument 'data' has incorrect type"):
            cls(bad)
    with pytest.raises(ValueError):
        cls(["x" if n in NUMBERS else "" for n in table])


def test_report_record_reads_common_as_it_is_now(monkeypatch):
    seen = []
    monkeypatch.setattr(Common, "parse_number", staticmethod(lambda v: seen.append(v) or 7))
    rec = Brisen.Response300(fields(R300, orderqty="1", befsqty="2", leavesqty="3"))
    assert (rec.orderqty, rec.befsqty, rec.leavesqty) == (7, 7, 7) and seen == ["1", "2", "3"]


def test_oriseq_is_stripped_and_other_fields_kept():
    rec = Brisen.Response300(fields(R300, oriseq="12        ", tradeseq=" 7 "))
    assert rec.oriseq == "12" and rec.tradeseq == " 7 "


# ---------------------------------------------------------------- domestic

def r300(**kw):
    return Brisen.Response300(fields(R300, **kw))


def r301(**kw):
    return Brisen.Response301(fields(R301, **kw))


def state(order):
    return (order.statuscode, order.rawstatus, order.orderqty, order.matchqty, order.nomatchqty, order.delqty)


@pytest.fixture
def dom():
    """An engine with one new order sent: 10 lots, condition R, ABCDE0001."""
    engine = Brisen()
    engine.set_beginseq("ABCDE")
    packet = Brisen.Send200()
    packet.exectype, packet.orderqty, packet.ordercondition, packet.price = "0", 10, "R", 21730
    seq = engine.order_send(packet)[0]
    return engine, engine._SeqData[seq]


def confirm(engine, cond="R"):
    return engine.parse_reply(r300(exectype="0", orderno="A1", orinetworkid="N1", orderqty=10, leavesqty=10,
                                   befsqty=0, ordercondition=cond, oriseq="ABCDE0001 "), "ABCDE0001 ")


def cancel_request(engine, exectype="4"):
    packet = Brisen.Send200()
    packet.exectype, packet.orderno = exectype, "A1"
    return engine.order_send(packet)[0]


def fill(engine, qty, leaves, cum, execid, seq="", exectype="1"):
    return engine.parse_match(r301(exectype=exectype, orderno="A1", matchqty=qty, leavesqty=leaves, cumqty=cum,
                                   execid=execid, matchprice="21731", networkid="N1"), seq)


def test_new_order_confirmed(dom):
    engine, order = dom
    assert state(order)[:2] == ("STAR", "1")
    assert confirm(engine) is order
    assert state(order) == ("0000", "12", 10, 0, 10, 0) and order.orderstatus == "委託成功"
    assert engine._ordernoData == {"A1": order} and engine._NetWorkidData == {"N1": order}
    assert order.orderno == "A1" and order.mdate[:16] == stamp_now()[:16]


# Scenarios: steps after the sent new order, and the order's state at the end
# (statuscode, rawstatus, orderqty, matchqty, nomatchqty, delqty).
def s_cancel(engine):
    confirm(engine)
    cancel_request(engine)
    assert state(engine._ordernoData["A1"])[:2] == ("0002", "1")
    engine.parse_reply(r300(exectype="4", orderno="A1", orderqty=10, befsqty=10, leavesqty=0, ordercondition="R",
                            oriseq="ABCDE0002"), "ABCDE0002 ")


def s_fill_before_confirmation(engine):
    pair = fill(engine, 3, 7, 3, "X1", seq="ABCDE0001 ")
    assert state(pair[0]) == ("0003", "14e", 10, 3, 7, 0)
    assert pair[1].matchseq == "X1" and pair[1].matchqty == 3
    r = r300(exectype="0", orderno="A1", orderqty=10, leavesqty=10, ordercondition="R", oriseq="ABCDE0001")
    engine.parse_reply(r, "ABCDE0001 ")


def fill_between_cancel_and_confirmation(cond):
    def run(engine):
        confirm(engine, cond)
        cancel_request(engine)
        fill(engine, 4, 6, 4, "X2")
        assert state(engine._ordernoData["A1"])[:2] == ("0003", "14e")
        engine.parse_reply(r300(exectype="4", orderno="A1", orderqty=10, befsqty=6, leavesqty=0,
                                ordercondition=cond, oriseq="ABCDE0002"), "")
    return run


def s_reduce_beyond_working(engine):
    confirm(engine)
    fill(engine, 8, 2, 8, "X3")
    engine.parse_reply(r300(exectype="5", orderno="A1", orderqty=10, befsqty=10, leavesqty=5, ordercondition="R"), "")


def s_reduce_to_nothing(engine):
    confirm(engine)
    engine.parse_reply(r300(exectype="5", orderno="A1", orderqty=10, befsqty=10, leavesqty=0, ordercondition="R"), "")


def s_reduce_part(engine):
    confirm(engine)
    engine.parse_reply(r300(exectype="5", orderno="A1", orderqty=10, befsqty=10, leavesqty=4, ordercondition="R"), "")


def s_change_all_filled(engine):
    confirm(engine)
    fill(engine, 10, 0, 10, "X4", exectype="2")
    cancel_request(engine, "m")
    engine.parse_reply(r300(exectype="m", orderno="A1", orderqty=10, leavesqty=0, ordercondition="R"), "")


def s_change_rule_b(cond):
    def run(engine):
        confirm(engine)
        cancel_request(engine, "m")
        fill(engine, 4, 6, 4, "X5")
        engine.parse_reply(r300(exectype="m", orderno="A1", orderqty=10, leavesqty=6, ordercondition=cond), "")
    return run


def s_new_ioc_after_fill(engine):
    fill(engine, 4, 0, 4, "X6", seq="ABCDE0001")
    engine.parse_reply(r300(exectype="0", orderno="A1", orderqty=10, leavesqty=0, ordercondition="I",
                            oriseq="ABCDE0001"), "")


def s_9948(engine):
    confirm(engine)
    engine.parse_reply(r300(exectype="8", orderno="A1", statuscode="9948", orderstatus="主機處理中",
                            orderqty=10), "")
    engine.parse_reply(r300(exectype="0", orderno="A1", orderqty=10, leavesqty=9, ordercondition="R"), "")
    fill(engine, 2, 7, 2, "X7")


def s_error_report(engine):
    confirm(engine)
    engine.parse_reply(r300(exectype="8", orderno="A1", statuscode="0099", orderstatus="錯誤",
                            orderqty=10), "")


SCENARIOS = [
    ("cancel", s_cancel, ("0002", "13E", 10, 0, 0, 10)),
    ("fill before confirmation", s_fill_before_confirmation, ("0003", "14e2", 10, 3, 7, 0)),
    # The fill was made before the cancellation (it arrived before its
    # acknowledgement, which shows it filled): the cancellation is the
    # order's last step, whatever its condition.
    ("fill between cancel and confirmation R", fill_between_cancel_and_confirmation("R"),
     ("0002", "14e3E", 10, 4, 0, 6)),
    ("fill between cancel and confirmation I", fill_between_cancel_and_confirmation("I"),
     ("0002", "14e3E", 10, 4, 0, 6)),
    ("reduce beyond what works", s_reduce_beyond_working, ("0001", "1243", 10, 8, 2, 0)),
    ("reduce to nothing", s_reduce_to_nothing, ("0002", "123", 10, 0, 0, 10)),
    ("reduce part", s_reduce_part, ("0001", "123", 10, 0, 4, 6)),
    ("change with all filled", s_change_all_filled, ("0004", "13E", 10, 10, 0, 0)),
    ("change rule B R", s_change_rule_b("R"), ("0006", "14e3E", 10, 4, 6, 0)),
    # The change's report leaves 6 working: the fill of 4 came before it at
    # the server, so the change is the order's last step (rule set A).
    ("change rule B F", s_change_rule_b("F"), ("0006", "14e3E", 10, 4, 6, 0)),
    # The rest of an immediate-or-cancel order that its confirmation marks
    # cancelled works no more.
    ("IOC confirmed after a fill", s_new_ioc_after_fill, ("0002", "14e2", 10, 4, 0, 6)),
    ("9948 holds status and history", s_9948, ("9948", "124", 10, 2, 7, 1)),
    ("error report", s_error_report, ("0099", "125", 10, 0, 10, 0)),
]


@pytest.mark.parametrize("label,steps,expected", SCENARIOS, ids=[s[0] for s in SCENARIOS])
def test_domestic_scenarios(dom, label, steps, expected):
    engine, order = dom
    steps(engine)
    assert state(order) == expected


def test_duplicate_fill_changes_nothing(dom):
    engine, order = dom
    confirm(engine)
    fill(engine, 2, 8, 2, "X1")
    before = dict(vars(order))
    order.mdate = "then"
    assert fill(engine, 2, 8, 2, "X1") is None
    assert order.mdate == "then" and {**before, "mdate": "then"} == vars(order)


def test_fill_for_an_untracked_order():
    engine = Brisen()
    order, match = engine.parse_match(r301(exectype="1", orderno="B1", networkid="NB", matchprice="99.5",
                                           matchqty=2, leavesqty=3, cumqty=2, execid="E1", matchprice1="1.5",
                                           matchprice2="2.5", brokerid="F1"), "Q0003  ")
    assert state(order) == ("", "4E", 0, 2, 3, 0) and order.orderstatus == ""
    assert order.price == 99.5 and order.seq == "Q0003  " and order.networkid == "NB"
    assert engine._SeqData == {"Q0003": order} and engine._NetWorkidData == {"NB": order}
    assert engine._ordernoData == {"B1": order} and engine._matchData == {"E1": match}
    assert (match.matchpricefoot1, match.matchpricefoot2, match.brokerid) == (1.5, 2.5, "F1")
    assert match.mdate[:16] == stamp_now()[:16]
    # The next report of that order finds it.
    assert engine.parse_reply(r300(exectype="0", orderno="B1", orderqty=5, leavesqty=3), "") is order


@pytest.mark.parametrize("exectype,expected", [
    # Of 5 ordered, 3 work: what is neither filled nor working was removed
    # (or filled, which a later fill shows).
    ("0", ("0000", "2", 5, 0, 3, 2)),
    ("4", ("0001", "3E", 5, 0, 3, 2)),   # 3 still work: reduced, not cancelled
    ("5", ("0001", "3E", 5, 0, 3, 2)),
    # A change removes nothing: the 5 it carries is not the order's own, and
    # the 2 no report explains are neither removed nor ordered.
    ("m", ("0006", "3E", 3, 0, 3, 0)),
    ("8", ("0077", "", 5, 0, 0, 0)),
    ("x", ("", "", 5, 0, 3, 0)),
])
def test_order_report_for_an_untracked_order(exectype, expected):
    engine = Brisen()
    order = engine.parse_reply(r300(exectype=exectype, orderno="C1", orinetworkid="NC", orderqty=5, befsqty=5,
                                    leavesqty=3, statuscode="0077", opencloseflag=" Y ", productid="TXFL4",
                                    oriseq=""), " ABCDE0009 ")
    assert state(order) == expected
    assert order.seq == " ABCDE0009 " and order.opencloseflag == "Y" and order.productid == "TXFL4"
    assert engine._SeqData == {"ABCDE0009": order} and engine._ordernoData == {"C1": order}
    assert engine._NetWorkidData == {"NC": order}


def test_refusals(dom):
    engine, order = dom
    assert engine.parse_error("0000001", "x", "") is None
    assert engine.parse_error("0000001", "x", "ABCDE0077") is None
    assert engine.parse_error("0000012", "價格錯誤", "ABCDE0001") is order
    assert (order.statuscode, order.orderstatus, order.rawstatus) == ("9999", "中台回覆錯誤:0000012 價格錯誤", "1")
    confirm(engine)
    order.statuscode = "9948"
    seq = cancel_request(engine)
    order.statuscode = "9948"
    assert engine.parse_error("E", "", seq) is order and order.statuscode == "9999"
    with pytest.raises(TypeError):
        engine.parse_error(7, "x", seq)


def test_reports_use_the_tables_as_they_are_now(dom):
    engine, order = dom
    engine._ordernoData = {}
    engine._NetWorkidData = {}
    confirm(engine)
    assert engine._ordernoData == {"A1": order}


def test_fill_on_an_order_number_used_again_after_a_reconnect(dom):
    engine, first = dom
    confirm(engine)
    engine._order_current_serial = 0   # the serial set back by hand: the number is given out again
    packet = Brisen.Send200()
    packet.exectype, packet.orderqty = "0", 4
    assert engine.order_send(packet)[0] == "ABCDE0001"
    second = engine._SeqData["ABCDE0001"]
    engine.parse_reply(r300(exectype="0", orderno="B2", orderqty=4, leavesqty=4, oriseq="ABCDE0001"), "")
    # A late fill of the first order, under its old number.
    got, _ = fill(engine, 1, 9, 1, "Z1", seq="ABCDE0001")
    assert got is first and first.matchqty == 1 and second.matchqty == 0
    # And an order report of it.
    got = engine.parse_reply(r300(exectype="4", orderno="A1", orderqty=10, befsqty=9, leavesqty=0,
                                  oriseq="ABCDE0001"), "")
    assert got is first and second.statuscode == "0000"


def test_fills_without_execution_id_are_each_applied(dom):
    engine, order = dom
    confirm(engine)
    fill(engine, 1, 9, 1, "")
    fill(engine, 1, 8, 2, "")
    assert order.matchqty == 2 and engine._matchData == {}


def test_fill_is_seen_only_once_applied(dom):
    engine, order = dom
    confirm(engine)
    order.matchqty = None   # an order the fill cannot be added to
    with pytest.raises(TypeError):
        fill(engine, 3, 7, 3, "X9")
    assert engine._matchData == {}
    order.matchqty = 0
    got = fill(engine, 3, 7, 3, "X9")
    assert got[0] is order and order.matchqty == 3 and engine._matchData == {"X9": got[1]}


# ---------------------------------------------------------------- foreign

def r310(**kw):
    return Ostrim.Response310(fields(R310, **kw))


def r311(**kw):
    return Ostrim.Response311(fields(R311, **kw))


@pytest.fixture
def fx():
    """A foreign engine with one tracked order: 10 lots, A1, 10 working."""
    engine = Ostrim()
    order = engine.parse_reply(r310(exectype="0", orderno="A1", networkid="N1", orderqty=10, leavesqty=10), "")
    return engine, order


def test_foreign_first_report_creates_and_files():
    engine = Ostrim()
    order = engine.parse_reply(r310(exectype="0", orderno="A1", networkid="N1", orderqty=5, leavesqty=5,
                                    symbol="CL", price="61.5", pricebase="2"), "ABCDE0001 ")
    assert state(order) == ("0000", "2", 5, 0, 5, 0) and order.orderstatus == "委託成功"
    assert order.seq == "ABCDE0001 " and order.price == 61.5 and order.pricebase == 2 and order.symbol == "CL"
    assert engine._SeqData == {"ABCDE0001": order} and engine._NetWorkidData == {"N1": order}
    assert engine._ordernoData == {"A1": order}
    again = engine.parse_reply(r310(exectype="0", orderno="A1", orderqty=5, leavesqty=5), "")
    assert again is order and order.rawstatus == "22"


def test_foreign_blank_keys_are_not_filed():
    engine = Ostrim()
    order = engine.parse_reply(r310(exectype="0", orderno="", orderqty=1, leavesqty=1), "   ")
    assert engine._SeqData == {} and engine._NetWorkidData == {} and engine._ordernoData == {"": order}
    assert engine.parse_reply(r310(exectype="4", orderno="", orderqty=1, leavesqty=0, cumqty=0), "") is order


FOREIGN = [
    # (label, report, expected (statuscode, rawstatus, orderqty, matchqty, nomatchqty, delqty))
    ("cancel after fills", dict(exectype="4", leavesqty=0, cumqty=4), ("0002", "22", 10, 4, 0, 6)),
    ("repeated new report moves nothing", dict(exectype="0", leavesqty=10, cumqty=0), ("0000", "22", 10, 0, 10, 0)),
    ("reduce only lowers", dict(exectype="5", befsqty=10, leavesqty=10, cumqty=0), ("0001", "22", 10, 0, 10, 0)),
    ("change", dict(exectype="m", leavesqty=10, cumqty=0), ("0006", "22", 10, 0, 10, 0)),
    ("error keeps quantities", dict(exectype="8", leavesqty=0, cumqty=9, statuscode="0099", orderstatus="錯"),
     ("0099", "22", 10, 0, 10, 0)),
    ("other kind keeps status", dict(exectype="x", leavesqty=3, cumqty=3), ("0000", "22", 10, 3, 3, 4)),
]


@pytest.mark.parametrize("label,report,expected", FOREIGN, ids=[f[0] for f in FOREIGN])
def test_foreign_report_on_a_tracked_order(fx, label, report, expected):
    engine, order = fx
    got = engine.parse_reply(r310(orderno="A1", orderqty=99, **report), "S")
    assert got is order and state(order) == expected and order.seq == "S"


def test_foreign_delqty_never_below_zero(fx):
    engine, order = fx
    # More working than the order's own 10 cannot be: refused whole.
    with pytest.raises(ValueError, match="leavesqty 20 is above the ordered quantity 10"):
        engine.parse_reply(r310(exectype="m", orderno="A1", orderqty=10, leavesqty=20, cumqty=0), "")
    assert order.delqty == 0
    created = engine.parse_reply(r310(exectype="4", orderno="Z", orderqty=2, leavesqty=3, cumqty=1), "")
    assert created.delqty == 0


@pytest.mark.parametrize("exectype,cum,status", [("4", 3, "0003"), ("4", 5, "0004"), ("4", 0, "0002"),
                                                  ("5", 0, "0001"), ("5", 3, "0003"), ("m", 3, "0003"),
                                                  ("m", 5, "0004")])   # all 5 filled
def test_foreign_report_for_an_untracked_order(exectype, cum, status):
    order = Ostrim().parse_reply(r310(exectype=exectype, orderno="U", orderqty=5, leavesqty=0, cumqty=cum), "")
    assert order.statuscode == status and order.rawstatus == "2"


def test_foreign_change_copies_its_fields(fx):
    engine, order = fx
    engine.parse_reply(r310(exectype="m", orderno="A1", price="62.25", stopprice="1.5", ordertype="L",
                            ordercondition="I", opencloseflag=" N ", orderqty=10, leavesqty=10), "")
    assert (order.price, order.stopprice, order.ordertype, order.ordercondition, order.opencloseflag) == \
        (62.25, 1.5, "L", "I", " N ")


def test_foreign_fills(fx):
    engine, order = fx
    order.seq = ""
    got, match = engine.parse_match(r311(exectype="1", orderno="A1", matchqty=3, leavesqty=7, cumqty=3,
                                         execid="E1", matchprice="61.5", pricebase="2", symbol="CL"), "HDR")
    assert got is order and state(order) == ("0003", "22", 10, 3, 7, 0) and order.seq == "HDR"
    assert (match.matchseq, match.matchprice, match.pricebase, match.symbol) == ("E1", 61.5, 2, "CL")
    assert engine.parse_match(r311(exectype="1", orderno="A1", execid="E1"), "") is None
    engine.parse_match(r311(exectype="2", orderno="A1", matchqty=7, leavesqty=0, cumqty=10, execid="E2"), "X")
    assert state(order) == ("0004", "222", 10, 10, 0, 0) and order.seq == "HDR"


@pytest.mark.parametrize("leaves,status", [(2, "0003"), (0, "0004")])
def test_foreign_fill_for_an_untracked_order(leaves, status):
    engine = Ostrim()
    order, match = engine.parse_match(r311(exectype="1", orderno="U1", networkid="NU", matchqty=3,
                                           leavesqty=leaves, cumqty=3, execid="E", matchprice="70.5"), "")
    assert order.statuscode == status and order.price == 70.5 and order.orderqty == 0 and order.rawstatus == "2"
    assert engine._ordernoData == {"U1": order} and engine._NetWorkidData == {"NU": order}
    # A second fill of the same order is judged the same way.
    engine.parse_match(r311(exectype="1", orderno="U1", matchqty=1, leavesqty=0, cumqty=4, execid="F"), "")
    assert order.statuscode == "0004" and order.matchqty == 4


def test_foreign_order_found_by_its_ten_character_number_is_filed():
    engine = Ostrim()
    engine.set_beginseq("ABCDEF")   # ten characters with the serial
    packet = Ostrim.Send210()
    packet.exectype, packet.orderqty, packet.putorcall = "0", 2, "F"
    seq = engine.order_send(packet)[0]
    order = engine._SeqData[seq]
    assert len(seq) == 10
    got = engine.parse_reply(r310(exectype="0", orderno="F1", networkid="NF", orderqty=2, leavesqty=2), seq)
    assert got is order and engine._ordernoData == {"F1": order} and engine._NetWorkidData == {"NF": order}
    # So it can be cancelled.
    cancel = Ostrim.Send210()
    cancel.exectype, cancel.orderno = "4", "F1"
    engine.order_send(cancel)
    assert order.statuscode == "0002" and order.rawstatus == "1"


def test_foreign_report_on_a_number_used_again(fx):
    engine, first = fx
    engine._SeqData["ABCDEF0001"] = first      # filed under its number by an earlier connection
    engine.set_beginseq("ABCDEF")
    packet = Ostrim.Send210()
    packet.exectype, packet.orderqty = "0", 1
    engine.order_send(packet)
    second = engine._SeqData["ABCDEF0001"]
    engine.parse_reply(r310(exectype="0", orderno="B1", orderqty=1, leavesqty=1), "ABCDEF0001")
    got, _ = engine.parse_match(r311(exectype="1", orderno="A1", matchqty=1, leavesqty=9, cumqty=1,
                                     execid="Q"), "ABCDEF0001")
    assert got is first and first.matchqty == 1 and second.matchqty == 0


def test_foreign_refusals(fx):
    engine, order = fx
    packet = Ostrim.Send210()
    packet.exectype, packet.orderno, packet.price = "m", "A1", 1.5
    seq = engine.order_send(packet)[0]
    assert engine.parse_error("0000009", "no", seq) is order
    assert (order.statuscode, order.orderstatus, order.rawstatus, order.nomatchqty) == \
        ("9999", "中台回覆錯誤:0000009 no", "1", 10)
    assert engine.parse_error("1", "x", "") is None and engine.parse_error("1", "x", "nope") is None


def test_foreign_fill_seen_only_once_applied(fx):
    engine, order = fx
    order.matchqty = None
    with pytest.raises(TypeError):
        engine.parse_match(r311(exectype="1", orderno="A1", matchqty=1, leavesqty=9, cumqty=1, execid="E"), "")
    assert engine._matchData == {}
    order.matchqty = 0
    assert engine.parse_match(r311(exectype="1", orderno="A1", matchqty=1, leavesqty=9, cumqty=1,
                                   execid="E"), "") is not None
    engine.parse_match(r311(exectype="1", orderno="A1", matchqty=1, leavesqty=8, cumqty=2, execid=""), "")
    engine.parse_match(r311(exectype="1", orderno="A1", matchqty=1, leavesqty=7, cumqty=3, execid=""), "")
    assert order.matchqty == 3 and list(engine._matchData) == ["E"]


def test_foreign_fill_before_the_confirmation():
    # The header carries the nine-character number blank-filled to ten: the
    # fill and the confirmation still reach the sent order.
    engine = Ostrim()
    engine.set_beginseq("ABCDE")
    packet = Ostrim.Send210()
    packet.exectype, packet.orderqty, packet.putorcall = "0", 5, "F"
    sent = engine._SeqData[engine.order_send(packet)[0]]
    order, _ = engine.parse_match(r311(exectype="1", orderno="A1", networkid="N1", matchqty=2, leavesqty=3,
                                       cumqty=2, execid="E1"), "ABCDE0001 ")
    assert order is sent and engine._SeqData == {"ABCDE0001": sent}
    assert state(order) == ("0003", "12", 5, 2, 3, 0)
    got = engine.parse_reply(r310(exectype="0", orderno="A1", orderqty=5, leavesqty=5, cumqty=0), "ABCDE0001 ")
    assert got is sent and state(sent) == ("0003", "122", 5, 2, 3, 0) and sent.orderno == "A1"
    assert engine._ordernoData == {"A1": sent} and engine._NetWorkidData == {"N1": sent}
