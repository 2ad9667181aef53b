"""A trading day beyond reports that come in the server's order: fills that
never come (a later fill's cumulative quantity tells them) or come only
after everything else of their order (as after a reconnect), order reports
of changes made elsewhere that never come (later reports tell what works by
their own working quantity), prices that come back, order reports that
carry another ordered quantity (a reduction's cut, a change's rest, an
error report's own), domestic fills with an empty cumulative quantity, the
working-order reload in the middle of the stream (before the script's own
order is acknowledged too), the script's requests on orders placed
elsewhere, two accounts with one order number, orders placed elsewhere
first heard of in a fill or in a later order report (their new-order report
lost), changes made elsewhere beside the script's own (naming no request,
or another program's), change reports with an empty working quantity, fills
without an execution id, the script's requests whose write failed (withdrawn
at once, never seen by the server) among those that go out, and now and
then a report whose quantities cannot be.

Whatever the day, every report of an order reaches one record, no record
ever contradicts itself or its quantities, no fill is refused or counted
twice, the ordered quantity stays the order's own, a report that cannot be
is refused and changes nothing, a request whose write failed leaves its
order as it was, what a record shows working is what the server said last
of what has arrived, and so is its price.  Each order ends with the
server's quantities and price as of the last report heard of it and the
status its natural order gives.  Both sides, at the order logic."""

import re

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from test_order_convergence import (ACCOUNT, BROKER, Domestic, Foreign, Life, Sent, deliver, picture, quantities,
                                    send_request)
from test_order_faults import failed_new_order, failed_write
from test_order_natural_place import agrees_with_itself

SIDES = [Domestic, Foreign]

# Two accounts (investor account, broker); an order number may be given at
# both.
ACCOUNTS = [(ACCOUNT, BROKER), ("1234567", "F009000")]
PRICES = (101, 102)
# The price of a change of the script whose write fails: the server never
# has it.
FAILED_PRICE = 103
# The prefix of the program that places orders elsewhere: never this
# engine's.
ELSEWHERE = "ZZZZZ"
ON_ITS_WAY = ("STAR", "委託中")   # a new order with no report yet: its working quantity is not known


# ---------------------------------------------------------------- the day

@st.composite
def days(draw):
    """One to three orders: each with an order number of its own or the one
    an earlier order has at the other account, placed by the script or
    elsewhere, and up to six steps at the server in their natural order:
    ("fill", qty), ("5", cut, who), ("m", price, who), ("4", 0, who), who
    being "own" (the script) or "else", and ("8", qty, "else"), the error
    report of a request made elsewhere that the server refused (it changes
    nothing; the order is not filled in full after it, so that its status,
    the server's own, never comes after the last fill beside all filled);
    nothing follows a cancellation.  A report of a request made elsewhere
    names no request (its number empty) or another program's number
    (`named`); a change made elsewhere may report its working quantity
    empty (`blankleaves`: "" or 0, which a change never leaves); a fill may
    come without an execution id (`bare`: the server's number tells it),
    and such a fill comes twice.  Each fill comes on time, late (after
    everything else of its order) or never (then a later fill that comes
    and carries its cumulative quantity tells it); each order report of a
    change made elsewhere comes on time or never (the script's own answers
    all come: a request whose answer never comes stays on its way).  Some
    order reports carry another ordered quantity (`carries`: a reduction's
    cut, as the reduction packet has it, a change's rest, an error report's
    own), some fills an empty cumulative quantity (`blank`, domestic only).
    The new-order report of an order placed elsewhere may never come
    (`ack`), where every lot of it is told by the reports that come (no
    other ordered quantity carried, no error report, no removal made
    elsewhere lost) and its first order report to come is one made
    elsewhere that tells its working quantity: it is first heard of in a
    fill or in that report; only on a day without a reload (a reload's row
    is the server's word that the order was acknowledged).
    And whether the working-order reload comes: "no", at "any time" in the
    middle of the stream, or "first", before any report (the script's
    orders then learn their numbers from a report after it)."""
    reload = draw(st.sampled_from(["no", "any time", "first"]))
    orders = []
    for n in range(draw(st.integers(1, 3))):
        single = [j for j, p in enumerate(orders) if sum(q["orderno"] == p["orderno"] for q in orders) == 1]
        twin = draw(st.sampled_from([None] + single))
        orderno, account = (f"A{n + 1}", 0) if twin is None else (orders[twin]["orderno"], 1 - orders[twin]["account"])
        qty = draw(st.integers(2, 9))
        working, steps, carries, blank, refused = qty, [], {}, set(), False
        for _ in range(draw(st.integers(2, 6))):
            if not working:
                break
            what = draw(st.sampled_from(["fill", "fill", "5", "m", "m", "4"] * 2 + ["8"]))
            if what == "fill":
                most = min(working - refused, 3)
                if most < 1:
                    continue
                k = draw(st.integers(1, most))
                if draw(st.integers(0, 3)) == 0:
                    blank.add(len(steps))
                steps.append(("fill", k))
                working -= k
                continue
            if what == "8":
                carries[len(steps)] = draw(st.integers(1, qty))
                steps.append(("8", carries[len(steps)], "else"))
                refused = True
                continue
            who = draw(st.sampled_from(["own", "else"]))
            if what == "5":
                cut = draw(st.integers(1, min(working, 3)))
                if draw(st.booleans()):
                    carries[len(steps)] = cut
                steps.append(("5", cut, who))
                working -= cut
            elif what == "m":
                if draw(st.booleans()):
                    carries[len(steps)] = working
                steps.append(("m", draw(st.sampled_from(PRICES)), who))
            else:
                steps.append(("4", 0, who))
                break
        fates, told = {}, False
        for i in reversed(range(len(steps))):
            if steps[i][0] == "fill":
                fates[i] = draw(st.sampled_from(["on time", "lost", "late"] if told else ["on time", "late"]))
                told = told or fates[i] != "lost" and i not in blank
            elif steps[i][0] != "8" and steps[i][2] == "else":
                fates[i] = draw(st.sampled_from(["on time", "on time", "lost"]))
        blankleaves, named = {}, {}
        for i, step in enumerate(steps):
            if step[0] != "fill" and step[2] == "else":
                if step[0] == "m" and draw(st.integers(0, 3)) == 0:
                    blankleaves[i] = draw(st.sampled_from(["", 0]))
                if step[0] != "8" and draw(st.booleans()):
                    named[i] = f"{ELSEWHERE}9{n}{i:02d}"
        bare = {i for i, step in enumerate(steps) if step[0] == "fill" and draw(st.integers(0, 2)) == 0}
        elsewhere, ack = draw(st.booleans()), "on time"
        come = [i for i, step in enumerate(steps) if step[0] != "fill" and fates.get(i) != "lost"]
        if reload == "no" and elsewhere and not carries and come and steps[come[0]][2] == "else" and come[0] not in blankleaves and \
                not any(step[0] in ("4", "5") and fates.get(i) == "lost" for i, step in enumerate(steps)):
            ack = draw(st.sampled_from(["on time", "lost"]))
        orders.append(dict(orderno=orderno, account=account, qty=qty, steps=steps, fates=fates, carries=carries,
                           blank=blank, elsewhere=elsewhere, ack=ack, blankleaves=blankleaves, named=named,
                           bare=bare, prefix=draw(st.sampled_from(["AAAAA", "BBBBB"]))))
    return dict(orders=orders, reload=reload)


def open_day(side, day):
    """The engine, each order sent by it or by another program, and each
    order's life at the server, whose reports are numbered in one run."""
    engine, other = side.engine(), side.engine()
    sent, lives, number = [], [], 1
    for p in day["orders"]:
        account = ACCOUNTS[p["account"]]
        networkid = ("N", "M")[p["account"]] + p["orderno"]
        if p["elsewhere"]:
            o = Sent(side, other, p["orderno"], p["qty"], ELSEWHERE, account, networkid)
        else:
            o = Sent(side, engine, p["orderno"], p["qty"], p["prefix"], account, networkid)
        sent.append(o)
        lives.append(Life(side, o, p["steps"], number))
        number += len(p["steps"]) + 1
    return engine, sent, lives


def acknowledgement(life, elsewhere, **kw):
    """The new order's acknowledgement: one placed elsewhere answers no
    packet of this engine (the foreign report has no such field)."""
    return life.ack(**(dict(oriseq="", **kw) if elsewhere else kw))


# An error report's own status pair: the server refused a request.
REFUSED = ("0099", "錯誤")


def price_at(steps, place):
    """The order's price at the server once it applied the steps up to
    `place` (-1: the new order)."""
    return next((float(s[1]) for s in reversed(steps[:place + 1]) if s[0] == "m"), 100.0)


def fill_price(i):
    """The match price of the fill of step i: none the order itself has."""
    return 90.0 + i


def report_of(side, p, life, i, rseq="", **kw):
    """Report i of order `p` (None: its acknowledgement) as the server sends
    it that day: with the ordered quantity it carries, an error report with
    its own status and no working quantity, a domestic fill with its
    cumulative quantity empty, a fill with its own match price and maybe no
    execution id, an order report with the order's price then, a change
    made elsewhere with its working quantity empty or naming another
    program's number; `kw` overrides its fields."""
    if i is None:
        return acknowledgement(life, p["elsewhere"], **kw)
    day = {}
    if i in p["carries"]:
        day["orderqty"] = p["carries"][i]
    step = p["steps"][i]
    if step[0] == "fill":
        day["matchprice"] = str(fill_price(i))
        if i in p["bare"]:
            day["execid"] = ""
    elif step[0] != "m":
        day["price"] = str(price_at(p["steps"], i))
    if step[0] == "8":
        day.update(befsqty=0, leavesqty=0, statuscode=REFUSED[0], orderstatus=REFUSED[1])
    if i in p["blank"] and side is Domestic:
        day["cumqty"] = ""
    if i in p["blankleaves"]:
        day["leavesqty"] = p["blankleaves"][i]
    rseq = p["named"].get(i, rseq)
    return life.report(i, rseq, **{**day, **kw})


def lost(p, i):
    """Whether the report of step i (None: the acknowledgement) never comes."""
    if i is None:
        return p["ack"] == "lost"
    return p["fates"].get(i) == "lost"


def leaves(p, life, i):
    """The working quantity report i (None: the acknowledgement) says is
    left; None for an error report or a change whose working quantity came
    empty, which tell none."""
    if i is None:
        return life.o.qty
    return None if life.steps[i][0] == "8" or i in p["blankleaves"] else life.state[i][1][1]


def at_server(life, progress):
    """Filled and working once the server applied the acknowledgement (-1)
    and the steps up to `progress`."""
    return (0, life.o.qty) if progress < 0 else life.state[progress][1]


def filed(engine, o):
    """The record the engine has under the order's account and number
    (under its number where the engine keeps no table by account)."""
    accounts = getattr(engine, "_accountData", None)
    if accounts is None:
        return engine._ordernoData.get(o.orderno)
    return accounts.get((o.account[1].strip(), o.account[0].strip(), o.orderno))


def reached(got):
    return got[0] if isinstance(got, tuple) else got


def natural_day(side, day, heard_only=False, blank_changes=True):
    """Each order in its turn, every report in the server's order (no fill
    lost), each of the script's requests sent just before the server
    applies it: the records, and each order's picture after each report.
    `heard_only`: without the order reports that never come;
    `blank_changes` False: without the changes whose working quantity
    comes empty."""
    engine, sent, lives = open_day(side, day)
    records, pictures = [], []
    for o, p, life in zip(sent, day["orders"], lives):
        record = None
        if not (heard_only and lost(p, None)):
            record = deliver(engine, report_of(side, p, life, None))
            assert p["elsewhere"] or record is o.record, o.orderno
        shown = [None if record is None else picture(record)]
        for i, step in enumerate(p["steps"]):
            rseq = ""
            if life.own(i):
                assert record is not None and filed(engine, o) is record, \
                    (o.orderno, o.account, "not filed under its account and number")
                rseq = send_request(side, engine, o, step)
            if not (heard_only and lost(p, i) and step[0] != "fill" or not blank_changes and i in p["blankleaves"]):
                got = reached(deliver(engine, report_of(side, p, life, i, rseq)))
                record = got if record is None else record
                assert got is record, (o.orderno, o.account, i)
            shown.append(None if record is None else picture(record))
        records.append(record)
        pictures.append(shown)
    return records, pictures


# ---------------------------------------------------------------- the reload

def reload(engine, rows):
    """The tables as the trading service's working-order reload leaves them:
    under each row's order number (account and number, network id) the
    record a report filed there before, else the row; what reports filed
    that the server no longer lists stays."""
    accounts = getattr(engine, "_accountData", None)
    tables = [("_ordernoData", lambda row: row.orderno), ("_NetWorkidData", lambda row: row.networkid)]
    if accounts is not None:
        tables.append(("_accountData", lambda row: (row.brokerid.strip(), row.investoracno.strip(), row.orderno)))
    for name, key_of in tables:
        old, fresh = getattr(engine, name), {}
        for row in rows:
            key = key_of(row)
            if key:
                fresh[key] = old.get(key, row)
        for key, record in old.items():
            fresh.setdefault(key, record)
        setattr(engine, name, fresh)


def listed_row(o, life, progress, status):
    """The server's row of a working order once it applied the steps up to
    `progress`: its quantities, its price then, the status pair its natural
    order gives there."""
    filled, working = at_server(life, progress)
    return type(o.record)(orderno=o.orderno, brokerid=o.account[1], investoracno=o.account[0], orderqty=o.qty,
                          matchqty=filled, nomatchqty=working, delqty=o.qty - filled - working,
                          price=price_at(life.steps, progress),
                          statuscode=status[0], orderstatus=status[1], rawstatus="2", networkid=o.networkid)


# ---------------------------------------------------------------- reports that cannot be

def spoilt(side, life, i, record):
    """The ways to spoil report i (None: the acknowledgement) of `life`:
    (what, the fields changed, the fields its refusal may name).  A fill
    above the ordered quantity only where the record knows that quantity;
    a domestic fill below its own quantity only with a cumulative quantity
    above 0 (an empty one reads 0: the fill is placed by what it leaves);
    every quantity empty only on a fill and on the acknowledgement."""
    o = life.o
    if i is not None and life.steps[i][0] == "fill":
        qty = life.steps[i][1]
        quantities = ["matchqty", "cumqty", "leavesqty"]
        ways = []
        if side is not Domestic or qty > 1:
            ways.append(("cumqty below its own matchqty", dict(cumqty=qty - 1), ["cumqty", "matchqty"]))
        if record is not None and record.orderqty > 0:
            ways.append(("cumqty above the ordered quantity", dict(cumqty=o.qty + 1), ["cumqty", "orderqty"]))
    else:
        quantities = ["orderqty", "befsqty", "leavesqty"] + (["cumqty"] if "cumqty" in side.replies[1] else [])
        ways = []
        if i is not None and life.steps[i][0] in ("4", "5"):
            before = life.state[i][0][1]
            ways.append(("leavesqty above befsqty", dict(leavesqty=before + 1), ["leavesqty", "befsqty"]))
    # A cancel, reduce or change report needs no quantity of its own: empty
    # ones are refused only on a fill and on the new order's acknowledgement.
    if i is None or life.steps[i][0] == "fill":
        ways.append(("every quantity empty", dict.fromkeys(quantities, ""), quantities))
    for name in quantities:
        ways.append((f"{name} negative", {name: -1 - o.qty}, [name]))
        ways.append((f"{name} beyond 64 bits", {name: 10 ** 23}, [name]))
    return ways


def settles(report, blank):
    """Whether `report` stands after a change that came without its working
    quantity and stood at `blank`, the working quantity the order showed
    then: a report stands at the working quantity it found (a fill what it
    leaves and fills, a cancellation or reduction its befsqty, a change
    what it leaves), before the changes there where it is the new order's
    acknowledgement, after them where it moves the working quantity or
    came later."""
    kind, obj = report[0], report[1]
    if kind == "match":
        return obj.leavesqty + obj.matchqty <= blank
    if obj.exectype in ("4", "5"):
        return obj.befsqty <= blank
    if obj.exectype == "m":
        return obj.leavesqty <= blank
    if obj.exectype == "0":
        return obj.leavesqty < blank
    return False


def names(text, word):
    return re.search(rf"(?<!\w){re.escape(word)}(?!\w)", text) is not None


TABLES = ("_SeqData", "_NewSeqData", "_ordernoData", "_NetWorkidData", "_matchData", "_accountData")


def tables_of(engine):
    return {name: list(getattr(engine, name).items()) for name in TABLES if hasattr(engine, name)}


def same_tables(before, after):
    return before.keys() == after.keys() and all(
        len(before[t]) == len(after[t]) and all(a[0] == b[0] and a[1] is b[1] for a, b in zip(before[t], after[t]))
        for t in before)


@pytest.mark.parametrize("side", SIDES, ids=["domestic", "foreign"])
def test_each_spoilt_copy_reaches_the_order_logic_with_a_quantity_that_cannot_be(side):
    """The spoilt reports as their records read them: each shows, beside
    the order it names, a quantity no report of it can carry; the good
    copies none."""
    o = Sent(side, side.engine(), "A1", 5, "ABCDE")
    life = Life(side, o, [("fill", 2), ("5", 1, "own"), ("m", 101, "own"), ("fill", 1), ("4", 0, "own")], 1)

    def impossible(kind, r):
        counts = [getattr(r, n) for n in ("orderqty", "befsqty", "leavesqty", "cumqty", "matchqty") if hasattr(r, n)]
        if any(n < 0 or n >= 2 ** 63 for n in counts):
            return True
        if kind == "match":
            # A domestic fill's empty cumulative quantity reads 0.
            below = r.cumqty < r.matchqty and (r.cumqty > 0 or side is not Domestic)
            return r.matchqty == 0 or below or r.cumqty > o.qty
        return r.orderqty == 0 or r.exectype in ("4", "5") and r.leavesqty > r.befsqty

    def report(i, **kw):
        return life.ack(**kw) if i is None else life.report(i, "ABCDE0009", **kw)

    for i in [None] + list(range(len(life.steps))):
        assert not impossible(*report(i)[:2]), i
        ways = spoilt(side, life, i, o.record)
        assert len({what for what, _, _ in ways}) == len(ways)
        for what, changes, _ in ways:
            kind, record, _ = report(i, **changes)
            assert record.orderno == "A1" and impossible(kind, record), (i, what)


# ---------------------------------------------------------------- checks

def holds_together(record):
    """Once its working quantity is known: ordered = filled + working +
    removed, none below 0, no more filled than ordered, fully filled only
    when all it ordered is filled; and its status does not contradict it."""
    shown = picture(record)
    if (record.statuscode, record.orderstatus) != ON_ITS_WAY and record.orderqty > 0:
        assert min(record.matchqty, record.nomatchqty, record.delqty) >= 0, shown
        assert record.orderqty == record.matchqty + record.nomatchqty + record.delqty, shown
        assert record.matchqty <= record.orderqty, shown
        assert record.orderstatus != "完全成交" or record.matchqty == record.orderqty, shown
    agrees_with_itself(record)


def terms(record):
    """What a request of the script changes on its order until it is
    answered: the status pair, the quantities, the price and the terms."""
    return picture(record)[:6] + (float(record.price), record.ordertype, record.ordercondition)


# A change report's status pair.
CHANGED = ("0006", "改價成功")


@pytest.mark.slow
@pytest.mark.parametrize("side", SIDES, ids=["domestic", "foreign"])
@settings(derandomize=True, database=None, max_examples=300, deadline=None,
          suppress_health_check=[HealthCheck.too_slow])
@given(day=days(), data=st.data())
def test_a_trading_day_ends_with_the_server_s_quantities_price_and_the_natural_status(side, day, data):
    """Each order's order reports come in the server's order but for the
    lost ones, its fills in theirs but for the lost and the late ones, the
    orders interleaved; the script's requests cross them (on an order
    placed elsewhere too, once the engine has it under its account and
    number); a few reports come again (every fill without an execution
    id); a few come spoilt; the reload may come at any point, listing each
    working order as the server has it then (the server may have applied
    more than has arrived), the script's own before its first report too
    (that report makes the row and the script's record one); now and then
    the write of a request of the script fails (a cancellation, reduction
    or change of any order it holds, or a new order): the order logic is
    told at once, the server never sees it, and the next request often
    goes out before any report comes.

    After each report every record holds together, shows the order's own
    ordered quantity (one first heard of after its new-order report was
    lost: no more than its own), and shows working what the server said
    last of what it has heard: the working quantity of the heard report (or
    the reload's row) that stands last in the server's order, whatever the
    arrival; where that is the row, and no request of the script is on its
    way, the row's status.  Its price too is the server's last word: the
    order's price as of the heard order report carrying it (the new-order
    report, a change, the reload's row) that stands last in the server's
    order, or as of the last order report of any kind heard (which carries
    the price then as well); where the order logic may place a report
    elsewhere than the server's order does, that report's price until a
    report that stands after it in both comes (see `heard_terms`); where no
    order report was heard, a fill's match price or the price the script
    sent.  A request whose write failed leaves its order as it was, at once
    and at the end."""
    orders = day["orders"]
    expected, pictures = natural_day(side, day)
    engine, sent, lives = open_day(side, day)
    # The expectation agrees with the server: after each report, the
    # natural record shows what the server had.
    for life, want, shown in zip(lives, expected, pictures):
        for progress, at in enumerate(shown, -1):
            filled, working = at_server(life, progress)
            assert at[2:6] == (life.o.qty, filled, working, life.o.qty - filled - working), (progress, at)
        holds_together(want)
    # Where order reports never come, the natural order of those that do:
    # it ends as the server had it at the last of them.
    heard_of = expected
    if any(lost(p, None) or any(lost(p, i) and s[0] != "fill" for i, s in enumerate(p["steps"])) for p in orders):
        heard_of = natural_day(side, day, heard_only=True)[0]
        for p, life, want in zip(orders, lives, heard_of):
            last = max([-1] + [i for i, s in enumerate(p["steps"])
                               if s[0] == "fill" or leaves(p, life, i) is not None and not lost(p, i)])
            filled, working = at_server(life, last)
            assert quantities(want) == (life.o.qty, filled, working, life.o.qty - filled - working), \
                (last, picture(want))
            holds_together(want)
    # A change whose working quantity came empty stands where the order's
    # working quantity is when it comes: it may stand last where the
    # server's order puts it earlier, and the reverse (then the status is
    # that of the order without it).
    unchanged = None
    if any(p["blankleaves"] for p in orders):
        unchanged = natural_day(side, day, heard_only=True, blank_changes=False)[0]

    # The record the script holds of each order: the one it got sending it;
    # of one placed elsewhere, the one its first report reached, or the
    # reload's row when the reload came first.
    held = [None if p["elsewhere"] else o.record for p, o in zip(orders, sent)]
    replies = [[i for i in [None] + list(range(len(p["steps"])))
                if not lost(p, i) and (i is None or p["steps"][i][0] != "fill")] for p in orders]
    fills = [[i for i in sorted(p["fates"]) if p["steps"][i][0] == "fill" and p["fates"][i] == "on time"]
             for p in orders]
    late = [[i for i in sorted(p["fates"]) if p["fates"][i] == "late"] for p in orders]
    requests = [[i for i in range(len(p["steps"])) if life.own(i)] for p, life in zip(orders, lives)]
    rseqs = [dict() for _ in orders]
    applied = [-2] * len(orders)   # the last step a delivered report shows the server applied (-1: acknowledged)
    # What each record has heard of its order: its place in the server's
    # order (-1: the acknowledgement, i: step i) -> (the working quantity
    # said there, "report", or "row" for a reload's row, "row?" for a row
    # that may or may not have become one with the record: the script's
    # order whose number another record held at its first report, the row
    # only under its account and network id).
    heard = [dict() for _ in orders]
    merging = [None] * len(orders)   # a row the order's first report makes one with the script's record
    row_status = [None] * len(orders)
    answered = [set() for _ in orders]
    known = [not p["elsewhere"] for p in orders]   # the record knows the ordered quantity
    refused = [any(s[0] == "8" for s in p["steps"]) for p in orders]   # the server's own status may stand
    # The price each record has heard: the places of the order reports
    # carrying it (as `heard`: "report", "row", "row?"); the last place of
    # an order report of any kind; the reports the order logic may have
    # placed elsewhere than the server's order, as (place, price, the
    # working quantity they stand at); the match prices of the fills; the
    # reload's row, as (place, working).
    priced = [dict() for _ in orders]
    said_last = [None] * len(orders)
    misplaced = [[] for _ in orders]
    fill_prices = [set() for _ in orders]
    row_at = [None] * len(orders)
    # A change whose working quantity came empty: the working quantity it
    # stands at while no report heard after it stands after it (None
    # otherwise); whether one came where the record showed another working
    # quantity than the server had at it, or after the row of a later place.
    blank_at = [None] * len(orders)
    blank_moved = [False] * len(orders)
    delivered = []
    echoes = []   # fills without an execution id that come once more
    repeats = data.draw(st.integers(0, 3), label="repeats")
    failures = data.draw(st.integers(0, 2), label="failed writes")
    spoils = data.draw(st.integers(0, 3), label="spoilt")
    reload_due = day["reload"] != "no"

    def report(k, i, **kw):
        return report_of(side, orders[k], lives[k], i, rseqs[k].get(i, ""), **kw)

    def may_come(k, i):
        """Every request of the script that the server applied up to step i went out."""
        return i is None or all(j in rseqs[k] for j in range(i + 1) if lives[k].own(j))

    def ready(k):
        queues = [q for q in (replies[k], fills[k]) if q and may_come(k, q[0])]
        if late[k] and not (replies[k] or fills[k] or requests[k]):
            queues.append(late[k])
        return queues

    def spoilable():
        """The reports to come that a spoilt copy may stand for: an error
        report's quantities but its ordered one are not read."""
        return [(k, q[0]) for k in range(len(orders)) for q in ready(k)
                if q[0] is None or orders[k]["steps"][q[0]][0] != "8"]

    def hear(k, place, working, what):
        was = heard[k].get(place)
        if was is None or was[1] == "row?":
            heard[k][place] = (working, what)

    def last_heard(k):
        place = max(heard[k])
        return (place,) + heard[k][place]

    def heard_row(k, place, row, what):
        if priced[k].get(place) in (None, "row?"):
            priced[k][place] = what
        said_last[k] = place if said_last[k] is None else max(said_last[k], place)
        row_at[k] = (place, row.nomatchqty)

    def heard_terms(k, place, at, blank):
        """An order report carrying the order's price, of `place` in the
        server's order, standing at working quantity `at` in the order
        logic's.  A change whose working quantity came empty stands at the
        working quantity the record shows when it comes, which may be
        another than where the server made it; one that comes after the
        reload's row, of a place the row shows already, at the row's working
        quantity stands by arrival (a change before the row at the server:
        at one working quantity the changes stand by arrival).  Either may
        leave its price until a report later in the server's order comes
        that stands at or below its working quantity (after it in both)."""
        misplaced[k] = [m for m in misplaced[k] if not (place > m[0] and at is not None and at <= m[2])]
        stale = row_at[k] is not None and place <= row_at[k][0]
        if place >= 0 and (blank and at != at_server(lives[k], place)[1] or
                           stale and (blank or at == row_at[k][1])):
            misplaced[k].append((place, price_at(orders[k]["steps"], place), at))
        if priced[k].get(place) in (None, "row?"):
            priced[k][place] = "report"

    def allowed_prices(k):
        """The prices the record of order k may show now (None: not known:
        a change of the script on its way shows its new price, or the last
        order report heard is a row that may not have become the record)."""
        steps = orders[k]["steps"]
        if any(steps[i][0] == "m" and i not in answered[k] for i in rseqs[k]):
            return None
        allowed = {price for _, price, _ in misplaced[k]}
        if said_last[k] is not None:
            allowed.add(price_at(steps, said_last[k]))
        if priced[k]:
            place = max(priced[k])
            if priced[k][place] == "row?":
                return None
            allowed.add(price_at(steps, place))
        else:
            # Only fills heard: a fill's price fills in the order's.
            allowed |= fill_prices[k] | (set() if orders[k]["elsewhere"] else {100.0})
        return allowed

    def check_all():
        for k, record in enumerate(held):
            if record is None:
                continue
            holds_together(record)
            o = sent[k]
            shown = (k, picture(record))
            if known[k]:
                assert record.orderqty == o.qty, shown
            elif lost(orders[k], None):
                # Ordered: what the reports tell so far.
                assert 0 <= record.orderqty <= o.qty, shown
            else:
                assert record.orderqty in (0, o.qty), shown
            prices = allowed_prices(k)
            assert prices is None or float(record.price) in prices, shown + (float(record.price), sorted(prices))
            if not heard[k]:
                continue
            place, working, what = last_heard(k)
            if what == "row?":
                continue
            assert record.nomatchqty == working, shown + (place, what)
            if what == "row" and not refused[k] and not orders[k]["blankleaves"] and \
                    answered[k] >= rseqs[k].keys():
                assert (record.statuscode, record.orderstatus) == row_status[k], shown + (place,)

    def receive(k, i, report, again):
        if merging[k] is not None:
            place, row, row_status[k] = merging[k]
            sure = engine._ordernoData.get(sent[k].orderno) is row
            hear(k, place, row.nomatchqty, "row" if sure else "row?")
            heard_row(k, place, row, "row" if sure else "row?")
            merging[k] = None
        before = None if held[k] is None else held[k].nomatchqty
        got = deliver(engine, report)
        if again and report[0] == "match" and got is None:
            return   # a fill seen before
        assert got is not None, (k, i)
        record = reached(got)
        if held[k] is None:
            assert all(record is not r for r in held), (k, i)
            held[k] = record
        assert record is held[k], (k, i, picture(record), picture(held[k]))
        if again:
            return
        p = orders[k]
        place = -1 if i is None else i
        if i is not None and p["steps"][i][0] == "fill":
            fill_prices[k].add(fill_price(i))
        else:
            said_last[k] = place if said_last[k] is None else max(said_last[k], place)
            if i is None or p["steps"][i][0] == "m":
                blank = i in p["blankleaves"]
                heard_terms(k, place, before if blank else leaves(p, lives[k], i), blank)
        working = leaves(p, lives[k], i)
        if i in p["blankleaves"]:
            blank_at[k] = before
            stale = row_at[k] is not None and place <= row_at[k][0]
            blank_moved[k] = blank_moved[k] or stale or before != at_server(lives[k], place)[1]
        elif blank_at[k] is not None and settles(report, blank_at[k]):
            blank_at[k] = None
        if working is not None:
            hear(k, -1 if i is None else i, working, "report")
        if i is None:
            known[k] = True
        else:
            answered[k].add(i)

    def refuse(k, i):
        ways = spoilt(side, lives[k], i, held[k] if known[k] else None)
        what, changes, named = ways[data.draw(st.integers(0, len(ways) - 1), label="spoilt how")]
        spoiled = report(k, i, **changes)
        records = [dict(vars(r)) for r in held if r is not None]
        tables = tables_of(engine)
        with pytest.raises(ValueError) as refusal:
            deliver(engine, spoiled)
        text = str(refusal.value)
        assert names(text, sent[k].orderno) and any(names(text, f) for f in named), (what, text)
        assert [dict(vars(r)) for r in held if r is not None] == records, what
        assert same_tables(tables, tables_of(engine)), what

    def may_request():
        """The orders whose next request the script may send: the engine has
        them under their account and number."""
        return [k for k in range(len(orders))
                if requests[k] and held[k] is not None and filed(engine, sent[k]) is held[k]]

    def request_next(k):
        i = requests[k].pop(0)
        rseqs[k][i] = send_request(side, engine, sent[k], orders[k]["steps"][i])

    def fail_write(k):
        """The script sends a request of order k (k None: a new order) whose
        write fails: the order logic is told at once.  The order is as if
        the request had never been sent."""
        if k is None:
            seq = failed_new_order(side, engine, ACCOUNTS[0])
            assert seq not in engine._SeqData, seq
            return
        record = held[k]
        kind = data.draw(st.sampled_from(["4", "5", "m"]), label="failed request")
        step = {"4": ("4", 0), "5": ("5", min(max(record.nomatchqty, 1), 3)), "m": ("m", FAILED_PRICE)}[kind]
        before = terms(record)
        seq = failed_write(side, engine, sent[k], *step, account=sent[k].account)
        assert seq not in engine._NewSeqData, seq
        assert terms(record) == before, (k, step, before, terms(record))

    def reload_now():
        rows, listed = [], []
        for k, life in enumerate(lives):
            # The server applied what arrived and maybe more, up to the
            # script's first request not sent yet.
            upto = requests[k][0] - 1 if requests[k] else len(life.steps) - 1
            progress = data.draw(st.integers(applied[k], upto), label="applied at the server")
            if progress >= -1 and at_server(life, progress)[1]:
                # An error report leaves the order's status at the server.
                shown = progress
                while shown >= 0 and life.steps[shown][0] == "8":
                    shown -= 1
                status = pictures[k][shown + 1][:2]
                rows.append(listed_row(sent[k], life, progress, status))
                listed.append((k, progress, status))
        reload(engine, rows)
        for (k, progress, status), row in zip(listed, rows):
            if held[k] is None:
                held[k] = row
                hear(k, progress, row.nomatchqty, "row")
                heard_row(k, progress, row, "row")
                row_status[k], known[k] = status, True
            elif applied[k] == -2:
                # The script's order, no report of it yet: its first report
                # finds the row.
                merging[k] = (progress, row, status)

    if day["reload"] == "first":
        reload_due = False
        reload_now()
        check_all()
    while any(replies) or any(fills) or any(late) or any(requests) or echoes:
        choices = [("report", k, q) for k in range(len(orders)) for q in ready(k)]
        choices += [("request", k, None) for k in may_request()]
        if repeats and delivered:
            choices.append(("again", None, None))
        if echoes:
            choices.append(("echo", None, None))
        if failures:
            # A request of any order the engine has under its account and
            # number, or a new order.
            choices += [("fail", k, None) for k in range(len(orders))
                        if held[k] is not None and filed(engine, sent[k]) is held[k]]
            choices.append(("fail", None, None))
        if spoils and spoilable():
            choices.append(("spoilt", None, None))
        if reload_due:
            choices.append(("reload", None, None))
        assert choices, "the script's requests wait on orders the engine has under no account and number: " + \
            str([(sent[k].orderno, sent[k].account) for k in range(len(orders)) if requests[k]])
        what, k, queue = choices[data.draw(st.integers(0, len(choices) - 1), label="next")]
        if what == "request":
            request_next(k)
        elif what == "fail":
            failures -= 1
            fail_write(k)
            # As after a reconnect: the next request often goes out before
            # any report comes.
            after = may_request()
            if after and data.draw(st.booleans(), label="a request goes out next"):
                request_next(after[data.draw(st.integers(0, len(after) - 1), label="which")])
        elif what == "echo":
            k, i, again = echoes.pop(data.draw(st.integers(0, len(echoes) - 1), label="echo"))
            receive(k, i, again, True)
        elif what == "again":
            repeats -= 1
            k, i, again = delivered[data.draw(st.integers(0, len(delivered) - 1), label="again")]
            receive(k, i, again, True)
        elif what == "spoilt":
            spoils -= 1
            pending = spoilable()
            refuse(*pending[data.draw(st.integers(0, len(pending) - 1), label="spoilt which")])
        elif what == "reload":
            reload_due = False
            reload_now()
        else:
            i = queue.pop(0)
            came = report(k, i)
            receive(k, i, came, False)
            delivered.append((k, i, came))
            if i is not None and i in orders[k]["bare"]:
                echoes.append((k, i, came))
            applied[k] = max(applied[k], -1 if i is None else i)
        check_all()

    # Each order ends as the server had it when it said what was heard
    # last: by the natural order of the reports that came, or as the
    # reload's row where that stands last; its price the server's last
    # word.
    for k, (o, life, want) in enumerate(zip(sent, lives, heard_of)):
        place, working, what = last_heard(k)
        if what == "row?":
            continue
        filled, working = at_server(life, place)
        got = held[k]
        assert (got.orderqty, got.matchqty, got.nomatchqty, got.delqty) == \
            (o.qty, filled, working, o.qty - filled - working), (k, place, picture(got))
        natural = row_status[k] + (o.qty, filled, working, o.qty - filled - working, o.orderno, o.networkid) \
            if what == "row" else picture(want)
        # The status of an order an error report reached is the server's
        # own pair or what came after it: where the pair stands depends on
        # when it came.  So for a change whose working quantity came empty,
        # where it stands last or came where the record did not show the
        # server's working quantity.
        statuses = {natural[:2]}
        if blank_at[k] is not None:
            statuses.add(CHANGED)
        if blank_moved[k]:
            statuses.add(picture(unchanged[k])[:2])
        assert refused[k] or picture(got)[:2] in statuses, (k, place, picture(got), sorted(statuses))
        assert picture(got)[2:] == natural[2:], (k, place, picture(got))
        prices = allowed_prices(k)
        assert prices is None or float(got.price) in prices, (k, place, float(got.price), sorted(prices))
