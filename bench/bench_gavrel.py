"""Receive throughput and idle cost of the TCP client `Gavrel`.

A sender process (its own interpreter, so it never competes for our GIL)
listens on 127.0.0.1, accepts one connection per case and pushes N frames
with head 0x23 followed by one keep-alive frame (head 0x13) that marks the
end of the stream.  Each receiver hands every 0x23 frame to the same counting
callback and the keep-alive to an end handler that stops the clock, so the
counting callback itself stays a plain one-call-per-frame function.

Receivers:
  gavrel   korvane.core.gavrel.Gavrel, accepthead={b"\\x23"}
  plain    pure Python on a thread: socket.recv of 64 KiB blocks into a
           bytearray, frames cut by the length field, one bytes object per
           frame, keep-alive heads first, then the head looked up in the
           same accept set, one callback call per frame

The clock starts when the sender is told to write (the connection is already
up) and stops when the end frame is handed over; every data frame is
counted before that.  Finally an idle connected Gavrel is watched for ~3 s
(process CPU time) while the sender stays silent.

    PYTHONPATH=build/dev-h5/pkg python3.12 bench/bench_gavrel.py [--frames N]
"""

import argparse
import multiprocessing as mp
import socket
import struct
import sys
import threading
import time

HEAD_DATA = 0x23
HEAD_END = 0x13  # keep-alive head: goes to on_alive, never to on_message
BODY_SIZES = (100, 1000)
DEFAULT_FRAMES = {100: 10_000_000, 1000: 4_000_000}
CHUNK_BYTES = 1 << 20
READ_SIZE = 64 * 1024
WAIT_LIMIT = 300.0  # no single case may take longer than this


def build_frame(head, body_len):
    header = struct.pack(">B47sH", head, b" " * 47, body_len)
    body = bytes((i * 7 + 1) % 256 for i in range(body_len))
    return header + body + b"\n"


# ---------------------------------------------------------------- sender


def _send_stream(conn, body_len, n):
    frame = build_frame(HEAD_DATA, body_len)
    per_chunk = max(1, CHUNK_BYTES // len(frame))
    chunk = memoryview(frame * per_chunk)
    full, rest = divmod(n, per_chunk)
    for _ in range(full):
        conn.sendall(chunk)
    if rest:
        conn.sendall(chunk[: rest * len(frame)])
    conn.sendall(build_frame(HEAD_END, 0))


def _wait_peer_close(conn):
    conn.settimeout(WAIT_LIMIT)
    try:
        while conn.recv(65536):
            pass
    except OSError:
        pass


def sender_main(pipe, parent_end):
    """Runs in the sender process; driven by commands on `pipe`."""
    parent_end.close()  # so that a vanished driver reads as end of file
    lsock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    lsock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    lsock.bind(("127.0.0.1", 0))
    lsock.listen(4)
    lsock.settimeout(60)
    pipe.send(lsock.getsockname()[1])
    try:
        while True:
            if not pipe.poll(WAIT_LIMIT):
                return  # the driver is gone
            cmd = pipe.recv()
            if cmd[0] == "quit":
                return
            conn, _ = lsock.accept()
            try:
                pipe.send("accepted")
                if cmd[0] == "stream":
                    if not pipe.poll(WAIT_LIMIT) or pipe.recv() != "go":
                        return
                    t = time.perf_counter()
                    _send_stream(conn, cmd[1], cmd[2])
                    pipe.send(time.perf_counter() - t)
                # "stream" and "idle" alike: hold the connection until the
                # receiver hangs up.
                _wait_peer_close(conn)
            finally:
                conn.close()
            pipe.send("closed")
    except (EOFError, BrokenPipeError, OSError):
        return
    finally:
        lsock.close()


class Sender:
    def __init__(self):
        # Forked before the client module is loaded and before any thread
        # runs; unlike "spawn" this needs no helper process.
        ctx = mp.get_context("fork")
        self.pipe, child = ctx.Pipe()
        self.proc = ctx.Process(target=sender_main, args=(child, self.pipe), daemon=True)
        self.proc.start()
        child.close()
        self.port = self._recv(30)

    def _recv(self, timeout):
        if not self.pipe.poll(timeout):
            raise RuntimeError("sender did not answer")
        return self.pipe.recv()

    def open(self, *cmd):
        """Asks the sender to accept the next connection."""
        self.pipe.send(cmd)

    def accepted(self):
        if self._recv(30) != "accepted":
            raise RuntimeError("sender protocol")

    def go(self):
        self.pipe.send("go")

    def send_seconds(self):
        return self._recv(WAIT_LIMIT)

    def closed(self):
        if self._recv(60) != "closed":
            raise RuntimeError("sender protocol")

    def stop(self):
        try:
            self.pipe.send(("quit",))
        except OSError:
            pass
        self.proc.join(10)
        if self.proc.is_alive():
            self.proc.terminate()
            self.proc.join(5)
        if self.proc.is_alive():
            self.proc.kill()
            self.proc.join(5)
        self.pipe.close()


# ---------------------------------------------------------------- callbacks


def make_counter():
    """The counting on_message: one plain function call per frame."""
    n = 0

    def on_message(frame):
        nonlocal n
        n += 1

    def count():
        return n

    return on_message, count


class EndMark:
    def __init__(self):
        self.event = threading.Event()
        self.at = None

    def __call__(self, _text):
        self.at = time.perf_counter()
        self.event.set()


# ---------------------------------------------------------------- receivers

HEADS = [bytes((i,)) for i in range(256)]


def plain_receive(sock, accepthead, on_message, on_alive):
    buf = bytearray()
    recv = sock.recv
    heads = HEADS
    while True:
        data = recv(READ_SIZE)
        if not data:
            return
        buf += data
        blen = len(buf)
        off = 0
        mv = memoryview(buf)
        while blen - off >= 51:
            end = off + 51 + (buf[off + 48] << 8 | buf[off + 49])
            if end > blen:
                break
            h = buf[off]
            if h == 0x13 or h == 0xA3:
                on_alive("recv alive")
            elif heads[h] in accepthead:
                on_message(mv[off:end].tobytes())
            off = end
        mv.release()
        del buf[:off]


def run_plain(sender, body_len, n):
    on_message, count = make_counter()
    end = EndMark()
    sender.open("stream", body_len, n)
    sock = socket.create_connection(("127.0.0.1", sender.port), timeout=30)
    sock.settimeout(None)
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    sender.accepted()
    failure = []

    def body():
        try:
            plain_receive(sock, {b"\x23"}, on_message, end)
        except BaseException as exc:  # reported by the driver
            failure.append(exc)
            end.event.set()

    th = threading.Thread(target=body, name="bench-plain")
    th.start()
    try:
        t0 = time.perf_counter()
        sender.go()
        sender.send_seconds()
        if not end.event.wait(WAIT_LIMIT) or failure:
            raise RuntimeError(f"plain: end frame not seen ({count()} of {n} frames, {failure})")
        elapsed = end.at - t0
    finally:
        try:
            sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        th.join(30)
        sock.close()
    sender.closed()
    if count() != n:
        raise RuntimeError(f"plain: {count()} of {n} frames")
    return elapsed


def wait_connected(client, timeout=10.0):
    deadline = time.monotonic() + timeout
    while not client.connected:
        if time.monotonic() > deadline:
            raise RuntimeError("Gavrel did not connect")
        time.sleep(0.001)


def run_gavrel(Gavrel, sender, body_len, n):
    on_message, count = make_counter()
    end = EndMark()
    errors = []

    def on_error(err):
        errors.append(err)
        end.event.set()

    sender.open("stream", body_len, n)
    client = Gavrel(
        "127.0.0.1",
        sender.port,
        None,
        {b"\x23"},
        on_alive=end,
        on_message=on_message,
        on_error=on_error,
    )
    client.connect()
    try:
        sender.accepted()
        wait_connected(client)
        t0 = time.perf_counter()
        sender.go()
        sender.send_seconds()
        if not end.event.wait(WAIT_LIMIT) or errors:
            raise RuntimeError(f"gavrel: end frame not seen ({count()} of {n} frames, errors {errors})")
        elapsed = end.at - t0
    finally:
        client.close()
    sender.closed()
    if count() != n or errors:
        raise RuntimeError(f"gavrel: {count()} of {n} frames, errors {errors}")
    return elapsed


def idle_cpu(Gavrel, sender, seconds):
    sender.open("idle")
    client = Gavrel("127.0.0.1", sender.port, None, {b"\x23"}, on_message=lambda f: None)
    client.connect()
    try:
        sender.accepted()
        wait_connected(client)
        time.sleep(0.2)  # let the threads settle
        c0, w0 = time.process_time(), time.perf_counter()
        time.sleep(seconds)
        c1, w1 = time.process_time(), time.perf_counter()
    finally:
        client.close()
    sender.closed()
    return (c1 - c0) / (w1 - w0)


def baseline_cpu(seconds):
    c0, w0 = time.process_time(), time.perf_counter()
    time.sleep(seconds)
    c1, w1 = time.process_time(), time.perf_counter()
    return (c1 - c0) / (w1 - w0)


# ---------------------------------------------------------------- driver


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--frames", type=int, default=None,
                    help="frames per case (default: %s)" % ", ".join(f"{n:,} for {b}-byte bodies" for b, n in DEFAULT_FRAMES.items()))
    ap.add_argument("--idle", type=float, default=3.0, help="seconds of idle measurement (default 3)")
    args = ap.parse_args()
    if args.frames is not None and args.frames < 1:
        ap.error("--frames must be at least 1")

    sender = Sender()
    try:
        from korvane.core.gavrel import Gavrel

        print(f"python {sys.version.split()[0]}, sender pid {sender.proc.pid}, port {sender.port}")
        for body_len in BODY_SIZES:
            n = args.frames or DEFAULT_FRAMES[body_len]
            frame_len = 51 + body_len
            print(f"\nbody {body_len} bytes (frame {frame_len} bytes), {n:,} frames")
            results = {}
            for kind in ("gavrel", "plain"):
                if kind == "gavrel":
                    elapsed = run_gavrel(Gavrel, sender, body_len, n)
                else:
                    elapsed = run_plain(sender, body_len, n)
                results[kind] = elapsed
                rate = n / elapsed
                print(f"  {kind:7s} {rate:13,.0f} frames/s {elapsed / n * 1e9:8.1f} ns/frame"
                      f" {rate * frame_len / 1e6:8.0f} MB/s  ({elapsed:.2f} s)")
            print(f"  ratio gavrel/plain (frames/s): {results['plain'] / results['gavrel']:.2f}x")
        base = baseline_cpu(1.0)
        idle = idle_cpu(Gavrel, sender, args.idle)
        print(f"\nidle connected Gavrel: {idle * 100:.2f}% of a core over {args.idle:.1f} s"
              f" (process with no client: {base * 100:.2f}%)")
    finally:
        sender.stop()


if __name__ == "__main__":
    main()
