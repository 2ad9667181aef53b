"""The foreign trading service's report channel against the scripted foreign
trading server: subscriptions after each connected frame, order and match
reports in every order the server may send them, order answers, the account
filter, Big5 bodies and reconnects."""

import struct
import time

import pytest

from rigs.trading import ACCOUNT, OTHER, make_foreign_rig, wait_for  # noqa: F401
from sim.tcp import build_frame, shift_right


def state(order):
    return (order.statuscode, order.orderqty, order.matchqty, order.nomatchqty, order.delqty)


def su1_frames(srv):
    return [f for f in srv.received if f.head == 0x30 and f.fields["function"] == b"SU1"]


# ---------------------------------------------------------------- subscriptions

@pytest.mark.parametrize("accounts,connected,seqs", [
    ({ACCOUNT: True, OTHER: False}, ["AAAAA", "BBBBB"],
     [b"AAAAA0001 ", b"AAAAA0002 ", b"BBBBB0001 ", b"BBBBB0002 "]),
    ({ACCOUNT: True}, ["AAAAA", "AAAAA"], [b"AAAAA0001 ", b"AAAAA0002 "]),
    ({}, ["AAAAA", "BBBBB"], []),
], ids=["two accounts", "a prefix given again", "no accounts"])
def test_subscriptions_follow_each_connected_frame(make_foreign_rig, accounts, connected, seqs):
    rig = make_foreign_rig(accounts=accounts, connected=connected)
    srv = rig.srv
    wait_for(lambda: rig.svc._replylogic._beginseq == "AAAAA")
    srv.reset()
    wait_for(lambda: len(su1_frames(srv)) == len(seqs) and rig.svc._gavrel.connected)
    time.sleep(0.05)
    frames = su1_frames(srv)
    assert srv.received[0].head == 0x01 and srv.received[0].body == b"u123"
    assert [f.fields["seq"] for f in frames] == seqs
    for f, actno in zip(frames, list(accounts) * 2):
        assert f.shifted and shift_right(f.raw) == f.plain
        head, _t, seq, fn, system, code, encode, _d, length = struct.unpack(">c9s10s3s3s7sc14sH", f.plain[:50])
        assert (head, fn, system, code, encode, length) == (b"0", b"SU1", b"API", b"0000000", b"1", len(f.body))
        assert f.body == b"F002000\x01" + actno.encode() + b"\x01\x01*" and f.plain[-1:] == b"\n"


def test_a_refused_subscription_is_reported_with_its_account(make_foreign_rig):
    rig = make_foreign_rig()
    (_, _, first), (_, _, second) = rig.srv.subscriptions()
    rig.srv.send(rig.srv.answer(second, "E000009", "帳號錯誤"))
    assert rig.wait("on_reply") == [None]
    text = f"gavrel_on_message -subscription refused actno {OTHER} E000009 帳號錯誤"
    assert rig.named("on_error") == [text] and text in rig.lines
    # An accepting answer to a subscription says nothing.
    rig.srv.send(rig.srv.answer(first, "0000000", ""))
    time.sleep(0.1)
    assert rig.named("on_error") == [text] and rig.named("on_reply") == [None]


# ---------------------------------------------------------------- report sequences

def ack_then(*steps):
    def run(rig, pkt):
        rig.srv.send(rig.ack(pkt))
        for step in steps:
            step(rig, pkt)
    return run


def fill(qty, leaves, cum, execid, seq=""):
    def step(rig, pkt):
        rig.srv.send(rig.srv.match(pkt, orderno="A1", exectype="1" if leaves else "2", matchqty=qty,
                                   leavesqty=leaves, cumqty=cum, execid=execid, networkid="NA1",
                                   matchprice="5000.5", seq=seq))
    return step


def change(kind, answer, before_answer=None, **request):
    def step(rig, pkt):
        rig.wait("on_reply")
        _, cpkt = rig.replace(kind, "A1", **request)
        if before_answer:
            before_answer(rig, pkt)
        rig.srv.send(rig.srv.reply(cpkt, orderno="A1", exectype=kind, seq=cpkt["seq"], orderqty=10, **answer))
    return step


def refused(rig, pkt):
    rig.srv.send(rig.srv.answer(pkt["seq"], "E000123", "價格超過漲跌停"))


def fill_first(rig, pkt):
    fill(3, 7, 3, "X1", seq=pkt["seq"])(rig, pkt)
    rig.srv.send(rig.ack(pkt))


def twice(rig, pkt):
    rig.srv.send(rig.ack(pkt))
    rig.srv.send(rig.ack(pkt))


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
    ("price changed", ack_then(change("m", dict(leavesqty=10, price="5010"), ordertype="L", price="5010",
                                      ordercondition="R")), 2, 0, ("0006", 10, 0, 10, 0)),
    ("refused", refused, 1, 0, ("9999", 10, 0, 0, 0)),
]


@pytest.mark.parametrize("shift", [True, False], ids=["shifted", "plain"])
@pytest.mark.parametrize("steps,replies,matches,expected", [s[1:] for s in SEQUENCES], ids=[s[0] for s in SEQUENCES])
def test_report_sequences(make_foreign_rig, shift, steps, replies, matches, expected):
    rig = make_foreign_rig(shift=shift)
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
    if expected[0] != "9999":
        assert rig.svc._replylogic._ordernoData["A1"] is tracked


def test_a_refusal_answer_marks_the_order(make_foreign_rig):
    rig = make_foreign_rig()
    resp, pkt = rig.place()
    refused(rig, pkt)
    (order,) = rig.wait("on_reply")
    assert order is rig.svc._replylogic._SeqData[resp.seq]
    assert (order.statuscode, order.orderstatus) == ("9999", "中台回覆錯誤:E000123 價格超過漲跌停")


def test_a_reconnect_in_the_middle_with_a_late_acknowledgement(make_foreign_rig):
    rig = make_foreign_rig()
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


# ---------------------------------------------------------------- order answers

# return code, a tracked order answered, on_reply arguments, the order's status after
ANSWERS = [
    ("0000000", True, [], "STAR"),
    ("0      ", True, [], "STAR"),
    ("  00   ", True, [], "STAR"),
    ("E000001", True, ["order"], "9999"),
    ("0000001", True, ["order"], "9999"),
    ("       ", True, ["order"], "9999"),
    ("E000001", False, [None], None),
]


def sync(rig, nones=0):
    """Returns once every frame sent so far was handled: a refusal of no
    request comes last and reaches on_reply as None (after `nones` others
    that frames sent before it hand on)."""
    rig.srv.send(rig.srv.answer("QQQQQ9999", "E000001", "sync"))
    wait_for(lambda: rig.named("on_reply").count(None) == nones + 1)


@pytest.mark.parametrize("code,matched,replies,status", ANSWERS,
                         ids=["zeros", "zero", "padded zeros", "refusal", "non-zero", "blank", "unmatched"])
def test_order_answers(make_foreign_rig, code, matched, replies, status):
    rig = make_foreign_rig()
    resp, pkt = rig.place()
    tracked = rig.svc._replylogic._SeqData[resp.seq]
    rig.srv.send(rig.srv.answer(pkt["seq"] if matched else "QQQQQ0001", code, "訊息"))
    sync(rig, replies.count(None))
    assert rig.named("on_reply")[:-1] == [tracked if r == "order" else r for r in replies]
    if status:
        assert tracked.statuscode == status
    assert rig.named("on_error") == []


# ---------------------------------------------------------------- texts and failures

def test_big5_bodies(make_foreign_rig):
    rig = make_foreign_rig()
    # "碁" exists only in the wider code page.
    rig.srv.send(rig.srv.reply(None, exectype="0", orderno="B1", investoracno=ACCOUNT, symbol="宏碁",
                               note="備註", orderqty=1, leavesqty=1, seq="ZZZZZ0009"))
    (order,) = rig.wait("on_reply")
    assert (order.symbol, order.note) == ("宏碁", "備註")


def test_a_raising_on_reply_skips_on_match(make_foreign_rig):
    rig = make_foreign_rig()
    resp, pkt = rig.place()
    rig.srv.send(rig.ack(pkt))
    rig.wait("on_reply")

    def boom(order):
        raise ValueError("boom")
    rig.svc.on_reply = boom
    rig.srv.send(rig.srv.match(pkt, orderno="A1", exectype="1", matchqty=1, leavesqty=9, cumqty=1, execid="X1"))
    assert rig.wait("on_error") == ["gavrel_on_message -Exception boom"]
    assert rig.named("on_match") == []
    assert rig.lines[-1] == "gavrel_on_message -Exception boom"
    # The fill was applied all the same.
    assert rig.svc._replylogic._ordernoData["A1"].matchqty == 1


@pytest.mark.parametrize("function", ["210", "300", "999"])
def test_other_function_codes_are_only_logged(make_foreign_rig, function):
    rig = make_foreign_rig()
    rig.srv.send(rig.srv.frame(function, "ZZZZZ0001", ["a", "b"]))
    sync(rig)
    assert rig.events == [("on_reply", None)]
    assert any(x.startswith("gavrel_on_message -function ") and function in x for x in rig.lines)


def test_a_bad_body_ends_only_its_frame(make_foreign_rig):
    rig = make_foreign_rig()
    rig.srv.send(rig.srv.frame("310", "ZZZZZ0001", [], raw_body=b"\xff\xfe\x01x"))
    (text,) = rig.wait("on_error")
    assert text.startswith("gavrel_on_message -Exception ")
    # Too few fields for a report.
    rig.srv.send(rig.srv.frame("311", "ZZZZZ0001", ["a", "b"]))
    assert len(rig.wait("on_error", 2)) == 2
    resp, pkt = rig.place()
    rig.srv.send(rig.ack(pkt))
    assert rig.wait("on_reply")[0].orderno == "A1"


def test_an_encode_field_other_than_1_is_read_as_sent(make_foreign_rig):
    rig = make_foreign_rig()
    body = "\x01".join(["1", "NX", "0", "", "X1", "1", "F002000", ACCOUNT] + [""] * 16 + ["1", "1"]
                       + [""] * 16).encode()
    frame = build_frame(0x30, body, fields={"seq": "ZZZZZ0002", "function": "310", "encode": "2"})
    rig.srv.send(frame)
    (order,) = rig.wait("on_reply")
    assert (order.orderno, order.networkid) == ("X1", "NX")
