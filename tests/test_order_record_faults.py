"""What an order's record keeps when something around it goes wrong: a
reload that could not read an account's list, a change the server refused
or whose write failed, a request lost with its connection, a fill whose
order reports were lost, a sequence number given again after a new log-in,
a change made elsewhere taken for the script's answer, a failed write whose
answer was applied meanwhile, and a fill repeated under another order's
sequence number.

What was not read changes nothing held; a request that never took effect
gives back every term it wrote; a record shows only a status pair a rule
makes, fully filled only when all it ordered is filled; a report goes to
the order it names, and a fill counts once.  Both sides where the case is,
at the order logic; over the wire where the case is on the wire."""

import importlib
import urllib.parse
from types import SimpleNamespace

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from rigs.reports import fill as wire_fill, picture as wire_picture, sync
from rigs.trading import (ForeignRig, change_request, foreign_order_row, make_foreign_rig, make_rig,  # noqa: F401
                          make_trading_rig, new_foreign_order, new_order, order_row, wait_for)
from sim.http import Reply
from sim.tcp import Frame
from sim.trading import foreign_packet_fields, packet_fields
from sim.webapi import BASE
from test_order_convergence import ACCOUNT, BROKER, Domestic, Foreign, Life, Sent, deliver, picture
from test_order_day import acknowledgement
from test_order_faults import FILL_SIDES, OTHER_ACCOUNT, OTHER_BROKER, BrokenLine, Day, quantities
from test_order_last_word import Reloads, held

SIDES = [Domestic, Foreign]
IDS = ["domestic", "foreign"]

# The trading service and its change request, per side.
SERVICE = {Domestic: ("korvane.trade.morpex", "Morpex", "korvane.trade.ulvada", "DReplaceObject"),
           Foreign: ("korvane.trade.nuvart", "Nuvart", "korvane.trade.yorvix", "FReplaceObject")}


def service_of(side):
    module, name, records, request = SERVICE[side]
    return (getattr(importlib.import_module(module), name),
            getattr(importlib.import_module(records), request))


class Line(BrokenLine):
    """The stand-in service of BrokenLine on a socket whose writes go out
    (kept in `sent`)."""

    class Socket:
        def __init__(self):
            self.sent = []

        def sendall(self, data):
            self.sent.append(bytes(data))

    def __init__(self, engine, account=(ACCOUNT, BROKER)):
        super().__init__(engine, account)
        self._gavrel = SimpleNamespace(connected=True, socket=self.Socket())


def identity(orderno, account=(ACCOUNT, BROKER), qty=10, seq="ZZZZZ0001"):
    """An order placed by another program, as its reports name it."""
    return SimpleNamespace(orderno=orderno, networkid="N" + orderno, qty=qty, account=account, seq=seq)


# ---------------------------------------------------------------- a reload that could not read an account

THIRD = "5555555"
# Three accounts, queried in this order; the second one's list fails.
ACCOUNTS = [(ACCOUNT, BROKER), (OTHER_ACCOUNT, OTHER_BROKER), (THIRD, BROKER)]
B1, B2, B3 = (identity(f"B{n}", account, seq=f"ZZZZZ000{n}") for n, account in enumerate(ACCOUNTS, 1))


class Unread(Reloads):
    """Reloads over the three accounts whose order query of `failing`
    fails as `how` says: "503", the query answers not ok (the server's
    HTTP 503); "raise", the query raises.  `errors` is what on_error heard."""

    def __init__(self, side):
        super().__init__(side, [a for a, _ in ACCOUNTS])
        self.failing = self.how = None
        self.errors = []
        self.svc.on_error = self.errors.append

    def query(self, actno, *rest):
        if actno == self.failing and self.how == "503":
            return SimpleNamespace(ok=False, error="HTTP 503 Service Unavailable", data=None)
        if actno == self.failing and self.how == "raise":
            raise ConnectionResetError("connection reset by peer")
        return super().query(actno, *rest)

    def reload(self, *orders, **changed):
        """Reloads with the server listing `orders` (identities), each row 10
        ordered at 100, `changed` ({orderno: fields}) set on its row."""
        self.listed = [self.record(**self.row(**{
            "orderno": o.orderno, "investoracno": o.account[0], "brokerid": o.account[1], "networkid": o.networkid,
            "seq": o.seq, "price": "100", "ordercondition": "R", "orderqty": "10", "matchqty": "0",
            "nomatchqty": "10", "delqty": "0", **changed.get(o.orderno, {})})) for o in orders]
        self.svc.reload_working_orders()
        return self.listed


def keys_of(o):
    return {"_ordernoData": o.orderno, "_NetWorkidData": o.networkid,
            "_accountData": (o.account[1], o.account[0], o.orderno)}


# How the second account's list fails at the second reload: what the
# server lists then (its B2 row with a price that is no number, for the
# row that cannot be read), and what on_error hears of it.
UNREAD = {
    "its query answers HTTP 503": ("503", {}, "HTTP 503"),
    "its query raises": ("raise", {}, "connection reset by peer"),
    "its list holds a row whose price is no number": (None, {"B2": {"price": "n/a"}}, "n/a"),
}


def reload_with_the_second_account_unread(side, unread):
    """Reload 1 lists B1, B2, B3; at reload 2 the first account lists
    nothing, the second one's list fails as `unread` says, the third lists
    B3 again.  The Unread reloads and reload 1's rows."""
    how, changed, why = UNREAD[unread]
    reloads = Unread(side)
    first = reloads.reload(B1, B2, B3)
    reloads.failing, reloads.how = OTHER_ACCOUNT, how
    reloads.reload(B2, B3, **changed)
    assert any(why in e for e in reloads.errors), reloads.errors
    assert all(e.startswith("reload_working_orders - ") for e in reloads.errors), reloads.errors
    reloads.failing = reloads.how = None
    return reloads, first


@pytest.mark.parametrize("side", SIDES, ids=IDS)
@pytest.mark.parametrize("unread", list(UNREAD))
def test_a_reload_keeps_the_rows_of_an_account_whose_list_it_could_not_read(side, unread):
    reloads, first = reload_with_the_second_account_unread(side, unread)
    tables = held(reloads.engine, first)
    # B2 stays as reload 1 filed it; B1, whose account was read whole and
    # lists it no more, is taken out.
    for name, key in keys_of(B2).items():
        assert tables[name].get(key) == 1, (name, tables[name])
    for name, key in keys_of(B1).items():
        assert key not in tables[name], (name, tables[name])
    # B3, at an account after the one that failed, keeps its row (listed
    # again, or not read).
    for name, key in keys_of(B3).items():
        assert key in tables[name], (name, tables[name])
    assert quantities(reloads.engine._ordernoData["B3"]) == (10, 0, 10, 0)

    # A later reload that reads the account whole replaces its row, then
    # takes it out once it is no longer listed.
    again = reloads.reload(B2, B3, B2={"matchqty": "4", "nomatchqty": "6"})
    tables = held(reloads.engine, again)
    for name, key in keys_of(B2).items():
        assert tables[name].get(key) == 0, (name, tables[name])
    assert quantities(reloads.engine._ordernoData["B2"]) == (10, 4, 6, 0)
    reloads.reload()
    assert held(reloads.engine, []) == {"_ordernoData": {}, "_NetWorkidData": {}, "_accountData": {}}


@pytest.mark.parametrize("side", SIDES, ids=IDS)
@pytest.mark.parametrize("unread", list(UNREAD))
def test_an_order_kept_through_an_unread_list_takes_requests_and_fills(side, unread):
    reloads, first = reload_with_the_second_account_unread(side, unread)
    b2 = first[1]
    service, request = service_of(side)
    line = Line(reloads.engine, B2.account)
    resp = service.replace_order(line, request(replacetype="4", orderno="B2", actno=OTHER_ACCOUNT, note=""))
    assert (resp.issend, resp.errorcode, resp.errormsg) == (True, "", ""), vars(resp)
    assert len(line._gavrel.socket.sent) == 1 and b2.orderstatus == "取消中"
    # Its next fill is its own: 10 ordered at 100, not a new record at the
    # match price.
    record, match = deliver(reloads.engine, side.fill(B2, 1, 1, "X1", leavesqty=9, matchprice="98", tradeseq="7"))
    assert record is b2 and match.matchqty == 1
    assert quantities(b2) == (10, 1, 9, 0) and b2.price == 100


def wire_row(rig, orderno, actno, **kw):
    row = foreign_order_row if isinstance(rig, ForeignRig) else order_row
    return row(orderno=orderno, investoracno=actno, networkid="N" + orderno, seq="ZZZZZ0001", price="100",
               orderqty="10", matchqty="0", nomatchqty="10", delqty="0", **kw)


def test_over_the_wire_a_reload_keeps_the_rows_of_an_account_whose_query_answered_503(make_trading_rig):
    second, third = "2222222", "3333333"
    rig = make_trading_rig(accounts={ACCOUNT: True, second: True, third: True})
    # What the server lists, and the account whose query it answers 503.
    listed = {"rows": [wire_row(rig, "B1", ACCOUNT), wire_row(rig, "B2", second), wire_row(rig, "B3", third)],
              "failing": None}

    def answer(req):
        actno = urllib.parse.parse_qs(req.query).get("investorNo", [""])[0]
        if actno == listed["failing"]:
            return Reply(503, "Service Unavailable")
        return Reply.json([r for r in listed["rows"] if r["investoracno"] == actno])

    rig.web.route(BASE + rig.report_routes[0], answer, method="POST")
    logic = rig.svc._replylogic
    rig.svc.reload_working_orders()
    b2 = logic._ordernoData["B2"]
    listed.update(rows=[wire_row(rig, "B3", third)], failing=second)
    rig.svc.reload_working_orders()
    assert any(e.startswith("reload_working_orders - ") for e in rig.named("on_error")), rig.named("on_error")
    assert logic._ordernoData.get("B2") is b2 and logic._NetWorkidData.get("NB2") is b2
    assert "B1" not in logic._ordernoData and "B3" in logic._ordernoData
    # The script cancels B2; the server fills 1 of it first.
    _, pkt = rig.replace("4", "B2", actno=second, note="")
    assert (pkt["exectype"], pkt["orderno"], pkt["investoracno"]) == ("4", "B2", second)
    rig.srv.send(rig.srv.match(None, seq="ZZZZZ0001", orderno="B2", investoracno=second, brokerid="F002000",
                               networkid="NB2", exectype="1", matchqty=1, leavesqty=9, cumqty=1, execid="X1",
                               matchprice=rig.matchprice))
    (fill,) = rig.wait("on_match")
    assert rig.named("on_reply")[-1] is b2 and fill.matchqty == 1
    assert quantities(b2) == (10, 1, 9, 0) and b2.price == 100


# ---------------------------------------------------------------- a refused change gives back what it took

def filed_by_a_reload(side):
    reloads = Reloads(side, [ACCOUNT])
    day = Day(side)
    day.engine = reloads.engine
    o = identity("B1")
    (o.record,) = reloads.list(dict(orderno="B1", networkid="NB1", seq=o.seq, price="100", ordercondition="R",
                                    orderqty="10", matchqty="0", nomatchqty="10", delqty="0"))
    return day, o, 0, 10


def first_heard_of_in_a_reduction(side):
    day = Day(side)
    o = day.elsewhere("B1", 10)
    o.record = day.answer(o, "5", 10, 8, 0)
    assert o.record.price == 100
    return day, o, 0, 8


def first_heard_of_in_a_fill(side):
    day = Day(side)
    o = day.elsewhere("B1", 10)
    o.record, _ = day.fill(o, 2, 2, 8, "X1", matchprice="99")
    assert o.record.price == 99
    return day, o, 2, 8


def the_script_s_own(side):
    day = Day(side)
    o = day.send("A1", 10)
    day.ack(o)
    return day, o, 0, 10


def change(day, o):
    """The script's change of `o` to 105, condition I; its sequence number."""
    packet = day.side.packet()
    packet.exectype, packet.orderno, packet.orderqty, packet.price, packet.ordercondition = "m", o.orderno, 0, 105, "I"
    packet.investoracno, packet.brokerid = o.account
    seq = day.engine.order_send(packet)[0]
    assert o.record.orderstatus == "改價中" and float(o.record.price) == 105
    return seq


def refused_by_the_order_answer(day, o, filled):
    day.engine.parse_error("E000001", "價格超過漲跌停", change(day, o))


def refused_by_an_error_report(day, o, filled):
    # The domestic one names the request in its oriseq, the foreign one in
    # its header; both carry the server's own status pair.
    day.answer(o, "8", 0, 0, filled, change(day, o), statuscode="0099", orderstatus="錯誤")


def whose_write_failed(day, o, filled):
    service, request = service_of(day.side)
    resp = service.replace_order(BrokenLine(day.engine, o.account),
                                 request(replacetype="m", orderno=o.orderno, actno=o.account[0], note="",
                                         price="105", ordertype="L", ordercondition="I"))
    assert not resp.issend and resp.errormsg.endswith("Broken pipe"), vars(resp)


class CutShort:
    """A log whose line of a request's write is cut short by Ctrl-C (as
    at the log's cap): the request was never written."""

    def log(self, line):
        if " -seq " in line:
            raise KeyboardInterrupt


def interrupted_before_its_write(day, o, filled):
    service, request = service_of(day.side)
    line = Line(day.engine, o.account)
    line.logger = CutShort()
    with pytest.raises(KeyboardInterrupt):
        service.replace_order(line, request(replacetype="m", orderno=o.orderno, actno=o.account[0], note="",
                                            price="105", ordertype="L", ordercondition="I"))
    assert line._gavrel.socket.sent == []
    assert all(held is not o.record for held in day.engine._NewSeqData.values())


FIRST = {"filed by a reload": filed_by_a_reload, "first heard of in a reduction": first_heard_of_in_a_reduction,
         "first heard of in a fill": first_heard_of_in_a_fill, "the script's own": the_script_s_own}
REFUSED = {"the order answer": refused_by_the_order_answer, "an error report": refused_by_an_error_report,
           "a failed write": whose_write_failed, "interrupted before its write": interrupted_before_its_write}


@pytest.mark.parametrize("side", SIDES, ids=IDS)
@pytest.mark.parametrize("first", list(FIRST))
@pytest.mark.parametrize("refused", list(REFUSED))
def test_a_change_that_never_took_effect_gives_back_the_terms_it_wrote(side, first, refused):
    day, o, filled, working = FIRST[first](side)
    price, condition = float(o.record.price), o.record.ordercondition
    # An order first heard of in a fill has no condition yet: the error
    # report's own (R) may give it one, never the change's (I).
    conditions = {condition} if condition or refused != "an error report" else {"", "R"}
    REFUSED[refused](day, o, filled)
    assert float(o.record.price) == price and o.record.ordercondition in conditions
    assert o.record.orderstatus != "改價中"
    record, _ = day.fill(o, 1, filled + 1, working - 1, "X9", matchprice="98")
    assert record is o.record
    assert (o.record.matchqty, o.record.nomatchqty) == (filled + 1, working - 1)
    assert float(o.record.price) == price and o.record.ordercondition in conditions


# ---------------------------------------------------------------- a request lost with its connection

def lose_the_line(rig, send):
    """The server stops reading; `send()` goes out (as far as the client
    knows); the connection is reset and comes back.  What `send` gave."""
    read = len(rig.srv.orders())
    rig.srv.stall(True)
    sent = send()
    seen = len(rig.srv.subscriptions())
    rig.srv.reset()
    rig.srv.stall(False)
    rig.srv.wait_subscriptions(seen + len(rig.settings.accounts))
    wait_for(lambda: rig.svc._gavrel.connected)
    sync(rig)
    assert len(rig.srv.orders()) == read   # the server never read it
    return sent


def network(rig, orderno):
    net = dict(networkid="N" + orderno)
    if not isinstance(rig, ForeignRig):
        net["orinetworkid"] = "N" + orderno
    return net


def lost_request(rig, a1, kind, **kw):
    """The script's request of A1, sent: A1 shows it on its way."""
    def send():
        resp = rig.svc.replace_order(change_request(rig, kind, "A1", note="", **kw))
        assert resp.issend, vars(resp)
        assert a1.orderstatus == {"m": "改價中", "4": "取消中"}[kind]
        return resp.seq
    return send


def lost_change(rig, a1, p1):
    lose_the_line(rig, lost_request(rig, a1, "m", price="23011", ordertype="L", ordercondition="R"))
    assert wire_picture(a1)[:2] == ("0000", "委託成功") and float(a1.price) == 23000
    # The script's next change is answered.
    _, cpkt = rig.replace("m", "A1", price="23022", ordertype="L", ordercondition="R", note="")
    rig.srv.send(rig.srv.reply(cpkt, orderno="A1", exectype="m", befsqty=10, leavesqty=10, **network(rig, "A1")))
    sync(rig)
    assert wire_picture(a1) == ("0006", "改價成功", 10, 0, 10, 0) and float(a1.price) == 23022
    rig.srv.send(wire_fill(rig, p1, 1, 1, "X1"))
    sync(rig)
    assert wire_picture(a1) == ("0003", "部份成交", 10, 1, 9, 0) and float(a1.price) == 23022


def lost_cancel(rig, a1, p1):
    lose_the_line(rig, lost_request(rig, a1, "4"))
    assert wire_picture(a1) == ("0000", "委託成功", 10, 0, 10, 0) and float(a1.price) == 23000


def lost_change_reported_later(rig, a1, p1):
    seq = lose_the_line(rig, lost_request(rig, a1, "m", price="23011", ordertype="L", ordercondition="R"))
    assert wire_picture(a1)[:2] == ("0000", "委託成功") and float(a1.price) == 23000
    # The server had it after all: its report names the request.
    rig.srv.send(rig.srv.reply(dict(p1, seq=seq, price="23011"), orderno="A1", exectype="m", befsqty=10,
                               leavesqty=10, **network(rig, "A1")))
    sync(rig)
    assert wire_picture(a1) == ("0006", "改價成功", 10, 0, 10, 0) and float(a1.price) == 23011


def lost_new_order(rig, a1, p1):
    order = new_foreign_order if isinstance(rig, ForeignRig) else new_order

    def send():
        resp = rig.svc.order(order(price="23000", orderqty="4"))
        assert resp.issend, vars(resp)
        return resp.seq

    seq = lose_the_line(rig, send)
    record = rig.svc._replylogic._SeqData.get(seq)
    assert record is not None and (record.statuscode, record.orderstatus) == ("STAR", "委託中")
    # Its acknowledgement comes after all.
    rig.srv.send(rig.ack(dict(p1, seq=seq, orderqty="4"), orderno="A2"))
    sync(rig)
    assert any(r is record for r in rig.named("on_reply"))
    assert wire_picture(record) == ("0000", "委託成功", 4, 0, 4, 0) and record.orderno == "A2"
    assert wire_picture(a1) == ("0000", "委託成功", 10, 0, 10, 0)


LOST = {"a change; the next one answered": lost_change, "a cancel": lost_cancel,
        "a change whose report comes later": lost_change_reported_later, "a new order": lost_new_order}


@pytest.mark.parametrize("lost", list(LOST))
def test_over_the_wire_a_request_lost_with_its_connection_leaves_the_server_s_picture(make_trading_rig, lost):
    rig = make_trading_rig()
    resp, p1 = rig.place(price="23000")
    a1 = rig.svc._replylogic._SeqData[resp.seq]
    rig.srv.send(rig.ack(p1))
    rig.wait("on_reply")
    assert wire_picture(a1) == ("0000", "委託成功", 10, 0, 10, 0)
    LOST[lost](rig, a1, p1)


# ---------------------------------------------------------------- fully filled only when all is filled

# An order placed elsewhere for 10: its new-order report and its first fill
# (7) are lost; its reduction (3 working, 2 left) and its last fill (2, 9
# filled, nothing left) arrive in either order.
@pytest.mark.parametrize("side", SIDES, ids=IDS)
@pytest.mark.parametrize("reduction_first", [True, False], ids=["reduction first", "fill first"])
@pytest.mark.parametrize("exectype", ["1", "2"], ids=["fill exectype 1", "fill exectype 2"])
def test_an_order_whose_reports_were_lost_is_not_fully_filled_short_of_its_quantity(side, reduction_first, exectype):
    day = Day(side)
    o = day.elsewhere("B1", 10)
    steps = [lambda: day.answer(o, "5", 3, 2, 7, orderqty=10),
             lambda: day.fill(o, 2, 9, 0, "X2", exectype=exectype)[0]]
    records = [step() for step in (steps if reduction_first else steps[::-1])]
    assert records[0] is records[1]
    assert picture(records[0])[:6] == ("0003", "部份成交", 10, 9, 0, 1)


@st.composite
def lossy_lives(draw):
    """An order placed elsewhere: its quantity, its fills and reductions
    made elsewhere at the server, the reports that are lost (None: the
    new-order report) and the order the rest arrive in."""
    qty = draw(st.integers(2, 9))
    working, steps = qty, []
    while working and len(steps) < 5:
        k = draw(st.integers(1, working))
        steps.append(draw(st.sampled_from([("fill", k), ("fill", k), ("5", k, "else")])))
        working -= k
    reports = [None] + list(range(len(steps)))
    lost = draw(st.sets(st.sampled_from(reports)))
    return qty, steps, draw(st.permutations([i for i in reports if i not in lost]))


@pytest.mark.parametrize("side", SIDES, ids=IDS)
@settings(derandomize=True, database=None, max_examples=150, deadline=None,
          suppress_health_check=[HealthCheck.too_slow])
@given(life=lossy_lives())
def test_an_order_reads_fully_filled_only_when_all_it_ordered_is_filled(side, life):
    qty, steps, arrival = life
    engine = side.engine()
    o = Sent(side, side.engine(), "B1", qty, "ZZZZZ")
    lived = Life(side, o, steps, tradeseq=1)
    for i in arrival:
        got = deliver(engine, acknowledgement(lived, True) if i is None else lived.report(i))
        record = got[0] if isinstance(got, tuple) else got
        if record.orderstatus == "完全成交" and record.orderqty > 0:
            assert record.matchqty == record.orderqty, (steps, arrival, i, picture(record))


# ---------------------------------------------------------------- a sequence number given again

@pytest.mark.parametrize("side", SIDES, ids=IDS)
def test_a_sequence_number_given_again_after_a_fill_and_a_second_reload_merges_nothing(side):
    # The reload lists an earlier run's OLD1, sent under AAAAA0001; a fill
    # touches it; a second reload lists it again; this run's NEW1 gets
    # AAAAA0001; OLD1's next fill comes before NEW1's acknowledgement.
    reloads = Reloads(side, [ACCOUNT])
    row = dict(orderno="OLD1", networkid="NOLD1", seq="AAAAA0001", orderqty="5", matchqty="1", nomatchqty="4",
               statuscode="0003", orderstatus="部份成交")
    (old1,) = reloads.list(row)
    engine = reloads.engine
    theirs = identity("OLD1", qty=5, seq="AAAAA0001")
    got, _ = deliver(engine, side.fill(theirs, 1, 2, "X2", leavesqty=3, tradeseq="2"))
    assert got is old1
    reloads.list(dict(row, matchqty="2", nomatchqty="3"))
    assert engine._ordernoData["OLD1"] is old1
    new1 = Sent(side, engine, "NEW1", 10, "AAAAA")
    assert new1.seq == "AAAAA0001"
    as_sent = picture(new1.record)
    got, match = deliver(engine, side.fill(theirs, 1, 3, "X3", leavesqty=2, tradeseq="3"))
    assert got is old1 and match.matchqty == 1
    assert picture(old1)[:6] == ("0003", "部份成交", 5, 3, 2, 0)
    assert picture(new1.record) == as_sent and as_sent[:2] == ("STAR", "委託中")
    assert deliver(engine, side.ack(new1, tradeseq="4")) is new1.record
    assert picture(new1.record)[:6] == ("0000", "委託成功", 10, 0, 10, 0)
    assert picture(old1)[:6] == ("0003", "部份成交", 5, 3, 2, 0)


# ---------------------------------------------------------------- a change made elsewhere, taken for the answer

@pytest.mark.parametrize("side", SIDES, ids=IDS)
def test_a_change_made_elsewhere_taken_for_the_answer_stays_when_the_script_s_is_refused(side):
    day = Day(side)
    o = day.send("A1", 10)
    day.ack(o)
    rseq = day.request(o, "m", 105)
    # Made elsewhere, naming no request: taken for the script's answer.
    day.answer(o, "m", 10, 10, 0, price="105")
    assert picture(o.record)[:2] == ("0006", "改價成功") and float(o.record.price) == 105
    day.engine.parse_error("E000001", "價格未變更", rseq)
    assert float(o.record.price) == 105
    day.fill(o, 1, 1, 9, "X1")
    assert picture(o.record)[:6] == ("0003", "部份成交", 10, 1, 9, 0) and float(o.record.price) == 105


# ---------------------------------------------------------------- a failed write whose answer came

class Answered:
    """Stands in for the connection's socket for one write: it sends the
    server's answer to the change being written (改價成功 at the new
    price), waits until the client applied it, then fails."""

    def __init__(self, rig):
        self.rig = rig

    def sendall(self, data):
        rig = self.rig
        read = foreign_packet_fields if isinstance(rig, ForeignRig) else packet_fields
        pkt = read(Frame(data, "trading"))
        before = len(rig.named("on_reply"))
        rig.srv.send(rig.srv.reply(pkt, orderno="A1", exectype="m", befsqty=10, leavesqty=10, **network(rig, "A1")))
        wait_for(lambda: len(rig.named("on_reply")) > before)
        raise OSError("Broken pipe")


def test_over_the_wire_a_failed_write_after_its_answer_leaves_a_status_pair_a_rule_makes(make_trading_rig):
    rig = make_trading_rig()
    resp, p1 = rig.place(price="23000")
    a1 = rig.svc._replylogic._SeqData[resp.seq]
    rig.srv.send(rig.ack(p1))
    rig.wait("on_reply")
    g = rig.svc._gavrel
    real = g.socket
    g.socket = Answered(rig)
    try:
        resp = rig.svc.replace_order(change_request(rig, "m", "A1", note="", price="23011", ordertype="L",
                                                    ordercondition="R"))
    finally:
        g.socket = real
    assert not resp.issend and resp.errormsg.endswith("Broken pipe"), vars(resp)
    sync(rig)
    assert wire_picture(a1) == ("0006", "改價成功", 10, 0, 10, 0) and float(a1.price) == 23011


# ---------------------------------------------------------------- a fill under another order's sequence number

@FILL_SIDES
def test_a_fill_under_another_order_s_sequence_number_counts_once(side, cumqty):
    # The script's N1 is acknowledged; a fill of another program's C1 comes
    # under N1's sequence number, twice.
    day = Day(side)
    n1 = day.send("N1", 10)
    day.ack(n1)
    c1 = identity("C1", seq=n1.seq)
    record, match = day.fill(c1, 3, 3, 7, "X1", cumqty=cumqty)
    assert record is not n1.record and match.matchqty == 3
    # The repeat is no fill: the trading service passes nothing on to on_match.
    assert day.fill(c1, 3, 3, 7, "X1", cumqty=cumqty) is None
    assert (record.orderno, record.matchqty, record.nomatchqty) == ("C1", 3, 7)
    assert picture(n1.record)[:6] == ("0000", "委託成功", 10, 0, 10, 0)
