"""The domestic trading service's report channel against the scripted trading
server: subscriptions after each connected frame, the account filter, Big5
bodies, reconnects, and logout while reports stream (the report sequences
both services share: test_trading_report_sequences.py)."""

import struct
import threading
import time

import pytest

from rigs.trading import ACCOUNT, OTHER, make_rig, wait_for  # noqa: F401
from sim.tcp import build_frame, shift_right


# ---------------------------------------------------------------- subscriptions

def su1_frames(srv):
    return [f for f in srv.received if f.head == 0x30 and f.fields["function"] == b"SU1"]


def test_subscriptions_follow_each_connected_frame(make_rig):
    rig = make_rig()
    srv = rig.srv
    frames = su1_frames(srv)
    # The connecting frame first, then one subscription per account (also
    # the one that may not order), in the table's order.
    assert srv.received[0].head == 0x01 and srv.received[0].body == b"u123"
    assert [f.fields["seq"] for f in frames] == [b"AAAAA0001 ", b"AAAAA0002 "]
    for f, actno in zip(frames, [ACCOUNT, OTHER]):
        assert f.shifted and shift_right(f.raw) == f.plain
        head, _t, seq, fn, system, code, encode, _d, length = struct.unpack(">c9s10s3s3s7sc14sH", f.plain[:50])
        assert (head, fn, encode, length) == (b"0", b"SU1", b"1", len(f.body))
        assert f.body == b"F002000\x01" + actno.encode() + b"\x01\x01*" and f.plain[-1:] == b"\n"

    # A reconnect: a new prefix, the serial from 0001, every account again.
    srv.reset()
    srv.wait_subscriptions(4)
    assert [f.fields["seq"] for f in su1_frames(srv)][2:] == [b"BBBBB0001 ", b"BBBBB0002 "]
    _, pkt = rig.place()
    assert pkt["seq"] == "BBBBB0003"


def test_a_user_without_accounts_subscribes_to_nothing(make_rig):
    rig = make_rig(accounts={})
    wait_for(lambda: rig.svc._replylogic._beginseq == "AAAAA")
    time.sleep(0.1)
    assert su1_frames(rig.srv) == []


def test_a_repeated_prefix_continues_its_serial(make_rig):
    # A server that gives the same prefix again after a hang-up gets no
    # number twice: the serial goes on where it stopped.
    rig = make_rig(connected=["AAAAA", "AAAAA"])
    _, first = rig.place(note="first")
    assert first["seq"] == "AAAAA0003"
    rig.srv.reset()
    rig.srv.wait_subscriptions(4)
    assert [s[2] for s in rig.srv.subscriptions()] == ["AAAAA0001", "AAAAA0002", "AAAAA0004", "AAAAA0005"]
    _, second = rig.place(note="second")
    assert second["seq"] == "AAAAA0006"


# ---------------------------------------------------------------- texts and failures

def test_big5_bodies_keep_big5_readings_and_take_what_only_the_code_page_has(make_rig):
    rig = make_rig()
    # "碁" exists only in the wider code page; the pair 0xA2 0x47 reads "£"
    # in Big5 but "￡" in the code page, and keeps its Big5 reading.
    assert "£".encode("big5") == b"\xa2\x47" and b"\xa2\x47".decode("cp950") == "￡"
    rig.srv.send(rig.srv.reply(None, exectype="0", orderno="B1", investoracno=ACCOUNT, productid="宏碁£",
                               orderqty=1, leavesqty=1))
    (order,) = rig.wait("on_reply")
    assert order.productid == "宏碁£"


@pytest.mark.parametrize("body,position", [(b"ok\x01\xff\xfe", 3), (b"\xa4\xa4\x01\xa4", 3),
                                           (b"\xf9\xd6\x01\xc8\xa0", 3)])
def test_a_body_in_neither_code_is_the_big5_error(make_rig, body, position):
    rig = make_rig()
    rig.srv.send(rig.srv.frame("300", "AAAAA0009", None, raw_body=body))
    (err,) = rig.wait("on_error")
    with pytest.raises(UnicodeDecodeError) as info:
        body.decode("big5")
    assert err.startswith("gavrel_on_message -Exception 'big5' codec can't decode byte ")
    assert f"in position {position}:" in err
    assert rig.lines[-1] == err


@pytest.mark.parametrize("frame,text", [
    (build_frame(0x30, b"x", fields={"seq": b"\xff", "function": "300"}),
     "gavrel_on_message -Exception 'utf-8' codec can't decode byte 0xff"),
    (build_frame(0x30, b"1\x012", fields={"seq": "A", "function": "300"}),
     "gavrel_on_message -Exception list index out of range"),
])
def test_a_bad_frame_is_reported_and_the_next_one_handled(make_rig, frame, text):
    rig = make_rig()
    _, pkt = rig.place()
    rig.srv.send_frames([frame, rig.ack(pkt)])
    rig.wait("on_reply")
    assert rig.named("on_error")[0].startswith(text)


def test_an_unknown_function_is_only_logged_and_other_heads_ignored(make_rig):
    rig = make_rig()
    rig.srv.send_frames([rig.srv.frame("777", "AAAAA0001", ["a", "b"]),
                         build_frame(0x31, b"zz", fields={"function": "300"})])
    wait_for(lambda: any(x.startswith("gavrel_on_message -function b'777'") for x in rig.lines))
    assert [x for x in rig.lines if x.startswith("gavrel_on_message")] == [
        "gavrel_on_message -function b'777' reply ['a', 'b']"]
    assert rig.events == []


def test_on_reply_that_raises_skips_on_match(make_rig):
    rig = make_rig()
    _, pkt = rig.place()

    def bad(order):
        raise RuntimeError("script bug")
    rig.svc.on_reply = bad
    rig.srv.send_frames([rig.ack(pkt),
                         rig.srv.match(pkt, orderno="A1", exectype="2", matchqty=10, leavesqty=0, cumqty=10,
                                       execid="X")])
    rig.wait("on_error", 2)
    assert rig.named("on_error") == ["gavrel_on_message -Exception script bug"] * 2
    assert rig.named("on_match") == []
    # The fill was applied all the same.
    assert rig.svc._replylogic._ordernoData["A1"].matchqty == 10


def test_logout_while_reports_stream(make_rig):
    rig = make_rig()
    _, pkt = rig.place()
    closed = threading.Event()
    late = []

    def on_reply(order):
        if closed.is_set():
            late.append(order)
        time.sleep(0.0005)
    rig.svc.on_reply = on_reply
    stop = threading.Event()

    def stream():
        n = 0
        while not stop.is_set():
            n += 1
            frames = [rig.srv.match(pkt, orderno="A1", exectype="1", matchqty=1, leavesqty=5, cumqty=1,
                                    execid=f"X{n}-{i}") for i in range(20)]
            try:
                rig.srv.send_frames(frames)
            except Exception:
                return
    t = threading.Thread(target=stream)
    t.start()
    wait_for(lambda: len(rig.svc._replylogic._matchData) > 50)
    rig.svc.close()
    closed.set()
    time.sleep(0.2)
    stop.set()
    t.join(5)
    assert late == []
