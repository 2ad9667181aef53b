"""Loopback broker: the TCP side (trading, futures-quote and securities-quote channels).

Plain standard-library Python, written apart from the korvane package so that
the bytes it reads and writes are an independent check of the client's.

Every channel carries frames of one shape: a 50-byte header whose bytes 48-49
hold the body length (unsigned, big-endian), the body, and one end byte
(0x0A on "trading" and "quote", 0xAA on "tavelo").  Trading frames whose
header `encode` byte is b"1" carry everything after the header rotated
(`shift_left`); the broker undoes that (`shift_right`) when it records them.

The broker listens on 127.0.0.1 only.  One background thread accepts
connections, reads them, cuts frames by the length field alone and records
them; every socket is opened and closed on that thread, the calling thread
asks it to act (`reset`, `hangup`, `refuse`, ...) and waits until it has.
Writes (`send`, keep-alive answers) go out under a per-connection lock, so a
frame is never torn by two writers.
"""

import datetime
import os
import select
import socket
import struct
import threading
import time
from concurrent.futures import Future

__all__ = [
    "CHANNELS", "LAYOUTS", "END", "ALIVE_HEAD", "ALIVE_HEADS", "HEADER_LENGTH",
    "CONNECTING_HEAD", "CONNECTED_HEAD",
    "Frame", "Broker", "build_frame", "alive_frame", "connected_frame",
    "shift_left", "shift_right", "stamp",
]

HEADER_LENGTH = 50
CHANNELS = ("trading", "quote", "tavelo")

# Header fields after the head byte, (name, width) in wire order; the two
# length bytes follow at offset 48.
LAYOUTS = {
    "trading": (("messagetime", 9), ("seq", 10), ("function", 3), ("systemcode", 3),
                ("returnCode", 7), ("encode", 1), ("data", 14)),
    "quote": (("messagetime", 9), ("oldseq", 9), ("newseq", 9), ("userid", 20)),
    "tavelo": (("messagetime", 9), ("oldseq", 9), ("newseq", 9), ("userid", 18),
               ("transcode", 1), ("ordersrc", 1)),
}
END = {"trading": 0x0A, "quote": 0x0A, "tavelo": 0xAA}
ALIVE_HEAD = {"trading": 0x13, "quote": 0x13, "tavelo": 0xA3}
ALIVE_HEADS = (0x13, 0xA3)
# The frame a client writes first on every connection, per channel.
CONNECTING_HEAD = {"trading": 0x01, "quote": 0x01, "tavelo": 0xA1}
# The trading server's answer to it; its `seq` field opens with the sequence
# prefix the client numbers its packets with.
CONNECTED_HEAD = 0x02

for _layout in LAYOUTS.values():
    assert 1 + sum(w for _, w in _layout) == HEADER_LENGTH - 2


def _check_channel(channel):
    if channel not in LAYOUTS:
        raise ValueError(f"unknown channel {channel!r}; one of {CHANNELS}")


# ---------------------------------------------------------------------------
# The rotation of the part after the header.  Byte i (i >= header_length) is
# rotated by r = ((i - header_length) % 7) + 1 bits: left when sending,
# right when reading.  Done with seven translation tables, one per residue.

def _rotl(b, r):
    return ((b << r) | (b >> (8 - r))) & 0xFF


def _rotr(b, r):
    return ((b >> r) | (b << (8 - r))) & 0xFF


_LEFT = [bytes(_rotl(b, k + 1) for b in range(256)) for k in range(7)]
_RIGHT = [bytes(_rotr(b, k + 1) for b in range(256)) for k in range(7)]


def _rotate(frame, header_length, tables):
    frame = bytes(frame)
    tail = frame[header_length:]
    out = bytearray(tail)
    for k in range(7):
        out[k::7] = tail[k::7].translate(tables[k])
    return frame[:header_length] + bytes(out)


def shift_left(frame, header_length=HEADER_LENGTH):
    """Rotate every byte after the header left (what a client does before sending)."""
    return _rotate(frame, header_length, _LEFT)


def shift_right(frame, header_length=HEADER_LENGTH):
    """Exact inverse of `shift_left`."""
    return _rotate(frame, header_length, _RIGHT)


# ---------------------------------------------------------------------------
# Building frames.

def stamp():
    """Nine-digit local time: HHMMSS and milliseconds (cut, not rounded)."""
    return datetime.datetime.now().strftime("%H%M%S%f")[:9].encode("ascii")


def _field_bytes(name, width, value):
    if isinstance(value, str):
        value = value.encode("utf-8")
    elif isinstance(value, int) and width == 1:
        value = bytes([value])
    else:
        value = bytes(value)
    if len(value) > width:
        raise ValueError(f"field {name!r} is {width} bytes wide, got {len(value)}: {value!r}")
    return value.ljust(width, b" ")


def _head_byte(head):
    if isinstance(head, int):
        return bytes([head])          # ValueError when outside 0..255
    head = bytes(head)
    if len(head) != 1:
        raise ValueError(f"head must be one byte, got {head!r}")
    return head


def build_frame(head, body=b"", *, channel="trading", end=None, fields=None,
                shift=False, length=None):
    """One complete frame in the channel's header layout.

    `fields` maps header field names to bytes or text (UTF-8); a value shorter
    than its field is filled with blanks, a longer one is an error, a field not
    given is all blanks.  `end` defaults to the channel's end byte.
    `shift=True` (trading only) sets `encode` to "1" and rotates everything
    after the header.  `length` overrides the length field (to forge frames
    whose length does not match the body); by default it is len(body).
    """
    _check_channel(channel)
    fields = dict(fields or {})
    layout = LAYOUTS[channel]
    names = {n for n, _ in layout}
    unknown = set(fields) - names
    if unknown:
        raise ValueError(f"no field {sorted(unknown)} in the {channel} header")
    if shift:
        if channel != "trading":
            raise ValueError("only trading frames are shifted")
        fields["encode"] = b"1"
    body = bytes(body)
    if length is None:
        length = len(body)
    if not 0 <= length <= 0xFFFF:
        raise ValueError(f"body length {length} does not fit in two bytes")
    if end is None:
        end = END[channel]
    parts = [_head_byte(head)]
    parts += [_field_bytes(n, w, fields.get(n, b"")) for n, w in layout]
    parts += [bytes([length >> 8, length & 0xFF]), body, bytes([end])]
    frame = b"".join(parts)
    return shift_left(frame) if shift else frame


def alive_frame(channel="trading"):
    """The keep-alive frame the broker answers with: the channel's keep-alive
    head, the current time stamp, "API" as the system code or user id."""
    _check_channel(channel)
    now = stamp()
    if channel == "trading":
        fields = {"messagetime": now, "seq": now, "systemcode": b"API",
                  "returnCode": b"0000000", "encode": b"0"}
    else:
        fields = {"messagetime": now, "userid": b"API"}
    return build_frame(ALIVE_HEAD[channel], channel=channel, fields=fields)


def connected_frame(prefix):
    """The trading server's connected frame: head 0x02, `prefix` (at most 10
    characters, usually 5) at the start of the `seq` field, an empty body."""
    now = stamp()
    return build_frame(CONNECTED_HEAD, channel="trading",
                       fields={"messagetime": now, "seq": prefix, "systemcode": b"API",
                               "returnCode": b"0000000", "encode": b"0"})


# ---------------------------------------------------------------------------
# Received frames.

class Frame:
    """One frame as received, parsed by the channel's header layout.

    raw      the bytes as on the wire
    plain    the frame with the rotation undone (== raw unless shifted)
    shifted  True for a trading frame whose encode byte is b"1"
    head     byte 0 as an int
    length   bytes 48-49, big-endian
    body     the body, un-shifted
    end      the last byte (un-shifted) as an int
    fields   header fields by name (bytes), head and length excluded
    conn     number of the connection it came on (1 = first accepted)
    at       time.monotonic() when it was cut
    """

    __slots__ = ("raw", "plain", "shifted", "channel", "head", "length", "body",
                 "end", "fields", "conn", "at")

    def __init__(self, raw, channel="trading", *, conn=0, at=0.0):
        _check_channel(channel)
        raw = bytes(raw)
        if len(raw) < HEADER_LENGTH + 1:
            raise ValueError(f"a frame has at least {HEADER_LENGTH + 1} bytes, got {len(raw)}")
        self.raw = raw
        self.channel = channel
        self.conn = conn
        self.at = at
        self.head = raw[0]
        self.length = (raw[48] << 8) | raw[49]
        fields = {}
        pos = 1
        for name, width in LAYOUTS[channel]:
            fields[name] = raw[pos:pos + width]
            pos += width
        self.fields = fields
        self.shifted = channel == "trading" and fields["encode"] == b"1"
        self.plain = shift_right(raw) if self.shifted else raw
        self.body = self.plain[HEADER_LENGTH:-1]
        self.end = self.plain[-1]

    @property
    def header(self):
        return self.raw[:HEADER_LENGTH]

    def __repr__(self):
        body = self.body if len(self.body) <= 40 else self.body[:40] + b"..."
        return (f"Frame(conn={self.conn}, head=0x{self.head:02X}, length={self.length}, "
                f"end=0x{self.end:02X}, shifted={self.shifted}, fields={self.fields!r}, "
                f"body={body!r})")


# ---------------------------------------------------------------------------
# The broker.

_READ_SIZE = 65536
_POLL_MS = 500


def _sendall(sock, data, timeout):
    """sendall on a non-blocking socket, giving up after `timeout` seconds
    without progress."""
    view = memoryview(data)
    deadline = time.monotonic() + timeout
    while view:
        try:
            n = sock.send(view)
        except (BlockingIOError, InterruptedError):
            n = 0
        if n:
            view = view[n:]
            deadline = time.monotonic() + timeout
            continue
        left = deadline - time.monotonic()
        if left <= 0:
            raise TimeoutError(f"peer has not read for {timeout} s; {len(view)} bytes unsent")
        p = select.poll()
        p.register(sock, select.POLLOUT)
        p.poll(min(left, 0.1) * 1000)


class _Conn:
    __slots__ = ("id", "sock", "buf", "live", "reading", "wlock")

    def __init__(self, cid, sock):
        self.id = cid
        self.sock = sock
        self.buf = bytearray()
        self.live = True        # may be written to (send, reset, hangup)
        self.reading = True     # still polled for reading
        self.wlock = threading.RLock()   # the broker thread may answer while it holds it


class Broker:
    """Loopback server for one TCP channel ("trading", "quote" or "tavelo")."""

    send_timeout = 5.0

    def __init__(self, channel="trading", *, host="127.0.0.1", port=0, answer_alive=False,
                 connected=None, on_frame=None):
        """`connected` (trading only): answer every connecting frame with a
        connected frame.  A text is the prefix of every connection; a list
        gives the prefix of connection 1, 2, ... (the last one repeats); a
        callable takes the connection number and returns the prefix.

        `on_frame(frame)` is called on the broker thread for every frame
        recorded; what it returns (bytes, a list of bytes, or None) is written
        back on that frame's connection."""
        _check_channel(channel)
        if connected is not None and channel != "trading":
            raise ValueError("only the trading channel answers with a connected frame")
        if host not in ("127.0.0.1", "localhost"):
            raise ValueError("the broker listens on 127.0.0.1 only")
        self.channel = channel
        self.host = "127.0.0.1"
        self._cond = threading.Condition()
        self._frames = []
        self._conns = []
        self._disconnects = 0
        self._answer = bool(answer_alive)
        self._connected = connected
        self.on_frame = on_frame
        self._stalled = False
        self._commands = []
        self._stopping = False
        self._closed = False
        self.errors = []        # unexpected errors met by the broker thread
        self.port = port
        self._listener = None
        self._held = None       # the port kept while refusing
        self._open_listener()
        self._wake_r, self._wake_w = socket.socketpair()
        self._wake_r.setblocking(False)
        self._wake_w.setblocking(False)
        self._thread = threading.Thread(target=self._run, name=f"sim-broker-{self.port}",
                                        daemon=True)
        self._thread.start()

    # -- lifecycle ---------------------------------------------------------

    def close(self):
        """Stop the thread, close every socket; safe to call more than once."""
        with self._cond:
            if self._closed:
                return
            self._closed = True
            self._stopping = True
        self._wake()
        if self._thread is not threading.current_thread():
            self._thread.join(10)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    # -- what was received -------------------------------------------------

    @property
    def received(self):
        with self._cond:
            return list(self._frames)

    def clear(self):
        """Forget the frames recorded so far."""
        with self._cond:
            self._frames.clear()

    @property
    def connections(self):
        with self._cond:
            return len(self._conns)

    @property
    def disconnects(self):
        """Connections that the peer ended (end of stream or a read error)."""
        with self._cond:
            return self._disconnects

    def wait_frames(self, n, timeout=5.0, pred=None):
        """Wait until at least `n` frames (those for which `pred` is true) have
        been recorded; return all of them.  AssertionError on time-out."""
        def matching():
            return [f for f in self._frames if pred is None or pred(f)]
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                got = matching()
                if len(got) >= n:
                    return got
                left = deadline - time.monotonic()
                if left <= 0:
                    seen = "\n  ".join(repr(f) for f in self._frames[-20:]) or "(none)"
                    what = " matching" if pred is not None else ""
                    raise AssertionError(
                        f"expected {n} frames{what} within {timeout} s, got {len(got)}; "
                        f"{len(self._frames)} frames recorded, last ones:\n  {seen}")
                self._cond.wait(left)

    def settle(self):
        """Read, on the broker thread, whatever the connections have sent
        so far (what a client wrote before calling this is recorded when it
        returns); returns every frame recorded."""
        def do():
            with self._cond:
                reading = [c for c in self._conns if c.reading]
            for conn in reading:
                self._drain(conn)
        self._call(do)
        return self.received

    def wait_connections(self, n, timeout=5.0):
        self._wait_count(lambda: len(self._conns), n, timeout, "connections")

    def wait_disconnects(self, n, timeout=5.0):
        self._wait_count(lambda: self._disconnects, n, timeout, "disconnects")

    def _wait_count(self, count, n, timeout, what):
        deadline = time.monotonic() + timeout
        with self._cond:
            while count() < n:
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError(f"expected {n} {what} within {timeout} s, got {count()}")
                self._cond.wait(left)

    # -- sending -----------------------------------------------------------

    def send(self, data, *, split=None, delay=0.0):
        """Write `data` to the newest live connection.  `split` lists chunk
        sizes written one by one, `delay` seconds apart; bytes beyond their sum
        go out as a last chunk."""
        data = bytes(data)
        chunks = []
        if split:
            pos = 0
            for size in split:
                if size <= 0:
                    raise ValueError(f"chunk sizes must be positive, got {split}")
                if pos >= len(data):
                    break
                chunks.append(data[pos:pos + size])
                pos += size
            if pos < len(data):
                chunks.append(data[pos:])
        else:
            chunks.append(data)
        conn = self._newest()
        with conn.wlock:
            for i, chunk in enumerate(chunks):
                if i and delay:
                    time.sleep(delay)
                _sendall(conn.sock, chunk, self.send_timeout)

    def send_frames(self, frames, *, split=None, delay=0.0):
        self.send(b"".join(frames), split=split, delay=delay)

    def send_connected(self, prefix):
        """Send a connected frame with `prefix` on the newest connection (again)."""
        self.send(connected_frame(prefix))

    def _prefix_for(self, conn_id):
        c = self._connected
        if callable(c):
            return c(conn_id)
        if isinstance(c, (list, tuple)):
            return c[min(conn_id, len(c)) - 1]
        return c

    def garbage(self, n=100):
        """Send `n` random bytes; returns them."""
        data = os.urandom(n)
        self.send(data)
        return data

    # -- faults ------------------------------------------------------------

    def reset(self):
        """Abort the newest live connection with RST."""
        def do():
            conn = self._newest()
            with conn.wlock:
                conn.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                self._drop(conn)
        self._call(do)

    def hangup(self, *, half=False):
        """Orderly close (FIN) of the newest live connection.

        By default the socket is closed after what the peer had already sent is
        read and recorded, so a later write from the peer is answered with RST.
        With half=True only the sending side is shut: the broker keeps reading
        and recording until the peer closes."""
        def do():
            conn = self._newest()
            with conn.wlock:
                self._drain(conn)
                try:
                    conn.sock.shutdown(socket.SHUT_WR)
                except OSError:
                    pass
                if half:
                    conn.live = False
                    return
                self._drain(conn)
                if conn.reading:
                    self._drop(conn)
        self._call(do)

    def refuse(self):
        """Close the listening socket: new connects are refused, the port is kept."""
        def do():
            if self._listener is not None:
                self._listener.close()
                self._listener = None
                # Held bound but not listening, so that no other process (a
                # parallel test) takes the port, and a client's own port
                # never equals it (a self-connect would be accepted).
                held = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
                held.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
                held.bind((self.host, self.port))
                self._held = held
        self._call(do)

    def listen(self):
        """Listen again on the same port."""
        self._call(self._open_listener)

    def silence(self, on=True):
        """While on (the default unless answer_alive), keep-alive frames get no answer."""
        with self._cond:
            self._answer = not on

    def stall(self, on=True):
        """While on, the broker reads nothing from its connections."""
        def do():
            self._stalled = bool(on)
        self._call(do)

    # -- internals ---------------------------------------------------------

    def _open_listener(self):
        if self._listener is not None:
            return
        sock, self._held = self._held, None
        try:
            if sock is None:
                sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
                sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
                sock.bind((self.host, self.port))
            sock.listen(16)
            sock.setblocking(False)
        except BaseException:
            sock.close()
            raise
        self.port = sock.getsockname()[1]
        self._listener = sock

    def _newest(self):
        with self._cond:
            for conn in reversed(self._conns):
                if conn.live:
                    return conn
        raise AssertionError("the broker has no live connection")

    def _wake(self):
        try:
            self._wake_w.send(b"x")
        except OSError:
            pass

    def _call(self, fn):
        """Run `fn` on the broker thread and wait for it."""
        fut = Future()
        with self._cond:
            if self._stopping:
                raise RuntimeError("the broker is closed")
            self._commands.append((fn, fut))
        self._wake()
        return fut.result(10)

    def _run_commands(self):
        with self._cond:
            commands, self._commands = self._commands, []
        for fn, fut in commands:
            try:
                fut.set_result(fn())
            except BaseException as exc:
                fut.set_exception(exc)

    def _run(self):
        try:
            while True:
                self._run_commands()
                if self._stopping:
                    break
                poller = select.poll()
                poller.register(self._wake_r, select.POLLIN)
                listener = self._listener
                if listener is not None:
                    poller.register(listener, select.POLLIN)
                by_fd = {}
                if not self._stalled:
                    with self._cond:
                        reading = [c for c in self._conns if c.reading]
                    for conn in reading:
                        poller.register(conn.sock, select.POLLIN)
                        by_fd[conn.sock.fileno()] = conn
                for fd, _ in poller.poll(_POLL_MS):
                    if fd == self._wake_r.fileno():
                        self._drain_wake()
                    elif listener is not None and fd == listener.fileno():
                        self._accept(listener)
                    elif fd in by_fd and by_fd[fd].reading:
                        self._read(by_fd[fd])
        except BaseException as exc:    # keep the reason for the test's report
            self.errors.append(exc)
            raise
        finally:
            with self._cond:
                self._stopping = True
                self._closed = True
                commands, self._commands = self._commands, []
                conns = list(self._conns)
                self._cond.notify_all()
            for _, fut in commands:
                fut.set_exception(RuntimeError("the broker is closed"))
            for conn in conns:
                if conn.reading or conn.live:
                    conn.reading = conn.live = False
                    conn.sock.close()
            if self._listener is not None:
                self._listener.close()
                self._listener = None
            if self._held is not None:
                self._held.close()
                self._held = None
            self._wake_r.close()
            self._wake_w.close()

    def _drain_wake(self):
        try:
            while self._wake_r.recv(4096):
                pass
        except (BlockingIOError, InterruptedError):
            pass

    def _accept(self, listener):
        try:
            sock, _ = listener.accept()
        except (BlockingIOError, InterruptedError, ConnectionAbortedError):
            return
        sock.setblocking(False)
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        with self._cond:
            self._conns.append(_Conn(len(self._conns) + 1, sock))
            self._cond.notify_all()

    def _drop(self, conn, *, by_peer=False):
        conn.reading = conn.live = False
        conn.sock.close()
        if by_peer:
            with self._cond:
                self._disconnects += 1
                self._cond.notify_all()

    def _drain(self, conn):
        """Read whatever the peer has already sent, without waiting."""
        while conn.reading and self._read(conn):
            pass

    def _read(self, conn):
        """One read; returns True when bytes came."""
        try:
            data = conn.sock.recv(_READ_SIZE)
        except (BlockingIOError, InterruptedError):
            return False
        except OSError:
            self._drop(conn, by_peer=True)
            return False
        if not data:
            self._drop(conn, by_peer=True)
            return False
        conn.buf += data
        self._cut(conn)
        return True

    def _cut(self, conn):
        buf = conn.buf
        while len(buf) >= HEADER_LENGTH + 1:
            total = HEADER_LENGTH + ((buf[48] << 8) | buf[49]) + 1
            if len(buf) < total:
                break
            frame = Frame(bytes(buf[:total]), self.channel, conn=conn.id, at=time.monotonic())
            del buf[:total]
            with self._cond:
                self._frames.append(frame)
                answer = self._answer
                self._cond.notify_all()
            replies = []
            if answer and frame.head in ALIVE_HEADS:
                replies.append(alive_frame(self.channel))
            if self._connected is not None and frame.head == CONNECTING_HEAD[self.channel]:
                replies.append(connected_frame(self._prefix_for(conn.id)))
            hook = self.on_frame
            if hook is not None:
                extra = hook(frame)
                if isinstance(extra, (bytes, bytearray)):
                    replies.append(bytes(extra))
                elif extra:
                    replies.extend(bytes(x) for x in extra)
            if replies and conn.live:
                try:
                    with conn.wlock:
                        _sendall(conn.sock, b"".join(replies), self.send_timeout)
                except OSError:
                    pass
