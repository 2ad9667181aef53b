"""What an order's record keeps at the edges of a cut connection: a request
taken back (lost at a drop, written to no socket, cut short before its
write) leaves no mark, its history letters and note included, so the next
reload replaces or takes out a row no report reached; a reload that failed
part-way freezes nothing it listed before; a fill that reached two records
of one order before they became one counts once; an order report of a kind
neither rule set knows leaves ordered = filled + working + removed.  Both
sides, at the order logic and through the trading service's reload; over
the wire on both trading services."""

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from rigs.reports import picture as wire_picture, sync
from rigs.trading import make_foreign_rig, make_rig, make_trading_rig  # noqa: F401
from sim.http import Reply
from sim.webapi import BASE
from test_order_convergence import ACCOUNT, BROKER, Domestic, Foreign, picture
from test_order_faults import FILL_SIDES, BrokenLine, Day, quantities
from test_order_last_word import Reloads, held
from rigs.trading import ACCOUNT as WIRE_ACCOUNT, ForeignRig, foreign_order_row, order_row
from test_order_record_faults import (CutShort, Line, Unread, change_request, identity, keys_of, lose_the_line,
                                      service_of)

SIDES = [Domestic, Foreign]
IDS = ["domestic", "foreign"]

# What a record shows of itself besides its quantities: the fields a
# request writes, and the status pair.
SHOWN = ("rawstatus", "note", "statuscode", "orderstatus", "price", "ordertype", "ordercondition")


def shown(record):
    return {f: getattr(record, f) for f in SHOWN}


# ---------------------------------------------------------------- a withdrawn request leaves no mark

ROW = dict(orderno="W1", networkid="NW1", seq="ZZZZZ0001", price="100", ordercondition="R", orderqty="10",
           matchqty="0", nomatchqty="10", delqty="0", note="old")

# The script's requests: (replacetype, fields).
REQUESTS = {
    "a cancel": ("4", {}),
    "a change": ("m", dict(price="105", ordertype="L", ordercondition="I")),
    "a reduction": ("5", dict(orderqty="3")),
}


def request_of(side, kind, note):
    _, request = service_of(side)
    replacetype, fields = REQUESTS[kind]
    return request(replacetype=replacetype, orderno="W1", actno=ACCOUNT, note=note, **fields)


def sent_then_dropped(reloads, kinds):
    """Each request goes out (its write succeeds), then the connection drops."""
    service, _ = service_of(reloads.side)
    line = Line(reloads.engine)
    for kind, note in kinds:
        resp = service.replace_order(line, request_of(reloads.side, kind, note))
        assert resp.issend, vars(resp)
    reloads.svc._gavrel_on_disconnected("disonnected")


def written_to_no_socket(reloads, kinds):
    service, _ = service_of(reloads.side)
    for kind, note in kinds:
        resp = service.replace_order(BrokenLine(reloads.engine), request_of(reloads.side, kind, note))
        assert not resp.issend and resp.errormsg.endswith("Broken pipe"), vars(resp)


def cut_short_before_its_write(reloads, kinds):
    service, _ = service_of(reloads.side)
    for kind, note in kinds:
        line = Line(reloads.engine)
        line.logger = CutShort()
        with pytest.raises(KeyboardInterrupt):
            service.replace_order(line, request_of(reloads.side, kind, note))
        assert line._gavrel.socket.sent == []


ROADS = {"lost at a drop": sent_then_dropped, "written to no socket": written_to_no_socket,
         "cut short before its write": cut_short_before_its_write}

# What the requests are: one, or two on one order (taken back together at
# a drop, the latest first).
BATCHES = {**{kind: [(kind, "n1")] for kind in REQUESTS},
           "a change, then a cancel": [("a change", "n1"), ("a cancel", "n2")]}


def reloaded_w1(side):
    reloads = Reloads(side, [ACCOUNT])
    reloads.side = side
    (w1,) = reloads.list(ROW)
    return reloads, w1


@pytest.mark.parametrize("side", SIDES, ids=IDS)
@pytest.mark.parametrize("road", list(ROADS))
@pytest.mark.parametrize("batch", list(BATCHES))
def test_a_request_taken_back_leaves_a_reloaded_row_as_the_next_reload_finds_it(side, road, batch):
    reloads, w1 = reloaded_w1(side)
    before = shown(w1), quantities(w1)
    ROADS[road](reloads, BATCHES[batch])
    assert (shown(w1), quantities(w1)) == before
    assert not [seq for seq, held_ in reloads.engine._NewSeqData.items() if held_ is w1]
    # The next reload brings it up to the server's row: 3 filled.
    (fresh,) = reloads.list(dict(ROW, matchqty="3", nomatchqty="7", statuscode="0003", orderstatus="部份成交"))
    assert held(reloads.engine, [fresh]) == {"_ordernoData": {"W1": 0}, "_NetWorkidData": {"NW1": 0},
                                             "_accountData": {(BROKER, ACCOUNT, "W1"): 0}}
    assert quantities(reloads.engine._ordernoData["W1"]) == (10, 3, 7, 0)
    # The one after takes it out: it ended elsewhere.
    reloads.list()
    assert held(reloads.engine, []) == {"_ordernoData": {}, "_NetWorkidData": {}, "_accountData": {}}


@pytest.mark.parametrize("side", SIDES, ids=IDS)
@pytest.mark.parametrize("road", list(ROADS))
def test_a_request_taken_back_after_a_fill_leaves_the_fill_s_history(side, road):
    # A fill reached W1 after the change went out: the record is the
    # server's word now, its history the history of arrivals.
    reloads, w1 = reloaded_w1(side)
    if road == "lost at a drop":
        service, _ = service_of(side)
        line = Line(reloads.engine)
        assert service.replace_order(line, request_of(side, "a change", "n1")).issend
        record, _ = reloads.engine.parse_match(*side.fill(identity("W1", seq="ZZZZZ0001"), 1, 1, "X1",
                                                          leavesqty=9, tradeseq="7")[1:])
        assert record is w1
        history = w1.rawstatus
        reloads.svc._gavrel_on_disconnected("disonnected")
        # The history is the fill's; the note, which nothing wrote since, is
        # taken back.
        assert w1.rawstatus == history and w1.note == "old"
    else:
        # Taken back at once: nothing came after it.
        ROADS[road](reloads, BATCHES["a change"])
        assert w1.rawstatus == "2" and w1.note == "old"
        reloads.engine.parse_match(*side.fill(identity("W1", seq="ZZZZZ0001"), 1, 1, "X1", leavesqty=9,
                                              tradeseq="7")[1:])
    assert quantities(w1) == (10, 1, 9, 0) and float(w1.price) == 100 and w1.orderstatus == "部份成交"
    # Touched by a fill: the reload leaves the record the script holds.
    reloads.list(dict(ROW, matchqty="1", nomatchqty="9"))
    assert reloads.engine._ordernoData["W1"] is w1


# ---------------------------------------------------------------- a reload failed part-way freezes nothing

# The first account's list at reload 2: B1 with 3 filled, then a row that
# cannot be converted, then B2 (never read).
BAD_PRICES = ["1,234.5", "n/a"]


def reload_cut_by_a_bad_row(side, bad):
    reloads = Unread(side)
    b1 = identity("B1", seq="ZZZZZ0001")
    b2 = identity("B2", seq="ZZZZZ0002")
    b4 = identity("B4", seq="ZZZZZ0004")
    first = reloads.reload(b1, b2, B1={"matchqty": "1", "nomatchqty": "9"})
    reloads.reload(b1, b4, b2, B1={"matchqty": "3", "nomatchqty": "7"}, B4={"price": bad})
    assert any("reload_working_orders - Exception" in e for e in reloads.errors), reloads.errors
    return reloads, first, (b1, b2)


@pytest.mark.parametrize("side", SIDES, ids=IDS)
@pytest.mark.parametrize("bad", BAD_PRICES)
@pytest.mark.parametrize("third", ["lists B1 with 5 filled", "no longer lists B1"])
def test_a_reload_failed_part_way_leaves_what_the_next_one_replaces(side, bad, third):
    reloads, first, (b1, b2) = reload_cut_by_a_bad_row(side, bad)
    # What reload 1 listed stands, B1 as reload 1 filed it.
    tables = held(reloads.engine, first)
    for o, place in ((b1, 0), (b2, 1)):
        for name, key in keys_of(o).items():
            assert tables[name].get(key) == place, (name, tables[name])
    if third == "lists B1 with 5 filled":
        again = reloads.reload(b1, B1={"matchqty": "5", "nomatchqty": "5"})
        tables = held(reloads.engine, again)
        for name, key in keys_of(b1).items():
            assert tables[name].get(key) == 0, (name, tables[name])
        assert quantities(reloads.engine._ordernoData["B1"]) == (10, 5, 5, 0)
    else:
        reloads.reload(b2)
        for name, key in keys_of(b1).items():
            assert key not in getattr(reloads.engine, name), name


@pytest.mark.parametrize("side", SIDES, ids=IDS)
def test_a_row_first_listed_before_the_failure_is_filed_and_taken_out_later(side):
    reloads = Unread(side)
    b1, b3 = identity("B1", seq="ZZZZZ0001"), identity("B3", seq="ZZZZZ0003")
    b4 = identity("B4", seq="ZZZZZ0004")
    reloads.reload(b1)
    second = reloads.reload(b1, b3, b4, B4={"price": "1,234.5"})
    # B3, listed for the first time before the failure, is filed.
    assert reloads.engine._ordernoData.get("B3") is second[1]
    reloads.reload(b1)
    assert "B3" not in reloads.engine._ordernoData and "B1" in reloads.engine._ordernoData


def test_over_the_wire_a_reload_failed_part_way_is_replaced_by_the_next(make_trading_rig):
    rig = make_trading_rig()
    listed = {"rows": [wire_row(rig, "B1", WIRE_ACCOUNT, matchqty="1", nomatchqty="9"), wire_row(rig, "B2", WIRE_ACCOUNT)]}
    rig.web.route(BASE + rig.report_routes[0], lambda req: Reply.json(listed["rows"]), method="POST")
    logic = rig.svc._replylogic
    rig.svc.reload_working_orders()
    listed["rows"] = [wire_row(rig, "B1", WIRE_ACCOUNT, matchqty="3", nomatchqty="7"),
                      wire_row(rig, "B4", WIRE_ACCOUNT, price="1,234.5"), wire_row(rig, "B2", WIRE_ACCOUNT)]
    assert rig.svc.reload_working_orders() == 0
    listed["rows"] = [wire_row(rig, "B1", WIRE_ACCOUNT, matchqty="5", nomatchqty="5")]
    rig.svc.reload_working_orders()
    b1 = logic._ordernoData["B1"]
    assert quantities(b1) == (10, 5, 5, 0)
    assert logic._NetWorkidData["NB1"] is b1 and logic._accountData[("F002000", WIRE_ACCOUNT, "B1")] is b1
    assert "B2" not in logic._ordernoData


# ---------------------------------------------------------------- a fill that reached two records counts once

@FILL_SIDES
@pytest.mark.parametrize("bare_first", [True, False], ids=["without header first", "under A1 first"])
def test_a_fill_that_reached_two_records_of_one_order_counts_once(side, cumqty, bare_first):
    # The script's A1 (the server numbers it C1) is filled 3 before its
    # acknowledgement comes: the fill without an execution id, once with
    # an empty header, once under A1's sequence number.
    day = Day(side)
    a1 = day.send("C1", 10)
    bare = identity("C1", seq="")
    bare.networkid = a1.networkid
    copies = [lambda: day.fill(bare, 3, 3, 7, "", tradeseq="77", cumqty=cumqty),
              lambda: day.fill(a1, 3, 3, 7, "", tradeseq="77", cumqty=cumqty)]
    if not bare_first:
        copies.reverse()
    heard = [copy() for copy in copies]
    assert heard[0] is not None and heard[1] is None   # on_match hears it once
    day.ack(a1)
    assert picture(a1.record)[:6] == ("0003", "部份成交", 10, 3, 7, 0)
    assert list(day.engine._ordernoData) == ["C1"] and day.engine._ordernoData["C1"] is a1.record
    # A fill of its own after it counts.
    day.fill(a1, 2, 5, 5, "", tradeseq="78")
    assert quantities(a1.record) == (10, 5, 5, 0)


# ---------------------------------------------------------------- an order report of an unknown kind

@pytest.mark.parametrize("left,want", [(3, (5, 0, 3, 2)), (0, (5, 0, 0, 5)), (5, (5, 0, 5, 0))])
def test_an_order_report_of_an_unknown_kind_leaves_the_quantities_adding_up(left, want):
    # The script's order of 5 is first answered by a report of kind "x".
    got = []
    for side in SIDES:
        day = Day(side)
        o = day.send("A1", 5)
        day.answer(o, "x", 5, left, 0, o.seq)
        ordered, filled, working, removed = quantities(o.record)
        assert ordered == filled + working + removed
        got.append(quantities(o.record))
    assert got == [want, want]


# ---------------------------------------------------------------- over the wire

def wire_row(rig, orderno, actno, **kw):
    """A row of the order query: 10 ordered at 100, `kw` changed."""
    row = foreign_order_row if isinstance(rig, ForeignRig) else order_row
    fields = dict(orderno=orderno, investoracno=actno, networkid="N" + orderno, seq="ZZZZZ0001", price="100",
                  orderqty="10", matchqty="0", nomatchqty="10", delqty="0")
    return row(**{**fields, **kw})

def reloaded_on_the_wire(rig):
    """W1, placed before the start, filed by a reload that lists it."""
    listed = {"rows": [wire_row(rig, "W1", WIRE_ACCOUNT)]}
    rig.web.route(BASE + rig.report_routes[0], lambda req: Reply.json(listed["rows"]), method="POST")
    rig.svc.reload_working_orders()
    return listed, rig.svc._replylogic._ordernoData["W1"]


@pytest.mark.parametrize("kind,fields", [("4", {}), ("m", dict(price="105", ordertype="L", ordercondition="R"))],
                         ids=["a cancel", "a change"])
@pytest.mark.parametrize("then", ["lists it with 3 filled", "no longer lists it"])
def test_over_the_wire_a_request_lost_at_a_drop_leaves_a_reloaded_row_to_the_next_reload(
        make_trading_rig, kind, fields, then):
    rig = make_trading_rig()
    listed, w1 = reloaded_on_the_wire(rig)
    before = shown(w1), quantities(w1)

    def send():
        resp = rig.svc.replace_order(change_request(rig, kind, "W1", note="mine", **fields))
        assert resp.issend, vars(resp)

    lose_the_line(rig, send)
    assert (shown(w1), quantities(w1)) == before
    logic = rig.svc._replylogic
    if then == "no longer lists it":
        listed["rows"] = []
        rig.svc.reload_working_orders()
        assert "W1" not in logic._ordernoData and "NW1" not in logic._NetWorkidData
        assert not logic._accountData
    else:
        listed["rows"] = [wire_row(rig, "W1", WIRE_ACCOUNT, matchqty="3", nomatchqty="7")]
        rig.svc.reload_working_orders()
        assert quantities(logic._ordernoData["W1"]) == (10, 3, 7, 0)
    sync(rig)
    assert wire_picture(w1)[2:] == (10, 0, 10, 0)


# ---------------------------------------------------------------- a day of drops and reloads

@st.composite
def drop_days(draw):
    """Orders placed before the start (filed by the log-in reload), and what
    happens to them: ("fill", i, qty, heard), the server fills; ("request",
    i, kind, fate), the script's cancel, reduction or change, whose answer
    is heard ("answered"), or which is lost at a drop before the server read
    it ("unread") or after it applied it ("applied"); ("elsewhere", i, kind,
    heard), a cancel or reduction made elsewhere; ("drop",).  Every drop is
    followed by a reload, and the day ends with one."""
    n = draw(st.integers(1, 3))
    order = st.integers(0, n - 1)
    step = st.one_of(
        st.tuples(st.just("fill"), order, st.integers(1, 4), st.booleans()),
        st.tuples(st.just("request"), order, st.sampled_from(["4", "5", "m"]),
                  st.sampled_from(["answered", "unread", "applied"])),
        st.tuples(st.just("elsewhere"), order, st.sampled_from(["4", "5"]), st.booleans()),
        st.tuples(st.just("drop")))
    return n, draw(st.lists(step, max_size=14))


class Server:
    """What the server holds of one order placed before the start: 10
    ordered at 100."""

    def __init__(self, i):
        self.o = identity(f"W{i + 1}", seq=f"ZZZZZ000{i + 1}")
        self.filled, self.working, self.removed, self.price = 0, 10, 0, 100
        self.touched = False   # a report reached the record the script holds
        self.lost = False      # ... and a report of it never came

    def row(self):
        return dict(orderno=self.o.orderno, networkid=self.o.networkid, seq=self.o.seq, price=str(self.price),
                    ordercondition="R", orderqty="10", matchqty=str(self.filled), nomatchqty=str(self.working),
                    delqty=str(self.removed))

    def quantities(self):
        return 10, self.filled, self.working, self.removed


def apply_at_the_server(server, kind):
    """A cancel, a reduction of 1 or a change to 105; (before, left)."""
    before = server.working
    if kind == "4":
        server.removed, server.working = server.removed + server.working, 0
    elif kind == "5":
        server.removed, server.working = server.removed + 1, server.working - 1
    else:
        server.price = 105
    return before, server.working


@pytest.mark.parametrize("side", SIDES, ids=IDS)
@settings(derandomize=True, database=None, max_examples=120, deadline=None,
          suppress_health_check=[HealthCheck.too_slow])
@given(day=drop_days())
def test_after_each_reconnect_the_reload_brings_every_order_no_report_reached_to_the_server_s_row(side, day):
    n, steps = day
    reloads = Reloads(side, [ACCOUNT])
    engine, service = reloads.engine, service_of(side)[0]
    servers = [Server(i) for i in range(n)]
    numbered = iter(range(1, 1000))

    def heard(report):
        kind, obj, seq = report
        obj.tradeseq = str(next(numbered))
        return engine.parse_reply(obj, seq) if kind == "reply" else engine.parse_match(obj, seq)

    def record_of(server):
        return engine._ordernoData.get(server.o.orderno)

    def reconnect():
        reloads.svc._gavrel_on_disconnected("disonnected")
        kept = {id(s): record_of(s) for s in servers if s.touched}
        reloads.list(*[s.row() for s in servers if s.working > 0])
        for s in servers:
            record = record_of(s)
            if s.touched:
                # What reports reached stays the record the script holds.
                assert record is kept[id(s)]
            elif s.working > 0:
                assert record is not None and quantities(record) == s.quantities(), (s.o.orderno, record)
                assert float(record.price) == s.price
            else:
                # It ended at the server and no report reached it: taken out.
                assert record is None, (s.o.orderno, record)
            if record is None:
                continue
            ordered, filled, working, removed = quantities(record)
            assert ordered == filled + working + removed
            assert not record.orderstatus.endswith("中"), (s.o.orderno, record)   # nothing on its way
            if s.touched and not s.lost:
                assert quantities(record) == s.quantities() and float(record.price) == s.price

    reloads.list(*[s.row() for s in servers])
    for step in steps:
        if step[0] == "drop":
            reconnect()
            continue
        s = servers[step[1]]
        if s.working == 0:
            continue
        if step[0] == "fill":
            qty = min(step[2], s.working)
            s.filled, s.working = s.filled + qty, s.working - qty
            if step[3]:
                heard(side.fill(s.o, qty, s.filled, f"{s.o.orderno}X{s.filled}", leavesqty=s.working))
                s.touched = True
            else:
                s.lost = True
        elif step[0] == "elsewhere":
            if step[2] == "5" and s.working < 2:
                continue
            before, left = apply_at_the_server(s, step[2])
            if step[3]:
                heard(side.answer(s.o, step[2], before, left, s.filled, ""))
                s.touched = True
            else:
                s.lost = True
        else:
            kind, fate = step[2], step[3]
            if kind == "5" and s.working < 2:
                continue
            _, request = service_of(side)
            fields = {"4": {}, "5": dict(orderqty="1"), "m": dict(price="105", ordertype="L", ordercondition="R")}
            resp = service.replace_order(Line(engine), request(replacetype=kind, orderno=s.o.orderno, actno=ACCOUNT,
                                                               note="mine", **fields[kind]))
            assert resp.issend, vars(resp)
            if fate == "unread":
                reconnect()
                continue
            before, left = apply_at_the_server(s, kind)
            if fate == "applied":
                s.lost = True
                reconnect()
                continue
            extra = dict(price="105") if kind == "m" else {}
            heard(side.answer(s.o, kind, before, left, s.filled, resp.seq, **extra))
            s.touched = True
    reconnect()


# ---------------------------------------------------------------- a connection that ends while a request is logged

class DropsWhileLogged:
    """A log whose line of a request's write takes long enough for the
    connection to drop meanwhile (the receive thread marks it down)."""

    def __init__(self, line):
        self.line = line

    def log(self, text):
        if " -seq " in text:
            self.line._gavrel.connected = False


@pytest.mark.parametrize("side", SIDES, ids=IDS)
@pytest.mark.parametrize("what", ["a cancel", "a change", "a new order"])
def test_a_request_whose_connection_ends_while_it_is_logged_is_refused_as_not_connected(side, what):
    reloads, w1 = reloaded_w1(side)
    before = shown(w1), quantities(w1)
    service, _ = service_of(side)
    line = Line(reloads.engine)
    line.logger = DropsWhileLogged(line)
    if what == "a new order":
        seqs = dict(reloads.engine._SeqData)
        line._usersettings.accounts[ACCOUNT].company = BROKER
        from rigs.trading import new_foreign_order, new_order
        order = (new_order if side is Domestic else new_foreign_order)(actno=ACCOUNT)
        resp = service.order(line, order)
        assert dict(reloads.engine._SeqData) == seqs
    else:
        resp = service.replace_order(line, request_of(side, what, "n1"))
    assert (resp.issend, resp.errorcode) == (False, "MSG014"), vars(resp)
    assert line._gavrel.socket.sent == []
    assert (shown(w1), quantities(w1)) == before
    assert not [seq for seq, held_ in reloads.engine._NewSeqData.items() if held_ is w1]
