"""Order state that converges: for the reports a server sends about an order
(its acknowledgement, fills, and the acknowledgement of a later cancel,
reduction or change, any of them repeated), any order of arrival gives the
record that the natural order gives, on the record the script got when it
sent the order, with ordered = filled + working + reduced and nothing
negative.  Both sides, at the order logic.

The first part states that as a property over generated report streams; the
second walks the sequences that broke it, one by one."""

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from korvane.trade.brisen import Brisen
from korvane.trade.ostrim import Ostrim
from test_orderkit_reports import R300, R301, R310, R311, fields

ACCOUNT, BROKER = "9876543", "F002000"


def seq_field(seq):
    """The sequence number as the header carries it: blank-filled to ten."""
    return seq.ljust(10)


class Side:
    """One side's order logic and its reports: the reports share their fields
    except what each side's records carry beside them (`ack_extra`,
    `answer_extra`: the values for an order and, for an answer, its request's
    sequence and the quantity filled)."""

    def __init__(self, engine, packet, replies, matches, ack_extra, answer_extra):
        self.engine, self.packet = engine, packet
        self.replies, self.matches = replies, matches
        self.ack_extra, self.answer_extra = ack_extra, answer_extra

    def ack(self, o, **kw):
        values = dict(exectype="0", orderno=o.orderno, networkid=o.networkid, orderqty=o.qty, befsqty=0,
                      leavesqty=o.qty, ordercondition="R", investoracno=o.account[0], brokerid=o.account[1],
                      price="100", **self.ack_extra(o))
        values.update(kw)
        return "reply", self.replies[0](fields(self.replies[1], **values)), seq_field(o.seq)

    def fill(self, o, qty, cum, execid, **kw):
        values = dict(exectype="1" if cum < o.qty else "2", orderno=o.orderno, networkid=o.networkid,
                      matchqty=qty, cumqty=cum, leavesqty=o.qty - cum, execid=execid, matchprice="100",
                      investoracno=o.account[0], brokerid=o.account[1])
        values.update(kw)
        return "match", self.matches[0](fields(self.matches[1], **values)), seq_field(o.seq)

    def answer(self, o, kind, before, left, filled, rseq, **kw):
        values = dict(exectype=kind, orderno=o.orderno, networkid=o.networkid, orderqty=o.qty,
                      befsqty=before, leavesqty=left, ordercondition="R", investoracno=o.account[0],
                      brokerid=o.account[1], price="101" if kind == "m" else "100",
                      **self.answer_extra(rseq, filled))
        values.update(kw)
        return "reply", self.replies[0](fields(self.replies[1], **values)), seq_field(rseq)


# The domestic order report answers the packet's number (oriseq) and names
# the network id it was first given; the foreign one carries the quantity
# filled instead.
Domestic = Side(Brisen, Brisen.Send200, (Brisen.Response300, R300), (Brisen.Response301, R301),
                ack_extra=lambda o: dict(orinetworkid=o.networkid, oriseq=o.seq),
                answer_extra=lambda rseq, filled: dict(oriseq=rseq))
Foreign = Side(Ostrim, Ostrim.Send210, (Ostrim.Response310, R310), (Ostrim.Response311, R311),
               ack_extra=lambda o: dict(cumqty=0),
               answer_extra=lambda rseq, filled: dict(cumqty=filled))

SIDES = [Domestic, Foreign]


class Sent:
    """An order the script sent: its number, quantity, account (investor
    account, broker), the network id the server gives it and the record it
    got."""

    def __init__(self, side, engine, orderno, qty, prefix=None, account=(ACCOUNT, BROKER), networkid=None):
        if prefix is not None:
            engine.set_beginseq(prefix)
        packet = side.packet()
        packet.exectype, packet.orderqty, packet.price, packet.ordercondition = "0", qty, 100, "R"
        packet.investoracno, packet.brokerid = account
        self.orderno, self.qty, self.account = orderno, qty, account
        self.networkid = networkid or "N" + orderno
        self.seq = engine.order_send(packet)[0]
        self.record = engine._SeqData[self.seq]


def request(side, engine, o, kind, qty=0):
    """The script's cancel ("4"), reduction ("5") or change ("m") of `o`."""
    packet = side.packet()
    packet.exectype, packet.orderno, packet.orderqty, packet.price = kind, o.orderno, qty, 101
    packet.investoracno, packet.brokerid = o.account
    packet.ordercondition = "R"
    return engine.order_send(packet)[0]


def deliver(engine, report):
    kind, obj, seq = report
    if kind == "reply":
        return engine.parse_reply(obj, seq)
    return engine.parse_match(obj, seq)


def picture(record):
    return (record.statuscode, record.orderstatus, record.orderqty, record.matchqty, record.nomatchqty,
            record.delqty, record.orderno, record.networkid)


def quantities(record):
    return record.orderqty, record.matchqty, record.nomatchqty, record.delqty


def assert_sound(record):
    quantities = (record.matchqty, record.nomatchqty, record.delqty)
    assert min(quantities) >= 0, picture(record)
    assert record.orderqty == sum(quantities), picture(record)


# ---------------------------------------------------------------- property

@st.composite
def plans(draw):
    """One to three orders: quantity, fills, the prefix each is sent under,
    a later request, and how often each report comes."""
    out = []
    for i in range(draw(st.integers(1, 3))):
        qty = draw(st.integers(1, 12))
        filled = draw(st.integers(0, qty))
        cuts = sorted(draw(st.sets(st.integers(1, filled - 1), max_size=3))) if filled > 1 else []
        marks = [0] + cuts + [filled] if filled else [0]
        working = qty - filled
        kind = draw(st.sampled_from([None, "4", "5", "m"])) if working else None
        out.append(dict(orderno=f"A{i + 1}", qty=qty, fills=list(zip(marks, marks[1:])),
                        prefix=draw(st.sampled_from(["AAAAA", "BBBBB"])), kind=kind,
                        cut=draw(st.integers(1, working)) if kind == "5" else 0))
    return out


def send_all(side, plan):
    engine = side.engine()
    sent = [Sent(side, engine, p["orderno"], p["qty"], p["prefix"]) for p in plan]
    return engine, sent


def first_reports(side, o, p):
    """The acknowledgement and the fills, in the order the server sent them."""
    return [side.ack(o)] + [side.fill(o, b - a, b, f"{o.orderno}X{b}") for a, b in p["fills"]]


def do_request(side, engine, o, p):
    """The script's request, and the server's acknowledgement of it."""
    filled = p["fills"][-1][1] if p["fills"] else 0
    working = o.qty - filled
    cut = {"4": working, "5": p["cut"], "m": 0}[p["kind"]]
    rseq = request(side, engine, o, p["kind"], p["cut"])
    return side.answer(o, p["kind"], working, working - cut, filled, rseq)


def natural(side, plan):
    engine, sent = send_all(side, plan)
    for o, p in zip(sent, plan):
        for report in first_reports(side, o, p):
            deliver(engine, report)
        if p["kind"]:
            deliver(engine, do_request(side, engine, o, p))
    return engine, sent


@pytest.mark.slow
@pytest.mark.parametrize("side", SIDES, ids=["domestic", "foreign"])
@settings(derandomize=True, database=None, max_examples=200, deadline=None,
          suppress_health_check=[HealthCheck.too_slow])
@given(plan=plans(), data=st.data())
def test_any_arrival_order_and_repetition_gives_the_natural_record(side, plan, data):
    _, expected = natural(side, plan)

    engine, sent = send_all(side, plan)
    assert len({o.seq for o in sent}) == len(sent)
    firsts, delayed = [], []
    for o, p in zip(sent, plan):
        ack, *fills = first_reports(side, o, p)
        firsts.append(ack)
        # Fills sent before the script's request may arrive after it,
        # before or after its acknowledgement.
        held_back = data.draw(st.sets(st.sampled_from(range(len(fills)))), label="delayed") \
            if fills and p["kind"] else set()
        firsts += [f for i, f in enumerate(fills) if i not in held_back]
        delayed += [f for i, f in enumerate(fills) if i in held_back]
    # Before the script's requests: every acknowledgement and the other
    # fills, some more than once, in any order.
    early = firsts + data.draw(st.lists(st.sampled_from(firsts), max_size=4), label="repeated early")
    for report in data.draw(st.permutations(early), label="early"):
        deliver(engine, report)
    # The requests, then their acknowledgements among the delayed fills and
    # repetitions of everything sent before (a resend after a reconnect).
    answers = [do_request(side, engine, o, p) for o, p in zip(sent, plan) if p["kind"]]
    late = answers + delayed + data.draw(st.lists(st.sampled_from(firsts + delayed + answers), max_size=5),
                                         label="repeated late")
    for report in data.draw(st.permutations(late), label="late"):
        deliver(engine, report)

    for o, want in zip(sent, expected):
        assert engine._SeqData[o.seq] is o.record and engine._ordernoData[o.orderno] is o.record
        assert picture(o.record) == picture(want.record)
        assert_sound(o.record)
        assert_sound(want.record)


# ---------------------------------------------------------------- requests crossing

# Each order lives through a few steps at the server, in its natural order:
# fills, and the script's reductions, price changes and a cancellation, each
# request acknowledged at once.  On the wire the acknowledgements, fills and
# requests cross: the script may send its next request before the last one
# is acknowledged, and reports of one order overtake each other (a report
# never arrives before a request the server applied before it was sent).

def life_plans(most=5, makers=()):
    """One to three orders, each a list of up to `most` steps: ("fill", qty),
    ("5", cut), ("m", price) or ("4",); nothing follows a cancellation.  With
    `makers`, each request also names who made it, drawn from them:
    ("5", cut, who), ("m", price, who), ("4", 0, who)."""

    @st.composite
    def plans(draw):
        out = []
        for i in range(draw(st.integers(1, 3))):
            qty = draw(st.integers(1, 9))
            working, steps = qty, []
            for _ in range(draw(st.integers(1, most))):
                if not working:
                    break
                what = draw(st.sampled_from(["fill", "5", "m", "4"]))
                who = (draw(st.sampled_from(makers)),) if makers and what != "fill" else ()
                if what == "fill":
                    k = draw(st.integers(1, working))
                    steps.append(("fill", k))
                    working -= k
                elif what == "5":
                    cut = draw(st.integers(1, working))
                    steps.append(("5", cut) + who)
                    working -= cut
                elif what == "m":
                    steps.append(("m", 101 + len(steps)) + who)
                else:
                    steps.append(("4", 0) + who if who else ("4",))
                    break
            out.append(dict(orderno=f"A{i + 1}", qty=qty, steps=steps,
                            prefix=draw(st.sampled_from(["AAAAA", "BBBBB"]))))
        return out

    return plans


lives = life_plans()


def send_request(side, engine, o, step):
    packet = side.packet()
    packet.exectype, packet.orderno, packet.ordercondition = step[0], o.orderno, "R"
    packet.orderqty = step[1] if step[0] == "5" else 0
    packet.price = step[1] if step[0] == "m" else 100
    packet.investoracno, packet.brokerid = o.account
    return engine.order_send(packet)[0]


class Life:
    """One order's reports as the server makes them, in their natural order.
    The acknowledgement of a request is made once the request is sent (it
    carries the request's sequence number).  With `tradeseq`, each report
    carries the server's own number of it: `tradeseq` for the new order's
    acknowledgement, the next ones for the steps."""

    def __init__(self, side, o, steps, tradeseq=None):
        self.side, self.o, self.steps, self.tradeseq = side, o, steps, tradeseq
        # (step index or None for the new order's acknowledgement, what
        # the server knew then: filled, working, removed)
        filled, working = 0, o.qty
        self.state = []
        for step in steps:
            before = (filled, working)
            if step[0] == "fill":
                filled += step[1]
                working -= step[1]
            elif step[0] == "5":
                working -= step[1]
            elif step[0] == "4":
                working = 0
            self.state.append((before, (filled, working)))

    def own(self, i):
        """Whether step i is a request the script makes (a step may name
        who made it: "own", or "else" for a request made elsewhere)."""
        step = self.steps[i]
        return step[0] != "fill" and (len(step) < 3 or step[2] == "own")

    def numbered(self, i, kw):
        """`kw` with the server's number of report i (None: the new order's
        acknowledgement), when the reports carry one."""
        if self.tradeseq is None:
            return kw
        return {"tradeseq": str(self.tradeseq + (0 if i is None else i + 1)), **kw}

    def ack(self, **kw):
        return self.side.ack(self.o, **self.numbered(None, kw))

    def report(self, i, rseq="", **kw):
        """Step i's report; `kw` overrides its fields."""
        side, o = self.side, self.o
        step = self.steps[i]
        (f0, w0), (f1, w1) = self.state[i]
        kw = self.numbered(i, kw)
        if step[0] == "fill":
            # The execution id is the server's: never the same for two orders
            # (`kw` may leave it out: "").
            execid = kw.pop("execid", f"{o.networkid}X{f1}")
            return side.fill(o, step[1], f1, execid, **{"leavesqty": w1, **kw})
        extra = dict(price=str(step[1])) if step[0] == "m" else {}
        return side.answer(o, step[0], w0, w1, f1, rseq, **{**extra, **kw})


def live_naturally(side, plan):
    engine = side.engine()
    sent = [Sent(side, engine, p["orderno"], p["qty"], p["prefix"]) for p in plan]
    for o, p in zip(sent, plan):
        life = Life(side, o, p["steps"])
        deliver(engine, side.ack(o))
        for i, step in enumerate(p["steps"]):
            rseq = send_request(side, engine, o, step) if life.own(i) else ""
            deliver(engine, life.report(i, rseq))
    return sent


def claims_no_more_than_it_shows(record, cancelled):
    if record.orderstatus == "完全成交":
        assert record.matchqty == record.orderqty, picture(record)
    if cancelled:
        assert record.orderstatus not in ("改價成功", "減量成功"), picture(record)


@pytest.mark.parametrize("side", SIDES, ids=["domestic", "foreign"])
@settings(derandomize=True, database=None, max_examples=300, deadline=None,
          suppress_health_check=[HealthCheck.too_slow])
@given(plan=lives(), data=st.data())
def test_requests_and_reports_crossing_give_the_natural_status(side, plan, data):
    expected = live_naturally(side, plan)
    for want in expected:
        assert_sound(want.record)
        claims_no_more_than_it_shows(want.record, False)

    engine = side.engine()
    sent = [Sent(side, engine, p["orderno"], p["qty"], p["prefix"]) for p in plan]
    lives_ = [Life(side, o, p["steps"]) for o, p in zip(sent, plan)]
    # Per order: the next request to send, the request sequences, whether a
    # report arrived, whether the cancellation's acknowledgement did.
    next_request = [0] * len(sent)
    rseqs = [dict() for _ in sent]
    heard = [False] * len(sent)
    cancelled = [False] * len(sent)
    pending = [(k, None) for k in range(len(sent))] + \
              [(k, i) for k, p in enumerate(plan) for i in range(len(p["steps"]))]
    delivered, repeats = [], data.draw(st.integers(0, 4), label="repeats")

    def requests_before(k, i):
        """The requests of order k made before its step i, by index."""
        return [j for j, step in enumerate(plan[k]["steps"][:i + 1]) if step[0] != "fill"]

    while pending or any(next_request[k] < len(p["steps"]) for k, p in enumerate(plan)):
        choices = []
        for k, i in pending:
            if i is None or all(j in rseqs[k] for j in requests_before(k, i)):
                choices.append(("report", k, i))
        for k, p in enumerate(plan):
            steps = p["steps"]
            while next_request[k] < len(steps) and steps[next_request[k]][0] == "fill":
                next_request[k] += 1
            if next_request[k] < len(steps) and heard[k]:
                choices.append(("request", k, next_request[k]))
        if repeats and delivered:
            choices.append(("again",))
        what = choices[data.draw(st.integers(0, len(choices) - 1), label="next")]
        if what[0] == "request":
            _, k, i = what
            rseqs[k][i] = send_request(side, engine, sent[k], plan[k]["steps"][i])
            next_request[k] += 1
            continue
        if what[0] == "again":
            repeats -= 1
            k, i, report = delivered[data.draw(st.integers(0, len(delivered) - 1), label="again")]
        else:
            _, k, i = what
            pending.remove((k, i))
            report = side.ack(sent[k]) if i is None else lives_[k].report(i, rseqs[k].get(i))
            delivered.append((k, i, report))
        deliver(engine, report)
        heard[k] = True
        if i is not None and plan[k]["steps"][i][0] == "4":
            cancelled[k] = True
        claims_no_more_than_it_shows(sent[k].record, cancelled[k])

    for o, want in zip(sent, expected):
        assert engine._ordernoData[o.orderno] is o.record
        assert picture(o.record) == picture(want.record)
        assert_sound(o.record)


CROSSED = [
    # Four that went wrong: an order's steps, then the arrival after the new
    # order's acknowledgement, as (request or report, step index).
    ("domestic", 5, [("5", 2), ("m", 102), ("fill", 2), ("4",)],
     [("req", 0), ("req", 1), ("rep", 1), ("rep", 2), ("req", 3), ("rep", 3), ("rep", 0)],
     ("0002", "刪單成功", 5, 2, 0, 3)),
    ("domestic", 7, [("5", 1), ("fill", 1), ("5", 2), ("m", 104)],
     [("req", 0), ("rep", 0), ("rep", 1), ("req", 2), ("req", 3), ("rep", 3), ("rep", 2)],
     ("0006", "改價成功", 7, 1, 3, 3)),
    ("foreign", 4, [("m", 101), ("4",)],
     [("req", 0), ("req", 1), ("rep", 1), ("rep", 0)],
     ("0002", "刪單成功", 4, 0, 0, 4)),
    ("foreign", 9, [("m", 101), ("m", 102), ("4",)],
     [("req", 0), ("req", 1), ("req", 2), ("rep", 2), ("rep", 1), ("rep", 0)],
     ("0002", "刪單成功", 9, 0, 0, 9)),
]


@pytest.mark.parametrize("side_name,qty,steps,arrival,want", CROSSED)
def test_a_late_acknowledgement_of_an_earlier_request_leaves_the_later_status(side_name, qty, steps, arrival, want):
    side = Domestic if side_name == "domestic" else Foreign
    engine = side.engine()
    o = Sent(side, engine, "A1", qty, "ABCDE")
    life = Life(side, o, steps)
    deliver(engine, side.ack(o))
    rseqs = {}
    for what, i in arrival:
        if what == "req":
            rseqs[i] = send_request(side, engine, o, steps[i])
        else:
            deliver(engine, life.report(i, rseqs.get(i)))
    assert picture(o.record)[:6] == want
    natural = live_naturally(side, [dict(orderno="A1", qty=qty, steps=steps, prefix="ABCDE")])[0]
    assert picture(natural.record)[:6] == want


# ---------------------------------------------------------------- the sequences, one by one

@pytest.fixture(params=SIDES, ids=["domestic", "foreign"])
def side(request):
    return request.param


def test_a_fill_before_the_acknowledgement_reaches_the_sent_order(side):
    engine = side.engine()
    o = Sent(side, engine, "A1", 10, "ABCDE")
    assert len(seq_field(o.seq)) == 10 and seq_field(o.seq) != o.seq
    got, _ = deliver(engine, side.fill(o, 4, 4, "X1"))
    assert got is o.record
    assert deliver(engine, side.ack(o)) is o.record
    assert picture(o.record)[:6] == ("0003", "部份成交", 10, 4, 6, 0)
    assert engine._ordernoData == {"A1": o.record} and list(engine._SeqData.values()) == [o.record]


@pytest.mark.parametrize("late", ["after a fill", "after a reduction", "after a cancellation"])
def test_a_repeated_acknowledgement_moves_nothing_back(side, late):
    engine = side.engine()
    o = Sent(side, engine, "A1", 10, "ABCDE")
    deliver(engine, side.ack(o))
    if late == "after a fill":
        deliver(engine, side.fill(o, 4, 4, "X1"))
        want = ("0003", "部份成交", 10, 4, 6, 0)
    else:
        kind, cut = ("5", 3) if late == "after a reduction" else ("4", 10)
        rseq = request(side, engine, o, kind, cut)
        deliver(engine, side.answer(o, kind, 10, 10 - cut, 0, rseq))
        want = ("0001", "減量成功", 10, 0, 7, 3) if kind == "5" else ("0002", "刪單成功", 10, 0, 0, 10)
    deliver(engine, side.ack(o))
    assert picture(o.record)[:6] == want


def test_a_late_acknowledgement_gives_an_order_first_seen_in_a_fill_its_quantity(side):
    engine = side.engine()
    o = Sent(side, engine, "A9", 10)   # placed by another program: not tracked here
    other = side.engine()
    record, _ = deliver(other, side.fill(o, 4, 4, "X1"))
    assert record.orderqty == 0
    assert deliver(other, side.ack(o)) is record
    assert picture(record)[:6] == ("0003", "部份成交", 10, 4, 6, 0)
    assert_sound(record)


def test_a_prefix_given_again_books_an_old_fill_on_the_old_order(side):
    engine = side.engine()
    first = Sent(side, engine, "A1", 10, "ABCDE")
    deliver(engine, side.ack(first))
    second = Sent(side, engine, "A2", 5, "ABCDE")   # reconnected: the same prefix again
    assert second.seq != first.seq
    deliver(engine, side.ack(second))
    got, _ = deliver(engine, side.fill(first, 4, 4, "X1"))
    assert got is first.record and second.record.matchqty == 0
    assert engine._SeqData[first.seq] is first.record and engine._SeqData[second.seq] is second.record


@pytest.mark.parametrize("how", ["fill before the acknowledgement", "change acknowledged after a fill"])
def test_a_reduction_acknowledged_under_rule_set_b_settles(how):
    side = Domestic
    engine = side.engine()
    o = Sent(side, engine, "A1", 10, "ABCDE")
    if how == "fill before the acknowledgement":
        deliver(engine, side.fill(o, 4, 4, "X1"))
        deliver(engine, side.ack(o))
    else:
        deliver(engine, side.ack(o))
        rseq = request(side, engine, o, "m")
        deliver(engine, side.fill(o, 4, 4, "X1"))
        deliver(engine, side.answer(o, "m", 6, 6, 4, rseq))
    assert "e" in o.record.rawstatus
    rseq = request(side, engine, o, "5", 2)
    assert o.record.orderstatus == "減量中"
    deliver(engine, side.answer(o, "5", 6, 4, 4, rseq))
    assert picture(o.record)[:6] == ("0001", "減量成功", 10, 4, 4, 2)


def test_the_fill_between_a_cancel_request_and_its_acknowledgement_leaves_it_cancelled(side):
    # The server filled 4 before it cancelled the rest: the order's last
    # step is its cancellation, as when the fill arrives before the request.
    engine = side.engine()
    o = Sent(side, engine, "A1", 10, "ABCDE")
    deliver(engine, side.ack(o))
    rseq = request(side, engine, o, "4")
    deliver(engine, side.fill(o, 4, 4, "X1"))
    deliver(engine, side.answer(o, "4", 6, 0, 4, rseq))
    assert picture(o.record)[:6] == ("0002", "刪單成功", 10, 4, 0, 6)


@pytest.mark.parametrize("kind,cut", [("5", 2), ("4", 10)])
def test_a_repeated_reduction_or_cancellation_applies_once(side, kind, cut):
    engine = side.engine()
    o = Sent(side, engine, "A1", 10, "ABCDE")
    deliver(engine, side.ack(o))
    rseq = request(side, engine, o, kind, cut)
    answer = side.answer(o, kind, 10, 10 - cut, 0, rseq)
    deliver(engine, answer)
    deliver(engine, answer)
    assert (o.record.nomatchqty, o.record.delqty) == (10 - cut, cut)


def test_a_repeated_reduction_on_an_order_of_unknown_quantity_applies_once():
    # First heard of in a fill, which carries no ordered quantity.
    side = Domestic
    o = Sent(side, side.engine(), "A9", 10)
    engine = side.engine()
    record, _ = deliver(engine, side.fill(o, 2, 2, "X1"))
    assert record.orderqty == 0
    answer = side.answer(o, "5", 8, 6, 2, "")
    deliver(engine, answer)
    deliver(engine, answer)
    assert quantities(record) == (10, 2, 6, 2)


def test_an_untracked_cancel_leaving_more_than_it_found_is_refused(side):
    engine = side.engine()
    o = Sent(side, side.engine(), "U1", 3)
    with pytest.raises(ValueError, match="U1.*leavesqty"):
        deliver(engine, side.answer(o, "4", 3, 5, 0, ""))
    assert engine._ordernoData == {}


def test_a_record_created_under_a_tracked_header_number_leaves_the_order_in_place(side):
    engine = side.engine()
    o = Sent(side, engine, "A1", 10, "ABCDE")
    deliver(engine, side.ack(o))
    stranger = Sent(side, side.engine(), "B7", 2)
    stranger.seq = o.seq   # a report of another order under this order's header number
    created = deliver(engine, side.ack(stranger, oriseq=""))
    assert created is not o.record and created.orderno == "B7"
    assert engine._SeqData[o.seq] is o.record and engine._ordernoData["A1"] is o.record
    assert engine._ordernoData["B7"] is created


def malformed(side, o):
    """Three reports under a confirmed order's header number that contradict
    it: another order number and no account, a fill with no order number and
    no execution id, a cancellation whose broker id came garbled."""
    return [side.ack(o, orderno="Z9", investoracno=""),
            side.fill(o, 3, 3, "", orderno="", investoracno=""),
            side.answer(o, "4", 10, 0, 0, o.seq, brokerid="F0\ufffd2000")]


def test_malformed_reports_never_take_a_confirmed_order_over(side):
    engine = side.engine()
    o = Sent(side, engine, "A1", 10, "ABCDE")
    deliver(engine, side.ack(o))
    before = picture(o.record)
    for report in malformed(side, o):
        got = deliver(engine, report)
        got = got[0] if isinstance(got, tuple) else got
        assert got is not o.record
    assert picture(o.record) == before
    assert engine._SeqData[o.seq] is o.record and engine._ordernoData["A1"] is o.record
    # The good fill still reaches the script's record.
    got, fill = deliver(engine, side.fill(o, 4, 4, "X1"))
    assert got is o.record and picture(o.record)[:6] == ("0003", "部份成交", 10, 4, 6, 0)


def test_a_contradicting_fill_is_not_marked_seen(side):
    engine = side.engine()
    o = Sent(side, engine, "A1", 10, "ABCDE")
    deliver(engine, side.ack(o))
    got, _ = deliver(engine, side.fill(o, 4, 4, "X1", investoracno=""))
    assert got is not o.record and o.record.matchqty == 0
    got, _ = deliver(engine, side.fill(o, 4, 4, "X1"))
    assert got is o.record and o.record.matchqty == 4


def test_a_confirmation_after_a_reload_tracks_the_script_s_record_again(side):
    engine = side.engine()
    o = Sent(side, engine, "A1", 10, "ABCDE")
    deliver(engine, side.ack(o))
    deliver(engine, side.fill(o, 4, 4, "X1"))
    reloaded = type(o.record)(orderno="A1", investoracno=ACCOUNT, orderqty=10, matchqty=4, nomatchqty=6)
    engine._ordernoData = {"A1": reloaded}
    deliver(engine, side.ack(o))   # the server replays the day's reports
    assert engine._ordernoData["A1"] is o.record
    assert picture(o.record)[:6] == ("0003", "部份成交", 10, 4, 6, 0)


# A fill the server made before it applied a request, arriving only after the
# request's acknowledgement: the status the acknowledgement gave stays.
# (kind, cut, expected status, working, reduced)
OVERTAKEN = [
    ("5", 2, ("0001", "減量成功"), 4, 2),
    ("m", 0, ("0006", "改價成功"), 6, 0),
    ("4", 6, ("0002", "刪單成功"), 0, 6),
]


@pytest.mark.parametrize("kind,cut,status,working,reduced", OVERTAKEN, ids=["reduce", "change", "cancel"])
def test_a_fill_arriving_after_the_acknowledgement_of_a_later_request(side, kind, cut, status, working, reduced):
    engine = side.engine()
    o = Sent(side, engine, "A1", 10, "ABCDE")
    deliver(engine, side.ack(o))
    rseq = request(side, engine, o, kind, cut)
    deliver(engine, side.answer(o, kind, 6, 6 - cut, 4, rseq))   # 4 were filled at the server by then
    deliver(engine, side.fill(o, 4, 4, "X1"))
    assert picture(o.record)[:6] == status + (10, 4, working, reduced)


def test_a_reduction_settles_whatever_a_fill_wrote_while_it_was_on_its_way():
    side = Domestic
    engine = side.engine()
    o = Sent(side, engine, "A1", 10, "ABCDE")
    deliver(engine, side.fill(o, 2, 2, "X1"))   # before the acknowledgement: rule set B from here on
    deliver(engine, side.ack(o))
    rseq = request(side, engine, o, "5", 2)
    deliver(engine, side.fill(o, 2, 4, "X2"))
    deliver(engine, side.answer(o, "5", 6, 4, 4, rseq))
    assert picture(o.record)[:6] == ("0001", "減量成功", 10, 4, 4, 2)
