"""The loopback broker itself, checked with raw sockets and `struct`, so that a
later failure against it is the client's and not the simulator's."""

import os
import random
import socket
import struct
import threading
import time

import pytest

from conftest import rotate_body
from sim.tcp import Broker, Frame, build_frame, shift_left, shift_right

# The published header layouts (head byte included), then the length.
LAYOUT = {
    "trading": "c9s10s3s3s7sc14s",
    "quote": "c9s9s9s20s",
    "tavelo": "c9s9s9s18s1s1s",
}
NAMES = {
    "trading": ["messagetime", "seq", "function", "systemcode", "returnCode", "encode", "data"],
    "quote": ["messagetime", "oldseq", "newseq", "userid"],
    "tavelo": ["messagetime", "oldseq", "newseq", "userid", "transcode", "ordersrc"],
}
END = {"trading": b"\x0a", "quote": b"\x0a", "tavelo": b"\xaa"}


def connect(broker):
    sock = socket.create_connection(("127.0.0.1", broker.port), timeout=5)
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return sock


def unpack_header(channel, frame):
    """The header's values by the published layout, the length last."""
    return struct.unpack(LAYOUT[channel], frame[:48]) + struct.unpack(">H", frame[48:50])


def recv_exact(sock, n):
    data = b""
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        assert chunk, f"stream ended after {len(data)} of {n} bytes"
        data += chunk
    return data


def expected_frame(channel, head, values, body, end=None):
    """Frame bytes from `struct` alone: every value blank-filled by the test."""
    filled = [values.get(name, b"").ljust(width, b" ")
              for name, width in zip(NAMES[channel], _widths(channel))]
    return (struct.pack(LAYOUT[channel], bytes([head]), *filled)
            + struct.pack(">H", len(body)) + body + (end or END[channel]))


def _widths(channel):
    """Field widths after the head, read off the layout text ("9s" -> 9, "c" -> 1)."""
    widths = []
    num = ""
    for ch in LAYOUT[channel][1:]:
        if ch.isdigit():
            num += ch
        else:
            widths.append(int(num) if num else 1)
            num = ""
    return widths


SAMPLE_FIELDS = {
    "trading": {"messagetime": b"090507123", "seq": b"000000042", "function": b"SU1",
                "systemcode": b"API", "returnCode": b"0000000", "encode": b"0"},
    "quote": {"messagetime": b"235959999", "userid": b"A123456789"},
    "tavelo": {"messagetime": b"120000000", "userid": b"A" * 18, "transcode": b"\x06"},
}


@pytest.mark.parametrize("channel", ["trading", "quote", "tavelo"])
@pytest.mark.parametrize("body", [b"", b"x" * 23, bytes(range(256)) + b"\x01" * 44])
def test_build_frame_agrees_with_struct(channel, body):
    fields = SAMPLE_FIELDS[channel]
    frame = build_frame(0x23, body, channel=channel, fields=fields)
    assert frame == expected_frame(channel, 0x23, fields, body)
    assert len(frame) == 51 + len(body)
    # fields not given are blanks; the length is big-endian
    blank = build_frame(0xA7, body, channel=channel)
    assert blank == expected_frame(channel, 0xA7, {}, body)
    if len(body) == 300:
        assert frame[48:50] == b"\x01\x2c"
    # text values are UTF-8; a chosen end byte and a forged length are honoured
    forged = build_frame(1, b"ab", channel=channel, end=0x7E, length=9,
                         fields={"messagetime": "000000000"})
    assert forged[1:10] == b"000000000" and forged[48:50] == b"\x00\x09"
    assert forged[-1:] == b"\x7e" and len(forged) == 53


@pytest.mark.parametrize("bad", [
    dict(head=1, channel="nope"),
    dict(head=1, fields={"nosuch": b"x"}),
    dict(head=1, fields={"function": b"TOOLONG"}),
    dict(head=1, channel="quote", shift=True),
    dict(head=b"ab"),
    dict(head=1, body=b"x" * 65536),
])
def test_build_frame_refuses_mistakes(bad):
    with pytest.raises(ValueError):
        build_frame(**bad)


def test_shift_round_trip_and_rotation():
    rng = random.Random(1234)
    for _ in range(200):
        size = rng.choice([51, 52, 57, 58, 64, 300, 1000])
        frame = bytes(rng.getrandbits(8) for _ in range(size))
        left = shift_left(frame)
        assert left == rotate_body(frame)
        assert left[:50] == frame[:50] and len(left) == len(frame)
        assert shift_right(left) == frame
        assert shift_left(shift_right(frame)) == frame
    # another header length
    frame = bytes(range(40))
    assert shift_right(shift_left(frame, 10), 10) == frame
    assert shift_left(frame, 10) == rotate_body(frame, 10)
    # first bytes after the header: 0x01 rotated by 1, 2, ..., 7, then 1 again
    assert shift_left(b"H" * 50 + b"\x01" * 8)[50:] == bytes([2, 4, 8, 16, 32, 64, 128, 2])
    # build_frame(shift=True) = the plain frame with encode "1", rotated
    plain = build_frame(0x30, b"order body", fields={"encode": b"1", "function": b"200"})
    assert build_frame(0x30, b"order body", fields={"function": b"200"}, shift=True) \
        == shift_left(plain)


CASES = {
    "trading": [
        build_frame(0x30, b"plain body", fields={"seq": b"1", "function": b"300"}),
        build_frame(0x30, "委託回報".encode("big5") * 20,
                    fields={"seq": b"123456789", "function": b"301"}, shift=True),
        build_frame(0x13, b""),
        build_frame(0x02, b"x" * 1000, end=0x00, shift=True),
    ],
    "quote": [
        build_frame(0x20, b"20F" + b"TXFA4".ljust(20), channel="quote",
                    fields={"userid": b"A123456789"}),
        build_frame(0x13, b"", channel="quote", fields={"userid": b"API"}),
        build_frame(0x53, b"PT\x01CME\x01ES\x01202406\x01\x01", channel="quote"),
    ],
    "tavelo": [
        build_frame(0xA4, b"\x06  2330".ljust(23), channel="tavelo",
                    fields={"userid": b"A123456789"}),
        build_frame(0xA3, b"", channel="tavelo", fields={"userid": b"API"}),
        build_frame(0xA6, b"\x20  ^TWII", channel="tavelo", end=0x0A),
    ],
}


@pytest.mark.parametrize("channel", sorted(CASES))
def test_broker_cuts_and_records_frames(channel):
    frames = CASES[channel]
    stream = b"".join(frames)
    with Broker(channel) as broker:
        with connect(broker) as client:
            # all frames in one write, then the same stream in odd chunks,
            # cut inside the header, inside the length field and inside bodies
            client.sendall(stream)
            broker.wait_frames(len(frames))
            cuts = [1, 48, 49, 50, 51, 60, len(frames[0]) + 3, len(stream) - 1]
            pos = 0
            for cut in cuts:
                client.sendall(stream[pos:cut])
                pos = cut
                time.sleep(0.01)
            client.sendall(stream[pos:])
            got = broker.wait_frames(2 * len(frames))
    assert len(got) == 2 * len(frames)
    for frame, sent in zip(got, frames + frames):
        assert frame.raw == sent and frame.conn == 1 and frame.channel == channel
        unpacked = unpack_header(channel, sent)
        assert frame.head == unpacked[0][0]
        assert frame.length == unpacked[-1] == len(frame.body)
        assert frame.fields == dict(zip(NAMES[channel], unpacked[1:-1]))
        shifted = channel == "trading" and sent[33:34] == b"1"
        assert frame.shifted == shifted
        plain = rotate_body(sent, right=True) if shifted else sent
        assert frame.plain == plain
        assert frame.body == plain[50:-1] and frame.end == plain[-1]
    if channel == "trading":
        assert got[1].body == "委託回報".encode("big5") * 20


def test_frame_parses_by_hand_and_refuses_short():
    raw = build_frame(0x30, b"abc", fields={"function": b"SU1"})
    frame = Frame(raw)
    assert (frame.head, frame.length, frame.body, frame.end) == (0x30, 3, b"abc", 0x0A)
    assert frame.fields["function"] == b"SU1" and frame.header == raw[:50]
    with pytest.raises(ValueError):
        Frame(raw[:50])


def test_send_split_and_delayed():
    a = build_frame(0x23, b"A" * 30, channel="quote")
    b = build_frame(0x24, b"B" * 10, channel="quote")
    with Broker("quote") as broker, connect(broker) as client:
        broker.wait_connections(1)
        # send() returns once the last chunk is out, so it runs beside the reader
        sender = threading.Thread(target=broker.send_frames, args=([a, b],),
                                  kwargs=dict(split=[10, 60], delay=0.2))
        sender.start()
        # each chunk arrives on its own: the next one is still 0.2 s away
        assert client.recv(4096) == a[:10]
        assert client.recv(4096) == (a + b)[10:70]
        assert recv_exact(client, len(a) + len(b) - 70) == (a + b)[70:]
        sender.join()
        broker.send(a)
        assert recv_exact(client, len(a)) == a
        junk = broker.garbage(77)
        assert len(junk) == 77 and recv_exact(client, 77) == junk


def test_send_goes_to_newest_connection():
    with Broker() as broker, connect(broker) as first, connect(broker) as second:
        broker.wait_connections(2)
        broker.send(b"to-newest")
        assert recv_exact(second, 9) == b"to-newest"
        broker.hangup()                     # the newest one
        assert second.recv(100) == b""
        broker.send(b"to-first")
        assert recv_exact(first, 8) == b"to-first"


@pytest.mark.parametrize("channel, alive_head", [("trading", 0x13), ("quote", 0x13),
                                                 ("tavelo", 0xA3)])
def test_answers_keep_alive_unless_silenced(channel, alive_head):
    probe_heads = [0x13, 0xA3]
    with Broker(channel, answer_alive=True) as broker, connect(broker) as client:
        for head in probe_heads:
            client.sendall(build_frame(head, channel=channel))
            answer = recv_exact(client, 51)
            values = unpack_header(channel, answer)
            assert values[0] == bytes([alive_head]) and values[-1] == 0
            assert answer[-1:] == END[channel]
            if channel == "trading":
                assert values[4:7] == (b"API", b"0000000", b"0")
                assert values[2] == values[1] + b" " and values[1].isdigit()
            else:
                assert values[4] == b"API".ljust(len(values[4]))
        # other frames get no answer, and a silenced broker answers nothing
        client.settimeout(0.3)
        client.sendall(build_frame(0x20, b"x", channel=channel))
        broker.silence()
        client.sendall(build_frame(alive_head, channel=channel))
        broker.wait_frames(4)
        with pytest.raises(socket.timeout):
            client.recv(100)
        broker.silence(False)
        client.sendall(build_frame(alive_head, channel=channel))
        client.settimeout(5)
        assert recv_exact(client, 51)[0] == alive_head


def test_silent_by_default():
    with Broker("quote") as broker, connect(broker) as client:
        client.sendall(build_frame(0x13, channel="quote"))
        broker.wait_frames(1)
        client.settimeout(0.3)
        with pytest.raises(socket.timeout):
            client.recv(100)


def test_refuse_and_listen_again():
    with Broker() as broker:
        port = broker.port
        with connect(broker) as first:
            broker.wait_connections(1)
            broker.refuse()
            broker.refuse()                     # harmless twice
            with pytest.raises(ConnectionRefusedError):
                socket.create_connection(("127.0.0.1", port), timeout=2)
            # the connection made before still works both ways
            first.sendall(build_frame(0x30, b"still here"))
            assert broker.wait_frames(1)[0].body == b"still here"
            broker.send(b"ok")
            assert recv_exact(first, 2) == b"ok"
            broker.listen()
            assert broker.port == port
            with connect(broker) as second:
                broker.wait_connections(2)
                second.sendall(build_frame(0x30, b"second"))
                assert broker.wait_frames(2)[1].conn == 2


def test_reset_gives_connection_reset():
    with Broker() as broker, connect(broker) as client:
        broker.wait_connections(1)
        broker.reset()
        with pytest.raises(ConnectionResetError):
            client.recv(100)
        with pytest.raises(AssertionError, match="no live connection"):
            broker.send(b"x")


def test_hangup_gives_end_of_stream():
    with Broker() as broker, connect(broker) as client:
        client.sendall(build_frame(0x30, b"before"))
        broker.wait_frames(1)
        broker.hangup()
        assert client.recv(100) == b""
        assert [f.body for f in broker.received] == [b"before"]


def test_half_hangup_keeps_reading():
    with Broker() as broker, connect(broker) as client:
        broker.wait_connections(1)
        broker.hangup(half=True)
        assert client.recv(100) == b""
        client.sendall(build_frame(0x13))       # a probe after the server's FIN
        assert broker.wait_frames(1)[0].head == 0x13
        client.close()
        broker.wait_disconnects(1)


def test_garbage_and_disconnects_do_not_break_the_broker():
    junk = bytearray(os.urandom(120))
    junk[48:50] = b"\x00\x05"                  # one 56-byte frame, then a partial one
    junk[56 + 48:56 + 50] = b"\xff\xff"
    with Broker() as broker:
        with connect(broker) as bad:
            bad.sendall(bytes(junk))
            got = broker.wait_frames(1)
        broker.wait_disconnects(1)              # dropped with a partial frame buffered
        assert got[0].raw == bytes(junk[:56])
        with connect(broker) as good:
            good.sendall(build_frame(0x30, b"fine"))
            frames = broker.wait_frames(2)
            assert frames[1].body == b"fine" and frames[1].conn == 2
            # a client that resets its connection
            good.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        broker.wait_disconnects(2)
        with connect(broker) as third:
            third.sendall(build_frame(0x13))
            broker.wait_frames(3)
        assert broker.errors == [] and broker.connections == 3


def test_stall_fills_the_client_send_buffer():
    frame = build_frame(0x23, b"q" * 65535, channel="quote")
    with Broker("quote") as broker, connect(broker) as client:
        broker.wait_connections(1)
        broker.stall()
        client.setblocking(False)
        sent = 0
        deadline = time.monotonic() + 5
        blocked = False
        while time.monotonic() < deadline:
            try:
                sent += client.send(frame[sent % len(frame):])
            except BlockingIOError:
                blocked = True
                break
        assert blocked, "the client's send buffer never filled"
        assert broker.received == []
        client.setblocking(True)
        client.settimeout(5)
        rest = -sent % len(frame)
        broker.stall(False)
        client.sendall(frame[len(frame) - rest:] if rest else b"")
        count = (sent + rest) // len(frame)
        got = broker.wait_frames(count)
        assert len(got) == count and all(f.raw == frame for f in got)


def test_wait_reports_what_was_seen():
    with Broker() as broker, connect(broker) as client:
        client.sendall(build_frame(0x30, b"only one"))
        assert len(broker.wait_frames(1, pred=lambda f: f.head == 0x30)) == 1
        with pytest.raises(AssertionError, match=r"(?s)expected 1 frames matching.*only one"):
            broker.wait_frames(1, timeout=0.2, pred=lambda f: f.head == 0x31)
        with pytest.raises(AssertionError, match="expected 2 connections"):
            broker.wait_connections(2, timeout=0.2)
        broker.clear()
        assert broker.received == []


def test_close_is_final_and_idempotent():
    broker = Broker("tavelo")
    client = connect(broker)
    broker.wait_connections(1)
    port = broker.port
    broker.close()
    broker.close()
    assert client.recv(100) == b""
    client.close()
    with pytest.raises(ConnectionRefusedError):
        socket.create_connection(("127.0.0.1", port), timeout=2)
    with pytest.raises(RuntimeError):
        broker.refuse()


# -- answers: the trading connected frame and the per-frame hook ------------

def _read_frame(sock):
    header = recv_exact(sock, 50)
    (length,) = struct.unpack(">H", header[48:50])
    return header + recv_exact(sock, length + 1)


@pytest.mark.parametrize("connected, prefixes", [
    ("A0001", ["A0001", "A0001", "A0001"]),
    (["B0001", "B0002"], ["B0001", "B0002", "B0002"]),
    (lambda n: f"C000{n}", ["C0001", "C0002", "C0003"]),
])
def test_connected_frame_answers_each_connecting_frame(connected, prefixes):
    connecting = build_frame(0x01, channel="trading")
    with Broker("trading", connected=connected) as b:
        seen = []
        for _ in prefixes:
            with connect(b) as s:
                s.sendall(connecting)
                frame = _read_frame(s)
                values = unpack_header("trading", frame)
                assert values[0] == b"\x02" and frame[-1:] == b"\x0a" and values[-1] == 0
                seen.append(values[2].rstrip(b" ").decode())
        assert seen == prefixes
        # Sent again on request, on the newest connection.
        with connect(b) as s:
            s.sendall(connecting)
            _read_frame(s)
            b.send_connected("D0009")
            assert unpack_header("trading", _read_frame(s))[2].startswith(b"D0009")


def test_connected_frame_is_trading_only():
    with pytest.raises(ValueError):
        Broker("quote", connected="A0001")


def test_on_frame_hook_answers_on_the_same_connection():
    answer = build_frame(0x24, b"reply", channel="quote")
    seen = []

    def hook(frame):
        seen.append(frame.head)
        return [answer, answer] if frame.head == 0x24 else None

    with Broker("quote", on_frame=hook) as b, connect(b) as s:
        s.sendall(build_frame(0x01, channel="quote") + build_frame(0x24, b"q", channel="quote"))
        assert _read_frame(s) == answer and _read_frame(s) == answer
        assert seen == [0x01, 0x24]
