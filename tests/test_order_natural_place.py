"""Each report takes its place in its order's natural order by what it
carries: an acknowledgement of the script's own request by that request's
serial, a fill by its cumulative quantity and what it leaves working, an
acknowledgement of a request made elsewhere (by the desk, another program)
by the working quantities it carries.  Whatever the arrival, the order ends
with the record its natural order gives, and no status ever contradicts the
quantities beside it.  Both sides, at the order logic."""

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from test_order_convergence import (Domestic, Foreign, Life, Sent, assert_sound, deliver, life_plans, live_naturally,
                                    picture, send_request)

PAIRS = {"0000": "委託成功", "0001": ("減量成功", "減量中"), "0002": ("刪單成功", "取消中"), "0003": "部份成交",
         "0004": "完全成交", "0006": ("改價成功", "改價中"), "STAR": ("委託中", "減量中")}
OPEN = ("委託成功", "改價成功", "取消中", "減量中", "改價中")


def agrees_with_itself(record):
    """A status never contradicts its record: all filled is fully filled;
    nothing working is neither confirmed, changed nor on its way; still
    working is neither cancelled nor fully filled; a code with its own text."""
    shown = picture(record)
    if record.statuscode in PAIRS:
        assert record.orderstatus in PAIRS[record.statuscode], shown
    if record.orderqty > 0 and record.matchqty == record.orderqty:
        assert record.orderstatus == "完全成交", shown
    if record.orderstatus != "委託中":
        if record.nomatchqty == 0:
            assert record.orderstatus not in OPEN, shown
        else:
            assert record.orderstatus not in ("刪單成功", "完全成交"), shown


# ---------------------------------------------------------------- the cases, as they arrive

# Steps in the order they arrive:
#   ("ack",)                                  the new order's acknowledgement
#   ("req", name, kind, value)                the script's request (value: a cut or a price)
#   ("ans", kind, before, left, filled, name)  an order report: of the script's request `name`,
#                                             or of one made elsewhere (None)
#   ("fill", qty, cum, left, execid)
CASES = [
    ("domestic: changed, reduced elsewhere, filled, cancelled elsewhere", Domestic, 10,
     [("ack",), ("req", "c", "m", 101), ("ans", "5", 10, 2, 0, None), ("ans", "m", 2, 2, 0, "c"),
      ("fill", 1, 1, 1, "X1"), ("ans", "4", 1, 0, 1, None)],
     ("0002", "刪單成功", 10, 1, 0, 9)),
    ("domestic: reduced elsewhere and by the script, changed elsewhere, then a fill", Domestic, 11,
     [("ack",), ("ans", "5", 11, 9, 0, None), ("req", "r", "5", 3), ("ans", "5", 9, 6, 0, "r"),
      ("ans", "m", 6, 6, 0, None), ("fill", 1, 1, 5, "X1")],
     ("0003", "部份成交", 11, 1, 5, 5)),
    ("domestic: reductions crossing, then the last lot filled", Domestic, 9,
     [("ack",), ("req", "r", "5", 6), ("ans", "5", 9, 7, 0, None), ("ans", "5", 7, 1, 0, "r"),
      ("fill", 1, 1, 0, "X1")],
     ("0003", "部份成交", 9, 1, 0, 8)),
    ("domestic: the reduction's acknowledgement after the change's and a fill", Domestic, 4,
     [("ack",), ("req", "r", "5", 3), ("req", "c", "m", 101), ("ans", "m", 1, 1, 0, "c"),
      ("fill", 1, 1, 0, "X1"), ("ans", "5", 4, 1, 0, "r")],
     ("0003", "部份成交", 4, 1, 0, 3)),
    # The change's acknowledgement went out after the fill and shows it.
    ("foreign: the fill before the change's acknowledgement", Foreign, 4,
     [("ack",), ("req", "c", "m", 101), ("fill", 4, 4, 0, "X1"), ("ans", "m", 0, 0, 4, "c")],
     ("0004", "完全成交", 4, 4, 0, 0)),
    ("foreign: a cancellation whose acknowledgement shows nothing filled", Foreign, 5,
     [("ack",), ("fill", 2, 2, 3, "X1"), ("req", "x", "4", 0), ("ans", "4", 3, 0, 0, "x")],
     ("0002", "刪單成功", 5, 2, 0, 3)),
    ("domestic: the fill between a cancel request and its acknowledgement", Domestic, 10,
     [("ack",), ("req", "x", "4", 0), ("fill", 4, 4, 6, "X1"), ("ans", "4", 6, 0, 4, "x")],
     ("0002", "刪單成功", 10, 4, 0, 6)),
    ("domestic: the same, its acknowledgement naming no request", Domestic, 10,
     [("ack",), ("req", "x", "4", 0), ("fill", 4, 4, 6, "X1"), ("ans", "4", 6, 0, 4, "")],
     ("0002", "刪單成功", 10, 4, 0, 6)),
    ("foreign: the same, its acknowledgement naming no request", Foreign, 10,
     [("ack",), ("req", "x", "4", 0), ("fill", 4, 4, 6, "X1"), ("ans", "4", 6, 0, 4, "")],
     ("0002", "刪單成功", 10, 4, 0, 6)),
]


def run(side, qty, steps, engine=None, placed_here=True):
    engine = engine or side.engine()
    o = Sent(side, engine if placed_here else side.engine(), "A1", qty, "ABCDE")
    rseqs, records = {}, []
    for step in steps:
        if step[0] == "ack":
            got = deliver(engine, side.ack(o))
        elif step[0] == "req":
            _, name, kind, value = step
            rseqs[name] = send_request(side, engine, o, (kind, value))
            got = o.record
        elif step[0] == "ans":
            _, kind, before, left, filled, name = step
            extra = dict(price="101") if kind == "m" else {}
            got = deliver(engine, side.answer(o, kind, before, left, filled, rseqs.get(name, name or ""), **extra))
        else:
            _, qty_, cum, left, execid = step
            got = deliver(engine, side.fill(o, qty_, cum, execid, leavesqty=left))[0]
        records.append(got)
        agrees_with_itself(got)
    return o, records


@pytest.mark.parametrize("label,side,qty,steps,want", CASES, ids=[c[0] for c in CASES])
def test_each_report_takes_its_natural_place(label, side, qty, steps, want):
    o, records = run(side, qty, steps)
    assert all(r is o.record for r in records)
    assert picture(o.record)[:6] == want
    assert_sound(o.record)


@pytest.mark.parametrize("side", [Domestic, Foreign], ids=["domestic", "foreign"])
def test_an_order_first_heard_of_in_a_fill_counts_an_older_fill_once(side):
    # Placed elsewhere: its fill of cumulative 5 first, then its
    # acknowledgement, then the older fill of cumulative 4.
    engine = side.engine()
    o = Sent(side, side.engine(), "A1", 5, "ABCDE")
    record, _ = deliver(engine, side.fill(o, 1, 5, "X2", leavesqty=0))
    assert deliver(engine, side.ack(o)) is record
    got, fill = deliver(engine, side.fill(o, 4, 4, "X1", leavesqty=1))
    assert got is record and fill.matchqty == 4
    assert picture(record)[:6] == ("0004", "完全成交", 5, 5, 0, 0)


# ---------------------------------------------------------------- property

# Steps at the server in their natural order, each request made by the
# script ("own") or elsewhere ("else").
lives = life_plans(6, ("own", "else"))


@pytest.mark.slow
@pytest.mark.parametrize("side", [Domestic, Foreign], ids=["domestic", "foreign"])
@settings(derandomize=True, database=None, max_examples=300, deadline=None,
          suppress_health_check=[HealthCheck.too_slow])
@given(plan=lives(), data=st.data())
def test_any_delivery_of_one_connection_gives_the_natural_record(side, plan, data):
    """Each order's order reports come in the order the server sent them,
    its fills in theirs, the two (and the orders) interleaved in any way;
    the script's requests cross them (a request goes out once the order is
    known, before its acknowledgement, and nothing the server did after it
    comes before it); a few reports come again after a reconnect."""
    expected = live_naturally(side, plan)
    for want in expected:
        assert_sound(want.record)
        agrees_with_itself(want.record)

    engine = side.engine()
    sent = [Sent(side, engine, p["orderno"], p["qty"], p["prefix"]) for p in plan]
    servers = [Life(side, o, p["steps"]) for o, p in zip(sent, plan)]
    replies = [[None] + [i for i, s in enumerate(p["steps"]) if s[0] != "fill"] for p in plan]
    fills = [[i for i, s in enumerate(p["steps"]) if s[0] == "fill"] for p in plan]
    requests = [[i for i in range(len(p["steps"])) if servers[k].own(i)] for k, p in enumerate(plan)]
    rseqs = [dict() for _ in plan]
    delivered, repeats = [], data.draw(st.integers(0, 3), label="repeats")

    def may_come(k, i):
        """Every request of the script that the server applied before step i went out."""
        return i is None or all(j in rseqs[k] for j in requests[k] if j <= i)

    while any(replies) or any(fills) or any(requests):
        choices = []
        for k in range(len(plan)):
            for queue in (replies[k], fills[k]):
                if queue and may_come(k, queue[0]):
                    choices.append(("report", k, queue))
            if requests[k] and engine._ordernoData.get(sent[k].orderno) is sent[k].record:
                choices.append(("request", k, None))
        if repeats and delivered:
            choices.append(("again", None, None))
        what, k, queue = choices[data.draw(st.integers(0, len(choices) - 1), label="next")]
        if what == "request":
            i = requests[k].pop(0)
            rseqs[k][i] = send_request(side, engine, sent[k], plan[k]["steps"][i])
            agrees_with_itself(sent[k].record)
            continue
        if what == "again":
            repeats -= 1
            k, report = delivered[data.draw(st.integers(0, len(delivered) - 1), label="again")]
        else:
            i = queue.pop(0)
            report = side.ack(sent[k]) if i is None else servers[k].report(i, rseqs[k].get(i, ""))
            delivered.append((k, report))
        deliver(engine, report)
        agrees_with_itself(sent[k].record)

    for o, want in zip(sent, expected):
        assert engine._ordernoData[o.orderno] is o.record
        assert picture(o.record) == picture(want.record)
        assert_sound(o.record)
